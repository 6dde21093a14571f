// Reads through real sockets against an embedded demo database, in each threading model: selects, packets
// of kept queries, blob fetches and batch selects. Expected texts are built here by hand from the formats.
#include <zlib.h>

#include <cstring>

#include "services/service_fixture.h"

namespace qzt {
namespace {

// kNull marks a NULL column and kNoValue a column whose value was not sent; the two are never
// interchangeable in the expected texts below.
const std::string kNull = "\x03\x02"s, kNoValue = "\x06\xff\xff\xff\xff\x02"s;

// The twelve columns of KINDS in their select order; each expected row text below lists its values
// in this same order.
const std::string kKindsDefs = Def("ID", 3) + Def("NAME", 1, 20) + Def("SMALL", 2) + Def("BIG", 25) +
                               Def("RATIO", 6) + Def("PRICE", 8) + Def("SOLD_ON", 9) + Def("AT_TIME", 10) +
                               Def("STAMPED", 11) + Def("FLAG", 5) + Def("NOTE", 16) + Def("DATA", 15);

// Row 1 of KINDS up to its blobs: 1, 'abc', 7, 1234567890123, 1.5, 12.34, 2026-12-11, 18:00, 2026-12-11 18:00, true.
const std::string kRow1Head = "1\x02" "abc\x02" "7\x02" "1234567890123\x02"
                              "\x05\x00\x00\x00\x00\x00\x00\xf8\x3f\x02"  // 1.5
                              "\x08\x08\xe2\x01\x00\x00\x00\x00\x00\x02"  // 12.34 as 123400
                              "\x05\x00\x00\x00\x00\xe0\xa3\xe6\x40\x02"  // day 46367
                              "\x05\x00\x00\x00\x00\x00\x00\xe8\x3f\x02"  // 0.75
                              "\x05\x00\x00\x00\x00\xf8\xa3\xe6\x40\x02"  // 46367.75
                              "1\x02"s;
// Row 1's NOTE and DATA values as sent when fetched; the NOTE value alone reappears in the
// compressed case, so NOTE is what soFetchMemos brings and DATA what soFetchBlobs brings.
const std::string kRow1Blobs = "\x06\x05\x00\x00\x00hello\x02" "\x06\x02\x00\x00\x00\x01\xff\x02"s;
// Row 2 holds only its id: the nine other plain columns are NULL, while its two NULL blobs come as
// kNoValue, even when memos and blobs are asked for.
const std::string kRow2 = "2\x02"s + kNull + kNull + kNull + kNull + kNull + kNull + kNull + kNull + kNull +
                          kNoValue + kNoValue + kEnd;

class QueryRequests : public ServiceFixture {};

// AllRows always restarts at the first record, while Rows restarts only when its first argument is
// true and otherwise continues from wherever the cursor was left.
TEST(DBTools, RunsFromTheFirstRowStartOverAndRunsFromTheCursorGoOn) {
  TVornDataSet ds;
  ds.AddFastField("N", ftInteger, 0);
  ds.Open();
  for (int32_t n : {1, 2, 3}) ds.AppendRecord({Variant(n)});
  TVornDBTools tools(nullptr, nullptr, &ds);
  EXPECT_EQ(tools.AllRows(0), "1\x02\x04" "2\x02\x04" "3\x02\x04"s);
  EXPECT_EQ(tools.AllRows(0), "1\x02\x04" "2\x02\x04" "3\x02\x04"s);  // again, though the cursor was at the end
  // Starting over with a count of 2 leaves the cursor on the third record, so the next run without
  // restarting returns just that one record, and the run after it returns kNoRows.
  EXPECT_EQ(tools.Rows(true, 2, 0), "1\x02\x04" "2\x02\x04"s);
  EXPECT_EQ(tools.Rows(false, 5, 0), "3\x02\x04"s);
  EXPECT_EQ(tools.Rows(false, 5, 0), kNoRows);
  // An empty dataset yields kNoRows too, not an empty string.
  ds.EmptyDataSet();
  EXPECT_EQ(tools.AllRows(0), kNoRows);
}

// The output buffer is fixed at 4096 bytes, so any compressed result checked with this helper must
// inflate to no more than that, or uncompress fails and the EXPECT reports it.
std::string Inflate(const std::string& z) {
  std::string out(4096, '\0');
  uLongf size = out.size();
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(z.data()),
                       z.size()),
            Z_OK);
  out.resize(size);
  return out;
}

// A select whose rows pass MaxResultMB ends with the error instead of its rows, whether small rows pass it
// as they are fetched or rows of large blobs as their text is built; the next one is served.
TEST_P(QueryRequests, AResultPastMaxResultMBEndsWithAnError) {
  // The limit is scoped to this test; both selects below run under 2 MB.
  ScopedMaxResultMB limit(2);
  for (const std::string& sql : {ManyRowsSql(3000000), BigTextRowsSql(3000000)}) {
    Select(sql, -1, soFetchMemos | soFetchBlobs);
    Reply r = Next();
    // The field definitions may or may not come before the error depending on where the limit is
    // hit, so one FieldDefs reply is skipped if present before SQLError is required.
    if (r.Token == FieldDefs) r = Next();
    EXPECT_EQ(r.Token, SQLError);
    EXPECT_NE(r.F[0].find("MaxResultMB (2 MB)"), std::string::npos) << r.F[0];
  }
  // The same connection still answers afterwards, and KINDS still holds its two rows.
  EXPECT_EQ(Value("select count(*) from kinds"), "2");
}

TEST_P(QueryRequests, SelectsEncodeEveryFieldType) {
  // A select that matches nothing still answers with handle "0", kNoRows and an uncompressed flag
  // "0".
  const int32_t id = Select("select * from kinds where id = 0", -1, 0);
  Reply r = Rows(kKindsDefs);
  EXPECT_EQ(r.Token, SQLResultSet);
  EXPECT_EQ(r.RequestId, id);
  EXPECT_EQ(r.F[0], "0");
  EXPECT_EQ(r.F[1], kNoRows);
  EXPECT_EQ(r.F[2], "0");

  Select("select * from kinds order by id", -1, soFetchMemos | soFetchBlobs);
  r = Rows(kKindsDefs);
  EXPECT_EQ(r.F[1], kRow1Head + kRow1Blobs + kEnd + kRow2);

  Select("select * from kinds order by id", -1, 0);  // memos and blobs not asked for
  r = Rows(kKindsDefs);
  EXPECT_EQ(r.F[1], kRow1Head + kNoValue + kNoValue + kEnd + kRow2);

  // With soCompress the flag in F[2] turns to "1" and F[1] holds the zlib stream; inflated, it
  // shows NOTE sent and DATA as kNoValue, since only memos were asked for.
  Select("select * from kinds order by id", -1, soFetchMemos | soCompress);
  r = Rows(kKindsDefs);
  EXPECT_EQ(r.F[2], "1");
  EXPECT_EQ(Inflate(r.F[1]), kRow1Head + "\x06\x05\x00\x00\x00hello\x02"s + kNoValue + kEnd + kRow2);

  // A row count of 1 stops after the first row, and the end marker still follows it.
  Select("select id from kinds order by id", 1, 0);  // a count stops the run
  EXPECT_EQ(Rows(Def("ID", 3)).F[1], "1\x02\x04"s);
}

TEST_P(QueryRequests, ErrorsAndDelays) {
  // A select that does not open is answered with the engine's error alone.
  Select("select nothing from nowhere", -1, 0);
  Reply r = Next();
  EXPECT_EQ(r.Token, SQLError);
  EXPECT_NE(r.F[0].find("NOWHERE"), std::string::npos) << r.F[0];

  // Delays are only honoured in pooled sessions; every other model answers the delayed select with
  // the error text alone.
  const bool pooled = Mode() == 1;
  const int32_t id = Select("select id from kinds where id = 2", -1, soDelayed);
  if (!pooled) {
    ExpectError("Delays not supported in Servers Not running in Pooled Sessions");
  } else {
    // In the pooled model the server first echoes the request as DelayAction, with the SQL in F[0]
    // and the options in F[2], and only then sends the field definitions and rows.
    r = Next();
    EXPECT_EQ(r.Token, DelayAction);
    EXPECT_EQ(r.RequestId, id);
    EXPECT_EQ(r.F[0], "select id from kinds where id = 2");
    EXPECT_EQ(r.F[2], std::to_string(soDelayed));
    EXPECT_EQ(Rows(Def("ID", 3)).F[1], "2\x02\x04"s);
  }
}

TEST_P(QueryRequests, ParametersAndDesignTimeCredentialsInField4) {
  TVornParamList params, credentials;
  params.AddTyped("ID", ftInteger, Variant(int32_t{1}));
  credentials.AddTyped("DTUserName", ftString, Variant("designer"));
  credentials.AddTyped("DTPassword", ftString, Variant("secret"));
  // Field 4 carries a prefix, then the parameter list, then a separator and the credentials list;
  // the :ID parameter set to 1 selects row 1.
  Select("select name from kinds where id = :ID", -1, 0,
         "DB\x05"s + params.SaveToString() + "\x02"s + credentials.SaveToString());
  EXPECT_EQ(Rows(Def("NAME", 1, 20)).F[1], "abc\x02\x04"s);
  EXPECT_EQ(WithRecord([](TUserRecord& r) { return r.UserName; }), "designer");
  // The password is read back as DTPassWord, spelled with a different case than the DTPassword
  // that was sent, so this also checks that the stored list is read case-insensitively.
  EXPECT_EQ(WithRecord([](TUserRecord& r) { return r.ParamList.ValueOf("DTPassWord").ToString(); }), "secret");
}

TEST_P(QueryRequests, BlobFetchAndBatchSelect) {
  // The tag 77 comes back as text in F[2], and F[3] holds the same DATA bytes as in kRow1Blobs.
  const int32_t id = Send(StreamRequest, {"kinds"s, "data"s, "where id = 1"s, 77, ""s});
  Reply r = Next();
  EXPECT_EQ(r.Token, StreamRequest);
  EXPECT_EQ(r.RequestId, id);
  EXPECT_EQ(r.F[0], "kinds");
  EXPECT_EQ(r.F[2], "77");
  EXPECT_EQ(r.F[3], "\x01\xff"s);

  // Per-statement parameter lists, in statement order: none for the first statement, ID = 2 for
  // the second. Statements are split on a blank line, and the list is marked with a leading "~".
  TVornParamList perStatement, second;
  perStatement.AddValue(Variant(""));
  second.AddTyped("ID", ftInteger, Variant(int32_t{2}));
  perStatement.AddValue(Variant(second.SaveToString()));
  Send(ArgusSQL, {"~"s + perStatement.SaveToString(), "select id from kinds\r\n\r\nselect id from kinds where id = :ID"s,
                  -1, static_cast<int32_t>(soFetchMemos | soFetchBlobs)});
  r = Rows(Def("ID", 3) + Def("SQL", 16) + Def("DataSet", 15));
  ASSERT_EQ(r.Token, SQLResultSet);
  const std::string& rows = r.F[1];
  // An rfind at position 0 only tests a prefix: the first row starts with id 1 and the first
  // statement's text.
  EXPECT_EQ(rows.rfind("1\x02\x06\x14\x00\x00\x00select id from kinds\x02\x06"s, 0), 0u) << rows;
  // The second statement's dataset holds its one row.
  TVornDataSet nested;
  // "where id = :ID" plus its two following bytes is 16 bytes, so the dataset's 4-byte length
  // (read in host byte order) sits at at + 16 and the dataset itself starts at at + 20.
  const size_t at = rows.find("where id = :ID\x02\x06"s);
  ASSERT_NE(at, std::string::npos);
  int32_t length = 0;
  std::memcpy(&length, rows.data() + at + 16, 4);
  nested.LoadFromStreamWithFields(std::string_view(rows).substr(at + 20, length));
  EXPECT_EQ(nested.RecordCount(), 1);
  EXPECT_EQ(nested.FieldByName("ID").AsInteger(), 2);
}

// Kept queries exist on persistent sessions: the persistent model, and smart threading for a client
// that received a persistent session at login.
class KeptQueries : public QueryRequests {
 protected:
  // Under smart threading a client has a persistent session only after a login, so these hooks
  // hand it one and accept any credentials before the login is made.
  void SetUp() override {
    QueryRequests::SetUp();
    if (GetParam() != tmSmartThreading) return;
    server.OnAssignPersistentSession = [this](TVornServerSocket&, TUserRecord& c, const std::string&,
                                              const std::string&, std::unique_ptr<TComponent>& session, bool& verified) {
      server.ThreadedDBSupplySession(c.Connection.get(), "", session);
      verified = true;
    };
    server.OnClientAuthenticate = [](TVornServerSocket&, TUserRecord&, const std::string&, const std::string&,
                                     const std::string&, TVornParamList&, bool& verified, std::unique_ptr<TComponent>&) {
      verified = true;
    };
    ASSERT_TRUE(client.Login("keeper", "pw", "POS").Verified);
  }
  // The kept query is addressed by its handle, passed as the request id; the reply comes back
  // under that id.
  Reply Packet(int32_t handle, int32_t rows, TVornSelectSQLOptionSet options = soPackets) {
    Send(SQLGetNextPacket, {0, rows, static_cast<int32_t>(options)}, handle);
    return Next();
  }
};

std::string Ids(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += std::to_string(i) + "\x02\x04"s;
  return s;
}

// Ten rows in packets of three: the first three come with the select, then three more packets,
// with state "-1" while rows remain and "-2" on the one that reaches the end.
TEST_P(KeptQueries, PacketsOfThreeOverTenUntilTheEnd) {
  const std::string ten = "select item_id from items where item_id <= 10 order by item_id";
  const int32_t id = Select(ten, 3, soPackets);
  Reply r = Rows(Def("ITEM_ID", 3));
  EXPECT_EQ(r.F[0], std::to_string(id));
  EXPECT_EQ(r.F[1], Ids(1, 3));
  struct Step {
    int from, to;
    const char* state;
  } steps[] = {{4, 6, "-1"}, {7, 9, "-1"}, {10, 10, "-2"}};
  for (const Step& step : steps) {
    r = Packet(id, 3);
    EXPECT_EQ(r.Token, SQLResultSet);
    EXPECT_EQ(r.RequestId, id);
    EXPECT_EQ(r.F[0], step.state);
    EXPECT_EQ(r.F[1], Ids(step.from, step.to));
  }
  EXPECT_EQ(Packet(id, 3).Token, SQLError);  // released at the end: the entry is gone

  // Asking for every row (-1) still keeps a handle, so the next packet exists and reports "-2"
  // with kNoRows.
  const int32_t all = Select(ten, -1, soPackets);  // every row at once, the handle still kept
  r = Rows(Def("ITEM_ID", 3));
  EXPECT_EQ(r.F[0], std::to_string(all));
  EXPECT_EQ(r.F[1], Ids(1, 10));
  r = Packet(all, 3);
  EXPECT_EQ(r.F[0], "-2");
  EXPECT_EQ(r.F[1], kNoRows);
}

TEST_P(KeptQueries, LocateAndRelease) {
  const int32_t id = Select("select item_id, code from items order by item_id", 2, soPackets);
  Rows(Def("ITEM_ID", 3) + Def("CODE", 1, 20));
  // Unlike Packet, the handle goes in field 0 here; each answer starts at the located row and
  // returns at most two rows.
  const auto locate = [&](const std::string& code, int lo) {
    TVornParamList keys;
    keys.AddTyped("CODE", ftString, Variant(code));
    if (lo >= 0) keys.AddTyped("~LO", ftInteger, Variant(int32_t{lo}));
    Send(SQLGetNextPacketLocate, {id, 2, static_cast<int32_t>(soPackets), keys.SaveToString()});
    return Next();
  };
  // With ~LO present the match ignores case and accepts a prefix ("p100" finds P1000); without it
  // "p1005" finds nothing.
  Reply r = locate("p1005", 1);  // case-insensitive
  EXPECT_EQ(r.F[0], "-1");
  EXPECT_EQ(r.F[1], "6\x02P1005\x02\x04" "7\x02P1006\x02\x04"s);
  EXPECT_EQ(locate("p100", 3).F[1], "1\x02P1000\x02\x04" "2\x02P1001\x02\x04"s);  // and partial
  r = locate("p1005", -1);  // exact: not found
  EXPECT_EQ(r.F[0], "-1");
  EXPECT_EQ(r.F[1], kNoRows);

  // A second field of 1 only closes the dataset; the handle then answers "-2" with no rows. A
  // second field of 0 frees the entry, after which the handle is an error.
  Send(SQLPacketQueryFree, {0, 1}, id);  // close only: the entry stays, its dataset closed
  r = Packet(id, 2);
  EXPECT_EQ(r.F[0], "-2");
  EXPECT_EQ(r.F[1], kNoRows);
  const int32_t second = Select("select item_id from items order by item_id", 1, soPackets);
  Rows(Def("ITEM_ID", 3));
  Send(SQLPacketQueryFree, {0, 0}, second);  // freed: nothing is answered, the entry is gone
  EXPECT_EQ(Packet(second, 1).Token, SQLError);
}

INSTANTIATE_TEST_SUITE_P(Persistent, KeptQueries, ::testing::Values(tmPersistentSessions, tmSmartThreading),
                         [](const ::testing::TestParamInfo<TVornThreadModel>& info) {
                           return std::string(info.param == tmSmartThreading ? "SmartThreading" : "Persistent");
                         });

// Without a persistent session there is nothing kept: packets are refused, releases ignored.
class NoKeptQueries : public QueryRequests {};

TEST_P(NoKeptQueries, PacketsAreRefusedAndReleasesIgnored) {
  // Freeing a handle that does not exist sends no answer, so the next reply belongs to the packet
  // request.
  Send(SQLPacketQueryFree, {0, 0}, 5);
  Send(SQLGetNextPacket, {0, 3, static_cast<int32_t>(soPackets)}, 5);
  ExpectError("Server Problem: VornServer.DataSet Property is unassigned.");  // the first reply there is
  const int32_t id = Select("select item_id from items where item_id = 1", 3, soPackets);
  Reply r = Rows(Def("ITEM_ID", 3));
  // Without a kept query the select returns handle "0", and asking for a packet under its id reads
  // the unassigned server DataSet instead.
  EXPECT_EQ(r.F[0], "0");  // no handle: the query is not kept
  Send(SQLGetNextPacket, {0, 3, static_cast<int32_t>(soPackets)}, id);
  ExpectError("Server Problem: VornServer.DataSet Property is unassigned.");
}

TEST_P(NoKeptQueries, LegacyReadsOfTheServerDataSet) {
  // FieldDefs and SQLResultSet sent by the client read server.DataSet directly; setting it to null
  // turns the same request into an error.
  if (GetParam() != tmSingleSession) GTEST_SKIP() << "the legacy reads are the same in every model";
  Send(FieldDefs, {"ignored"s});
  EXPECT_EQ(Next().Token, FieldDefs);
  Send(SQLResultSet, {"ignored"s});
  Reply r = Next();
  EXPECT_EQ(r.Token, SQLResultSet);
  EXPECT_EQ(r.F[1], kNoRows);  // the closed query holds no rows
  server.DataSet = nullptr;
  Send(SQLResultSet, {"ignored"s});
  ExpectError("Server Problem: VornServer.DataSet Property is unassigned.");
}

INSTANTIATE_TEST_SUITE_P(Other, NoKeptQueries, ::testing::Values(tmSingleSession, tmPooledSessions),
                         [](const ::testing::TestParamInfo<TVornThreadModel>& info) {
                           return std::string(info.param == tmSingleSession ? "SingleSession" : "Pooled");
                         });

// The base tests run in all four threading models; the kept and not-kept tests split them by
// whether sessions persist.
INSTANTIATE_TEST_SUITE_P(Models, QueryRequests,
                         ::testing::Values(tmSingleSession, tmPooledSessions, tmPersistentSessions, tmSmartThreading),
                         ModelName);

}  // namespace
}  // namespace qzt
