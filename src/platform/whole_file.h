// Reading a whole file of bounded size (files handed to clients go out in one message), and replacing one
// whole so that no reader ever sees a part of it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qzt {

// The whole contents of a regular file of at most `limit` bytes, after `room` zero bytes left for what
// goes before it; none for a file that is missing, is not a regular file, cannot be read or is larger
// (then `why` says so).
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path, size_t limit, std::string& why,
                                         size_t room = 0);

// Replaces `path` with `contents`: written to a temporary file in the same folder, synced, given the old
// file's permissions and owner (`newMode` when there was none; never set-id bits) and renamed over it, so
// that a reader opens the old file or the new one and a crash leaves one of them whole. Raises EInOutError
// (the temporary file removed).
void WriteWholeFile(const std::filesystem::path& path, std::string_view contents, unsigned newMode = 0600);

}  // namespace qzt
