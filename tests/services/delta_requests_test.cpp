// Cached updates end to end: deltas built as a client builds them (the change log of its in-memory
// dataset) applied through providers and without, in every threading model; collect mode, several
// deltas in one transaction, the provider events, the change broadcast to other clients, and the
// provider kinds of metadata requests. The database is read afterwards by an attachment of its own.
#include <fstream>
#include <functional>
#include <optional>

#include "client/client_delta.h"
#include "service_fixture.h"
#include "services/business_objects.h"
#include "services/business_objects_file.h"

namespace qzt {
namespace {

// The items of the demo database as a client holds them.
std::unique_ptr<TClientDelta> ItemsDelta() {
  auto made = std::make_unique<TClientDelta>();
  TClientDelta& d = *made;
  TVorn2AuditDataset& ds = d.Data();
  ds.AddFastField("ITEM_ID", ftInteger, 0);
  ds.AddFastField("CODE", ftString, 20);
  ds.AddFastField("NAME", ftString, 60);
  ds.AddFastField("STOCK", ftInteger, 0);
  ds.Open();
  d.UpdateTableName = "ITEMS";
  d.KeyFields = {"ITEM_ID"};
  return made;
}

// A row the client already holds (loaded, not a change).
void Hold(TClientDelta& d, std::vector<Variant> row) {
  TVorn2AuditDataset& ds = d.Data();
  const auto method = ds.UpdateMethod;
  ds.UpdateMethod = umManual;
  ds.AppendRecord(row);
  ds.UpdateMethod = method;
}

// The item `id` held as (D1, `held`, 5) with its NAME changed to `name`.
std::unique_ptr<TClientDelta> Renamed(const Variant& id, const std::string& held, const std::string& name) {
  auto d = ItemsDelta();
  Hold(*d, {id, Variant("D1"), Variant(held), Variant(int32_t{5})});
  d->Data().First();
  d->Data().Edit();
  d->Data().FieldByName("NAME").SetAsString(name);
  d->Data().Post();
  return d;
}

void Insert(TClientDelta& d, const std::string& code, const std::string& name, int32_t stock = 0) {
  d.Data().Append();
  d.Data().FieldByName("CODE").SetAsString(code);
  d.Data().FieldByName("NAME").SetAsString(name);
  d.Data().FieldByName("STOCK").SetAsInteger(stock);
  d.Data().Post();
}

struct Listener {
  QztClient Client;
  explicit Listener(uint16_t port) { Client.Connect("127.0.0.1", port); }
  void Register(const std::string& provider, const std::string& filter, int32_t id) {
    Client.SendFields(ProviderBroadCast, {int32_t{1}, int32_t{0}, provider, filter}, id);
  }
  // The next notice, or none within the time.
  std::optional<TVornStringLine> Notice(int timeoutMs) {
    TVornStringLine line;
    if (!Client.Receive(line, timeoutMs)) return std::nullopt;
    return line;
  }
};

class DeltaRequests : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    server.BusinessObjects->RegisterModule([this] {
      auto m = std::make_unique<TVornBusinessModule>("Demo");
      TVornProvider& items = m->AddProvider("Items");
      items.DataSetName = "qItems";
      items.SelectSQL =
          "select item_id, code, name, stock from items where item_id >= :FROM_ID order by item_id";
      items.DataSetParams.NewParam(ftInteger, "FROM_ID", ptInput).SetAsInteger(0);
      items.UpdateTableName = "ITEMS";
      items.PrimeFields = {"ITEM_ID"};
      items.AutoIncrementField = "ITEM_ID";
      items.RefetchOnInsert = {"ITEM_ID", "CODE", "NAME", "STOCK"};
      items.ServerSideBroadCastFilter = "STOCK >= 0";
      items.OnRefetchSQL = [this](TVornProvider&, TClientConnection*, std::string& sql, TVornSQLParser&) {
        sql.replace(0, 7, "SELECT FIRST 1 ");
        ++refetchSQLs;
      };
      items.BeforeUpdate = [this](TVornProvider&, TClientConnection*, TComponent*, TDataSet&,
                                  TDataSet& current, TDataSet*, bool& handled) {
        handled = current.FieldByName("NAME").AsString() == "handled";
        if (handled) ++handledUpdates;
      };
      items.BeforeInsert = [](TVornProvider&, TClientConnection*, TComponent*, TDataSet& current,
                              bool& handled) {
        handled = current.FieldByName("NAME").AsString() == "handled";
      };
      TVornProvider& customers = m->AddProvider("Customers");
      customers.UpdateTableName = "CUSTOMERS";
      customers.PrimeFields = {"CUST_NO"};
      customers.CompareCurrentServerValuesOnUpdates = true;
      customers.RefetchOnUpdates = true;
      customers.RefetchOnInsert = {"CUST_NO", "NAME", "POINTS"};
      customers.BroadCastsToOriginalClient = true;
      customers.BeforeUpdate = [this](TVornProvider&, TClientConnection*, TComponent*, TDataSet&, TDataSet&,
                                      TDataSet* server, bool&) {
        std::lock_guard<std::mutex> lock(serverNameLock);
        serverName = server && !server->IsEmpty() ? server->FieldByName("NAME").AsString() : "<none>";
      };
      TVornProvider& sales = m->AddProvider("Sales");
      sales.UpdateTableName = "SALES";
      sales.PrimeFields = {"SALE_ID"};
      TVornActionItem& method = m->AddAction("ItemsMethod");  // stands in for Items in delta requests
      method.ProviderName = "Items";
      method.DataSet = std::make_unique<TVornDataSet>();
      TVornProvider& lines = m->AddProvider("SaleLines");
      lines.UpdateTableName = "SALE_LINES";
      lines.PrimeFields = {"LINE_ID"};
      return m;
    });
  }

  // An attachment of its own to the demo database, as another till has.
  static void Attach(TFIBDataModule& m) {
    m.IBDatabase.DBName = (dir / "demo.fdb").string();
    m.IBDatabase.UserName = "SYSDBA";
    m.IBDatabase.Connect();
  }

  // One value read by an attachment of its own.
  static std::string Db(const std::string& sql) {
    TFIBDataModule m;
    Attach(m);
    m.Query.SetSelectSQL(sql);
    m.Query.Open();
    const std::string v = m.Query.IsEmpty() ? "<none>" : m.Query.Fields(0).AsString();
    m.Query.Close();
    m.IBTransaction.Commit();
    return v;
  }

  // A statement run and committed by an attachment of its own: another till's change.
  static void DbExec(const std::string& sql) {
    TFIBDataModule m;
    Attach(m);
    m.ExecQuery.SetSQL(sql);
    m.ExecQuery.ExecQuery();
    m.IBTransaction.Commit();
  }

  // Until `n` registrations are in (they are taken on the I/O thread, after the send returns).
  void AwaitRegistrations(int n) {
    for (int i = 0; i < 500 && server.BroadCastList().Count() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // The failed rows of a collect-mode answer ("\x04" and their list), read past the login's answers.
  void PartialFailures(TVornParamList& errors) {
    Reply r = Next();
    while (r.Token != SQLError && r.Token != SQLExec) r = Next();  // the login's answers
    ASSERT_EQ(r.Token, SQLError);
    ASSERT_EQ(r.F[0].substr(0, 1), "\x04");
    errors.LoadFromString(r.F[0].substr(1), 0);
  }

  int32_t Apply(const std::string& provider, TClientDelta& d) {
    return Send(ClientDeltaPacket, {provider, d.DeltaText(), "", "", 0});
  }

  std::atomic<int> handledUpdates{0};
  std::atomic<int> refetchSQLs{0};  // re-reads the items provider customised
  std::mutex serverNameLock;
  std::string serverName;  // under serverNameLock: what the customers' BeforeUpdate saw on the server
};

TEST_P(DeltaRequests, InsertUpdateUnchangedAndDeleteThroughAProvider) {
  // Insert: the key comes from the database and the row comes back re-read, with its bookmark.
  auto dMade = ItemsDelta();
  TClientDelta& d = *dMade;
  Insert(d, "D1", "Delta one", 5);
  const int32_t bookmark = d.Data().CurrentRecordId();
  const int32_t id = Apply("Demo.Items", d);
  Reply r = Next();
  ASSERT_EQ(r.Token, SQLExec) << r.F[0];
  r = Next();
  ASSERT_EQ(r.Token, ReFetchedFields);
  EXPECT_EQ(r.RequestId, id);
  TVornParamList pairs(r.F[0], 0);
  ASSERT_EQ(pairs.Count(), 2);
  EXPECT_EQ(pairs.Items(1).AsInteger(), bookmark);
  auto row = DataSetFromString(pairs.Items(0).AsString());
  ASSERT_TRUE(row);
  const std::string newId = row->FieldByName("ITEM_ID").AsString();
  EXPECT_EQ(Db("select max(item_id) from items"), newId);
  EXPECT_EQ(refetchSQLs.load(), 1);
  EXPECT_EQ(Db("select name from items where item_id = " + newId), "Delta one");

  // Update of a held row; then an edit that changes nothing applies nothing.
  const Variant itemId = row->FieldByName("ITEM_ID").AsVariant();
  Apply("Demo.Items", *Renamed(itemId, "Delta one", "Delta renamed"));
  r = Next();
  ASSERT_EQ(r.Token, SQLExec) << r.F[0];
  EXPECT_EQ(Db("select name from items where item_id = " + newId), "Delta renamed");

  Apply("Demo.Items", *Renamed(itemId, "Delta renamed", "Delta renamed"));
  EXPECT_EQ(Next().Token, SQLExec);

  // A BeforeUpdate that handles the row: nothing written, answered as applied, told to no one. A
  // written change is told with its keys and what was written, not the client's other values.
  Listener listener(server.BoundPort());
  listener.Register("Demo.Items", "", 9);
  AwaitRegistrations(1);
  Apply("Demo.Items", *Renamed(itemId, "Delta renamed", "handled"));
  EXPECT_EQ(Next().Token, SQLExec);
  EXPECT_EQ(handledUpdates.load(), 1);
  // An insert it handles is not read back (by the newest key) nor told.
  auto skipped = ItemsDelta();
  Insert(*skipped, "D2", "handled");
  Apply("Demo.Items", *skipped);
  EXPECT_EQ(Next().Token, SQLExec);
  EXPECT_FALSE(listener.Notice(300));
  EXPECT_EQ(Db("select name from items where item_id = " + newId), "Delta renamed");
  EXPECT_EQ(Db("select count(*) from items where code = 'D2'"), "0");
  auto told = Renamed(itemId, "Delta renamed", "Delta told");
  told->Data().Edit();
  told->Data().FieldByName("STOCK").SetAsInteger(6);  // the provider's filter asks STOCK >= 0
  told->Data().Post();
  Apply("Demo.Items", *told);
  EXPECT_EQ(Next().Token, SQLExec);
  auto notice = listener.Notice(5000);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->Token(), ProviderBroadCast);
  auto noticeRows = DataSetFromString(notice->ReadString());
  ASSERT_TRUE(noticeRows);
  EXPECT_EQ(noticeRows->FieldByName("ITEM_ID").AsString(), newId);
  EXPECT_EQ(noticeRows->FieldByName("NAME").AsString(), "Delta told");
  EXPECT_EQ(noticeRows->FieldByName("STOCK").AsInteger(), 6);
  EXPECT_TRUE(noticeRows->FieldByName("CODE").IsNull());  // held as D1, never written

  // Delete, without a provider: the request's own table and keys.
  auto delMade = ItemsDelta();
  TClientDelta& del = *delMade;
  Hold(del, {itemId, Variant("D1"), Variant("Delta told"), Variant(int32_t{6})});
  del.Data().First();
  del.Data().Delete();
  Apply("", del);
  r = Next();
  ASSERT_EQ(r.Token, SQLExec) << r.F[0];
  EXPECT_EQ(Db("select count(*) from items where item_id = " + newId), "0");
}

// A read inside the plug-in that fails is answered once, in the delta's form: the server values of a
// row fail the delta (nothing is written); a re-read after the row was written is only logged.
TEST_P(DeltaRequests, AReadThatFailsInsideADeltaIsAnsweredOnce) {
  // Reads inside the plug-in that fail: the row as the server holds it (its table is a name nobody
  // created), and the row read again after an insert (its select broken on its way).
  server.BusinessObjects->RegisterModule([] {
    auto m = std::make_unique<TVornBusinessModule>("Broken");
    TVornProvider& noValues = m->AddProvider("NoServerValues");
    noValues.UpdateTableName = "NO_SUCH_ITEMS";
    noValues.PrimeFields = {"ITEM_ID"};
    noValues.CompareCurrentServerValuesOnUpdates = true;
    TVornProvider& noReread = m->AddProvider("NoReRead");
    noReread.UpdateTableName = "ITEMS";
    noReread.PrimeFields = {"ITEM_ID"};
    noReread.AutoIncrementField = "ITEM_ID";
    noReread.RefetchOnInsert = {"ITEM_ID", "CODE", "NAME", "STOCK"};
    noReread.OnRefetchSQL = [](TVornProvider&, TClientConnection*, std::string& sql, TVornSQLParser&) {
      sql = "select broken from";
    };
    return m;
  });
  const auto onlyAnswer = [this]() {
    const Reply r = Next();
    TVornStringLine more;
    EXPECT_FALSE(client.Receive(more, 300)) << "a second answer: token " << int{more.Token()};
    return r;
  };
  Apply("Broken.NoServerValues", *Renamed(Variant(int32_t{1}), "Item 1", "never written"));
  Reply r = onlyAnswer();
  EXPECT_EQ(r.Token, SQLError);
  EXPECT_NE(r.F[0].find("NO_SUCH_ITEMS"), std::string::npos) << r.F[0];

  auto d = ItemsDelta();
  Insert(*d, "RR-" + std::to_string(GetParam()), "written, not read again", 1);
  const int32_t id = Apply("Broken.NoReRead", *d);
  r = onlyAnswer();
  EXPECT_EQ(r.Token, SQLExec) << r.F[0];
  EXPECT_EQ(r.RequestId, id);
  EXPECT_EQ(Db("select count(*) from items where code = 'RR-" + std::to_string(GetParam()) + "'"), "1");
}

TEST_P(DeltaRequests, CollectModeCommitsWhatSucceededOtherwiseNothing) {
  const std::string before = Db("select count(*) from items");
  const std::string c1 = "C1-" + std::to_string(GetParam()), c3 = "C3-" + std::to_string(GetParam());
  const auto threeRowsOneBad = [&] {
    auto dMade = ItemsDelta();
    TClientDelta& d = *dMade;
    Insert(d, c1, "first");
    d.Data().Append();  // no CODE, which the table requires: this row fails
    d.Data().FieldByName("NAME").SetAsString("second");
    d.Data().Post();
    Insert(d, c3, "third");
    return dMade;
  };
  auto allMade = threeRowsOneBad();
  TClientDelta& all = *allMade;
  Apply("Demo.Items", all);
  Reply r = Next();
  EXPECT_EQ(r.Token, SQLError);
  EXPECT_NE(r.F[0].substr(0, 1), "\x04");
  EXPECT_EQ(Db("select count(*) from items"), before);  // rolled back as a whole

  TVornParamList collect;
  collect.PutValue("~ProviderCommitAnySuccess", Variant(true));
  client.Login("u", "p", "app", "", 2, &collect);
  auto someMade = threeRowsOneBad();
  TClientDelta& some = *someMade;
  Apply("Demo.Items", some);
  TVornParamList errors;
  ASSERT_NO_FATAL_FAILURE(PartialFailures(errors));
  ASSERT_EQ(errors.Count(), 1);
  EXPECT_EQ(errors.Items(0).Name.substr(0, 2), "1.");
  EXPECT_EQ(std::stoi(Db("select count(*) from items")), std::stoi(before) + 2);
  EXPECT_EQ(Db("select count(*) from items where code in ('" + c1 + "', '" + c3 + "')"), "2");
}

TEST_P(DeltaRequests, MalformedDeltasAndUnknownProvidersFailAloneAndTheConnectionStays) {
  Send(ClientDeltaPacket, {"Demo.Items", "not a delta", "", "", 0});
  Reply r = Next();
  EXPECT_EQ(r.Token, SQLError);
  EXPECT_EQ(r.F[0].rfind("Malformed delta: ", 0), 0u) << r.F[0];
  auto dMade = ItemsDelta();
  TClientDelta& d = *dMade;
  Insert(d, "X", "x");
  Apply("Demo.Nothing", d);
  ExpectError("No provider is registered under the name Demo.Nothing");
  EXPECT_EQ(Value("select count(*) from items where code = 'X'"), "0");
  // A column of the table that the provider's select leaves out is not the client's to write.
  auto priced = ItemsDelta();
  priced->Data().Close();
  priced->Data().AddFastField("PRICE", ftFloat, 0);
  priced->Data().Open();
  Insert(*priced, "X", "x");
  Apply("Demo.Items", *priced);
  ExpectError("Field \"PRICE\" is not a field of Demo.Items");
  EXPECT_EQ(Value("select count(*) from items where code = 'X'"), "0");

  // A change whose row is missing from the current values fails instead of using another row's values.
  TVornParamList parts(d.DeltaText(), 0);
  auto current = DataSetFromString(parts.Items(4).AsString());
  current->First();
  current->Delete();
  parts.Items(4).SetAsBlob(current->SaveToString());
  Send(ClientDeltaPacket, {"Demo.Items", parts.SaveToString(), "", "", 0});
  r = Next();
  EXPECT_EQ(r.Token, SQLError);
  EXPECT_EQ(r.F[0].rfind("The current values hold no row with the bookmark ", 0), 0u) << r.F[0];
}

TEST_P(DeltaRequests, ANameOfByteTwoAppliesThroughTheServerMethodsProvider) {
  const std::string code = "M" + std::to_string(GetParam());  // the models share the database
  auto d = ItemsDelta();
  Insert(*d, code, "through a method");
  Apply(
      "\x02"
      "Demo.ItemsMethod",
      *d);
  EXPECT_EQ(Next().Token, SQLExec);
  EXPECT_EQ(Next().Token, ReFetchedFields);  // the provider re-reads what it inserted
  EXPECT_EQ(Value("select count(*) from items where code = '" + code + "'"), "1");
  Apply(
      "\x02"
      "Demo.Nothing",
      *d);
  ExpectError("Server Method Demo.Nothing not found");
}

// A second client of the server, registered for a provider's changes.
// The rows of a notice: VornChange and NAME of each.
std::string NoticeRows(TVornStringLine& line) {
  auto ds = DataSetFromString(line.ReadString());
  std::string out;
  for (ds->First(); !ds->Eof(); ds->Next())
    out += (out.empty() ? "" : " ") + ds->FieldByName("VornChange").AsString() + ":" +
           ds->FieldByName("NAME").AsString();
  return out;
}

TEST_P(DeltaRequests, ChangesAreBroadcastToOtherRegisteredClientsThroughTheirFilters) {
  Listener all(server.BoundPort()), cheap(server.BoundPort());
  all.Register("Demo.Items", "", 77);
  cheap.Register("Items", "STOCK > 100", 78);
  Listener broken(server.BoundPort());
  broken.Register("Demo.Items", "STOCK >", 80);
  Send(ProviderBroadCast, {int32_t{1}, int32_t{0}, "Demo.Items", ""}, 79);  // the origin itself
  const auto registrations = [this] { return server.BroadCastList().Count(); };
  for (int i = 0; i < 500 && registrations() < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(registrations(), 4);

  auto dMade = ItemsDelta();
  TClientDelta& d = *dMade;
  Insert(d, "B1-" + std::to_string(GetParam()), "broadcast one", 5);
  Insert(d, "B2-" + std::to_string(GetParam()), "broadcast two", 500);
  Apply("Demo.Items", d);
  ASSERT_EQ(Next().Token, SQLExec);
  ASSERT_EQ(Next().Token, ReFetchedFields);
  auto notice = all.Notice(5000);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->Token(), ProviderBroadCast);
  EXPECT_EQ(notice->RequestId(), 77);
  EXPECT_EQ(NoticeRows(*notice), "2:broadcast one 2:broadcast two");
  notice = cheap.Notice(5000);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->RequestId(), 78);
  EXPECT_EQ(NoticeRows(*notice), "2:broadcast two");
  // A filter that does not parse gets nothing (an error now would read as the answer to whatever that
  // client asked last); the log says why.
  EXPECT_FALSE(broken.Notice(300));
  broken.Client.Close();
  TVornStringLine none;
  EXPECT_FALSE(client.Receive(none, 300));  // not to the origin

  // A change the client filter excludes reaches only the other; then neither after they leave.
  auto uMade = ItemsDelta();
  TClientDelta& u = *uMade;
  Insert(u, "B3-" + std::to_string(GetParam()), "broadcast three", 1);
  Apply("Demo.Items", u);
  ASSERT_EQ(Next().Token, SQLExec);
  ASSERT_EQ(Next().Token, ReFetchedFields);
  ASSERT_TRUE(all.Notice(5000));
  auto excluded = cheap.Notice(300);
  EXPECT_FALSE(excluded) << int(excluded->Token()) << " " << excluded->ReadString();

  all.Client.SendFields(ProviderBroadCast, {int32_t{0}, int32_t{0}, "Items", ""}, -1);  // all of its own
  cheap.Client.Close();
  Send(ProviderBroadCast, {int32_t{0}, int32_t{0}, "Demo.Items", ""}, 79);
  for (int i = 0; i < 500 && registrations() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(registrations(), 0);
  auto vMade = ItemsDelta();
  TClientDelta& v = *vMade;
  Insert(v, "B4-" + std::to_string(GetParam()), "broadcast four", 1);
  Apply("Demo.Items", v);
  ASSERT_EQ(Next().Token, SQLExec);
  const auto late = all.Notice(300);
  EXPECT_FALSE(late) << int(late->Token()) << " " << late->RequestId();
}

// Customers (CUST_NO, NAME, PHONE) held by a client: `rows` loaded, then `change` made on them.
std::unique_ptr<TClientDelta> HeldCustomers(TVornUpdateMode mode,
                                            const std::vector<std::vector<Variant>>& rows,
                                            const std::function<void(TVorn2AuditDataset&)>& change) {
  auto d = std::make_unique<TClientDelta>();
  TVorn2AuditDataset& ds = d->Data();
  ds.AddFastField("CUST_NO", ftInteger, 0);
  ds.AddFastField("NAME", ftString, 60);
  ds.AddFastField("PHONE", ftString, 20);
  ds.Open();
  d->UpdateTableName = "CUSTOMERS";
  d->KeyFields = {"CUST_NO"};
  d->UpdateMode = mode;
  for (const auto& row : rows) Hold(*d, row);
  ds.First();
  change(ds);
  return d;
}

void SetPhone(TVorn2AuditDataset& ds, const std::string& phone) {
  ds.Edit();
  ds.FieldByName("PHONE").SetAsString(phone);
  ds.Post();
}

// Two tills on the same customers: a change or delete that finds its row gone (or, comparing values,
// changed) is a conflict, answered as one and written nowhere; a NULL it held is compared as NULL.
TEST_P(DeltaRequests, AChangeThatFindsNoRowIsAConflict) {
  const std::string conflict =
      "The row was changed or deleted by another user since it was read: CUSTOMERS CUST_NO=";
  const struct {
    const char* name;
    TVornUpdateMode mode;
    bool staleNameConflicts;  // whether a change of NAME over another till's new PHONE conflicts
  } modes[] = {{"key only", upWhereKeyOnly, false},
               {"where all", upWhereAll, true},
               {"where changed", upWhereChanged, false}};
  int32_t id = 9000 + 10 * GetParam();  // the models share the database
  for (const auto& m : modes) {
    SCOPED_TRACE(m.name);
    const Variant key(++id);
    const std::string at = std::to_string(id);
    DbExec("insert into customers (cust_no, name) values (" + at + ", 'held')");
    const std::vector<Variant> held = {key, Variant("held"), Variant::Null()};
    // A NULL the client held matches the NULL the row holds.
    Apply("", *HeldCustomers(m.mode, {held}, [](TVorn2AuditDataset& ds) { SetPhone(ds, "555"); }));
    Reply r = Next();
    EXPECT_EQ(r.Token, SQLExec) << r.F[0];
    EXPECT_EQ(Db("select phone from customers where cust_no = " + at), "555");
    // Another till wrote the PHONE this one still holds as NULL.
    Apply("", *HeldCustomers(m.mode, {held}, [](TVorn2AuditDataset& ds) {
            ds.Edit();
            ds.FieldByName("NAME").SetAsString("stale");
            ds.Post();
          }));
    r = Next();
    if (m.staleNameConflicts) {
      EXPECT_EQ(r.Token, SQLError);
      EXPECT_EQ(r.F[0], conflict + at);
      EXPECT_EQ(Db("select name from customers where cust_no = " + at), "held");
    } else {
      EXPECT_EQ(r.Token, SQLExec) << r.F[0];
    }
    // Another till deleted it: neither an update nor a delete finds it.
    DbExec("delete from customers where cust_no = " + at);
    Apply("", *HeldCustomers(m.mode, {held}, [](TVorn2AuditDataset& ds) { SetPhone(ds, "777"); }));
    ExpectError(conflict + at);
    Apply("", *HeldCustomers(m.mode, {held}, [](TVorn2AuditDataset& ds) { ds.Delete(); }));
    ExpectError(conflict + at);
    EXPECT_EQ(Db("select count(*) from customers where cust_no = " + at), "0");
  }

  // Through a provider that tells its changes, in collect mode: the row that is gone fails alone and is
  // told to no one; the two good rows are written and told.
  Listener listener(server.BoundPort());
  listener.Register("Demo.Customers", "", 5);
  AwaitRegistrations(1);
  const int32_t first = ++id, gone = ++id, last = ++id;
  for (const int32_t c : {first, last})
    DbExec("insert into customers (cust_no, name) values (" + std::to_string(c) + ", 'held')");
  TVornParamList collect;
  collect.PutValue("~ProviderCommitAnySuccess", Variant(true));
  client.Login("u", "p", "app", "", 2, &collect);
  Apply("Demo.Customers", *HeldCustomers(upWhereKeyOnly,
                                         {{Variant(first), Variant("held"), Variant::Null()},
                                          {Variant(gone), Variant("held"), Variant::Null()},
                                          {Variant(last), Variant("held"), Variant::Null()}},
                                         [](TVorn2AuditDataset& ds) {
                                           for (ds.First(); !ds.Eof(); ds.Next()) SetPhone(ds, "collected");
                                         }));
  TVornParamList errors;
  ASSERT_NO_FATAL_FAILURE(PartialFailures(errors));
  ASSERT_EQ(errors.Count(), 1);
  EXPECT_EQ(errors.Items(0).Name, "1." + conflict + std::to_string(gone));
  // The rows it wrote come back read again, after the answer.
  const Reply r = Next();
  ASSERT_EQ(r.Token, ReFetchedFields);
  EXPECT_EQ(TVornParamList(r.F[0], 0).Count(), 4);  // two rows, each with its bookmark
  EXPECT_EQ(Db("select count(*) from customers where phone = 'collected' and cust_no between " +
               std::to_string(first) + " and " + std::to_string(last)),
            "2");
  auto notice = listener.Notice(5000);
  ASSERT_TRUE(notice);
  auto rows = DataSetFromString(notice->ReadString());
  ASSERT_TRUE(rows);
  std::string told;
  for (rows->First(); !rows->Eof(); rows->Next()) told += rows->FieldByName("CUST_NO").AsString() + " ";
  EXPECT_EQ(told, std::to_string(first) + " " + std::to_string(last) + " ");
}

// A registration hears exactly the provider it names: by full name, by a server method's name (its
// provider), not another module's provider of the same name. The provider's filter holds whatever the
// listener's says, and a client's registrations are bounded.
TEST_P(DeltaRequests, RegistrationsHearTheirOwnProviderWithinTheServersFilter) {
  server.BusinessObjects->RegisterModule([] {
    auto m = std::make_unique<TVornBusinessModule>("Back");
    m->AddProvider("Items");  // no table: it shares nothing with the demo's items
    return m;
  });
  Listener byMethod(server.BoundPort()), other(server.BoundPort()), breakOut(server.BoundPort());
  byMethod.Register("\x02ItemsMethod", "", 1);
  other.Register("Back.Items", "", 2);
  breakOut.Register("Demo.Items", "TRUE) Or (TRUE", 3);
  AwaitRegistrations(3);
  ASSERT_EQ(server.BroadCastList().Count(), 3);

  auto d = ItemsDelta();
  Insert(*d, "RG-" + std::to_string(GetParam()), "heard", 5);
  Insert(*d, "RN-" + std::to_string(GetParam()), "below the server's filter", -1);
  Apply("Demo.Items", *d);
  ASSERT_EQ(Next().Token, SQLExec);
  ASSERT_EQ(Next().Token, ReFetchedFields);
  auto notice = byMethod.Notice(5000);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->RequestId(), 1);
  EXPECT_EQ(NoticeRows(*notice), "2:heard");
  EXPECT_FALSE(other.Notice(300));
  EXPECT_FALSE(breakOut.Notice(300));  // its filter is a condition of its own, which does not parse

  // Refused with the client's error: a name that is no provider, and one past the bound.
  server.RunOnIoThread([this] { server.MaxBroadCastRegistrations = 2; });
  Listener many(server.BoundPort());
  many.Register("Demo.Nothing", "", 10);
  auto refused = many.Notice(5000);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Token(), SQLError);
  EXPECT_EQ(refused->ReadString(), "No provider is registered under the name Demo.Nothing");
  many.Register("Demo.Items", "", 11);
  many.Register("Demo.Customers", "", 12);
  many.Register("Demo.Sales", "", 13);
  refused = many.Notice(5000);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Token(), SQLError);
  EXPECT_EQ(refused->ReadString(), "A client may hold at most 2 change broadcast registrations");
}

// Requests that arrive while the client holds its own transaction work inside it: what succeeds waits
// for the client's end, what fails is undone alone, and only the client's end decides.
TEST_P(DeltaRequests, RequestsInsideAClientTransactionLeaveItsEndToTheClient) {
  if (GetParam() != tmPersistentSessions) GTEST_SKIP() << "client transactions need a persistent session";
  server.OnExecRowsAffected = nullptr;
  const auto count = [](const std::string& tag) {
    return Db("select count(*) from items where code starting with '" + tag + "'") + "/" +
           Db("select count(*) from customers where name starting with '" + tag + "'");
  };
  const auto statements = [](const std::string& tag, bool fail) {
    TVornParamList list;
    list.AddTyped("insert into customers (name) values ('" + tag + "')", ftString, Variant(""));
    if (fail) list.AddTyped("insert into nowhere values (1)", ftString, Variant(""));
    return list.SaveToString();
  };
  Listener listener(server.BoundPort());
  listener.Register("Demo.Items", "", 4);
  AwaitRegistrations(1);
  for (const int32_t end : {1, 2}) {  // commit, roll back
    SCOPED_TRACE(end);
    const std::string tag = "CT" + std::to_string(end) + "-";
    Send(PersistentTransactionStart, {""s});
    ASSERT_EQ(Next().Token, PersistentTransactionStart);
    Send(ExecSQLParam, {"insert into customers (name) values ('" + tag + "own')", ""s, ""s, ""s});
    ASSERT_EQ(Next().Token, SQLExec);

    auto good = ItemsDelta();
    Insert(*good, tag + "delta", "inside the client's transaction");
    Apply("Demo.Items", *good);
    ASSERT_EQ(Next().Token, SQLExec);
    ASSERT_EQ(Next().Token, ReFetchedFields);
    auto bad = ItemsDelta();
    Insert(*bad, tag + "bad", "kept out");
    bad->Data().Append();  // no CODE, which the table requires
    bad->Data().Post();
    Apply("Demo.Items", *bad);
    EXPECT_EQ(Next().Token, SQLError);

    Send(Transaction, {"plain"s, statements(tag + "tx", false), ""s, ""s});
    EXPECT_EQ(Next().Token, SQLExec);
    Send(Transaction, {"plain"s, statements(tag + "txbad", true), ""s, ""s});
    EXPECT_EQ(Next().Token, SQLError);
    Send(ParameterizedTransactions, {statements(tag + "pt", false), ""s});
    EXPECT_EQ(Next().Token, ParameterizedTransactions);
    Send(ParameterizedTransactions, {statements(tag + "ptbad", true), ""s});
    EXPECT_EQ(Next().Token, ParameterizedTransactions);

    // Nothing is committed, nor told to others, before the client says so.
    EXPECT_EQ(count(tag), "0/0");
    EXPECT_FALSE(listener.Notice(300));
    Send(PersistentTransactionEnd, {""s, end});
    ASSERT_EQ(Next().Token, PersistentTransactionStart);
    EXPECT_EQ(count(tag), end == 1 ? "1/3" : "0/0");
    auto notice = listener.Notice(end == 1 ? 5000 : 300);
    ASSERT_EQ(notice.has_value(), end == 1);
    if (notice) {
      EXPECT_EQ(NoticeRows(*notice), "2:inside the client's transaction");
    }
    EXPECT_EQ(count(tag + "bad") + count(tag + "txbad") + count(tag + "ptbad"), "0/00/00/0");
  }
  Send(PersistentTransactionEnd, {""s, int32_t{1}});
  ExpectError("There is no open transaction to commit");
}

// A sale and its lines as two deltas in one transaction; `item` is the line's item.
std::string SaleDeltas(int32_t saleId, int32_t item) {
  TClientDelta sale;
  sale.Data().AddFastField("SALE_ID", ftInteger, 0);
  sale.Data().AddFastField("CUST_NO", ftInteger, 0);
  sale.Data().AddFastField("TOTAL", ftFloat, 0);
  sale.Data().Open();
  sale.Data().AppendRecord({Variant(saleId), Variant(int32_t{1}), Variant(12.5)});
  sale.UpdateTableName = "SALES";
  TClientDelta lines;
  lines.Data().AddFastField("LINE_ID", ftInteger, 0);
  lines.Data().AddFastField("SALE_ID", ftInteger, 0);
  lines.Data().AddFastField("ITEM_ID", ftInteger, 0);
  lines.Data().AddFastField("QTY", ftInteger, 0);
  lines.Data().Open();
  lines.Data().AppendRecord({Variant::Null(), Variant(saleId), Variant(item), Variant(int32_t{2})});
  lines.UpdateTableName = "SALE_LINES";
  TVornParamList list;
  int32_t id = 10;
  for (auto [provider, delta] : {std::pair{"Demo.Sales", &sale}, std::pair{"Demo.SaleLines", &lines}}) {
    TVornParamList inner;
    inner.AddTyped(std::to_string(id++), ftString, Variant(std::string()));
    inner.AddValue(Variant(std::string(provider)));
    inner.AddTyped("", ftBlob, Variant(delta->DeltaText()));
    inner.AddValue(Variant(std::string()));
    list.AddTyped("", ftBlob, Variant(inner.SaveToString()));
  }
  return list.SaveToString();
}

TEST_P(DeltaRequests, SeveralDeltasCommitTogetherOrNotAtAll) {
  Listener sales(server.BoundPort());
  sales.Register("Demo.Sales", "", 5);
  AwaitRegistrations(1);
  std::atomic<size_t> completed{0};  // written by a worker
  std::atomic<bool> committed{false};
  server.RunOnIoThread([&] {  // the workers see it after the I/O thread
    server.OnProviderCompleteTransaction = [&](TUserRecord&, bool ok,
                                               const std::vector<TComponent*>& providers) {
      committed = ok;
      completed = providers.size();
    };
  });
  const int32_t good = 900100 + GetParam(), bad = 900200 + GetParam();
  Send(ClientMultipleDeltaPackets, {"Sale", SaleDeltas(bad, 999999)});  // the line's item does not exist
  Reply r = Next();
  EXPECT_EQ(r.Token, SQLError);
  EXPECT_FALSE(committed);
  EXPECT_EQ(Db("select count(*) from sales where sale_id = " + std::to_string(bad)), "0");
  EXPECT_FALSE(sales.Notice(300));

  Send(ClientMultipleDeltaPackets, {"Sale", SaleDeltas(good, 1)});
  r = Next();
  EXPECT_EQ(r.Token, SQLExec) << r.F[0];
  EXPECT_TRUE(committed);
  ASSERT_EQ(completed.load(), 2u);
  EXPECT_EQ(Db("select count(*) from sale_lines where sale_id = " + std::to_string(good)), "1");
  auto notice = sales.Notice(5000);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->RequestId(), 5);
}

TEST_P(DeltaRequests, SeveralDeltasInCollectModeCommitWhatSucceeded) {
  TVornParamList collect;
  collect.PutValue("~ProviderCommitAnySuccess", Variant(true));
  client.Login("u", "p", "app", "", 2, &collect);
  const int32_t sale = 900300 + GetParam();
  // The sale's lines: one for a missing item (fails), one for item 1.
  TVornParamList list(SaleDeltas(sale, 999999), 0);
  TVornParamList linesEntry(list.Items(1).AsString(), 0);
  TVornParamList delta(linesEntry.Items(2).AsString(), 0);
  auto current = DataSetFromString(delta.Items(4).AsString());
  auto log = DataSetFromString(delta.Items(3).AsString());
  current->AppendRecord(
      {Variant(int32_t{2}), Variant::Null(), Variant(sale), Variant(int32_t{1}), Variant(int32_t{1})});
  log->AppendRecord({Variant(int32_t{2}), Variant(int32_t{dkInserted})});
  delta.Items(3).SetAsBlob(log->SaveToString());
  delta.Items(4).SetAsBlob(current->SaveToString());
  linesEntry.Items(2).SetAsBlob(delta.SaveToString());
  list.Items(1).SetAsBlob(linesEntry.SaveToString());
  Send(ClientMultipleDeltaPackets, {"Sale", list.SaveToString()});
  TVornParamList errors;
  ASSERT_NO_FATAL_FAILURE(PartialFailures(errors));
  ASSERT_EQ(errors.Count(), 1);
  EXPECT_EQ(errors.Items(0).Name.rfind("11.0.", 0), 0u)
      << errors.Items(0).Name;  // the lines' dataset id, row 0
  EXPECT_EQ(Db("select count(*) from sales where sale_id = " + std::to_string(sale)), "1");
  EXPECT_EQ(Db("select count(*) from sale_lines where sale_id = " + std::to_string(sale)), "1");
}

TEST_P(DeltaRequests, ProviderCatalogueKindsAndExpressWay) {
  const auto meta = [this](const std::string& arg1, const std::string& arg2, int kind) {
    Send(MetaData, {arg1, arg2, "", kind + 99});
    const Reply defs = Next();
    if (defs.Token != TableFieldDefs) return defs.F[0];
    return Next().F[1];
  };
  EXPECT_EQ(meta("", "", mdProviders),
            "Demo\x02Items\x02"
            "0\x02ITEMS\x02"
            "0\x02\x04"
            "Demo\x02"
            "Customers\x02"
            "1\x02"
            "CUSTOMERS\x02"
            "1\x02\x04"
            "Demo\x02Sales\x02"
            "0\x02SALES\x02"
            "0\x02\x04"
            "Demo\x02SaleLines\x02"
            "0\x02SALE_LINES\x02"
            "0\x02\x04"s);
  EXPECT_EQ(meta("", "Items", mdProviders), "Demo\x02qItems\x02TpFIBDataSet\x02\x04"s);
  EXPECT_EQ(meta("", "Nothing", mdProviders), "No Server DataSet defined for Nothing");
  EXPECT_EQ(meta("Demo.Items", "", mdProviderPrimeFields), "ITEM_ID\x02\x04"s);
  EXPECT_EQ(meta("Demo.Items", "", mdProviderParams).substr(0, 8), "FROM_ID\x02"s);
  EXPECT_EQ(meta("Demo.Nothing", "", mdProviderParams), kNoRows);

  // The generator's settings (QuickUtilityInfo 14), from the template the server copies.
  TVornSQLGenerator generator;
  generator.SetSQLDialect(sqlMSSQLServer);
  generator.DateMaskForSQL = "yyyy-mm-dd";
  server.RunOnIoThread([&] { server.ServerSQLGenerator = &generator; });
  Send(QuickUtilityInfo, {int32_t{quGeneratorSettings}, ""s});
  const Reply settings = Next();
  EXPECT_EQ(settings.Token, QuickUtilityInfo);
  EXPECT_EQ(settings.F[1], generator.SettingsText());
  server.RunOnIoThread([&] { server.ServerSQLGenerator = nullptr; });

  TVornParamList entry, params, entries;
  params.PutValue("FROM_ID", Variant(int32_t{2}));
  entry.PutValue("RowsToReturn", Variant(int32_t{2}));
  entry.PutValue("SQLOptions", Variant(int32_t{0}));
  entry.PutValue("Provider", Variant("Demo.Items"));
  entry.PutValue("ServerMethod", Variant(false));
  entry.PutValue("Params", Variant(params.SaveToString()));
  entry.PutValue("DataSetId", Variant(int32_t{42}));
  entries.AddTyped("", ftBlob, Variant(entry.SaveToString()));
  Send(ExpressWayProviders, {entries.SaveToString()});
  if (GetParam() == tmSingleSession) {
    ExpectError("Provider expressway call only supported on threaded servers");
    return;
  }
  Reply r = Next();
  ASSERT_EQ(r.Token, ExpressWayProviders) << r.F[0];
  TVornParamList results(r.F[0], 0);
  ASSERT_EQ(results.Count(), 1);
  EXPECT_EQ(results.Items(0).Name, "42");
  TVornParamList text(results.Items(0).AsString(), 0);
  auto rows = DataSetFromString(text.ValueOf("DataSet").ToString());
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->RecordCount(), 2);
  rows->First();
  EXPECT_EQ(rows->FieldByName("ITEM_ID").AsInteger(), 2);
  EXPECT_NE(text.LookupParam("FieldProperties"), nullptr);
}

TEST_P(DeltaRequests, ServerValuesAreReadBeforeAnUpdateAndTheRowIsReadAgainAfterIt) {
  // This provider tells the client that applied the change too.
  Send(ProviderBroadCast, {int32_t{1}, int32_t{0}, "Demo.Customers", ""s}, 31);
  AwaitRegistrations(1);
  const std::string name = Db("select name from customers where cust_no = 2");
  TClientDelta d;
  d.Data().AddFastField("CUST_NO", ftInteger, 0);
  d.Data().AddFastField("NAME", ftString, 60);
  d.Data().AddFastField("POINTS", ftInteger, 0);
  d.Data().Open();
  Hold(d, {Variant(int32_t{2}), Variant("stale name"), Variant(int32_t{0})});
  d.Data().First();
  d.Data().Edit();
  d.Data().FieldByName("NAME").SetAsString("Renamed " + std::to_string(GetParam()));
  d.Data().Post();
  Apply("Demo.Customers", d);
  Reply r = Next();
  ASSERT_EQ(r.Token, SQLExec) << r.F[0];
  {
    std::lock_guard<std::mutex> lock(serverNameLock);
    EXPECT_EQ(serverName, name);  // what the database held, not what the client believed
  }
  r = Next();
  ASSERT_EQ(r.Token, ReFetchedFields);
  TVornParamList pairs(r.F[0], 0);
  auto row = DataSetFromString(pairs.Items(0).AsString());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->FieldByName("NAME").AsString(), "Renamed " + std::to_string(GetParam()));
  EXPECT_EQ(row->FieldByName("POINTS").AsString(), Db("select points from customers where cust_no = 2"));
  r = Next();
  EXPECT_EQ(r.Token, ProviderBroadCast);
  EXPECT_EQ(r.RequestId, 31);
}

TEST_P(DeltaRequests, TheDemoFilesProvidersOpen) {
  std::ifstream in(QZT_DEMO_OBJECTS);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LoadBusinessObjects(text, "BusinessObjects.json", *server.BusinessObjects);
  // The dataset offered by name: the first HOW_MANY items by price.
  TVornParamList custom;
  custom.AddTyped("HOW_MANY", ftInteger, Variant(int32_t{2}));
  for (int i = 0; i < 5; ++i) custom.AddValue(Variant(""));
  Send(MetaData, {"Shop.qTopItems"s, custom.SaveToString(), ""s, 12 + 99});
  EXPECT_EQ(Next().Token, FieldDefsToClient);
  EXPECT_EQ(Next().Token, TableFieldDefs);
  const std::string top = Next().F[1];
  EXPECT_EQ(std::count(top.begin(), top.end(), '\x04'), 2) << top;  // two rows
  if (GetParam() == tmSingleSession) return;  // opened through ExpressWay, a threaded request
  struct Entry {
    const char* Name;
    bool Method, HasRows;
  } const opened[] = {{"Shop.Items", false, true},      {"Shop.Customers", false, true},
                      {"Shop.Sales", false, true},      {"Shop.SaleLines", false, true},
                      {"Shop.StockReport", true, true}, {"Shop.ItemsFrom", true, true},
                      {"DaySales", true, true},         {"Points", true, false}};
  TVornParamList entries;
  int32_t id = 0;
  for (const Entry& e : opened) {
    TVornParamList entry, params;
    params.PutValue("SALE_ID", Variant(int32_t{1}));
    params.PutValue("CUST_NO", Variant(int32_t{1}));
    entry.PutValue("RowsToReturn", Variant(int32_t{-1}));
    entry.PutValue("Provider", Variant(e.Name));
    entry.PutValue("ServerMethod", Variant(e.Method));
    entry.PutValue("Params", Variant(params.SaveToString()));
    entry.PutValue("DataSetId", Variant(++id));
    entries.AddTyped("", ftBlob, Variant(entry.SaveToString()));
  }
  Send(ExpressWayProviders, {entries.SaveToString()});
  const Reply r = Next();
  ASSERT_EQ(r.Token, ExpressWayProviders) << r.F[0];
  TVornParamList results(r.F[0], 0);
  ASSERT_EQ(results.Count(), static_cast<int>(std::size(opened)));
  for (int i = 0; i < results.Count(); ++i) {
    TVornParamList data(results.Items(i).AsString(), 0);
    auto rows = DataSetFromString(data.ValueOf("DataSet").ToString());
    ASSERT_TRUE(rows) << opened[i].Name;
    EXPECT_EQ(rows->RecordCount() > 0, opened[i].HasRows) << opened[i].Name;
  }
}

INSTANTIATE_TEST_SUITE_P(Models, DeltaRequests,
                         ::testing::Values(tmSingleSession, tmPooledSessions, tmPersistentSessions),
                         ModelName);

}  // namespace
}  // namespace qzt
