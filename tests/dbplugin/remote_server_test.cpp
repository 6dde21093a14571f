// The plug-in attached through a Firebird server on loopback ("host/port:path"), not the embedded engine.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "client/client.h"
#include "services/data_services.h"

#include "dbplugin/demo_folder.h"
#include "dbplugin/fibplus_plugin.h"
#include "dbplugin/firebird_server.h"
#include "server/session_list.h"

namespace qzt {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

class RemoteServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = MakeDemoFolder("qzt-remote");  // made through the embedded engine before the server opens it
    fbServer = std::make_unique<LocalFirebirdServer>(dir / "server");
    server.ThreadingModel = tmPooledSessions;
    server.DataBaseSessions = 2;
    server.OnShowServerMessage = [this](TVornServerSocket&, const std::string& l) {
      std::lock_guard<std::mutex> lock(logLock);  // worker threads log too
      log.push_back(l);
    };
  }
  void TearDown() override {
    DetachFirebirdPlugin(server, firebird);
    fbServer.reset();
    fs::remove_all(dir);
  }
  void WriteEnvironment(const std::string& password) {
    std::ofstream(dir / "Environment.ini")
        << "[SYSTEM]\nDBSvrIP=" << fbServer->Host() << "\nDBPathDB=" << (dir / "demo.fdb").string()
        << "\nDBSvrID=" << Scramble("SYSDBA") << "\nDBSvrPW=" << Scramble(password) << "\n";
  }
  bool Logged(const std::string& text) const {
    for (const auto& l : log)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  fs::path dir;
  std::unique_ptr<LocalFirebirdServer> fbServer;
  std::mutex logLock;
  std::vector<std::string> log;
  TVornServerSocket server;
  TFirebirdPluginHolder firebird;  // after the server: it detaches first
  // Clients send every kind of request while the database server is killed and started again.
  void SessionsHealAfterARestart();
};

TEST_F(RemoteServer, AttachesThroughTheServerAndReportsItsLoss) {
  WriteEnvironment("masterkey");
  ASSERT_TRUE(AttachFirebirdPlugin(server, dir.string(), firebird)) << (log.empty() ? "" : log.back());
  const std::string description = fbServer->Host() + ":" + (dir / "demo.fdb").string();
  EXPECT_EQ(firebird.Plugin()->ConnectionDescription(), description);
  EXPECT_EQ(firebird.Main()->IBDatabase.DBName, description);
  EXPECT_EQ(server.SessionPoolSize(), 2);
  TFIBDataModule* main = firebird.Main();
  server.OnSubmitSQL(nullptr, &main->Query, "", "select count(*) from items", 0);
  EXPECT_EQ(main->Query.Fields(0).AsInteger(), 210);

  // The same handlers as on the embedded engine: a statement list, a procedure with an output, a blob.
  TVornParamList none;
  const TDbResult inserted =
      server.OnExecSQLParamList(nullptr, &main->ExecQuery, "", "insert into customers (name) values ('remote')", none);
  EXPECT_TRUE(inserted.Ok()) << inserted.Message;
  TVornParamList p;
  p.NewParam(ftInteger, "ITEM_ID", ptInput).SetAsInteger(7);
  p.NewParam(ftInteger, "QTY", ptInput).SetAsInteger(2);
  p.NewParam(ftInteger, "NEW_STOCK", ptOutput);
  server.OnStoredProcedure(nullptr, &main->Query, "", "ADD_STOCK", p, true);
  EXPECT_FALSE(p.RequireParam("NEW_STOCK").IsNull());
  std::string blob;
  server.OnFetchBlobEvent(nullptr, &main->Query, "", "items", "photo", "where item_id = 1", blob);
  EXPECT_GE(blob.size(), 64u);

  // The server goes away: the next statement reports the engine's error instead of hanging or crashing,
  // and detaching from a dead connection still ends.
  fbServer->Stop();
  log.clear();
  const TDbResult lost = server.OnSubmitSQL(nullptr, &main->Query, "", "select count(*) from customers", 0);
  EXPECT_TRUE(lost.Failed());
  EXPECT_TRUE(lost.AttachmentLost);
  EXPECT_TRUE(Logged("Error writing data to the connection")) << (log.empty() ? "" : log.back());
}

// Three clients insert and select without pause while the database server is killed and started again: what fails,
// fails only while the database is away; every request sent once it is back succeeds at the first try
// on every session; every acknowledged row is in the database.
void RemoteServer::SessionsHealAfterARestart() {
  using Clock = std::chrono::steady_clock;
  WriteEnvironment("masterkey");
  server.Port = 0;
  server.BindAddress = "127.0.0.1";
  server.SetActive(true);
  ASSERT_TRUE(AttachFirebirdPlugin(server, dir.string(), firebird)) << (log.empty() ? "" : log.back());
  RegisterDataServices(server);

  std::atomic<bool> stop{false};
  std::atomic<int> acknowledged{0}, failedAfterRestart{0};
  std::atomic<Clock::rep> back{Clock::time_point::max().time_since_epoch().count()};
  std::vector<std::thread> load;
  for (int c = 0; c < 3; ++c)
    load.emplace_back([&, c] {
      QztClient client;
      client.Connect("127.0.0.1", server.BoundPort());
      // The reply that ends a request (`last`, with the request's id), or an error (a failed request may
      // send more than one line, which are passed over).
      const auto outcome = [&](int32_t id, uint8_t last) {
        for (TVornStringLine reply; client.Receive(reply, 20000);) {
          if (reply.Token() == SQLError) {
            while (client.Receive(reply, 100)) {
            }
            return false;
          }
          if (reply.RequestId() == id && reply.Token() == last) return true;
        }
        throw std::runtime_error("no reply");
      };
      TVornParamList stock;
      stock.NewParam(ftInteger, "ITEM_ID", ptInput).SetAsInteger(1 + c);
      stock.NewParam(ftInteger, "QTY", ptInput).SetAsInteger(1);
      stock.NewParam(ftInteger, "NEW_STOCK", ptOutput);
      // Every kind of request the sessions serve, in turn: each must find its way to the database again.
      for (int n = 0; !stop; ++n) {
        const Clock::rep sent = Clock::now().time_since_epoch().count();
        const std::string row = "'heal " + std::to_string(c) + "." + std::to_string(n) + "'";
        bool ok = false;
        switch (n % 4) {
          case 0:
            ok = outcome(
                client.SendFields(ExecSQLParam,
                                  {"insert into customers (name) values (" + row + ")", ""s, ""s, ""s}, 0),
                SQLExec);
            if (ok) ++acknowledged;
            break;
          case 1:
            ok = outcome(client.SendFields(SQLSelect2, {"select count(*) from customers"s, -1, 0, ""s}, 0),
                         SQLResultSet);
            break;
          case 2:
            ok = outcome(
                client.SendFields(
                    StoredProcedure,
                    {"ADD_STOCK"s, stock.SaveToString(), ""s, -1, static_cast<int32_t>(soExecStoredProc)}, 0),
                StoredProcReturn);
            break;
          case 3: {
            TVornParamList statements;
            statements.AddTyped("insert into customers (name) values (" + row + ")", ftString, Variant(""));
            ok = outcome(client.SendFields(Transaction, {"t"s, statements.SaveToString(), ""s, ""s}, 0),
                         SQLExec);
            if (ok) ++acknowledged;
            break;
          }
        }
        if (!ok && sent > back) ++failedAfterRestart;
      }
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  fbServer->Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  fbServer->Start();
  back = Clock::now().time_since_epoch().count();
  const int before = acknowledged;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stop = true;
  for (auto& t : load) t.join();
  EXPECT_EQ(failedAfterRestart, 0);
  EXPECT_GT(acknowledged, before);  // requests work again once the database is back

  DetachFirebirdPlugin(server, firebird);
  TFIBDataModule reader;
  reader.IBDatabase.DBName = fbServer->Host() + ":" + (dir / "demo.fdb").string();
  reader.IBDatabase.UserName = "SYSDBA";
  reader.IBDatabase.Password = "masterkey";
  reader.IBDatabase.Connect();
  reader.Query.SetSelectSQL("select count(*) from customers where name starting with 'heal '");
  reader.Query.Open();
  // Every acknowledged row is there; a row whose commit reached the database as it was killed may be
  // there too, unacknowledged (at most one per client).
  EXPECT_GE(reader.Query.Fields(0).AsInteger(), acknowledged.load());
  EXPECT_LE(reader.Query.Fields(0).AsInteger(), acknowledged.load() + 3);
}

TEST_F(RemoteServer, SessionsHealAfterTheDatabaseServerRestarts) {
  SessionsHealAfterARestart();
}

TEST_F(RemoteServer, PersistentSessionsHealAfterTheDatabaseServerRestarts) {
  server.ThreadingModel = tmPersistentSessions;
  SessionsHealAfterARestart();
}

TEST_F(RemoteServer, AWrongPasswordIsRefusedWithTheEnginesReason) {
  WriteEnvironment("not-the-password");
  EXPECT_FALSE(AttachFirebirdPlugin(server, dir.string(), firebird));
  EXPECT_TRUE(Logged("password")) << (log.empty() ? "" : log.back());
}

}  // namespace
}  // namespace qzt
