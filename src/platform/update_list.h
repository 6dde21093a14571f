// The client update list, kept in the user keys: section AutoUpdate of <user root>/Vorn.ini, with
// UpdateFileCount entries UpdateParams0, UpdateParams1, ... each "application|version|program file" (the
// list client logins consult for newer program versions).
#pragma once

#include <string>
#include <vector>

namespace qzt {

struct TUpdateEntry {
  std::string ApplicationName, Version, NewFileName;
};

// Entries past this many are not read: a count from a damaged file cannot make a login loop for long.
inline constexpr int kMaxUpdateEntries = 10000;

// The file of the list: <user settings root>/Vorn.ini.
std::string UpdateListFile();
// The entries in index order; a missing file, count or entry reads as none. An entry is split at its
// first "|" and the rest at its first "|" (a missing part is empty).
std::vector<TUpdateEntry> ReadUpdateList();
// Replaces the list by `entries` in one whole-file write; EInOutError when it cannot be written, and
// EConvertError (nothing written) for a line break anywhere or a "|" in an application name or version,
// which would change what the file says when it is read back.
void WriteUpdateList(const std::vector<TUpdateEntry>& entries);

}  // namespace qzt
