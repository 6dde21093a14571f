// The Firebird plug-in's handlers against an embedded demo database.
#include "dbplugin/fibplus_plugin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "dbplugin/demo_folder.h"
#include "server/session_list.h"

namespace qzt {
namespace {

namespace fs = std::filesystem;

class FibPlusPlugin : public ::testing::Test {
 protected:
  // The demo folder and its database are made once per suite, so rows and tables one test creates
  // stay visible to later tests; only the environment file is rewritten for each test.
  static void SetUpTestSuite() {
    dir = MakeDemoFolder("qzt-plugin");
  }
  static void TearDownTestSuite() { fs::remove_all(dir); }
  void SetUp() override {
    WriteDemoEnvironment(dir);  // one test leaves a different one behind
    // Every server message is kept in log, so a failed assertion can print the last one and Logged
    // can search all of them.
    server.OnShowServerMessage = [this](TVornServerSocket&, const std::string& l) { log.push_back(l); };
    server.ThreadingModel = tmPooledSessions;
    // Three pooled database sessions; AttachConnectsAndBuildsThePool and the reattach test expect
    // SessionPoolSize() to equal this 3.
    server.DataBaseSessions = 3;
    // An ASSERT in SetUp ends the test before its body runs when attaching fails, and the last log
    // line gives the plug-in's reason.
    ASSERT_TRUE(AttachFirebirdPlugin(server, dir.string(), firebird)) << (log.empty() ? "" : log.back());
    // Both pointers refer into the holder and are owned by it, not by the fixture; each test reads
    // the main module's components through main.
    plugin = firebird.Plugin();
    main = firebird.Main();
  }
  void TearDown() override { DetachFirebirdPlugin(server, firebird); }
  // Substring search over every captured line; true on the first match, false for an empty log.
  bool Logged(const std::string& text) const {
    for (const auto& l : log)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  static fs::path dir;
  std::vector<std::string> log;
  TVornServerSocket server;
  TFirebirdPluginHolder firebird;  // after the server: it detaches first
  TVornFIBPlusPlugin* plugin = nullptr;
  TFIBDataModule* main = nullptr;
};
// The static path needs this one definition; all tests of the suite share it.
fs::path FibPlusPlugin::dir;

// Attaching connects the main module's database, makes its Query the server's data set and its
// TableDataSet the metadata set, and installs the SQL, supply and stored-procedure handlers.
TEST_F(FibPlusPlugin, AttachConnectsAndBuildsThePool) {
  EXPECT_TRUE(main->IBDatabase.Connected());
  EXPECT_EQ(server.DataSet, &main->Query);
  EXPECT_EQ(server.MetaDataSet, &main->TableDataSet);
  EXPECT_EQ(server.SessionPoolSize(), 3);
  // The description is "localhost:" followed by the database path, so for folder D it reads
  // "localhost:" + D/demo.fdb.
  EXPECT_EQ(plugin->ConnectionDescription(), "localhost:" + (dir / "demo.fdb").string());
  EXPECT_EQ(plugin->DBUserName, "SYSDBA");
  EXPECT_EQ(plugin->DBPassword, "masterkey");
  // Each handler converts to true only once assigned, and the && requires all three.
  EXPECT_TRUE(server.OnSubmitSQL && server.ThreadedDBSupplyQuery && server.OnStoredProcedure);
}

// The description is for display only: ConnectionString still returns the bare file path, and a
// detach and attach cycle reopens that same path with the same pool size.
TEST_F(FibPlusPlugin, DescribingTheConnectionChangesNothingAndAttachingAgainOpensTheSameFile) {
  const std::string path = (dir / "demo.fdb").string();
  EXPECT_EQ(plugin->ConnectionDescription(), "localhost:" + path);
  EXPECT_EQ(plugin->ConnectionString(), path);  // still the embedded engine's file
  // Detaching first lets the same holder attach again; TearDown then detaches this second
  // attachment.
  DetachFirebirdPlugin(server, firebird);
  ASSERT_TRUE(AttachFirebirdPlugin(server, dir.string(), firebird))
      << (log.empty() ? "" : log.back());  // as configured
  EXPECT_EQ(main->IBDatabase.DBName, path);
  EXPECT_TRUE(main->IBDatabase.Connected());
  EXPECT_EQ(server.SessionPoolSize(), 3);
}

// Moving the plug-in to another socket fills only the events that socket left empty: the host's
// OnClientAuthenticate stays, while the empty OnSubmitSQL gets the plug-in's.
TEST_F(FibPlusPlugin, HooksOnlyUnassignedEvents) {
  TVornServerSocket other;
  bool mine = false;
  other.OnClientAuthenticate = [&](TVornServerSocket&, TUserRecord&, const std::string&, const std::string&,
                                   const std::string&, TVornParamList&, bool&, std::unique_ptr<TComponent>&) { mine = true; };
  // The plug-in has an authenticate handler of its own, so the check shows it does not replace the
  // host's.
  plugin->OnClientAuthenticate = [](TVornServerSocket&, TUserRecord&, const std::string&, const std::string&,
                                    const std::string&, TVornParamList&, bool&, std::unique_ptr<TComponent>&) {};
  plugin->SetServerSocket(&other);
  TUserRecord* none = nullptr;
  (void)none;
  TVornParamList reply;
  bool verified = false;
  std::unique_ptr<TComponent> session;
  TUserRecord record(&other, &other.Users(), nullptr, false);
  // Calling the socket's event directly shows which handler is installed; the argument values do
  // not matter.
  other.OnClientAuthenticate(other, record, "u", "p", "a", reply, verified, session);
  EXPECT_TRUE(mine);  // the host's own handler wins
  EXPECT_TRUE(other.OnSubmitSQL);
  // Restored so TearDown detaches from the fixture's server rather than from other, which is
  // destroyed when the test ends.
  plugin->SetServerSocket(&server);
}

TEST_F(FibPlusPlugin, MissingDatabaseSettingsUseTheDefaults) {
  // A [SYSTEM] section with no keys makes every database setting fall back to its default; this
  // file outlives the test, which is why SetUp rewrites the environment each time.
  std::ofstream(dir / "Environment.ini") << "[SYSTEM]\n";
  TVornServerSocket s;
  TFirebirdPluginHolder other;
  s.OnShowServerMessage = [this](TVornServerSocket&, const std::string& l) { log.push_back(l); };
  // A separate socket and holder keep the fixture's own attachment intact; the attach fails, but
  // the holder still exposes the plug-in with the defaults it read.
  EXPECT_FALSE(AttachFirebirdPlugin(s, dir.string(), other));
  plugin = other.Plugin();  // 127.0.0.1:D:\Database\QZT\QZT.FDB is not reachable
  EXPECT_EQ(plugin->DatabaseConnectionString, "D:\\Database\\QZT\\QZT.FDB");
  EXPECT_EQ(plugin->Host, "127.0.0.1");
  EXPECT_EQ(plugin->DBPassword, Unscramble("D04E9A31F7C2"));
  EXPECT_FALSE(log.empty());
}

TEST_F(FibPlusPlugin, SuppliesComponentsByAction) {
  TComponent* q = nullptr;
  // The component is chosen by action: ttExec gives ExecQuery, ttSelect gives Query and
  // ttTransactionStart gives IBTransaction.
  server.ThreadedDBSupplyQuery(nullptr, nullptr, ttExec, "", false, q, 0);
  EXPECT_EQ(q, &main->ExecQuery);
  server.ThreadedDBSupplyQuery(nullptr, nullptr, ttSelect, "ALIAS", false, q, 0);  // no alias table: default
  EXPECT_EQ(q, &main->Query);
  server.ThreadedDBSupplyQuery(nullptr, nullptr, ttTransactionStart, "", false, q, 0);
  EXPECT_EQ(q, &main->IBTransaction);
  std::unique_ptr<TComponent> session;
  // Each supplied session is a newly made data module whose Name starts with "DataDataModule";
  // rfind(prefix, 0) == 0 is the starts-with test.
  server.ThreadedDBSupplySession(nullptr, "", session);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->Name.rfind("DataDataModule", 0), 0u);
}

TEST_F(FibPlusPlugin, SelectsWithAndWithoutParameters) {
  // The demo items table holds 210 rows, and AutoIncrementBlobsAndTransactions expects 210 as its
  // highest item_id too.
  server.OnSubmitSQL(nullptr, &main->Query, "", "select count(*) from items", 0);
  EXPECT_EQ(main->Query.Fields(0).AsInteger(), 210);
  TVornParamList params;
  params.NewParam(ftInteger, "ID", ptInput).SetAsInteger(3);
  params.NewParam(ftBlob, "SKIPPED", ptInput);  // blob values are not logged
  // Logging is switched on only now, so only the parameterised select logs its parameters, as
  // NAME:value pairs such as "ID:3".
  server.LogEnabled = true;
  server.OnSubmitSQLParams(nullptr, &main->Query, "", "select item_id, code from items where item_id = :ID", params);
  EXPECT_EQ(main->Query.FieldByName("CODE").AsString(), "P1002");
  EXPECT_TRUE(Logged("ID:3"));
  // A syntax error comes back in the result, with the engine's text and status codes, rather than
  // as an exception.
  const TDbResult failed = server.OnSubmitSQL(nullptr, &main->Query, "", "select broken from", 0);
  EXPECT_TRUE(failed.Failed());  // handed back, not raised, and logged
  EXPECT_NE(failed.Message.find("SQL error code"), std::string::npos) << failed.Message;
  EXPECT_FALSE(failed.StatusCodes.empty());
  EXPECT_TRUE(Logged("SQL error code"));
}

// The lines of a statement list run as one: a failure leaves none of them, success commits them all and
// counts the rows they changed.
TEST_F(FibPlusPlugin, ExecListsAreAllOrNothing) {
  TVornParamList none;
  // Lines are split on CR and LF, and the whitespace-only line is skipped. The missing table fails
  // the second line, so the first insert is undone and the third never runs.
  TDbResult r = server.OnExecSQLParamList(
      nullptr, &main->ExecQuery, "",
      "insert into customers (name) values ('first')\r\n   \r\n"
      "insert into missing_table values (1)\ninsert into customers (name) values ('third')",
      none);
  EXPECT_TRUE(r.Failed());
  EXPECT_NE(r.Message.find("MISSING_TABLE"), std::string::npos) << r.Message;
  EXPECT_FALSE(main->IBTransaction.Active());
  // A count of 0 proves nothing from the failed list was kept.
  server.OnSubmitSQL(nullptr, &main->Query, "", "select count(*) from customers where name in ('first', 'third')", 0);
  EXPECT_EQ(main->Query.Fields(0).AsInteger(), 0);
  // No 'first' rows exist here, so the two inserts change 1 + 1 rows and the update touches both:
  // 4 in all.
  r = server.OnExecSQLParamList(nullptr, &main->ExecQuery, "",
                                "insert into customers (name) values ('first')\ninsert into customers (name) values "
                                "('first')\n\nupdate customers set points = points where name = 'first'",
                                none);
  ASSERT_TRUE(r.Ok()) << r.Message;
  EXPECT_EQ(r.RowsAffected, 4);
  EXPECT_FALSE(main->IBTransaction.Active());  // committed
  // A statement that matches no rows still succeeds, with 0 rows affected.
  r = server.OnExecSQLParamList(nullptr, &main->ExecQuery, "", "delete from customers where name = 'none such'", none);
  EXPECT_TRUE(r.Ok());
  EXPECT_EQ(r.RowsAffected, 0);
}

TEST_F(FibPlusPlugin, StoredProcedures) {
  TVornParamList p;
  p.NewParam(ftInteger, "ITEM_ID", ptInput).SetAsInteger(7);
  p.NewParam(ftInteger, "QTY", ptInput).SetAsInteger(2);
  p.NewParam(ftInteger, "NEW_STOCK", ptOutput);
  p.NewParam(ftString, "NOT_AN_OUTPUT", ptOutput).SetAsString("kept");
  // With the flag true the procedure is executed and its outputs copied back; an output parameter
  // the procedure does not return keeps the value it had.
  server.OnStoredProcedure(nullptr, &main->Query, "", "ADD_STOCK", p, true);
  EXPECT_FALSE(p.RequireParam("NEW_STOCK").IsNull());
  EXPECT_EQ(p.RequireParam("NOT_AN_OUTPUT").AsString(), "kept");

  TVornParamList s;
  s.NewParam(ftDateTime, "FROM_DATE", ptInput).SetAsDateTime(EncodeDate(2026, 1, 1));
  s.NewParam(ftDateTime, "TO_DATE", ptInput).SetAsDateTime(EncodeDate(2027, 1, 1));
  server.OnStoredProcedure(nullptr, &main->Query, "", "SALES_BY_ITEM", s, false);
  // With the flag false the procedure is opened as a select, with the input parameter names in
  // order: "SELECT * FROM <name>\n( :A,:B )".
  EXPECT_EQ(main->Query.SelectSQL(), "SELECT * FROM SALES_BY_ITEM\n( :FROM_DATE,:TO_DATE )") << (log.empty() ? "" : log.back());
  EXPECT_TRUE(main->Query.Active());
  EXPECT_GT(main->Query.RecordCount(), 0);
}

TEST_F(FibPlusPlugin, AutoIncrementBlobsAndTransactions) {
  int32_t value = -1;
  // The fetch returns the column's current maximum, not the next value: 210 for items and 0 for an
  // empty table.
  server.OnInsertAutoIncrementFetch(nullptr, &main->Query, "", "items", "item_id", value);
  EXPECT_EQ(value, 210);
  TVornParamList none;
  // The table is made through the exec handler, which commits it, and the transaction checks below
  // insert into it.
  const TDbResult created =
      server.OnExecSQLParamList(nullptr, &main->ExecQuery, "", "create table empty_one (id integer)", none);
  ASSERT_TRUE(created.Ok()) << created.Message;
  value = -1;
  server.OnInsertAutoIncrementFetch(nullptr, &main->Query, "", "empty_one", "id", value);
  EXPECT_EQ(value, 0);  // the maximum of an empty table

  std::string blob;
  // The where clause may contain a line break and still selects item 1's photo.
  server.OnFetchBlobEvent(nullptr, &main->Query, "", "items", "photo", "where item_id\r\n = 1", blob);
  EXPECT_GE(blob.size(), 64u);

  server.OnTransactionBegin(nullptr, &main->IBTransaction, "t1");
  EXPECT_TRUE(main->IBTransaction.Active());
  server.OnTransactionEnd(nullptr, &main->IBTransaction, false);
  EXPECT_FALSE(main->IBTransaction.Active());
  server.LogEnabled = true;
  server.OnTransactionBegin(nullptr, &main->IBTransaction, "t2");
  server.OnTransactionEnd(nullptr, &main->IBTransaction, true);
  EXPECT_TRUE(Logged("End Transaction Success"));

  // A begin that fails (the database away, back by the first statement) leaves the request's statements
  // unrun: each would otherwise commit on its own.
  TpFIBDatabase away;
  // Pointing the transaction at a database that was never connected makes the begin fail.
  main->IBTransaction.DefaultDatabase = &away;
  EXPECT_TRUE(server.OnTransactionBegin(nullptr, &main->IBTransaction, "t3").Failed());
  // Restored at once, so the next insert fails only because the failed begin holds back the
  // request's statements until OnRequestEnd.
  main->IBTransaction.DefaultDatabase = &main->IBDatabase;
  EXPECT_TRUE(server.OnExecSQLParamList(nullptr, &main->ExecQuery, "", "insert into empty_one values (1)", none).Failed());
  // Ending the request clears that state: the next insert runs and commits, so only the row with
  // id 2 is stored (count 1, min 2).
  server.OnRequestEnd(nullptr, main, false, false);
  const TDbResult second =
      server.OnExecSQLParamList(nullptr, &main->ExecQuery, "", "insert into empty_one values (2)", none);
  EXPECT_TRUE(second.Ok()) << second.Message;
  server.OnSubmitSQL(nullptr, &main->Query, "", "select count(*), min(id) from empty_one", 0);
  EXPECT_EQ(main->Query.Fields(0).AsInteger(), 1);
  EXPECT_EQ(main->Query.Fields(1).AsInteger(), 2);
}

TEST_F(FibPlusPlugin, HandlersGivenNoComponentHandTheFailureBack) {
  TVornParamList none;
  std::string blob;
  int32_t value = -1;
  // Every handler is given a null component. Each returns a failure naming the missing kind, logs
  // it, and leaves its outputs alone, so value stays -1.
  const TDbResult results[] = {
      server.OnSubmitSQL(nullptr, nullptr, "", "select 1 from rdb$database", 0),
      server.OnSubmitSQLParams(nullptr, nullptr, "", "select 1 from rdb$database", none),
      server.OnExecSQLParamList(nullptr, nullptr, "", "delete from plain", none),
      server.OnInsertAutoIncrementFetch(nullptr, nullptr, "", "items", "item_id", value),
      server.OnFetchBlobEvent(nullptr, nullptr, "", "items", "photo", "where item_id = 1", blob),
      server.OnTransactionBegin(nullptr, nullptr, "t"),
      server.OnTransactionEnd(nullptr, nullptr, true),
  };
  for (const TDbResult& r : results) {
    EXPECT_TRUE(r.Failed());
    EXPECT_NE(r.Message.find("was supplied for the request"), std::string::npos) << r.Message;
  }
  EXPECT_EQ(value, -1);
  EXPECT_TRUE(Logged("No select query was supplied for the request"));
  EXPECT_TRUE(Logged("No transaction was supplied for the request"));
}

TEST_F(FibPlusPlugin, AliasesNameDatabasesOfTheirOwn) {
  const fs::path second = dir / "second.fdb";
  // The folder persists across the suite, so the second database is created only the first time.
  if (!fs::exists(second)) CreateDemoDatabase(second.string());
  TVornDataSet aliases;
  aliases.AddFastField("Alias", ftString, 40);
  aliases.AddFastField("Path", ftString, 250);
  aliases.Open();
  aliases.AppendRecord({Variant("SECOND"), Variant(second.string())});
  aliases.AppendRecord({Variant("BROKEN"), Variant((dir / "missing.fdb").string())});
  plugin->AliasDataSet = &aliases;
  TVornParamList none;
  TComponent* q = nullptr;
  // The insert runs on the exec query supplied for SECOND, so only second.fdb gets the row.
  server.ThreadedDBSupplyQuery(nullptr, nullptr, ttExec, "SECOND", false, q, 0);
  const TDbResult r =
      server.OnExecSQLParamList(nullptr, q, "SECOND", "insert into customers (name) values ('only in second')", none);
  ASSERT_TRUE(r.Ok()) << r.Message;

  struct Case {
    const char* alias;
    int count;  // customers named 'only in second' seen through the alias
  } cases[] = {{"SECOND", 1}, {"", 0}, {"UNKNOWN", 0}, {"SECOND", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alias);
    server.ThreadedDBSupplyQuery(nullptr, nullptr, ttSelect, c.alias, false, q, 0);
    // The reference dynamic_cast throws std::bad_cast if the supplied component is not a
    // TpFIBDataSet.
    auto& ds = dynamic_cast<TpFIBDataSet&>(*q);
    server.OnSubmitSQL(nullptr, &ds, c.alias, "select count(*) from customers where name = 'only in second'", 0);
    EXPECT_EQ(ds.Fields(0).AsInteger(), c.count);
  }
  // Only SECOND is attached, and only once, even after two lookups; the empty and unknown aliases
  // do not add entries.
  EXPECT_EQ(main->AliasDatabases.size(), 1u);  // attached once, kept with the module
  EXPECT_EQ(main->AliasDatabases.at("SECOND").Database->Name.rfind("db_", 0), 0u);
  // An alias whose database cannot be attached fails the request and is not listed.
  EXPECT_TRUE(server.ThreadedDBSupplyQuery(nullptr, nullptr, ttSelect, "BROKEN", false, q, 0).Failed());
  EXPECT_EQ(main->AliasDatabases.count("BROKEN"), 0u);
  // aliases is a local that dies with the test, so the plug-in must not keep pointing at it.
  plugin->AliasDataSet = nullptr;
}

}  // namespace
}  // namespace qzt
