#include "platform/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/exceptions.h"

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

namespace {

// Writes all of `data` to `fd`, through short writes and interruptions.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

void WriteWholeFile(const fs::path& path, std::string_view contents, unsigned newMode) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  struct stat old {};
  const bool existed = ::stat(path.c_str(), &old) == 0;
  const mode_t mode = existed ? (old.st_mode & 0777) : static_cast<mode_t>(newMode & 0777);
  // A hidden name in the same folder: the rename stays on one file system, and client file requests
  // never reach hidden names.
  std::string temporary = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) throw EInOutError("Cannot write " + path.string() + ": " + std::strerror(errno));
  const auto fail = [&](const char* what) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    ::unlink(temporary.c_str());
    throw EInOutError(std::string(what) + " " + path.string() + ": " + why);
  };
  if (!WriteAll(fd, contents)) fail("Cannot write");
  if (::fchmod(fd, mode) != 0) fail("Cannot set the mode of");
  // The old file's owner too (root rewriting a service's file must not take it from the service); only
  // root may give a file away, so for anyone else this changes nothing.
  if (existed && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()))
    (void)::fchown(fd, old.st_uid, old.st_gid);
  if (::fsync(fd) != 0) fail("Cannot sync");
  if (::close(fd) != 0) {
    ::unlink(temporary.c_str());
    throw EInOutError("Cannot write " + path.string() + ": " + std::strerror(errno));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(temporary.c_str());
    throw EInOutError("Cannot replace " + path.string() + ": " + why);
  }
  // The rename itself survives a crash once the folder is synced.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace qzt
