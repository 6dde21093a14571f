// Client auto-update through sockets: the update list in a temporary user settings folder, program files
// in a temporary program folder, a server with the auto-update registered.
#include "extras/client_update.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "server/server_fixture.h"

namespace qzt::test {
namespace {

namespace fs = std::filesystem;

TEST(ClientVersion, ComparesNumbersInOrder) {
  struct Case {
    const char *list, *client;
    bool newer;
  } cases[] = {
      {"1.0.2.0", "1.0.1.5", true},
      {"1.10", "1.2", true},
      {"1.2", "1.2", false},
      {"1.2.0.0", "1.2", false},
      {"2", "1.9.9.9", true},
      {"1.0.0.0.9", "1.0.0.0", false},  // a fifth part is ignored
      {"1.x.5", "1.0.9", false},
      {"1.0.9", "1.x.5", true},
      {"1..2", "1.0.1", false},  // an empty part ends the reading
      {"99999999999999999999.1", "1.0", false},
      {"4294967295", "4294967294", true},
      {"1.0", "", true},
      {"", "0.0", false},
      {" 1", "0", false},
  };
  // The failure message names the pair, so a failing case can be found in the table.
  for (const Case& c : cases)
    EXPECT_EQ(IsNewerVersion(c.list, c.client), c.newer) << c.list << " over " << c.client;
}

// Each test gets a temporary folder holding program/updates, a user settings folder set through
// the environment, the program folder on the server, a password check, and the auto-update
// registered on the server.
class ClientUpdateTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    // The process id in the folder name keeps test processes that run in parallel apart.
    dir = fs::temp_directory_path() / ("qzt-update-" + std::to_string(::getpid()));
    // Clears any folder left by an earlier run that had the same process id.
    fs::remove_all(dir);
    fs::create_directories(dir / "program" / "updates");
    ::setenv("QZT_USER_SETTINGS_DIR", (dir / "user").c_str(), 1);
    server.ProgramFolder = (dir / "program").string();
    // A password of "right" logs in; anything else is refused and the connection stays open.
    server.OnClientLogin = [](TClientConnection&, const std::string&, const std::string& password,
                              const std::string&, bool& verified) { verified = password == "right"; };
    RegisterClientUpdate(server);
  }
  void TearDown() override {
    ::unsetenv("QZT_USER_SETTINGS_DIR");
    fs::remove_all(dir);
  }
  void WriteProgram(const std::string& name, const std::string& bytes) {
    // Binary mode writes the bytes unchanged. A name may leave the program folder, as
    // "../outside.exe" does, which lands the file directly in dir.
    std::ofstream(dir / "program" / name, std::ios::binary) << bytes;
  }
  // The login line as the client library sends it, with request id 41.
  static TVornStringLine LoginLine(const std::string& password, const std::string& app,
                                   const std::string& version) {
    // Every login line uses request id 41, so the expected replies built by Payload() share it.
    TVornStringLine line = Line(LoginReq, 41);
    line.AddField(2);
    line.AddField("clerk");
    line.AddField(password);
    line.AddField(app);
    line.AddField(version);
    return line;
  }
  // The next message's whole payload.
  static std::string NextPayload(QztClient& c) {
    TVornStringLine line;
    if (!c.Receive(line, 5000)) throw std::runtime_error("no message");
    // FinishLine gives the whole encoded message, so replies are compared byte for byte, header
    // fields included.
    return line.FinishLine();
  }
  // Builds an expected reply with request id 41, adding fields in order. stringType applies to
  // every string field; for example, 3 is used for the program file.
  static std::string Payload(uint8_t token, const std::vector<std::variant<std::string, int32_t>>& fields,
                             uint8_t stringType = 0) {
    TVornStringLine line = Line(token, 41);
    for (const auto& f : fields) {
      if (const auto* s = std::get_if<std::string>(&f))
        line.AddField(*s, stringType);
      else
        line.AddField(std::get<int32_t>(f));
    }
    return line.FinishLine();
  }

  fs::path dir;
};

// An outdated client gets its own login echoed under the StageClientUpdate token, then the program
// file, then two LoginReq replies carrying 1. This is checked both without compression and with
// zlib.
TEST_F(ClientUpdateTest, OutdatedClientGetsStageFileAndTwoAcceptances) {
  // The length 16 is given because the literal holds NUL bytes, which would otherwise end the
  // string early. 70000 filler bytes follow.
  const std::string program = std::string("MZ\x00\x01 new program", 16) + std::string(70000, '\xAB');
  WriteProgram("updates/pos.exe", program);
  // Kiosk is listed first, so the POS entry must be found by name and not by position.
  WriteUpdateList({{"Kiosk", "9.0", "updates/kiosk.exe"}, {"POS", "1.0.2.0", "updates/pos.exe"}});
  // The file goes out around its own bytes, or packed as any reply when the server compresses.
  for (const TVornCompression compression : {acNoCompression, acVornZLib}) {
    server.Compression = compression;
    QztClientOptions options;
    options.Compression = compression;
    auto c = Connect(options);
    TVornStringLine login = LoginLine("right", "pos", "1.0.1.5");  // the name matches ignoring case
    TVornStringLine stage = login;
    stage.SetToken(StageClientUpdate);
    // The stage message is the login line with only its token changed, so its expected bytes are
    // built from a copy of it.
    const std::string expectedStage = stage.FinishLine();
    c->Send(login);
    EXPECT_EQ(NextPayload(*c), expectedStage);
    EXPECT_EQ(NextPayload(*c), Payload(ClientUpdate, {program}, 3));
    EXPECT_EQ(NextPayload(*c), Payload(LoginReq, {1}));
    EXPECT_EQ(NextPayload(*c), Payload(LoginReq, {1}));
  }
  // The finishing line is polled for; once it is there, the loading line is checked without
  // waiting.
  EXPECT_TRUE(WaitFor([&] { return Logged("Finished Loading updates/pos.exe for client update."); }));
  EXPECT_TRUE(Logged("Loading updates/pos.exe for client update."));
}

// In each case the login is answered by a single LoginReq carrying the verified flag and an empty
// string, with no update sent. Some cases also check the log for why nothing was sent.
TEST_F(ClientUpdateTest, CurrentFailedAndUnsendableLoginsCompletePlainly) {
  WriteProgram("updates/pos.exe", "new");
  // The file exists outside the program folder, so the Escape case fails on the path rule and not
  // on a missing file.
  WriteProgram("../outside.exe", "not ours");
  struct Case {
    const char *password, *app, *version;
    bool verified;
    const char* logged;
  } cases[] = {
      {"right", "POS", "1.0.2.0", true, nullptr},  // equal version
      {"right", "POS", "1.0.10", true, nullptr},   // newer than the list
      {"right", "Other", "0.1", true, nullptr},    // not in the list
      {"right", "Dup", "1.5", true, nullptr},      // the first entry of an application decides
      {"right", "POS", "", true, nullptr},         // no version text
      {"wrong", "POS", "1.0", false, nullptr},     // refused: never told about an update
      {"right", "Gone", "1.0", true, "Client update of Gone to 2.0 not sent: no file updates/gone.exe"},
      {"right", "Escape", "1.0", true,
       "Client update of Escape to 2.0 not sent: File name leaves the program folder"},
      {"right", "Absolute", "1.0", true,
       "Client update of Absolute to 2.0 not sent: File name must be relative"},
  };
  // Absolute names the full path of an existing file, so only the rule that names must be relative
  // refuses it. Dup appears twice with different versions.
  WriteUpdateList({{"POS", "1.0.2.0", "updates/pos.exe"},
                   {"Dup", "1.0", "updates/pos.exe"},
                   {"Dup", "9.0", "updates/pos.exe"},
                   {"Gone", "2.0", "updates/gone.exe"},
                   {"Escape", "2.0", "../outside.exe"},
                   {"Absolute", "2.0", (dir / "program" / "updates" / "pos.exe").string()}});
  auto c = Connect();
  // One connection serves every case, so a stray extra message from one case would break the next
  // comparison.
  for (const Case& k : cases) {
    c->Send(*std::make_unique<TVornStringLine>(LoginLine(k.password, k.app, k.version)));
    EXPECT_EQ(NextPayload(*c), Payload(LoginReq, {k.verified ? 1 : 0, std::string()}))
        << k.app << " " << k.version;
    if (k.logged) {
      EXPECT_TRUE(Logged(k.logged)) << k.logged;
    }
  }
}

// When the version text asks for NeedPatcher, the server first answers with QuickUtilityInfo
// sub-code 15 and a patcher list. The stage, the file and the two LoginReq replies follow it.
TEST_F(ClientUpdateTest, NeedPatcherIsAnsweredBeforeTheStage) {
  WriteProgram("updates/pos.exe", "new");
  WriteUpdateList({{"POS", "2", "updates/pos.exe"}});
  TVornParamList items;
  items.PutValue("NeedPatcher", Variant(true));
  for (const bool withPatcher : {false, true}) {
    // The patcher file exists only in the second round, so the first round takes the not-found
    // path.
    if (withPatcher) WriteProgram("patcher.exe", "PATCHER");
    auto c = Connect();
    // The serialized items are appended after the version "1", so the request travels inside the
    // login itself.
    TVornStringLine login = LoginLine("right", "POS", std::string("1\x02", 2) + items.SaveToString());
    c->Send(login);
    TVornStringLine line;
    ASSERT_TRUE(c->Receive(line, 5000));
    ASSERT_EQ(line.Token(), QuickUtilityInfo);
    EXPECT_EQ(line.RequestId(), 41);
    EXPECT_EQ(line.ReadInteger(), 15);
    // The answer's text is read as a parameter list. With the file, its Patcher item holds the
    // file's contents; without it, the first item reads NoPatchFileFound.
    TVornParamList patcher(line.ReadString(), 0);
    if (withPatcher) {
      ASSERT_NE(patcher.LookupParam("Patcher"), nullptr);
      EXPECT_EQ(patcher.LookupParam("Patcher")->AsString(), "PATCHER");
    } else {
      EXPECT_EQ(patcher.Items(0).AsString(), "NoPatchFileFound");
    }
    // The rest of the reply order is the same as in a login without NeedPatcher.
    for (const uint8_t token : {StageClientUpdate, ClientUpdate, LoginReq, LoginReq}) {
      ASSERT_TRUE(c->Receive(line, 5000));
      EXPECT_EQ(line.Token(), token);
    }
  }
}

// Replacing the update list through QuickUtilityInfo needs an administrator and validates each
// entry. The replaced list can be read back over the connection and from storage.
TEST_F(ClientUpdateTest, ListIsReplacedByAnAdministratorAndReadBack) {
  auto c = Connect();
  const auto utility = [&](int32_t sub, const std::string& list) {
    TVornStringLine line = Line(QuickUtilityInfo, 0);
    line.AddField(sub);
    line.AddField(list);
    c->Send(line);
  };
  // Puts the serialized update table as the first value of a parameter list.
  const auto tableList = [](const std::vector<TUpdateEntry>& entries) {
    TVornParamList list;
    list.AddValue(Variant(UpdateTableOf(entries)->SaveToString()));
    return list.SaveToString();
  };
  // Skips the sub-code and returns the answer's Error item, or an empty string when it has none.
  // It returns "no answer" after five seconds of silence.
  const auto errorOf = [&] {
    TVornStringLine line;
    if (!c->Receive(line, 5000)) return std::string("no answer");
    line.ReadInteger();
    TVornParamList answer(line.ReadString(), 0);
    return answer.LookupParam("Error") ? answer.LookupParam("Error")->AsString() : std::string();
  };
  // Only an administrator: a verified login without the admin role is refused too.
  server.CheckCredentials = [](const std::string& user, const std::string&) {
    return TLoginVerdict{true, user == "boss", ""};
  };
  // Sent before any login, so it is refused.
  utility(quReplaceUpdateList, tableList({{"POS", "3", "pos.exe"}}));
  EXPECT_EQ(errorOf(), "replacing it needs an administrator");
  ASSERT_TRUE(c->Login("clerk", "right", "Admin").Verified);
  utility(quReplaceUpdateList, tableList({{"POS", "3", "pos.exe"}}));
  EXPECT_EQ(errorOf(), "replacing it needs an administrator");
  ASSERT_TRUE(c->Login("boss", "right", "Admin").Verified);
  utility(quReplaceUpdateList, tableList({{"POS", "3", "/etc/passwd"}}));
  EXPECT_EQ(errorOf(), "File name must be relative to the program folder: /etc/passwd");
  TVornParamList garbage;
  garbage.AddValue(Variant("not a dataset"));
  utility(quReplaceUpdateList, garbage.SaveToString());
  // Any non-empty error passes, since the text for an unreadable dataset is not fixed here.
  EXPECT_NE(errorOf(), "");
  utility(quReplaceUpdateList, tableList({{"POS", "3", "pos.exe"}, {"Back", "1.1", "sub\\back.exe"}}));
  utility(quUpdateList, "");  // answered after the replacement: one connection's requests keep their order
  TVornStringLine line;
  ASSERT_TRUE(c->Receive(line, 5000));
  EXPECT_EQ(line.ReadInteger(), quUpdateList);
  TVornParamList answer(line.ReadString(), 0);
  const auto table = DataSetFromString(answer.Items(0).AsString());
  const auto entries = UpdateEntriesOf(*table);
  ASSERT_EQ(entries.size(), 2u);  // ordered by application name
  EXPECT_EQ(entries[0].ApplicationName, "Back");
  EXPECT_EQ(entries[0].NewFileName, "sub\\back.exe");
  EXPECT_EQ(entries[1].Version, "3");
  // The stored list, read directly, also holds both entries.
  EXPECT_EQ(ReadUpdateList().size(), 2u);
  EXPECT_TRUE(Logged("Client update list replaced: 2 entries"));
}

// A 24 MiB program must arrive whole while the server's send queue is limited to 1 MiB.
TEST_F(ClientUpdateTest, LargeProgramArrivesWholeOverASmallSendQueue) {
  server.SendQueueLimit = 1 << 20;
  std::string program(24 << 20, '\0');
  // Each byte depends on its index. For example, i = 4096 gives 28673, which is byte 1. Bytes that
  // are lost, repeated or shifted therefore change the contents.
  for (size_t i = 0; i < program.size(); ++i) program[i] = static_cast<char>(i * 7 + i / 4096);
  WriteProgram("big.exe", program);
  WriteUpdateList({{"POS", "2", "big.exe"}});
  auto c = Connect();
  c->Send(*std::make_unique<TVornStringLine>(LoginLine("right", "POS", "1")));
  TVornStringLine line;
  ASSERT_TRUE(c->Receive(line, 5000));
  EXPECT_EQ(line.Token(), StageClientUpdate);
  // Twenty seconds are allowed for the large message.
  ASSERT_TRUE(c->Receive(line, 20000));
  ASSERT_EQ(line.Token(), ClientUpdate);
  // A plain comparison inside EXPECT_TRUE keeps a failure from printing 24 MiB of bytes.
  EXPECT_TRUE(line.ReadStream() == program);
}

}  // namespace
}  // namespace qzt::test
