// TIniFile: reading and writing INI files (sections and keys without regard to case; values are bytes).
#pragma once

#include <memory>
#include <string>

namespace qzt {

class TIniFile {
 public:
  explicit TIniFile(const std::string& fileName);  // a missing or unreadable file reads as empty
  ~TIniFile();
  bool Loaded() const { return loaded_; }
  std::string ReadString(const std::string& section, const std::string& key, const std::string& def) const;
  // Changes a value in memory; Save writes the file.
  void WriteString(const std::string& section, const std::string& key, const std::string& value);
  // Removes a key in memory (nothing when it is missing); Save writes the file.
  void DeleteKey(const std::string& section, const std::string& key);
  // Writes the whole file to `fileName` as WriteWholeFile does (a reader never sees half a file, the old
  // file's mode is kept, a new one is 0600); the folder is made when missing. Raises EInOutError.
  void Save(const std::string& fileName) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool loaded_ = false;
};

}  // namespace qzt
