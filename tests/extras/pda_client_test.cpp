// Hand-held clients through sockets, on the demo database in every threading model: authentication in
// the extended frame, the database requests, a server method, files and the small tokens.
#include <gtest/gtest.h>

#include <fstream>

#include "client/data_list.h"
#include "codec/transforms.h"
#include "extras/client_extras.h"
#include "extras/pda_requests.h"
#include "peak_memory.h"
#include "platform/byte_cursor.h"
#include "services/business_module.h"
#include "services/service_fixture.h"

namespace qzt {
namespace {

std::string Str(TVornParamList& list, const std::string& name) {
  TVornParamItem* item = list.LookupParam(name);
  return item ? item->AsString() : std::string("<none>");
}

// Encodes v with PutInt32, so that the raw 4-byte results and envelope fields read off the socket
// can be compared byte for byte.
std::string Int32Bytes(int32_t v) {
  std::string out;
  PutInt32(out, v);
  return out;
}

// The suite runs once per threading model, and each test gets its own folder under the temp
// directory, named with the process id, as the server's program folder for file requests.
class PdaClientTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    folder = fs::temp_directory_path() / ("qzt-pda-" + std::to_string(::getpid()));
    // Clears anything left under the same name by an earlier run before the folder is recreated
    // empty.
    fs::remove_all(folder);
    fs::create_directories(folder);
    // The server is configured on its IO thread. The "Pda" module's "Names" action selects the
    // rows of plain with id >= LOW and writes their count to the output COUNTED.
    server.RunOnIoThread([this] {
      server.ProgramFolder = folder.string();
      RegisterClientExtras(server);
      server.BusinessObjects->RegisterModule([] {
        auto m = std::make_unique<TVornBusinessModule>("Pda");
        TVornActionItem& names = m->AddAction("Names");
        names.DataSet = std::make_unique<TVornDataSet>();
        names.Params.NewParam(ftInteger, "COUNTED", ptOutput);
        names.OnAction = [](TVornActionItem& self, TVornDataSet* ds, TVornParamList& params) {
          TVornParamList select;
          select.PutValue("LOW", Variant(params.RequireParam("LOW").AsInteger()));
          self.OpenSelect("select id, name from plain where id >= :LOW order by id", select);
          // ds is the action's own DataSet that OpenSelect just filled. With LOW 2 over rows 1..3
          // this gives 2, as the method call test expects.
          params.RequireParam("COUNTED").SetAsInteger(static_cast<int32_t>(ds->RecordCount()));
        };
        return m;
      });
    });
  }
  void TearDown() override {
    ServiceFixture::TearDown();
    fs::remove_all(folder);
  }

  // A request in an extended frame that authenticates anonymously: its result 0, then the envelope.
  PdaReply Ask(int32_t code, const TVornParamList& list, uint8_t token = VornPDAParamList) {
    // An empty first argument with user "pda" and no password part is the anonymous block. The
    // server answers it with a 4-byte result before the envelope, so that result is checked and
    // consumed before ReceivePda.
    const std::string auth = QztClient::PdaAuthBlock("", "pda");
    client.SendPda(token, 1, 2, code, list.SaveToPdaString(), &auth);
    EXPECT_EQ(client.ReceiveRaw(4), Int32Bytes(kPdaAccepted));
    return client.ReceivePda();
  }
  static TVornParamList Items(std::initializer_list<std::pair<const char*, Variant>> items) {
    TVornParamList list;
    for (const auto& [name, value] : items) list.PutValue(name, value);
    return list;
  }
  // The 3 is the same constructor argument the tests use for the nested lists in a reply
  // ("Fields", a row).
  static TVornParamList ListOf(const PdaReply& r) { return TVornParamList(r.Payload, 3); }
  // The rows of the DataList in a reply, each as its values' texts ("NULL" for null).
  static std::vector<std::vector<std::string>> RowsOf(const PdaReply& r) {
    TVornParamList list = ListOf(r);
    std::vector<std::vector<std::string>> rows;
    const std::string bytes = Str(list, "DataList");
    // An empty DataList string yields no rows without being parsed.
    if (bytes.empty()) return rows;
    for (const auto& row : ReadDataList(bytes).Rows) {
      auto& out = rows.emplace_back();
      // The field number of each pair is dropped, and a value with none becomes "NULL".
      for (const auto& [number, value] : row) out.push_back(value ? *value : "NULL");
    }
    return rows;
  }
  // Sends one kPdaExecute list of unnamed statements, a delete followed by three inserts. This
  // leaves exactly (1,'n1'), (2,'n2') and (3,'n3'), which later requests rely on.
  void FillPlain() {
    TVornParamList statements;
    statements.AddValue(Variant("delete from plain"));
    for (int i = 1; i <= 3; ++i)
      statements.AddValue(
          Variant("insert into plain values (" + std::to_string(i) + ", 'n" + std::to_string(i) + "')"));
    const PdaReply r = Ask(kPdaExecute, statements);
    ASSERT_EQ(r.Code, kPdaOk);
    TVornParamList list = ListOf(r);
    EXPECT_EQ(Str(list, "Success"), "Success");
  }

  fs::path folder;
};

TEST_P(PdaClientTest, AuthenticationBlocks) {
  struct Case {
    const char* what;
    std::string block;
    bool askAuth;
    int32_t result;
  } cases[] = {
      {"shorter than its length", "ab", false, kPdaMalformed},
      {"a negative token length", Int32Bytes(-1) + "u", false, kPdaMalformed},
      {"a token longer than the block", Int32Bytes(100) + "abc", false, kPdaMalformed},
      {"nothing after the token", Int32Bytes(2) + "tk", false, kPdaMalformed},
      {"anonymous", QztClient::PdaAuthBlock("", "u"), false, kPdaAccepted},
      {"a clear password", QztClient::PdaAuthBlock("", "u", std::string("app\0\xFFpw\0", 8)), true,
       kPdaBadPassword},
      {"an unknown method", QztClient::PdaAuthBlock("", "u", std::string("app\0\x07", 5)), true,
       kPdaBadPassword},
      {"a digest method and no digest", QztClient::PdaAuthBlock("", "u", std::string("app\0\0", 5)), true,
       kPdaAccepted},
  };
  // Each case uses a fresh connection, because a refused block ends with the server closing it.
  for (const Case& c : cases) {
    QztClient pda;
    pda.Connect("127.0.0.1", server.BoundPort());
    // Asks for the server time with an empty payload. askAuth is passed through so the cases can
    // send a block either with or without it.
    pda.SendPda(VornPDAParamList, 1, 2, kPdaServerTime, "", &c.block, c.askAuth);
    EXPECT_EQ(pda.ReceiveRaw(4), Int32Bytes(c.result)) << c.what;
    if (c.result == kPdaAccepted) {
      const PdaReply r = pda.ReceivePda();
      EXPECT_EQ(r.Code, kPdaOk) << c.what;
      TVornParamList list = ListOf(r);
      // An accepted request gets a real answer: an 8-character PalmServerTime.
      EXPECT_EQ(Str(list, "PalmServerTime").size(), 8u) << c.what;
    } else {
      // Not handled: the dispatch refuses a PDA token and closes the connection.
      TVornStringLine line;
      ASSERT_TRUE(pda.Receive(line, 5000)) << c.what;
      EXPECT_EQ(line.Token(), AsyncException) << c.what;
      EXPECT_TRUE(pda.WaitClosed(5000)) << c.what;
    }
  }
}

// Where passwords are checked and anonymous clients are not allowed, only a block with the right password
// is accepted, and a plain frame (which authenticates nothing) is not served.
TEST_P(PdaClientTest, CheckedPasswordsAdmitNoBlockWithoutOne) {
  // Anonymous clients are turned off in the server and in every PDA plugin found among its
  // plugins. A registration token is always accepted, and a password only when it is "pw".
  server.RunOnIoThread([this] {
    server.AnonymousClients = false;
    for (auto& plugin : server.Plugins())
      if (auto* pda = dynamic_cast<TVornPdaServerPlugin*>(plugin.get())) {
        pda->AllowAnonymousPDAs = false;
        pda->OnPDAValidateRegToken = [](TUserRecord&, const std::string&, bool& accepted) {
          accepted = true;
        };
        pda->OnPDAValidatePassword = [](TUserRecord&, bool& accepted, const std::string& password,
                                        const std::string&) { accepted = password == "pw"; };
      }
  });
  const struct {
    const char* what;
    std::string block;
    bool askAuth;
    int32_t result;
  } cases[] = {
      {"anonymous", QztClient::PdaAuthBlock("", "u"), false, kPdaBadPassword},
      {"asked, ends after the user", QztClient::PdaAuthBlock("", "u"), true, kPdaBadPassword},
      {"asked, ends after the application", QztClient::PdaAuthBlock("", "u", std::string("app\0", 4)), true,
       kPdaBadPassword},
      {"a digest method and no digest", QztClient::PdaAuthBlock("", "u", std::string("app\0\0", 5)), true,
       kPdaBadPassword},
      {"a wrong password", QztClient::PdaAuthBlock("", "u", std::string("app\0\xFFno\0", 8)), true,
       kPdaBadPassword},
      {"the right password", QztClient::PdaAuthBlock("", "u", std::string("app\0\xFFpw\0", 8)), true,
       kPdaAccepted},
  };
  for (const auto& c : cases) {
    QztClient pda;
    pda.Connect("127.0.0.1", server.BoundPort());
    pda.SendPda(VornPDAParamList, 1, 2, kPdaServerTime, "", &c.block, c.askAuth);
    EXPECT_EQ(pda.ReceiveRaw(4), Int32Bytes(c.result)) << c.what;
  }
  // This connection sends no auth block, and it expects no reply to read.
  QztClient plain;
  plain.Connect("127.0.0.1", server.BoundPort());
  plain.SendPda(VornPDAParamList, 1, 2, kPdaExecute,
                Items({{"sql", Variant("update plain set name = 'anonymous'")}}).SaveToPdaString());
  // Gives the server time to run the update if it were going to. A count of 0 afterwards shows the
  // update never ran.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  server.RunOnIoThread([this] { server.AnonymousClients = true; });  // for the fixture's own select
  EXPECT_EQ(Value("select count(*) from plain where name = 'anonymous'"), "0");
}

TEST_P(PdaClientTest, SelectsStatementsAndTheirErrors) {
  FillPlain();
  // A plain frame's request runs but is not answered: the next answer is the extended frame's.
  client.SendPda(VornPDAParamList, 1, 2, kPdaExecute,
                 Items({{"sql", Variant("update plain set name = 'plain' where id = 3")}}).SaveToPdaString());
  // This Ask also flushes the plain frame sent just before it, since the only answer read is its
  // own.
  PdaReply r = Ask(kPdaRows, Items({{"sql", Variant("update plain set name = 'reselect' where id = 1")}}));
  EXPECT_EQ(r.Code, kPdaOk);  // decided by its first word: a statement, though it holds "select"
  EXPECT_EQ(Value("select name from plain where id = 1"), "reselect");
  // Row 3 shows the unanswered plain-frame update still ran, and ran before this request.
  EXPECT_EQ(Value("select name from plain where id = 3"), "plain");

  // With Rowcount 2, the reply holds the nested "Fields" list (name "1" is NAME) and rows named
  // from "1". Row "2" has ID 2, and row "3" is absent.
  r = Ask(kPdaRows,
          Items({{"sql", Variant("select id, name from plain order by id")}, {"Rowcount", Variant(2)}}));
  ASSERT_EQ(r.Code, kPdaOk);
  TVornParamList rows = ListOf(r);
  TVornParamList fields(Str(rows, "Fields"), 3);
  EXPECT_EQ(Str(fields, "1"), "NAME");
  TVornParamList second(Str(rows, "2"), 3);
  EXPECT_EQ(Str(second, "ID"), "2");
  EXPECT_EQ(Str(rows, "3"), "<none>");

  // The reply's parameters are the first row's columns by name. For no rows, the reply is a single
  // "No Data Found" parameter holding one space.
  r = Ask(kPdaSimpleSelect, Items({{"sql", Variant("select name from plain where id = 2")}}));
  TVornParamList first = ListOf(r);
  EXPECT_EQ(Str(first, "NAME"), "n2");
  r = Ask(kPdaSimpleSelect, Items({{"sql", Variant("select name from plain where id = 99")}}));
  TVornParamList none = ListOf(r);
  EXPECT_EQ(Str(none, "No Data Found"), " ");

  r = Ask(kPdaTables, TVornParamList());
  TVornParamList tables = ListOf(r);
  bool plain = false;
  // The table list's order is not relied on: any item equal to "PLAIN" passes.
  for (int i = 0; i < tables.Count(); ++i) plain = plain || tables.Items(i).AsString() == "PLAIN";
  EXPECT_TRUE(plain);
  // Here the column names are keyed from "1" in table order, unlike "Fields" above where "1" is
  // the second column.
  r = Ask(kPdaFields, Items({{"table", Variant("PLAIN")}}));
  TVornParamList columns = ListOf(r);
  EXPECT_EQ(Str(columns, "1") + "," + Str(columns, "2"), "ID,NAME");

  // startRow counts from 1, and maxTotal -1 means no byte limit. Over the 3 rows, starting at 2
  // leaves 2 rows, starting at 5 leaves none, and 90 bytes in total has room for only one row.
  struct Window {
    int32_t rowCount, startRow, maxTotal;
    size_t rows;
  } windows[] = {{10, 1, -1, 3}, {10, 2, -1, 2}, {10, 5, -1, 0}, {-1, 1, 90, 1}};
  for (const Window& w : windows) {
    r = Ask(kPdaSelect, Items({{"sql", Variant("select id, name from plain order by id")},
                               {"rows", Variant(w.rowCount)},
                               {"StartRow", Variant(w.startRow)},
                               {"MaxTotalLength", Variant(w.maxTotal)}}));
    ASSERT_EQ(r.Code, kPdaOk);
    EXPECT_EQ(RowsOf(r).size(), w.rows) << w.startRow << " " << w.maxTotal;
  }
  // A row count of 0 is refused with kPdaDataError and the DataList builder's message.
  r = Ask(kPdaSelect, Items({{"sql", Variant("select id from plain")}, {"rows", Variant(0)}}));
  EXPECT_EQ(r.Code, kPdaDataError);
  TVornParamList zero = ListOf(r);
  EXPECT_EQ(Str(zero, "Error"), "RowCount must be > 0");
  // A failing select gives kPdaDataError with the database's message, which names the table. A
  // failing statement gives kPdaError instead.
  r = Ask(kPdaSelect, Items({{"sql", Variant("select * from no_such_table")}}));
  EXPECT_EQ(r.Code, kPdaDataError);
  TVornParamList missing = ListOf(r);
  EXPECT_NE(Str(missing, "Error").find("NO_SUCH_TABLE"), std::string::npos);
  r = Ask(kPdaExecute, Items({{"sql", Variant("update no_such_table set a = 1")}}));
  EXPECT_EQ(r.Code, kPdaError);
  // A reply over the client's limit goes out empty with code 6.
  WithRecord([](TUserRecord& c) { return c.ReplySizeLimit = 256; });
  r = Ask(kPdaSelect,
          Items({{"sql", Variant("select lpad('', 300, 'x') from plain")}, {"rows", Variant(-1)}}));
  EXPECT_EQ(r.Code, kPdaTooLarge);
  EXPECT_EQ(r.Payload, "");
}

// Rows and DataLists of any row count stop at MaxResultMB with the error (small rows where they are
// fetched, rows of large blobs where their list is built), with the memory they took near the limit;
// the next request is served.
TEST_P(PdaClientTest, ResultsPastMaxResultMBEndWithAnError) {
  // Sets a 2 MB result limit for this test's scope. Each of the two queries goes through both
  // kPdaRows and kPdaSelect with no row limit, giving four requests that must each fail with the
  // limit named.
  ScopedMaxResultMB limit(2);
  for (const std::string& sql : {ManyRowsSql(3000000), BigTextRowsSql(3000000)}) {
    for (const auto& [code, rows] :
         {std::pair{kPdaRows, Items({{"sql", Variant(sql)}, {"Rowcount", Variant(3000000)}})},
          {kPdaSelect, Items({{"sql", Variant(sql)}, {"rows", Variant(-1)}})}}) {
      SCOPED_TRACE(std::to_string(code) + ": " + sql);
      test::PeakMemory memory;
      // Reset reports whether memory can be measured here, and growth is checked only then,
      // against 40 MiB (40 << 20).
      const bool measured = memory.Reset();
      const PdaReply r = Ask(code, rows);
      EXPECT_NE(r.Code, kPdaOk);
      EXPECT_NE(r.Payload.find("MaxResultMB (2 MB)"), std::string::npos);
      if (measured) {
        EXPECT_LT(memory.Growth(), size_t{40} << 20);
      }
    }
  }
  // After four failed results, the same connection still gets a small select answered in full.
  const PdaReply r = Ask(kPdaSelect, Items({{"sql", Variant(ManyRowsSql(3))}, {"rows", Variant(-1)}}));
  EXPECT_EQ(RowsOf(r).size(), 3u);
}

TEST_P(PdaClientTest, ServerMethodsFilesAndSmallTokens) {
  FillPlain();
  // Calls the action registered in SetUp with LOW 2. Its rows come back as a DataList, with ids as
  // 4-byte integers and names with their 0 byte, and COUNTED sits in the same list.
  PdaReply r = Ask(kPdaMethodCall, Items({{"ServerMethod", Variant("Pda.Names")}, {"LOW", Variant(2)}}));
  ASSERT_EQ(r.Code, kPdaOk) << r.Payload;
  EXPECT_EQ(RowsOf(r), (std::vector<std::vector<std::string>>{{Int32Bytes(2), std::string("n2\0", 3)},
                                                              {Int32Bytes(3), std::string("n3\0", 3)}}));
  TVornParamList outputs = ListOf(r);
  EXPECT_EQ(Str(outputs, "COUNTED"), "2");
  // Without ServerMethod, the call fails and the error text comes back as the only value of a
  // one-row DataList.
  r = Ask(kPdaMethodCall, Items({{"LOW", Variant(2)}}));
  EXPECT_EQ(r.Code, kPdaError);
  EXPECT_EQ(RowsOf(r),
            (std::vector<std::vector<std::string>>{{"ServerMethod Param not found" + std::string(1, '\0')}}));
  r = Ask(kPdaMethodList, TVornParamList());
  TVornParamList methods = ListOf(r);
  EXPECT_EQ(Str(methods, "1"), "Pda.Names");

  // Files are read with a password the server accepted or a verified login, stored by an administrator
  // only, and stay inside the program folder.
  r = Ask(kPdaSaveFile, Items({{"name", Variant("sub/f.txt")}, {"data", Variant("hello")}}));
  TVornParamList anonymous = ListOf(r);
  EXPECT_EQ(Str(anonymous, "Error"), "File request refused: the client has not authenticated");
  // Every login is verified, and only "boss" is an administrator. The logins go over the same
  // connection that Ask uses, so later requests carry them.
  server.RunOnIoThread([this] {
    server.CheckCredentials = [](const std::string& user, const std::string&) {
      return TLoginVerdict{true, user == "boss", ""};
    };
  });
  ASSERT_TRUE(client.Login("clerk", "", "Pda").Verified);
  r = Ask(kPdaSaveFile, Items({{"name", Variant("sub/f.txt")}, {"data", Variant("hello")}}));
  TVornParamList notAdmin = ListOf(r);
  EXPECT_EQ(Str(notAdmin, "Error"), TVornServerSocket::kFilesNotAdmin);
  ASSERT_TRUE(client.Login("boss", "", "Pda").Verified);
  r = Ask(kPdaSaveFile, Items({{"name", Variant("sub/f.txt")}, {"data", Variant("hello")}}));
  TVornParamList saved = ListOf(r);
  // "hello" is 5 bytes, and it is stored under sub/ inside the program folder.
  EXPECT_EQ(Str(saved, "Success"), "Size is 5");
  // A backslash path reaches the same file. The content comes back under "FileName".
  r = Ask(kPdaGetFile, Items({{"name", Variant("sub\\f.txt")}}));
  TVornParamList got = ListOf(r);
  EXPECT_EQ(Str(got, "FileName"), "hello");
  // Both a relative path that climbs out of the folder and an absolute path are refused with a
  // "File name" error.
  for (const char* outside : {"../outside.txt", "/etc/passwd"}) {
    r = Ask(kPdaGetFile, Items({{"name", Variant(outside)}}));
    EXPECT_EQ(r.Code, kPdaError) << outside;
    TVornParamList refused = ListOf(r);
    EXPECT_NE(Str(refused, "Error").find("File name"), std::string::npos) << outside;
  }
  r = Ask(kPdaGetFile, Items({{"a", Variant("x")}, {"b", Variant("y")}}));
  TVornParamList wrong = ListOf(r);
  EXPECT_EQ(Str(wrong, "Error"), "File Save Requires 2 Params: FileName and the File as a blob in index 1");
  // A client that has not logged in writes nothing, also in a plain frame (which is not answered).
  QztClient other;
  other.Connect("127.0.0.1", server.BoundPort());
  other.SendPda(VornPDAParamList, 1, 2, kPdaSaveFile,
                Items({{"name", Variant("plain.txt")}, {"data", Variant("x")}}).SaveToPdaString());
  const std::string auth = QztClient::PdaAuthBlock("", "pda");
  // The authenticated time request on the same connection is answered only after the earlier save
  // has been handled, so checking the file afterwards is meaningful.
  other.SendPda(VornPDAParamList, 1, 2, kPdaServerTime, "", &auth);
  other.ReceiveRaw(4);
  EXPECT_EQ(other.ReceivePda().Code, kPdaOk);
  EXPECT_FALSE(fs::exists(folder / "plain.txt"));

  // The envelope's bytes: code, payload length + 2, the compressed and encrypted flags, no payload.
  const std::string auth15 = QztClient::PdaAuthBlock("", "pda");
  // Code 0 with a 15-byte payload gets no payload back. The 14 bytes are the 4-byte result, then
  // kPdaOk, then length 2 (0 + 2), then the two flag bytes, both 0.
  client.SendPda(VornPDAInternal, 1, 2, 0, "fifteen bytes..", &auth15);
  EXPECT_EQ(client.ReceiveRaw(4 + 10),
            Int32Bytes(kPdaAccepted) + Int32Bytes(kPdaOk) + Int32Bytes(2) + std::string(2, '\0'));
  // Registration check values (token 58) and the update and file block requests (59, 60).
  const std::string token = "0123456789abcdef";
  // The expected answer is the token's MD5 in hex with its two 16-character halves swapped.
  const std::string hex = DigestToHex(Md5(token));
  r = Ask(0, TVornParamList(), VornPDAInternal);  // the text is the list: empty, not 16 bytes
  EXPECT_EQ(r.Payload, "");
  client.SendPda(VornPDAInternal, 1, 2, 0, token, &auth);
  client.ReceiveRaw(4);
  EXPECT_EQ(client.ReceivePda().Payload, hex.substr(16) + hex.substr(0, 16));
  // Code 1 answers with four 0 bytes.
  client.SendPda(VornPDAInternal, 1, 2, 1, token, &auth);
  client.ReceiveRaw(4);
  EXPECT_EQ(client.ReceivePda().Payload, std::string(4, '\0'));
  // Sent without an auth block, this reply is 16 raw bytes (-1, -1, 0, 0), with no separate result
  // first.
  client.SendPda(VornPalmUpdateRequest, 1, 1, -1, "");
  EXPECT_EQ(client.ReceiveRaw(16), Int32Bytes(-1) + Int32Bytes(-1) + Int32Bytes(0) + Int32Bytes(0));
  // A file block request is answered with kPdaInvalidRequest.
  r = Ask(0, Items({{"name", Variant("f")}}), VornPdaGetFileRequest);
  EXPECT_EQ(r.Code, kPdaInvalidRequest);
}

// ModelName names each instantiation after its threading model.
INSTANTIATE_TEST_SUITE_P(Models, PdaClientTest,
                         ::testing::Values(tmSingleSession, tmPooledSessions, tmPersistentSessions),
                         ModelName);

}  // namespace
}  // namespace qzt
