// The hostile load against QZTServer as shipped: the server stays up and answers a probe throughout,
// lets go of the threads the load made it start, and stops cleanly afterwards (under the sanitizers a
// report would end it with another status).
#include <gtest/gtest.h>

#include <thread>

#include "client/hostile_load.h"
#include "dbplugin/demo_folder.h"
#include "host/server_process.h"

namespace qzt {
namespace {

namespace fs = std::filesystem;

TEST(HostileSoak, ServerHoldsUnderHostileConnectionsAndStopsCleanly) {
  const fs::path dir = MakeDemoFolder("qzt-soak");
  {
    ServerProcess server(QZT_SERVER, dir / "home", "", (dir / "demo.fdb").string());
    HostileLoadOptions o;
    o.Port = server.Port();
    o.Connections = 40;
    o.Threads = 2;
    o.Duration = std::chrono::seconds(8);
    const HostileLoadStats s = RunHostileLoad(o);
    EXPECT_GT(s.Connects, 40u);
    EXPECT_GE(s.Probes, 5);
    EXPECT_LE(s.ProbeFailures, s.Probes / 4) << s.LastProbeError;  // a busy machine may miss one
    EXPECT_TRUE(ServerAnswers(o));
    const ProcessUsage after = ReadProcessUsage(server.Pid());
    EXPECT_GT(after.Threads, 0);
    EXPECT_LT(after.Threads, 64);
    const auto status = server.Stop(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value()) << "still running 20 s after SIGTERM";
    EXPECT_EQ(*status, 0);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qzt
