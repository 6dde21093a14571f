// qzt-hostile: a hostile load on a running server (random and malformed frames, slow partial frames,
// floods of small requests, random disconnects) beside a probe that times one select a second. With
// --watch it samples the server process's resident memory and thread count. Exits 1 when the server
// does not answer the probe after the load.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/hostile_load.h"

namespace {

void Usage() {
  std::puts(
      "usage: qzt-hostile --port P [--host 127.0.0.1] [--connections 50] [--seconds 10] [--threads 4]\n"
      "                   [--seed 1] [--watch PID] [--report-every 10]");
}

}  // namespace

int main(int argc, char** argv) {
  qzt::HostileLoadOptions o;
  int watch = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) {
      Usage();
      return a == "--help" ? 0 : 2;
    }
    const char* v = argv[++i];
    if (a == "--port")
      o.Port = static_cast<uint16_t>(std::atoi(v));
    else if (a == "--host")
      o.Host = v;
    else if (a == "--connections")
      o.Connections = std::atoi(v);
    else if (a == "--seconds")
      o.Duration = std::chrono::seconds(std::atoi(v));
    else if (a == "--threads")
      o.Threads = std::atoi(v);
    else if (a == "--seed")
      o.Seed = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
    else if (a == "--watch")
      watch = std::atoi(v);
    else if (a == "--report-every")
      o.ReportEvery = std::chrono::seconds(std::max(1, std::atoi(v)));
    else {
      Usage();
      return 2;
    }
  }
  if (o.Port == 0 || o.Connections < 1) {
    Usage();
    return 2;
  }
  const auto sample = [watch](double seconds) {
    if (!watch) {
      std::printf("%6.0f s\n", seconds);
    } else {
      const qzt::ProcessUsage u = qzt::ReadProcessUsage(watch);
      std::printf("%6.0f s  rss %ld KiB  threads %d\n", seconds, u.RssKiB, u.Threads);
    }
    std::fflush(stdout);
  };
  sample(0);
  o.OnReport = sample;
  const qzt::HostileLoadStats s = qzt::RunHostileLoad(o);
  std::printf(
      "actions %llu, connects %llu (%llu failed), sent %llu bytes, read %llu bytes\n"
      "probes %d (%d failed), mean %.1f ms, worst %.1f ms%s%s\n",
      static_cast<unsigned long long>(s.Actions), static_cast<unsigned long long>(s.Connects),
      static_cast<unsigned long long>(s.ConnectFailures), static_cast<unsigned long long>(s.BytesSent),
      static_cast<unsigned long long>(s.BytesRead), s.Probes, s.ProbeFailures,
      s.Probes > s.ProbeFailures ? s.ProbeTotalMs / (s.Probes - s.ProbeFailures) : 0.0, s.ProbeMaxMs,
      s.LastProbeError.empty() ? "" : ", last failure: ", s.LastProbeError.c_str());
  if (!qzt::ServerAnswers(o)) {
    std::puts("the server does not answer after the load");
    return 1;
  }
  return 0;
}
