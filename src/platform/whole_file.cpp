#include "platform/whole_file.h"

#include <fstream>

namespace qzt {

namespace fs = std::filesystem;

std::optional<std::string> ReadWholeFile(const fs::path& path, size_t limit, std::string& why, size_t room) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  if (size > limit) {
    why = "File " + path.filename().string() + " has " + std::to_string(size) + " bytes, over the limit of " +
          std::to_string(limit);
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  std::string contents(room + static_cast<size_t>(size), '\0');
  if (!in.read(contents.data() + room, static_cast<std::streamsize>(size))) {
    why = "File " + path.filename().string() + " could not be read";
    return std::nullopt;
  }
  return contents;
}

}  // namespace qzt
