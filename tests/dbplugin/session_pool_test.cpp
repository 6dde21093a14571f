// The session pool and database worker threads with real sessions and real client connections.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "client/client.h"
#include "dbplugin/demo_folder.h"
#include "dbplugin/fibplus_plugin.h"
#include "gate.h"
#include "platform/text_encoding.h"
#include "server/session_list.h"

namespace qzt {
namespace {

namespace fs = std::filesystem;

// Polls every 5 ms until the condition holds or the time runs out. It then asks once more, so a
// condition met right at the deadline still counts. With the default of 5000 ms that is about a
// thousand polls.
bool WaitFor(const std::function<bool()>& done, int ms = 5000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// Holds worker threads inside their work until released.
using test::Gate;

// Each test gets a fresh server on a loopback port with pooled sessions and ten database sessions.
// Its server messages are captured in log, and the Firebird plugin is attached to the demo folder
// made once for the whole suite.
class SessionPool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = MakeDemoFolder("qzt-pool");
  }
  static void TearDownTestSuite() { fs::remove_all(dir); }
  void SetUp() override {
    // Port 0 lets the system pick a free port; Client() reads the real one back from BoundPort().
    server.Port = 0;
    server.BindAddress = "127.0.0.1";
    server.ThreadingModel = tmPooledSessions;
    server.DataBaseSessions = 10;
    // Server threads may call this handler while the test thread is reading the log, so log is
    // guarded by logLock, which Logged() also takes.
    server.OnShowServerMessage = [this](TVornServerSocket&, const std::string& l) {
      std::lock_guard<std::mutex> lock(logLock);
      log.push_back(l);
    };
    server.SetActive(true);
    // Asserted, so a failed attach stops the test before any work is queued.
    ASSERT_TRUE(AttachFirebirdPlugin(server, dir.string(), firebird));
  }
  void TearDown() override {
    // Opening the gate first lets any work still held in Pass() return. Without it, WaitIdle would
    // wait on threads that never finish, and the plugin would be detached under running work.
    gate.Open();
    server.Threads().WaitIdle();
    DetachFirebirdPlugin(server, firebird);
  }
  std::unique_ptr<QztClient> Client() {
    auto c = std::make_unique<QztClient>();
    c->Connect("127.0.0.1", server.BoundPort());
    return c;
  }
  // Database work for the client's connection, run from the I/O thread as a handler would.
  std::shared_ptr<TVornThread> Work(TClientConnection* conn, TThreadWork work) {
    std::shared_ptr<TVornThread> t;
    TDatabaseWork w;
    w.Action = ttSelect;
    w.Work = std::move(work);
    // t and w are captured by reference and t is returned right after, so the lambda must have run
    // by the time RunOnIoThread returns.
    server.RunOnIoThread([&] { t = server.RunDatabaseWork(conn, std::move(w)); });
    return t;
  }
  TClientConnection* NthConnection(int n) {
    // Connections appear in the user list some time after the client connects. n is zero-based, so
    // the list needs more than n entries; for example, n = 0 waits for one user.
    EXPECT_TRUE(WaitFor([&] { return server.Users().Count() > n; }));
    return server.Users().Items(n)->Connection.get();
  }
  bool Logged(const std::string& text) {
    std::lock_guard<std::mutex> lock(logLock);
    for (const auto& l : log)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  static fs::path dir;
  std::mutex logLock;
  std::vector<std::string> log;
  Gate gate;
  TVornServerSocket server;
  TFirebirdPluginHolder firebird;  // after the server: it detaches first
};
fs::path SessionPool::dir;

TEST_F(SessionPool, ElevenRequestsOnTenSessionsGrowThePool) {
  std::vector<std::unique_ptr<QztClient>> clients;
  for (int i = 0; i < 11; ++i) clients.push_back(Client());
  ASSERT_TRUE(WaitFor([&] { return server.Users().Count() == 11; }));
  std::atomic<int> answered{0};
  for (int i = 0; i < 11; ++i)
    Work(NthConnection(i), [&](TVornServerSocket&, TVornThread& t, TComponent* session, TComponent* query) {
      ASSERT_NE(session, nullptr);
      auto& ds = dynamic_cast<TpFIBDataSet&>(*query);
      ds.SetSelectSQL("select count(*) from items");
      ds.Open();
      // Only a reply with the expected count is tallied, so answered reaching 11 shows that every
      // session queried the same data.
      if (ds.Fields(0).AsInteger() == 210) ++answered;
      (void)t;
      // Pass comes last, so the result is already counted before the worker is held.
      gate.Pass();
    });
  EXPECT_TRUE(WaitFor([&] { return gate.inside == 11; }));
  EXPECT_EQ(server.SessionPoolSize(), 11);  // an 11th session, which stays in the pool
  EXPECT_EQ(server.SessionPool()->InUseCount(), 11);
  gate.Open();
  // Released sessions go back to the pool: the in-use count falls to zero while the pool size
  // stays at 11.
  EXPECT_TRUE(WaitFor([&] { return server.SessionPool()->InUseCount() == 0; }));
  EXPECT_EQ(answered, 11);
  EXPECT_EQ(server.SessionPoolSize(), 11);
  // With LogSuppression left unchanged, thread start and end lines are logged; the error test
  // below sets it to 2 and expects them hidden.
  EXPECT_TRUE(Logged("launched for dataset id"));
  EXPECT_TRUE(Logged("ended for dataset id"));
}

// A session bound to running work is released only when that thread ends, not when its client
// disconnects.
TEST_F(SessionPool, SessionReturnsWhenTheThreadOfALeavingClientEnds) {
  auto c = Client();
  TClientConnection* conn = NthConnection(0);
  Work(conn, [&](TVornServerSocket&, TVornThread&, TComponent*, TComponent*) { gate.Pass(); });
  ASSERT_TRUE(WaitFor([&] { return gate.inside == 1; }));
  c.reset();  // the client leaves while its request runs
  // The user list empties on disconnect even though the work is still held at the gate.
  ASSERT_TRUE(WaitFor([&] { return server.Users().Count() == 0; }));
  EXPECT_EQ(server.SessionPool()->InUseCount(), 1);  // not before the thread ends
  gate.Open();
  EXPECT_TRUE(WaitFor([&] { return server.SessionPool()->InUseCount() == 0; }));
}

// An exception thrown inside the work reaches the client as an SQLError reply carrying its
// message, and the session is still returned to the pool.
TEST_F(SessionPool, WorkErrorsReachTheClientAndSuppressionHidesThreadLines) {
  server.LogSuppression = 2;
  auto c = Client();
  Work(NthConnection(0), [](TVornServerSocket&, TVornThread&, TComponent*, TComponent*) {
    throw EDatabaseError("work failed");
  });
  TVornStringLine reply;
  c->Expect(reply, SQLError);
  EXPECT_EQ(reply.ReadString(), "work failed");
  // The session comes back even though the work ended by throwing.
  EXPECT_TRUE(WaitFor([&] { return server.SessionPool()->InUseCount() == 0; }));
  EXPECT_FALSE(Logged("launched for dataset id"));
}

TEST_F(SessionPool, SmartThreadingUsesAPersistentSession) {
  // The plugin is detached while the model is switched and its connection string cleared, then
  // attached again under the new settings.
  DetachFirebirdPlugin(server, firebird);
  server.ThreadingModel = tmSmartThreading;
  firebird.Plugin()->DatabaseConnectionString.clear();
  ASSERT_TRUE(AttachFirebirdPlugin(server, dir.string(), firebird));
  // The persistent session is taken from the same supply hook the pool uses, and the login counts
  // as verified only when a session was actually produced.
  server.OnAssignPersistentSession = [this](TVornServerSocket&, TUserRecord&, const std::string&, const std::string&,
                                            std::unique_ptr<TComponent>& session, bool& verified) {
    server.ThreadedDBSupplySession(nullptr, "", session);
    verified = session != nullptr;
  };
  auto owner = Client();
  auto other = Client();
  TVornStringLine ask;
  // A QuickUtilityInfo request with sub-code 18 and empty text. Once its reply arrives, the
  // owner's record is expected to hold a persistent session.
  ask.SetToken(QuickUtilityInfo);
  ask.AddField(18);
  ask.AddField("");
  owner->Send(ask);
  TVornStringLine reply;
  owner->Expect(reply, QuickUtilityInfo);
  TUserRecord* ownerRecord = server.Users().Items(0);
  ASSERT_TRUE(ownerRecord->HasPersistentSession());
  // Both jobs do nothing; only the owner's connection has a persistent session.
  auto t1 = Work(ownerRecord->Connection.get(), [&](TVornServerSocket&, TVornThread&, TComponent*, TComponent*) {});
  auto t2 = Work(NthConnection(1), [&](TVornServerSocket&, TVornThread&, TComponent*, TComponent*) {});
  server.Threads().WaitIdle();
  EXPECT_TRUE(t1->Ended && t2->Ended);
  EXPECT_EQ(server.SessionPool()->InUseCount(), 1);  // only the persistent one stays bound
  owner.reset();
  // The persistent session is released once its owner disconnects.
  EXPECT_TRUE(WaitFor([&] { return server.SessionPool()->InUseCount() == 0; }));
}

// CreateSessionPool checks, in order, the session count, the session supply hook and the query
// supply hook, and throws with its message at the first one missing.
TEST(SessionPoolCreation, Errors) {
  TVornServerSocket s;
  s.ThreadingModel = tmPooledSessions;
  // Returns the exception text converted from CP949 to UTF-8, or "created" when nothing was
  // thrown.
  auto message = [&] {
    try {
      s.CreateSessionPool();
    } catch (const Exception& e) {
      return Cp949ToUtf8(e.Message);
    }
    return std::string("created");
  };
  // A new socket's session count is not above zero, so the first check fails.
  EXPECT_EQ(message(), "데이터베이스의 세션 수는 0보다 커야 합니다!");
  s.DataBaseSessions = 2;
  EXPECT_EQ(message(), "세션이 만들어지지 않았습니다!");
  // Each session is filled with a plain TComponent; with this hook set, the query hook is the next
  // thing reported missing.
  s.ThreadedDBSupplySession = [](TClientConnection*, const std::string&, std::unique_ptr<TComponent>& c) {
    c = std::make_unique<TComponent>();
    return TDbResult::Done();
  };
  EXPECT_EQ(message(), "No ThreadedDBSupplyQuery Event assigned!");
  s.ThreadedDBSupplyQuery = [](TVornThread*, TClientConnection*, TThreadDbAction, const std::string&, bool,
                               TComponent*&, TVornSelectSQLOptionSet) { return TDbResult::Done(); };
  EXPECT_EQ(message(), "created");
  // Both sessions are made up front, and none is in use yet.
  EXPECT_EQ(s.SessionPoolSize(), 2);
  EXPECT_EQ(s.SessionPool()->InUseCount(), 0);
  // In the single-session model creation succeeds without a pool, the effective mode is 0, and
  // RunDatabaseWork refuses by throwing EDatabaseError.
  s.ThreadingModel = tmSingleSession;
  EXPECT_EQ(message(), "created");
  EXPECT_EQ(s.SessionPool(), nullptr);
  EXPECT_EQ(s.EffectiveMode(nullptr), 0);
  EXPECT_THROW(s.RunDatabaseWork(nullptr, TDatabaseWork{}), EDatabaseError);
}

}  // namespace
}  // namespace qzt
