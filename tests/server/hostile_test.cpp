// Hostile input through real sockets: the server stays up, serves the others, and lets go of what the
// hostile clients held.
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "platform/byte_cursor.h"
#include "server_fixture.h"

namespace qzt {
namespace {

using test::ServerFixture;
using test::WaitFor;

class HostileTest : public ServerFixture {
 protected:
  // A well-behaved client still gets its answers.
  void ExpectServing() {
    auto probe = Connect();
    EXPECT_TRUE(probe->Login("probe", "", "POS").Verified);
  }
};

TEST_F(HostileTest, RandomBytesAndBadLengths) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 20; ++round) {
    auto c = Connect();
    std::string junk(1 + rng() % 4096, '\0');
    for (char& ch : junk) ch = static_cast<char>(rng());
    try {
      c->SendRaw(junk);
    } catch (const EClientError&) {
    }
  }
  for (int32_t length : {-1, -5, MaxFrameLength + 1, INT32_MAX}) {
    auto c = Connect();
    std::string f;
    PutInt32(f, length);
    f += "payload";
    c->SendRaw(f);
    TVornStringLine reply;
    // Not a frame: everything becomes one message, whose token has no handler.
    c->Receive(reply, 1000);
  }
  ExpectServing();
}

TEST_F(HostileTest, PromisedBytesThatNeverCome) {
  auto slow = Connect();
  std::string f;
  PutInt32(f, 50 * 1024 * 1024);
  f += std::string(1000, 'x');
  slow->SendRaw(f);
  ExpectServing();
  ASSERT_TRUE(WaitFor([&] { return server.Users().Count() >= 1; }));
  slow.reset();
  EXPECT_TRUE(WaitFor([&] { return server.Users().Count() == 0; }));
}

TEST_F(HostileTest, PartialFramesShareOneBudget) {
  server.FrameBudget = 1 << 20;
  std::string part;
  PutInt32(part, 50 * 1024 * 1024);
  part += std::string(400 << 10, 'x');
  auto first = Connect(), second = Connect(), third = Connect();
  first->SendRaw(part);
  second->SendRaw(part);
  ASSERT_TRUE(WaitFor([&] { return server.Users().Count() == 3; }));
  third->SendRaw(part);  // 1.2 MiB in all: this one is closed
  EXPECT_TRUE(WaitFor([&] { return Logged("over the budget of 1048576"); }));
  EXPECT_TRUE(WaitFor([&] { return server.Users().Count() == 2; }));
  first.reset();  // what a connection held is given back when it goes
  EXPECT_TRUE(WaitFor([&] { return server.Users().Count() == 1; }));
  auto fourth = Connect();
  fourth->SendRaw(part);
  ExpectServing();
  EXPECT_TRUE(
      WaitFor([&] { return server.Users().Count() == 2; }));  // the fourth fits in what the first left
}

TEST_F(HostileTest, ThousandsOfConnectsAndDisconnects) {
  Start();
  for (int i = 0; i < 2000; ++i) {
    QztClient c;
    c.Connect("127.0.0.1", port);
  }
  EXPECT_TRUE(WaitFor([&] { return server.Users().Count() == 0 && server.Connections().empty(); }, 10000));
  ExpectServing();
}

TEST_F(HostileTest, ClientThatNeverReadsIsCutOff) {
  server.SendQueueLimit = 4 << 20;
  server.SendStallTimeout = std::chrono::milliseconds(500);
  auto greedy = Connect();
  TVornParamList big;
  big.AddTyped("Blob", ftBlob, Variant(std::string(1 << 20, 'g')));
  // Ask for many answers and read none of them.
  try {
    for (int i = 0; i < 64; ++i) greedy->SendCodedParamList(1, big, true);
  } catch (const EClientError&) {  // the server may close before all requests are out
  }
  EXPECT_TRUE(WaitFor([&] { return Logged("Client not reading"); }, 10000));
  EXPECT_TRUE(Logged("disconnected ->127.0.0.1:"));  // the line names the client
  ExpectServing();
}

// A chat to everyone queues a copy for every connection at once, faster than the largest backlog can be
// closed: past twice the send budget a copy is not queued and its connection is closed instead.
TEST_F(HostileTest, ABurstToEveryConnectionStopsAtTwiceTheSendBudget) {
  constexpr size_t kBudget = 8 << 20, kText = 6 << 20;
  server.SendBudget = kBudget;
  std::vector<std::unique_ptr<QztClient>> idle;
  for (int i = 0; i < 30; ++i) idle.push_back(Connect());
  auto sender = Connect();
  ASSERT_TRUE(WaitFor([&] { return server.Users().Count() == 31; }));
  sender->SendChat(std::string(kText, 'c'));
  size_t most = 0;
  for (int i = 0; i < 100; ++i) {
    size_t total = 0;
    for (const ConnectionPtr& c : server.Connections())
      if (!c->Closed()) total += c->QueuedBytes();
    most = std::max(most, total);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_LE(most, 2 * kBudget);
  EXPECT_TRUE(WaitFor([&] { return Logged("would pass twice their budget"); }));
  idle.clear();
  sender.reset();
  ExpectServing();
}

// A handler that fails is logged with its request, and the client is sent nothing for it: the next answer
// it reads is the one to its next request.
// A list whose handler fails is answered with the error when an answer was asked for, in the list's own
// form; one that asked for none gets nothing (the failure is logged).
TEST_F(HostileTest, FailingHandlerSendsNothingUnasked) {
  server.OnCodedParamList = [](TVornServerSocket&, TClientConnection&, int32_t id, TVornParamList& p) {
    if (id != 2) throw Exception("handler failed");
    p.PutValue("Seen", Variant(id));
  };
  auto c = Connect();
  TVornParamList in;
  c->SendCodedParamList(3, in, false);
  c->SendCodedParamList(1, in, true);
  c->SendCodedParamList(2, in, true);
  for (const auto& [id, item, value] : {std::tuple{1, "Error", "handler failed"}, {2, "Seen", "2"}}) {
    TVornStringLine answer;
    ASSERT_TRUE(c->Receive(answer, 5000));
    ASSERT_EQ(answer.Token(), UserCodedParamList);
    EXPECT_EQ(answer.ReadInteger(), id);
    EXPECT_EQ(TVornParamList(answer.ReadString(), 0).ValueOf(item).ToString(), value);
  }
  TVornStringLine more;
  EXPECT_FALSE(c->Receive(more, 300));
  EXPECT_TRUE(Logged("Coded list 3: handler failed"));
}

// A client that asks faster than it reads is not read while its replies wait: what the server holds for
// it stays near the limit instead of growing with every request, and every answer still arrives.
TEST_F(HostileTest, AClientThatAsksFasterThanItReadsIsReadLater) {
  server.SendQueueLimit = 1 << 20;
  server.OnCodedParamList = [](TVornServerSocket&, TClientConnection&, int32_t, TVornParamList&) {};
  auto greedy = Connect();
  TVornParamList big;
  big.AddTyped("Blob", ftBlob, Variant(std::string(256 << 10, 'g')));
  constexpr int kRequests = 128;  // 32 MiB asked for, and as much to answer
  std::thread asking([&] {
    for (int i = 0; i < kRequests; ++i) greedy->SendCodedParamList(i, big, true);
  });
  size_t most = 0;
  for (int i = 0; i < 100; ++i) {
    for (const ConnectionPtr& c : server.Connections()) most = std::max(most, c->QueuedBytes());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LT(most, size_t{12} << 20);  // unheld it nears 30 MiB
  std::set<int32_t> answered;         // answers run on utility threads: in any order
  try {
    TVornStringLine line;
    while (answered.size() < kRequests) {
      greedy->Expect(line, UserCodedParamList, 10000);
      answered.insert(line.ReadInteger());
    }
  } catch (const EClientError& e) {
    ADD_FAILURE() << e.what();
  }
  EXPECT_EQ(answered.size(), size_t{kRequests});
  asking.join();
  ExpectServing();
}

}  // namespace
}  // namespace qzt
