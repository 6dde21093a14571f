// The program's start: its names and command line, one copy per service name through lock files (a
// second copy refused, a renamed copy asked and let run, a killed copy's lock gone with it), the systemd
// unit written and removed, and the settings reset. The copies are QZTServer itself, started without a
// database (it listens and retries), so that each holds its locks for as long as the test wants.
#include "host/program_start.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "host/server_process.h"
#include "host/systemd_unit.h"
#include "platform/environment.h"

namespace qzt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ProgramStart, NamesAndSwitches) {
  const std::pair<const char*, const char*> names[] = {
      {"/opt/qzt/QZTServer", "QZTServer"},
      {"QZTServer.exe", "QZTServer"},
      {"a.b.exe", "a"},
      {"/x.y/server", "server"},
      {".hidden", ""},
  };
  for (const auto& [file, name] : names) EXPECT_EQ(ServiceNameOf(file), name) << file;
  EXPECT_EQ(InstanceMarkerName(), "QZTServer1");

  for (const char* yes : {"-install", "/INSTALL", "\\Install"}) EXPECT_TRUE(IsSwitch(yes, "INSTALL")) << yes;
  for (const char* no : {"install", "--install", "-installx", "-"})
    EXPECT_FALSE(IsSwitch(no, "INSTALL")) << no;

  const char* args[] = {"QZTServer", "/clearreg=1", "-UnInstall", "--service", "--threading", "single"};
  const TCommandLine c = ParseCommandLine(6, args);
  EXPECT_TRUE(c.ClearReg && c.Uninstall && c.Service && !c.Install);
  EXPECT_EQ(c.Threading, tmSingleSession);
  EXPECT_TRUE(c.Error.empty());
  const char* bad[] = {"QZTServer", "--threading", "fast"};
  EXPECT_FALSE(ParseCommandLine(3, bad).Error.empty());
}

// A folder with an Environment.ini whose database cannot be reached: a copy started there listens on
// its own ports and keeps retrying.
class Copies : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("qzt-start-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "lock");
    fs::create_directories(dir / "etc");
    for (const char* service : {"QZTServer", "Branch"})  // consoles on free ports
      std::ofstream(dir / "etc" / (std::string(service) + ".ini")) << "[ServerAdmin]\nPort=0\n";
  }
  void TearDown() override {
    for (const pid_t pid : pids) {
      if (pid <= 0) continue;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    fs::remove_all(dir);
  }
  fs::path Home(const std::string& name) {
    const fs::path home = dir / name;
    fs::create_directories(home);
    std::ofstream(home / "Environment.ini")
        << "[SYSTEM]\nDBDSPort=" << Scramble("0") << ","
        << Scramble(std::to_string(ServerProcess::FreePortPair()))
        << "\nDBSvrIP=\nDBPathDB=" << (home / "missing.fdb").string() << "\n";
    return home;
  }
  std::vector<std::string> Environment(const fs::path& home) const {
    return {"QZT_HOME=" + home.string(), "QZT_LOCK_DIR=" + (dir / "lock").string(),
            "QZT_SETTINGS_DIR=" + (dir / "etc").string(), "QZT_SYSTEMD_DIR=" + (dir / "units").string()};
  }
  // `program` with `args`, standard input /dev/null and both outputs to <home>/out.log.
  pid_t Start(const std::string& program, const fs::path& home, std::vector<std::string> args = {}) {
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = Environment(home);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    for (char** e = environ; *e; ++e) envp.push_back(*e);  // after ours: the first of a name counts
    envp.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, (home / "out.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &files, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&files);
    if (pid > 0) pids.push_back(pid);  // never -1: kill(-1) would reach every process of the user
    return pid;
  }
  // The exit status of `pid` within 10 s (-1: still running).
  int Exit(pid_t pid) {
    if (pid <= 0) return -1;
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pids.erase(std::remove(pids.begin(), pids.end(), pid), pids.end());
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  static std::string Text(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Waits up to 10 s for `part` in `file`.
  static bool Written(const fs::path& file, const std::string& part) {
    for (int i = 0; i < 500; ++i) {
      if (Text(file).find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  fs::path dir;
  std::vector<pid_t> pids;
};

constexpr const char* kRunning = "QZTServer: client port";

TEST_F(Copies, ASecondCopyIsRefusedAKilledCopysLockDoesNotBlock) {
  const fs::path home = Home("one");
  const pid_t first = Start(QZT_SERVER, home);
  ASSERT_TRUE(Written(home / "out.log", kRunning)) << Text(home / "out.log");

  // Same name: the duplicate question has no terminal and is answered No.
  const fs::path other = Home("two");
  EXPECT_EQ(Exit(Start(QZT_SERVER, other)), 3);
  EXPECT_NE(Text(other / "out.log").find("중복실행: QZTServer가 이미 실행 중입니다 중복 실행할까요? - No"),
            std::string::npos)
      << Text(other / "out.log");

  ASSERT_GT(first, 0);
  ::kill(first, SIGKILL);
  EXPECT_EQ(Exit(first), 128 + SIGKILL);
  Start(QZT_SERVER, other);
  EXPECT_TRUE(Written(other / "out.log", kRunning)) << Text(other / "out.log");
}

TEST_F(Copies, ARenamedCopyRunsOnceTheOperatorSaysYes) {
  const fs::path home = Home("one");
  Start(QZT_SERVER, home);
  ASSERT_TRUE(Written(home / "out.log", kRunning));

  // The same program under another name, asked on a terminal.
  const fs::path renamed = dir / "Branch.exe";
  fs::create_symlink(QZT_SERVER, renamed);
  const fs::path home2 = Home("two");
  std::vector<std::string> env = Environment(home2);
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (std::string& e : env) ::putenv(e.data());
    ::execl(renamed.c_str(), renamed.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  pids.push_back(pid);
  std::string seen;
  bool answered = false;
  for (int i = 0; i < 500 && seen.find(kRunning) == std::string::npos; ++i) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      char buf[512];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, n);
    }
    if (!answered && seen.find("[y/N]") != std::string::npos) {
      EXPECT_NE(seen.find("Branch.exe가 이미 실행 중입니다 중복 실행할까요?"), std::string::npos) << seen;
      answered = ::write(master, "y\n", 2) == 2;
    }
  }
  EXPECT_TRUE(answered) << seen;
  EXPECT_NE(seen.find(kRunning), std::string::npos) << seen;  // its own service name is free
  ::close(master);
}

TEST_F(Copies, AServiceShowsItsConsoleOnlyWithShowTrayIcon) {
  for (const bool shown : {false, true}) {
    const fs::path home = Home(shown ? "shown" : "hidden");
    std::ofstream(dir / "etc" / "QZTServer.ini")
        << "[Server]\nShowTrayIcon=" << (shown ? 1 : 0) << "\n[ServerAdmin]\nPort=0\n";
    const pid_t pid = Start(QZT_SERVER, home, {"--service"});
    ASSERT_TRUE(Written(home / "out.log", kRunning)) << Text(home / "out.log");
    if (shown) {
      EXPECT_TRUE(Written(home / "out.log", "QZTServer: console http://127.0.0.1:"));
    }
    ::kill(pid, SIGTERM);
    EXPECT_EQ(Exit(pid), 0);
    EXPECT_EQ(Text(home / "out.log").find("console http") != std::string::npos, shown)
        << Text(home / "out.log");
  }
}

TEST_F(Copies, AClientPortInUseEndsTheFirstStart) {
  const fs::path home = Home("one");
  const uint16_t port = ServerProcess::FreePortPair();
  std::ofstream(home / "Environment.ini")
      << "[SYSTEM]\nDBDSPort=" << Scramble("0") << "," << Scramble(std::to_string(port))
      << "\nDBSvrIP=\nDBPathDB=" << (home / "missing.fdb").string() << "\n";
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);  // every address, like the server
  ASSERT_EQ(::listen(taken, 1), 0);
  EXPECT_EQ(Exit(Start(QZT_SERVER, home)), 1) << Text(home / "out.log");
  ::close(taken);
}

// A start that would listen elsewhere than meant, or keep its locks where others could hold them, ends
// with the reason; SIGHUP stops the server like SIGTERM (exit 0), not killed.
TEST_F(Copies, ANamedAddressOrAnOpenLockFolderEndsTheStartAndSighupStops) {
  const fs::path home = Home("one");
  std::ofstream(dir / "etc" / "QZTServer.ini") << "[ServerAdmin]\nPort=0\nAddress=localhost\n";
  EXPECT_EQ(Exit(Start(QZT_SERVER, home)), 1);
  EXPECT_NE(
      Text(home / "out.log").find("The bind address \"localhost\" is not a numeric IPv4 or IPv6 address"),
      std::string::npos)
      << Text(home / "out.log");

  std::ofstream(dir / "etc" / "QZTServer.ini") << "[ServerAdmin]\nPort=0\nAddress=127.0.0.1\n";
  fs::permissions(dir / "lock", fs::perms::all);
  EXPECT_EQ(Exit(Start(QZT_SERVER, home)), 1);
  EXPECT_NE(Text(home / "out.log").find("can be written by other users"), std::string::npos)
      << Text(home / "out.log");

  fs::permissions(dir / "lock", fs::perms::owner_all);
  const pid_t server = Start(QZT_SERVER, home);
  ASSERT_TRUE(Written(home / "out.log", kRunning)) << Text(home / "out.log");
  ::kill(server, SIGHUP);
  EXPECT_EQ(Exit(server), 0);
}

TEST_F(Copies, InstallWritesTheUnitUninstallRemovesItAndClearRegResets) {
  const fs::path home = Home("one");
  EXPECT_EQ(Exit(Start(QZT_SERVER, home, {"/Install"})), 0);
  const fs::path unit = dir / "units" / "QZTServer.service";
  const std::string text = Text(unit);
  EXPECT_NE(text.find("ExecStart=\"" + std::string(QZT_SERVER) + "\" --service\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Environment=\"QZT_HOME=" + home.string() + "\"\n"), std::string::npos) << text;
  EXPECT_EQ(text.find(kDatabaseServerUnit), std::string::npos) << text;  // the embedded engine
  EXPECT_NE(text.find("KillSignal=SIGTERM\n"), std::string::npos);
  // The service user in systemd's sandbox, writing only its folders, its locks in its runtime folder, a
  // stop time-out that covers the drain (10 s by default).
  for (const std::string& line : std::vector<std::string>{
           "User=qzt", "ProtectSystem=strict", "NoNewPrivileges=yes", "PrivateTmp=yes",
           "RuntimeDirectory=QZTServer", "RuntimeDirectoryMode=0700", "TimeoutStopSec=40",
           "ReadWritePaths=-\"" + home.string() + "\" -\"" + (dir / "etc").string() + "\""})
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
  EXPECT_FALSE(Text(home / "out.log").find(kRunning) != std::string::npos);  // the server did not start
  if (fs::exists("/usr/bin/systemd-analyze")) {
    const std::string verify = "SYSTEMD_LOG_LEVEL=warning /usr/bin/systemd-analyze verify --man=no \"" +
                               unit.string() + "\" > \"" + (dir / "verify.log").string() + "\" 2>&1";
    EXPECT_EQ(std::system(verify.c_str()), 0) << Text(dir / "verify.log");
  }

  // A database on a server: started after the server's unit. A longer drain: a longer stop time-out.
  std::ofstream(home / "Environment.ini", std::ios::app) << "DBSvrIP=10.0.0.5\nStopDrainSeconds=50\n";
  EXPECT_EQ(Exit(Start(QZT_SERVER, home, {"-INSTALL"})), 0);
  EXPECT_NE(Text(unit).find(std::string("After=network-online.target ") + kDatabaseServerUnit),
            std::string::npos);
  EXPECT_NE(Text(unit).find("\nTimeoutStopSec=80\n"), std::string::npos);

  EXPECT_EQ(Exit(Start(QZT_SERVER, home, {"\\uninstall"})), 0);
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_EQ(Exit(Start(QZT_SERVER, home, {"-uninstall"})), 0);  // nothing left to remove
  EXPECT_NE(Text(home / "out.log").find("was not installed"), std::string::npos);

  // ClearReg: the machine key holds the defaults, and the server still starts.
  std::ofstream(dir / "etc" / "QZTServer.ini") << "[Server]\nPort=1\nShowTrayIcon=0\n[ServerAdmin]\nPort=0\n";
  Start(QZT_SERVER, home, {"clearreg"});
  ASSERT_TRUE(Written(home / "out.log", kRunning)) << Text(home / "out.log");
  const std::string reset = Text(dir / "etc" / "QZTServer.ini");
  EXPECT_NE(reset.find("Port = 9000"), std::string::npos) << reset;
  EXPECT_NE(reset.find("ShowTrayIcon = 1"), std::string::npos) << reset;
}

}  // namespace
}  // namespace qzt
