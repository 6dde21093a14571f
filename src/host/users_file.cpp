/*
 * Reads, checks, edits and writes the users file, and hashes, checks and makes passwords through
 * libsodium. Parse turns text into a map of entries keyed by name, dropping and reporting each
 * line whose shape, name or hash fails the checks; Load reads a file and parses it, while Text and
 * Save go the other way. Put and Remove change only the map in memory, so an edit reaches disk
 * only when Save is called afterwards. Each function that calls into libsodium runs InitSodium
 * first.
 */
#include "host/users_file.h"

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

#include "platform/exceptions.h"
#include "platform/text_utils.h"
#include "platform/whole_file.h"

namespace qzt {

namespace {

constexpr char kSeparator = ':';
constexpr char kRoleSeparator = ',';
constexpr char kComment = '#';
// The hash's cost: about 10 ms on one core here. A check runs on the thread that reads the login, and
// verified pairs are cached, so the cost is paid once per user and password.
constexpr unsigned long long kOpsLimit = 2;
// 19 << 20 bytes is 19 MiB, or 19456 KiB, the m= value a new hash records; it is under
// kMaxHashMemoryKiB, so HashPassword's own hashes pass AffordableHash.
constexpr size_t kMemLimit = 19u << 20;
constexpr size_t kGeneratedPasswordLength = 20;
constexpr unsigned kUsersFileMode = 0600;

// The most a hash in the file may cost to check.
constexpr unsigned kMaxHashMemoryKiB = 64 * 1024, kMaxHashPasses = 4, kHashLanes = 1;

// An argon2id string of the form the library writes, "$argon2id$v=19$m=M,t=T,p=P$salt$hash", within the
// costs above.
bool AffordableHash(const std::string& hash) {
  // A string as long as the library's buffer or longer cannot be one it wrote, and the prefix test
  // turns away any other algorithm before the numbers are scanned.
  if (hash.size() >= crypto_pwhash_STRBYTES || hash.rfind(crypto_pwhash_STRPREFIX, 0) != 0) return false;
  unsigned version = 0, memory = 0, passes = 0, lanes = 0;
  int used = 0;
  // %n stores a count only when the scan reaches the "$" before the salt, so used stays 0 when the
  // text stops early or differs; "$argon2id$v=19$m=19456,t=2,p=1$..." gives 19456 KiB, 2 passes
  // and 1 lane, and passes the check below.
  if (std::sscanf(hash.c_str(), "$argon2id$v=%u$m=%u,t=%u,p=%u$%n", &version, &memory, &passes, &lanes,
                  &used) != 4 ||
      used == 0)
    return false;
  return memory >= 8 && memory <= kMaxHashMemoryKiB && passes >= 1 && passes <= kMaxHashPasses &&
         lanes == kHashLanes;
}

void InitSodium() {
  if (::sodium_init() < 0) throw Exception("The password library cannot start");
}

// Each role is trimmed and lower-cased, and empty or repeated roles are dropped in first-seen
// order: " Admin, cashier,,admin" gives admin and cashier.
std::vector<std::string> SplitRoles(std::string_view text) {
  std::vector<std::string> roles;
  while (!text.empty()) {
    const size_t comma = text.find(kRoleSeparator);
    const std::string role = LowerCase(std::string(Trim(text.substr(0, comma))));
    if (!role.empty() && std::find(roles.begin(), roles.end(), role) == roles.end()) roles.push_back(role);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return roles;
}

}  // namespace

bool TUserEntry::HasRole(std::string_view role) const {
  return std::find(Roles.begin(), Roles.end(), role) != Roles.end();
}

std::string TUsersFile::NameProblem(std::string_view name) {
  if (name.empty()) return "a user name cannot be empty";
  if (name.size() > kMaxNameBytes)
    return "a user name has at most " + std::to_string(kMaxNameBytes) + " bytes";
  if (name.front() == kComment) return "a user name cannot start with \"#\"";
  // The cast makes bytes of 0x80 and above compare as large, so UTF-8 names pass while bytes below
  // a space and DEL do not.
  for (const char c : name)
    if (static_cast<unsigned char>(c) < ' ' || c == kSeparator || c == 0x7F)
      return "a user name cannot hold \":\" or control characters";
  if (Trim(name) != name) return "a user name cannot start or end with a blank";
  return "";
}

TUsersFile TUsersFile::Parse(std::string_view text, std::vector<std::string>* problems) {
  TUsersFile file;
  // Every line counts, comments and blank lines included, so "line N" names the line as an editor
  // shows it.
  size_t number = 0;
  const auto problem = [&](const std::string& why) {
    if (problems) problems->push_back("line " + std::to_string(number) + ": " + why);
  };
  while (!text.empty()) {
    ++number;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Lets a file saved with CRLF line ends read like one with LF ends.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == kComment) continue;
    // Only the first two separators split the line; everything after the second, colons included,
    // is the roles text.
    const size_t first = line.find(kSeparator);
    const size_t second = first == std::string_view::npos ? first : line.find(kSeparator, first + 1);
    if (second == std::string_view::npos) {
      problem("not name:hash:roles");
      continue;
    }
    TUserEntry entry;
    entry.Name = std::string(line.substr(0, first));
    entry.Hash = std::string(line.substr(first + 1, second - first - 1));
    entry.Roles = SplitRoles(line.substr(second + 1));
    if (const std::string why = NameProblem(entry.Name); !why.empty()) {
      problem(why);
      continue;
    }
    // Only hashes the library can check, at a cost a login can pay: anything else would never verify,
    // or would take the login thread's memory and time.
    if (!AffordableHash(entry.Hash)) {
      problem("the password of " + entry.Name + " is not an argon2id hash of at most " +
              std::to_string(kMaxHashMemoryKiB / 1024) + " MiB and " + std::to_string(kMaxHashPasses) +
              " passes");
      continue;
    }
    // The later line wins through the map assignment below; the report makes the dropped line
    // visible.
    if (file.users_.count(entry.Name)) problem("a second line for " + entry.Name + " replaces the first");
    file.users_[entry.Name] = std::move(entry);
  }
  return file;
}

TUsersFile TUsersFile::Load(const std::string& path, std::vector<std::string>* problems) {
  std::error_code ec;
  // A missing file means no users yet rather than an error, so a fresh install starts with an
  // empty list.
  if (!std::filesystem::exists(path, ec)) return TUsersFile();
  std::string why;
  const auto text = ReadWholeFile(path, kMaxFileBytes, why);
  if (!text) throw EInOutError("Cannot read the users file " + path + (why.empty() ? "" : ": " + why));
  return Parse(*text, problems);
}

// The map iterates in name order, so the written file is sorted by name; Parse skips this leading
// comment line again on the next load.
std::string TUsersFile::Text() const {
  std::string text =
      "# QZTServer users: name:argon2id hash:roles. Change with QZTServer --add-user / --remove-user.\n";
  for (const auto& [name, e] : users_) {
    text += name + kSeparator + e.Hash + kSeparator;
    for (size_t i = 0; i < e.Roles.size(); ++i) text += (i ? "," : "") + e.Roles[i];
    text += '\n';
  }
  return text;
}

void TUsersFile::Save(const std::string& path) const {
  std::error_code ec;
  const std::filesystem::path p(path);
  // A folder that cannot be made is not reported here: WriteWholeFile fails on it when it writes.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  WriteWholeFile(p, Text(), kUsersFileMode);
  // The hashes are the owner's alone, whatever mode an older file had.
  if (::chmod(p.c_str(), kUsersFileMode) != 0) throw EInOutError("Cannot make " + path + " private");
}

const TUserEntry* TUsersFile::Find(const std::string& name) const {
  const auto it = users_.find(name);
  return it == users_.end() ? nullptr : &it->second;
}

void TUsersFile::Put(TUserEntry entry) {
  if (const std::string why = NameProblem(entry.Name); !why.empty()) throw EConvertError(why);
  // Each given role is split on commas too, so {"admin,cashier"} is stored as two roles in the
  // same lower-cased form Parse produces.
  std::vector<std::string> roles;
  for (const std::string& r : entry.Roles)
    for (std::string& one : SplitRoles(r)) roles.push_back(std::move(one));
  entry.Roles = std::move(roles);
  users_[entry.Name] = std::move(entry);
}

bool TUsersFile::Remove(const std::string& name) {
  return users_.erase(name) > 0;
}

std::string TUsersFile::HashPassword(std::string_view password) {
  InitSodium();
  // Lengths are checked before the costly hash; crypto_pwhash_str leaves a NUL-terminated string
  // inside STRBYTES, which the return copies.
  if (password.empty()) throw EConvertError("a password cannot be empty");
  if (password.size() > kMaxPasswordBytes)
    throw EConvertError("a password has at most " + std::to_string(kMaxPasswordBytes) + " bytes");
  char hash[crypto_pwhash_STRBYTES];
  if (::crypto_pwhash_str(hash, password.data(), password.size(), kOpsLimit, kMemLimit) != 0)
    throw Exception("Out of memory while hashing a password");
  return hash;
}

bool TUsersFile::UsableHash(const std::string& hash) {
  return AffordableHash(hash);
}

bool TUsersFile::PasswordMatches(const std::string& hash, std::string_view password) {
  InitSodium();
  // Empty or oversize passwords fail without running the hash, so an overlong login attempt costs
  // no hashing time.
  if (password.empty() || password.size() > kMaxPasswordBytes) return false;
  return ::crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::string TUsersFile::NewPassword() {
  InitSodium();
  static constexpr char kAlphabet[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string password;
  for (size_t i = 0; i < kGeneratedPasswordLength; ++i)
    password += kAlphabet[::randombytes_uniform(sizeof kAlphabet - 1)];
  return password;
}

std::string UsersFileBeside(const std::string& settingsFile) {
  // "settings/pos.ini" gives "settings/pos.users"; a name without an extension simply gains
  // ".users".
  return std::filesystem::path(settingsFile).replace_extension(".users").string();
}

}  // namespace qzt
