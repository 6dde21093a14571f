#include "host/server_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "client/client.h"
#include "dbplugin/demo_database.h"
#include "platform/environment.h"

namespace qzt {
namespace {

namespace fs = std::filesystem;

TEST(ServerHost, StartsOnceTheDatabaseCanBeReached) {
  const fs::path dir = fs::temp_directory_path() / ("qzt-host-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string db = (dir / "pos.fdb").string();
  std::ofstream(dir / "Environment.ini") << "[SYSTEM]\nDBDSPort=" << Scramble("0") << "," << Scramble("0")
                                         << "\nDBSession=2\nDBSvrIP=\nDBPathDB=" << db << "\nDBSvrID="
                                         << Scramble("SYSDBA") << "\nDBSvrPW=" << Scramble("masterkey") << "\n";
  std::mutex logLock;  // lines come from the I/O thread too
  std::vector<std::string> log;
  {
    TServerHost host(dir.string());
    host.Server.BindAddress = "127.0.0.1";
    host.LogEnabled = true;
    host.OnLogLine = [&](const std::string& l) {
      std::lock_guard<std::mutex> lock(logLock);
      log.push_back(l);
    };
    EXPECT_FALSE(host.ToggleServer());  // no database yet: listening goes off again
    EXPECT_FALSE(host.Running());
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("pos.fdb"), std::string::npos) << log.back();  // the reason is in the log

    CreateDemoDatabase(db);
    EXPECT_TRUE(host.ToggleServer());  // the retry succeeds
    EXPECT_TRUE(host.Running());
    EXPECT_EQ(host.Server.DataBaseSessions, 2);
    EXPECT_EQ(host.Server.SessionPoolSize(), 2);
    EXPECT_EQ(log.back(), "Using localhost:" + db);

    // A handler's failure is written with the log off, and a client's bytes inside it cannot start a line
    // of their own.
    host.Server.LogEnabled = false;
    QztClient c;
    c.Connect("127.0.0.1", host.Server.BoundPort());
    c.SendFields(LoginReq, {"1\nForged line", "anna", "", "POS", "1.0"});
    const auto logged = [&] {
      std::lock_guard<std::mutex> lock(logLock);
      for (const std::string& l : log)
        if (l.find("Forged line") != std::string::npos) return l;
      return std::string();
    };
    for (int i = 0; i < 200 && logged().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(logged().find("'1 Forged line' is not a valid integer value (token"), std::string::npos)
        << logged();
    c.Close();
    EXPECT_FALSE(host.ToggleServer());
    EXPECT_FALSE(host.Running());
    for (int round = 0; round < 2; ++round) {  // started again in this process: the same embedded file
      EXPECT_TRUE(host.ToggleServer());
      EXPECT_EQ(host.Server.SessionPoolSize(), 2);
      EXPECT_FALSE(host.ToggleServer());
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qzt
