// QuickUtilityInfo sub-requests, including the files kept inside the program folder.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "server_fixture.h"

namespace qzt {
namespace {

namespace fs = std::filesystem;
using test::ServerFixture;
using test::WaitFor;

// Gives each test an empty program folder of its own, named after the process id and placed under
// the system temp folder, plus one connected client.
class UtilityTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    folder = fs::temp_directory_path() / ("qzt-utility-" + std::to_string(::getpid()));
    // Removing it first clears whatever an earlier run with the same process id left.
    fs::remove_all(folder);
    fs::create_directories(folder);
    server.ProgramFolder = folder.string();
    client = Connect();
  }
  void TearDown() override { fs::remove_all(folder); }
  // Sends sub-code `sub` with `list`; returns the answer's list text, or nothing within `wait` ms.
  std::optional<std::string> Ask(int32_t sub, const TVornParamList& list, int wait = 3000) {
    // The request id is 50 plus the sub-code. The reply must carry QuickUtilityInfo and the same
    // sub-code, since ReadInteger consumes that field before the list text. No reply within wait
    // gives an empty result, which is how a successful store shows.
    TVornStringLine l = Line(QuickUtilityInfo, 50 + sub);
    l.AddField(sub);
    l.AddField(list.SaveToString());
    client->Send(l);
    TVornStringLine reply;
    if (!client->Receive(reply, wait)) return std::nullopt;
    EXPECT_EQ(reply.Token(), QuickUtilityInfo);
    EXPECT_EQ(reply.ReadInteger(), sub);
    return reply.ReadString();
  }
  fs::path folder;
  std::unique_ptr<QztClient> client;
};

// Sub-code 0 answers the connection count: 2, with other. Sub-code 5 answers four items, where
// item 2 is the threading model and item 3 is text built from the count and the model's name.
// Sub-code 20 gives the server time, which must agree with Now() within 1.0/24/60.
TEST_F(UtilityTest, CountsSummaryAndTime) {
  auto other = Connect();
  ASSERT_TRUE(WaitFor([&] { return server.Users().Count() == 2; }));
  EXPECT_EQ(TVornParamList(*Ask(0, {}), 0).Items(0).AsInteger(), 2);
  server.ThreadingModel = tmPooledSessions;
  TVornParamList summary(*Ask(5, {}), 0);
  ASSERT_EQ(summary.Count(), 4);
  EXPECT_EQ(summary.Items(2).AsInteger(), tmPooledSessions);
  EXPECT_EQ(summary.Items(3).AsString(), "2 users connected using  Pooled Sessions");
  const TDateTime now = TVornParamList(*Ask(20, {}), 0).Items(0).AsDateTime();
  EXPECT_NEAR(now, Now(), 1.0 / 24 / 60);
}

// Reading needs a verified login, storing an administrator (the login check's admin role, or a trusted
// address); a refused store leaves the file as it was.
TEST_F(UtilityTest, FilesAreReadByVerifiedLoginsAndStoredByAdministrators) {
  std::ofstream(folder / "secret.txt") << "kept";
  // Everyone but "nobody" is verified, and only "boss" is an administrator.
  server.CheckCredentials = [](const std::string& user, const std::string&) {
    return TLoginVerdict{user != "nobody", user == "boss", ""};
  };
  TVornParamList store;
  store.AddValue(Variant("patcher.exe"));
  store.AddValue(Variant("MZ from someone"));
  TVornParamList read;
  read.AddValue(Variant("secret.txt"));
  // No answer within 300 ms counts as stored; a refusal comes back as "Error".
  const auto storeError = [&] {
    const auto answer = Ask(9, store, 300);
    return answer ? TVornParamList(*answer, 0).RequireParam("Error").AsString() : std::string("stored");
  };
  // A refused read answers with an item named "Error" first; a granted one answers with the file
  // contents.
  const auto readBack = [&] {
    TVornParamList got(*Ask(16, read), 0);
    return got.Items(0).Name == "Error" ? std::string("refused") : got.Items(0).AsString();
  };

  const std::string notAdmin = TVornServerSocket::kFilesNotAdmin;
  // Traced: unlogged, both are refused. After nobody's failed login, storing is still refused.
  // clerk can read "kept" but not store, so no file appears. boss stores, and the file appears
  // shortly after.
  EXPECT_EQ(storeError(), notAdmin);  // not logged in
  EXPECT_EQ(readBack(), "refused");
  EXPECT_TRUE(Logged(TVornServerSocket::kFilesNotLoggedIn));
  EXPECT_FALSE(client->Login("nobody", "x", "POS").Verified);
  EXPECT_EQ(storeError(), notAdmin);
  ASSERT_TRUE(client->Login("clerk", "x", "POS").Verified);
  EXPECT_EQ(readBack(), "kept");
  EXPECT_EQ(storeError(), notAdmin);
  EXPECT_FALSE(fs::exists(folder / "patcher.exe"));
  EXPECT_TRUE(Logged("storing files needs an administrator"));
  ASSERT_TRUE(client->Login("boss", "x", "POS").Verified);
  EXPECT_EQ(storeError(), "stored");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(folder / "patcher.exe"); }));

  auto anonymous = Connect();
  // The swap puts a fresh, unlogged connection behind Ask, so only the trusted pattern lets it
  // read.
  client.swap(anonymous);
  server.TrustedAddresses = {"127.0.0.*"};  // a trusted address needs no login
  EXPECT_EQ(readBack(), "kept");
  // "kept" is 4 bytes and "MZ from someone" is 15, both over 3, so the read and the store are
  // refused with those sizes in the messages.
  server.FileSizeLimit = 3;  // a larger file is refused, not read nor stored
  EXPECT_EQ(TVornParamList(*Ask(16, read), 0).Items(0).Name, "Error");
  EXPECT_TRUE(Logged("has 4 bytes, over the limit of 3"));
  EXPECT_EQ(storeError(), "Store file: 15 bytes, over the limit of 3");
}

TEST_F(UtilityTest, StoresAndReadsFilesInsideTheProgramFolder) {
  server.TrustedAddresses = {"127.0.0.1"};
  TVornParamList store;
  store.AddValue(Variant("sub\\dir/report.txt"));
  // The blob is 10 bytes, "contents" plus a zero byte and 0xFF, and must read back byte for byte.
  store.AddTyped("Data", ftBlob, Variant(std::string("contents\0\xFF", 10)));
  EXPECT_FALSE(Ask(9, store, 300));  // stored; no answer
  // The backslash in the stored name acts as a folder separator, and the missing folders sub and
  // dir are created.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(folder / "sub/dir/report.txt"); }));
  TVornParamList read;
  read.AddValue(Variant("sub/dir/report.txt"));
  TVornParamList got(*Ask(16, read), 0);
  EXPECT_EQ(got.Items(0).AsString(), std::string("contents\0\xFF", 10));

  TVornParamList missing;
  missing.AddValue(Variant("nothing.txt"));
  EXPECT_EQ(TVornParamList(*Ask(16, missing), 0).Items(0).Name, "Error");
  // A request naming no file is refused with "No file".
  EXPECT_EQ(TVornParamList(*Ask(16, {}), 0).RequireParam("Error").AsString(), "No file");
}

// The server's own files are neither read nor written by any client, a trusted one included: settings,
// the database, locks, logs, users, libraries, hidden names, and the paths and names the host gives.
TEST_F(UtilityTest, TheServersOwnFilesAreNeitherReadNorWritten) {
  // Each name gets known contents, then a trusted client reads and stores it. Both must be
  // answered with "Error", and the file must keep its contents. Case is ignored ("Environment.ini"
  // against "environment.ini"), and "QZTServer" and "data\\shop.db" match the full paths in
  // ServerFilePaths.
  server.TrustedAddresses = {"127.0.0.1"};
  server.ServerFilePaths = {(folder / "QZTServer").string(), (folder / "data" / "shop.db").string()};
  server.ServerFileNames = {"environment.ini", "businessobjects.json"};
  fs::create_directories(folder / "data");
  for (const char* name : {"Environment.ini", "QZTServer.INI", "BusinessObjects.JSON", "demo.fdb",
                           "sub/old.GBK", "qzt-QZTServer.lock", "server.log", "QZTServer.users",
                           "libfbclient.so.2", ".hidden", "sub/.x/y.txt", "QZTServer", "data\\shop.db"}) {
    const std::string original = std::string("original of ") + name;
    fs::path file = folder / name;
    // On disk the backslash name is written as data/shop.db, the path given in ServerFilePaths,
    // while the request still sends the backslash.
    if (std::string(name).find('\\') != std::string::npos) file = folder / "data" / "shop.db";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << original;
    TVornParamList read;
    read.AddValue(Variant(name));
    EXPECT_EQ(TVornParamList(*Ask(16, read), 0).Items(0).Name, "Error") << name;
    TVornParamList store;
    store.AddValue(Variant(name));
    store.AddValue(Variant("overwritten"));
    // Unlike a granted store, a refused one is answered, so an answer must arrive.
    const auto answer = Ask(9, store);
    ASSERT_TRUE(answer) << name;
    EXPECT_NE(TVornParamList(*answer, 0).LookupParam("Error"), nullptr) << name;
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), original) << name;
  }
  EXPECT_TRUE(Logged("is one of the server's own files"));
}

// A store replaces the file whole: a client reading it meanwhile gets the old contents or the new, never
// a mixture or a part.
TEST_F(UtilityTest, AStoreIsAtomicUnderAConcurrentReader) {
  server.TrustedAddresses = {"127.0.0.1"};
  // The two contents differ in length and letter, so no part or mix of them equals either. The
  // reader loops on its own connection while 40 stores alternate them, and a read matching neither
  // counts as torn.
  const std::string a(1 << 20, 'a'), b((1 << 20) + 4096, 'b');
  std::ofstream(folder / "menu.dat") << a;
  auto reader = Connect();
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread readLoop([&] {
    TVornParamList read;
    read.AddValue(Variant("menu.dat"));
    while (!done) {
      TVornStringLine l = Line(QuickUtilityInfo, 1);
      l.AddField(quReadFile);
      l.AddField(read.SaveToString());
      reader->Send(l);
      TVornStringLine reply;
      // A reply missing for 10 s ends the loop, so the join below cannot hang.
      if (!reader->Receive(reply, 10000)) break;
      reply.ReadInteger();
      const std::string got = TVornParamList(reply.ReadString(), 0).Items(0).AsString();
      ++reads;
      if (got != a && got != b) ++torn;
    }
  });
  for (int i = 0; i < 40; ++i) {
    TVornParamList store;
    store.AddValue(Variant("menu.dat"));
    store.AddTyped("Data", ftBlob, Variant(i % 2 ? a : b));
    EXPECT_FALSE(Ask(9, store, 50));
  }
  // More than 20 reads must finish before the reader stops, so the torn count covers a fair number
  // of reads.
  ASSERT_TRUE(WaitFor([&] { return reads > 20; }));
  done = true;
  readLoop.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}

// The largest file a frame can carry, far over the backlog limit, arrives whole; one that would need a
// larger frame is refused.
TEST_F(UtilityTest, AReplyLargerThanTheBacklogLimitIsDeliveredWhole) {
  server.SendQueueLimit = 8 << 20;
  ASSERT_TRUE(client->Login("anna", "", "POS").Verified);
  // The file is 1024 bytes under MaxFrameLength, which leaves room for the rest of the reply in
  // one frame.
  std::string big(MaxFrameLength - 1024, '\0');
  // Each 4096-byte block starts with its block number, cut to a char, so blocks arriving out of
  // order would fail the comparison.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
  std::ofstream(folder / "big.bin", std::ios::binary)
      .write(big.data(), static_cast<std::streamsize>(big.size()));
  TVornParamList read;
  read.AddValue(Variant("big.bin"));
  auto answer = Ask(16, read, 60000);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(TVornParamList(*answer, 0).Items(0).AsString() == big);

  // At MaxFrameLength bytes the contents alone fill a frame, so the reply cannot fit and the read
  // is answered with "Error".
  big.resize(MaxFrameLength);
  std::ofstream(folder / "big.bin", std::ios::binary | std::ios::trunc)
      .write(big.data(), static_cast<std::streamsize>(big.size()));
  answer = Ask(16, read, 60000);
  ASSERT_TRUE(answer);
  EXPECT_EQ(TVornParamList(*answer, 0).Items(0).Name, "Error");
}

// Unsent replies of all connections share one budget: 200 clients that ask for a 10 MB file each and
// never read hold about the budget, not 200 files; the largest backlogs are closed and logged.
TEST_F(UtilityTest, UnsentRepliesOfAllConnectionsShareOneBudget) {
  // 200 readers of a 10 MiB file would want about 2000 MiB queued, against a 32 MiB budget. The
  // fixed seed makes the contents the same on every run. unsent sums QueuedBytes over all
  // connections, and the peak is taken after each request and for about 500 ms after the last.
  constexpr size_t kBudget = 32 << 20, kFile = 10 << 20;
  server.SendBudget = kBudget;
  std::string file(kFile, '\0');
  std::mt19937 rng(7);
  for (char& c : file) c = static_cast<char>(rng());
  std::ofstream(folder / "big.bin", std::ios::binary)
      .write(file.data(), static_cast<std::streamsize>(file.size()));
  TVornParamList read;
  read.AddValue(Variant("big.bin"));
  const auto unsent = [&] {
    size_t total = 0;
    for (const ConnectionPtr& c : server.Connections()) total += c->QueuedBytes();
    return total;
  };
  std::vector<std::unique_ptr<QztClient>> idle;
  size_t most = 0;
  for (int i = 0; i < 200; ++i) {
    auto c = Connect();
    ASSERT_TRUE(c->Login("reader" + std::to_string(i), "", "POS").Verified);
    TVornStringLine l = Line(QuickUtilityInfo, 66);
    l.AddField(16);
    l.AddField(read.SaveToString());
    c->Send(l);
    idle.push_back(std::move(c));
    most = std::max(most, unsent());
  }
  for (int i = 0; i < 50; ++i) {
    most = std::max(most, unsent());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Replies being made when the budget is passed still arrive: a few files over it at most.
  EXPECT_LT(most, kBudget + 3 * kFile);
  // The log gives the budget in bytes: 32 << 20, which is 33554432.
  EXPECT_TRUE(Logged("over the budget of " + std::to_string(kBudget)));
  // Closing the largest backlogs leaves fewer than 20 of the 201 connections, client included.
  EXPECT_LT(server.Connections().size(), size_t{20});
  // Once the idle clients have gone, a reader gets the whole file.
  idle.clear();
  // Destroying the idle clients closes their connections, and their queued bytes drain to zero
  // before the fresh read.
  EXPECT_TRUE(WaitFor([&] { return unsent() == 0; }));
  EXPECT_TRUE(client->Login("anna", "", "POS").Verified);
  EXPECT_EQ(TVornParamList(*Ask(16, read, 10000), 0).Items(0).AsString().size(), kFile);
}

TEST_F(UtilityTest, ARequestArrivingWithThePeersCloseIsNotRun) {
  ASSERT_TRUE(client->Login("anna", "", "POS").Verified);
  // The I/O thread is held while the request and the close arrive, so that it reads them together.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The task blocks the I/O thread until release is set. The 50 ms sleep lets it start before
  // anything is sent, and the 100 ms after the close lets the request and the close both arrive.
  std::thread hold([&] { server.RunOnIoThread([&] { released.wait(); }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  TVornParamList store;
  store.AddValue(Variant("late.txt"));
  store.AddValue(Variant("written by a client that had gone"));
  TVornStringLine l = Line(QuickUtilityInfo, 1);
  l.AddField(quStoreFile);
  l.AddField(store.SaveToString());
  client->Send(l);
  client->Close();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  release.set_value();
  hold.join();
  // The user record goes when the connection closes. The store that arrived with the close is
  // dropped, so no file appears.
  ASSERT_TRUE(WaitFor([&] { return server.Users().Count() == 0; }));
  EXPECT_FALSE(fs::exists(folder / "late.txt"));
}

// Each name is absolute, climbs out with ".." or "..\\", uses a drive path, or leads through a
// link to a folder outside. Store and read are both answered with "Error".
TEST_F(UtilityTest, RefusesNamesOutsideTheProgramFolder) {
  ASSERT_TRUE(client->Login("anna", "", "POS").Verified);
  fs::create_directories(folder.parent_path() / "qzt-outside");
  // The link lies inside the folder, so only resolving it shows that its target is outside.
  fs::create_symlink(folder.parent_path() / "qzt-outside", folder / "link");
  for (const char* name : {"/etc/passwd", "../escape.txt", "a/../../escape.txt", "C:\\Windows\\x.txt",
                           "link/inside-the-link.txt", "..\\escape.txt"}) {
    TVornParamList store;
    store.AddValue(Variant(name));
    store.AddValue(Variant("x"));
    auto answer = Ask(9, store);
    ASSERT_TRUE(answer) << name;
    EXPECT_NE(TVornParamList(*answer, 0).LookupParam("Error"), nullptr) << name;
    TVornParamList read;
    read.AddValue(Variant(name));
    EXPECT_EQ(TVornParamList(*Ask(16, read), 0).Items(0).Name, "Error") << name;
  }
  EXPECT_FALSE(fs::exists(folder.parent_path() / "escape.txt"));
  EXPECT_FALSE(fs::exists(folder.parent_path() / "qzt-outside" / "inside-the-link.txt"));
  EXPECT_TRUE(Logged("leaves the program folder"));
  // Removing the program folder deletes the link but not its target, so the outside folder is
  // removed here.
  fs::remove_all(folder.parent_path() / "qzt-outside");
}

// Sub-code 15 sends patcher.exe as "Patcher", or "NoPatchFileFound" when there is none. Sub-code
// 18 asks OnAssignPersistentSession for a session and answers with the request list. Sub-code 17
// drops the session with an empty answer, while "Keep" stays in the record's ParamList.
TEST_F(UtilityTest, PatcherAndPersistentSessions) {
  EXPECT_EQ(TVornParamList(*Ask(15, {}), 0).Items(0).AsString(), "NoPatchFileFound");
  std::ofstream(folder / "patcher.exe", std::ios::binary) << "MZ";
  EXPECT_EQ(TVornParamList(*Ask(15, {}), 0).RequireParam("Patcher").AsString(), "MZ");

  class Session : public TComponent {};
  bool made = false;
  server.OnAssignPersistentSession = [&](TVornServerSocket&, TUserRecord&, const std::string&, const std::string&,
                                         std::unique_ptr<TComponent>& session, bool& verified) {
    session = std::make_unique<Session>();
    verified = made = true;
  };
  TVornParamList request;
  request.PutValue("Keep", Variant("me"));
  EXPECT_EQ(TVornParamList(*Ask(18, request), 0).RequireParam("Keep").AsString(), "me");
  EXPECT_TRUE(made);
  // Only the fixture's connection exists, so its record is item 0.
  ASSERT_TRUE(WaitFor([&] { return server.Users().Count() == 1; }));
  EXPECT_TRUE(server.Users().Items(0)->HasPersistentSession());
  EXPECT_EQ(*Ask(17, request), "");
  EXPECT_FALSE(server.Users().Items(0)->HasPersistentSession());
  EXPECT_EQ(server.Users().Items(0)->ParamList.RequireParam("Keep").AsString(), "me");

  // A throwing handler is answered with an AsyncException of a fixed text, not the handler's
  // message.
  server.OnAssignPersistentSession = [](TVornServerSocket&, TUserRecord&, const std::string&, const std::string&,
                                        std::unique_ptr<TComponent>&, bool&) { throw Exception("no database"); };
  // Sent by hand with an empty list, since the reply is an AsyncException, not the
  // QuickUtilityInfo that Ask checks for.
  TVornStringLine l = Line(QuickUtilityInfo, 1);
  l.AddField(18);
  l.AddField("");
  client->Send(l);
  TVornStringLine reply;
  client->Expect(reply, AsyncException);
  EXPECT_EQ(TVornParamList(reply.ReadString(), 0).Items(0).AsString(), "Unable to create PersistentSession");
}

}  // namespace
}  // namespace qzt
