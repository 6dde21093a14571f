// The login check of the host: how user names and passwords are checked ([Security] LoginCheck of the
// settings): against the users file, by opening the database with them, or not at all.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/users_file.h"
#include "server/server_socket.h"

namespace qzt {

enum class TLoginCheckMode { Users, Database, None };
constexpr const char* kSecuritySection = "Security";

// "users", "database" or "none" in any case; nullopt for other text.
std::optional<TLoginCheckMode> LoginCheckModeOf(const std::string& text);
const char* LoginCheckModeName(TLoginCheckMode mode);

class TLoginCheck {
 public:
  // Opens the database as `user` with `password`: true when it could.
  using TDatabaseLogin = std::function<bool(const std::string& user, const std::string& password)>;
  // A verified pair is taken again without the hash or the attachment for this long.
  static constexpr std::chrono::seconds kVerifiedFor{300};
  // After a refused password, a user name gets its next check no sooner than this.
  static constexpr std::chrono::milliseconds kRefusalPause{1000};
  // Full checks (a hash, or an attachment) a second, all names together: the thread that reads logins
  // spends at most this many on them.
  static constexpr int kFullChecksPerSecond = 20;

  TLoginCheck(TLoginCheckMode mode, std::string usersFile, TDatabaseLogin database = {});
  TLoginCheckMode Mode() const { return mode_; }
  const std::string& UsersFile() const { return usersFile_; }

  // Any thread. Users: the name must be in the users file and the password match its hash. Database: the
  // pair must open the database. The admin role comes from the users file in both. None: every pair.
  TLoginVerdict Check(const std::string& user, const std::string& password);

 private:
  using Clock = std::chrono::steady_clock;
  struct TVerified {
    std::string Digest;  // a keyed digest of the password, never the password
    std::string Source;  // the hash it matched (users), or "" (database)
    Clock::time_point At;
  };
  std::string Digest(const std::string& password) const;
  void ReloadIfChanged();  // lock_ held

  const TLoginCheckMode mode_;
  const std::string usersFile_;
  const TDatabaseLogin database_;
  std::string key_;  // the digests' random key, made at construction

  std::mutex lock_;
  // ---- guarded by lock_ ----
  TUsersFile users_;
  std::string fileStamp_;                             // size, time and inode of the users file when read
  std::map<std::string, TVerified> verified_;         // user name -> the pair last verified
  std::map<std::string, Clock::time_point> refused_;  // user name -> its last refused check
  Clock::time_point fullChecksSince_;                 // the second counted in fullChecks_
  int fullChecks_ = 0;
};

class TVornRegistry;
using TLogText = std::function<void(const std::string& line)>;

// [Security] of the settings.
struct TSecuritySettings {
  TLoginCheckMode Mode = TLoginCheckMode::Users;
  bool AllowAnonymousPDAs = false;  // default: on with LoginCheck=none (every login is verified there)
  std::string UsersFile;            // beside the settings file
  static TSecuritySettings From(const TVornRegistry& settings);  // EConvertError for an unknown LoginCheck
};

// The login set-up of an installation without one, told to `log`. With no LoginCheck in the settings it
// becomes "users" at an install or when the settings file is new, and "none" (with a warning) for a
// settings file that exists, so that an upgraded installation's clients go on working. With no user in
// the users file a first user "admin" with the admin role and a generated password is added and the
// password told once; not at a service's start, whose output the journal keeps (a warning instead).
enum class TSetUp { Install, Start, ServiceStart };
void EnsureLoginSetUp(TVornRegistry& settings, TSetUp setUp, const TLogText& log);

// Puts `check` on the server: desktop and Java logins through CheckCredentials, hand-held clients through
// their clear-text password check, and no database work nor lingering without a login (LoginCheck=none:
// no check and anonymous clients allowed; anonymous hand-helds as the settings say).
void ApplyLoginCheck(TVornServerSocket& server, const std::shared_ptr<TLoginCheck>& check,
                     bool allowAnonymousPDAs);

}  // namespace qzt
