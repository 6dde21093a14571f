// The data services end to end: QZTServer runs as shipped (pooled sessions) in a process of its own,
// once on the embedded engine and once on a Firebird server on loopback; clients in this process read
// through it. Beside each figure, in the same run, its baselines:
// - raw: a loopback ping-pong of the same message sizes (the bytes a one-row select sends and receives,
//   as the client counts them), through an echo thread per connection;
// - direct: the same query run through the Firebird API on as many attachments (embedded: on a copy of
//   the database file, which the server's engine holds exclusively).
// Figures: one-row selects with 1, 8 and 50 clients at once; a 100,000-row select; the server process's
// memory idle, per idle connection (counter rss_kb_per_connection) and with 50 clients selecting.
#include <benchmark/benchmark.h>
#include <firebird/Interface.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "client/client.h"
#include "client/hostile_load.h"
#include "dbplugin/demo_database.h"
#include "dbplugin/fb_access.h"
#include "dbplugin/firebird_server.h"
#include "direct_queries.h"
#include "host/server_process.h"
#include "platform/environment.h"

namespace {

using namespace qzt;
namespace fs = std::filesystem;

constexpr const char* kOneRowNamed = "select item_id, code, name, price, stock, created from items where item_id = :ID";

enum Backend { kEmbedded, kRemote };

// A loopback server that answers every `request` bytes read with `reply` bytes.
class EchoServer {
 public:
  EchoServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 128) != 0)
      throw std::runtime_error("echo server: cannot listen");
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::thread([this, fd] { Serve(fd); }).detach();
      }
    });
  }
  ~EchoServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
  }
  uint16_t Port() const { return port_; }
  size_t Request = 0, Reply = 0;  // set before clients connect

 private:
  void Serve(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string in(Request, '\0'), out(Reply, 'x');
    for (;;) {
      for (size_t got = 0; got < Request;) {
        const ssize_t n = ::read(fd, in.data() + got, Request - got);
        if (n <= 0) return (void)::close(fd);
        got += static_cast<size_t>(n);
      }
      if (::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return (void)::close(fd);
    }
  }
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
};

struct Setup {
  fs::path dir;
  std::unique_ptr<LocalFirebirdServer> firebird;
  struct Served {
    std::string direct;  // what the direct baseline attaches to
    std::unique_ptr<ServerProcess> process;
    uint16_t port = 0;
    pid_t pid = -1;
  } served[2];
  EchoServer echo;

  Setup() {
    dir = fs::temp_directory_path() / ("qzt-bench-services-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "bench.fdb").string(), copy = (dir / "direct.fdb").string(),
                      embedded = (dir / "embedded.fdb").string();
    bench::CreateBenchDatabase(path);
    fs::copy_file(path, copy);
    fs::copy_file(path, embedded);
    firebird = std::make_unique<LocalFirebirdServer>(dir / "firebird");
    served[kEmbedded] = StartServer("embedded", "", embedded);
    served[kEmbedded].direct = copy;
    served[kRemote] = StartServer("remote", firebird->Host(), path);
    served[kRemote].direct = firebird->Host() + ":" + path;
    MeasureMessageSizes();
  }

  Served StartServer(const char* name, const std::string& host, const std::string& path) {
    Served p;
    p.process = std::make_unique<ServerProcess>(QZT_SERVER, dir / name, host, path);
    p.port = p.process->Port();
    p.pid = p.process->Pid();
    return p;
  }

  // The bytes one one-row select sends and receives, as the client counts them.
  void MeasureMessageSizes();

  ~Setup() {
    for (Served& p : served) p.process.reset();  // stopped with SIGTERM, killed after 10 s
    firebird.reset();
    fs::remove_all(dir);
  }

  int64_t ServerRssKb(Backend b) const { return ReadProcessUsage(served[b].pid).RssKiB; }
};

Setup& Bench() {
  static Setup* setup = new Setup;  // ended by the exit handler below
  static const bool registered = (std::atexit([] { delete setup; }), true);
  (void)registered;
  return *setup;
}

// A select through the server: its field definitions and rows; the row text's size.
size_t Select(QztClient& c, const std::string& sql, const TVornParamList* params) {
  c.SendFields(SQLSelect2, {sql, -1, 0, params ? "\x05" + params->SaveToString() : std::string()});
  TVornStringLine reply;
  c.Expect(reply, FieldDefs, 60000);
  c.Expect(reply, SQLResultSet, 60000);
  reply.ReadInteger();
  return reply.ReadString().size();
}

void Setup::MeasureMessageSizes() {
  QztClient c;
  c.Connect("127.0.0.1", served[kEmbedded].port);
  TVornParamList params;
  params.AddTyped("ID", ftInteger, Variant(int32_t{100}));
  const auto counters = [&] { return std::make_pair(c.BytesSent(), c.BytesReceived()); };
  Select(c, kOneRowNamed, &params);  // the first one prepares
  const auto before = counters();
  constexpr int kRounds = 20;
  for (int i = 0; i < kRounds; ++i) Select(c, kOneRowNamed, &params);
  const auto after = counters();
  echo.Request = (after.first - before.first) / kRounds;
  echo.Reply = (after.second - before.second) / kRounds;
}

// ---- baselines ----

void BM_OneRow_Raw(benchmark::State& state) {
  EchoServer& echo = Bench().echo;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(echo.Port());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) state.SkipWithError("connect");
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string out(echo.Request, 'q'), in(echo.Reply, '\0');
  for (auto _ : state) {
    if (::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) break;
    for (size_t got = 0; got < in.size();) {
      const ssize_t n = ::read(fd, in.data() + got, in.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
  state.counters["request_bytes"] = benchmark::Counter(static_cast<double>(echo.Request), benchmark::Counter::kAvgThreads);
  state.counters["reply_bytes"] = benchmark::Counter(static_cast<double>(echo.Reply), benchmark::Counter::kAvgThreads);
}

void BM_OneRow_Direct(benchmark::State& state, Backend b) { bench::OneRowDirect(state, Bench().served[b].direct); }
void BM_100kRows_Direct(benchmark::State& state, Backend b) {
  bench::AllRowsDirect(state, Bench().served[b].direct);
}

// ---- through QZTServer ----

void BM_OneRow_Server(benchmark::State& state, Backend b) {
  QztClient c;
  c.Connect("127.0.0.1", Bench().served[b].port);
  TVornParamList params;
  params.AddTyped("ID", ftInteger, Variant(int32_t{1}));
  int id = state.thread_index();
  for (auto _ : state) {
    params.Items(0).SetAsInteger(1 + id++ % 200);
    benchmark::DoNotOptimize(Select(c, kOneRowNamed, &params));
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0 && state.threads() == 50) state.counters["server_rss_kb"] = Bench().ServerRssKb(b);
}

void BM_100kRows_Server(benchmark::State& state, Backend b) {
  QztClient c;
  c.Connect("127.0.0.1", Bench().served[b].port);
  size_t bytes = 0;
  for (auto _ : state) bytes += Select(c, "select * from big", nullptr);
  state.SetItemsProcessed(state.iterations() * 100000);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The server's memory idle, and what each of 200 idle connections adds.
void BM_IdleMemory(benchmark::State& state) {
  constexpr int kConnections = 200;
  const int64_t idle = Bench().ServerRssKb(kEmbedded);
  std::vector<std::unique_ptr<QztClient>> clients;
  for (auto _ : state) {
    for (int i = 0; i < kConnections; ++i) {
      clients.push_back(std::make_unique<QztClient>());
      clients.back()->Connect("127.0.0.1", Bench().served[kEmbedded].port);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  state.counters["server_rss_kb"] = static_cast<double>(idle);
  state.counters["rss_kb_per_connection"] =
      static_cast<double>(Bench().ServerRssKb(kEmbedded) - idle) / kConnections;
}

BENCHMARK(BM_IdleMemory)->Iterations(1);
BENCHMARK(BM_OneRow_Raw)->UseRealTime()->Threads(1)->Threads(8)->Threads(50);
BENCHMARK_CAPTURE(BM_OneRow_Direct, embedded, kEmbedded)->UseRealTime()->Threads(1)->Threads(8)->Threads(50);
BENCHMARK_CAPTURE(BM_OneRow_Server, embedded, kEmbedded)->UseRealTime()->Threads(1)->Threads(8)->Threads(50);
BENCHMARK_CAPTURE(BM_OneRow_Direct, remote, kRemote)->UseRealTime()->Threads(1)->Threads(8)->Threads(50);
BENCHMARK_CAPTURE(BM_OneRow_Server, remote, kRemote)->UseRealTime()->Threads(1)->Threads(8)->Threads(50);
BENCHMARK_CAPTURE(BM_100kRows_Direct, embedded, kEmbedded)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_100kRows_Server, embedded, kEmbedded)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_100kRows_Direct, remote, kRemote)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_100kRows_Server, remote, kRemote)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
