// Server methods, custom datasets, coded database lists and custom objects end to end, in every
// threading model: methods declared in a BusinessObjects.json text (a select, a stored procedure, a
// provider's select) and written in C++, called through MetaData, ExpressWay and the catalogues.
#include <sys/resource.h>
#include <unistd.h>

#include "platform/text_encoding.h"
#include "server/session_list.h"
#include "service_fixture.h"
#include "services/business_objects.h"
#include "services/business_objects_file.h"

namespace qzt {
namespace {

// Exercises business objects end to end, in all three threading models: SetUp loads the declared
// JSON text and registers a C++ module named Code, then each test sends MetaData requests whose
// kind field is the metadata kind plus 99 (12 for custom datasets, 13 for business objects). A
// method's rows are checked against what SQLSelect2 answers for the same select through
// SelectRows. Answer reads the replies in the order each model sends them, since single-session
// servers send field properties first and use the Table tokens. Other tests cover the catalogues,
// coded parameter lists, custom objects, kept packets and ExpressWay.
constexpr int kCustomDataSets = 12, kBusinessObjects = 13;

// One data module, Shop, with the provider Items (prime field ITEM_ID, FROM_ID defaulting to 1),
// the dataset qTop (N defaulting to 3) and four methods: TopItems (alias Best, LAST defaulting to
// 4), the stored procedure CustomerPoints with two outputs, Slow (delayed, lower priority, no
// field properties) and ItemsFrom (parameters taken from Items).
const char* const kDeclared = R"({ "DataModules": [ { "Name": "Shop",
  "Providers": [ { "Name": "Items", "PrimeFields": ["ITEM_ID"],
      "DataSet": { "SQL": "select item_id, name from items where item_id >= :FROM_ID order by item_id",
                   "Params": [ { "Name": "FROM_ID", "DataType": "Integer", "Value": 1 } ] } } ],
  "DataSets": [ { "Name": "qTop", "SQL": "select first :N item_id, price from items order by price desc, item_id",
                  "Params": [ { "Name": "N", "DataType": "Integer", "Value": 3 } ] } ],
  "Methods": [
    { "Name": "TopItems", "SQL": "select item_id, name from items where item_id <= :LAST order by item_id",
      "Params": [ { "Name": "LAST", "DataType": "Integer", "Value": 4 } ], "Aliases": ["Best"] },
    { "Name": "CustomerPoints", "StoredProc": "CUSTOMER_POINTS", "UseNoDataSet": true,
      "Params": [ { "Name": "CUST_NO", "DataType": "Integer" },
                  { "Name": "NAME", "DataType": "String", "ParamType": "Output" },
                  { "Name": "POINTS", "DataType": "Integer", "ParamType": "Output" } ] },
    { "Name": "Slow", "SQL": "select item_id from items where item_id = 1", "DelayedProcess": true,
      "ThreadPriority": "tpLower", "SendFieldProperties": false },
    { "Name": "ItemsFrom", "Provider": "Items", "GetParamsFromProvider": true, "SendFieldProperties": false } ] } ] })";

// TopItems' select with LAST's default of 4 written in, so SelectRows of it gives the rows the
// method must answer.
const std::string kTopItemsSQL = "select item_id, name from items where item_id <= 4 order by item_id";

// Properties stays empty when the method sends no field properties or Answer is told not to read
// them.
struct MethodAnswer {
  std::string Properties;  // FieldDefsToClient, when sent
  Reply Defs, Rows;
};

class MethodRequests : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    LoadBusinessObjects(kDeclared, "BusinessObjects.json", *server.BusinessObjects);
    // Registered as a factory, so the module is built by the business-object list; its actions
    // cover a failure after a select, a missing dataset, an output count and the two priorities.
    server.BusinessObjects->RegisterModule([this] {
      auto m = std::make_unique<TVornBusinessModule>("Code");
      TVornActionItem& fails = m->AddAction("Fails");
      fails.DataSet = std::make_unique<TVornDataSet>();
      // The select is opened before the throw, so the action has started database work that the
      // failure must not leave open.
      fails.OnAction = [](TVornActionItem& self, TVornDataSet*, TVornParamList&) {
        TVornParamList none;
        self.OpenSelect("select item_id from items", none);
        throw EDatabaseError("the action failed");
      };
      m->AddAction("NoDataSet").OnAction = [](TVornActionItem&, TVornDataSet*, TVornParamList&) {};
      TVornActionItem& counted = m->AddAction("Counted");
      counted.DataSet = std::make_unique<TVornDataSet>();
      counted.Params.NewParam(ftInteger, "ROWS", ptOutput);
      counted.OnAction = [this](TVornActionItem& self, TVornDataSet* ds, TVornParamList& params) {
        // Without a thread (single session) there is no worker to carry a session, so the check
        // passes by default.
        sessionSeen = self.Thread ? self.Thread->Session != nullptr : true;
        TVornParamList none;
        self.OpenSelect("select item_id from items where item_id <= 3", none);
        // With item ids 1 to 3 the dataset holds three records, so ROWS comes back as 3.
        params.RequireParam("ROWS").SetAsInteger(static_cast<int32_t>(ds->RecordCount()));
      };
      // Their output NICE: the nice value of the thread that runs them.
      for (const auto& [name, priority] : {std::pair{"Lower", tpLower}, std::pair{"Normal", tpNormal}}) {
        TVornActionItem& nice = m->AddAction(name);
        nice.UseNoDataSet = true;
        nice.ThreadPriority = priority;
        nice.Params.NewParam(ftInteger, "NICE", ptOutput);
        nice.OnAction = [](TVornActionItem&, TVornDataSet*, TVornParamList& params) {
          // With PRIO_PROCESS and a thread id, getpriority on Linux reads that thread's own nice
          // value, not the process's.
          params.RequireParam("NICE").SetAsInteger(
              ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())));
        };
      }
      return m;
    });
  }
  // The NICE output of a method of no rows.
  int64_t NiceOf(const std::string& method) {
    Call(method);
    // These methods have no dataset: the empty defs and rows are read before the StoredProcReturn
    // carrying the outputs.
    Answer(false);
    const Reply out = Next();
    EXPECT_EQ(out.Token, StoredProcReturn);
    return TVornParamList(out.F[1], 0).ValueOf("NICE").ToInt64();
  }

  // A method call: the parameters, then the rows to return and the options.
  int32_t Call(const std::string& name, TVornParamList params = {}, int32_t rows = -1,
               TVornSelectSQLOptionSet options = soFetchMemos | soFetchBlobs) {
    // The rows to return and the options go after the parameters as two unnamed values, in that
    // order.
    params.AddValue(Variant(rows));
    params.AddValue(Variant(static_cast<int32_t>(options)));
    return Send(MetaData, {name, params.SaveToString(), ""s, kBusinessObjects + 99});
  }
  // The answer of a method: on a worker FieldDefs, SQLResultSet and then the field properties (when
  // sent); without threads the field properties first, then TableFieldDefs and TableResultSet.
  MethodAnswer Answer(bool properties = true) {
    MethodAnswer a;
    // Single-session servers send the field properties before the definitions; workers send them
    // last.
    if (properties && !threaded()) a.Properties = Expect(FieldDefsToClient).F[0];
    a.Defs = Expect(threaded() ? FieldDefs : TableFieldDefs);
    a.Rows = Expect(threaded() ? SQLResultSet : TableResultSet);
    if (properties && threaded()) a.Properties = Expect(FieldDefsToClient).F[0];
    return a;
  }
  Reply Expect(uint8_t token) {
    Reply r = Next();
    // On a mismatch F[0] usually holds the error text, so it is printed.
    EXPECT_EQ(r.Token, token) << r.F[0];
    return r;
  }
  // The row text of a method's answer (the reply's fields differ without threads).
  std::string RowText(const MethodAnswer& a) const { return a.Rows.F[1]; }
  // The rows the same select answers through SQLSelect2.
  std::string SelectRows(const std::string& sql) {
    // Rows -1 asks for every row, with the same options Call uses, so the text is comparable with
    // a method's.
    Select(sql, -1, soFetchMemos | soFetchBlobs);
    EXPECT_EQ(Next().Token, FieldDefs);
    return Next().F[1];
  }
  // Only the single-session model answers on the I/O thread itself.
  bool threaded() const { return GetParam() != tmSingleSession; }
  // Transactions open on the database's other attachments (the server's sessions), and those attachments:
  // between requests a session holds at most its standing read transaction.
  static std::pair<int64_t, int64_t> OpenTransactions() {
    // A fresh SYSDBA attachment; its own transactions are left out of both counts through
    // current_connection.
    TFIBDataModule m;
    m.IBDatabase.DBName = (dir / "demo.fdb").string();
    m.IBDatabase.UserName = "SYSDBA";
    m.IBDatabase.Connect();
    TpFIBDataSet& q = m.Query;
    q.SetSelectSQL(
        "select (select count(*) from mon$transactions where mon$attachment_id <> current_connection), "
        "(select count(*) from mon$attachments where mon$attachment_id <> current_connection and "
        "mon$system_flag = 0) "
        "from rdb$database");
    q.Open();
    return {q.Fields(0).AsLargeInt(), q.Fields(1).AsLargeInt()};
  }

  // Atomic because the action writes it on a worker thread while the test thread reads it.
  std::atomic<bool> sessionSeen{false};
};

TEST_P(MethodRequests, AMethodIsFoundByFullNameAfterTheDotByItsOwnNameAndByAlias) {
  const std::string expected = SelectRows(kTopItemsSQL);
  // The full name, the name under the POS prefix, the bare name in lower case and the alias all
  // reach TopItems.
  for (const char* name : {"Shop.TopItems", "POS.Shop.TopItems", "topitems", "Best"}) {
    Call(name);
    const MethodAnswer a = Answer();
    EXPECT_EQ(RowText(a), expected) << name;
    ASSERT_FALSE(a.Properties.empty()) << name;  // SendFieldProperties: the fields as a stream
    // The properties stream is a dataset holding the two fields' definitions and no records.
    auto fields = DataSetFromString(a.Properties);
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->FieldCount(), 2);
    EXPECT_EQ(fields->RecordCount(), 0);
  }
  Call("Shop.Nothing");
  ExpectError("Server Method Shop.Nothing not found");
  Call("Code.NoDataSet");
  ExpectError("No DataSet Assigned");
  // The errors leave the connection usable.
  EXPECT_EQ(Value("select 'still here' from rdb$database"), "still here");
}

TEST_P(MethodRequests, OutputsComeBackInStoredProcReturn) {
  TVornParamList in;
  in.AddTyped("CUST_NO", ftInteger, Variant(int32_t{2}));
  const int32_t id = Call("Shop.CustomerPoints", std::move(in));
  const MethodAnswer a = Answer(false);  // UseNoDataSet: no fields, no rows, no field properties
  EXPECT_EQ(a.Defs.F[0], "");
  EXPECT_EQ(RowText(a), kNoRows);
  const Reply out = Next();
  ASSERT_EQ(out.Token, StoredProcReturn);
  // The StoredProcReturn carries the request id of the call in F[0].
  EXPECT_EQ(out.F[0], std::to_string(id));
  TVornParamList outputs(out.F[1], 0);
  EXPECT_EQ(outputs.ValueOf("POINTS").ToString(), Value("select points from customers where cust_no = 2"));
  EXPECT_EQ(outputs.ValueOf("NAME").ToString(), Value("select name from customers where cust_no = 2"));
  EXPECT_EQ(outputs.LookupParam("CUST_NO"), nullptr);  // inputs stay with the client

  // A method written in C++: it runs with the request's session and sets its output.
  const std::string three = SelectRows("select item_id from items where item_id <= 3");
  Call("Code.Counted");
  EXPECT_EQ(RowText(Answer()), three);
  const Reply counted = Next();
  ASSERT_EQ(counted.Token, StoredProcReturn);
  EXPECT_EQ(TVornParamList(counted.F[1], 0).ValueOf("ROWS").ToString(), "3");
  EXPECT_TRUE(sessionSeen);

  // A provider's select with the client's parameter.
  const std::string fromNine =
      SelectRows("select item_id, name from items where item_id >= 9 order by item_id");
  TVornParamList from;
  from.AddTyped("FROM_ID", ftInteger, Variant(int32_t{9}));
  // FROM_ID 9 replaces the provider's default of 1.
  Call("Shop.ItemsFrom", std::move(from));
  EXPECT_EQ(RowText(Answer(false)), fromNine);
}

TEST_P(MethodRequests, AFailingActionIsAnsweredAndLeavesNoTransactionOpen) {
  const std::string three = SelectRows("select item_id from items where item_id <= 3");
  // Three failures in a row: a transaction left behind by each would push the count above the
  // attachments.
  for (int i = 0; i < 3; ++i) {
    Call("Code.Fails");
    ExpectError("the action failed");
  }
  const auto [transactions, attachments] = OpenTransactions();
  // Each session may hold its standing read transaction, so at most one transaction per attachment
  // is allowed.
  EXPECT_LE(transactions, attachments);
  Call("Code.Counted");
  EXPECT_EQ(RowText(Answer()), three);
}

TEST_P(MethodRequests, AMethodRunsAtItsPriorityAndTheWorkerGetsItsOwnBack) {
  const int64_t normal = NiceOf("Code.Normal");
  // Where the worker's nice is already within five of the lowest, the test expects Lower to leave
  // it unchanged, as it does without threads.
  if (!threaded() || normal > TThreadPriorityScope::kLowestNice - 5) {
    EXPECT_EQ(NiceOf("Code.Lower"), normal);  // without threads the I/O thread keeps its priority
    return;
  }
  for (int i = 0; i < 3; ++i) {
    // tpLower runs five nice steps lower; Normal straight after shows the worker took its own
    // value back.
    EXPECT_EQ(NiceOf("Code.Lower"), normal + 5);
    EXPECT_EQ(NiceOf("Code.Normal"), normal);  // restored, or run by another thread
  }
}

TEST_P(MethodRequests, ADelayedMethodOnAWorkerSaysSoFirst) {
  TVornParamList in;
  // No parameters: only the rows to return (-1) and the options (0).
  in.AddValue(Variant(int32_t{-1}));
  in.AddValue(Variant(int32_t{0}));
  const std::string list = in.SaveToString();
  const int32_t id = Send(MetaData, {"Shop.Slow"s, list, ""s, kBusinessObjects + 99});
  // On a worker the server first echoes the request as DelayAction: name, list and kind.
  if (threaded()) {
    const Reply delay = Next();
    ASSERT_EQ(delay.Token, DelayAction);
    EXPECT_EQ(delay.RequestId, id);
    EXPECT_EQ(delay.F[0], "Shop.Slow");
    EXPECT_EQ(delay.F[1], list);
    EXPECT_EQ(delay.F[3], std::to_string(kBusinessObjects + 99));
  }
  const MethodAnswer a = Answer(false);  // no field properties for this one
  // A single row, item 1, in one field.
  EXPECT_EQ(RowText(a), "1\x02\x04"s);
}

TEST_P(MethodRequests, AKeptMethodDataSetIsReadInPacketsAndReleasedByClosing) {
  if (GetParam() != tmPersistentSessions) GTEST_SKIP() << "packets are kept on persistent sessions only";
  for (int round = 0; round < 2; ++round) {  // the dataset closed by the release serves the next call
    // Three rows per packet with soPackets: items 1 to 3 come first and the dataset is kept under
    // the request id.
    const int32_t id = Call("Shop.TopItems", {}, 3, soPackets);
    MethodAnswer a = Answer();
    EXPECT_EQ(a.Rows.F[0], std::to_string(id));  // the handle
    EXPECT_EQ(a.Rows.F[1].substr(0, 2), "1\x02");
    Send(SQLGetNextPacket, {0, 3, static_cast<int32_t>(soPackets)}, id);
    const Reply rest = Next();
    ASSERT_EQ(rest.Token, SQLResultSet);
    // The remaining row, item 4, arrives in a packet marked -2 as the last.
    EXPECT_EQ(rest.F[0], "-2");  // the last packet
    EXPECT_EQ(rest.F[1].substr(0, 2), "4\x02");
    // Freeing the handle closes the kept dataset so the next round's call can open it again.
    Send(SQLPacketQueryFree, {0, 0}, id);
  }
  // A later call of the method lets the earlier handle go: it never reads the later call's rows.
  const int32_t first = Call("Shop.TopItems", {}, 1, soPackets);
  Answer();
  const int32_t id = Call("Shop.TopItems", {}, 1, soPackets);
  Answer();
  // The first call's handle was let go by the second call, so asking it for rows is an error.
  Send(SQLGetNextPacket, {0, 3, static_cast<int32_t>(soPackets)}, first);
  EXPECT_EQ(Next().Token, SQLError);
  Send(SQLGetNextPacket, {0, 1, static_cast<int32_t>(soPackets)}, id);
  // One row per packet: the second call's next packet starts at item 2.
  EXPECT_EQ(Next().F[1].substr(0, 2), "2\x02");
  Send(SQLPacketQueryFree, {0, 0}, id);  // released before its end
  EXPECT_EQ(Value("select 'after' from rdb$database"), "after");
  TClientConnection* conn = WithRecord([](TUserRecord& r) { return r.Connection.get(); });
  // After the early release the connection keeps no packet queries.
  EXPECT_EQ(server.Pool()->QueriesOf(conn)->Count(), 0);
}

TEST_P(MethodRequests, CustomDataSetsByNameAndByProvider) {
  // The list: parameters, then five items: -, rows, options, provider name, -.
  const auto custom = [this](const std::string& name, TVornParamList list, const std::string& provider) {
    for (const Variant& v :
         {Variant(""), Variant(int32_t{-1}), Variant(int32_t{0}), Variant(provider), Variant("")})
      list.AddValue(v);
    Send(MetaData, {name, list.SaveToString(), ""s, kCustomDataSets + 99});
  };
  const std::string topTwo =
      SelectRows("select first 2 item_id, price from items order by price desc, item_id");
  const std::string fromEleven =
      SelectRows("select item_id, name from items where item_id >= 11 order by item_id");
  TVornParamList two;
  two.AddTyped("N", ftInteger, Variant(int32_t{2}));
  custom("Shop.qTop", std::move(two), "");
  Reply r = Next();
  // Custom datasets answer in this order in every model: field properties, definitions, rows.
  ASSERT_EQ(r.Token, FieldDefsToClient) << r.F[0];
  EXPECT_EQ(Next().Token, TableFieldDefs);
  r = Next();
  ASSERT_EQ(r.Token, TableResultSet);
  EXPECT_EQ(r.F[1], topTwo);

  TVornParamList from;
  from.AddTyped("FROM_ID", ftInteger, Variant(int32_t{11}));
  // No dataset name: the provider named in the list answers with its select and the client's
  // FROM_ID.
  custom("", std::move(from), "Shop.Items");
  EXPECT_EQ(Next().Token, FieldDefsToClient);
  EXPECT_EQ(Next().Token, TableFieldDefs);
  EXPECT_EQ(Next().F[1], fromEleven);

  // Only what is registered: not a session's working query, whatever the name.
  for (const char* name : {"Report", "Query", "Shop.Query"}) {
    // Names of working queries are not registered datasets and get the not-found error.
    custom(name, {}, "");
    ExpectError(name + Utf8ToCp949(" 서버 데이타셋을 찾을 수 없습니다"));
  }
}

TEST_P(MethodRequests, TheCataloguesListWhatIsDeclared) {
  const auto ask = [this](int kind, const std::string& arg1) {
    Send(MetaData, {arg1, ""s, ""s, kind + 99});
    EXPECT_EQ(Next().Token, TableFieldDefs);
    const Reply rows = Next();
    EXPECT_EQ(rows.Token, TableResultSet);
    return rows.F[1];
  };
  const std::string methods = ask(kBusinessObjects, "");
  // The strings are split so that a hex escape never swallows a following letter: "\x02C" or
  // "\x02B" would be read as one larger escape.
  for (const char* m : {"Shop\x02TopItems\x02",
                        "Shop\x02"
                        "CustomerPoints\x02",
                        "Code\x02"
                        "Counted\x02",
                        "Shop\x02"
                        "Best\x02"})
    EXPECT_NE(methods.find(m), std::string::npos) << m;
  EXPECT_NE(ask(15, "Shop.CustomerPoints").find("POINTS"), std::string::npos);  // mdBusObjectParams
  Send(MetaData, {"Shop.Nothing"s, ""s, ""s, 15 + 99});
  // An unknown method gets the Junk definition; the next line reads its empty rows.
  EXPECT_EQ(Next().F[0], Def("Junk", 1, 25));
  Next();
  // The alias list holds the alias and the full name it stands for, and nothing else.
  EXPECT_EQ(ask(21, ""), "Best\x02Shop.TopItems\x02\x04"s);            // mdAliasedBizObjectMethods
  EXPECT_EQ(ask(24, "Shop.ItemsFrom"), "ITEM_ID\x02\x04"s);            // mdProviderPrimeFieldsFromBizObject
  EXPECT_NE(ask(11, "").find("Shop\x02qTop\x02"), std::string::npos);  // mdServerDataSets

  TVornParamList none;
  Send(QuickUtilityInfo, {int32_t{quServerObjects}, none.SaveToString()});
  const Reply objects = Next();
  ASSERT_EQ(objects.Token, QuickUtilityInfo);
  TVornParamList values(objects.F[1], 0);
  // quServerObjects answers one text item listing modules, providers, methods, datasets and
  // aliases line by line.
  const std::string text = values.Items(0).AsString();
  for (const char* line : {"DataModule Shop", "Provider Shop.Items", "Method Shop.TopItems",
                           "DataSet Shop.qTop", "Alias Best = Shop.TopItems", "Method Code.Fails"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST_P(MethodRequests, CodedDatabaseListsAndCustomObjects) {
  Send(UserCodedDBParamList, {int32_t{7}, TVornParamList().SaveToString()});
  Reply r = Next();
  ASSERT_EQ(r.Token, UserCodedParamList);
  EXPECT_EQ(r.F[0], "7");
  // With no event assigned, the reply still comes back, with an error in its list.
  EXPECT_NE(r.F[1].find("Error"), std::string::npos);  // no event assigned

  server.OnOutCodedDBParamList = [](TVornServerSocket&, TClientConnection&, TComponent* session,
                                    int32_t msgId, TVornParamList& in, TVornParamList& out) {
    out.PutValue("Session", Variant(session != nullptr));
    out.PutValue("Items", Variant(int32_t{in.Count()}));
    // The server appends the message id to the incoming list, so with one value sent Count is 2
    // and the last item is the id.
    out.PutValue("Last", Variant(in.Items(in.Count() - 1).AsInteger() == msgId));
  };
  TVornParamList in;
  in.AddValue(Variant("x"));
  Send(UserCodedDBParamList, {int32_t{8}, in.SaveToString()});
  r = Next();
  ASSERT_EQ(r.Token, UserCodedParamList);
  TVornParamList out(r.F[1], 0);
  EXPECT_TRUE(out.ValueOf("Session").ToBool());
  EXPECT_EQ(out.ValueOf("Items").ToString(), "2");  // the message id was appended
  EXPECT_TRUE(out.ValueOf("Last").ToBool());

  const auto object = [this](int32_t kind) {
    Send(CustomObject, {int32_t{5}, "Stock"s, TVornParamList().SaveToString(), kind, "text"s});
  };
  // Kind 3 is the one that gets an answer, here the error for a missing event.
  object(3);
  ExpectError("No Custom Database Object Event coded on the Server");
  object(1);  // other kinds: nothing is answered, the connection stays
  EXPECT_EQ(Value("select 'open' from rdb$database"), "open");
  server.OnCustomDatabaseObject = [](TVornServerSocket&, TClientConnection&, TComponent* session, int32_t,
                                     const std::string& name, TVornParamList& params, std::string& text) {
    params.PutValue("Seen", Variant(name));
    // The session argument shows whether the event ran with a database session.
    text = session ? "with a session" : "without";
  };
  object(3);
  r = Next();
  ASSERT_EQ(r.Token, CustomObject);
  EXPECT_EQ(TVornParamList(r.F[2], 0).ValueOf("Seen").ToString(), "Stock");
  EXPECT_EQ(r.F[4], "with a session");
}

TEST_P(MethodRequests, ExpressWayOpensMethodsBesideProviders) {
  if (!threaded()) GTEST_SKIP() << "ExpressWay runs on threaded servers only";
  TVornParamList entries;
  // Each entry is a parameter list of its own, stored as a blob under its dataset id in the outer
  // list.
  const auto entry = [&](const std::string& name, bool method, const std::string& id) {
    TVornParamList e;
    e.AddTyped("Provider", ftString, Variant(name));
    e.AddTyped("ServerMethod", ftBoolean, Variant(method));
    e.AddTyped("DataSetId", ftString, Variant(id));
    e.AddTyped("RowsToReturn", ftInteger, Variant(int32_t{-1}));
    e.AddTyped("Params", ftBlob, Variant(TVornParamList().SaveToString()));
    entries.AddTyped(id, ftBlob, Variant(e.SaveToString()));
  };
  entry("Shop.TopItems", true, "m");
  entry("Shop.Items", false, "p");
  Send(ExpressWayProviders, {entries.SaveToString()});
  const Reply r = Next();
  ASSERT_EQ(r.Token, ExpressWayProviders) << r.F[0];
  TVornParamList results(r.F[0], 0);
  TVornParamList m(results.ValueOf("m").ToString(), 0);
  auto rows = DataSetFromString(m.ValueOf("DataSet").ToString());
  ASSERT_TRUE(rows);
  // TopItems with LAST's default of 4 returns four records.
  EXPECT_EQ(rows->RecordCount(), 4);
  EXPECT_NE(m.LookupParam("FieldProperties"), nullptr);
  // The provider entry gets a result of its own under its id beside the method's.
  EXPECT_NE(results.LookupParam("p"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Models, MethodRequests,
                         ::testing::Values(tmSingleSession, tmPooledSessions, tmPersistentSessions),
                         ModelName);

}  // namespace
}  // namespace qzt
