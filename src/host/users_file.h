// The users file: who may log in, with a salted password hash and roles. It sits beside the settings
// file (same name, extension ".users") and holds one line per user:
//   name:hash:role,role
// The hash is libsodium's argon2id string; lines starting with "#" and blank lines are comments. Read from
// bytes an operator (or anyone who can write the folder) controls: every line is checked, and a line that
// cannot be read is skipped and reported, never trusted.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qzt {

constexpr const char* kAdminRole = "admin";

struct TUserEntry {
  std::string Name;
  std::string Hash;                // argon2id string
  std::vector<std::string> Roles;  // lower case
  bool HasRole(std::string_view role) const;
};

class TUsersFile {
 public:
  static constexpr size_t kMaxFileBytes = 1 << 20;
  static constexpr size_t kMaxNameBytes = 64;
  static constexpr size_t kMaxPasswordBytes = 1024;

  // The users of `text`; each line that cannot be read adds "line N: why" to `problems`.
  static TUsersFile Parse(std::string_view text, std::vector<std::string>* problems = nullptr);
  // The file at `path`: empty when it is missing; EInOutError when it cannot be read or is too large.
  static TUsersFile Load(const std::string& path, std::vector<std::string>* problems = nullptr);
  // Written whole (a temporary file and a rename), mode 0600 when new.
  void Save(const std::string& path) const;
  std::string Text() const;

  const TUserEntry* Find(const std::string& name) const;
  // Adds or replaces the user; EConvertError for a name the file cannot hold.
  void Put(TUserEntry entry);
  bool Remove(const std::string& name);
  size_t Count() const { return users_.size(); }

  // "" when `name` can be a user name, else why not.
  static std::string NameProblem(std::string_view name);
  // A new argon2id hash of `password` (salted, about 19 MiB and two passes).
  static std::string HashPassword(std::string_view password);
  static bool PasswordMatches(const std::string& hash, std::string_view password);
  // An argon2id hash the library can check at a cost a login can pay (at most 64 MiB and 4 passes).
  static bool UsableHash(const std::string& hash);
  // A random password of 20 letters and digits.
  static std::string NewPassword();

 private:
  std::map<std::string, TUserEntry> users_;
};

// The users file beside a settings file.
std::string UsersFileBeside(const std::string& settingsFile);

}  // namespace qzt
