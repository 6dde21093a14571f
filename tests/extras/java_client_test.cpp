// Java clients through sockets, on the demo database in every threading model.
#include <gtest/gtest.h>

#include <iostream>

#include "extras/client_extras.h"
#include "peak_memory.h"
#include "platform/byte_cursor.h"
#include "services/service_fixture.h"

namespace qzt {
namespace {

// An item's value by name ("" / 0 / false when the list has none).
std::string Str(TVornParamList& list, const char* name) {
  TVornParamItem* item = list.LookupParam(name);
  return item ? item->AsString() : std::string();
}
int32_t Int(TVornParamList& list, const char* name) {
  TVornParamItem* item = list.LookupParam(name);
  return item ? item->AsInteger() : 0;
}
bool Bool(TVornParamList& list, const char* name) {
  TVornParamItem* item = list.LookupParam(name);
  return item && item->AsBoolean();
}

// Tests run once for each threading model passed as the parameter. The client extras and a login
// handler that accepts only the user clerk are set up on the I/O thread.
class JavaClientTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    // Done on the I/O thread, like the OnCodedParamList change in a test below.
    server.RunOnIoThread([this] {
      RegisterClientExtras(server);
      server.OnClientLogin = [](TClientConnection&, const std::string& user, const std::string&,
                                const std::string&, bool& verified) { verified = user == "clerk"; };
    });
  }
  // Serializes the items in Java format. Replies are read back with TVornParamList(payload, 2).
  static std::string List(std::initializer_list<std::pair<const char*, Variant>> items) {
    TVornParamList list;
    for (const auto& [name, value] : items) list.PutValue(name, value);
    return list.SaveToJavaString();
  }
  // Each request takes a new id starting at 101, and the reply must carry it, so a late reply to
  // an earlier request is caught.
  JavaReply Ask(int32_t code, int32_t sub, const std::string& data) {
    const int32_t id = ++requestId;
    client.SendJava(id, code, sub, data);
    JavaReply r = client.ReceiveJava();
    EXPECT_EQ(r.RequestId, id);
    return r;
  }
  JavaReply Database(int32_t sub, const std::string& data) { return Ask(kJavaDatabase, sub, data); }
  // Expects an error reply and returns its Error item.
  static std::string ErrorOf(const JavaReply& r) {
    EXPECT_EQ(r.Code, kJavaErrorReply);
    TVornParamList list(r.Payload, 2);
    return Str(list, "Error");
  }
  // A result list: its column names (descriptors' Name) and its rows as nested lists.
  struct Result {
    std::vector<std::string> Columns;
    std::vector<std::string> RowNames;
    std::vector<TVornParamList> Rows;
  };
  // Item 0, named MetaData, holds one descriptor list of five items per column. The items after it
  // are the rows, named for example Row0 or Field1.
  static Result ResultOf(const JavaReply& r) {
    EXPECT_EQ(r.Code, kJavaResultReply) << r.Payload;
    TVornParamList list(r.Payload, 2);
    Result out;
    TVornParamList meta(list.Items(0).AsString(), 2);
    EXPECT_EQ(list.Items(0).Name, "MetaData");
    for (int i = 0; i < meta.Count(); ++i) {
      TVornParamList d(meta.Items(i).AsString(), 2);
      EXPECT_EQ(d.Count(), 5);
      out.Columns.push_back(Str(d, "Name"));
    }
    for (int i = 1; i < list.Count(); ++i) {
      out.RowNames.push_back(list.Items(i).Name);
      out.Rows.emplace_back(list.Items(i).AsString(), 2);
    }
    return out;
  }

  int32_t requestId = 100;
};

// A verified login is recorded on the server. Table and column listings, statement row counts, and
// selects of all rows or a limited number of rows are checked in turn.
TEST_P(JavaClientTest, LogsInListsSelectsAndExecutes) {
  const JavaReply login = Ask(kJavaLogin, 0, List({{"user", Variant("clerk")}, {"password", Variant("pw")}}));
  ASSERT_EQ(login.Code, kJavaLogin);
  TVornParamList verdict(login.Payload, 2);
  EXPECT_TRUE(Bool(verdict, "Verified"));
  EXPECT_EQ(WithRecord([](TUserRecord& r) { return r.AppName + "/" + r.UserName; }), "JavaClient/clerk");
  EXPECT_TRUE(WithRecord([](TUserRecord& r) { return r.IsJavaClient(); }));
  // The record's JavaClient item holds the code the login arrived with.
  EXPECT_EQ(WithRecord([](TUserRecord& r) { return Int(r.ParamList, "JavaClient"); }), kJavaLogin);

  Result tables = ResultOf(Database(kJavaTables, ""));
  EXPECT_EQ(tables.Columns, (std::vector<std::string>{"TABLE_TYPE", "TABLE_SCHEM", "TABLE_NAME"}));
  std::vector<std::string> names;
  for (auto& row : tables.Rows) names.push_back(Str(row, "Name"));
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_NE(std::find(names.begin(), names.end(), "PLAIN"), names.end());
  EXPECT_EQ(tables.RowNames.front(), "Row0");
  EXPECT_EQ(Str(tables.Rows.front(), "Schema"), "Default_schema");

  Result columns = ResultOf(Database(kJavaColumns, List({{"table", Variant("PLAIN")}})));
  EXPECT_EQ(columns.Columns, (std::vector<std::string>{"JDBC_TYPE", "IS_NULLABLE", "COLUMN_SIZE",
                                                       "COLUMN_SCALE", "COLUMN_NAME"}));
  ASSERT_EQ(columns.Rows.size(), 2u);
  EXPECT_EQ(columns.RowNames, (std::vector<std::string>{"Field1", "Field2"}));
  EXPECT_EQ(Str(columns.Rows[0], "Name"), "ID");
  EXPECT_EQ(Int(columns.Rows[0], "DataType"), 4);
  EXPECT_EQ(Int(columns.Rows[1], "DataType"), 12);

  // Emptying the table first leaves exactly the three rows inserted below.
  JavaReply exec = Database(kJavaExecute, List({{"sql", Variant("delete from plain")}}));
  EXPECT_EQ(exec.Code, kJavaExecReply);
  for (int i = 1; i <= 3; ++i) {
    exec = Database(kJavaExecute, List({{"sql", Variant("insert into plain values (" + std::to_string(i) +
                                                        ", 'n" + std::to_string(i) + "')")}}));
    ASSERT_EQ(exec.Code, kJavaExecReply) << exec.Payload;
    EXPECT_EQ(exec.Payload, std::string("\x01\0\0\0", 4));  // the rows the statement wrote
  }
  // The count is the engine's: no row, one, all three.
  for (const auto& [where, count] : {std::pair{"id = 9", 0}, {"id = 2", 1}, {"id > 0", 3}}) {
    SCOPED_TRACE(where);
    exec = Database(kJavaExecute, List({{"sql", Variant(std::string("update plain set name = name where ") + where)}}));
    ASSERT_EQ(exec.Code, kJavaExecReply) << exec.Payload;
    // The first Int32 of the payload is the row count.
    EXPECT_EQ(ByteCursor(exec.Payload).Int32(), count);
  }
  Result rows = ResultOf(
      Database(kJavaSelect,
               List({{"sql", Variant("select id, name from plain order by id")}, {"rows", Variant(-1)}})));
  EXPECT_EQ(rows.Columns, (std::vector<std::string>{"ID", "NAME"}));
  EXPECT_EQ(rows.RowNames, (std::vector<std::string>{"Row0", "Row1", "Row2"}));
  // Row lists name values by position, FIELD0 and FIELD1, not by column name.
  EXPECT_EQ(Int(rows.Rows[2], "FIELD0"), 3);
  EXPECT_EQ(Str(rows.Rows[2], "FIELD1"), "n3");
  Result two =
      ResultOf(Database(kJavaSelect, List({{"sql", Variant("select id from plain")}, {"rows", Variant(2)}})));
  EXPECT_EQ(two.Rows.size(), 2u);
  // The rows written are in the database for an attachment of its own.
  EXPECT_EQ(Value("select count(*) from plain"), "3");
}

TEST_P(JavaClientTest, ErrorsAndSmallRequests) {
  // The user other is refused. The short keys u, p and a are accepted in the later login, where a
  // sets the application name.
  TVornParamList refused(Ask(kJavaLogin, 0, List({{"u", Variant("other")}, {"p", Variant("pw")}})).Payload,
                         2);
  EXPECT_FALSE(Bool(refused, "Verified"));
  // A desktop client's failure on the same thread is not taken for a later Java request's.
  QztClient desktop;
  desktop.Connect("127.0.0.1", server.BoundPort());
  desktop.SendFields(SQLSelect2, {"select * from no_such_table", -1, 0, std::string()});
  TVornStringLine failed;
  ASSERT_TRUE(desktop.Receive(failed, 5000));
  EXPECT_EQ(failed.Token(), SQLError);
  ASSERT_EQ(
      Ask(kJavaLogin, 0, List({{"u", Variant("clerk")}, {"p", Variant("pw")}, {"a", Variant("Till")}})).Code,
      kJavaLogin);
  EXPECT_EQ(WithRecord([](TUserRecord& r) { return r.AppName; }), "Till");
  const std::string selectError = ErrorOf(
      Database(kJavaSelect, List({{"sql", Variant("select * from no_such_table")}, {"rows", Variant(-1)}})));
  EXPECT_NE(selectError.find("NO_SUCH_TABLE"), std::string::npos) << selectError;
  // The select's error text is also kept in the record's ~JavaError item.
  EXPECT_EQ(WithRecord([](TUserRecord& r) { return Str(r.ParamList, "~JavaError"); }), selectError);
  const std::string execError =
      ErrorOf(Database(kJavaExecute, List({{"sql", Variant("update no_such_table set a = 1")}})));
  EXPECT_NE(execError.find("NO_SUCH_TABLE"), std::string::npos) << execError;
  // Asking for more results when no result is pending is answered with an error.
  EXPECT_EQ(ErrorOf(Database(kJavaMoreResults, "")), "No more results.");

  struct Case {
    // An unknown sub-code such as 9999 is answered like a keep-alive. AutoCommit gets its own
    // reply code and sets JavaAutoCommit in the record.
    int32_t code, sub, replyCode;
  } cases[] = {{kJavaKeepAlive, 0, kJavaKeepAlive},
               {kJavaDatabase, 9999, kJavaKeepAlive},
               {kJavaDatabase, kJavaAutoCommit, kJavaAutoCommitReply}};
  // A reply frame's bytes: Int32 8 + payload length, the request id, the reply code, the payload.
  client.SendJava(77, kJavaKeepAlive, 0, "");
  EXPECT_EQ(client.ReceiveRaw(14), std::string("\x0A\0\0\0\x4D\0\0\0\xF9\x03\0\0OK", 14));
  for (const Case& c : cases) {
    // Every case sends the same one-item list and expects OK back.
    const JavaReply r = Ask(c.code, c.sub, List({{"on", Variant("1")}}));
    EXPECT_EQ(r.Code, c.replyCode);
    EXPECT_EQ(r.Payload, "OK");
  }
  EXPECT_TRUE(WithRecord([](TUserRecord& r) { return Bool(r.ParamList, "JavaAutoCommit"); }));
  const JavaReply end = Database(kJavaCommit, List({{"commit", Variant(true)}}));
  EXPECT_EQ(end.Code, kJavaCommit);
  EXPECT_EQ(end.Payload, "OK");
}

TEST_P(JavaClientTest, CodedListsAndShortMessages) {
  // The handler receives the message id and the decoded list, and whatever it adds comes back in
  // the reply.
  server.RunOnIoThread([this] {
    server.OnCodedParamList = [](TVornServerSocket&, TClientConnection&, int32_t msgId,
                                 TVornParamList& list) { list.PutValue("Seen", Variant(msgId)); };
  });
  // "abcd" cannot be read as a list, so the server answers with the corrupted-message error.
  EXPECT_EQ(ErrorOf(Ask(kJavaCodedListAnswer, 7, "abcd")), "Corrupted java message");
  const JavaReply answer = Ask(kJavaCodedListAnswer, 7, List({{"Item", Variant("x")}}));
  EXPECT_EQ(answer.Code, kJavaCodedList);
  TVornParamList list(answer.Payload, 2);
  EXPECT_EQ(Str(list, "Item"), "x");
  EXPECT_EQ(Int(list, "Seen"), 7);

  // A message shorter than the Java header: nothing is answered and the connection stays.
  client.SendPayload(std::string("\xFD\xFF\xFF\xFF", 4) + std::string(20, '\x01'));
  client.SendPayload(std::string("\xFD\xFF\xFF\xFF", 4));
  EXPECT_EQ(Ask(kJavaKeepAlive, 0, "").Payload, "OK");
}

// A select of 3 million rows past a small MaxResultMB ends with a clear error while it is read (small
// rows stop where they are fetched, rows of large blobs where their list is built); the memory it took
// stays near the limit (unlimited, it grows with every row), and the next select is served.
TEST_P(JavaClientTest, AResultPastMaxResultMBEndsWithAnError) {
  // The 4 MB limit holds only for this test's scope.
  ScopedMaxResultMB limit(4);
  ASSERT_EQ(Ask(kJavaLogin, 0, List({{"user", Variant("clerk")}, {"password", Variant("pw")}})).Code,
            kJavaLogin);
  // Two shapes of result are tried: many small rows, and rows of large text.
  for (const std::string& sql : {ManyRowsSql(3000000), BigTextRowsSql(3000000)}) {
    test::PeakMemory memory;
    // Reset reports whether peak memory can be measured on this platform; otherwise only the error
    // is checked.
    const bool measured = memory.Reset();
    const std::string error =
        ErrorOf(Database(kJavaSelect, List({{"sql", Variant(sql)}, {"rows", Variant(3000000)}})));
    EXPECT_NE(error.find("MaxResultMB (4 MB)"), std::string::npos) << error;
    if (measured) {
      // 48 MiB is twelve times the 4 MB limit, far below what three million unlimited rows would
      // take.
      EXPECT_LT(memory.Growth(), size_t{48} << 20);
    } else {
      std::cout << "(peak memory not measured here)\n";
    }
  }
  // A small select afterwards shows the session still serves requests.
  EXPECT_EQ(ResultOf(Database(kJavaSelect, List({{"sql", Variant(ManyRowsSql(3))}, {"rows", Variant(-1)}})))
                .Rows.size(),
            3u);
}

// ModelName gives each instantiation the name of its threading model.
INSTANTIATE_TEST_SUITE_P(Models, JavaClientTest,
                         ::testing::Values(tmSingleSession, tmPooledSessions, tmPersistentSessions),
                         ModelName);

}  // namespace
}  // namespace qzt
