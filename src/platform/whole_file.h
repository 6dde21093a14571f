// Reading a whole file of bounded size (files handed to clients go out in one message).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace qzt {

// The whole contents of a regular file of at most `limit` bytes, after `room` zero bytes left for what
// goes before it; none for a file that is missing, is not a regular file, cannot be read or is larger
// (then `why` says so).
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path, size_t limit, std::string& why,
                                         size_t room = 0);

}  // namespace qzt
