// A hostile load on a server: many connections that send random and malformed frames, frames that stop
// half way and trickle on slowly, floods of small requests, and that disconnect at random points; beside
// them a well-behaved probe asks for one row every second and times the answer. Bounded in connections
// and time. Used by qzt-hostile, by a test under the sanitizers and by the soak benchmark. The host is a
// dotted IPv4 address.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace qzt {

struct HostileLoadOptions {
  std::string Host = "127.0.0.1";
  uint16_t Port = 0;
  int Connections = 50;  // open at once (each is closed and opened again at random)
  std::chrono::seconds Duration{10};
  int Threads = 4;  // that drive the connections
  uint32_t Seed = 1;
  // Called about every `ReportEvery` from the caller's thread with the seconds elapsed.
  std::chrono::seconds ReportEvery{10};
  std::function<void(double seconds)> OnReport;
};

struct HostileLoadStats {
  uint64_t Actions = 0, Connects = 0, ConnectFailures = 0, BytesSent = 0, BytesRead = 0;
  int Probes = 0, ProbeFailures = 0;
  double ProbeMaxMs = 0, ProbeTotalMs = 0;
  std::string LastProbeError;
};

// Runs the load for `options.Duration`; raises nothing (what failed is counted).
HostileLoadStats RunHostileLoad(const HostileLoadOptions& options);

// True when the server answers a select on a fresh connection.
bool ServerAnswers(const HostileLoadOptions& options);

// The resident memory (KiB) and thread count of a process, from /proc; zeros when it is gone.
struct ProcessUsage {
  long RssKiB = 0;
  int Threads = 0;
};
ProcessUsage ReadProcessUsage(int pid);

}  // namespace qzt
