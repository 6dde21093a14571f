// One answer per request when the database is away: every kind of request that fails inside the
// plug-in (a session that cannot be made, a transaction that cannot begin, a select that cannot open, a
// statement, a procedure, a catalogue, a blob, a server method, a coded list, a Java and a hand-held
// request) is answered exactly once, in its request's and its client's form, and nothing else follows.
// Once the database is back the same connections are served again.
#include <functional>
#include <memory>

#include "client/client_delta.h"
#include "dbplugin/firebird_server.h"
#include "extras/client_extras.h"
#include "extras/pda_plugin.h"
#include "extras/pda_requests.h"
#include "services/business_objects.h"
#include "services/service_fixture.h"

namespace qzt {
namespace {

class DatabaseAway : public ::testing::TestWithParam<TVornThreadModel> {
 protected:
  void SetUp() override {
    dir = MakeDemoFolder("qzt-away");  // made through the embedded engine before the server opens it
    fbServer = std::make_unique<LocalFirebirdServer>(dir / "server");
    std::ofstream(dir / "Environment.ini")
        << "[SYSTEM]\nDBSvrIP=" << fbServer->Host() << "\nDBPathDB=" << (dir / "demo.fdb").string()
        << "\nDBSvrID=" << Scramble("SYSDBA") << "\nDBSvrPW=" << Scramble("masterkey") << "\n";
    ASSERT_TRUE(StartServer(server, firebird, dir, GetParam()));
    RegisterClientExtras(server);
    server.BusinessObjects->RegisterModule([] {
      auto m = std::make_unique<TVornBusinessModule>("Away");
      TVornActionItem& count = m->AddAction("Count");
      count.DataSet = std::make_unique<TVornDataSet>();
      count.OnAction = [](TVornActionItem& self, TVornDataSet*, TVornParamList&) {
        TVornParamList none;
        self.OpenSelect("select count(*) from items", none);
      };
      return m;
    });
    // A coded list the application answers with the database.
    server.OnOutCodedDBParamList = [](TVornServerSocket&, TClientConnection&, TComponent* session, int32_t,
                                      TVornParamList&, TVornParamList& out) {
      TFIBDataModule& m = dynamic_cast<TFIBDataModule&>(*session);
      m.Query.Close();
      m.Query.SetSelectSQL("select count(*) from items");
      m.Query.Open();
      out.PutValue("Items", Variant(m.Query.Fields(0).AsInteger()));
    };
    desktop.Connect("127.0.0.1", server.BoundPort());
    java.Connect("127.0.0.1", server.BoundPort());
    pda.Connect("127.0.0.1", server.BoundPort());
  }
  void TearDown() override {
    desktop.Close();
    java.Close();
    pda.Close();
    server.Threads().WaitIdle();
    DetachFirebirdPlugin(server, firebird);
    fbServer.reset();
    fs::remove_all(dir);
  }

  // The one line that answers; nothing may follow it.
  static TVornStringLine OnlyLine(QztClient& c) {
    TVornStringLine line, more;
    if (!c.Receive(line, 20000)) throw std::runtime_error("no answer");
    EXPECT_FALSE(c.Receive(more, 300)) << "a second answer: token " << int{more.Token()};
    return line;
  }
  static void ExpectError(QztClient& c) {
    TVornStringLine line = OnlyLine(c);
    EXPECT_EQ(line.Token(), SQLError);
    EXPECT_FALSE(line.ReadString().empty());
  }
  int32_t SelectItems(QztClient& c) {
    return c.SendFields(SQLSelect2, {"select count(*) from items"s, -1, 0, ""s}, 0);
  }
  void ExpectJavaError(int32_t sub, const std::string& sql) {
    TVornParamList request;
    request.PutValue("sql", Variant(sql));
    java.SendJava(++javaId, kJavaDatabase, sub, request.SaveToJavaString());
    const JavaReply r = java.ReceiveJava(20000);
    EXPECT_EQ(r.RequestId, javaId);
    EXPECT_EQ(r.Code, kJavaErrorReply) << r.Payload;
    EXPECT_THROW(java.ReceiveJava(300), EClientError) << "a second answer";
  }
  void ExpectPdaError(int32_t code, const std::string& sql) {
    TVornParamList request;
    request.PutValue("sql", Variant(sql));
    const std::string auth = QztClient::PdaAuthBlock("", "pda");
    pda.SendPda(VornPDAParamList, 1, 2, code, request.SaveToPdaString(), &auth);
    pda.ReceiveRaw(4);  // the anonymous authentication's result
    const PdaReply r = pda.ReceivePda(20000);
    EXPECT_NE(r.Code, kPdaOk);
    EXPECT_THROW(pda.ReceivePda(300), EClientError) << "a second answer";
  }

  fs::path dir;
  std::unique_ptr<LocalFirebirdServer> fbServer;
  TVornServerSocket server;
  TFirebirdPluginHolder firebird;  // after the server: it detaches first
  QztClient desktop, java, pda;
  int32_t javaId = 0;
};

TEST_P(DatabaseAway, EveryRequestKindIsAnsweredOnceInItsForm) {
  // Served once, so that each client's session exists when the database goes.
  SelectItems(desktop);
  TVornStringLine line;
  desktop.Expect(line, SQLResultSet);
  fbServer->Stop();

  TVornParamList stock, statements, none;
  stock.NewParam(ftInteger, "ITEM_ID", ptInput).SetAsInteger(7);
  stock.NewParam(ftInteger, "QTY", ptInput).SetAsInteger(1);
  stock.NewParam(ftInteger, "NEW_STOCK", ptOutput);
  statements.AddTyped("update items set stock = stock + 1 where item_id = 7", ftString, Variant(""));
  TClientDelta delta;
  delta.Data().AddFastField("CUST_NO", ftInteger, 0);
  delta.Data().AddFastField("NAME", ftString, 40);
  delta.Data().Open();
  delta.UpdateTableName = "CUSTOMERS";
  delta.KeyFields = {"CUST_NO"};
  delta.Data().Append();
  delta.Data().FieldByName("NAME").SetAsString("away");
  delta.Data().Post();
  struct Kind {
    const char* name;
    std::function<void()> ask;
  };
  const std::vector<Kind> kinds = {
      {"a new client's first request",
       [&] {
         QztClient fresh;  // a session of its own must be made for it (persistent models)
         fresh.Connect("127.0.0.1", server.BoundPort());
         SelectItems(fresh);
         ExpectError(fresh);
       }},
      {"select",
       [&] {
         SelectItems(desktop);
         ExpectError(desktop);
       }},
      {"statement",
       [&] {
         desktop.SendFields(ExecSQLParam,
                            {"update items set stock = stock where item_id = 1"s, ""s, ""s, ""s}, 0);
         ExpectError(desktop);
       }},
      {"transaction",
       [&] {
         desktop.SendFields(Transaction, {"t"s, statements.SaveToString(), ""s, ""s}, 0);
         ExpectError(desktop);
       }},
      {"parameterised transaction",
       [&] {
         desktop.SendFields(ParameterizedTransactions, {statements.SaveToString(), ""s}, 0);
         ExpectError(desktop);
       }},
      {"procedure",
       [&] {
         desktop.SendFields(
             StoredProcedure,
             {"ADD_STOCK"s, stock.SaveToString(), ""s, -1, static_cast<int32_t>(soExecStoredProc)}, 0);
         ExpectError(desktop);
       }},
      {"delta",
       [&] {
         desktop.SendFields(ClientDeltaPacket, {""s, delta.DeltaText(), ""s}, 0);
         ExpectError(desktop);
       }},
      {"catalogue",
       [&] {
         desktop.SendFields(MetaData, {""s, ""s, ""s, mdTables + 99}, 0);
         ExpectError(desktop);
       }},
      {"blob",
       [&] {
         desktop.SendFields(StreamRequest, {"items"s, "photo"s, "where item_id = 1"s, 7, ""s}, 0);
         ExpectError(desktop);
       }},
      {"server method",
       [&] {
         desktop.SendFields(MetaData, {"Away.Count"s, ""s, ""s, mdBusinessObjects + 99}, 0);
         ExpectError(desktop);
       }},
      {"coded list",
       [&] {  // answered with a list holding the error
         desktop.SendFields(UserCodedDBParamList, {int32_t{4711}, none.SaveToString()}, 0);
         TVornStringLine answer = OnlyLine(desktop);
         ASSERT_EQ(answer.Token(), UserCodedParamList);
         EXPECT_EQ(answer.ReadInteger(), 4711);
         EXPECT_FALSE(TVornParamList(answer.ReadString(), 0).ValueOf("Error").ToString().empty());
       }},
      {"Java execute",
       [&] { ExpectJavaError(kJavaExecute, "update items set stock = stock where item_id = 1"); }},
      {"Java select", [&] { ExpectJavaError(kJavaSelect, "select count(*) from items"); }},
      {"hand-held select", [&] { ExpectPdaError(kPdaRows, "select count(*) from items"); }},
      {"hand-held statement",
       [&] { ExpectPdaError(kPdaExecute, "update items set stock = stock where item_id = 1"); }},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    k.ask();
  }

  // The database is back: the same connection is served again.
  fbServer->Start();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool served = false;
  while (!served && std::chrono::steady_clock::now() < until) {
    const int32_t id = SelectItems(desktop);
    TVornStringLine answer;
    ASSERT_TRUE(desktop.Receive(answer, 20000));
    if (answer.Token() == FieldDefs && answer.RequestId() == id) {
      desktop.Expect(answer, SQLResultSet);
      served = true;
    }
  }
  EXPECT_TRUE(served);
}

// A client's own transaction dies with the database's connection: its commit is answered with the loss
// (not as done, nor as a commit that may have been stored: it never reached the engine), and nothing of
// it is stored.
TEST_P(DatabaseAway, AClientTransactionLostWithTheDatabaseIsNotReportedCommitted) {
  if (GetParam() != tmPersistentSessions)
    GTEST_SKIP() << "clients keep transactions on sessions of their own";
  std::string text;  // of the last answer
  const auto answer = [&](uint8_t token, const std::vector<QztClient::LineField>& fields) {
    desktop.SendFields(token, fields, 0);
    TVornStringLine line = OnlyLine(desktop);
    text = line.ReadString();
    return line.Token();
  };
  const std::string insert = "insert into customers (name) values ('lost with the database')";
  ASSERT_EQ(answer(PersistentTransactionStart, {""s}), PersistentTransactionStart);
  ASSERT_EQ(answer(ExecSQLParam, {insert, ""s, ""s, ""s}), SQLExec);
  fbServer->Stop();
  fbServer->Start();
  EXPECT_EQ(answer(ExecSQLParam, {insert, ""s, ""s, ""s}), SQLError);  // the transaction went with it
  // Nor does anything later run (and commit alone) as if it were open, until the client ends it.
  EXPECT_EQ(answer(ExecSQLParam, {insert, ""s, ""s, ""s}), SQLError);
  TVornParamList statements;
  statements.AddTyped(insert, ftString, Variant(""));
  EXPECT_EQ(answer(Transaction, {"plain"s, statements.SaveToString(), ""s, ""s}), SQLError);
  EXPECT_EQ(answer(PersistentTransactionEnd, {""s, 1}), SQLError);
  EXPECT_EQ(text, "The connection to the database was lost; the transaction was not committed");
  desktop.SendFields(
      SQLSelect2, {"select count(*) from customers where name = 'lost with the database'"s, -1, 0, ""s}, 0);
  TVornStringLine rows;
  desktop.Expect(rows, SQLResultSet, 5000);
  rows.ReadInteger();
  EXPECT_EQ(rows.ReadString(), "0\x02\x04"s);
}

INSTANTIATE_TEST_SUITE_P(Models, DatabaseAway, ::testing::Values(tmPooledSessions, tmPersistentSessions),
                         ModelName);

}  // namespace
}  // namespace qzt
