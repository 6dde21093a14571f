// The hostile soak: QZTServer as shipped under SOAK_CONNECTIONS (200) hostile connections for
// SOAK_SECONDS (120; `make soak` runs 600), with the server's resident memory and thread count sampled
// every 30 seconds. The baseline is the same process idle after start-up, and the probe's answer time
// is set beside a select on an idle server. Flat means the last sample is within 10% (memory) and 4
// threads of the one at the first minute.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "client/hostile_load.h"
#include "dbplugin/demo_folder.h"
#include "host/server_process.h"

namespace {

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// The mean time of `n` probes on an idle server, in milliseconds.
double IdleProbeMs(const qzt::HostileLoadOptions& o, int n) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) qzt::ServerAnswers(o);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / n;
}

}  // namespace

int main() {
  using namespace qzt;
  namespace fs = std::filesystem;
  constexpr int kSampleSeconds = 30, kFirstMinute = 60, kThreadSlack = 4;
  constexpr double kRssSlack = 1.10;
  const int seconds = EnvInt("SOAK_SECONDS", 120), connections = EnvInt("SOAK_CONNECTIONS", 200);
  const fs::path dir = MakeDemoFolder("qzt-bench-soak");
  int status = 1;
  {
    ServerProcess server(QZT_SERVER, dir / "home", "", (dir / "demo.fdb").string());
    HostileLoadOptions o;
    o.Port = server.Port();
    o.Connections = connections;
    o.Duration = std::chrono::seconds(seconds);
    o.ReportEvery = std::chrono::seconds(kSampleSeconds);
    const double idleMs = IdleProbeMs(o, 20);
    const ProcessUsage idle = ReadProcessUsage(server.Pid());
    std::printf("soak: %d hostile connections for %d s against pid %d\n", connections, seconds, server.Pid());
    std::printf("%8s %12s %8s\n", "seconds", "rss KiB", "threads");
    std::printf("%8s %12ld %8d   (idle baseline)\n", "0", idle.RssKiB, idle.Threads);
    std::vector<std::pair<double, ProcessUsage>> samples;
    o.OnReport = [&](double at) {
      const ProcessUsage u = ReadProcessUsage(server.Pid());
      samples.emplace_back(at, u);
      std::printf("%8.0f %12ld %8d\n", at, u.RssKiB, u.Threads);
      std::fflush(stdout);
    };
    const HostileLoadStats s = RunHostileLoad(o);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const ProcessUsage after = ReadProcessUsage(server.Pid());
    std::printf("%8s %12ld %8d   (2 s after the load)\n", "end", after.RssKiB, after.Threads);
    std::printf("actions %llu, connects %llu (%llu failed), sent %llu MiB, read %llu MiB\n",
                static_cast<unsigned long long>(s.Actions), static_cast<unsigned long long>(s.Connects),
                static_cast<unsigned long long>(s.ConnectFailures),
                static_cast<unsigned long long>(s.BytesSent >> 20),
                static_cast<unsigned long long>(s.BytesRead >> 20));
    const int answered = s.Probes - s.ProbeFailures;
    std::printf("probe: %d of %d answered, mean %.1f ms (idle %.2f ms, ratio %.0f), worst %.1f ms\n",
                answered, s.Probes, answered ? s.ProbeTotalMs / answered : 0.0, idleMs,
                answered ? s.ProbeTotalMs / answered / idleMs : 0.0, s.ProbeMaxMs);
    const auto minute = std::find_if(samples.begin(), samples.end(),
                                     [&](const auto& p) { return p.first >= kFirstMinute - 1; });
    if (minute != samples.end() && !samples.empty()) {
      const ProcessUsage& m = minute->second;
      const ProcessUsage& last = samples.back().second;
      const bool flat = last.RssKiB <= m.RssKiB * kRssSlack && last.Threads <= m.Threads + kThreadSlack;
      std::printf("after the first minute: rss %ld -> %ld KiB, threads %d -> %d: %s\n", m.RssKiB, last.RssKiB,
                  m.Threads, last.Threads, flat ? "flat" : "GROWING");
    }
    const bool up = ServerAnswers(o);
    const auto stopped = server.Stop(std::chrono::seconds(30));
    std::printf("server %s after the load; stopped with status %d\n", up ? "answers" : "DOES NOT ANSWER",
                stopped ? *stopped : -1);
    status = up && stopped && *stopped == 0 ? 0 : 1;
  }
  fs::remove_all(dir);
  return status;
}
