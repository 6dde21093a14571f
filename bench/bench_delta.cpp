// Cached updates end to end: QZTServer as shipped (pooled sessions, embedded engine) in a process of its
// own with a provider declared in its BusinessObjects.json. Beside each figure, in the same run, its
// baseline:
// - a 1,000-row delta (every row's NAME changed) applied through the provider, against the same 1,000
//   UPDATE statements run through the Firebird API in one transaction (on a copy of the database file,
//   which the server's engine holds exclusively); counter rows_per_second;
// - a broadcast of a one-row change to 50 registered clients, timed from the origin's reply to the last
//   notice read, against writing the same number of bytes to 50 loopback sockets and reading them.
#include <benchmark/benchmark.h>
#include <firebird/Interface.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "client/client.h"
#include "client/client_delta.h"
#include "direct_queries.h"
#include "host/server_process.h"

namespace {

using namespace qzt;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 1000, kListeners = 50;

const char* kObjects = R"({ "DataModules": [ { "Name": "Bench", "Providers": [ { "Name": "Rows",
  "DataSet": { "SQL": "select id, name, amount from bench_rows" },
  "UpdateTableName": "BENCH_ROWS", "PrimeFields": [ "ID" ] } ] } ] })";

struct Fixture {
  fs::path dir = fs::temp_directory_path() / ("qzt-bench-delta-" + std::to_string(::getpid()));
  std::unique_ptr<ServerProcess> server;
  std::string copy;  // the baseline's database
  Fixture() {
    fs::create_directories(dir / "home");
    const std::string db = (dir / "bench.fdb").string();
    CreateDemoDatabase(db);
    {
      TFIBDataModule m;
      m.IBDatabase.DBName = db;
      m.IBDatabase.UserName = "SYSDBA";
      m.IBDatabase.Connect();
      m.ExecQuery.SetSQL(
          "create table bench_rows (id integer not null primary key, name varchar(40), amount "
          "double precision)");
      m.ExecQuery.ExecQuery();
      m.IBTransaction.StartTransaction();
      m.ExecQuery.SetSQL("insert into bench_rows values (?, ?, ?)");
      for (int i = 1; i <= kRows; ++i) {
        m.ExecQuery.ParamByPosition(0).Value = Variant(int32_t{i});
        m.ExecQuery.ParamByPosition(1).Value = Variant("row " + std::to_string(i));
        m.ExecQuery.ParamByPosition(2).Value = Variant(i * 1.5);
        m.ExecQuery.ExecQuery();
      }
      m.IBTransaction.Commit();
    }
    copy = (dir / "copy.fdb").string();
    fs::copy_file(db, copy);
    std::ofstream(dir / "home" / "BusinessObjects.json") << kObjects;
    server = std::make_unique<ServerProcess>(QZT_SERVER, dir / "home", "", db);
  }
  ~Fixture() {
    server.reset();
    fs::remove_all(dir);
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

// The first `rows` rows of BENCH_ROWS as a client holds them (not changes yet).
std::unique_ptr<TClientDelta> HeldRows(int rows) {
  auto made = std::make_unique<TClientDelta>();
  TVorn2AuditDataset& ds = made->Data();
  ds.AddFastField("ID", ftInteger, 0);
  ds.AddFastField("NAME", ftString, 40);
  ds.AddFastField("AMOUNT", ftFloat, 0);
  ds.Open();
  ds.UpdateMethod = umManual;
  for (int i = 1; i <= rows; ++i) ds.AppendRecord({Variant(int32_t{i}), Variant("row"), Variant(i * 1.5)});
  ds.UpdateMethod = umCached;
  ds.First();
  return made;
}

// Every row's NAME changed to "<tag> <id>", as a client's delta.
std::string UpdateDelta(int tag) {
  auto made = HeldRows(kRows);
  TClientDelta& d = *made;
  for (d.Data().First(); !d.Data().Eof(); d.Data().Next()) {
    d.Data().Edit();
    d.Data().FieldByName("NAME").SetAsString(std::to_string(tag) + " " +
                                             d.Data().FieldByName("ID").AsString());
    d.Data().Post();
  }
  return d.DeltaText();
}

void Await(QztClient& c, uint8_t token) {
  TVornStringLine line;
  c.Expect(line, token, 60000);
}

void BM_Delta1000_Server(benchmark::State& state) {
  Fixture& f = Shared();
  QztClient c;
  c.Connect("127.0.0.1", f.server->Port());
  int tag = 0;
  for (auto _ : state) {
    const std::string delta = UpdateDelta(++tag);
    const auto start = Clock::now();
    c.SendFields(ClientDeltaPacket, {"Bench.Rows", delta, "", "", 0});
    Await(c, SQLExec);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["rows_per_second"] =
      benchmark::Counter(kRows, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Delta1000_Direct(benchmark::State& state) {
  using namespace Firebird;
  Fixture& f = Shared();
  bench::Direct d(f.copy);
  IStatement* stmt =
      d.att->prepare(&d.st, d.tra, 0, "UPDATE BENCH_ROWS SET BENCH_ROWS.NAME = ? Where BENCH_ROWS.ID = ?", 3,
                     IStatement::PREPARE_PREFETCH_METADATA);
  IMessageMetadata* in = stmt->getInputMetadata(&d.st);
  std::string buf(in->getMessageLength(&d.st), '\0');
  int tag = 0;
  for (auto _ : state) {
    ++tag;
    const auto start = Clock::now();
    ITransaction* tra = d.att->startTransaction(&d.st, 0, nullptr);
    for (int32_t i = 1; i <= kRows; ++i) {
      const std::string name = std::to_string(tag) + " " + std::to_string(i);
      const uint16_t len = static_cast<uint16_t>(name.size());
      std::memcpy(buf.data() + in->getOffset(&d.st, 0), &len, 2);
      std::memcpy(buf.data() + in->getOffset(&d.st, 0) + 2, name.data(), len);
      std::memset(buf.data() + in->getNullOffset(&d.st, 0), 0, 2);
      std::memcpy(buf.data() + in->getOffset(&d.st, 1), &i, 4);
      std::memset(buf.data() + in->getNullOffset(&d.st, 1), 0, 2);
      stmt->execute(&d.st, tra, in, buf.data(), nullptr, nullptr);
    }
    tra->commit(&d.st);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  in->release();
  stmt->free(&d.st);
  state.counters["rows_per_second"] =
      benchmark::Counter(kRows, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Broadcast50_Server(benchmark::State& state) {
  Fixture& f = Shared();
  std::vector<std::unique_ptr<QztClient>> listeners;
  for (int i = 0; i < kListeners; ++i) {
    listeners.push_back(std::make_unique<QztClient>());
    listeners.back()->Connect("127.0.0.1", f.server->Port());
    listeners.back()->SendFields(ProviderBroadCast, {int32_t{1}, int32_t{0}, "Bench.Rows", std::string()}, 7);
  }
  QztClient origin;
  origin.Connect("127.0.0.1", f.server->Port());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the registrations are in
  int tag = 0;
  size_t noticeBytes = 0;
  for (auto _ : state) {
    auto made = HeldRows(1);
    TClientDelta& d = *made;
    d.Data().Edit();
    d.Data().FieldByName("NAME").SetAsString("broadcast " + std::to_string(++tag));
    d.Data().Post();
    origin.SendFields(ClientDeltaPacket, {"Bench.Rows", d.DeltaText(), "", "", 0});
    Await(origin, SQLExec);
    const auto start = Clock::now();
    for (auto& l : listeners) {
      TVornStringLine line;
      l->Expect(line, ProviderBroadCast, 10000);
      noticeBytes = line.ReadString().size();
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["notice_bytes"] = static_cast<double>(noticeBytes);
}

// A connected pair of loopback TCP sockets.
std::array<int, 2> TcpPair() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(listener, reinterpret_cast<sockaddr*>(&a), len);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const int out = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(out, reinterpret_cast<sockaddr*>(&a), len);
  const int in = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  const int one = 1;
  ::setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {out, in};
}

// The same fan-out without a server: one frame of a notice's size written to 50 loopback TCP
// connections, then read from each.
void BM_Broadcast50_Raw(benchmark::State& state) {
  constexpr size_t kNotice = 600;  // about the size of a one-row notice of this table
  std::vector<std::array<int, 2>> pairs;
  for (int i = 0; i < kListeners; ++i) pairs.push_back(TcpPair());
  const std::string frame(kNotice, 'x');
  std::string in(kNotice, '\0');
  for (auto _ : state) {
    const auto start = Clock::now();
    for (auto& p : pairs) (void)!::write(p[0], frame.data(), frame.size());
    for (auto& p : pairs)
      for (size_t got = 0; got < kNotice;)
        got += static_cast<size_t>(::read(p[1], in.data() + got, kNotice - got));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  for (auto& p : pairs) ::close(p[0]), ::close(p[1]);
}

}  // namespace

BENCHMARK(BM_Delta1000_Direct)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Delta1000_Server)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Broadcast50_Raw)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Broadcast50_Server)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2);

BENCHMARK_MAIN();
