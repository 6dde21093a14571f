// QZTServer in a process of its own, as shipped: a program folder with an Environment.ini for a free
// port pair (the client port and the liveness port after it) and the given database, its standard output
// in server.log there. Tests and benchmarks start it, talk to it over loopback and stop it with SIGTERM.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "dbplugin/firebird_server.h"
#include "platform/environment.h"

extern char** environ;

namespace qzt {

class ServerProcess {
 public:
  // Starts `program` with `args` in `home` on database `path` (a blank `host`: the embedded engine),
  // with further `[SYSTEM]` lines `settings`, and waits until it answers a select (after logging in as
  // `login`, user and password, when given).
  ServerProcess(const std::string& program, const std::filesystem::path& home, const std::string& host,
                const std::string& path, const std::string& settings = "", std::vector<std::string> args = {},
                const std::pair<std::string, std::string>* login = nullptr) {
    std::filesystem::create_directories(home);
    port_ = FreePortPair();
    std::ofstream(home / "Environment.ini")
        << "[SYSTEM]\nDBDSPort=" << Scramble("0") << "," << Scramble(std::to_string(port_))
        << "\nDBSession=10\nDBSvrIP=" << host << "\nDBPathDB=" << path << "\nDBSvrID=" << Scramble("SYSDBA")
        << "\nDBSvrPW=" << Scramble("masterkey") << "\n"
        << settings;
    // The console on a free port (servers of tests that run at once do not meet there either) and every
    // login verified, unless the test wrote the settings itself.
    std::filesystem::create_directories(home / "etc");
    if (!std::filesystem::exists(home / "etc" / "QZTServer.ini"))
      std::ofstream(home / "etc" / "QZTServer.ini") << "[ServerAdmin]\nPort=0\n[Security]\nLoginCheck=none\n";
    // Its own lock and settings folders: copies started by tests running at once do not meet.
    const std::string env = "QZT_HOME=" + home.string(), lockDir = "QZT_LOCK_DIR=" + home.string(),
                      settingsDir = "QZT_SETTINGS_DIR=" + (home / "etc").string();
    // As shipped: no log on standard output unless `args` ask for it.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string* e : {&env, &lockDir, &settingsDir}) envp.push_back(const_cast<char*>(e->c_str()));
    for (char** e = environ; *e; ++e) envp.push_back(*e);  // after ours: the first of a name counts
    envp.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, (home / "server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    const int spawned = posix_spawn(&pid_, program.c_str(), &files, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    if (spawned != 0) throw std::runtime_error("cannot start " + program);
    for (int i = 0; i < 300; ++i) {  // it listens before its database is attached
      try {
        QztClient c;
        c.Connect("127.0.0.1", port_, 200);
        if (login && !c.Login(login->first, login->second, "ready check").Verified) continue;
        c.SendFields(SQLSelect2, {"select 1 from rdb$database", -1, 0, std::string()});
        TVornStringLine reply;
        if (c.Receive(reply, 5000) && reply.Token() == FieldDefs) return;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Kill();
    throw std::runtime_error(program + " did not start");
  }
  ~ServerProcess() {
    if (pid_ > 0 && !Stop(std::chrono::seconds(10))) Kill();
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  uint16_t Port() const { return port_; }
  pid_t Pid() const { return pid_; }

  // SIGTERM, then waits up to `limit` for the process to end: its exit status, or none when it is still
  // running (the caller may kill it).
  std::optional<int> Stop(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return exitStatus_;
    ::kill(pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exitStatus_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  // A free loopback port whose next port is free too (the server's liveness listener takes it).
  static uint16_t FreePortPair() {
    for (;;) {
      const int port = LocalFirebirdServer::FreePort();
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port + 1));
      const bool free = port < 65535 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (free) return static_cast<uint16_t>(port);
    }
  }

 private:
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::optional<int> exitStatus_;
};

}  // namespace qzt
