// A client program update end to end: QZTServer as shipped in a process of its own, an update list
// naming a 32 MiB program file, and a client whose login is outdated: StageClientUpdate, the file in
// ClientUpdate, the two login acceptances. Beside it, in the same run, its baseline: the same number of
// bytes written through a loopback TCP connection and read. The server's peak memory growth during a
// send (VmHWM, reset before each send through clear_refs) is reported beside the file's size.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "client/client.h"
#include "dbplugin/demo_database.h"
#include "host/server_process.h"
#include "platform/update_list.h"

namespace {

using namespace qzt;
namespace fs = std::filesystem;

constexpr size_t kProgramBytes = 32u << 20;

struct Fixture {
  fs::path dir = fs::temp_directory_path() / ("qzt-bench-update-" + std::to_string(::getpid()));
  std::unique_ptr<ServerProcess> server;
  Fixture() {
    fs::create_directories(dir / "home");
    ::setenv("QZT_USER_SETTINGS_DIR", (dir / "user").c_str(), 1);  // the server started below inherits it
    std::string program(kProgramBytes, '\0');
    for (size_t i = 0; i < program.size(); ++i) program[i] = static_cast<char>(i * 31 + (i >> 12));
    std::ofstream(dir / "home" / "pos.exe", std::ios::binary) << program;
    WriteUpdateList({{"POS", "2.0", "pos.exe"}});
    const std::string db = (dir / "bench.fdb").string();
    CreateDemoDatabase(db);
    server = std::make_unique<ServerProcess>(QZT_SERVER, dir / "home", "", db);
  }
  ~Fixture() {
    server.reset();
    fs::remove_all(dir);
  }
};

Fixture& Shared() {
  static Fixture* f = new Fixture;  // ended by the exit handler below
  static const bool registered = (std::atexit([] { delete f; }), true);
  (void)registered;
  return *f;
}

// The server's peak resident memory since the last reset, in bytes; resets it for the next reading.
int64_t PeakSinceReset(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  int64_t kib = 0;
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) kib = std::stoll(line.substr(6));
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
  return kib * 1024;
}

int64_t Resident(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return 0;
}

void BM_Update_Send(benchmark::State& state) {
  Fixture& f = Shared();
  const pid_t pid = f.server->Pid();
  int64_t growth = 0;
  for (auto _ : state) {
    QztClient c;
    c.Connect("127.0.0.1", f.server->Port());
    PeakSinceReset(pid);
    const int64_t before = Resident(pid);
    TVornStringLine login;
    login.SetToken(LoginReq);
    login.SetRequestId(1);
    login.AddField(2);
    login.AddField("clerk");
    login.AddField("");
    login.AddField("POS");
    login.AddField("1.0");
    c.Send(login);
    TVornStringLine reply;
    size_t received = 0;
    for (int n = 0; n < 4; ++n) {
      if (!c.Receive(reply, 30000)) state.SkipWithError("no reply");
      if (reply.Token() == ClientUpdate) received = reply.ReadStream().size();
    }
    if (received != kProgramBytes) state.SkipWithError("the program did not arrive whole");
    growth = std::max(growth, PeakSinceReset(pid) - before);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kProgramBytes));
  state.counters["peak_growth_MiB"] = static_cast<double>(growth) / (1 << 20);
  state.counters["file_MiB"] = static_cast<double>(kProgramBytes) / (1 << 20);
}
BENCHMARK(BM_Update_Send)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// Baseline: the same bytes written through a loopback TCP connection and read.
void BM_Baseline_LoopbackTransfer(benchmark::State& state) {
  const std::string bytes(kProgramBytes, 'x');
  for (auto _ : state) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread writer([&] {
      const int fd = ::accept(listener, nullptr, nullptr);
      for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, 0);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::close(fd);
    });
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::string in(bytes.size(), '\0');
    for (size_t got = 0; got < in.size();) {
      const ssize_t n = ::recv(fd, in.data() + got, in.size() - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    writer.join();
    ::close(fd);
    ::close(listener);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kProgramBytes));
}
BENCHMARK(BM_Baseline_LoopbackTransfer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
