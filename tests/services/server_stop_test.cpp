// QZTServer as shipped, in a process of its own: SIGTERM ends it, also while a client that has run
// selects is still connected and one of its selects may still be running, and it keeps every
// acknowledged write and nothing unfinished.
#include <gtest/gtest.h>

#include "dbplugin/demo_folder.h"
#include "dbplugin/fb_access.h"
#include "host/server_process.h"

namespace qzt {
namespace {

namespace fs = std::filesystem;

TEST(ServerProcessStop, SigtermEndsTheServerWhileClientsAreConnected) {
  const fs::path dir = MakeDemoFolder("qzt-stop");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ServerProcess server(QZT_SERVER, dir / "home", "", (dir / "demo.fdb").string());
    QztClient client, busy;
    client.Connect("127.0.0.1", server.Port());
    busy.Connect("127.0.0.1", server.Port());
    for (int i = 0; i < 5; ++i) {
      client.SendFields(SQLSelect2, {"select * from items", -1, 0, std::string()});
      TVornStringLine reply;
      ASSERT_TRUE(client.Receive(reply, 5000));
      ASSERT_TRUE(client.Receive(reply, 5000));
      ASSERT_EQ(reply.Token(), SQLResultSet);
    }
    busy.SendFields(SQLSelect2, {"select count(*) from items a, items b, items c", -1, 0, std::string()});
    const auto status = server.Stop(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value()) << "still running 10 s after SIGTERM";
    EXPECT_EQ(*status, 0);
  }
  fs::remove_all(dir);
}

// The token of the reply that ends a request, or none when none came in `ms` or the connection closed.
uint8_t ExecReply(QztClient& c, int ms) {
  TVornStringLine reply;
  try {
    while (c.Receive(reply, ms))
      if (reply.Token() == SQLExec || reply.Token() == SQLError ||
          reply.Token() == PersistentTransactionStart)
        return reply.Token();
  } catch (const EClientError&) {
  }
  return 0;
}

void SendExec(QztClient& c, const std::string& sql) {
  c.SendFields(ExecSQLParam, {sql, TVornParamList().SaveToString(), std::string(), std::string()});
}

// A statement that inserts `custNo` and then counts to `loops` (about 15 million a second).
std::string InsertThenCount(int custNo, int64_t loops) {
  return "execute block as declare i bigint = 0; begin insert into customers (cust_no, name) values (" +
         std::to_string(custNo) + ", 'stop test'); while (i < " + std::to_string(loops) +
         ") do i = i + 1; end";
}

// SIGTERM with work in flight: what ends within the drain time is answered and kept; a statement still
// running after it and a client transaction never committed leave nothing; the program exits with 0.
// Without threads the long statement holds the I/O thread itself (and the others would queue behind it).
TEST(ServerProcessStop, SigtermDrainsThenRollsBackWhatIsUnfinished) {
  constexpr auto kDrain = std::chrono::seconds(5);
  const struct {
    const char* model;
    bool threaded, clientTransaction;
  } models[] = {{"persistent", true, true}, {"pooled", true, false}, {"single", false, false}};
  for (const auto& m : models) {
    SCOPED_TRACE(m.model);
    const fs::path dir = MakeDemoFolder("qzt-drain");
    {
      ServerProcess server(QZT_SERVER, dir / "home", "", (dir / "demo.fdb").string(), "StopDrainSeconds=5\n",
                           {"--threading", m.model});
      QztClient acked, inTransaction, running, draining;
      for (QztClient* c : {&acked, &inTransaction, &running, &draining})
        c->Connect("127.0.0.1", server.Port());
      SendExec(acked, "insert into customers (cust_no, name) values (9001, 'acknowledged')");
      ASSERT_EQ(ExecReply(acked, 10000), SQLExec);
      if (m.clientTransaction) {
        inTransaction.SendFields(PersistentTransactionStart, {std::string()});
        ASSERT_EQ(ExecReply(inTransaction, 10000), PersistentTransactionStart);
        SendExec(inTransaction, "insert into customers (cust_no, name) values (9004, 'never committed')");
        ASSERT_EQ(ExecReply(inTransaction, 10000), SQLExec);
      }
      SendExec(running, InsertThenCount(9002, 4000000000LL));  // minutes
      if (m.threaded) SendExec(draining, InsertThenCount(9003, 15000000));  // about a second
      std::this_thread::sleep_for(std::chrono::milliseconds(300));          // both have been read

      const auto before = std::chrono::steady_clock::now();
      const auto status = server.Stop(std::chrono::seconds(20));
      ASSERT_TRUE(status.has_value()) << "still running 20 s after SIGTERM";
      EXPECT_EQ(*status, 0);
      EXPECT_LT(std::chrono::steady_clock::now() - before, kDrain + std::chrono::seconds(5));
      if (m.threaded) {
        EXPECT_EQ(ExecReply(draining, 1000), SQLExec);  // finished within the drain time
      }
      EXPECT_NE(ExecReply(running, 1000), SQLExec);
    }
    TpFIBDatabase db;
    db.DBName = (dir / "demo.fdb").string();
    db.UserName = "SYSDBA";
    db.Password = "masterkey";
    db.Connect();
    TpFIBTransaction tra;
    tra.DefaultDatabase = &db;
    TpFIBQuery q;
    q.Database = &db;
    q.Transaction = &tra;
    q.Options = qoStartTransaction | qoAutoCommit;
    q.SetSQL("select list(cust_no) from (select cust_no from customers where cust_no > 9000 order by 1)");
    q.ExecQuery();
    EXPECT_EQ(q.Fields.at(0).ToString(), m.threaded ? "9001,9003" : "9001");
    db.Disconnect();
    fs::remove_all(dir);
  }
}
}  // namespace
}  // namespace qzt
