/*
 * Finds one cookie's value in a cookie header and decodes base64 with nettle, where a decoding
 * error gives an empty string.
 */
#include "host/console_input.h"

#include <nettle/base64.h>

#include <string_view>

#include "platform/text_utils.h"

namespace qzt {

// Splits on ';' and trims each part, so "a=1; b=2" with name b gives "2"; no match gives "".
std::string CookieValue(const std::string& cookies, const std::string& name) {
  size_t at = 0;
  while (at < cookies.size()) {
    size_t end = cookies.find(';', at);
    if (end == std::string::npos) end = cookies.size();
    const std::string part(Trim(std::string_view(cookies).substr(at, end - at)));
    if (part.rfind(name + "=", 0) == 0) return part.substr(name.size() + 1);
    at = end + 1;
  }
  return "";
}

std::string Base64Decoded(const std::string& text) {
  base64_decode_ctx ctx;
  base64_decode_init(&ctx);
  // Sized for the longest possible output; n returns the decoded length used at the resize.
  std::string out(BASE64_DECODE_LENGTH(text.size()), '\0');
  size_t n = out.size();
  if (!base64_decode_update(&ctx, &n, reinterpret_cast<uint8_t*>(out.data()), text.size(), text.data()) ||
      !base64_decode_final(&ctx))
    return "";
  out.resize(n);
  return out;
}

}  // namespace qzt
