// Logins checked against the users file: the file's reader, the check's cache and pause, and QZTServer
// as shipped with LoginCheck=users (desktop, Java and file requests over sockets).
#include "host/login_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "dbplugin/demo_folder.h"
#include "extras/java_client.h"
#include "host/server_process.h"
#include "host/users_file.h"
#include "host/vorn_registry.h"

namespace qzt {
namespace {

namespace fs = std::filesystem;

TEST(UsersFile, ReadsTheLinesItCanAndReportsTheOthers) {
  const std::string hash = TUsersFile::HashPassword("pw");
  const std::string text = "# comment\r\n\nanna:" + hash +
                           ":Admin, pos ,admin\n" +     // roles: lower case, once
                           "bob:" + hash + ":\n" +      // no roles
                           "carl:" + hash + "\n" +      // no roles field
                           "dora:plain-text:admin\n" +  // not a hash
                           ":" + hash + ":admin\n" +    // no name
                           "ed\x01:" + hash + ":\n" +   // a control character
                           "fay:$argon2id$v=19$m=4194304,t=2,p=1$c2FsdA$aGFzaA:\n" +  // 4 GiB to check
                           "bob:" + hash + ":admin";  // a second bob, no newline
  const std::string kNotAHash = " is not an argon2id hash of at most 64 MiB and 4 passes";
  std::vector<std::string> problems;
  const TUsersFile users = TUsersFile::Parse(text, &problems);
  EXPECT_EQ(users.Count(), 2u);
  ASSERT_NE(users.Find("anna"), nullptr);
  EXPECT_EQ(users.Find("anna")->Roles, (std::vector<std::string>{"admin", "pos"}));
  EXPECT_TRUE(users.Find("bob")->HasRole(kAdminRole));
  EXPECT_EQ(users.Find("dora"), nullptr);
  EXPECT_EQ(problems, (std::vector<std::string>{"line 5: not name:hash:roles",
                                                "line 6: the password of dora" + kNotAHash,
                                                "line 7: a user name cannot be empty",
                                                "line 8: a user name cannot hold \":\" or control characters",
                                                "line 9: the password of fay" + kNotAHash,
                                                "line 10: a second line for bob replaces the first"}));
  // What it writes reads back the same.
  const TUsersFile again = TUsersFile::Parse(users.Text(), &problems);
  EXPECT_EQ(again.Text(), users.Text());
  EXPECT_TRUE(TUsersFile::PasswordMatches(again.Find("anna")->Hash, "pw"));
  EXPECT_FALSE(TUsersFile::PasswordMatches(again.Find("anna")->Hash, "pW"));
  EXPECT_FALSE(TUsersFile::PasswordMatches("$argon2id$garbage", "pw"));
  EXPECT_THROW(TUsersFile().Put(TUserEntry{"a:b", hash, {}}), EConvertError);
}

class LoginCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("qzt-logincheck-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  void Save(std::initializer_list<TUserEntry> entries) {
    TUsersFile users;
    for (const TUserEntry& e : entries) users.Put(e);
    users.Save((dir / "QZTServer.users").string());
  }
  fs::path dir;
};

TEST_F(LoginCheckTest, UsersAreCheckedCachedPausedAfterARefusalAndFollowTheFile) {
  Save({{"anna", TUsersFile::HashPassword("right"), {kAdminRole}},
        {"bob", TUsersFile::HashPassword("pw"), {}}});
  TLoginCheck check(TLoginCheckMode::Users, (dir / "QZTServer.users").string());
  TLoginVerdict v = check.Check("anna", "right");
  EXPECT_TRUE(v.Verified);
  EXPECT_TRUE(v.Admin);
  v = check.Check("bob", "pw");
  EXPECT_TRUE(v.Verified);
  EXPECT_FALSE(v.Admin);
  EXPECT_EQ(check.Check("nobody", "pw").Why, "no such user");
  EXPECT_EQ(check.Check("", "").Why, "no such user");
  // A verified user's other password is wrong at once, a user never verified pays a full check, and
  // after any refusal the name waits a moment before its next check, the right password included.
  EXPECT_EQ(check.Check("anna", "wrong").Why, "wrong password");
  EXPECT_EQ(check.Check("anna", "right").Why, "too many attempts; try again in a second");
  std::this_thread::sleep_for(TLoginCheck::kRefusalPause);
  EXPECT_TRUE(check.Check("anna", "right").Verified);
  TLoginCheck fresh(TLoginCheckMode::Users, (dir / "QZTServer.users").string());
  EXPECT_EQ(fresh.Check("bob", "guess").Why, "wrong password");
  EXPECT_EQ(fresh.Check("bob", "pw").Why, "too many attempts; try again in a second");
  EXPECT_TRUE(fresh.Check("anna", "right").Verified);  // another name is not held up
  std::this_thread::sleep_for(TLoginCheck::kRefusalPause);
  EXPECT_TRUE(fresh.Check("bob", "pw").Verified);
  // A changed file counts from the next check: a new password, a user gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a new modification time
  Save({{"anna", TUsersFile::HashPassword("new"), {}}});
  EXPECT_FALSE(check.Check("anna", "right").Verified);
  std::this_thread::sleep_for(TLoginCheck::kRefusalPause);
  v = check.Check("anna", "new");
  EXPECT_TRUE(v.Verified);
  EXPECT_FALSE(v.Admin);
  EXPECT_EQ(check.Check("bob", "pw").Why, "no such user");

  TLoginCheck none(TLoginCheckMode::None, "");
  EXPECT_TRUE(none.Check("anyone", "").Verified);
}

// A new installation: LoginCheck=users and a first admin with a generated password, told once; the users
// file is the owner's alone.
TEST_F(LoginCheckTest, ANewInstallationGetsAFirstAdministrator) {
  TVornRegistry settings("QZTServer", (dir / "QZTServer.ini").string());
  std::vector<std::string> told;
  EnsureLoginSetUp(settings, TSetUp::Start, [&](const std::string& line) { told.push_back(line); });
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(settings.ReadString(kSecuritySection, "LoginCheck", ""), "users");
  const std::string marker = "with password ";
  const size_t at = told[1].find(marker);
  ASSERT_NE(at, std::string::npos) << told[1];
  const std::string password = told[1].substr(at + marker.size(), 20);
  TLoginCheck check(TLoginCheckMode::Users, (dir / "QZTServer.users").string());
  const TLoginVerdict v = check.Check("admin", password);
  EXPECT_TRUE(v.Verified);
  EXPECT_TRUE(v.Admin);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "QZTServer.users").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  told.clear();
  EnsureLoginSetUp(settings, TSetUp::Start, [&](const std::string& line) { told.push_back(line); });
  EXPECT_TRUE(told.empty());  // once only

  // Settings from before logins were checked: their clients go on working, with a warning.
  TVornRegistry older("QZTServer", (dir / "Older.ini").string());
  older.WriteString("Server", "Port", "9000");
  told.clear();
  EnsureLoginSetUp(older, TSetUp::Start, [&](const std::string& line) { told.push_back(line); });
  EXPECT_EQ(older.ReadString(kSecuritySection, "LoginCheck", ""), "none");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].rfind("Warning: logins are not checked", 0), 0u) << told[0];

  TVornRegistry unknown("QZTServer", (dir / "Other.ini").string());
  unknown.WriteString(kSecuritySection, "LoginCheck", "maybe");
  EXPECT_THROW(TSecuritySettings::From(unknown), EConvertError);
}

// QZTServer as shipped with LoginCheck=users: users added from the command line; a wrong password is
// refused (and the connection closed), Java logins without credentials too; only the admin stores files;
// nobody reads the server's own files.
TEST(SecureServer, LoginsAreCheckedAndOnlyAnAdministratorStoresFiles) {
  const fs::path dir = MakeDemoFolder("qzt-secure");
  const fs::path home = dir / "home", etc = home / "etc";
  fs::create_directories(etc);
  std::ofstream(etc / "QZTServer.ini") << "[ServerAdmin]\nPort=0\n[Security]\nLoginCheck=users\n";
  const std::string server =
      "QZT_HOME=" + home.string() + " QZT_SETTINGS_DIR=" + etc.string() + " " QZT_SERVER;
  for (const std::string& add : {"printf 'boss-pw\\n' | " + server + " --add-user boss --role admin",
                                 "printf 'clerk-pw\\n' | " + server + " --add-user clerk"})
    ASSERT_EQ(std::system((add + " >/dev/null").c_str()), 0) << add;
  EXPECT_NE(std::system((server + " --remove-user ghost 2>/dev/null").c_str()), 0);
  const std::pair<std::string, std::string> clerkLogin{"clerk", "clerk-pw"};
  ServerProcess process(QZT_SERVER, home, "", (dir / "demo.fdb").string(), "LoginTimeoutSeconds=1\n", {},
                        &clerkLogin);
  const uint16_t port = process.Port();

  QztClient wrong;
  wrong.Connect("127.0.0.1", port);
  EXPECT_FALSE(wrong.Login("clerk", "boss-pw", "POS").Verified);
  TVornStringLine line;
  EXPECT_THROW(wrong.Receive(line, 5000), EClientError);    // closed after the refusal
  std::this_thread::sleep_for(TLoginCheck::kRefusalPause);  // clerk's next check waits this long

  // No database work before a login, and no connection lingers without one.
  QztClient anonymous;
  anonymous.Connect("127.0.0.1", port);
  anonymous.SendFields(SQLSelect2, {"select 1 from rdb$database", -1, 0, std::string()});
  ASSERT_TRUE(anonymous.Receive(line, 5000));
  EXPECT_EQ(line.Token(), SQLError);
  EXPECT_NE(line.ReadString().find("Log in first"), std::string::npos);
  EXPECT_THROW(while (anonymous.Receive(line, 5000)){}, EClientError);  // closed after LoginTimeoutSeconds

  // Saying it is a design-time tool admits nobody.
  QztClient designer;
  designer.Connect("127.0.0.1", port);
  EXPECT_FALSE(designer.Login("designer", "", "DesignTime").Verified);

  QztClient java;
  java.Connect("127.0.0.1", port);
  TVornParamList empty;
  java.SendJava(1, kJavaLogin, 0, empty.SaveToJavaString());
  TVornParamList javaAnswer(java.ReceiveJava(5000).Payload, 2);
  EXPECT_FALSE(javaAnswer.RequireParam("Verified").AsBoolean());

  const auto store = [&](QztClient& c, const std::string& name) {
    TVornParamList list;
    list.AddValue(Variant(name));
    list.AddValue(Variant("MZ"));
    c.SendFields(QuickUtilityInfo, {quStoreFile, list.SaveToString()});
    c.SendFields(QuickUtilityInfo, {quServerTime, std::string()});  // answered after the store
    TVornStringLine reply;
    EXPECT_TRUE(c.Receive(reply, 5000));
    reply.ReadInteger();
    TVornParamList answer(reply.ReadString(), 0);
    if (TVornParamItem* error = answer.LookupParam("Error")) {
      c.Receive(reply, 5000);  // the time
      return error->AsString();
    }
    return std::string("stored");
  };
  QztClient clerk, boss;
  clerk.Connect("127.0.0.1", port);
  boss.Connect("127.0.0.1", port);
  ASSERT_TRUE(clerk.Login("clerk", "clerk-pw", "POS").Verified);
  ASSERT_TRUE(boss.Login("boss", "boss-pw", "POS").Verified);
  EXPECT_EQ(store(clerk, "pos.exe"), TVornServerSocket::kFilesNotAdmin);
  EXPECT_FALSE(fs::exists(home / "pos.exe"));
  EXPECT_EQ(store(boss, "pos.exe"), "stored");
  EXPECT_TRUE(fs::exists(home / "pos.exe"));
  for (const char* own : {"Environment.ini", "BusinessObjects.json", "QZTServer", "etc/QZTServer.ini",
                          "etc/QZTServer.users", "server.log"})
    EXPECT_NE(store(boss, own), "stored") << own;
  for (const char* own : {"Environment.ini", "etc/QZTServer.users", "server.log"}) {
    TVornParamList read;
    read.AddValue(Variant(own));
    boss.SendFields(QuickUtilityInfo, {quReadFile, read.SaveToString()});
    ASSERT_TRUE(boss.Receive(line, 5000));
    line.ReadInteger();
    EXPECT_EQ(TVornParamList(line.ReadString(), 0).Items(0).Name, "Error") << own;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qzt
