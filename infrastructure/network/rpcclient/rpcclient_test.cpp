// The typed client against a stand-in node on 127.0.0.1: typed answers, the
// node's errors, the pairing of answers with requests, notifications, and
// the redial after the stream breaks.

#include "infrastructure/network/rpcclient/rpcclient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "domain/dagconfig/params.h"
#include "infrastructure/logger/backend.h"
#include "infrastructure/network/rpcclient/rpcstub/rpcstub.h"
#include "messages.pb.h"
#include "util/testutil/process.h"
#include "util/testutil/result_matchers.h"
#include "version/version.h"

namespace infrastructure::network::rpcclient {
namespace {

using rpcstub::Next;
using rpcstub::Replier;
using rpcstub::StubServer;
using util::testutil::ErrorIs;
using util::testutil::ErrorText;
using util::testutil::IsOk;
using Envelope = ::protowire::OxapadMessage;
using namespace std::chrono_literals;

// Polls `pred` every 5 ms until it holds or `limit` has passed. `pred` runs many times and reads
// state that other threads change, so it must take the locks or use the atomics that state needs.
template <typename F>
bool eventually(F pred, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts, and a zero `limit` still tests once.
  return pred();
}

// NodeLike, with `more` answering first where it returns true.
rpcstub::Handler node(std::function<bool(const Envelope&, Replier&)> more) {
  auto base = rpcstub::NodeLike(version::Version());
  return [base, more](const Envelope& request, Replier& reply) {
    // A null `more` is allowed: `node(nullptr)` is plain NodeLike. When `more` returns false it
    // must not have sent anything, because the base handler then answers the same request.
    if (more && more(request, reply)) return Next::Continue;
    return base(request, reply);
  };
}

// A non-zero port lets a test start a second stub where the first one was, which a client with a
// fixed address can then reach. A failed start is recorded with EXPECT, since gtest's ASSERT needs
// a function returning void, and null comes back.
std::unique_ptr<StubServer> startStub(rpcstub::Handler handler, int port = 0) {
  auto stub = StubServer::Start(std::move(handler), port);
  EXPECT_THAT(stub, IsOk());
  return stub ? std::move(*stub) : nullptr;
}

// NewRPCClient itself sends a GetInfo request, so the stub's handler must answer it or this call
// waits out the default 30 s. Callers check for null before they go on.
std::shared_ptr<RPCClient> newClient(const StubServer& stub) {
  auto client = RPCClient::NewRPCClient(stub.Address());
  EXPECT_THAT(client, IsOk());
  return client ? std::move(*client) : nullptr;
}

TEST(RPCClientTest, TypedAnswersAndTheNodesErrors) {
  auto stub = startStub(node([](const Envelope& request, Replier& reply) {
    Envelope answer;
    if (request.has_getblockcountrequest()) {
      answer.mutable_getblockcountresponse()->set_blockcount(42);
    } else if (request.has_getblockrequest()) {
      answer.mutable_getblockresponse()->mutable_error()->set_message("block not found");
    } else if (request.has_addpeerrequest()) {
      answer.mutable_addpeerresponse()->mutable_error()->set_message(
          "Method unavailable with --saferpc");
    } else {
      // Leaves the request to NodeLike. The version check during connecting and the unregister
      // request below get their answers that way.
      return false;
    }
    reply.Send(answer);
    return true;
  }));
  auto client = newClient(*stub);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->Address(), stub->Address());

  auto info = client->GetInfo();
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ((*info)->ServerVersion, version::Version());
  auto count = client->GetBlockCount();
  ASSERT_THAT(count, IsOk());
  EXPECT_EQ((*count)->BlockCount, 42u);

  auto block = client->GetBlock("00", true);
  EXPECT_THAT(block, ErrorIs(ErrRPC()));
  // The node's message comes first and the sentinel's text last, so the same error satisfies both
  // ErrorIs and the exact text.
  EXPECT_THAT(block, ErrorText("block not found: rpc error"));
  EXPECT_THAT(client->AddPeer("1.2.3.4:1", true),
              ErrorText("Method unavailable with --saferpc: rpc error"));
  EXPECT_THAT(client->UnregisterPruningPointUTXOSetNotifications(), IsOk());
  EXPECT_THAT(client->Close(), IsOk());
}

TEST(RPCClientTest, AVersionMismatchOnlyWarns) {
  auto stub = startStub(rpcstub::NodeLike("0.0.0-somebody-else"));
  auto client = newClient(*stub);
  ASSERT_NE(client, nullptr);
  auto info = client->GetInfo();
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ((*info)->ServerVersion, "0.0.0-somebody-else");
}

TEST(RPCClientTest, ConnectingFailsWithTheCause) {
  // Nothing listens on this port, so dialling runs into its deadline. The address appears twice in
  // the text because both NewRPCClient and the stream's own connect step name it.
  const std::string nowhere = "127.0.0.1:" + std::to_string(util::testutil::FreeLoopbackPort());
  EXPECT_THAT(RPCClient::NewRPCClient(nowhere),
              ErrorText("error connecting to address " + nowhere + ": error connecting to " +
                        nowhere + ": context deadline exceeded"));

  // A node that never answers the version check.
  auto silent = startStub([](const Envelope&, Replier&) { return Next::Continue; });
  // The time-out can only be changed on a finished client, so this call waits the full default of
  // 30 s. Only the start of the text is compared, as the cause follows it.
  auto client = RPCClient::NewRPCClient(silent->Address());
  EXPECT_THAT(client, ErrorText(testing::StartsWith("error making GetInfo request: route 'rpc "
                                                    "client - incoming' got timeout after 30s")));
}

TEST(RPCClientTest, SubmitBlockGivesTheRejectReason) {
  // Atomic because the handler reads it while the test changes it, and declared before the stub so
  // that it outlives the handler that refers to it.
  std::atomic<bool> reject{true};
  auto stub = startStub(node([&reject](const Envelope& request, Replier& reply) {
    if (!request.has_submitblockrequest()) return false;
    Envelope answer;
    // Taking the mutable response already selects the envelope's payload. The accepting answer
    // sets no field, yet it is not an envelope without payload, which would end the stream.
    auto* r = answer.mutable_submitblockresponse();
    if (reject) {
      r->set_rejectreason(::protowire::SubmitBlockResponseMessage::BLOCK_INVALID);
      r->mutable_error()->set_message("Block rejected. Reason: bad");
    }
    reply.Send(answer);
    return true;
  }));
  auto client = newClient(*stub);
  ASSERT_NE(client, nullptr);
  const externalapi::DomainBlock& block = *domain::dagconfig::SimnetParams().GenesisBlock;
  auto [reason, err] = client->SubmitBlock(block);
  // The reason is filled in although the call also returns an error, so a caller can read both
  // from one answer.
  EXPECT_EQ(reason, appmessage::RejectReason(1));
  EXPECT_THAT(err, ErrorText("Block rejected. Reason: bad: rpc error"));
  reject = false;
  auto [okReason, ok] = client->SubmitBlockAlsoIfNonDAA(block);
  EXPECT_EQ(okReason, appmessage::RejectReason());
  EXPECT_THAT(ok, IsOk());
}

TEST(RPCClientTest, ALateAnswerNeverAnswersTheNextRequest) {
  // The first block count is answered late; each answer carries its
  // request's number.
  std::atomic<int> asked{0};
  auto stub = startStub(node([&asked](const Envelope& request, Replier& reply) {
    if (!request.has_getblockcountrequest()) return false;
    // Counts block count requests only, from 1; the GetInfo of the version check has already been
    // passed on above.
    const int n = ++asked;
    // Three times the client's 200 ms time-out: the first answer leaves about 400 ms after the
    // client has given up on it.
    if (n == 1) reply.Wait(600ms);
    Envelope answer;
    answer.mutable_getblockcountresponse()->set_blockcount(static_cast<std::uint64_t>(n));
    reply.Send(answer);
    return true;
  }));
  auto client = newClient(*stub);
  ASSERT_NE(client, nullptr);
  client->SetTimeout(200ms);
  EXPECT_THAT(client->GetBlockCount(),
              ErrorText("route 'rpc client - incoming' got timeout after 200ms: timeout expired"));
  // The second request has to sit through the rest of the first one's delay before its own answer
  // comes. With 200 ms it would time out as well and add to the debt.
  client->SetTimeout(5s);
  // Number 1 belonged to the request that timed out. The second request finds a debt of 1,
  // discards the late 1 and takes 2. Without the debt the calls would return 1, 2, 3, each one
  // behind.
  for (std::uint64_t want = 2; want <= 4; want++) {
    auto count = client->GetBlockCount();
    ASSERT_THAT(count, IsOk());
    EXPECT_EQ((*count)->BlockCount, want);
  }
}

TEST(RPCClientTest, ConcurrentRequestsOfOneCommandEachGetTheirOwnAnswer) {
  // The balance answered is the number the address names.
  auto stub = startStub(node([](const Envelope& request, Replier& reply) {
    if (!request.has_getbalancebyaddressrequest()) return false;
    Envelope answer;
    // The address must be a decimal number here, as std::stoull throws on anything else.
    answer.mutable_getbalancebyaddressresponse()->set_balance(
        std::stoull(request.getbalancebyaddressrequest().address()));
    reply.Send(answer);
    return true;
  }));
  auto client = newClient(*stub);
  ASSERT_NE(client, nullptr);
  std::atomic<int> wrong{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; i++) {
        // Unique over all 320 requests, since i stays below 1000: thread 3's request 7 asks for
        // 3007. An answer handed to the wrong thread therefore shows up as a wrong balance.
        const std::uint64_t n = static_cast<std::uint64_t>(t * 1000 + i);
        auto balance = client->GetBalanceByAddress(std::to_string(n));
        if (!balance) {
          failed++;
        } else if ((*balance)->Balance != n) {
          wrong++;
        }
      }
    });
  }
  // The threads refer to the client and the counters, so they must end before the totals are read
  // and the locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

TEST(RPCClientTest, AShutDownAnswerLeavesTheStreamUp) {
  auto stub = startStub(node([](const Envelope& request, Replier& reply) {
    if (!request.has_getblockcountrequest()) return false;
    Envelope shutDown;
    shutDown.mutable_shutdownresponse();
    // Sent ahead of the awaited answer, so if it broke the stream the block count after it would
    // not arrive.
    reply.Send(shutDown);
    Envelope answer;
    answer.mutable_getblockcountresponse()->set_blockcount(3);
    reply.Send(answer);
    return true;
  }));
  auto client = newClient(*stub);
  ASSERT_NE(client, nullptr);
  for (int i = 0; i < 3; i++) {
    auto count = client->GetBlockCount();
    ASSERT_THAT(count, IsOk());
    EXPECT_EQ((*count)->BlockCount, 3u);
  }
  // Rules out a hidden redial: the three counts came over the first stream, which is still open.
  EXPECT_EQ(stub->Streams(), 1);
  EXPECT_EQ(stub->StreamsEnded(), 0);
}

TEST(RPCClientTest, NotificationsReachTheirFunctionInOrderUntilClose) {
  auto stub = startStub(node([](const Envelope& request, Replier& reply) {
    if (!request.has_notifyvirtualdaascorechangedrequest()) return false;
    Envelope answer;
    answer.mutable_notifyvirtualdaascorechangedresponse();
    reply.Send(answer);
    // These follow the response at once and may arrive before the client's listening task runs.
    // They then wait on the route of their own command, in the order sent.
    for (std::uint64_t score = 1; score <= 5; score++) {
      Envelope n;
      n.mutable_virtualdaascorechangednotification()->set_virtualdaascore(score);
      reply.Send(n);
    }
    return true;
  }));
  auto client = newClient(*stub);
  ASSERT_NE(client, nullptr);
  // Guards `seen`, which the client's notification task fills while the test thread polls it.
  util::sync::Mutex mu;
  std::vector<std::uint64_t> seen;
  ASSERT_THAT(client->RegisterForVirtualDaaScoreChangedNotifications(
                  [&](const appmessage::VirtualDaaScoreChangedNotificationMessage& n) {
                    util::sync::MutexLock lock(&mu);
                    seen.push_back(n.VirtualDaaScore);
                  }),
              IsOk());
  ASSERT_TRUE(eventually([&] {
    util::sync::MutexLock lock(&mu);
    return seen.size() == 5;
  }));
  {
    util::sync::MutexLock lock(&mu);
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  }
  // Closes the route the task waits on while `mu` and `seen`, which the function refers to, still
  // exist.
  EXPECT_THAT(client->Close(), IsOk());
}

TEST(RPCClientTest, CloseEndsAWaitingRequestAndIsFinal) {
  auto stub = startStub(node([](const Envelope& request, Replier&) {
    // Returning true claims the request, so NodeLike does not answer it either.
    return request.has_getblockcountrequest();  // never answered
  }));
  auto client = newClient(*stub);
  ASSERT_NE(client, nullptr);
  std::thread waiter(
      [&] { EXPECT_THAT(client->GetBlockCount(), ErrorIs(router::ErrRouteClosed())); });
  // Gives the request time to reach its wait. Were Close to come first, the call would still end
  // with the route-closed error, but no waiting request would have been woken.
  std::this_thread::sleep_for(100ms);
  EXPECT_THAT(client->Close(), IsOk());
  waiter.join();
  EXPECT_THAT(client->Close(), ErrorText("Cannot close a client that had already been closed"));
  EXPECT_THAT(client->Reconnect(), ErrorText("Cannot reconnect from a closed client"));
  // A request on a closed client fails with the route-closed error instead of waiting for the
  // time-out.
  EXPECT_THAT(client->GetInfo(), ErrorIs(router::ErrRouteClosed()));
}

TEST(RPCClientTest, AfterTheNodeRestartsACallSucceedsAgain) {
  auto stub = startStub(node(nullptr));
  // Read before the stub goes away: the client redials the one address it was built with, so the
  // new stub has to listen on the same port.
  const int port = stub->Port();
  auto client = newClient(*stub);
  ASSERT_NE(client, nullptr);
  stub->Stop();
  stub.reset();
  stub = startStub(node(nullptr), port);
  ASSERT_NE(stub, nullptr);
  const auto start = std::chrono::steady_clock::now();
  bool answered = false;
  // Redials are 10 s apart, so 25 s leaves room for one that fails and one that succeeds.
  while (!answered && std::chrono::steady_clock::now() - start < 25s) {
    // Keeps one lost request from using up the loop's time; the default of 30 s is longer than the
    // whole loop.
    client->SetTimeout(1s);
    answered = client->GetBlockCount().has_value();
    // Calls on a closed route fail without waiting, so the pause keeps the loop from spinning.
    if (!answered) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(answered);
  EXPECT_THAT(client->Close(), IsOk());
}

TEST(RPCClientTest, AStreamTheNodeSpoilsIsRedialled) {
  struct Case {
    std::string name;
    // What the first stream's first block count request gets.
    std::function<void(Replier&)> spoil;
  };
  const std::vector<Case> cases = {
      {"an envelope without payload", [](Replier& reply) { reply.Send(Envelope()); }},
      {"an envelope that does not parse",
       [](Replier& reply) {
         Envelope e;
         // The byte 0xff never occurs in valid UTF-8, which a protobuf string field must hold, so
         // the client cannot parse the envelope.
         e.mutable_getinforesponse()->set_serverversion("\xff");
         reply.Send(e);
       }},
      {"more unread notifications than their route holds",
       [](Replier& reply) {
         Envelope e;
         e.mutable_blockaddednotification();
         // No function is registered for this notification, so nothing empties its route; the last
         // message is one more than it holds.
         for (int i = 0; i < router::DefaultMaxMessages + 1; i++) reply.Send(e);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> spoiled{0};
    auto stub = startStub(node([&](const Envelope& request, Replier& reply) {
      // The counter is touched only by block count requests and is shared by both streams: the
      // first request sees 0 and is spoiled, later ones see 1 or more and go to NodeLike.
      if (!request.has_getblockcountrequest() || spoiled++ > 0) return false;
      c.spoil(reply);
      return true;
    }));
    auto client = newClient(*stub);
    ASSERT_NE(client, nullptr);
    client->SetTimeout(1s);
    // Only failure is asked for, since the call may end by the closed route or by the time-out,
    // depending on the case.
    EXPECT_FALSE(client->GetBlockCount().has_value());
    ASSERT_TRUE(eventually([&] { return stub->Streams() == 2; }, 25s));
    // The stub may count the new stream before the client has made its new router current, so the
    // first calls can still fail and are repeated.
    ASSERT_TRUE(eventually([&] { return client->GetBlockCount().has_value(); }, 5s));
    EXPECT_THAT(client->Close(), IsOk());
  }
}

TEST(RPCClientTest, AnExplicitReconnectGivesANewStream) {
  auto stub = startStub(node(nullptr));
  auto client = newClient(*stub);
  ASSERT_NE(client, nullptr);
  EXPECT_THAT(client->Reconnect(), IsOk());
  // Reconnect returns only after connecting, so the count can be read without polling.
  EXPECT_EQ(stub->Streams(), 2);
  EXPECT_THAT(client->GetInfo(), IsOk());
  EXPECT_THAT(client->Close(), IsOk());
}

// Keeps the lines it is given; the writer task writes while the test reads.
class lockedCapture final : public infrastructure::logger::WriteCloser {
 public:
  util::errors::Result<std::size_t> Write(std::string_view bytes) override {
    util::sync::MutexLock lock(&mu_);
    // Copies the bytes, because a string_view does not own what it points to.
    lines_.emplace_back(bytes);
    return bytes.size();
  }
  util::errors::Result<void> Close() override { return util::errors::Ok(); }
  bool Has(const std::string& text) QEL_EXCLUDES(mu_) {
    util::sync::MutexLock lock(&mu_);
    // Looks for the text anywhere within a single write, so whatever the logger puts before the
    // level tag does not matter.
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  }

 private:
  util::sync::Mutex mu_;
  std::vector<std::string> lines_ QEL_GUARDED_BY(mu_);
};

// The lines of the package's own logger, as SetLogger puts it on a
// backend: the connection, the version warning and a redial that fails once.
TEST(RPCClientLogTest, TheClientTellsOfItsConnectionsOnTheGivenLog) {
  // Both live for the process: the package's logger keeps writing to them.
  static auto* backend = new infrastructure::logger::Backend(0);
  auto writer = std::make_unique<lockedCapture>();
  // Taken before the writer is moved into the backend. It stays valid because the backend is never
  // deleted.
  lockedCapture* capture = writer.get();
  ASSERT_THAT(backend->AddLogWriter(std::move(writer), infrastructure::logger::LevelInfo), IsOk());
  ASSERT_THAT(backend->Run(), IsOk());
  // Must come before the client is made, or the "Connected to" line would go to the previous
  // logger.
  SetLogger(*backend, infrastructure::logger::LevelInfo);
  auto has = [&](const std::string& text) {
    // Some of these lines appear only after a dial has run into its deadline, hence the long
    // limit.
    return eventually([&] { return capture->Has(text); }, 40s);
  };

  auto stub = startStub(rpcstub::NodeLike("0.0.0-other"));
  const int port = stub->Port();
  const std::string at = stub->Address();
  auto client = newClient(*stub);
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(has("[INF] RPCC: Connected to " + at));
  EXPECT_TRUE(has("[WRN] RPCC: version mismatch, client: " + version::Version() +
                  ", server: 0.0.0-other - expected responses and requests may deviate"));
  stub->Stop();
  stub.reset();
  EXPECT_TRUE(has("[WRN] RPCC: Attempting to reconnect to " + at));
  EXPECT_TRUE(has("[WRN] RPCC: Could not automatically reconnect to " + at +
                  ": error connecting to address " + at));
  EXPECT_TRUE(has("[WRN] RPCC: Retrying in 10s"));
  stub = startStub(rpcstub::NodeLike("0.0.0-other"), port);
  ASSERT_NE(stub, nullptr);
  // A new stub counts its streams from zero, so the redial is its first. The 25 s cover the 10 s
  // pause announced in the log.
  ASSERT_TRUE(eventually([&] { return stub->Streams() == 1; }, 25s));
  EXPECT_THAT(client->Close(), IsOk());
  backend->Close();
  // The logger belongs to the package, not to this test; switched off, it writes nothing more to
  // the closed backend when later tests run in the same process.
  SetLogger(*backend, infrastructure::logger::LevelOff);
}

}  // namespace
}  // namespace infrastructure::network::rpcclient
