// TVornRegistry: the host's settings store. Registry keys are INI files: machine keys under the settings
// root (/etc/qzt, or $QZT_SETTINGS_DIR), one file per service named after it; in INI mode (the program
// folder holds a file named like the program with the extension ".INI", in any case) that file instead.
// Every write reaches the file at once, whole (a temporary file and a rename). One object per use.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ini_file.h"
#include "platform/settings_roots.h"

namespace qzt {

// The program's INI-mode file in `programFolder`: `programName` with its extension replaced by ".INI",
// matched without regard to case; "" when there is none.
std::string IniModeFile(const std::string& programFolder, const std::string& programName);

class TVornRegistry {
 public:
  // Registry mode: the file of `serviceName` under the machine root. INI mode: `iniFile`.
  explicit TVornRegistry(const std::string& serviceName, const std::string& iniFile = "");

  void WriteString(const std::string& section, const std::string& key, const std::string& value);
  void WriteInteger(const std::string& section, const std::string& key, int32_t value);
  void WriteBool(const std::string& section, const std::string& key, bool value);
  std::string ReadString(const std::string& section, const std::string& key, const std::string& def) const;
  // Any integer text: non-zero is true; a missing or other value reads as `def`.
  bool ReadBool(const std::string& section, const std::string& key, bool def) const;
  // The defaults of the Server section, in their order.
  void WriteDefaults();

  const std::string& FileName() const { return fileName_; }
  bool IniMode() const { return iniMode_; }

 private:
  std::string fileName_;
  bool iniMode_;
  TIniFile ini_;
};

}  // namespace qzt
