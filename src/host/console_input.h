// What the console reads itself out of a request (the HTTP library parses the rest): a cookie of the
// Cookie header and the text of basic authentication.
#pragma once

#include <string>

namespace qzt {

// The value of cookie `name` in a Cookie header ("a=1; b=2"); "" when it is not there.
std::string CookieValue(const std::string& cookieHeader, const std::string& name);
// Base64 text decoded; "" when it is not base64.
std::string Base64Decoded(const std::string& text);

}  // namespace qzt
