// Server methods end to end: QZTServer as shipped (pooled sessions, embedded engine) in a process of its
// own, with a one-row method declared in its BusinessObjects.json. Beside it, in the same run, its
// baseline: the same select sent as SQLSelect2. One call per round trip, with 1 and 8 clients at once;
// the method once without its field properties (the select's reply and the method's carry the same
// rows) and once with them (the default of a declared method).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "client/client.h"
#include "dbplugin/demo_database.h"
#include "host/server_process.h"

namespace {

using namespace qzt;
namespace fs = std::filesystem;

constexpr const char* kOneRow = "select item_id, code, name, price, stock, created from items where item_id = :ID";
constexpr int kMetaBusinessObjects = 13 + 99;
constexpr int kIds = 200;  // the calls go round the first items

const std::string kObjects = std::string(R"({ "DataModules": [ { "Name": "Bench", "Methods": [
  { "Name": "OneItem", "SQL": ")") + kOneRow + R"(", "SendFieldProperties": false,
    "Params": [ { "Name": "ID", "DataType": "Integer", "Value": 1 } ] },
  { "Name": "OneItemWithProperties", "SQL": ")" + kOneRow + R"(",
    "Params": [ { "Name": "ID", "DataType": "Integer", "Value": 1 } ] } ] } ] })";

struct Fixture {
  fs::path dir = fs::temp_directory_path() / ("qzt-bench-methods-" + std::to_string(::getpid()));
  std::unique_ptr<ServerProcess> server;
  Fixture() {
    fs::create_directories(dir / "home");
    const std::string db = (dir / "bench.fdb").string();
    CreateDemoDatabase(db);
    std::ofstream(dir / "home" / "BusinessObjects.json") << kObjects;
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

void BM_OneRow_Select(benchmark::State& state) {
  QztClient c;
  c.Connect("127.0.0.1", Shared().server->Port());
  TVornParamList params;
  params.AddTyped("ID", ftInteger, Variant(int32_t{1}));
  int id = state.thread_index();
  TVornStringLine reply;
  for (auto _ : state) {
    params.Items(0).SetAsInteger(1 + id++ % kIds);
    c.SendFields(SQLSelect2, {kOneRow, -1, 0, "\x05" + params.SaveToString()});
    c.Expect(reply, FieldDefs, 60000);
    c.Expect(reply, SQLResultSet, 60000);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_OneRow_Method(benchmark::State& state, const char* method, bool properties) {
  QztClient c;
  c.Connect("127.0.0.1", Shared().server->Port());
  TVornParamList params;
  params.AddTyped("ID", ftInteger, Variant(int32_t{1}));
  params.AddValue(Variant(int32_t{-1}));  // rows to return
  params.AddValue(Variant(int32_t{0}));   // options
  int id = state.thread_index();
  TVornStringLine reply;
  for (auto _ : state) {
    params.Items(0).SetAsInteger(1 + id++ % kIds);
    c.SendFields(MetaData, {method, params.SaveToString(), "", kMetaBusinessObjects});
    c.Expect(reply, FieldDefs, 60000);
    c.Expect(reply, SQLResultSet, 60000);
    if (properties) c.Expect(reply, FieldDefsToClient, 60000);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_OneRow_Select)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK_CAPTURE(BM_OneRow_Method, plain, "Bench.OneItem", false)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK_CAPTURE(BM_OneRow_Method, field_properties, "Bench.OneItemWithProperties", true)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(8);

}  // namespace

BENCHMARK_MAIN();
