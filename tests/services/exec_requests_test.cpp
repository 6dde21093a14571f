// Changes through real sockets against an embedded demo database, in each threading model: statements
// with their replies, notices and re-reads, stored procedures, transactions (plain, collecting failures,
// master-detail) and the transactions a persistent session keeps open.
#include <array>
#include <mutex>

#include "dataset/vorn_dataset.h"
#include "services/service_fixture.h"

namespace qzt {
namespace {

class ExecRequests : public ServiceFixture {
 protected:
  // Calls the base SetUp first, then installs a hook that reports a TpFIBQuery's own RowsAffected
  // as the executed statement's row count; for any other component the count is left as the server
  // passed it. Tests that clear this hook check what the server answers without it.
  void SetUp() override {
    ServiceFixture::SetUp();
    server.OnExecRowsAffected = [](TClientConnection*, TComponent* query, int32_t& rows) {
      if (auto* q = dynamic_cast<TpFIBQuery*>(query)) rows = static_cast<int32_t>(q->RowsAffected());
    };
  }
  // Some reply tokens and markers differ between the single-session model and all the others, e.g.
  // FieldDefs against TableFieldDefs, or '\x04' against '\x02' in a collected error list.
  bool Threaded() const { return GetParam() != tmSingleSession; }
  // A refetch description: table, database, auto-increment field, fields, first fields, kind, sequence,
  // then WHERE text and client value per row.
  static std::string Refetch(const std::string& table, const std::string& autoInc, const std::string& fields,
                             int kind, std::vector<std::pair<std::string, int>> rows = {}) {
    // The header record has seven values, with database, first fields and sequence left empty.
    // Each row adds a two-value record. Refetch("plain", "id", "ID\nNAME", 1) therefore yields the
    // header alone, with no client value to send back.
    TVornParamList d;
    d.AddValues({Variant(table), Variant(""), Variant(autoInc), Variant(fields), Variant(""), Variant(kind),
                 Variant("")});
    for (const auto& [where, value] : rows) d.AddValues({Variant(where), Variant(value)});
    return d.SaveToString();
  }
  // The third field always goes empty. The returned request id is the one the rows-affected notice
  // carries back as DataSetid.
  int32_t Exec(const std::string& sql, const std::string& refetch = "", const TVornParamList& params = {}) {
    return Send(ExecSQLParam, {sql, params.SaveToString(), ""s, refetch});
  }
  // The re-read row of a ReFetchedFields reply, and the client value that came with it.
  static std::unique_ptr<TVornDataSet> ReRead(const Reply& r, int32_t* value) {
    EXPECT_EQ(r.Token, ReFetchedFields);
    // The reply's first field is itself a parameter list: item 0 is the row, stored with its field
    // definitions, and item 1 is the client value from the description.
    TVornParamList list(r.F[0], 0);
    auto ds = std::make_unique<TVornDataSet>();
    // With fewer than two items the dataset stays empty and *value is not written, so callers
    // should initialise it.
    if (list.Count() < 2) return ds;
    ds->LoadFromStreamWithFields(list.Items(0).AsString());
    *value = list.Items(1).AsInteger();
    return ds;
  }
};

TEST_P(ExecRequests, StatementsAnswerWithNoticeAndResult) {
  // Three customers have cust_no <= 3, so the hook reports 3. The notice arrives before the
  // SQLExec reply and names this request's id.
  const int32_t id = Exec("update customers set points = points + 1 where cust_no <= 3");
  Reply r = Next();
  ASSERT_EQ(r.Token, UserCodedParamList);
  EXPECT_EQ(r.F[0], std::to_string(cmRowsAffected));
  TVornParamList notice(r.F[1], 0);
  EXPECT_EQ(notice.ValueOf("RowsAffected").ToInt64(), 3);
  EXPECT_EQ(notice.ValueOf("DataSetid").ToInt64(), id);
  r = Next();
  EXPECT_EQ(r.Token, SQLExec);
  EXPECT_EQ(r.F[0], "1");

  // Without the hook, the failing statement's error text names the table in upper case.
  server.OnExecRowsAffected = nullptr;
  Exec("insert into missing_table values (1)");
  r = Next();
  EXPECT_EQ(r.Token, SQLError);
  EXPECT_NE(r.F[0].find("MISSING_TABLE"), std::string::npos) << r.F[0];
}

TEST_P(ExecRequests, InsertsAndUpdatesAreReadAgain) {
  server.OnExecRowsAffected = nullptr;
  // By the generated key: the trigger fills CUST_NO, the re-read finds it through the largest value.
  TVornParamList params;
  // The statement uses the :NAME parameter. The description asks for a kind-1 re-read through
  // cust_no, with an empty WHERE and client value 41, which must come back unchanged.
  params.AddTyped("NAME", ftString, Variant("Re Read"));
  Exec("insert into customers (name) values (:NAME)", Refetch("customers", "cust_no", "CUST_NO\nNAME", 1, {{"", 41}}),
       params);
  EXPECT_EQ(Next().Token, SQLExec);
  int32_t value = 0;
  auto row = ReRead(Next(), &value);
  EXPECT_EQ(value, 41);
  ASSERT_EQ(row->RecordCount(), 1);
  EXPECT_EQ(row->FieldByName("NAME").AsString(), "Re Read");
  // The generated key is kept so that the next update and its re-read can address this same row.
  const int32_t key = row->FieldByName("CUST_NO").AsInteger();

  // By a WHERE text, whose trailing " AND " is cut.
  Exec("update customers set points = 77 where cust_no = " + std::to_string(key),
       Refetch("customers", "", "CUST_NO\nPOINTS", 2, {{"where cust_no = " + std::to_string(key) + " AND ", 5}}));
  // The statement's own reply always comes first; the re-read follows as a separate
  // ReFetchedFields reply.
  EXPECT_EQ(Next().Token, SQLExec);
  row = ReRead(Next(), &value);
  EXPECT_EQ(value, 5);
  EXPECT_EQ(row->FieldByName("POINTS").AsInteger(), 77);
  // An update is read again by its WHERE text whatever its case and kind (not by the largest key).
  Exec("update customers set points = 78 where cust_no = 1",
       Refetch("customers", "cust_no", "CUST_NO\nPOINTS", 1, {{"where cust_no = 1", 6}}));
  // Both cust_no and the kind would allow a re-read by the largest key, yet row 1 comes back,
  // which shows the WHERE text was used.
  EXPECT_EQ(Next().Token, SQLExec);
  row = ReRead(Next(), &value);
  EXPECT_EQ(row->FieldByName("CUST_NO").AsInteger(), 1);
  EXPECT_EQ(row->FieldByName("POINTS").AsInteger(), 78);

  // A generated value below 1 reads nothing: the reply comes alone.
  Exec("insert into plain (name) values ('no key')", Refetch("plain", "id", "ID\nNAME", 1));
  // The description has no row record, so no re-read reply follows SQLExec.
  EXPECT_EQ(Next().Token, SQLExec);
  EXPECT_NE(Value("select count(*) from plain"), "0");  // the next reply is this select's

  // A malformed description is refused before the statement runs.
  Exec("insert into plain (name) values ('refetch')", "9999");
  ExpectError("Malformed parameter list: record runs past the end");
  EXPECT_EQ(Value("select count(*) from plain where name = 'refetch'"), "0");
}

TEST_P(ExecRequests, StoredProceduresWithAndWithoutResultSets) {
  TVornParamList in;
  in.AddTyped("ITEM_ID", ftInteger, Variant(int32_t{7}));
  in.AddTyped("QTY", ftInteger, Variant(int32_t{2}));
  in.NewParam(ftInteger, "NEW_STOCK", ptOutput);
  // The fields are the procedure name, its parameters, an empty field, -1 and the exec option.
  // NEW_STOCK is declared as an output so that it comes back in StoredProcReturn.
  Send(StoredProcedure, {"ADD_STOCK"s, in.SaveToString(), ""s, -1, static_cast<int32_t>(soExecStoredProc)});
  const uint8_t defsToken = Threaded() ? FieldDefs : TableFieldDefs;
  // Even a procedure run for its outputs answers with field definitions and an empty result set
  // before its return values.
  EXPECT_EQ(Next().Token, defsToken);
  Reply r = Next();
  EXPECT_EQ(r.Token, TableResultSet);
  EXPECT_EQ(r.F[1], kNoRows);
  r = Next();
  ASSERT_EQ(r.Token, StoredProcReturn);
  TVornParamList out(r.F[1], 0);
  EXPECT_FALSE(out.RequireParam("NEW_STOCK").IsNull());

  TVornParamList dates;
  dates.AddTyped("FROM_DATE", ftDateTime, Variant::Date(EncodeDate(2026, 1, 1)));
  dates.AddTyped("TO_DATE", ftDateTime, Variant::Date(EncodeDate(2027, 1, 1)));
  // Here the fourth field is 2, the number of rows asked for; each row in the result set is
  // counted by its '\x04' marker.
  Send(StoredProcedure, {"SALES_BY_ITEM"s, dates.SaveToString(), ""s, 2, 0});
  r = Next();
  EXPECT_EQ(r.Token, defsToken);
  EXPECT_NE(r.F[0].find("ITEM_ID"), std::string::npos) << r.F[0];
  r = Next();
  EXPECT_EQ(r.Token, TableResultSet);
  EXPECT_EQ(std::count(r.F[1].begin(), r.F[1].end(), '\x04'), 2);  // two rows asked for
  EXPECT_EQ(Next().Token, StoredProcReturn);
}

TEST_P(ExecRequests, TransactionsRollBackOrCollectFailures) {
  server.OnExecRowsAffected = nullptr;
  // Rows are told apart by tag because each model's run leaves them in the same database.
  const std::string tag = "tx" + std::to_string(GetParam());  // the database is shared by the models
  TVornParamList statements;
  statements.AddTyped("insert into customers (name) values ('" + tag + " one')", ftString, Variant(""));
  statements.AddTyped("insert into missing_table values (1)", ftString, Variant(""));
  statements.AddTyped("insert into customers (name) values ('" + tag + " three')", ftString, Variant(""));
  // In plain mode the failing second statement undoes the first statement too, and the third never
  // shows: no tagged row is left.
  Send(Transaction, {"plain"s, statements.SaveToString(), ""s, ""s});
  Reply r = Next();
  EXPECT_EQ(r.Token, SQLError);
  EXPECT_NE(r.F[0].find("MISSING_TABLE"), std::string::npos) << r.F[0];
  EXPECT_EQ(Value("select count(*) from customers where name starting with '" + tag + " '"), "0");  // rolled back

  // Collect mode runs every statement, commits the ones that succeed and answers with SQLError.
  // That answer holds one marker character followed by a list of failures.
  Send(Transaction, {"collect\x02"s, statements.SaveToString(), ""s, ""s});
  r = Next();
  ASSERT_EQ(r.Token, SQLError);
  ASSERT_FALSE(r.F[0].empty());
  EXPECT_EQ(r.F[0][0], Threaded() ? '\x04' : '\x02');
  TVornParamList errors(r.F[0].substr(1), 0);
  ASSERT_EQ(errors.Count(), 1);
  // Each failure is named by the statement's zero-based index and a dot, so "1." is the
  // missing-table insert.
  EXPECT_EQ(errors.Items(0).Name.rfind("1.", 0), 0u) << errors.Items(0).Name;
  EXPECT_EQ(Value("select count(*) from customers where name starting with '" + tag + " '"), "2");  // committed

  // An exception (here a statement's malformed parameter list) fails the request even in collect mode.
  TVornParamList broken;
  broken.AddTyped("insert into customers (name) values ('" + tag + " four')", ftString, Variant(""));
  broken.AddTyped("insert into missing_table values (1)", ftString, Variant(""));
  // The third statement's parameter list is malformed. The error aborts the whole transaction, and
  // the tagged "four" row, which succeeded, is not kept.
  broken.AddTyped("insert into customers (name) values (:NAME)", ftString, Variant("9999"));
  Send(Transaction, {"collect\x02"s, broken.SaveToString(), ""s, ""s});
  ExpectError("Malformed parameter list: record runs past the end");
  EXPECT_EQ(Value("select count(*) from customers where name = '" + tag + " four'"), "0");  // rolled back
}

TEST_P(ExecRequests, MasterDetailPassesTheMasterKey) {
  server.OnExecRowsAffected = nullptr;
  TVornParamList statements, line;
  statements.AddTyped("insert into sales (cust_no, sale_date, total) values (1, '2026-12-11', 10)", ftString,
                      Variant(""));
  // MasterAutoInc starts at 0 in the detail's parameter list. The count below expects the master's
  // generated key to reach the detail through :MASTERAUTOINC.
  line.AddTyped("MasterAutoInc", ftInteger, Variant(int32_t{0}));
  statements.AddTyped("insert into sale_lines (sale_id, item_id, qty, price) values (:MASTERAUTOINC, 1, 1, 10)",
                      ftString, Variant(line.SaveToString()));
  TVornParamList refetch;
  // The re-read description for the master is stored under the name "sales.1" and carries client
  // value 9.
  refetch.AddTyped("sales.1", ftString, Variant(Refetch("sales", "sale_id", "SALE_ID\nTOTAL", 1, {{"", 9}})));
  Send(Transaction, {"~MD"s, statements.SaveToString(), ""s, refetch.SaveToString()});
  EXPECT_EQ(Next().Token, SQLExec);
  int32_t value = 0;
  const auto master = ReRead(Next(), &value);
  ASSERT_EQ(master->RecordCount(), 1);
  const std::string key = std::to_string(master->FieldByName("SALE_ID").AsInteger());
  // One line under the re-read sale_id shows that the detail was inserted with the master's key.
  EXPECT_EQ(Value("select count(*) from sale_lines where sale_id = " + key), "1");
}

// The counts are the engine's: a parameterised transaction lists 0, 1 and several rows, with no
// rows-affected notice unless the settings ask for one; a failed one lists its error and keeps nothing.
TEST_P(ExecRequests, CountsAreTheEnginesAndTheNoticeIsAskedFor) {
  // With the hook cleared, the counts below are the engine's own: 0 for no matching row, 1 for
  // cust_no 1, 3 for cust_no <= 3.
  server.OnExecRowsAffected = nullptr;
  TVornParamList statements;
  for (const char* sql : {"update customers set points = points where cust_no = -1",
                          "update customers set points = points where cust_no = 1",
                          "update customers set points = points where cust_no <= 3"})
    statements.AddTyped(sql, ftString, Variant(""));
  const int32_t id = Send(ParameterizedTransactions, {statements.SaveToString(), ""s});
  Reply r = Next();
  ASSERT_EQ(r.Token, ParameterizedTransactions);
  EXPECT_EQ(r.RequestId, id);
  TVornParamList results(r.F[0], 0);
  ASSERT_EQ(results.Count(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(results.Items(i).AsInteger(), (std::array{0, 1, 3})[i]);
  TVornStringLine none;
  // Receive gives up after 300 and returns false, which shows no rows-affected notice followed the
  // list.
  EXPECT_FALSE(client.Receive(none, 300));  // no notice

  const std::string before = Value("select points from customers where cust_no = 1");
  statements.Clear();
  statements.AddTyped("update customers set points = points + 7 where cust_no = 1", ftString, Variant(""));
  statements.AddTyped("update nowhere set x = 1", ftString, Variant(""));
  // The first update succeeds and the second fails on the missing table. The reply still lists
  // both statements, the second as error text.
  Send(ParameterizedTransactions, {statements.SaveToString(), ""s});
  r = Next();
  ASSERT_EQ(r.Token, ParameterizedTransactions);
  TVornParamList failed(r.F[0], 0);
  ASSERT_EQ(failed.Count(), 2);
  EXPECT_NE(failed.Items(1).AsString().find("NOWHERE"), std::string::npos);
  EXPECT_FALSE(client.Receive(none, 300));  // the list is the whole answer
  // The points are unchanged, so the first update was rolled back along with the failed one.
  EXPECT_EQ(Value("select points from customers where cust_no = 1"), before);  // nothing kept

  // The setting makes a plain statement send the notice even though the hook is cleared; it is
  // switched off again after the check.
  server.RowsAffectedNotice = true;
  const int32_t exec = Exec("update customers set points = points where cust_no <= 2");
  r = Next();
  ASSERT_EQ(r.Token, UserCodedParamList);
  TVornParamList notice(r.F[1], 0);
  EXPECT_EQ(notice.ValueOf("RowsAffected").ToInt64(), 2);
  EXPECT_EQ(notice.ValueOf("DataSetid").ToInt64(), exec);
  EXPECT_EQ(Next().Token, SQLExec);
  server.RowsAffectedNotice = false;
}

TEST_P(ExecRequests, ParameterizedTransactionsListEveryStatement) {
  TVornParamList statements;
  statements.AddTyped("update customers set points = 5 where cust_no in (1, 2)", ftString, Variant(""));
  statements.AddTyped("update nowhere set x = 1", ftString, Variant(""));
  // The hook from SetUp is left in place here. Each listed result is named by its index and the
  // statement text, and holds either a count or an error text.
  Send(ParameterizedTransactions, {statements.SaveToString(), ""s});
  const Reply r = Next();
  ASSERT_EQ(r.Token, ParameterizedTransactions);
  TVornParamList results(r.F[0], 0);
  ASSERT_EQ(results.Count(), 2);
  EXPECT_EQ(results.Items(0).Name, "0.update customers set points = 5 where cust_no in (1, 2)");
  EXPECT_EQ(results.Items(0).AsInteger(), 2);
  EXPECT_NE(results.Items(1).AsString().find("NOWHERE"), std::string::npos);
}

TEST_P(ExecRequests, PersistentTransactionsCommitOrRollBack) {
  server.OnExecRowsAffected = nullptr;
  // In every mode other than 2, both ways of opening a persistent transaction are refused, each
  // with its own message.
  if (Mode() != 2) {
    Send(PersistentTransactionStart, {""s});
    ExpectError("Only supported with a Persistent Session!");
    TVornParamList control;
    control.PutValue("Transaction", Variant(true));
    client.SendCodedParamList(cmTransactionControl, control, true);
    EXPECT_EQ(client.ReceiveCodedParamList(cmTransactionControl).ValueOf("Error").ToString(),
              "Server is not running in Persistent Sessions Threading Model");
    return;
  }
  struct Case {
    int32_t flag;
    const char* count;  // rows left once the transaction ended
  } cases[] = {{2, "0"}, {1, "1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    Send(PersistentTransactionStart, {""s});
    EXPECT_EQ(Next().Token, PersistentTransactionStart);
    // The insert runs inside the open transaction and only becomes permanent when the end request
    // uses flag 1.
    Exec("insert into customers (name) values ('kept open')");
    EXPECT_EQ(Next().Token, SQLExec);
    // A statement list that fails inside the client's transaction leaves none of its statements there.
    Exec("insert into customers (name) values ('half a list')\ninsert into nowhere values (1)");
    EXPECT_EQ(Next().Token, SQLError);
    Send(PersistentTransactionEnd, {""s, c.flag});
    // Ending the transaction is acknowledged with the PersistentTransactionStart token.
    EXPECT_EQ(Next().Token, PersistentTransactionStart);
    EXPECT_EQ(Value("select count(*) from customers where name = 'kept open'"), c.count);
    EXPECT_EQ(Value("select count(*) from customers where name = 'half a list'"), "0");
  }
  // The coded control: begin, then an end without Commit is refused.
  TVornParamList control;
  control.PutValue("Transaction", Variant(true));
  // Transaction true opens a transaction, and the reply echoes Transaction true.
  client.SendCodedParamList(cmTransactionControl, control, true);
  EXPECT_TRUE(client.ReceiveCodedParamList(cmTransactionControl).ValueOf("Transaction").ToBool());
  control.PutValue("Transaction", Variant(false));
  client.SendCodedParamList(cmTransactionControl, control, true);
  EXPECT_EQ(client.ReceiveCodedParamList(cmTransactionControl).ValueOf("Error").ToString(),
            "No Commit Param sent from client");
  // Once Commit is given, the end is accepted, and the reply again carries Transaction true.
  control.PutValue("Commit", Variant(false));
  client.SendCodedParamList(cmTransactionControl, control, true);
  EXPECT_TRUE(client.ReceiveCodedParamList(cmTransactionControl).ValueOf("Transaction").ToBool());
}

TEST_P(ExecRequests, TheTriggerHookFillsDefaultsBeforeEachStatement) {
  server.OnExecRowsAffected = nullptr;
  // The hooks run on the transaction's thread while this thread reads seen, so both sides take the
  // lock.
  std::mutex lock;  // the hooks run on the thread of the transaction
  std::vector<std::string> seen;
  server.OnTriggerDefaultValue = [&](TUserRecord&, const std::string&, const std::string& table,
                                     const std::string& field, TVornParamList& params, TComponent*) {
    std::lock_guard<std::mutex> hold(lock);
    seen.push_back(table + "." + field);
    params.PutValue(field, Variant("from trigger"));
  };
  server.OnTrigger = [&](const std::string&, TUserRecord&, TVornSQLParser& parser, TVornParamList&, TComponent*) {
    std::lock_guard<std::mutex> hold(lock);
    seen.push_back("trigger " + parser.InsertTable);
  };
  TVornParamList triggers, login;
  // The login carries a "~VornTrigger" list naming PHONE as a default field of CUSTOMERS; it
  // follows "1.0" and a '\x02' separator in the version argument.
  triggers.AddTyped("CUSTOMERS.default", ftString, Variant("PHONE"));
  login.AddTyped("~VornTrigger", ftString, Variant(triggers.SaveToString()));
  ASSERT_TRUE(client.Login("hooked", "pw", "POS", "1.0\x02"s + login.SaveToString()).Verified);

  const std::string tag = "hook" + std::to_string(GetParam());
  TVornParamList statements, params;
  // The client sends PHONE empty. The stored value can only come from the default hook, which
  // overwrites it.
  params.AddTyped("PHONE", ftString, Variant(""));
  statements.AddTyped("insert into customers (name, phone) values ('" + tag + "', :PHONE)", ftString,
                      Variant(params.SaveToString()));
  Send(Transaction, {"hooked"s, statements.SaveToString(), ""s, ""s});
  EXPECT_EQ(Next().Token, SQLExec);
  {
    std::lock_guard<std::mutex> hold(lock);
    // The default hook runs before the trigger hook. The table name is upper case in the first
    // entry and, as the parser's InsertTable, lower case as written in the SQL.
    EXPECT_EQ(seen, (std::vector<std::string>{"CUSTOMERS.PHONE", "trigger customers"}));
  }
  EXPECT_EQ(Value("select phone from customers where name = '" + tag + "'"), "from trigger");
}

// Every test runs once in each of the four threading models, named by ModelName.
INSTANTIATE_TEST_SUITE_P(Models, ExecRequests,
                         ::testing::Values(tmSingleSession, tmPooledSessions, tmPersistentSessions, tmSmartThreading),
                         ModelName);

}  // namespace
}  // namespace qzt
