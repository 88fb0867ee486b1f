// The client stream against a stand-in node on 127.0.0.1: the dial, the
// message limits, the synchronous posts and how each kind of error that
// ends an attached task reaches the handlers.

#include "infrastructure/network/rpcclient/grpcclient/grpcclient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "app/appmessage/rpc_messages.h"
#include "infrastructure/network/rpcclient/rpcstub/rpcstub.h"
#include "messages.pb.h"
#include "util/testutil/process.h"
#include "util/testutil/result_matchers.h"

namespace infrastructure::network::rpcclient::grpcclient {
namespace {

namespace appmessage = app::appmessage;
using rpcstub::Next;
using rpcstub::Replier;
using rpcstub::StubServer;
using util::testutil::ErrorIs;
using util::testutil::ErrorText;
using util::testutil::IsOk;
using Envelope = ::protowire::OxapadMessage;

// Polls `pred` on the calling thread every 5 ms, so whatever it reads must be atomic or locked
// when a client task writes it. The check after the loop catches a condition that came true during
// the last sleep; with a zero `limit` it is the only check made.
template <typename F>
bool eventually(F pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// The tests keep the stub in a local declared ahead of the client, so at scope exit the test lets
// go of its client first.
std::unique_ptr<StubServer> startStub(rpcstub::Handler handler) {
  auto stub = StubServer::Start(std::move(handler));
  EXPECT_THAT(stub, IsOk());
  return std::move(*stub);
}

std::shared_ptr<GRPCClient> connectTo(const StubServer& stub) {
  auto client = GRPCClient::Connect(stub.Address());
  EXPECT_THAT(client, IsOk());
  return std::move(*client);
}

// Calling the mutable accessor is enough to mark the field present, though the request itself
// stays empty. Without that call the envelope would carry no payload at all.
Envelope infoRequest() {
  Envelope e;
  e.mutable_getinforequest();
  return e;
}

// A refused connection does not end the dial early: `WaitForConnected` keeps waiting through
// gRPC's own retries until the deadline. The test therefore runs for about 5 s and expects the
// deadline text, not a connection error.
TEST(GRPCClientTest, ANodeThatIsNotThereFailsWithinTheDialDeadline) {
  const int port = util::testutil::FreeLoopbackPort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const auto start = std::chrono::steady_clock::now();
  auto client = GRPCClient::Connect(address);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(client, ErrorText("error connecting to " + address + ": context deadline exceeded"));
  // The 5 s dial timeout plus one second of slack for a slow machine.
  EXPECT_LT(took, std::chrono::seconds(6));
}

TEST(GRPCClientTest, PostTakesTheNextEnvelopeWhateverItIs) {
  // Every request is answered by an unasked block count first, then its
  // own answer: the client takes whatever comes next.
  auto stub = startStub([](const Envelope& request, Replier& reply) {
    Envelope unasked;
    unasked.mutable_getblockcountresponse()->set_blockcount(7);
    reply.Send(unasked);
    Envelope answer;
    rpcstub::AnswerEmpty(request, answer);
    reply.Send(answer);
    return Next::Continue;
  });
  auto client = connectTo(*stub);
  auto first = client->Post(infoRequest());
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ((*first)->getblockcountresponse().blockcount(), 7u);
  // This reads the info response left over from the first request, since the stub had put two
  // envelopes on the stream and the first post took only the block count. Answers are matched by
  // position alone, so the envelopes for this second request stay unread.
  auto second = client->Post(infoRequest());
  ASSERT_THAT(second, IsOk());
  EXPECT_TRUE((*second)->has_getinforesponse());
}

// gRPC refuses received messages above 4 MiB by default, so the answer gets through only because
// `Connect` raises the channel's limits. The stub echoes the request's data, which makes one
// payload cover both directions.
TEST(GRPCClientTest, SixteenMebibyteMessagesPassBothWays) {
  auto stub = startStub([](const Envelope& request, Replier& reply) {
    Envelope answer;
    answer.mutable_getinforesponse()->set_p2pid(request.getblocktemplaterequest().extradata());
    reply.Send(answer);
    return Next::Continue;
  });
  auto client = connectTo(*stub);
  std::string big(16 << 20, 'a');
  // Every 4096th byte gets a letter that cycles through the alphabet: offset 4096 holds 'b', and
  // offset 106496 (26 * 4096) is back at 'a'. A block that is lost or out of place then shows in
  // the comparison, which a uniform string would hide.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  Envelope request;
  request.mutable_getblocktemplaterequest()->set_extradata(big);
  auto answer = client->Post(request);
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ((*answer)->getinforesponse().p2pid(), big);
}

TEST(GRPCClientTest, PostAppMessageConvertsBothWays) {
  auto stub = startStub(rpcstub::NodeLike("9.9.9"));
  auto client = connectTo(*stub);
  auto answer = client->PostAppMessage(appmessage::GetInfoRequestMessage());
  ASSERT_THAT(answer, IsOk());
  // The answer comes back as a pointer to the base message. The cast gives null for any other
  // message type, and the ASSERT stops the test before the null is dereferenced.
  auto info = std::dynamic_pointer_cast<appmessage::GetInfoResponseMessage>(*answer);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->ServerVersion, "9.9.9");
}

// An envelope without payload is valid on the wire, so `Post` itself succeeds. The failure comes
// from the conversion after it, which is why the text has the converting prefix and not the
// receiving one.
TEST(GRPCClientTest, PostAppMessageRefusesAnAnswerThatDoesNotConvert) {
  auto stub = startStub([](const Envelope&, Replier& reply) {
    reply.Send(Envelope());  // no payload
    return Next::Continue;
  });
  auto client = connectTo(*stub);
  EXPECT_THAT(client->PostAppMessage(appmessage::GetInfoRequestMessage()),
              ErrorText("error converting the response: received invalid message"));
}

TEST(GRPCClientTest, PostJSONWritesEveryFieldOnOneLine) {
  auto stub = startStub(rpcstub::NodeLike("1.2.3"));
  auto client = connectTo(*stub);
  auto answer = client->PostJSON(R"({"getInfoRequest":{}})");
  ASSERT_THAT(answer, IsOk());
  // The whole text is compared, so field order counts too. `mempoolSize` is quoted because
  // protobuf's JSON form writes 64-bit integers as strings, and the unset `error` message appears
  // as null.
  EXPECT_EQ(*answer, R"({"getInfoResponse":{"p2pId":"","mempoolSize":"0","serverVersion":"1.2.3",)"
                     R"("isUtxoIndexed":false,"isSynced":false,"error":null}})");
}

TEST(GRPCClientTest, PostJSONRefusesBadRequestsBeforeSendingThem) {
  auto stub = startStub(rpcstub::NodeLike("1.2.3"));
  auto client = connectTo(*stub);
  // In order: no text, a cut-off object, an array at the top level, an unknown field after a good
  // one, values of the wrong type, text after the end, and arrays nested 100000 deep, which must
  // come back as an error and not exhaust the stack.
  const std::vector<std::string> cases = {
      "",
      "{",
      "[]",
      R"({"getInfoRequest":{},"nope":1})",
      R"({"getBlockRequest":{"hash":7,"includeTransactions":"maybe"}})",
      R"({"getInfoRequest":{}} trailing)",
      std::string(100000, '[') + std::string(100000, ']'),
  };
  for (const auto& text : cases) {
    // Cut to 60 characters so that a failure in the nested case does not print 200000 brackets.
    SCOPED_TRACE(text.substr(0, 60));
    EXPECT_THAT(client->PostJSON(text),
                ErrorText(testing::StartsWith("error parsing the request")));
  }
  // Nothing was sent: the stream answers the next good request first.
  auto good = client->PostJSON(R"({"getInfoRequest":{}})");
  ASSERT_THAT(good, IsOk());
  EXPECT_THAT(*good, testing::HasSubstr("1.2.3"));
}

TEST(GRPCClientTest, PostAfterTheNodeEndedTheStreamFails) {
  auto stub = startStub([](const Envelope&, Replier&) { return Next::EndStream; });
  auto client = connectTo(*stub);
  EXPECT_THAT(client->Post(infoRequest()),
              ErrorText("error receiving the response from the RPC server: EOF"));
  // The first post's failed read collected the final status and marked the stream finished, so
  // this one is turned down in `Send` before anything is written.
  EXPECT_THAT(client->Post(infoRequest()),
              ErrorText(testing::StartsWith("error sending the request to the RPC server")));
}

// What reached the handlers of an attached client.
struct handlerLog {
  // Atomic because the handlers run on the client's tasks while the test thread polls the counts.
  std::atomic<int> disconnected{0};
  std::atomic<int> errors{0};
  util::sync::Mutex mu;
  std::string lastError QEL_GUARDED_BY(mu);

  // Must run before `AttachRouter`, or an early error could find no handler and end the process.
  // The handlers hold a plain pointer to this log, so it has to outlive their last call.
  void Install(GRPCClient& client) {
    client.SetOnDisconnectedHandler([this] { disconnected++; });
    client.SetOnErrorHandler([this](const util::errors::Error& err) {
      util::sync::MutexLock lock(&mu);
      lastError = err.Message();
      // Counted after the text is stored and with the lock still held, so a test that sees the
      // count rise and then calls `LastError` gets the matching text.
      errors++;
    });
  }
  std::string LastError() QEL_REQUIRES(!mu) {
    util::sync::MutexLock lock(&mu);
    return lastError;
  }
};

// In each case the one queued request prompts the stub, and what the stub does ends the receive
// task. `handleError` then picks the handler: a clean end goes to the disconnected handler, the
// other four cases to the error handler.
TEST(GRPCClientTest, EachEndOfAnAttachedStreamReachesTheRightHandler) {
  struct Case {
    std::string name;
    rpcstub::Handler stub;
    int disconnected;
    std::string error;  // empty: no error expected
  };
  const std::vector<Case> cases = {
      {"the node ends the stream", [](const Envelope&, Replier&) { return Next::EndStream; }, 1,
       ""},
      {"the node fails the stream", [](const Envelope&, Replier&) { return Next::Fail; }, 0,
       "rpc error: code = Internal desc = the stub ends the stream"},
      {"the node sends an envelope without payload",
       [](const Envelope&, Replier& reply) {
         reply.Send(Envelope());
         return Next::Continue;
       },
       0, "received invalid message"},
      {"the node sends an envelope that does not parse",
       [](const Envelope&, Replier& reply) {
         Envelope e;
         // These bytes are not valid UTF-8, which protobuf rejects when it parses a proto3 string.
         // The call itself is still healthy, so the Internal status here is made by the client's
         // `Recv` and not sent by the node.
         e.mutable_getinforesponse()->set_serverversion("\xff\xfe");
         reply.Send(e);
         return Next::Continue;
       },
       0, "rpc error: code = Internal desc = grpc: failed to unmarshal the received message"},
      {"the node sends a message the router has no route for",
       [](const Envelope&, Replier& reply) {
         Envelope e;
         e.mutable_getblockcountresponse();
         reply.Send(e);
         return Next::Continue;
       },
       0, "a route for 'GetBlockCountResponse [code 77]' does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stub = startStub(c.stub);
    auto client = connectTo(*stub);
    handlerLog log;
    log.Install(*client);
    auto r = router::NewRouter("test");
    ASSERT_THAT(r->AddIncomingRoute("info", {appmessage::CmdGetInfoResponseMessage}), IsOk());
    client->AttachRouter(r);
    ASSERT_THAT(r->OutgoingRoute()->Enqueue(std::make_shared<appmessage::GetInfoRequestMessage>()),
                IsOk());
    ASSERT_TRUE(eventually([&] { return log.disconnected + log.errors > 0; }));
    // The wait above ends at the first report. This pause gives a second, unwanted one time to
    // arrive before the exact counts are checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(log.disconnected.load(), c.disconnected);
    EXPECT_EQ(log.errors.load(), c.error.empty() ? 0 : 1);
    EXPECT_EQ(log.LastError(), c.error);
    r->Close();
  }
}

TEST(GRPCClientTest, AClosedRouteOnlyHalfClosesTheStream) {
  auto stub = startStub(rpcstub::NodeLike("1"));
  auto client = connectTo(*stub);
  handlerLog log;
  log.Install(*client);
  auto r = router::NewRouter("test");
  auto route = r->AddIncomingRoute("info", {appmessage::CmdGetInfoResponseMessage});
  ASSERT_THAT(route, IsOk());
  (*route)->Close();
  client->AttachRouter(r);
  ASSERT_THAT(r->OutgoingRoute()->Enqueue(std::make_shared<appmessage::GetInfoRequestMessage>()),
              IsOk());
  // The answer meets the closed route: the node sees the stream's sending
  // side closed and ends its side, and neither handler hears of it.
  ASSERT_TRUE(eventually([&] { return stub->StreamsEnded() == 1; }));
  // The receive task was the stream's only reader and has already returned, so the node's clean
  // end is never read and cannot count as a disconnect. The pause gives a wrong call time to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(log.disconnected.load(), 0);
  EXPECT_EQ(log.errors.load(), 0);
  r->Close();
}

// `Close` sets its flag before cancelling the call, so the receive task's failed read finds the
// flag set and `handleError` returns silently. The second `Close` repeats both steps without
// effect.
TEST(GRPCClientTest, CloseEndsTheAttachedTasksWithoutAHandler) {
  auto stub = startStub([](const Envelope&, Replier&) { return Next::Continue; });
  auto client = connectTo(*stub);
  handlerLog log;
  log.Install(*client);
  auto r = router::NewRouter("test");
  client->AttachRouter(r);
  EXPECT_THAT(client->Close(), IsOk());
  EXPECT_THAT(client->Close(), IsOk());
  ASSERT_TRUE(eventually([&] { return stub->StreamsEnded() == 1; }));
  // Closed before the pause so that the counts below also cover what the send task does once its
  // router is gone.
  r->Close();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(log.disconnected.load(), 0);
  EXPECT_EQ(log.errors.load(), 0);
}

TEST(GRPCClientTest, DisconnectLetsTheNodeEndTheStream) {
  auto stub = startStub(rpcstub::NodeLike("1"));
  auto client = connectTo(*stub);
  handlerLog log;
  log.Install(*client);
  auto r = router::NewRouter("test");
  client->AttachRouter(r);
  // `AttachRouter` sets the attached flag before it starts its tasks, so this refusal does not
  // depend on timing.
  EXPECT_THAT(client->Post(infoRequest()), ErrorText("the client is attached to a router"));
  EXPECT_THAT(client->Disconnect(), IsOk());
  EXPECT_THAT(client->Disconnect(), IsOk());
  // Unlike `Close`, a half-close leaves the receive task reading. It sees the node end the stream
  // with success, which is EOF, and reports one disconnect; the second `Disconnect` found the
  // write side already done and changed nothing.
  ASSERT_TRUE(eventually([&] { return log.disconnected == 1; }));
  EXPECT_EQ(log.errors.load(), 0);
  r->Close();
}

}  // namespace
}  // namespace infrastructure::network::rpcclient::grpcclient
