/*
 * Wraps a SimpleIni document behind TIniFile. The constructor loads the whole file into memory
 * once, and reads and edits work on that copy. Only Save writes it back, through WriteWholeFile,
 * which replaces the file in one step.
 */
#include "platform/ini_file.h"

#include <filesystem>

#include "platform/exceptions.h"
#include "platform/whole_file.h"

// Values are bytes in the clients' code page: no conversion. The library is header-only here.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

namespace qzt {

struct TIniFile::Impl {
  CSimpleIniA ini;
};

TIniFile::TIniFile(const std::string& fileName) : impl_(std::make_unique<Impl>()) {
  impl_->ini.SetUnicode(false);
  // A load error leaves the document empty, so every read returns its default.
  loaded_ = impl_->ini.LoadFile(fileName.c_str()) >= 0;
}

TIniFile::~TIniFile() = default;

void TIniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
  impl_->ini.SetValue(section.c_str(), key.c_str(), value.c_str());
}

void TIniFile::DeleteKey(const std::string& section, const std::string& key) {
  impl_->ini.Delete(section.c_str(), key.c_str());
}

void TIniFile::Save(const std::string& fileName) const {
  namespace fs = std::filesystem;
  const fs::path target(fileName);
  std::error_code ec;
  // A folder that cannot be made is not reported here; WriteWholeFile then fails and raises.
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  std::string text;
  if (impl_->ini.Save(text) < 0) throw EInOutError("Cannot write the settings of " + fileName);
  WriteWholeFile(target, text);
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key, const std::string& def) const {
  const char* v = impl_->ini.GetValue(section.c_str(), key.c_str(), nullptr);
  return v ? v : def;
}

}  // namespace qzt
