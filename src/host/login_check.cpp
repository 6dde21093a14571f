/*
 * Checks logins in one of three modes: against the users file, through a database callback, or not
 * at all. Check keys a digest of the password, then works under one mutex. It reloads the users
 * file when its size, time or inode changed and refuses a name within a pause after its last
 * refusal. It accepts a pair that matches a recent verification, and otherwise spends one of a
 * limited number of full checks each second. The settings functions read and fill [Security]
 * LoginCheck and create a first admin user, and ApplyLoginCheck wires the checker into the server
 * and each PDA plugin.
 */
#include "host/login_check.h"

#include <sodium.h>
#include <sys/stat.h>

#include <filesystem>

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
  // The text is trimmed first, so " Users " gives Users.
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
  // The key is drawn anew for each checker, so its digests mean nothing to another instance or
  // after a restart.
  if (::sodium_init() < 0) throw Exception("The password library cannot start");
  key_.resize(crypto_generichash_KEYBYTES);
  ::randombytes_buf(key_.data(), key_.size());
}

std::string TLoginCheck::Digest(const std::string& password) const {
  // The keyed digest lets a repeated password be recognised without keeping it and without
  // checking it against the stored hash again.
  unsigned char out[crypto_generichash_BYTES];
  ::crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(password.data()),
                       password.size(), reinterpret_cast<const unsigned char*>(key_.data()), key_.size());
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

void TLoginCheck::ReloadIfChanged() {
  struct stat st {};
  // A failed stat gives "missing": a deleted file is loaded once and not again until it comes
  // back.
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
  // Clearing both maps makes a changed file take effect at once, with no earlier verification or
  // refusal carried over.
  verified_.clear();
  refused_.clear();
}

TLoginVerdict TLoginCheck::Check(const std::string& user, const std::string& password) {
  TLoginVerdict v;
  if (mode_ == TLoginCheckMode::None) {
    v.Verified = true;
    return v;
  }
  // The digest is computed before lock_ is taken, so other threads do not wait on the hashing.
  const std::string digest = Digest(password);
  std::lock_guard<std::mutex> lock(lock_);
  ReloadIfChanged();
  const TUserEntry* entry = users_.Find(user);
  v.Admin = entry && entry->HasRole(kAdminRole);
  if (mode_ == TLoginCheckMode::Users && !entry) {
    v.Why = "no such user";
    return v;
  }
  // Source ties a cached verification to the hash it matched, so after a user's hash changes the
  // entry no longer counts as known; in database mode it is always empty.
  const std::string source = entry && mode_ == TLoginCheckMode::Users ? entry->Hash : std::string();
  const auto now = Clock::now();
  // After a refusal that user name waits, whatever the password: guesses stay slow.
  if (const auto it = refused_.find(user); it != refused_.end() && now - it->second < kRefusalPause) {
    v.Why = "too many attempts; try again in a second";
    return v;
  }
  const auto cached = verified_.find(user);
  // For example, a pair verified 200 s ago against the same hash is known; at 300 s it is not, and
  // needs a full check.
  const bool known =
      cached != verified_.end() && cached->second.Source == source && now - cached->second.At < kVerifiedFor;
  // Both digests have crypto_generichash_BYTES bytes, and sodium_memcmp takes the same time
  // whatever their content.
  if (known && sodium_memcmp(cached->second.Digest.data(), digest.data(), digest.size()) == 0) {
    v.Verified = true;
    return v;
  }
  // One hash verifies one password: another password against a hash just verified is wrong, and needs
  // no hash.
  if (known && mode_ == TLoginCheckMode::Users) {
    v.Why = "wrong password";
    refused_[user] = now;
    return v;
  }
  // A full check costs a hash or an attachment: only so many a second, all names together.
  if (now - fullChecksSince_ >= std::chrono::seconds(1)) {
    fullChecksSince_ = now;
    fullChecks_ = 0;
  }
  // For example, the 21st full check in one window is refused without touching refused_, so that
  // user name gets no pause from it.
  if (++fullChecks_ > kFullChecksPerSecond) {
    v.Why = "too many logins at once; try again in a second";
    return v;
  }
  if (mode_ == TLoginCheckMode::Users) {
    // Entry is not null here, because users mode has already returned for an unknown name.
    v.Verified = TUsersFile::PasswordMatches(entry->Hash, password);
  } else {
    // An empty name or password is refused without calling the database, and so is every pair when
    // no callback was given.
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

void EnsureLoginSetUp(TVornRegistry& settings, TSetUp setUp, const TLogText& log) {
  // An empty value counts as absent, so a blank LoginCheck= line is rewritten too.
  if (settings.ReadString(kSecuritySection, kLoginCheckKey, "").empty()) {
    // An installation that ran before logins were checked keeps its clients working until told.
    std::error_code ec;
    // An error from exists reads as no file, which picks users mode.
    const bool upgrade = setUp != TSetUp::Install && std::filesystem::exists(settings.FileName(), ec);
    const TLoginCheckMode mode = upgrade ? TLoginCheckMode::None : TLoginCheckMode::Users;
    settings.WriteString(kSecuritySection, kLoginCheckKey, LoginCheckModeName(mode));
    log(upgrade
            ? "Warning: logins are not checked (LoginCheck=none written to " + settings.FileName() +
                  " for an installation that had no login check); set LoginCheck=users and add users "
                  "with QZTServer --add-user"
            : "Logins are checked against the users file (LoginCheck=users in " + settings.FileName() + ")");
  }
  const TSecuritySettings security = TSecuritySettings::From(settings);
  if (security.Mode != TLoginCheckMode::Users) return;
  TUsersFile users = TUsersFile::Load(security.UsersFile);
  if (users.Count() > 0) return;
  // A service's output is kept in the journal: no password goes there.
  if (setUp == TSetUp::ServiceStart) {
    log("Warning: no login user in " + security.UsersFile +
        "; add one with QZTServer --add-user NAME --role admin");
    return;
  }
  // The clear password goes only into this log line; the file keeps its hash.
  const std::string password = TUsersFile::NewPassword();
  users.Put(TUserEntry{kFirstUser, TUsersFile::HashPassword(password), {kAdminRole}});
  users.Save(security.UsersFile);
  log("First login user \"" + std::string(kFirstUser) + "\" (admin) with password " + password +
      " - shown once; change it with QZTServer --add-user " + kFirstUser + " --role admin");
}

void ApplyLoginCheck(TVornServerSocket& server, const std::shared_ptr<TLoginCheck>& check,
                     bool allowAnonymousPDAs) {
  const bool checked = check && check->Mode() != TLoginCheckMode::None;
  // CheckCredentials is cleared before it is set, so calling this again with no check removes an
  // earlier checker.
  server.AnonymousClients = !checked;
  server.CheckCredentials = nullptr;
  // The lambda holds a copy of the shared_ptr, which keeps the checker alive for as long as the
  // server keeps the callback.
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
      // Admin is granted only to a verified login whose users file entry has the admin role.
      client.Admin = v.Verified && v.Admin;
    };
  }
}

}  // namespace qzt
