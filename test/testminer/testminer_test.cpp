// The test miner run as a program against a stand-in node that hands out
// block templates and checks the proof of work of every block submitted.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "app/appmessage/rpc_domain_converters.h"
#include "app/appmessage/rpc_messages.h"
#include "domain/consensus/utils/blockheader/blockheader.h"
#include "domain/consensus/utils/pow/pow.h"
#include "domain/dagconfig/params.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/protowire.h"
#include "infrastructure/network/rpcclient/rpcstub/rpcstub.h"
#include "messages.pb.h"
#include "util/testutil/process.h"
#include "util/testutil/result_matchers.h"
#include "version/version.h"

namespace test::testminer {
namespace {

namespace appmessage = app::appmessage;
namespace externalapi = domain::consensus::model::externalapi;
namespace protowire = infrastructure::network::netadapter::server::grpcserver::protowire;
using infrastructure::network::rpcclient::rpcstub::Next;
using infrastructure::network::rpcclient::rpcstub::Replier;
using infrastructure::network::rpcclient::rpcstub::StubServer;
using util::testutil::IsOk;
using Envelope = ::protowire::OxapadMessage;
using namespace std::chrono_literals;

// A target of about one in sixteen values: most nonces fail, so a block
// that passes was searched.
constexpr std::uint32_t kBits = 0x200fffff;

// Hands out templates built on the simulation network's genesis, each with
// its own time stamp, and checks every submitted block.
struct checkingNode {
  // Also numbers the templates: its value goes into each time stamp. The counters are atomic
  // because the server's handler updates them while the test may read them.
  std::atomic<int> templates{0};
  std::atomic<int> valid{0};
  std::atomic<int> invalid{0};
  // A plain bool, so it is set before the server starts and left alone afterwards.
  bool rejectAll = false;

  // Decodes a request, picks the reply by its message type and sends that back in an envelope.
  // Requests that can't be decoded, or are of a type the miner has no need of here, get no reply
  // at all.
  void answer(const Envelope& request, Replier& reply) {
    // The converter takes a pointer to a mutable envelope, while the request is const.
    Envelope copy = request;
    auto message = protowire::ToAppMessage(&copy);
    if (!message) return;
    appmessage::MessagePtr response;
    if (auto info = std::dynamic_pointer_cast<appmessage::GetInfoRequestMessage>(*message)) {
      auto r = std::make_shared<appmessage::GetInfoResponseMessage>();
      r->ServerVersion = version::Version();
      response = r;
    } else if (std::dynamic_pointer_cast<appmessage::GetBlockTemplateRequestMessage>(*message)) {
      const auto& genesis = *domain::dagconfig::SimnetParams().GenesisBlock;
      const auto& g = *genesis.Header;
      externalapi::DomainBlock block = genesis;
      // Everything but the time stamp, the bits and the nonce is taken from genesis. The stamps
      // run 1000, 1001 and so on, so that two templates never share a header and a nonce found for
      // one proves nothing for the next.
      block.Header = domain::consensus::utils::blockheader::NewImmutableBlockHeader(
          g.Version(), g.Parents(), g.HashMerkleRoot(), g.AcceptedIDMerkleRoot(),
          g.UTXOCommitment(), 1000 + templates++, kBits, 0, g.DAAScore(), g.BlueScore(),
          g.BlueWork(), g.PruningPoint());
      auto r = std::make_shared<appmessage::GetBlockTemplateResponseMessage>();
      r->Block = appmessage::DomainBlockToRPCBlock(block);
      response = r;
    } else if (auto submit =
                   std::dynamic_pointer_cast<appmessage::SubmitBlockRequestMessage>(*message)) {
      auto r = std::make_shared<appmessage::SubmitBlockResponseMessage>();
      auto block = appmessage::RPCBlockToDomainBlock(submit->Block);
      bool ok = false;
      if (block) {
        auto header = block->Header->ToMutable();
        // The proof is checked against the target in the header itself, so the bits are compared
        // first; otherwise a block with an easier target would pass.
        ok = header->Bits() == kBits &&
             domain::consensus::utils::pow::NewState(*header).CheckProofOfWork();
      }
      (ok ? valid : invalid)++;
      if (!ok || rejectAll) {
        r->RejectReason = appmessage::RejectReasonBlockInvalid;
        // The same text is sent for a bad proof and for rejectAll, and the rejection test matches
        // it word for word.
        r->Error = appmessage::RPCError{"Block rejected. Reason: invalid proof of work"};
      }
      response = r;
    } else {
      return;
    }
    auto envelope = protowire::FromAppMessage(*response);
    if (envelope) reply.Send(**envelope);
  }

  // The handler captures `this`, so the node must outlive the server. The tests declare the node
  // before the stub, which destroys them in the right order.
  infrastructure::network::rpcclient::rpcstub::Handler handler() {
    return [this](const Envelope& request, Replier& reply) {
      answer(request, reply);
      return Next::Continue;
    };
  }
};

// Returns null when the program does not start. The failure is recorded with EXPECT because ASSERT
// can't be used in a function that returns a value; callers assert on the pointer before using it.
std::unique_ptr<util::testutil::Process> startMiner(const std::vector<std::string>& args) {
  auto p = util::testutil::Process::Start(QEL_TESTMINER, {args, {}, "", std::nullopt});
  EXPECT_THAT(p, IsOk());
  return p ? std::move(*p) : nullptr;
}

// A nonce left unsearched would pass about one time in sixteen, so twenty valid blocks out of
// twenty show that the miner really searches. The fixed pace waits 19 times, about 95 ms in all;
// the random one also waits before the first block, so 20 times with a mean of 5 ms.
TEST(TestMinerTest, MinesTheBlocksAskedForWithAValidNonceEach) {
  // Back to back, with fixed waits, and with waits drawn at random.
  const std::vector<std::vector<std::string>> paces = {
      {}, {"--interval", "5"}, {"--interval", "5", "--random-interval"}};
  for (const auto& pace : paces) {
    SCOPED_TRACE(testing::PrintToString(pace));
    checkingNode node;
    auto stub = StubServer::Start(node.handler());
    ASSERT_THAT(stub, IsOk());
    std::vector<std::string> args = {"--simnet", "-s", (*stub)->Address(), "--blocks", "20"};
    args.insert(args.end(), pace.begin(), pace.end());
    auto miner = startMiner(args);
    ASSERT_NE(miner, nullptr);
    auto status = miner->WaitExit(60s);
    ASSERT_THAT(status, IsOk());
    EXPECT_EQ(status->code, 0) << miner->Output();
    EXPECT_EQ(node.valid.load(), 20) << miner->Output();
    EXPECT_EQ(node.invalid.load(), 0) << miner->Output();
    const std::string out = miner->Stdout();
    // The miner prints one line per accepted block, so any other output on stdout would fail this
    // count too.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 20) << out;
  }
}

// The miner must stop at the first refusal instead of asking for another template, although its
// proof of work was good.
TEST(TestMinerTest, ARejectedBlockEndsTheRun) {
  checkingNode node;
  node.rejectAll = true;
  auto stub = StubServer::Start(node.handler());
  ASSERT_THAT(stub, IsOk());
  auto miner = startMiner({"--simnet", "-s", (*stub)->Address(), "--blocks", "5"});
  ASSERT_NE(miner, nullptr);
  auto status = miner->WaitExit(60s);
  ASSERT_THAT(status, IsOk());
  EXPECT_EQ(status->code, 1) << miner->Output();
  // The regex has to match the whole of stderr: the block hash as 64 hex digits, the reason in
  // words, then the node's error text, to which the client adds "rpc error".
  EXPECT_THAT(miner->Stderr(),
              testing::MatchesRegex("block [0-9a-f]{64} rejected \\(Block is invalid\\): Block "
                                    "rejected. Reason: invalid proof of work: rpc error\n"));
}

// Runs once per signal, as both must lead to the same orderly end. Exit code 0 shows that the
// miner took the signal itself, since the default action would have killed it.
TEST(TestMinerTest, WithoutACountItMinesUntilStopped) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    checkingNode node;
    auto stub = StubServer::Start(node.handler());
    ASSERT_THAT(stub, IsOk());
    auto miner =
        startMiner({"--simnet", "-s", (*stub)->Address(), "--blocks", "0", "--interval", "20"});
    ASSERT_NE(miner, nullptr);
    // The third block shows that the loop keeps going with a count of 0, and that the signal
    // arrives in the middle of a run rather than during startup.
    ASSERT_THAT(miner->WaitForLine("mined block 3:", 30s), IsOk());
    ASSERT_THAT(miner->Signal(sig), IsOk());
    auto status = miner->WaitExit(30s);
    ASSERT_THAT(status, IsOk());
    EXPECT_EQ(status->code, 0) << miner->Output();
    // A search cut short by the signal yields no block, so nothing unsolved may reach the node.
    EXPECT_EQ(node.invalid.load(), 0);
  }
}

// The miner must give up by itself with a readable error when no server answers. The 30 seconds
// allowed here have to be longer than the client's own connection deadline, which is what ends the
// attempt.
TEST(TestMinerTest, ANodeThatIsNotThere) {
  const std::string nowhere = "127.0.0.1:" + std::to_string(util::testutil::FreeLoopbackPort());
  auto miner = startMiner({"--simnet", "-s", nowhere, "--blocks", "1"});
  ASSERT_NE(miner, nullptr);
  auto status = miner->WaitExit(30s);
  ASSERT_THAT(status, IsOk());
  EXPECT_EQ(status->code, 1);
  // Compared exactly, so the address must appear in both layers of the message and nothing else
  // may be written to stderr.
  EXPECT_EQ(miner->Stderr(), "error connecting to address " + nowhere + ": error connecting to " +
                                 nowhere + ": context deadline exceeded\n");
}

}  // namespace
}  // namespace test::testminer
