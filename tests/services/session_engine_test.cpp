// The database sessions under the requests, through real sockets in each threading model: every request
// leaves its session without an open transaction, so an acknowledged write survives the server's stop;
// kept cursors outlive the session's other work; a client that leaves mid-request gives its session
// back; a long request does not hold up another client; the limits of worker threads answer clearly.
#include <atomic>
#include <functional>

#include "dataset/vorn_dataset.h"
#include "services/service_fixture.h"

namespace qzt {
namespace {

// The rows of a row text ("NULL" and its end mark is no row).
int RowCount(const std::string& rows) {
  if (rows == kNoRows) return 0;
  return static_cast<int>(std::count(rows.begin(), rows.end(), '\x04'));
}

// An attachment of the test's own on the database, outside the server.
struct Outsider {
  explicit Outsider(const fs::path& file) {
    m.IBDatabase.DBName = file.string();
    m.IBDatabase.UserName = "SYSDBA";
    m.IBDatabase.Connect();
  }
  int64_t Count(const std::string& sql) {
    m.Query.Close();
    m.Query.SetSelectSQL(sql);
    m.Query.Open();
    const int64_t n = m.Query.Fields(0).AsInteger();
    m.Query.Close();
    m.IBTransaction.Commit();
    return n;
  }
  // Updates a customer's row in a transaction left open: a request that writes the same row waits.
  void Lock(int custNo) {
    m.IBTransaction.StartTransaction();
    m.ExecQuery.SetSQL("update customers set points = points where cust_no = " + std::to_string(custNo));
    m.ExecQuery.ExecQuery();
  }
  void Unlock() { m.IBTransaction.Rollback(); }
  void Exec(const std::string& sql, bool paramCheck = true) {
    m.ExecQuery.ParamCheck = paramCheck;
    m.ExecQuery.SetSQL(sql);
    m.ExecQuery.ExecQuery();
  }
  TFIBDataModule m;
};

class SessionEngine : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    // One pooled session: every request meets what the request before it left on the session.
    DetachFirebirdPlugin(server, firebird);
    server.DataBaseSessions = 1;
    firebird.Plugin()->DatabaseConnectionString.clear();
    ASSERT_TRUE(AttachFirebirdPlugin(server, dir.string(), firebird));
  }
  bool Persistent() { return Mode() == emPersistent; }
  // A smart client asks for a session of its own (QuickUtilityInfo 18); it is made at its first
  // request, on the worker that runs it.
  void AskOwnSession(QztClient& c) {
    if (GetParam() != tmSmartThreading) return;
    server.OnAssignPersistentSession = [](TVornServerSocket&, TUserRecord& r, const std::string&,
                                          const std::string&, std::unique_ptr<TComponent>&,
                                          bool& verified) { r.OwnSessionWanted = verified = true; };
    TVornStringLine ask;
    ask.SetToken(QuickUtilityInfo);
    ask.AddField(quAssignPersistentSession);
    ask.AddField("");
    c.Send(ask);
    TVornStringLine reply;
    c.Expect(reply, QuickUtilityInfo);
  }
  // Replies of other requests are passed over until the one with this id and one of these tokens. An
  // error (which carries no request id) ends the wait when it is one of the tokens, else it fails.
  Reply Until(QztClient& c, int32_t id, std::initializer_list<uint8_t> tokens) {
    for (;;) {
      TVornStringLine line;
      if (!c.Receive(line, 15000)) throw std::runtime_error("no reply to request " + std::to_string(id));
      Reply r;
      r.Token = line.Token();
      r.RequestId = line.RequestId();
      for (auto& f : r.F) f = line.ReadString();
      const bool wanted = std::find(tokens.begin(), tokens.end(), r.Token) != tokens.end();
      if (wanted && (r.RequestId == id || r.Token == SQLError)) return r;
      if (r.Token == SQLError) ADD_FAILURE() << "waiting for request " << id << ": " << r.F[0];
    }
  }
  Reply Until(int32_t id, std::initializer_list<uint8_t> tokens) { return Until(client, id, tokens); }
  int32_t Exec(QztClient& c, const std::string& sql, const std::string& refetch = "") {
    return c.SendFields(ExecSQLParam, {sql, ""s, ""s, refetch}, 0);
  }
  // An insert acknowledged with "1".
  void Acknowledged(const std::string& sql) {
    const Reply r = Until(Exec(client, sql), {SQLExec, SQLError});
    ASSERT_EQ(r.Token, SQLExec) << r.F[0];
    EXPECT_EQ(r.F[0], "1");
  }
  std::string QuickInfo(QztClient& c) {
    TVornStringLine ask;
    ask.SetToken(QuickUtilityInfo);
    ask.AddField(0);
    ask.AddField("");
    c.Send(ask);
    TVornStringLine reply;
    c.Expect(reply, QuickUtilityInfo);
    return reply.Text();
  }
  fs::path File() const { return dir / "demo.fdb"; }
};

TEST_P(SessionEngine, EveryRequestKindLeavesNoTransactionOpenSoAcknowledgedWritesSurvive) {
  Outsider(File()).Exec("delete from plain");
  Outsider(File()).Exec(
      "create or alter procedure bump_stock (item_id integer, qty integer) returns (new_stock integer) as begin "
      "update items set stock = coalesce(stock, 0) + :qty where item_id = :item_id; "
      "select stock from items where item_id = :item_id into :new_stock; suspend; end",
      false);
  const int64_t stockBefore = Outsider(File()).Count("select stock from items where item_id = 7");
  TVornParamList dates;
  dates.NewParam(ftDateTime, "FROM_DATE", ptInput).SetAsDateTime(EncodeDate(2000, 1, 1));
  dates.NewParam(ftDateTime, "TO_DATE", ptInput).SetAsDateTime(EncodeDate(2100, 1, 1));
  TVornParamList stock;
  stock.NewParam(ftInteger, "ITEM_ID", ptInput).SetAsInteger(7);
  stock.NewParam(ftInteger, "QTY", ptInput).SetAsInteger(1);
  stock.NewParam(ftInteger, "NEW_STOCK", ptOutput);
  TVornParamList refetch;
  refetch.AddValues({Variant("customers"), Variant(""), Variant("cust_no"), Variant("CUST_NO\nNAME"), Variant(""),
                     Variant(1), Variant(""), Variant(""), Variant(41)});
  TVornParamList transaction;
  transaction.AddTyped("insert into plain (id, name) values (1, 'txn')", ftString, Variant(""));
  // A parameterised transaction whose second list is cut short: its first statement ran, then the
  // request failed, and what it did must not stay.
  TVornParamList cut;
  cut.PutValue("A", Variant("a value long enough to cut"));
  std::string cutText = cut.SaveToString();
  cutText.resize(cutText.size() - 5);
  TVornParamList malformed;
  malformed.AddTyped("insert into plain (id, name) values (2, 'undone')", ftString, Variant(""));
  malformed.AddTyped("insert into plain (id, name) values (3, 'undone')", ftString, Variant(cutText));

  struct Step {
    const char* name;
    bool persistentOnly;
    std::function<void()> run;
  };
  const std::vector<Step> steps = {
      {"select", false, [&] { Until(Select("select count(*) from items", -1, 0), {SQLResultSet}); }},
      {"select from a procedure that writes", false,
       [&] { Until(Select("select * from bump_stock(7, 5)", -1, 0), {SQLResultSet}); }},
      {"packet select", false,
       [&] { Until(Select("select item_id from items", 3, soPackets), {SQLResultSet}); }},
      {"batch select", false,
       [&] {
         Until(Send(ArgusSQL, {"~"s, "select item_id from items\r\nselect count(*) from customers"s, -1, 0}),
               {SQLResultSet});
       }},
      {"procedure with rows", false,
       [&] { Until(Send(StoredProcedure, {"SALES_BY_ITEM"s, dates.SaveToString(), ""s, -1, 0}), {StoredProcReturn}); }},
      {"procedure without rows", false,
       [&] {
         Until(Send(StoredProcedure, {"ADD_STOCK"s, stock.SaveToString(), ""s, -1, static_cast<int32_t>(soExecStoredProc)}),
               {StoredProcReturn});
       }},
      {"exec with re-read", false,
       [&] {
         Until(Exec(client, "insert into customers (name) values ('reread')", refetch.SaveToString()),
               {ReFetchedFields});
       }},
      {"transaction", false,
       [&] { Until(Send(Transaction, {"t"s, transaction.SaveToString(), ""s, ""s}), {SQLExec}); }},
      {"parameterised transaction with a malformed list", false,
       [&] {  // answered with the error alone: nothing of it was kept
         const Reply r = Until(Send(ParameterizedTransactions, {malformed.SaveToString(), ""s}), {SQLError});
         EXPECT_NE(r.F[0].find("Malformed parameter list"), std::string::npos) << r.F[0];
       }},
      {"persistent transaction", true,
       [&] {
         Until(Send(PersistentTransactionStart, {""s}), {PersistentTransactionStart});
         Until(Send(PersistentTransactionEnd, {""s, 1}), {PersistentTransactionStart});
       }},
      {"blob fetch", false,
       [&] { Until(Send(StreamRequest, {"items"s, "photo"s, "where item_id = 1"s, 77, ""s}), {StreamRequest}); }},
      {"metadata", false, [&] { Until(Send(MetaData, {""s, ""s, ""s, mdTables + 99}), {TableResultSet}); }},
  };
  int acknowledged = 0;
  for (const Step& step : steps) {
    if (step.persistentOnly && !Persistent()) continue;
    SCOPED_TRACE(step.name);
    step.run();
    Acknowledged("insert into plain (id, name) values (" + std::to_string(100 + acknowledged) + ", 'durable')");
    ++acknowledged;
  }
  DetachFirebirdPlugin(server, firebird);  // the server stops: its sessions go, with whatever they held open
  Outsider db(File());
  EXPECT_EQ(db.Count("select count(*) from plain where name = 'durable'"), acknowledged);
  EXPECT_EQ(db.Count("select count(*) from plain where name = 'txn'"), 1);
  EXPECT_EQ(db.Count("select count(*) from plain where name = 'undone'"), 0);
  EXPECT_EQ(db.Count("select stock from items where item_id = 7"), stockBefore + 5 + 1);
}

TEST_P(SessionEngine, KeptCursorsReadToTheirEndAcrossSelectsExecsAndCommits) {
  AskOwnSession(client);
  if (!Persistent()) GTEST_SKIP() << "packets are kept on persistent sessions only";
  Outsider(File()).Exec("delete from plain");
  Outsider(File()).Exec(
      "create or alter procedure numbers (n integer) returns (i integer) as begin i = 0; "
      "while (i < n) do begin i = i + 1; suspend; end end",
      false);
  // A procedure's rows in packets, with other work on the session between them.
  TVornParamList ten;
  ten.NewParam(ftInteger, "N", ptInput).SetAsInteger(10);
  const int32_t numbers =
      Send(StoredProcedure, {"NUMBERS"s, ten.SaveToString(), ""s, 3, static_cast<int32_t>(soPackets)});
  Reply packet = Until(numbers, {TableResultSet, SQLError});
  ASSERT_EQ(packet.Token, TableResultSet) << packet.F[0];
  Until(numbers, {StoredProcReturn});
  std::string numbered = packet.F[1];
  for (int round = 0; packet.F[0] != "-2"; ++round) {
    ASSERT_LT(round, 10);
    EXPECT_EQ(Value("select count(*) from customers where cust_no = 1"), "1");
    Acknowledged("insert into plain (id, name) values (" + std::to_string(500 + round) + ", 'between')");
    Send(SQLGetNextPacket, {0, 3, static_cast<int32_t>(soPackets)}, numbers);
    packet = Until(numbers, {SQLResultSet, SQLError});
    ASSERT_EQ(packet.Token, SQLResultSet) << packet.F[0];
    numbered += packet.F[1];
  }
  std::string oneToTen;
  for (int i = 1; i <= 10; ++i) oneToTen += std::to_string(i) + "\x02\x04";
  EXPECT_EQ(numbered, oneToTen);

  // Inside the client's transaction a packet select sees the client's own work, and keeps its rows
  // when that transaction ends.
  Until(Send(PersistentTransactionStart, {""s}), {PersistentTransactionStart});
  Acknowledged("insert into plain (id, name) values (600, 'mine')");
  Acknowledged("insert into plain (id, name) values (601, 'mine')");
  const int32_t mine = Select("select id from plain where name = 'mine' order by id", 1, soPackets);
  Reply first = Until(mine, {SQLResultSet, SQLError});
  ASSERT_EQ(first.Token, SQLResultSet) << first.F[0];
  EXPECT_EQ(first.F[1], "600\x02\x04"s);
  const int32_t photos = Select("select item_id, photo from items where item_id <= 2 order by item_id", 1,
                                soPackets | soFetchBlobs);
  ASSERT_EQ(Until(photos, {SQLResultSet, SQLError}).Token, SQLResultSet);
  Until(Send(PersistentTransactionEnd, {""s, 1}), {PersistentTransactionStart});
  Send(SQLGetNextPacket, {0, 1, static_cast<int32_t>(soPackets)}, mine);
  const Reply second = Until(mine, {SQLResultSet, SQLError});
  ASSERT_EQ(second.Token, SQLResultSet) << second.F[0];
  EXPECT_EQ(second.F[1], "601\x02\x04"s);
  Send(SQLGetNextPacket, {0, 1, static_cast<int32_t>(soPackets | soFetchBlobs)}, photos);
  const Reply photo = Until(photos, {SQLResultSet, SQLError});  // its blob was read with its row
  ASSERT_EQ(photo.Token, SQLResultSet) << photo.F[0];
  EXPECT_EQ(photo.F[1].substr(0, 2), "2\x02"s);

  // A procedure asked for in packets runs in the session's own transaction, where it may write.
  TVornParamList stock;
  stock.NewParam(ftInteger, "ITEM_ID", ptInput).SetAsInteger(7);
  stock.NewParam(ftInteger, "QTY", ptInput).SetAsInteger(1);
  stock.NewParam(ftInteger, "NEW_STOCK", ptOutput);
  const Reply proc = Until(Send(StoredProcedure, {"ADD_STOCK"s, stock.SaveToString(), ""s, 1,
                                                  static_cast<int32_t>(soExecStoredProc | soPackets)}),
                           {StoredProcReturn, SQLError});
  ASSERT_EQ(proc.Token, StoredProcReturn) << proc.F[0];
  EXPECT_FALSE(TVornParamList(proc.F[1], 0).RequireParam("NEW_STOCK").IsNull());

  const int32_t handle = Select("select item_id from items order by item_id", 40, soPackets);
  Reply r = Until(handle, {SQLResultSet});
  ASSERT_EQ(r.F[0], std::to_string(handle));
  int rows = RowCount(r.F[1]);
  for (int round = 0; r.F[0] != "-2"; ++round) {
    ASSERT_LT(round, 20);
    // Work of every kind on the same session between two packets.
    EXPECT_EQ(Value("select count(*) from customers where cust_no = 1"), "1");
    Acknowledged("insert into plain (id, name) values (" + std::to_string(round) + ", 'between')");
    Until(Send(PersistentTransactionStart, {""s}), {PersistentTransactionStart});
    Acknowledged("update customers set points = points + 1 where cust_no = 2");
    Until(Send(PersistentTransactionEnd, {""s, 1}), {PersistentTransactionStart});
    Send(SQLGetNextPacket, {0, 40, static_cast<int32_t>(soPackets)}, handle);
    r = Until(handle, {SQLResultSet, SQLError});
    ASSERT_EQ(r.Token, SQLResultSet) << r.F[0];
    rows += RowCount(r.F[1]);
  }
  EXPECT_EQ(rows, 210);

  // Next packet and release sent back to back for many kept queries: the release waits its turn.
  std::vector<int32_t> handles;
  for (int i = 0; i < 12; ++i) {
    handles.push_back(Select("select item_id from items", 2, soPackets));
    Until(handles.back(), {SQLResultSet});
  }
  for (int32_t h : handles) {
    Send(SQLGetNextPacket, {0, 2, static_cast<int32_t>(soPackets)}, h);
    Send(SQLPacketQueryFree, {0, 0}, h);
  }
  for (int32_t h : handles) EXPECT_EQ(Until(h, {SQLResultSet, SQLError}).Token, SQLResultSet);
  Send(SQLGetNextPacket, {0, 2, static_cast<int32_t>(soPackets)}, handles.front());
  EXPECT_EQ(Until(handles.front(), {SQLError}).F[0], "No open query " + std::to_string(handles.front()) + " to read");
}

TEST_P(SessionEngine, AClientThatLeavesMidRequestGivesItsSessionBackAndItsWorkIsRolledBack) {
  AskOwnSession(client);
  if (!Persistent()) GTEST_SKIP() << "the session of a client is kept in the persistent models";
  Outsider locker(File());
  {
    QztClient leaving;
    leaving.Connect("127.0.0.1", server.BoundPort());
    AskOwnSession(leaving);
    Until(leaving, leaving.SendFields(PersistentTransactionStart, {""s}, 0), {PersistentTransactionStart});
    EXPECT_EQ(Until(leaving, Exec(leaving, "insert into plain (id, name) values (1, 'orphan')"), {SQLExec}).F[0], "1");
    locker.Lock(1);
    Exec(leaving, "update customers set points = 0 where cust_no = 1");  // waits for the lock
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }  // gone while its request waits in the engine
  QztClient next;  // a new connection from the same address
  next.Connect("127.0.0.1", server.BoundPort());
  AskOwnSession(next);
  const int32_t id = next.SendFields(SQLSelect2, {"select count(*) from plain where name = 'orphan'"s, -1, 0, ""s}, 0);
  EXPECT_EQ(Until(next, id, {SQLResultSet}).F[1], "0\x02\x04"s);
  locker.Unlock();
  // The leaving client's request ends, and its session goes with it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.SessionPool()->InUseCount() > 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.SessionPool()->InUseCount(), 1);  // the new client's
  DetachFirebirdPlugin(server, firebird);
  EXPECT_EQ(Outsider(File()).Count("select count(*) from plain where name = 'orphan'"), 0);
}

TEST_P(SessionEngine, ALongRequestDoesNotHoldUpAnotherClient) {
  if (GetParam() == tmSingleSession) GTEST_SKIP() << "without threads every request runs in turn";
  Outsider locker(File());
  locker.Lock(1);
  const int32_t id = Exec(client, "update customers set points = 0 where cust_no = 1");  // waits for the lock
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  QztClient other;
  other.Connect("127.0.0.1", server.BoundPort());
  QuickInfo(other);
  double slowest = 0;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    QuickInfo(other);
    slowest = std::max(slowest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  EXPECT_LT(slowest, 250.0);  // the waiting request holds a worker, never the I/O thread
  locker.Unlock();
  EXPECT_EQ(Until(id, {SQLExec, SQLError}).Token, SQLExec);
}

TEST_P(SessionEngine, LimitsAndSessionsThatCannotOpenAreAnsweredWithTheReason) {
  if (GetParam() == tmSingleSession) GTEST_SKIP() << "without threads there are no workers or sessions to make";
  // One worker thread and no queue: the cached idle threads leave first.
  server.Threads().WaitIdle();
  server.Threads().SetMaxIdle(0);
  for (int i = 0; i < 500 && server.Threads().ThreadCount() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  server.Threads().SetLimits(1, 0);
  server.Threads().SetMaxIdle(1);
  Outsider locker(File());
  locker.Lock(1);
  const int32_t waiting = Exec(client, "update customers set points = 0 where cust_no = 1");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int32_t refused = Select("select count(*) from items", -1, 0);
  const Reply busy = Until(refused, {SQLError});
  EXPECT_EQ(busy.F[0], kServerBusyText);
  locker.Unlock();
  EXPECT_EQ(Until(waiting, {SQLExec, SQLError}).Token, SQLExec);
  server.Threads().SetLimits(TThreadCache::kDefaultMaxThreads, TThreadCache::kDefaultMaxQueued);
  server.Threads().SetMaxIdle(server.ThreadCacheSize);

  // A new session cannot be made: the request is answered with the reason and nothing is listed.
  server.Threads().WaitIdle();
  const int before = server.SessionPoolSize();
  const auto supplier = server.ThreadedDBSupplySession;
  server.ThreadedDBSupplySession = [](TClientConnection*, const std::string&, std::unique_ptr<TComponent>&) {
    return TDbResult::Failure("the database will not open");
  };
  QztClient fresh;  // its first request needs a session of its own (persistent) or a second pooled one
  fresh.Connect("127.0.0.1", server.BoundPort());
  locker.Lock(1);
  const int32_t holding = Exec(client, "update customers set points = 0 where cust_no = 1");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int32_t id = fresh.SendFields(SQLSelect2, {"select count(*) from items"s, -1, 0, ""s}, 0);
  EXPECT_EQ(Until(fresh, id, {SQLError}).F[0], "the database will not open");
  locker.Unlock();
  Until(holding, {SQLExec});
  EXPECT_EQ(server.SessionPoolSize(), before);
  server.ThreadedDBSupplySession = supplier;
}

INSTANTIATE_TEST_SUITE_P(Models, SessionEngine,
                         ::testing::Values(tmSingleSession, tmPooledSessions, tmPersistentSessions, tmSmartThreading),
                         ModelName);

}  // namespace
}  // namespace qzt
