/*
 * Keeps the host's settings in one INI file and writes that file back after every change. The
 * constructor picks the file, either the given INI-mode file or one named after the service under
 * the machine settings root, and loads it into ini_. Each single write saves the whole file at
 * once, while WriteDefaults sets all the Server section's keys in memory and saves only once at
 * the end.
 */
#include "host/vorn_registry.h"

#include <cstdlib>
#include <filesystem>

#include "platform/number_text.h"
#include "platform/text_utils.h"

namespace qzt {

namespace fs = std::filesystem;

namespace {

constexpr const char* kServerSection = "Server";

// Booleans are kept as "1" and "0".
std::string BoolText(bool b) {
  return b ? "1" : "0";
}

}  // namespace

std::string IniModeFile(const std::string& programFolder, const std::string& programName) {
  // For programName "bin/QZTServer" the wanted name is "QZTServer.INI", and SameText lets
  // "qztserver.ini" in the folder match it; a folder that cannot be listed ends the loop and gives
  // "".
  const std::string wanted = fs::path(programName).replace_extension(".INI").filename().string();
  std::error_code ec;
  for (fs::directory_iterator it(programFolder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec) && SameText(it->path().filename().string(), wanted))
      return it->path().string();
  return "";
}

// ini_ is built from fileName_, which works because fileName_ is declared, and so initialised,
// before ini_.
TVornRegistry::TVornRegistry(const std::string& serviceName, const std::string& iniFile)
    : fileName_(iniFile.empty() ? (fs::path(MachineSettingsRoot()) / (serviceName + ".ini")).string()
                                : iniFile),
      iniMode_(!iniFile.empty()),
      ini_(fileName_) {}

void TVornRegistry::WriteString(const std::string& section, const std::string& key,
                                const std::string& value) {
  ini_.WriteString(section, key, value);
  ini_.Save(fileName_);
}

void TVornRegistry::WriteInteger(const std::string& section, const std::string& key, int32_t value) {
  // Goes through WriteString, so every typed write saves the file as well.
  WriteString(section, key, std::to_string(value));
}

void TVornRegistry::WriteBool(const std::string& section, const std::string& key, bool value) {
  WriteString(section, key, BoolText(value));
}

std::string TVornRegistry::ReadString(const std::string& section, const std::string& key,
                                      const std::string& def) const {
  return ini_.ReadString(section, key, def);
}

bool TVornRegistry::ReadBool(const std::string& section, const std::string& key, bool def) const {
  int64_t n = 0;
  // " 1 " reads as true and "0" as false; "yes" or a missing key fail the integer parse and give
  // def.
  return TryStrToInt64(Trim(ini_.ReadString(section, key, "")), n) ? n != 0 : def;
}

void TVornRegistry::WriteDefaults() {
  // Written in this order, then saved once.
  const std::pair<const char*, std::string> defaults[] = {
      {"AutoStart", BoolText(false)},     {"Logging", BoolText(false)},
      {"Compression", BoolText(false)},   {"Port", "9000"},
      {"IpAddress", "127.0.0.1"},         {"DatabaseSessions", "3"},
      {"RemoteControl", BoolText(false)}, {"RemotePort", "0"},
      {"Encryption", BoolText(false)},    {"DESKey", ""},
      {"ShowTrayIcon", BoolText(true)},
  };
  for (const auto& [key, value] : defaults) ini_.WriteString(kServerSection, key, value);
  ini_.Save(fileName_);
}

}  // namespace qzt
