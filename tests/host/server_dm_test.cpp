/*
 * Tests TServerDM, the host that turns the server's listening on and off against the database
 * named in an Environment.ini. Each test writes that file with both ports given as 0, the session
 * count and the database path, builds a TServerDM on the folder, binds it to loopback and drives
 * it through ToggleServer. The checks then read Running, the Controls it reports, the lines passed
 * to OnLogLine, the user table and its history, and the database health check. Clients are
 * QztClient connections, and the port is read back through BoundPort.
 */
#include "host/server_dm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "client/client.h"
#include "dbplugin/demo_database.h"
#include "dbplugin/demo_folder.h"
#include "dbplugin/firebird_server.h"
#include "platform/environment.h"

namespace qzt {
namespace {

namespace fs = std::filesystem;

TEST(ServerDM, StartsOnceTheDatabaseCanBeReached) {
  const fs::path dir = fs::temp_directory_path() / ("qzt-host-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string db = (dir / "pos.fdb").string();
  // DBSession=2 is the count checked later as both DataBaseSessions and SessionPoolSize, and a
  // blank DBSvrIP selects the embedded engine.
  std::ofstream(dir / "Environment.ini")
      << "[SYSTEM]\nDBDSPort=" << Scramble("0") << "," << Scramble("0")
      << "\nDBSession=2\nDBSvrIP=\nDBPathDB=" << db << "\nDBSvrID=" << Scramble("SYSDBA")
      << "\nDBSvrPW=" << Scramble("masterkey") << "\n";
  std::mutex logLock;  // lines come from the I/O thread too
  std::vector<std::string> log, errors, categories;  // UTF-8
  {
    // The inner block destroys the host before remove_all at the end deletes the folder.
    TServerDM host(dir.string());
    host.SetBindAddress("127.0.0.1");
    host.SetLogSwitch(true);
    // Only lines with a nonzero Category get a category name, so categories can be shorter than
    // log.
    host.OnLogLine = [&](const TLogLine& l) {
      std::lock_guard<std::mutex> lock(logLock);
      log.push_back(l.Text);
      if (l.Error) errors.push_back(l.Text);
      if (l.Category) categories.push_back(LogCategoryName(l.Category));
    };
    const auto lastLine = [&] {  // lines come from the I/O thread too
      std::lock_guard<std::mutex> lock(logLock);
      return log.empty() ? std::string() : log.back();
    };
    EXPECT_FALSE(host.ToggleServer());  // no database yet: listening goes off again
    EXPECT_FALSE(host.Running());
    EXPECT_NE(lastLine().find("pos.fdb"), std::string::npos) << lastLine();  // the reason is in the log

    // A failed first start leaves NeverStarted true, and the socket settings group stays shown.
    EXPECT_TRUE(host.NeverStarted());
    EXPECT_TRUE(host.Controls().SocketGroupBox);

    // Creating the file at the path written in Environment.ini is what lets the next toggle
    // succeed.
    CreateDemoDatabase(db);
    EXPECT_TRUE(host.ToggleServer());  // the retry succeeds
    EXPECT_TRUE(host.Running());
    EXPECT_FALSE(host.NeverStarted());
    const TServerControls running = host.Controls();
    EXPECT_EQ(running.ApplyCaption, "서버 중지");
    EXPECT_EQ(running.StatusBar.rfind("시작 시간: ", 0), 0u) << running.StatusBar;
    EXPECT_EQ(running.ServerDataLabel, db);
    EXPECT_TRUE(running.ServerPicture && !running.SocketGroupBox);
    EXPECT_EQ(host.ServerSocket.DataBaseSessions, 2);
    EXPECT_EQ(host.ServerSocket.SessionPoolSize(), 2);
    // With a blank DBSvrIP, the log names the database as localhost followed by the path.
    EXPECT_EQ(lastLine(), "Using localhost:" + db);

    // A handler's failure is written with the log off, and a client's bytes inside it cannot start a line
    // of their own.
    host.ServerSocket.LogEnabled = false;
    QztClient c;
    c.Connect("127.0.0.1", host.ServerSocket.BoundPort());
    // The first field must parse as an integer but holds a newline, so the parse fails and the
    // expected message shows the newline as a space: '1 Forged line'.
    c.SendFields(LoginReq, {"1\nForged line", "anna", "", "POS", "1.0"});
    const auto logged = [&] {
      std::lock_guard<std::mutex> lock(logLock);
      for (const std::string& l : log)
        if (l.find("Forged line") != std::string::npos) return l;
      return std::string();
    };
    // The handler runs on the server's side, so this polls up to 200 times 10 ms, about 2 s, for
    // the line.
    for (int i = 0; i < 200 && logged().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(logged().find("'1 Forged line' is not a valid integer value (token"), std::string::npos)
        << logged();
    c.Close();
    // Lines carry their category, errors are marked as such.
    host.SetLogSwitch(true);
    QztClient anna;
    anna.Connect("127.0.0.1", host.ServerSocket.BoundPort());
    ASSERT_TRUE(anna.Login("anna", "pw", "POS").Verified);
    TVornStringLine reply;
    anna.SendFields(SQLSelect2, {"select 1 from rdb$database", -1, 0, std::string()});
    anna.Expect(reply, SQLResultSet);
    anna.Close();
    {
      std::lock_guard<std::mutex> lock(logLock);
      EXPECT_NE(std::find(categories.begin(), categories.end(), "select-sql"), categories.end());
      // Over the whole test exactly one line is marked as an error, and it must begin with the
      // general-error prefix.
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].rfind("일반에러: ", 0), 0u) << errors[0];
    }
    const TLogLine line{"Select SQL select 1", lcSelectSQL, false};
    // With true, a number in angle brackets comes first (6 for this line, 3 for an error line) and
    // then the bracketed category; an error line with category 0 is shown as error.
    EXPECT_EQ(FormatLogLine(line, true), "<6>[select-sql] Select SQL select 1");
    EXPECT_EQ(FormatLogLine(TLogLine{"일반에러: x", 0, true}, true), "<3>[error] 일반에러: x");
    EXPECT_NE(FormatLogLine(line, false).find(" [select-sql] Select SQL select 1"), std::string::npos);
    // Stopping clears the data label and hides both the picture and the socket group.
    EXPECT_FALSE(host.ToggleServer());
    EXPECT_FALSE(host.Running());
    const TServerControls stopped = host.Controls();
    EXPECT_EQ(stopped.ApplyCaption, "서버 시작");
    EXPECT_EQ(stopped.Caption, "서버 비활성화");
    EXPECT_EQ(stopped.StatusBar.rfind("중지 시간: ", 0), 0u) << stopped.StatusBar;
    EXPECT_TRUE(stopped.ServerDataLabel.empty());
    EXPECT_FALSE(stopped.ServerPicture || stopped.SocketGroupBox);
    for (int round = 0; round < 2; ++round) {  // started again in this process: the same embedded file
      EXPECT_TRUE(host.ToggleServer());
      EXPECT_EQ(host.ServerSocket.SessionPoolSize(), 2);
      EXPECT_FALSE(host.ToggleServer());
    }
  }
  fs::remove_all(dir);
}

// The user table follows connections and logins; an ended connection moves to the history, which keeps the
// newest 250; a stop with clients connected asks first.
TEST(ServerDM, UsersAndHistoryFollowTheClients) {
  const fs::path dir = fs::temp_directory_path() / ("qzt-dm-users-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string db = (dir / "pos.fdb").string();
  // The database exists before the first toggle, so the start must succeed.
  CreateDemoDatabase(db);
  std::ofstream(dir / "Environment.ini")
      << "[SYSTEM]\nDBDSPort=" << Scramble("0") << "," << Scramble("0")
      << "\nDBSession=1\nDBSvrIP=\nDBPathDB=" << db << "\nDBSvrID=" << Scramble("SYSDBA")
      << "\nDBSvrPW=" << Scramble("masterkey") << "\n";
  {
    TServerDM dm(dir.string());
    dm.SetBindAddress("127.0.0.1");
    ASSERT_TRUE(dm.ToggleServer());
    // Polls up to 500 times 10 ms, 5 s, then evaluates done once more so a condition that turns
    // true at the deadline still counts.
    const auto waitFor = [](const std::function<bool()>& done) {
      for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return done();
    };
    QztClient anna;
    anna.Connect("127.0.0.1", dm.ServerSocket.BoundPort());
    // The fourth login argument shows up in column 4 of the user row, after the address, user name
    // and program.
    ASSERT_TRUE(anna.Login("anna", "pw", "POS", "1.2.3.4").Verified);
    ASSERT_TRUE(waitFor([&] { return !dm.UserList.Users().empty() && dm.UserList.Users()[0][1] == "anna"; }));
    const TGridRow user = dm.UserList.Users()[0];
    EXPECT_EQ(user[0].rfind("127.0.0.1:", 0), 0u) << user[0];
    EXPECT_EQ(user[3], "POS");
    EXPECT_EQ(user[4], "1.2.3.4");

    // Asked, answered No: still running, the client still connected.
    std::string asked;
    // With a client connected, the question callback is asked; returning false keeps the server
    // running, so the toggle reports true.
    EXPECT_TRUE(dm.ToggleServer([&](const std::string& q) {
      asked = q;
      return false;
    }));
    EXPECT_EQ(asked, "접속된 사용자들이 있습니다. \r그래도 종료하시겠습니까?");
    EXPECT_TRUE(dm.Running());

    anna.Close();
    // Closing the client removes its row from the users and adds one row to the history.
    ASSERT_TRUE(waitFor([&] { return dm.UserList.Users().empty() && dm.UserList.History().size() == 1; }));
    EXPECT_EQ(dm.UserList.History()[0][1], "anna");
    // Connections that never log in leave rows without a user name; past 250 the oldest goes.
    for (int i = 0; i < TVorntServerDataSetManager::kHistoryLimit; ++i) {
      QztClient c;
      c.Connect("127.0.0.1", dm.ServerSocket.BoundPort());
      ASSERT_TRUE(waitFor([&] { return dm.UserList.Users().size() == 1; }));
      c.Close();
      ASSERT_TRUE(waitFor([&] { return dm.UserList.Users().empty(); }));
    }
    ASSERT_TRUE(waitFor([&] { return dm.UserList.History().size() == 250; }));
    for (const TGridRow& row : dm.UserList.History()) EXPECT_EQ(row[1], "");  // anna's row went first
    EXPECT_FALSE(dm.ToggleServer());
  }
  fs::remove_all(dir);
}

// Through a Firebird server on loopback: stopped and started twice in one process, and the health check
// sees the database go and come back while the server runs.
TEST(ServerDM, StopsAndStartsOnARemoteDatabase) {
  const fs::path dir = MakeDemoFolder("qzt-dm-remote");
  {
    // The Firebird server lives in this block, so it stops before the folder is removed.
    LocalFirebirdServer fb(dir / "server");
    std::ofstream(dir / "Environment.ini")
        << "[SYSTEM]\nDBDSPort=" << Scramble("0") << "," << Scramble("0")
        << "\nDBSession=2\nDBSvrIP=" << fb.Host() << "\nDBPathDB=" << (dir / "demo.fdb").string()
        << "\nDBSvrID=" << Scramble("SYSDBA") << "\nDBSvrPW=" << Scramble("masterkey") << "\n";
    TServerDM dm(dir.string());
    dm.SetBindAddress("127.0.0.1");
    // Two rounds check that stopping and starting again in one process still reaches the remote
    // database and answers a select.
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(dm.ToggleServer()) << round;
      EXPECT_EQ(dm.Controls().ServerDataLabel, (dir / "demo.fdb").string());
      QztClient c;
      c.Connect("127.0.0.1", dm.ServerSocket.BoundPort());
      TVornStringLine reply;
      c.SendFields(SQLSelect2, {"select count(*) from items", -1, 0, std::string()});
      c.Expect(reply, SQLResultSet);
      c.Close();
      EXPECT_FALSE(dm.ToggleServer());
    }
    ASSERT_TRUE(dm.ToggleServer());
    // DatabaseAnswers follows the database while the server keeps running, as the checks after
    // fb.Stop and fb.Start show.
    EXPECT_TRUE(dm.DatabaseAnswers());
    fb.Stop();
    EXPECT_FALSE(dm.DatabaseAnswers());
    EXPECT_TRUE(dm.Running());
    fb.Start();
    EXPECT_TRUE(dm.DatabaseAnswers());
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qzt
