#include "host/login_check.h"

#include <sodium.h>
#include <sys/stat.h>

#include "extras/pda_plugin.h"
#include "host/vorn_registry.h"
#include "platform/exceptions.h"
#include "platform/text_utils.h"

namespace qzt {

namespace {

constexpr const char* kLoginCheckKey = "LoginCheck";
constexpr const char* kAnonymousPdasKey = "AllowAnonymousPDAs";
constexpr const char* kFirstUser = "admin";

}  // namespace

std::optional<TLoginCheckMode> LoginCheckModeOf(const std::string& text) {
  const std::string_view t = Trim(text);
  for (const TLoginCheckMode m : {TLoginCheckMode::Users, TLoginCheckMode::Database, TLoginCheckMode::None})
    if (SameText(std::string(t), LoginCheckModeName(m))) return m;
  return std::nullopt;
}

const char* LoginCheckModeName(TLoginCheckMode mode) {
  switch (mode) {
    case TLoginCheckMode::Users:
      return "users";
    case TLoginCheckMode::Database:
      return "database";
    case TLoginCheckMode::None:
      return "none";
  }
  return "";
}

TLoginCheck::TLoginCheck(TLoginCheckMode mode, std::string usersFile, TDatabaseLogin database)
    : mode_(mode), usersFile_(std::move(usersFile)), database_(std::move(database)) {
  if (::sodium_init() < 0) throw Exception("The password library cannot start");
  key_.resize(crypto_generichash_KEYBYTES);
  ::randombytes_buf(key_.data(), key_.size());
}

std::string TLoginCheck::Digest(const std::string& password) const {
  unsigned char out[crypto_generichash_BYTES];
  ::crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(password.data()),
                       password.size(), reinterpret_cast<const unsigned char*>(key_.data()), key_.size());
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

void TLoginCheck::ReloadIfChanged() {
  struct stat st {};
  const std::string stamp = ::stat(usersFile_.c_str(), &st) == 0
                                ? std::to_string(st.st_size) + "/" + std::to_string(st.st_mtim.tv_sec) + "." +
                                      std::to_string(st.st_mtim.tv_nsec) + "/" + std::to_string(st.st_ino)
                                : std::string("missing");
  if (stamp == fileStamp_) return;
  try {
    users_ = TUsersFile::Load(usersFile_);
  } catch (const std::exception&) {
    users_ = TUsersFile();  // unreadable: nobody logs in until it is mended
  }
  fileStamp_ = stamp;
  verified_.clear();
  refused_.clear();
}

TLoginVerdict TLoginCheck::Check(const std::string& user, const std::string& password) {
  TLoginVerdict v;
  if (mode_ == TLoginCheckMode::None) {
    v.Verified = true;
    return v;
  }
  const std::string digest = Digest(password);
  std::lock_guard<std::mutex> lock(lock_);
  ReloadIfChanged();
  const TUserEntry* entry = users_.Find(user);
  v.Admin = entry && entry->HasRole(kAdminRole);
  if (mode_ == TLoginCheckMode::Users && !entry) {
    v.Why = "no such user";
    return v;
  }
  const std::string source = entry && mode_ == TLoginCheckMode::Users ? entry->Hash : std::string();
  const auto now = Clock::now();
  if (const auto it = verified_.find(user);
      it != verified_.end() && it->second.Source == source && now - it->second.At < kVerifiedFor) {
    // One hash verifies one password: another password against the same hash is wrong, and needs no hash.
    v.Verified = sodium_memcmp(it->second.Digest.data(), digest.data(), digest.size()) == 0;
    if (v.Verified) return v;
    if (mode_ == TLoginCheckMode::Users) {
      v.Why = "wrong password";
      return v;
    }
  }
  // A full check costs a hash or an attachment: after a refusal, that user name waits.
  if (const auto it = refused_.find(user); it != refused_.end() && now - it->second < kRefusalPause) {
    v.Why = "too many attempts; try again in a second";
    return v;
  }
  if (mode_ == TLoginCheckMode::Users) {
    v.Verified = TUsersFile::PasswordMatches(entry->Hash, password);
  } else {
    v.Verified = !user.empty() && !password.empty() && database_ && database_(user, password);
  }
  if (v.Verified) {
    verified_[user] = TVerified{digest, source, now};
    refused_.erase(user);
  } else {
    v.Why = mode_ == TLoginCheckMode::Users ? "wrong password" : "the database refused the user and password";
    // Bounded by the users file in users mode; in database mode by the names tried within one pause.
    for (auto it = refused_.begin(); it != refused_.end();)
      it = now - it->second >= kRefusalPause ? refused_.erase(it) : std::next(it);
    refused_[user] = now;
  }
  return v;
}

TSecuritySettings TSecuritySettings::From(const TVornRegistry& settings) {
  TSecuritySettings s;
  const std::string text = settings.ReadString(kSecuritySection, kLoginCheckKey, LoginCheckModeName(s.Mode));
  const auto mode = LoginCheckModeOf(text);
  if (!mode)
    throw EConvertError("[Security] LoginCheck=" + text + " in " + settings.FileName() +
                        " is not users, database or none");
  s.Mode = *mode;
  s.AllowAnonymousPDAs =
      settings.ReadBool(kSecuritySection, kAnonymousPdasKey, s.Mode == TLoginCheckMode::None);
  s.UsersFile = UsersFileBeside(settings.FileName());
  return s;
}

void EnsureLoginSetUp(TVornRegistry& settings, const TLogText& log) {
  if (settings.ReadString(kSecuritySection, kLoginCheckKey, "").empty()) {
    settings.WriteString(kSecuritySection, kLoginCheckKey, LoginCheckModeName(TLoginCheckMode::Users));
    log("Logins are checked against the users file (LoginCheck=users in " + settings.FileName() + ")");
  }
  const TSecuritySettings security = TSecuritySettings::From(settings);
  if (security.Mode != TLoginCheckMode::Users) return;
  TUsersFile users = TUsersFile::Load(security.UsersFile);
  if (users.Count() > 0) return;
  const std::string password = TUsersFile::NewPassword();
  users.Put(TUserEntry{kFirstUser, TUsersFile::HashPassword(password), {kAdminRole}});
  users.Save(security.UsersFile);
  log("First login user \"" + std::string(kFirstUser) + "\" (admin) with password " + password +
      " - shown once; change it with QZTServer --add-user " + kFirstUser + " --role admin");
}

void ApplyLoginCheck(TVornServerSocket& server, const std::shared_ptr<TLoginCheck>& check,
                     bool allowAnonymousPDAs) {
  const bool checked = check && check->Mode() != TLoginCheckMode::None;
  server.AnonymousClients = !checked;
  server.CheckCredentials = nullptr;
  if (checked)
    server.CheckCredentials = [check](const std::string& user, const std::string& password) {
      return check->Check(user, password);
    };
  for (auto& plugin : server.Plugins()) {
    auto* pda = dynamic_cast<TVornPdaServerPlugin*>(plugin.get());
    if (!pda) continue;
    pda->AllowAnonymousPDAs = allowAnonymousPDAs;
    if (!checked) continue;
    // Registration tokens are not kept here: the user's password is what admits a hand-held client.
    pda->OnPDAValidateRegToken = [](TUserRecord&, const std::string&, bool& accepted) { accepted = true; };
    pda->OnPDAValidatePassword = [check](TUserRecord& client, bool& accepted, const std::string& password,
                                         const std::string& user) {
      const TLoginVerdict v = check->Check(user, password);
      accepted = v.Verified;
      client.Admin = v.Verified && v.Admin;
    };
  }
}

}  // namespace qzt
