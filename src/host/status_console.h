// The status console: the server's window as a web page, served by the server process on the
// administration address and port. An operator logs in with the administration user and password (a form;
// a session cookie, HttpOnly and SameSite=Strict), sees the pages 속성, 로그, 사용자 and 연결기록 update
// live, starts and stops the server (confirmed in a page dialog when clients are connected), sets DES and
// compression for the next start, switches the log and changes the console's password. The login form and
// every action carry a CSRF token; the Host header must name the console itself; a refused login is logged
// and that user name is paused. The password is kept as an argon2id hash; the public default password is
// never accepted: a console that would have it generates one at start, stores its hash and logs it once.
// GET /health answers without a login; GET /metrics takes the session or the same user and password as
// HTTP basic authentication.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace qzt {

class TServerDM;
class TVornRegistry;

struct TConsoleSettings {
  static constexpr const char* kDefaultUser = "Vorn";
  static constexpr const char* kDefaultPassword = "Tbeq";
  std::string Address = "127.0.0.1";
  int Port = 12001;  // 0: any free port (tests)
  std::string UserName = kDefaultUser, PassWord = kDefaultPassword;
  std::string PasswordHash;  // argon2id; when set, PassWord is not used
  // Addresses the console answers; others are refused before anything else.
  std::vector<std::string> TrustedAddresses{"127.0.0.1", "::1"};
  // Section ServerAdmin of the settings store (Address, Port, UserName, PassWord, PasswordHash,
  // TrustedAddresses as a comma-separated list), these defaults else.
  static TConsoleSettings From(const TVornRegistry& registry);
  // Writes the password hash to that section, and empties the plain password there.
  static void StorePasswordHash(TVornRegistry& registry, const std::string& hash);
  // No hash, and the password is the public default or none: a password is generated.
  bool NeedsNewPassword() const {
    return PasswordHash.empty() && (PassWord.empty() || PassWord == kDefaultPassword);
  }
};

class TStatusConsole {
 public:
  // After a refused password no password for the same user name is checked for this long (form or basic
  // authentication): the attempt is answered 429 at once, so guessing is slow without a thread waiting
  // per guess, and guesses at other names do not lock the operator out.
  static constexpr int kRefusedLoginPauseMs = 1000;
  static constexpr size_t kShortestPassword = 10;  // of a password set on the console
  static constexpr size_t kMaxSessions = 64;  // the oldest login is forgotten past this
  static constexpr int64_t kSessionIdleMs = 8 * 3600 * 1000;
  TStatusConsole(TServerDM& dm, TConsoleSettings settings);
  // Set before Start. The exit asks the close confirmation too unless in service mode; OnExit ends the
  // program (QZTServer: the same stop as SIGTERM).
  bool ServiceMode = false;
  std::function<void()> OnExit;
  // Stores the console's new password hash in the settings (EInOutError when it cannot). None: the
  // password lasts until the program ends.
  std::function<void(const std::string& hash)> StorePasswordHash;
  ~TStatusConsole();
  // Listens and serves on a thread of its own; the bound port. ESocketError when it cannot listen.
  // Without a stored hash the password is hashed and stored first (a plain one from older settings), or
  // generated when it is the public default: then logged once with the console's address.
  int Start();
  void Stop();
  int Port() const { return port_; }
  std::string Address() const;  // http://address:port/

 private:
  struct TSession {
    std::string Csrf;
    uint64_t Created = 0;
    int64_t LastUsedMs = 0;
  };
  enum class TPasswordCheck { Accepted, Refused, Paused };
  void SetUpPassword();  // at Start
  void Routes();
  bool HostAllowed(const httplib::Request& req) const;
  // The live session of the request's cookie (its use noted), or nullptr; an idle one is forgotten.
  TSession* SessionOf(const httplib::Request& req);  // under sessionsLock_
  bool Authorised(const httplib::Request& req);
  bool CsrfValid(const httplib::Request& req);
  // The user and password checked, unless a refusal for that user name came less than
  // kRefusedLoginPauseMs ago; a refusal is logged with the address it came from.
  TPasswordCheck CheckPassword(const std::string& user, const std::string& password, const std::string& from);
  // The login form with its form token (the token cookie's, or a new one set as a cookie).
  void LoginPage(const httplib::Request& req, httplib::Response& res, int status, const std::string& error);
  void Login(const httplib::Request& req, httplib::Response& res);
  void ChangePassword(const httplib::Request& req, httplib::Response& res);
  std::string StateJson(uint64_t logAfter) const;
  bool DatabaseAnswers();

  TServerDM& dm_;
  const TConsoleSettings settings_;
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  std::atomic<bool> listenEnded_{false};  // the serving thread's loop has returned
  int port_ = 0;
  mutable std::mutex sessionsLock_;
  std::map<std::string, TSession> sessions_;  // guarded by sessionsLock_: by cookie value
  uint64_t sessionCounter_ = 0;               // guarded by sessionsLock_
  std::mutex passwordLock_;                   // one password check or change at a time; before refusalLock_
  std::string passwordHash_;                  // guarded by passwordLock_ (set by Start before serving)
  std::atomic<bool> passwordNotStored_{false};  // a generated password is not in the settings: pages say so
  static constexpr size_t kMaxRefusalsKept = 1024;  // user names whose last refusal is remembered
  std::mutex refusalLock_;
  std::map<std::string, int64_t> lastRefusalMs_;  // guarded by refusalLock_: by user name
  std::mutex healthLock_;        // one database check at a time; others take the last answer
  int64_t healthCheckedMs_ = 0;  // guarded by healthLock_; the answer is kept a second
  std::atomic<bool> healthAnswer_{false};
};

// The console's page (HTML, CSS and script in one text, UTF-8).
extern const char* const kConsolePage;
// The login form; "{{ERROR}}", "{{WARNING}}" and "{{CSRF}}" are replaced.
extern const char* const kLoginPage;

}  // namespace qzt
