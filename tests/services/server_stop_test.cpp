// QZTServer as shipped, in a process of its own: SIGTERM ends it, also while a client that has run
// selects is still connected and one of its selects may still be running.
#include <gtest/gtest.h>

#include "dbplugin/demo_folder.h"
#include "host/server_process.h"

namespace qzt {
namespace {

namespace fs = std::filesystem;

TEST(ServerProcessStop, SigtermEndsTheServerWhileClientsAreConnected) {
  const fs::path dir = MakeDemoFolder("qzt-stop");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ServerProcess server(QZT_SERVER, dir / "home", "", (dir / "demo.fdb").string());
    QztClient client, busy;
    client.Connect("127.0.0.1", server.Port());
    busy.Connect("127.0.0.1", server.Port());
    for (int i = 0; i < 5; ++i) {
      client.SendFields(SQLSelect2, {"select * from items", -1, 0, std::string()});
      TVornStringLine reply;
      ASSERT_TRUE(client.Receive(reply, 5000));
      ASSERT_TRUE(client.Receive(reply, 5000));
      ASSERT_EQ(reply.Token(), SQLResultSet);
    }
    busy.SendFields(SQLSelect2, {"select count(*) from items a, items b, items c", -1, 0, std::string()});
    const auto status = server.Stop(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value()) << "still running 10 s after SIGTERM";
    EXPECT_EQ(*status, 0);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qzt
