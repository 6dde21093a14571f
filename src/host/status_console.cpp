/*
 * Serves an HTTP status and control console over a TServerDM, using cpp-httplib. Start binds the
 * socket, prepares the password hash, and runs the listen loop on its own thread. Every request
 * first passes the pre-routing filter, which checks the peer against the trusted addresses and the
 * Host header against the console's own names. Login checks a form token cookie and then the
 * password, which is checked one attempt at a time with a pause per refused name. A successful
 * login creates a session (held in sessions_ under sessionsLock_) carrying its own CSRF token, and
 * every action requires both the session and that token.
 */
#include "host/status_console.h"

#include <httplib.h>
#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "host/console_input.h"
#include "host/metrics_text.h"
#include "host/program_start.h"
#include "host/server_dm.h"
#include "host/users_file.h"
#include "host/vorn_registry.h"
#include "platform/environment.h"
#include "platform/number_text.h"
#include "platform/text_encoding.h"
#include "platform/text_utils.h"
#include "server/server_socket.h"

namespace qzt {

namespace {

// The session cookie carries a session id made by RandomToken; the login form's token travels in a
// separate cookie.
constexpr const char* kSessionCookie = "qzt_console";
constexpr const char* kLoginTokenCookie = "qzt_login";  // the login form's token, sent back with the form
constexpr const char* kCsrfHeader = "X-CSRF-Token";
constexpr const char* kSection = "ServerAdmin";
// Database health answers are reused for this many milliseconds.
constexpr int kHealthCacheMs = 1000;
constexpr size_t kMaxBody = 64 * 1024;  // forms and actions are small
constexpr int kTokenBytes = 32;

// A steady clock keeps session idle times and refusal pauses unaffected by changes to the wall
// clock.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A random token as hexadecimal text, from the kernel's generator.
std::string RandomToken() {
  // getrandom can return fewer bytes than asked, or -1, so it is retried until all 32 bytes are
  // filled. The result is 64 hexadecimal characters.
  unsigned char bytes[kTokenBytes];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string t;
  for (const unsigned char b : bytes) {
    // The high nibble is written first, so byte 0xA7 becomes "a7".
    t += hex[b >> 4];
    t += hex[b & 15];
  }
  return t;
}

// Equal texts, compared in a time that does not depend on where they differ.
bool SameSecret(const std::string& a, const std::string& b) {
  // A length mismatch sets diff at once, and the loop still runs over all of a, padding a shorter
  // b with 0. For example, "ab" against "abc" gives diff 1.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  return diff == 0;
}

// Used for text placed into the HTML pages, such as error texts and the storage warning.
std::string HtmlEscaped(const std::string& s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Every `mark` in `text` replaced by `by`.
std::string Replaced(std::string text, const std::string& mark, const std::string& by) {
  // The search resumes after the inserted text, so a `by` that contains `mark` is not replaced
  // again.
  for (size_t at = 0; (at = text.find(mark, at)) != std::string::npos; at += by.size())
    text.replace(at, mark.size(), by);
  return text;
}

// An address as a URL or a Host header writes it: an IPv6 address in brackets.
std::string UrlHost(const std::string& address) {
  return address.find(':') == std::string::npos ? address : "[" + address + "]";
}

// A token this console could have made (hexadecimal, of its length).
bool TokenShaped(const std::string& t) {
  // Exactly 64 lowercase hexadecimal characters; uppercase is rejected, matching RandomToken's
  // output.
  return t.size() == 2 * kTokenBytes && std::all_of(t.begin(), t.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

const char* const kNotStoredWarning =
    "The console's generated password could not be stored in the settings: a new one is made at the next "
    "start. Set one on the 암호 page once the settings can be written.";

void Json(httplib::Response& res, const nlohmann::json& body, int status = 200) {
  res.status = status;
  // The replace handler substitutes invalid UTF-8 instead of letting dump throw.
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

}  // namespace

// Missing keys keep the defaults, and a port that is not a number or lies outside 0..65535 keeps
// the default port. A non-blank TrustedAddresses replaces the default list entirely. Empty fields
// are skipped, so "a,,b" has 3 fields and yields 2 addresses.
TConsoleSettings TConsoleSettings::From(const TVornRegistry& registry) {
  TConsoleSettings s;
  s.Address = registry.ReadString(kSection, "Address", s.Address);
  int64_t port = 0;
  if (TryStrToInt64(Trim(registry.ReadString(kSection, "Port", "")), port) && port >= 0 && port <= 65535)
    s.Port = static_cast<int>(port);
  s.UserName = registry.ReadString(kSection, "UserName", s.UserName);
  s.PassWord = registry.ReadString(kSection, "PassWord", s.PassWord);
  s.PasswordHash = registry.ReadString(kSection, "PasswordHash", "");
  const std::string trusted = registry.ReadString(kSection, "TrustedAddresses", "");
  if (!Trim(trusted).empty()) {
    s.TrustedAddresses.clear();
    const size_t fields = static_cast<size_t>(std::count(trusted.begin(), trusted.end(), ',')) + 1;
    for (size_t i = 0; i < fields; ++i)
      if (std::string a = ListField(trusted, ',', static_cast<int>(i)); !a.empty())
        s.TrustedAddresses.push_back(a);
  }
  return s;
}

// The plain password is blanked once the hash is written, so later starts use only the hash.
void TConsoleSettings::StorePasswordHash(TVornRegistry& registry, const std::string& hash) {
  registry.WriteString(kSection, "PasswordHash", hash);
  registry.WriteString(kSection, "PassWord", "");
}

TStatusConsole::TStatusConsole(TServerDM& dm, TConsoleSettings settings)
    : dm_(dm), settings_(std::move(settings)), http_(std::make_unique<httplib::Server>()) {
  // Routes are registered at construction, but nothing listens until Start.
  Routes();
}

TStatusConsole::~TStatusConsole() {
  Stop();
}

int TStatusConsole::Start() {
  http_->set_payload_max_length(kMaxBody);
  http_->set_keep_alive_max_count(100);
  // Port 0 lets the system choose a free port, and port_ records the one actually bound.
  if (settings_.Port == 0) {
    port_ = http_->bind_to_any_port(settings_.Address);
  } else if (http_->bind_to_port(settings_.Address, settings_.Port)) {
    port_ = settings_.Port;
  } else {
    port_ = -1;
  }
  if (port_ <= 0)
    throw ESocketError("The console cannot listen on " + settings_.Address + ":" +
                       std::to_string(settings_.Port));
  // The password is set up after binding so that Address() in the generated-password log line
  // shows the real port.
  SetUpPassword();
  thread_ = std::thread([this] {
    http_->listen_after_bind();
    listenEnded_ = true;
  });
  // A stop before the thread has begun serving would be missed by it (and Stop would wait for ever).
  while (!http_->is_running() && !listenEnded_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port_;
}

// A usable stored hash is kept as it is. Otherwise a password is generated when the settings ask
// for one or when a stored hash was unusable. In the remaining case the settings' plain PassWord
// is hashed and, if storage succeeds, kept only as a hash from then on.
void TStatusConsole::SetUpPassword() {
  std::lock_guard<std::mutex> lock(passwordLock_);
  if (TUsersFile::UsableHash(settings_.PasswordHash)) {
    passwordHash_ = settings_.PasswordHash;
    return;
  }
  // A hash that cannot be checked (or costs more than a login may) would refuse every password unseen.
  if (!settings_.PasswordHash.empty())
    dm_.WriteLogLine(
        "Console: the PasswordHash of the settings is not a usable argon2id hash: a new password is made");
  const bool generated = settings_.NeedsNewPassword() || !settings_.PasswordHash.empty();
  const std::string password = generated ? TUsersFile::NewPassword() : settings_.PassWord;
  passwordHash_ = TUsersFile::HashPassword(password);
  bool stored = false;
  // StorePasswordHash is optional; without it the hash lives only in memory and a generated
  // password counts as not stored.
  if (StorePasswordHash) {
    try {
      StorePasswordHash(passwordHash_);
      stored = true;
    } catch (const std::exception& e) {
      dm_.WriteLogLine(std::string("Console: the password hash cannot be stored: ") + e.what());
    }
  }
  if (!generated) {
    if (stored) dm_.WriteLogLine("Console: the password of the settings is kept as a hash from now on");
    return;
  }
  // This flag makes the login and console pages show the warning until the password is changed.
  passwordNotStored_ = !stored;
  dm_.WriteLogLine(Utf8ToCp949("Console " + Address() + ": user \"" + settings_.UserName +
                               "\", generated password \"" + password +
                               "\" (shown this once; change it on the console's 암호 page)"));
}

void TStatusConsole::Stop() {
  // Stop returns at once when the console was never started, so the destructor can always call it.
  if (!thread_.joinable()) return;
  http_->stop();
  thread_.join();
}

std::string TStatusConsole::Address() const {
  return "http://" + UrlHost(settings_.Address) + ":" + std::to_string(port_) + "/";
}

bool TStatusConsole::HostAllowed(const httplib::Request& req) const {
  // Only names of this console: a page elsewhere cannot reach it through a name it controls.
  const std::string host = req.get_header_value("Host");
  const std::string port = ":" + std::to_string(port_);
  for (const std::string& name :
       {UrlHost(settings_.Address), std::string("localhost"), std::string("127.0.0.1")})
    if (SameText(host, name + port)) return true;
  return false;
}

// The caller holds sessionsLock_. A session idle longer than kSessionIdleMs is erased on sight,
// and each use refreshes its time.
TStatusConsole::TSession* TStatusConsole::SessionOf(const httplib::Request& req) {
  const auto it = sessions_.find(CookieValue(req.get_header_value("Cookie"), kSessionCookie));
  if (it == sessions_.end()) return nullptr;
  const int64_t now = NowMs();
  if (now - it->second.LastUsedMs > kSessionIdleMs) {
    sessions_.erase(it);
    return nullptr;
  }
  it->second.LastUsedMs = now;
  return &it->second;
}

TStatusConsole::TPasswordCheck TStatusConsole::CheckPassword(const std::string& user,
                                                             const std::string& password,
                                                             const std::string& from) {
  // Names are truncated to kMaxNameBytes, which bounds the size of each refusal key.
  const std::string key = user.substr(0, TUsersFile::kMaxNameBytes);
  // One check at a time: checks sent together wait their turn, and each sees a refusal before it.
  std::unique_lock<std::mutex> checking(passwordLock_);
  {
    std::lock_guard<std::mutex> lock(refusalLock_);
    const auto it = lastRefusalMs_.find(key);
    // A name refused less than kRefusedLoginPauseMs ago is paused without its password being
    // checked.
    if (it != lastRefusalMs_.end() && NowMs() - it->second < kRefusedLoginPauseMs)
      return TPasswordCheck::Paused;
  }
  // The hash is computed whatever the name, so that the time taken does not tell a right name.
  const bool passwordRight = password.size() <= TUsersFile::kMaxPasswordBytes &&
                             TUsersFile::PasswordMatches(passwordHash_, password);
  // Both the name and the password must match; the name is compared with SameSecret.
  const bool accepted = SameSecret(user, settings_.UserName) && passwordRight;
  {
    std::lock_guard<std::mutex> lock(refusalLock_);
    const int64_t now = NowMs();
    if (accepted) {
      lastRefusalMs_.erase(key);
    } else {
      // A new name arriving when the map is full first clears every expired pause, then drops the
      // oldest refusal if the map is still full.
      if (!lastRefusalMs_.count(key) &&
          lastRefusalMs_.size() >= kMaxRefusalsKept) {  // past pauses, then the oldest
        for (auto old = lastRefusalMs_.begin(); old != lastRefusalMs_.end();)
          old = now - old->second >= kRefusedLoginPauseMs ? lastRefusalMs_.erase(old) : std::next(old);
        if (lastRefusalMs_.size() >= kMaxRefusalsKept)
          lastRefusalMs_.erase(
              std::min_element(lastRefusalMs_.begin(), lastRefusalMs_.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; }));
      }
      lastRefusalMs_[key] = now;
    }
  }
  // The check lock is released before logging and before returning to the caller.
  checking.unlock();
  if (accepted) return TPasswordCheck::Accepted;
  dm_.WriteLogLine(Utf8ToCp949("Console login refused for user \"" + user + "\" from " + from));
  return TPasswordCheck::Refused;
}

bool TStatusConsole::Authorised(const httplib::Request& req) {
  std::lock_guard<std::mutex> lock(sessionsLock_);
  return SessionOf(req) != nullptr;
}

bool TStatusConsole::CsrfValid(const httplib::Request& req) {
  std::lock_guard<std::mutex> lock(sessionsLock_);
  const TSession* s = SessionOf(req);
  // The token comes from the header when present, otherwise from the "csrf" form field. An empty
  // token never validates.
  const std::string sent =
      req.has_header(kCsrfHeader) ? req.get_header_value(kCsrfHeader) : req.get_param_value("csrf");
  return s && !sent.empty() && SameSecret(sent, s->Csrf);
}

void TStatusConsole::LoginPage(const httplib::Request& req, httplib::Response& res, int status,
                               const std::string& error) {
  // An existing well-formed token cookie is reused, so reloading the page keeps the same form
  // token; otherwise a new one is set. The token is hexadecimal, so it goes into {{CSRF}}
  // unescaped.
  std::string token = CookieValue(req.get_header_value("Cookie"), kLoginTokenCookie);
  if (!TokenShaped(token)) {
    token = RandomToken();
    res.set_header("Set-Cookie",
                   std::string(kLoginTokenCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
  }
  res.status = status;
  std::string page = Replaced(kLoginPage, "{{ERROR}}", HtmlEscaped(error));
  page = Replaced(page, "{{WARNING}}", passwordNotStored_ ? HtmlEscaped(kNotStoredWarning) : "");
  res.set_content(Replaced(page, "{{CSRF}}", token), "text/html; charset=utf-8");
}

void TStatusConsole::Login(const httplib::Request& req, httplib::Response& res) {
  // The form's token must be the one its page set as a cookie: a form posted from another site has none.
  const std::string token = CookieValue(req.get_header_value("Cookie"), kLoginTokenCookie);
  // The posted form field must equal the cookie, so a form posted from another site, which cannot
  // read the cookie, fails here.
  if (!TokenShaped(token) || !SameSecret(req.get_param_value("csrf"), token)) {
    dm_.WriteLogLine("Console login refused: no valid form token from " + req.remote_addr);
    return LoginPage(req, res, 403, "The login form had expired: log in again.");
  }
  const std::string user = req.get_param_value("user");
  const TPasswordCheck check = CheckPassword(user, req.get_param_value("password"), req.remote_addr);
  if (check != TPasswordCheck::Accepted) {
    const bool paused = check == TPasswordCheck::Paused;
    return LoginPage(
        req, res, paused ? 429 : 401,
        paused ? "Too many attempts: wait a second and try again." : "Wrong user name or password.");
  }
  // The session id and its CSRF token are two separate random tokens.
  const std::string id = RandomToken();
  {
    std::lock_guard<std::mutex> lock(sessionsLock_);
    // At kMaxSessions, the session with the lowest creation counter is evicted to make room.
    if (sessions_.size() >= kMaxSessions) {
      auto oldest = sessions_.begin();
      for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
        if (it->second.Created < oldest->second.Created) oldest = it;
      sessions_.erase(oldest);
    }
    sessions_[id] = TSession{RandomToken(), ++sessionCounter_, NowMs()};
  }
  dm_.WriteLogLine(Utf8ToCp949("Console login of \"" + user + "\" from " + req.remote_addr));
  res.set_header("Set-Cookie",
                 std::string(kSessionCookie) + "=" + id + "; Path=/; HttpOnly; SameSite=Strict");
  // A 303 makes the browser follow with a GET of "/".
  res.set_redirect("/", 303);
}

// The current password again, then the new one: stored as a hash, and every other session ends.
void TStatusConsole::ChangePassword(const httplib::Request& req, httplib::Response& res) {
  const std::string password = req.get_param_value("password");
  // The current password goes through CheckPassword under the configured name, so the same pauses
  // and refusal logs apply.
  switch (CheckPassword(settings_.UserName, req.get_param_value("current"), req.remote_addr)) {
    case TPasswordCheck::Paused:
      return Json(res, {{"error", "Too many attempts: wait a second and try again."}}, 429);
    case TPasswordCheck::Refused:
      return Json(res, {{"error", "The current password is wrong."}}, 403);
    case TPasswordCheck::Accepted:
      break;
  }
  if (password.size() < kShortestPassword || password.size() > TUsersFile::kMaxPasswordBytes ||
      password == TConsoleSettings::kDefaultPassword)
    return Json(res,
                {{"error", "The new password must have " + std::to_string(kShortestPassword) + " to " +
                               std::to_string(TUsersFile::kMaxPasswordBytes) +
                               " bytes and not be the public default."}},
                400);
  // Hashing is done before taking passwordLock_, so a slow hash does not block the lock.
  const std::string hash = TUsersFile::HashPassword(password);
  {
    // Stored and taken under one lock: the settings and the console never disagree.
    std::lock_guard<std::mutex> lock(passwordLock_);
    try {
      if (StorePasswordHash) StorePasswordHash(hash);
    } catch (const std::exception& e) {
      return Json(res, {{"error", std::string("The password cannot be stored: ") + e.what()}}, 500);
    }
    passwordHash_ = hash;
  }
  passwordNotStored_ = false;
  {
    std::lock_guard<std::mutex> lock(sessionsLock_);
    const std::string mine = CookieValue(req.get_header_value("Cookie"), kSessionCookie);
    // Every session except the one making the request is ended.
    for (auto it = sessions_.begin(); it != sessions_.end();)
      it = it->first == mine ? std::next(it) : sessions_.erase(it);
  }
  dm_.WriteLogLine(Utf8ToCp949("Console: the password of \"" + settings_.UserName + "\" was changed from " +
                               req.remote_addr));
  Json(res, {{"ok", true}});
}

bool TStatusConsole::DatabaseAnswers() {
  // With try_to_lock, concurrent callers return the last answer instead of waiting. A change of
  // answer is logged only once.
  std::unique_lock<std::mutex> lock(healthLock_, std::try_to_lock);
  if (!lock.owns_lock()) return healthAnswer_;  // a check is running: its last answer
  if (NowMs() - healthCheckedMs_ >= kHealthCacheMs) {
    const bool answers = dm_.DatabaseAnswers();
    if (answers != healthAnswer_.exchange(answers))
      dm_.WriteLogLine(answers ? "Health check: the database answers again"
                               : "Health check: the database does not answer");
    healthCheckedMs_ = NowMs();
  }
  return healthAnswer_;
}

// Builds one snapshot of the controls, the log lines numbered after logAfter, both user tables and
// the server figures.
std::string TStatusConsole::StateJson(uint64_t logAfter) const {
  const TServerControls c = dm_.Controls();
  TVornServerSocket& s = dm_.ServerSocket;
  nlohmann::json j;
  j["caption"] = c.Caption;
  j["applyCaption"] = c.ApplyCaption;
  j["statusBar"] = c.StatusBar;
  j["database"] = c.ServerDataLabel;
  j["picture"] = c.ServerPicture;
  j["socketGroup"] = c.SocketGroupBox;
  j["log"] = c.LogCheckBox;
  j["des"] = c.EncryptCheckBox;
  j["compression"] = c.CompressionCheckBox;
  j["address"] = c.IPAddressEdit;
  j["port"] = c.PortEdit;
  j["sessions"] = c.SessionsEdit;
  j["trusted"] = c.TrustedAddressesMemo;
  j["running"] = dm_.Running();
  uint64_t last = 0;
  j["logLines"] = dm_.LogMemo.Since(logAfter, last);
  j["logLast"] = last;
  j["users"] = dm_.UserList.Users();
  j["history"] = dm_.UserList.History();
  const TServerMetrics& m = s.Metrics;
  uint64_t requests = 0, errors = 0;
  // Requests and errors are summed over every token with relaxed loads, so the figures may come
  // from slightly different moments.
  for (size_t t = 0; t < TServerMetrics::kTokens; ++t) {
    requests += m.Requests[t].load(std::memory_order_relaxed);
    errors += m.Errors[t].load(std::memory_order_relaxed);
  }
  j["figures"] = {{"connections", m.Connections.load()},
                  {"logins", m.Logins.load()},
                  {"requests", requests},
                  {"errors", errors},
                  {"bytesIn", m.BytesIn.load()},
                  {"bytesOut", m.BytesOut.load()},
                  {"selects", m.SelectLatency.Count()},
                  {"execs", m.ExecLatency.Count()}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void TStatusConsole::Routes() {
  httplib::Server& h = *http_;
  // The trusted address is checked first (answered with 403), then the Host header (answered with
  // 421).
  h.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // An IPv4 peer of a dual-stack socket is written "::ffff:a.b.c.d"; it is trusted as a.b.c.d.
    const std::string from =
        req.remote_addr.rfind("::ffff:", 0) == 0 ? req.remote_addr.substr(7) : req.remote_addr;
    if (!ContainsName(settings_.TrustedAddresses, from)) {
      res.status = 403;
      res.set_content("This console answers only its trusted addresses.\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (HostAllowed(req)) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 421;
    res.set_content("This console answers only to its own address.\n", "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  });
  h.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    // These headers are added to every response, including refusals.
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Cache-Control", "no-store");
  });

  h.Get("/health", [this](const httplib::Request&, httplib::Response& res) {
    // This route needs no login. It answers 200 only when the server runs and the database
    // answers; otherwise 503 with "database down" or "stopped".
    const bool running = dm_.Running();
    const bool database = running && DatabaseAnswers();
    res.status = database ? 200 : 503;
    res.set_content(std::string("{\"status\":\"") +
                        (database  ? "running"
                         : running ? "database down"
                                   : "stopped") +
                        "\",\"database\":" + (database ? "true" : "false") + "}\n",
                    "application/json");
  });
  h.Get("/metrics", [this](const httplib::Request& req, httplib::Response& res) {
    // Access needs either a session cookie or Basic credentials. Basic logins go through
    // CheckPassword, so the refusal pauses apply to them as well.
    bool allowed = Authorised(req);
    if (!allowed && req.has_header("Authorization")) {
      const std::string auth = req.get_header_value("Authorization");
      if (auth.rfind("Basic ", 0) == 0) {
        const std::string decoded = Base64Decoded(auth.substr(6));
        const size_t colon = decoded.find(':');
        allowed = colon != std::string::npos &&
                  CheckPassword(decoded.substr(0, colon), decoded.substr(colon + 1), req.remote_addr) ==
                      TPasswordCheck::Accepted;
      }
    }
    if (!allowed) {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"QZT console\", charset=\"UTF-8\"");
      return;
    }
    res.set_content(MetricsText(dm_.ServerSocket, dm_.Running()), kMetricsContentType);
  });
  h.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
    // Without a session the login page is shown with status 200; with one, the page carries that
    // session's CSRF token.
    if (!Authorised(req)) return LoginPage(req, res, 200, "");
    std::string csrf;
    {
      std::lock_guard<std::mutex> lock(sessionsLock_);
      if (const TSession* s = SessionOf(req)) csrf = s->Csrf;
    }
    std::string page = Replaced(kConsolePage, "{{CSRF}}", csrf);
    page = Replaced(page, "{{WARNING}}", passwordNotStored_ ? HtmlEscaped(kNotStoredWarning) : "");
    res.set_content(page, "text/html; charset=utf-8");
  });
  h.Post("/login", [this](const httplib::Request& req, httplib::Response& res) { Login(req, res); });
  h.Post("/logout", [this](const httplib::Request& req, httplib::Response& res) {
    // The cookie is cleared in every case, but the session entry is erased only when a valid CSRF
    // token comes with the request.
    if (CsrfValid(req)) {
      std::lock_guard<std::mutex> lock(sessionsLock_);
      sessions_.erase(CookieValue(req.get_header_value("Cookie"), kSessionCookie));
    }
    res.set_header("Set-Cookie",
                   std::string(kSessionCookie) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
    res.set_redirect("/", 303);
  });
  h.Get("/api/state", [this](const httplib::Request& req, httplib::Response& res) {
    if (!Authorised(req)) return Json(res, {{"error", "not logged in"}}, 401);
    int64_t after = 0;
    // A missing or non-numeric log value leaves after at 0, and negative values are clamped to 0,
    // so all kept lines are returned.
    TryStrToInt64(req.get_param_value("log"), after);
    res.set_content(StateJson(static_cast<uint64_t>(std::max<int64_t>(after, 0))), "application/json");
  });
  // Every action: a session and its CSRF token.
  const auto action = [this](auto body) {
    // A missing session answers 401; a missing or wrong CSRF token is logged and answers 403.
    return [this, body](const httplib::Request& req, httplib::Response& res) {
      if (!Authorised(req)) return Json(res, {{"error", "not logged in"}}, 401);
      if (!CsrfValid(req)) {
        dm_.WriteLogLine("Console action refused: no valid CSRF token from " + req.remote_addr);
        return Json(res, {{"error", "missing or wrong CSRF token"}}, 403);
      }
      body(req, res);
    };
  };
  h.Post("/api/toggle", action([this](const httplib::Request& req, httplib::Response& res) {
           // `run` is what the operator chose on what the page showed: nothing happens when the server is so.
           const bool confirmed = req.get_param_value("confirmed") == "1";
           std::string question;
           // The confirmation callback records the question it was asked. When the operator has
           // not confirmed, the caller answers 409 with that question for the page to ask.
           const auto confirm = [&](const std::string& q) {
             question = q;
             return confirmed;
           };
           try {
             if (req.has_param("run"))
               dm_.SwitchServer(req.get_param_value("run") == "1", confirm);
             else
               dm_.ToggleServer(confirm);
           } catch (const std::exception& e) {
             // Exception texts are CP949, so they are converted to UTF-8 before going into the
             // JSON.
             return Json(res, {{"error", Cp949ToUtf8(e.what())}}, 500);
           }
           if (!question.empty() && !confirmed) return Json(res, {{"confirm", question}}, 409);
           Json(res, {{"running", dm_.Running()}});
         }));
  // The exit: each question of the exit answered Yes (`answers` counts them), then the program ends.
  h.Post(
      "/api/exit", action([this](const httplib::Request& req, httplib::Response& res) {
        // answers indexes the next question to ask. With two questions, 0 asks the first, 1 asks
        // the second, and 2 exits.
        int64_t answers = 0;
        TryStrToInt64(req.get_param_value("answers"), answers);
        const std::vector<std::string> questions =
            ExitQuestions(ServiceMode, !dm_.ServerSocket.Connections().empty());
        if (answers >= 0 && static_cast<size_t>(answers) < questions.size())
          return Json(res, {{"confirm", questions[static_cast<size_t>(answers)]}, {"answers", answers}}, 409);
        dm_.WriteLogLine("Console: exit");
        // The reply is written before OnExit runs.
        Json(res, {{"exiting", true}});
        if (OnExit) OnExit();
      }));
  h.Post("/api/password",
         action([this](const httplib::Request& req, httplib::Response& res) { ChangePassword(req, res); }));
  h.Post("/api/log", action([this](const httplib::Request& req, httplib::Response& res) {
           // The log switch takes effect immediately, and the reply reports the value the module
           // now holds.
           dm_.SetLogSwitch(req.get_param_value("on") == "1");
           Json(res, {{"log", dm_.Controls().LogCheckBox}});
         }));
  h.Post("/api/options", action([this](const httplib::Request& req, httplib::Response& res) {
           // The address field's starting value (the machine's address) stands for every interface; any
           // other must be numeric, or nothing changes.
           const std::string address(Trim(req.get_param_value("address")));
           std::string why;
           // An address equal to the machine's address is accepted without checking; any other
           // address must pass ListenAddress, whose reason is returned with the 400.
           if (req.has_param("address") && address != MachineAddress() && !ListenAddress(address, why))
             return Json(res, {{"error", why}}, 400);
           // DES, key and compression are stored for the next start even when no address is sent.
           dm_.SetStartOptions(req.get_param_value("des") == "1", req.get_param_value("key"),
                               req.get_param_value("compression") == "1");
           if (req.has_param("address")) dm_.SetBindAddress(address);
           Json(res, {{"ok", true}});
         }));
}

}  // namespace qzt
