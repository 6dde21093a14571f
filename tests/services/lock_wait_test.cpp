// Row locks a request may wait for: a client that holds a row in its own transaction and then sits idle
// makes a write of that row fail with the engine's lock conflict after LockTimeoutSeconds, never hold a
// worker for ever; selects are answered meanwhile, also with many writes waiting; a client that leaves
// while its statement waits has the statement cancelled and its work rolled back at once.
#include <atomic>
#include <memory>
#include <vector>

#include "services/service_fixture.h"

namespace qzt {
namespace {

constexpr int kLockTimeoutSeconds = 2;
using Clock = std::chrono::steady_clock;

class LockWaits : public ::testing::TestWithParam<TVornThreadModel> {
 protected:
  void SetUp() override {
    dir = MakeDemoFolder("qzt-locks");
    std::ofstream(dir / "Environment.ini", std::ios::app)
        << "LockTimeoutSeconds=" << kLockTimeoutSeconds << "\n";
    ASSERT_TRUE(StartServer(server, firebird, dir, GetParam()));
  }
  void TearDown() override {
    outsider.reset();  // holders let go first: nothing is left waiting
    clients.clear();
    server.Threads().WaitIdle();
    DetachFirebirdPlugin(server, firebird);
    fs::remove_all(dir);
  }
  QztClient& Connect() {
    clients.push_back(std::make_unique<QztClient>());
    clients.back()->Connect("127.0.0.1", server.BoundPort());
    return *clients.back();
  }
  // The reply to `id` (an error carries no request id: it is taken as the reply).
  static Reply Answer(QztClient& c, int32_t id, int timeoutMs = 15000) {
    for (;;) {
      TVornStringLine line;
      if (!c.Receive(line, timeoutMs)) throw std::runtime_error("no reply to request " + std::to_string(id));
      Reply r;
      r.Token = line.Token();
      r.RequestId = line.RequestId();
      for (auto& f : r.F) f = line.ReadString();
      if (r.Token == SQLError || r.RequestId == id) return r;
    }
  }
  static int32_t Update(QztClient& c, int custNo) {
    return c.SendFields(
        ExecSQLParam,
        {"update customers set points = points + 1 where cust_no = " + std::to_string(custNo), ""s, ""s, ""s},
        0);
  }
  // A client that begins a transaction of its own (persistent models), updates the customer and then
  // sits idle; in the pooled model, where no client keeps a transaction, an attachment of the test's own.
  void HoldRow(int custNo) {
    if (GetParam() == tmPooledSessions) {
      outsider = std::make_unique<TFIBDataModule>();
      outsider->IBDatabase.DBName = (dir / "demo.fdb").string();
      outsider->IBDatabase.UserName = "SYSDBA";
      outsider->IBDatabase.Connect();
      outsider->IBTransaction.StartTransaction();
      outsider->ExecQuery.SetSQL("update customers set points = points where cust_no = " +
                                 std::to_string(custNo));
      outsider->ExecQuery.ExecQuery();
      return;
    }
    QztClient& holder = Connect();
    ASSERT_EQ(Answer(holder, holder.SendFields(PersistentTransactionStart, {""s}, 0)).Token,
              PersistentTransactionStart);
    ASSERT_EQ(Answer(holder, Update(holder, custNo)).Token, SQLExec);
  }
  // A select on a connection of its own, answered in time.
  void ExpectSelectAnsweredWithin(std::chrono::milliseconds limit) {
    QztClient& reader = Connect();
    const auto start = Clock::now();
    const Reply r =
        Answer(reader, reader.SendFields(SQLSelect2, {"select count(*) from items"s, -1, 0, ""s}, 0));
    EXPECT_EQ(r.Token, FieldDefs) << r.F[0];
    EXPECT_LT(Clock::now() - start, limit);
  }

  fs::path dir;
  TVornServerSocket server;
  TFirebirdPluginHolder firebird;  // after the server: it detaches first
  std::unique_ptr<TFIBDataModule> outsider;
  std::vector<std::unique_ptr<QztClient>> clients;
};

TEST_P(LockWaits, AWriteOfALockedRowFailsWithTheLockConflictInTime) {
  HoldRow(1);
  QztClient& writer = Connect();
  const auto start = Clock::now();
  const int32_t id = Update(writer, 1);
  ExpectSelectAnsweredWithin(std::chrono::milliseconds(1000));  // while the write waits
  const Reply r = Answer(writer, id);
  const auto took = Clock::now() - start;
  EXPECT_EQ(r.Token, SQLError);
  EXPECT_NE(r.F[0].find("update conflicts with concurrent update"), std::string::npos) << r.F[0];
  EXPECT_GE(took, std::chrono::seconds(kLockTimeoutSeconds - 1));  // it waited (the engine counts coarsely)
  EXPECT_LT(took, std::chrono::seconds(kLockTimeoutSeconds + 1));
  // The writer's connection goes on: its next request is answered as its own.
  const int32_t next = Update(writer, 2);
  EXPECT_EQ(Answer(writer, next).Token, SQLExec);
}

TEST_P(LockWaits, FortyWaitingWritesLeaveRoomForSelects) {
  HoldRow(1);
  constexpr int kWriters = 40;
  std::vector<std::pair<QztClient*, int32_t>> writes;
  for (int i = 0; i < kWriters; ++i) {
    QztClient& w = Connect();
    writes.emplace_back(&w, Update(w, 1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // they all wait now
  ExpectSelectAnsweredWithin(std::chrono::milliseconds(1000));
  int answered = 0;
  for (auto& [w, id] : writes) {
    const uint8_t token = Answer(*w, id, 60000).Token;
    answered += token == SQLError || token == SQLExec;
  }
  EXPECT_EQ(answered, kWriters);
}

// Waits without a time limit here, so that only the cancel can free what the leaving client holds.
TEST_P(LockWaits, AClientThatLeavesMidStatementHasItCancelledAndRolledBack) {
  DetachFirebirdPlugin(server, firebird);
  firebird.Plugin()->LockTimeoutSeconds = 0;
  ASSERT_TRUE(AttachFirebirdPlugin(server, dir.string(), firebird));
  HoldRow(1);
  {
    QztClient leaving;
    leaving.Connect("127.0.0.1", server.BoundPort());
    // Customer 2 locked first, then customer 1 waited for, in one transaction.
    TVornParamList statements;
    statements.AddTyped("update customers set points = points + 1 where cust_no = 2", ftString, Variant(""));
    statements.AddTyped("update customers set points = points + 1 where cust_no = 1", ftString, Variant(""));
    leaving.SendFields(Transaction, {"t"s, statements.SaveToString(), ""s, ""s}, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }  // gone while its statement waits in the engine
  // Customer 2 is free at once: the waiting statement was cancelled and its transaction rolled back.
  QztClient& next = Connect();
  const auto start = Clock::now();
  EXPECT_EQ(Answer(next, Update(next, 2), 5000).Token, SQLExec);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
  // The holder lets go; the leaving client's session is let go once its worker has ended.
  outsider.reset();
  if (GetParam() != tmPooledSessions) clients.front()->Close();
  const auto until = Clock::now() + std::chrono::seconds(5);
  const auto inUse = [this] { return server.SessionPool()->InUseCount(); };
  const int mine = GetParam() == tmPooledSessions ? 0 : 1;  // the next client's own
  while (inUse() > mine && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(inUse(), mine);
}

INSTANTIATE_TEST_SUITE_P(Models, LockWaits, ::testing::Values(tmPooledSessions, tmPersistentSessions),
                         ModelName);

}  // namespace
}  // namespace qzt
