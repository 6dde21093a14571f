/*
 * Keeps the update list in an INI file under the user settings root. ReadUpdateList splits each
 * numbered entry at its bars. WriteUpdateList checks every entry first, then rewrites the count
 * and the entries and saves them in one whole-file write.
 */
#include "platform/update_list.h"

#include <filesystem>

#include "platform/exceptions.h"
#include "platform/ini_file.h"
#include "platform/number_text.h"
#include "platform/settings_roots.h"
#include "platform/text_utils.h"

namespace qzt {

namespace {
constexpr const char* kSection = "AutoUpdate";
constexpr const char* kCount = "UpdateFileCount";
constexpr const char* kEntry = "UpdateParams";
}  // namespace

std::string UpdateListFile() {
  return (std::filesystem::path(UserSettingsRoot()) / "Vorn.ini").string();
}

std::vector<TUpdateEntry> ReadUpdateList() {
  const TIniFile ini(UpdateListFile());
  int64_t count = 0;
  // A count that is not an integer, or is negative, reads as no entries.
  if (!TryStrToInt64(Trim(ini.ReadString(kSection, kCount, "0")), count) || count < 0) count = 0;
  std::vector<TUpdateEntry> entries;
  for (int64_t i = 0; i < std::min<int64_t>(count, kMaxUpdateEntries); ++i) {
    const std::string text = ini.ReadString(kSection, kEntry + std::to_string(i), "");
    TUpdateEntry e;
    const size_t first = text.find('|');
    e.ApplicationName = text.substr(0, first);
    if (first != std::string::npos) {
      const std::string rest = text.substr(first + 1);
      const size_t second = rest.find('|');
      // Only the first two bars split: "App|1.2|a|b.exe" gives name App, version 1.2 and file
      // a|b.exe, so a bar can stand only in the file name.
      e.Version = rest.substr(0, second);
      if (second != std::string::npos) e.NewFileName = rest.substr(second + 1);
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

void WriteUpdateList(const std::vector<TUpdateEntry>& entries) {
  // Every entry is checked before the file is opened, so a bad entry leaves the file untouched.
  for (const TUpdateEntry& e : entries)
    if ((e.ApplicationName + e.Version + e.NewFileName).find_first_of("\r\n") != std::string::npos ||
        (e.ApplicationName + e.Version).find('|') != std::string::npos)
      throw EConvertError(
          "An update list entry cannot hold a line break, nor a \"|\" in its application name or version");
  const std::string file = UpdateListFile();
  TIniFile ini(file);
  // The old entries go: a shorter list leaves none of the longer one behind.
  int64_t old = 0;
  // For example, an old count of 5 with 2 new entries deletes UpdateParams2 to UpdateParams4; an
  // old count that cannot be read deletes nothing.
  if (TryStrToInt64(Trim(ini.ReadString(kSection, kCount, "0")), old))
    for (int64_t i = static_cast<int64_t>(entries.size()); i < std::min<int64_t>(old, kMaxUpdateEntries); ++i)
      ini.DeleteKey(kSection, kEntry + std::to_string(i));
  ini.WriteString(kSection, kCount, std::to_string(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i)
    ini.WriteString(kSection, kEntry + std::to_string(i),
                    entries[i].ApplicationName + "|" + entries[i].Version + "|" + entries[i].NewFileName);
  ini.Save(file);
}

}  // namespace qzt
