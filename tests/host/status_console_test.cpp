// The status console over HTTP against a running server data module on the embedded demo database:
// the Host header rule, login by form (a refused one slowed and logged), the session cookie's flags, CSRF
// on every action, the live state, a stop confirmed when clients are connected, /health, and /metrics
// read by the rules of the Prometheus text format and checked against known traffic.
#include "host/status_console.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "client/client.h"
#include "dbplugin/demo_database.h"
#include "host/program_start.h"
#include "host/server_dm.h"
#include "host/users_file.h"
#include "platform/environment.h"
#include "platform/text_encoding.h"

namespace qzt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Console : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = fs::temp_directory_path() / ("qzt-console-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    CreateDemoDatabase((dir / "pos.fdb").string());
    passwordHash = TUsersFile::HashPassword(kPassword);
  }
  static void TearDownTestSuite() { fs::remove_all(dir); }
  void SetUp() override {
    std::ofstream(dir / "Environment.ini")
        << "[SYSTEM]\nDBDSPort=" << Scramble("0") << "," << Scramble("0")
        << "\nDBSession=2\nDBSvrIP=\nDBPathDB=" << (dir / "pos.fdb").string()
        << "\nDBSvrID=" << Scramble("SYSDBA") << "\nDBSvrPW=" << Scramble("masterkey") << "\n";
    dm = std::make_unique<TServerDM>(dir.string());
    dm->SetBindAddress("127.0.0.1");
    ASSERT_TRUE(dm->ToggleServer());
    TConsoleSettings settings;
    settings.Port = 0;
    settings.PasswordHash = passwordHash;
    console = std::make_unique<TStatusConsole>(*dm, settings);
    port = console->Start();
    http = std::make_unique<httplib::Client>("127.0.0.1", port);
  }
  void TearDown() override {
    http.reset();
    console.reset();
    dm.reset();
  }
  // The login form posted as its page sets it up: the form token from the page, and its cookie.
  httplib::Result PostLogin(const std::string& user, const std::string& password) {
    const auto form = http->Get("/");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(form->body, m, std::regex("name=\"csrf\" value=\"([0-9a-f]{64})\"")));
    const std::string token = m[1];
    return http->Post("/login", {{"Cookie", "qzt_login=" + token}},
                      "csrf=" + token + "&user=" + user + "&password=" + password,
                      "application/x-www-form-urlencoded");
  }
  // Logs in; the session cookie ("name=value") and the page's CSRF token.
  std::pair<std::string, std::string> LogIn(const std::string& password = kPassword) {
    const auto r = PostLogin("Vorn", password);
    EXPECT_EQ(r->status, 303);
    const std::string set = r->get_header_value("Set-Cookie");
    EXPECT_NE(set.find("; HttpOnly"), std::string::npos) << set;
    EXPECT_NE(set.find("; SameSite=Strict"), std::string::npos) << set;
    const std::string cookie = set.substr(0, set.find(';'));
    const auto page = http->Get("/", {{"Cookie", cookie}});
    std::smatch m;
    EXPECT_TRUE(std::regex_search(page->body, m, std::regex("const csrf = \"([0-9a-f]{64})\"")));
    return {cookie, m[1]};
  }
  httplib::Result Action(const std::string& path, const std::string& body, const std::string& cookie,
                         const std::string& csrf) {
    httplib::Headers h{{"Cookie", cookie}};
    if (!csrf.empty()) h.emplace("X-CSRF-Token", csrf);
    return http->Post(path.c_str(), h, body, "application/x-www-form-urlencoded");
  }
  nlohmann::json State(const std::string& cookie) {
    return nlohmann::json::parse(http->Get("/api/state", {{"Cookie", cookie}})->body);
  }
  bool LogHas(const std::string& part) {
    uint64_t last = 0;
    for (const std::string& l : dm->LogMemo.Since(0, last))
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  static constexpr const char* kPassword = "console-secret-1";
  static inline fs::path dir;
  static inline std::string passwordHash;
  std::unique_ptr<TServerDM> dm;
  std::unique_ptr<TStatusConsole> console;
  std::unique_ptr<httplib::Client> http;
  int port = 0;
};

TEST_F(Console, LoginSessionsCsrfAndTheServersControls) {
  // Only the console's own names, and only its trusted addresses.
  EXPECT_EQ(http->Get("/", {{"Host", "evil.example:" + std::to_string(port)}})->status, 421);
  {
    TConsoleSettings elsewhere;
    elsewhere.Port = 0;
    elsewhere.TrustedAddresses = {"10.1.2.3"};
    TStatusConsole other(*dm, elsewhere);
    EXPECT_EQ(httplib::Client("127.0.0.1", other.Start()).Get("/health")->status, 403);
  }
  // A login form without its token (posted from another site) is refused before its password is read.
  const auto forged = http->Post("/login", "user=Vorn&password=" + std::string(kPassword),
                                 "application/x-www-form-urlencoded");
  EXPECT_EQ(forged->status, 403);
  EXPECT_TRUE(LogHas("Console login refused: no valid form token from 127.0.0.1"));

  const auto refused = PostLogin("Vorn", "guess");
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->get_header_value("Set-Cookie").find("qzt_console"), std::string::npos);
  EXPECT_TRUE(LogHas("Console login refused for user \"Vorn\" from 127.0.0.1"));
  EXPECT_EQ(http->Get("/api/state")->status, 401);
  // Right after a refusal no password is checked for that name, not even the right one; refusals for
  // another name pause only that name.
  const auto paused = PostLogin("Vorn", kPassword);
  EXPECT_EQ(paused->status, 429);
  EXPECT_EQ(paused->get_header_value("Set-Cookie").find("qzt_console"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(TStatusConsole::kRefusedLoginPauseMs));
  EXPECT_EQ(PostLogin("mallory", "guess")->status, 401);
  EXPECT_EQ(PostLogin("mallory", "guess")->status, 429);

  const auto [cookie, csrf] = LogIn();
  // An action without the token, or with another, is refused and changes nothing.
  EXPECT_EQ(Action("/api/log", "on=1", cookie, "")->status, 403);
  EXPECT_EQ(Action("/api/log", "on=1", cookie, std::string(64, '0'))->status, 403);
  EXPECT_FALSE(dm->Controls().LogCheckBox);
  EXPECT_EQ(Action("/api/log", "on=1", cookie, csrf)->status, 200);
  EXPECT_TRUE(dm->Controls().LogCheckBox);
  EXPECT_TRUE(dm->ServerSocket.LogEnabled);

  // A client appears in the users and moves to the history when it leaves.
  QztClient anna;
  anna.Connect("127.0.0.1", dm->ServerSocket.BoundPort());
  ASSERT_TRUE(anna.Login("anna", "pw", "POS", "2.0").Verified);
  nlohmann::json s;
  for (int i = 0; i < 200; ++i, std::this_thread::sleep_for(10ms))
    if (!(s = State(cookie))["users"].empty() && s["users"][0][1] == "anna") break;
  ASSERT_EQ(s["users"].size(), 1u) << s.dump();
  EXPECT_EQ(s["users"][0][1], "anna");
  EXPECT_EQ(s["applyCaption"], "서버 중지");
  EXPECT_EQ(s["database"], (dir / "pos.fdb").string());

  // The exit asks both of its questions with a client connected; the program ends after two Yes.
  bool exited = false;
  console->OnExit = [&] { exited = true; };
  for (int answers = 0; answers < 2; ++answers) {
    const auto r = Action("/api/exit", "answers=" + std::to_string(answers), cookie, csrf);
    EXPECT_EQ(r->status, 409);
    EXPECT_EQ(nlohmann::json::parse(r->body)["confirm"],
              answers == 0
                  ? "접속되어 있는 사용자들이 있습니다. \r그래도 서버를 종료할까요?"
                  : "클라이언트들이 연결 중일 때는 종료할 수 없습니다. 연결을 중지하고 종료할까요?\r\n"
                    "서버가 종료된 후 서버를 다시 실행하세요");
  }
  EXPECT_FALSE(exited);
  EXPECT_EQ(Action("/api/exit", "answers=2", cookie, csrf)->status, 200);
  EXPECT_TRUE(exited);
  EXPECT_EQ(ExitQuestions(true, true).size(), 1u);  // a service asks only the first
  EXPECT_TRUE(ExitQuestions(false, false).empty());

  // A start asked while the server runs does nothing.
  EXPECT_EQ(Action("/api/toggle", "run=1", cookie, csrf)->status, 200);
  EXPECT_TRUE(dm->Running());
  // A stop with a client connected asks first; the answer No changes nothing.
  const auto ask = Action("/api/toggle", "confirmed=0&run=0", cookie, csrf);
  EXPECT_EQ(ask->status, 409);
  EXPECT_EQ(nlohmann::json::parse(ask->body)["confirm"],
            "접속된 사용자들이 있습니다. \r그래도 종료하시겠습니까?");
  EXPECT_TRUE(dm->Running());
  EXPECT_EQ(http->Get("/health")->status, 200);
  EXPECT_EQ(http->Get("/health")->body, "{\"status\":\"running\",\"database\":true}\n");

  EXPECT_EQ(Action("/api/toggle", "confirmed=1&run=0", cookie, csrf)->status, 200);
  EXPECT_FALSE(dm->Running());
  EXPECT_EQ(http->Get("/health")->status, 503);
  s = State(cookie);
  EXPECT_EQ(s["applyCaption"], "서버 시작");
  EXPECT_EQ(s["history"].size(), 1u);  // the stop closed anna's connection
  // Start again, with DES for the next start set first.
  EXPECT_EQ(Action("/api/options", "des=1&key=secret&compression=1", cookie, csrf)->status, 200);
  EXPECT_EQ(Action("/api/toggle", "confirmed=0", cookie, csrf)->status, 200);
  EXPECT_TRUE(dm->Running());
  EXPECT_EQ(dm->ServerSocket.Encryption, etDESEncrypt);
  EXPECT_TRUE(LogHas("Running Encrypted"));
}

// A console whose password is still the public default (or none) generates one at start: the default
// is refused, the generated one (logged once with the address) works and is stored only as a hash, and a
// password change needs the current one, stores the new hash and ends the other sessions.
TEST_F(Console, APublicDefaultPasswordIsReplacedAndCanBeChanged) {
  TConsoleSettings settings;
  settings.Port = 0;
  std::string stored;
  console = std::make_unique<TStatusConsole>(*dm, settings);
  console->StorePasswordHash = [&](const std::string& hash) { stored = hash; };
  port = console->Start();
  http = std::make_unique<httplib::Client>("127.0.0.1", port);
  uint64_t last = 0;
  std::string generated;
  for (const std::string& l : dm->LogMemo.Since(0, last)) {
    std::smatch m;
    if (std::regex_search(l, m,
                          std::regex("Console http://127\\.0\\.0\\.1:" + std::to_string(port) +
                                     "/: user \"Vorn\", generated password \"([A-Za-z0-9]{20})\"")))
      generated = m[1];
  }
  ASSERT_FALSE(generated.empty());
  EXPECT_TRUE(TUsersFile::PasswordMatches(stored, generated));
  EXPECT_EQ(stored.find(generated), std::string::npos);
  EXPECT_EQ(PostLogin("Vorn", TConsoleSettings::kDefaultPassword)->status, 401);
  std::this_thread::sleep_for(std::chrono::milliseconds(TStatusConsole::kRefusedLoginPauseMs));
  const auto [cookie, csrf] = LogIn(generated);
  const auto [otherCookie, otherCsrf] = LogIn(generated);

  struct Case {
    std::string current, password;
    int status;
  } cases[] = {{"wrong", "new-secret-2026", 403},
               {generated, "short", 400},
               {generated, TConsoleSettings::kDefaultPassword, 400},
               {generated, "new-secret-2026", 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current + " -> " + c.password);
    std::this_thread::sleep_for(std::chrono::milliseconds(TStatusConsole::kRefusedLoginPauseMs));
    EXPECT_EQ(
        Action("/api/password", "current=" + c.current + "&password=" + c.password, cookie, csrf)->status,
        c.status);
  }
  EXPECT_TRUE(TUsersFile::PasswordMatches(stored, "new-secret-2026"));
  EXPECT_EQ(http->Get("/api/state", {{"Cookie", cookie}})->status, 200);
  EXPECT_EQ(http->Get("/api/state", {{"Cookie", otherCookie}})->status, 401);
  EXPECT_EQ(PostLogin("Vorn", generated)->status, 401);
  std::this_thread::sleep_for(std::chrono::milliseconds(TStatusConsole::kRefusedLoginPauseMs));
  LogIn("new-secret-2026");
  EXPECT_TRUE(LogHas("Console: the password of \"Vorn\" was changed from 127.0.0.1"));
}

// What the console makes of the password in its settings: a usable hash is kept; an unusable hash, no
// password or the public default (under any user name) give a generated one; a plain password from older
// settings goes on working, kept as its hash from then on.
TEST_F(Console, PasswordsFromTheSettings) {
  struct Case {
    std::string user, password, hash;
    bool generated;
    std::string works;
  } cases[] = {{"Vorn", "", passwordHash, false, kPassword},
               {"Vorn", "", "$argon2id$v=19$m=4194304,t=99,p=1$c2FsdA$aGFzaA", true, ""},
               {"Vorn", "", "", true, ""},
               {"admin", TConsoleSettings::kDefaultPassword, "", true, ""},
               {"Vorn", "an-older-plain-one", "", false, "an-older-plain-one"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + "/" + c.password + "/" + c.hash);
    TConsoleSettings settings;
    settings.Port = 0;
    settings.UserName = c.user;
    settings.PassWord = c.password;
    settings.PasswordHash = c.hash;
    std::string stored;
    console = std::make_unique<TStatusConsole>(*dm, settings);
    console->StorePasswordHash = [&](const std::string& hash) { stored = hash; };
    uint64_t before = 0;
    dm->LogMemo.Since(0, before);
    port = console->Start();
    http = std::make_unique<httplib::Client>("127.0.0.1", port);
    uint64_t last = 0;
    bool generated = false;
    for (const std::string& l : dm->LogMemo.Since(before, last))
      generated = generated || l.find("user \"" + c.user + "\", generated password") != std::string::npos;
    EXPECT_EQ(generated, c.generated);
    if (!c.works.empty()) {
      EXPECT_EQ(PostLogin(c.user, c.works)->status, 303);
      EXPECT_EQ(stored.empty(), !c.hash.empty());  // a plain password is replaced by its hash
      if (!stored.empty()) {
        EXPECT_TRUE(TUsersFile::PasswordMatches(stored, c.works));
      }
    }
    EXPECT_EQ(PostLogin(c.user, TConsoleSettings::kDefaultPassword)->status, 401);
  }
}

// Guesses sent together for one name are checked one at a time: all but one are paused.
TEST_F(Console, GuessesSentTogetherArePausedToo) {
  constexpr int kGuesses = 6;  // fewer than the console's 8 serving threads
  // Each guesser has its form first (connections opened one by one: the console's listen queue is short).
  std::vector<std::unique_ptr<httplib::Client>> clients;
  std::vector<std::string> tokens;
  for (int i = 0; i < kGuesses; ++i) {
    clients.push_back(std::make_unique<httplib::Client>("127.0.0.1", port));
    const auto form = clients.back()->Get("/");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(form->body, m, std::regex("name=\"csrf\" value=\"([0-9a-f]{64})\"")));
    tokens.push_back(m[1]);
  }
  std::vector<std::future<int>> guesses;
  for (int i = 0; i < kGuesses; ++i)
    guesses.push_back(std::async(std::launch::async, [&, i] {
      const auto r = clients[i]->Post("/login", {{"Cookie", "qzt_login=" + tokens[i]}},
                                      "csrf=" + tokens[i] + "&user=Vorn&password=guess" + std::to_string(i),
                                      "application/x-www-form-urlencoded");
      return r ? r->status : 0;
    }));
  int refused = 0, paused = 0;
  for (auto& g : guesses) {
    const int status = g.get();
    refused += status == 401;
    paused += status == 429;
  }
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(paused, kGuesses - 1);
}

// One sample line: name, labels, value.
struct Sample {
  std::string Name;
  std::map<std::string, std::string> Labels;
  double Value;
};

// The text read by the format's rules; a line that breaks them fails the test.
std::vector<Sample> ParseMetrics(const std::string& text, std::map<std::string, std::string>& types) {
  static const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) .+)");
  static const std::regex type(
      R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped))");
  static const std::regex sample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{((?:[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\]|\\.)*",?)*)\})? (\S+))");
  static const std::regex label(R"(([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)\")");
  std::vector<Sample> samples;
  std::istringstream in(text);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, help)) continue;
    if (std::regex_match(line, m, type)) {
      EXPECT_EQ(types.count(m[1]), 0u) << "a second TYPE line: " << line;
      types[m[1]] = m[2];
      continue;
    }
    if (!std::regex_match(line, m, sample)) {
      ADD_FAILURE() << "not a sample: " << line;
      continue;
    }
    Sample s{m[1], {}, std::stod(m[4])};
    const std::string labels = m[3];
    for (std::sregex_iterator it(labels.begin(), labels.end(), label), end; it != end; ++it)
      s.Labels[(*it)[1]] = (*it)[2];
    std::string family = s.Name;
    for (const char* suffix : {"_bucket", "_sum", "_count"})
      if (family.size() > strlen(suffix) &&
          family.compare(family.size() - strlen(suffix), std::string::npos, suffix) == 0 &&
          types.count(family.substr(0, family.size() - strlen(suffix))))
        family = family.substr(0, family.size() - strlen(suffix));
    EXPECT_EQ(types.count(family), 1u) << "a sample before its TYPE: " << line;
    samples.push_back(std::move(s));
  }
  return samples;
}

TEST_F(Console, MetricsFollowTheTrafficInTheTextFormat) {
  EXPECT_EQ(http->Get("/metrics")->status, 401);  // neither a session nor basic authentication
  http->set_basic_auth("Vorn", "wrong");
  EXPECT_EQ(http->Get("/metrics")->status, 401);
  EXPECT_TRUE(LogHas("Console login refused for user \"Vorn\""));
  std::this_thread::sleep_for(std::chrono::milliseconds(TStatusConsole::kRefusedLoginPauseMs));

  QztClient c;
  c.Connect("127.0.0.1", dm->ServerSocket.BoundPort());
  ASSERT_TRUE(c.Login("anna", "pw", "POS").Verified);
  TVornStringLine reply;
  for (int i = 0; i < 3; ++i) {
    c.SendFields(SQLSelect2, {"select code from items where item_id = 1", -1, 0, std::string()});
    c.Expect(reply, SQLResultSet);
  }
  c.SendFields(ExecSQLParam,
               {"insert into missing_table values (1)", std::string(), std::string(), std::string()});
  c.Expect(reply, SQLError);

  http->set_basic_auth("Vorn", kPassword);
  std::map<std::string, std::string> types;
  std::vector<Sample> samples;
  const auto value = [&](const std::string& name, const std::map<std::string, std::string>& labels = {}) {
    for (const Sample& s : samples)
      if (s.Name == name && s.Labels == labels) return s.Value;
    return -1.0;
  };
  // The exec's end and its error are counted after its error went out: read until both show.
  for (int i = 0; i < 500; ++i, std::this_thread::sleep_for(10ms)) {
    const auto r = http->Get("/metrics");
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    types.clear();
    samples = ParseMetrics(r->body, types);
    if (value("qzt_exec_duration_seconds_count") == 1 &&
        value("qzt_request_errors_total", {{"token", std::to_string(ExecSQLParam)}}) == 1)
      break;
  }
  EXPECT_EQ(value("qzt_up"), 1);
  EXPECT_EQ(value("qzt_logins_total"), 1);
  EXPECT_EQ(value("qzt_connections"), 1);
  EXPECT_EQ(value("qzt_requests_total", {{"token", std::to_string(SQLSelect2)}}), 3);
  EXPECT_EQ(value("qzt_requests_total", {{"token", std::to_string(ExecSQLParam)}}), 1);
  EXPECT_EQ(value("qzt_request_errors_total", {{"token", std::to_string(ExecSQLParam)}}), 1);
  EXPECT_EQ(value("qzt_request_errors_total", {{"token", std::to_string(SQLSelect2)}}), -1);  // none failed
  EXPECT_EQ(value("qzt_select_duration_seconds_count"), 3);
  EXPECT_EQ(value("qzt_exec_duration_seconds_count"), 1);
  EXPECT_EQ(value("qzt_select_duration_seconds_bucket", {{"le", "+Inf"}}), 3);
  EXPECT_GT(value("qzt_received_bytes_total"), 0);
  EXPECT_GT(value("qzt_sent_bytes_total"), 0);
  EXPECT_EQ(value("qzt_sessions_busy") + value("qzt_sessions_idle"), 2);
  EXPECT_EQ(types["qzt_select_duration_seconds"], "histogram");
  // Buckets only grow.
  double previous = 0;
  for (const Sample& s : samples)
    if (s.Name == "qzt_select_duration_seconds_bucket") {
      EXPECT_GE(s.Value, previous) << s.Labels.at("le");
      previous = s.Value;
    }
}

}  // namespace
}  // namespace qzt
