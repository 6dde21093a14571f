// The plug-in attached through a Firebird server on loopback ("host/port:path"), not the embedded engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <map>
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
  // Tills send sales while the database server is killed and started again.
  void SalesSurviveDatabaseRestarts();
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

// Sixteen tills send sales (a transaction that inserts a row with an id of its own and adds its amount
// to the till's counter) and selects without pause while the database server is killed and started
// again twice. Every request is answered exactly once; every acknowledged sale is stored; every sale
// answered with an error other than the unknown outcome of a commit left nothing; every counter holds
// the sum of its rows (no half of a transaction); each till is served again within 5 s of the database.
void RemoteServer::SalesSurviveDatabaseRestarts() {
  using Clock = std::chrono::steady_clock;
  constexpr int kTills = 16;
  constexpr auto kBackWithin = std::chrono::seconds(5);
  WriteEnvironment("masterkey");
  {
    TFIBDataModule setup;  // through the server, like the server's own sessions
    setup.IBDatabase.DBName = fbServer->Host() + ":" + (dir / "demo.fdb").string();
    setup.IBDatabase.UserName = "SYSDBA";
    setup.IBDatabase.Password = "masterkey";
    setup.IBDatabase.Connect();
    for (const std::string& sql :
         {std::string("create table till_sales (id integer not null primary key, till integer, amount integer)"),
          std::string("create table till_totals (till integer not null primary key, total integer)")}) {
      setup.ExecQuery.SetSQL(sql);
      setup.ExecQuery.ExecQuery();
    }
    for (int t = 0; t < kTills; ++t) {
      setup.ExecQuery.SetSQL("insert into till_totals values (" + std::to_string(t) + ", 0)");
      setup.ExecQuery.ExecQuery();
    }
  }
  server.Port = 0;
  server.BindAddress = "127.0.0.1";
  server.SetActive(true);
  ASSERT_TRUE(AttachFirebirdPlugin(server, dir.string(), firebird)) << (log.empty() ? "" : log.back());
  RegisterDataServices(server);

  enum Outcome { kStored, kNotStored, kUnknown };
  struct Sale {
    int Id, Till, Amount;
    Outcome Result;
  };
  struct Till {
    std::vector<Sale> Sales;
    std::vector<Clock::time_point> Served;  // when each request that succeeded was sent
    std::vector<std::string> Faults;        // answers that were not one per request
  };
  std::vector<Till> tills(kTills);
  std::atomic<bool> stop{false};
  std::vector<std::thread> load;
  for (int c = 0; c < kTills; ++c)
    load.emplace_back([&, c] {
      Till& till = tills[c];
      QztClient client;
      client.Connect("127.0.0.1", server.BoundPort());
      const auto next = [&](TVornStringLine& line) {
        if (!client.Receive(line, 30000)) throw std::runtime_error("no answer");
      };
      for (int n = 0; !stop; ++n) {
        const Clock::time_point sent = Clock::now();
        TVornStringLine line;
        if (n % 2 == 1) {  // a select: its field definitions and rows, or an error alone
          const int32_t id =
              client.SendFields(SQLSelect2, {"select count(*) from till_sales where till = " + std::to_string(c), -1, 0, ""s}, 0);
          next(line);
          if (line.Token() == SQLError) continue;
          if (line.Token() != FieldDefs || line.RequestId() != id) {
            till.Faults.push_back("select " + std::to_string(id) + " answered by token " + std::to_string(line.Token()));
            continue;
          }
          next(line);
          if (line.Token() != SQLResultSet || line.RequestId() != id)
            till.Faults.push_back("select " + std::to_string(id) + " rows answered by token " +
                                  std::to_string(line.Token()));
          else
            till.Served.push_back(sent);
          continue;
        }
        Sale sale{c * 1000000 + n, c, 1 + n % 7, kNotStored};
        TVornParamList statements;
        statements.AddTyped("insert into till_sales values (" + std::to_string(sale.Id) + ", " + std::to_string(c) + ", " +
                                std::to_string(sale.Amount) + ")",
                            ftString, Variant(""));
        statements.AddTyped("update till_totals set total = total + " + std::to_string(sale.Amount) +
                                " where till = " + std::to_string(c),
                            ftString, Variant(""));
        const int32_t id = client.SendFields(Transaction, {"sale"s, statements.SaveToString(), ""s, ""s}, 0);
        next(line);
        if (line.Token() == SQLExec && line.RequestId() == id) {
          sale.Result = kStored;
          till.Served.push_back(sent);
        } else if (line.Token() == SQLError) {
          sale.Result = line.ReadString() == kOutcomeUnknownText ? kUnknown : kNotStored;
        } else {
          till.Faults.push_back("sale " + std::to_string(id) + " answered by token " + std::to_string(line.Token()) +
                                " for request " + std::to_string(line.RequestId()));
          sale.Result = kUnknown;
        }
        till.Sales.push_back(sale);
      }
      // Nothing more comes: no request was answered twice.
      TVornStringLine extra;
      if (client.Receive(extra, 1000))
        till.Faults.push_back("an answer after the last: token " + std::to_string(extra.Token()));
    });
  std::vector<Clock::time_point> restarts;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (int round = 0; round < 2; ++round) {
    fbServer->Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    fbServer->Start();
    restarts.push_back(Clock::now());
    std::this_thread::sleep_for(kBackWithin + std::chrono::milliseconds(500));
  }
  stop = true;
  for (auto& t : load) t.join();

  DetachFirebirdPlugin(server, firebird);
  TFIBDataModule reader;
  reader.IBDatabase.DBName = fbServer->Host() + ":" + (dir / "demo.fdb").string();
  reader.IBDatabase.UserName = "SYSDBA";
  reader.IBDatabase.Password = "masterkey";
  reader.IBDatabase.Connect();
  std::map<int, int> stored;  // sale id -> amount
  reader.Query.SetSelectSQL("select id, amount from till_sales");
  reader.Query.Open();
  for (reader.Query.First(); !reader.Query.Eof(); reader.Query.Next())
    stored[reader.Query.Fields(0).AsInteger()] = reader.Query.Fields(1).AsInteger();
  reader.Query.Close();
  std::map<int, int64_t> totals;
  reader.Query.SetSelectSQL("select till, total from till_totals");
  reader.Query.Open();
  for (reader.Query.First(); !reader.Query.Eof(); reader.Query.Next())
    totals[reader.Query.Fields(0).AsInteger()] = reader.Query.Fields(1).AsInteger();

  int acknowledged = 0, refused = 0, unknown = 0;
  for (int c = 0; c < kTills; ++c) {
    SCOPED_TRACE("till " + std::to_string(c));
    const Till& till = tills[c];
    for (const std::string& fault : till.Faults) ADD_FAILURE() << fault;
    int64_t sum = 0;
    for (const Sale& sale : till.Sales) {
      const bool there = stored.count(sale.Id) > 0;
      if (sale.Result == kStored) {
        EXPECT_TRUE(there) << "acknowledged sale " << sale.Id << " is missing";
      } else if (sale.Result == kNotStored) {
        EXPECT_FALSE(there) << "sale " << sale.Id << " answered as failed is stored";
      }
      if (there) sum += stored[sale.Id];
      acknowledged += sale.Result == kStored;
      refused += sale.Result == kNotStored;
      unknown += sale.Result == kUnknown;
    }
    EXPECT_EQ(totals[c], sum) << "the counter does not match its rows";
    for (const Clock::time_point restart : restarts)
      EXPECT_TRUE(std::any_of(till.Served.begin(), till.Served.end(),
                              [&](Clock::time_point t) { return t >= restart && t <= restart + kBackWithin; }))
          << "not served within 5 s of a restart";
  }
  EXPECT_GT(acknowledged, kTills);
  EXPECT_GT(refused, 0);  // the database was away
  std::cout << "sales acknowledged " << acknowledged << ", failed " << refused << ", outcome unknown " << unknown
            << "\n";
}

TEST_F(RemoteServer, PooledSalesSurviveDatabaseRestarts) {
  SalesSurviveDatabaseRestarts();
}

TEST_F(RemoteServer, PersistentSalesSurviveDatabaseRestarts) {
  server.ThreadingModel = tmPersistentSessions;
  SalesSurviveDatabaseRestarts();
}

TEST_F(RemoteServer, AWrongPasswordIsRefusedWithTheEnginesReason) {
  WriteEnvironment("not-the-password");
  EXPECT_FALSE(AttachFirebirdPlugin(server, dir.string(), firebird));
  EXPECT_TRUE(Logged("password")) << (log.empty() ? "" : log.back());
}

}  // namespace
}  // namespace qzt
