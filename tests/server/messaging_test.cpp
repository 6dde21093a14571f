// Coded messages, coded parameter lists, instant messages, user information and the switchboard.
#include <atomic>

#include "platform/byte_cursor.h"
#include "server_fixture.h"

namespace qzt {
namespace {

using test::ServerFixture;
using test::WaitFor;

// The answer depends on the request and the events set. With no answer wanted, only
// OnCodedParamList runs. With one wanted, the client gets back the list as the handler left it.
// When OnOutCodedParamList is set, it takes the request instead and answers with its own out list
// alone.
TEST_F(ServerFixture, CodedParameterLists) {
  std::atomic<int> plain{0};
  server.OnCodedParamList = [&](TVornServerSocket&, TClientConnection&, int32_t id, TVornParamList& p) {
    ++plain;
    p.PutValue("Seen", Variant(id));
  };
  auto c = Connect();
  TVornParamList in;
  in.PutValue("A", Variant(int32_t{1}));
  c->SendCodedParamList(7, in, false);  // no answer wanted: the event only
  ASSERT_TRUE(WaitFor([&] { return plain == 1; }));
  TVornStringLine reply;
  EXPECT_FALSE(c->Receive(reply, 200));

  c->SendCodedParamList(8, in, true);  // answered with the list as the handler left it
  TVornParamList answer = c->ReceiveCodedParamList(8);
  // The handler wrote the request id into the list, so "Seen" is 8 here.
  EXPECT_EQ(answer.RequireParam("Seen").AsInteger(), 8);

  server.OnOutCodedParamList = [](TVornServerSocket&, TClientConnection&, int32_t, TVornParamList& in,
                                  TVornParamList& out) { out.PutValue("Echo", in.ValueOf("A")); };
  c->SendCodedParamList(9, in, true);
  answer = c->ReceiveCodedParamList(9);
  // Only "Echo" comes back: "A" from the request is not copied into the out list, so the count is
  // 1.
  EXPECT_EQ(answer.Count(), 1);
  EXPECT_EQ(answer.RequireParam("Echo").AsInteger(), 1);
  EXPECT_EQ(plain, 2);  // the out-event took the request: the plain one did not run

  // With the threaded setting on, an exception thrown by OnCodedParamList returns as an "Error"
  // item holding its message, under the same request id.
  server.ThreadedCodedParamList = true;
  server.OnOutCodedParamList = nullptr;
  server.OnCodedParamList = [](TVornServerSocket&, TClientConnection&, int32_t, TVornParamList&) {
    throw Exception("handler failed");
  };
  c->SendCodedParamList(10, in, true);
  answer = c->ReceiveCodedParamList(10);
  EXPECT_EQ(answer.RequireParam("Error").AsString(), "handler failed");
}

TEST_F(ServerFixture, CodedTextAndStreams) {
  std::string text, stream;
  server.OnCodedMessage = [&](TVornServerSocket&, TClientConnection&, int32_t id, const std::string& m) {
    text = std::to_string(id) + ":" + m;
  };
  server.OnCodedStream = [&](TVornServerSocket&, TClientConnection&, int32_t id, const std::string& s) {
    stream = std::to_string(id) + ":" + s;
  };
  auto c = Connect();
  TVornStringLine l = ServerFixture::Line(UserCoded, 1);
  l.AddField(3);
  l.AddField("note");
  c->Send(l);
  TVornStringLine s = ServerFixture::Line(UserCodedStream, 2);
  s.AddField(4);
  // The stream holds a zero byte, so it is built with an explicit length of 2 to keep both bytes.
  s.AddField(std::string("\0\1", 2), 3);
  c->Send(s);
  // The wait is on the stream, which was sent second: "4:" plus two bytes makes 4. The text check
  // after it relies on the first message being handled before the second.
  EXPECT_TRUE(WaitFor([&] { return stream.size() == 4; }));
  EXPECT_EQ(text, "3:note");
  EXPECT_EQ(stream, std::string("4:\0\1", 4));
}

// Instant messages are routed by UserName, matched without regard to case. The delivered list
// keeps Text and Msgid but drops UserName. An unknown recipient gets back an AsyncException with
// the message text and cmUndeliverable.
TEST_F(ServerFixture, InstantMessagesAndUserInformation) {
  auto anna = Connect();
  auto bob = Connect();
  anna->Login("anna", "", "POS");
  bob->Login("bob", "", "POS");
  ASSERT_TRUE(WaitFor([&] { return server.Users().FindByUserName("bob") != nullptr; }));
  // User information is a saved parameter list stored in the record's "~ImInfo" item. cmUserInfo
  // answers with that list, so "Desk" reads "front".
  server.Users().FindByUserName("bob")->ParamList.PutValue("~ImInfo", Variant([] {
    TVornParamList info;
    info.PutValue("Desk", Variant("front"));
    return info.SaveToString();
  }()));

  TVornParamList msg;
  msg.PutValue("UserName", Variant("BOB"));
  msg.PutValue("Msgid", Variant(int32_t{77}));
  msg.PutValue("Text", Variant("lunch?"));
  anna->SendCodedParamList(cmInstantMessage, msg, false);
  TVornParamList got = bob->ReceiveCodedParamList(cmDeliveredMessage);
  EXPECT_EQ(got.RequireParam("Text").AsString(), "lunch?");
  EXPECT_EQ(got.RequireParam("Msgid").AsInteger(), 77);
  EXPECT_EQ(got.LookupParam("UserName"), nullptr);

  msg.PutValue("UserName", Variant("nobody"));
  anna->SendCodedParamList(cmInstantMessage, msg, false);
  TVornStringLine reply;
  anna->Expect(reply, AsyncException);
  EXPECT_EQ(TVornParamList(reply.ReadString(), 0).Items(0).AsString(),
            "nobody was unable to be located to receive a message. ");
  EXPECT_EQ(reply.ReadInteger(), cmUndeliverable);

  TVornParamList ask;
  ask.PutValue("UserName", Variant("bob"));
  anna->SendCodedParamList(cmUserInfo, ask, false);
  EXPECT_EQ(anna->ReceiveCodedParamList(cmUserInfo).RequireParam("Desk").AsString(), "front");
  ask.PutValue("UserName", Variant("carl"));
  anna->SendCodedParamList(cmUserInfo, ask, false);
  anna->Expect(reply, AsyncException);
  EXPECT_EQ(TVornParamList(reply.ReadString(), 0).Items(0).AsString(), "User Information for carl not found");
}

// The board registers with QuickUtilityInfo sub-request 12 and is answered under code 5 with every
// user, itself included. After that it is told of each new connection and login at 1000 plus the
// state code, with "~SBUserName" and "~SBSocket" naming the client.
TEST_F(ServerFixture, SwitchBoardIsToldAndRelays) {
  auto board = Connect();
  board->Login("board", "", "SB");
  TVornStringLine l = ServerFixture::Line(QuickUtilityInfo, 1);
  l.AddField(12);
  l.AddField("");
  board->Send(l);
  TVornParamList everyone = board->ReceiveCodedParamList(5);
  EXPECT_NE(everyone.LookupParam("board"), nullptr);

  auto anna = Connect();
  // The connect notice comes when anna's connection opens, before she logs in.
  TVornParamList connect = board->ReceiveCodedParamList(1000 + TuConnect);
  anna->Login("anna", "", "POS");
  TVornParamList login = board->ReceiveCodedParamList(1000 + tuLogin);
  EXPECT_EQ(login.RequireParam("~SBUserName").AsString(), "anna");

  TVornParamList msg;
  msg.PutValue("Text", Variant("to the board"));
  // A client's switchboard message reaches the board with "~SBSocket" added, the same value as in
  // that client's login notice.
  anna->SendCodedParamList(cmSwitchBoardMessage, msg, false);
  TVornParamList atBoard = board->ReceiveCodedParamList(1);
  EXPECT_EQ(atBoard.RequireParam("Text").AsString(), "to the board");
  EXPECT_EQ(atBoard.RequireParam("~SBSocket").AsLargeInt(), login.RequireParam("~SBSocket").AsLargeInt());

  // A relay names its recipient in "~SBUserName" and the code to deliver under in "~SBMsgid", so
  // anna receives it under 42.
  TVornParamList relay;
  relay.PutValue("~SBUserName", Variant("anna"));
  relay.PutValue("~SBMsgid", Variant(int32_t{42}));
  relay.PutValue("Text", Variant("back to anna"));
  board->SendCodedParamList(cmSwitchBoardRelay, relay, false);
  EXPECT_EQ(anna->ReceiveCodedParamList(42).RequireParam("Text").AsString(), "back to anna");
}

// Floods one connection with 2000 answered requests while the server allows 3 worker threads and
// 20 waiting requests. Each request is answered, with its echo or with an "Error" of
// kServerBusyText, and the thread count is checked after every answer.
TEST_F(ServerFixture, AFloodOfCodedListsStaysWithinTheWorkerLimit) {
  server.MaxWorkerThreads = 3;
  server.MaxWaitingRequests = 20;
  auto flood = Connect();
  TVornParamList list;
  list.PutValue("N", Variant(int32_t{1}));
  std::string burst;
  for (int i = 0; i < 2000; ++i) {
    TVornStringLine l;
    l.SetToken(UserCodedParamList);
    l.AddField(7);
    l.AddField(list.SaveToString());
    l.AddField(1);  // wants an answer
    const std::string payload = l.FinishLine();
    // Each frame is the payload's length as a 32-bit integer, followed by the payload.
    PutInt32(burst, static_cast<int32_t>(payload.size()));
    burst += payload;
  }
  flood->SendRaw(burst);  // one write: the server reads them all at once
  int echoed = 0, busy = 0;
  for (int i = 0; i < 2000; ++i) {
    TVornParamList answer = flood->ReceiveCodedParamList(7, 10000);
    if (answer.LookupParam("Error")) {
      EXPECT_EQ(answer.RequireParam("Error").AsString(), kServerBusyText);
      ++busy;
    } else {
      ++echoed;
    }
    EXPECT_LE(server.Threads().ThreadCount(), 3);
  }
  EXPECT_GT(echoed, 0);
  EXPECT_GT(busy, 0);  // past the queue each is answered, none is lost
}

// Destroying the server sends the registered board every user still connected, in the order they
// arrived: "board,anna". Port 0 lets the system pick a free port, which BoundPort reads back.
TEST(SwitchBoard, HearsOfEveryUserWhenTheServerGoes) {
  auto server = std::make_unique<TVornServerSocket>();
  server->Port = 0;
  server->BindAddress = "127.0.0.1";
  server->OnShowServerMessage = [](TVornServerSocket&, const std::string&) {};
  server->SetActive(true);
  QztClient board, anna;
  board.Connect("127.0.0.1", server->BoundPort());
  board.Login("board", "", "SB");
  TVornStringLine l;
  l.SetToken(QuickUtilityInfo);
  l.AddField(quRegisterSwitchBoard);
  l.AddField("");
  board.Send(l);
  board.ReceiveCodedParamList(sbEveryUser);
  anna.Connect("127.0.0.1", server->BoundPort());
  anna.Login("anna", "", "POS");
  // Waiting for anna's login notice ensures her record exists before the server goes.
  board.ReceiveCodedParamList(sbStateChange + tuLogin);
  server.reset();
  TVornParamList everyone = board.ReceiveCodedParamList(sbServerGoing);
  ASSERT_EQ(everyone.Count(), 2);
  EXPECT_EQ(everyone.Items(0).AsString() + "," + everyone.Items(1).AsString(), "board,anna");
}

// With imBroadcastUserList, bob's login sends anna, already logged in, a cmUserList whose
// "~UserList" text contains bob and "TVornDBList".
TEST_F(ServerFixture, UserListBroadcastOnLogin) {
  server.InstantMessaging = imBroadcastUserList;
  auto anna = Connect();
  const LoginResult first = anna->Login("anna", "", "POS");
  EXPECT_TRUE(first.Verified);
  auto bob = Connect();
  bob->Login("bob", "", "POS");
  TVornParamList list = anna->ReceiveCodedParamList(cmUserList);
  const std::string stream = list.RequireParam("~UserList").AsString();
  EXPECT_NE(stream.find("bob"), std::string::npos);
  EXPECT_NE(stream.find("TVornDBList"), std::string::npos);
}

}  // namespace
}  // namespace qzt
