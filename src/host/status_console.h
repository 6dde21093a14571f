// The status console: the server's window as a web page, served by the server process on the
// administration address and port. An operator logs in with the administration user and password (a form;
// a session cookie, HttpOnly and SameSite=Strict), sees the pages 속성, 로그, 사용자 and 연결기록 update
// live, starts and stops the server (confirmed in a page dialog when clients are connected), sets DES and
// compression for the next start and switches the log. Every action carries the session's CSRF token; the
// Host header must name the console itself; a refused login is logged and answered after a pause.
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
  // Addresses the console answers; others are refused before anything else.
  std::vector<std::string> TrustedAddresses{"127.0.0.1", "::1"};
  // Section ServerAdmin of the settings store (Address, Port, UserName, PassWord, TrustedAddresses as a
  // comma-separated list), these defaults else.
  static TConsoleSettings From(const TVornRegistry& registry);
  bool DefaultCredentials() const { return UserName == kDefaultUser && PassWord == kDefaultPassword; }
};

class TStatusConsole {
 public:
  // After a refused password no password from the same address is checked for this long (form or basic
  // authentication): the attempt is answered 429 at once, so guessing is slow without a thread waiting
  // per guess, and a stale password elsewhere does not lock the operator out.
  static constexpr int kRefusedLoginPauseMs = 1000;
  static constexpr size_t kMaxSessions = 64;  // the oldest login is forgotten past this
  static constexpr int64_t kSessionIdleMs = 8 * 3600 * 1000;
  TStatusConsole(TServerDM& dm, TConsoleSettings settings);
  // Set before Start. The exit asks the close confirmation too unless in service mode; OnExit ends the
  // program (QZTServer: the same stop as SIGTERM).
  bool ServiceMode = false;
  std::function<void()> OnExit;
  ~TStatusConsole();
  // Listens and serves on a thread of its own; the bound port. ESocketError when it cannot listen.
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
  void Routes();
  bool HostAllowed(const httplib::Request& req) const;
  // The live session of the request's cookie (its use noted), or nullptr; an idle one is forgotten.
  TSession* SessionOf(const httplib::Request& req);  // under sessionsLock_
  bool Authorised(const httplib::Request& req);
  bool CsrfValid(const httplib::Request& req);
  // The user and password checked, unless a refusal came less than kRefusedLoginPauseMs ago; a refusal
  // is logged with the address it came from.
  TPasswordCheck CheckPassword(const std::string& user, const std::string& password, const std::string& from);
  void Login(const httplib::Request& req, httplib::Response& res);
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
  static constexpr size_t kMaxRefusalsKept = 1024;  // addresses whose last refusal is remembered
  std::mutex refusalLock_;
  std::map<std::string, int64_t> lastRefusalMs_;  // guarded by refusalLock_: by address
  std::mutex healthLock_;        // one database check at a time; others take the last answer
  int64_t healthCheckedMs_ = 0;  // guarded by healthLock_; the answer is kept a second
  std::atomic<bool> healthAnswer_{false};
};

// The console's page (HTML, CSS and script in one text, UTF-8).
extern const char* const kConsolePage;
// The login form; "{{ERROR}}" and "{{WARNING}}" are replaced.
extern const char* const kLoginPage;

}  // namespace qzt
