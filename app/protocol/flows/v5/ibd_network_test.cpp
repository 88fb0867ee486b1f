// The download between in-process nodes over real gRPC on loopback: a fresh
// node that connects to another catches up with its whole DAG, and a
// scripted syncer that lies is banned through the whole stack while the
// node's download slot is freed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/appmessage/domain_converters.h"
#include "app/appmessage/p2p_messages.h"
#include "app/protocol/testsupport/testsupport.h"
#include "domain/consensus/testharness/harness.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/domain_test_support.h"
#include "util/mstime/mstime.h"
#include "util/testutil/result_matchers.h"

namespace app::protocol::flows::v5 {
namespace {

namespace am = app::appmessage;
namespace externalapi = domain::consensus::model::externalapi;
namespace testharness = domain::consensus::testharness;
using externalapi::DomainBlock;
using externalapi::DomainHash;
using testsupport::Eventually;
using testsupport::Node;
using testsupport::NodeOptions;
using testsupport::ScriptedPeer;
using util::testutil::IsOk;
using namespace std::chrono_literals;

NodeOptions patient() {
  NodeOptions options;
  options.Timing.FlowWait = 10s;
  options.Timing.ShortFlowWait = 10s;
  options.Timing.PongWait = 10s;
  return options;
}

// Mines `count` blocks in `source` (on its own clock, one target time apart)
// with a spend of a mature coinbase output every few blocks, and gives each
// to `node` as it would arrive.
void mineInto(Node& node, testharness::Harness& source, int count) {
  auto consensus = node.Domain().Consensus();
  for (int i = 0; i < count; i++) {
    std::vector<std::shared_ptr<externalapi::DomainTransaction>> txs;
    if (i % 9 == 5) {
      auto pool = source.Spendable();
      ASSERT_THAT(pool, IsOk());
      if (!pool->empty()) {
        txs.push_back(
            std::make_shared<externalapi::DomainTransaction>(source.Spend({(*pool)[0]}, 2, 2000)));
      }
    }
    auto block = source.MineAndInsert(txs);
    ASSERT_THAT(block, IsOk());
    ASSERT_THAT(consensus->ValidateAndInsertBlock(
                    std::make_shared<const DomainBlock>(testharness::AsReceived(*block)), true),
                IsOk());
  }
}

// What an operator compares between two nodes: counts, tips, virtual
// parents, pruning point and the virtual UTXO set.
bool sameDAG(Node& a, Node& b) {
  auto ca = a.Domain().Consensus();
  auto cb = b.Domain().Consensus();
  auto sa = domain::testsupport::stateOf(*ca);
  auto sb = domain::testsupport::stateOf(*cb);
  auto ia = ca->GetSyncInfo();
  auto ib = cb->GetSyncInfo();
  auto pa = ca->PruningPoint();
  auto pb = cb->PruningPoint();
  return sa.has_value() && sb.has_value() && *sa == *sb && ia.has_value() && ib.has_value() &&
         ia->Equal(*ib) && pa.has_value() && pb.has_value() && *pa == *pb;
}

TEST(IBDBetweenNodesTest, AFreshNodeCatchesUpWithAnotherOverLoopback) {
  Node a(patient());
  testharness::Harness source;
  // Short of the pruning depth, so that the pruning point stays the genesis;
  // more than one chunk of headers.
  mineInto(a, source, 1080);
  if (HasFatalFailure()) return;
  const std::size_t successes = testsupport::CountLogLines("finished successfully");
  const std::size_t started = testsupport::CountLogLines("IBD started with peer");
  Node b(patient());
  ASSERT_THAT(b.Connect(a.Address()), IsOk());
  // A's tip, announced once to a new peer, starts the download; the
  // hand-off to B's download flow does not wait, so on a loaded machine it
  // may find that flow not yet waiting. A new block announced by A would
  // start it then: announce the tip again as such a block would.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!sameDAG(a, b) && std::chrono::steady_clock::now() < deadline) {
    if (testsupport::CountLogLines("IBD started with peer") == started &&
        !b.ProtocolManager().Context().IsIBDRunning()) {
      auto tip = a.Domain().Consensus()->GetVirtualSelectedParent();
      ASSERT_THAT(tip, IsOk());
      (void)a.ProtocolManager().Context().Broadcast(am::NewMsgInvBlock(*tip));
    }
    std::this_thread::sleep_for(2s);
  }
  ASSERT_TRUE(sameDAG(a, b));
  EXPECT_GT(testsupport::CountLogLines("IBD started with peer"), started);
  EXPECT_TRUE(testsupport::WaitForLogLine("IBD: Processed "));
  EXPECT_TRUE(
      Eventually([&] { return testsupport::CountLogLines("finished successfully") > successes; }));
  EXPECT_TRUE(Eventually([&] { return !b.ProtocolManager().Context().IsIBDRunning(); }));
  // Both stay connected.
  EXPECT_EQ(b.ProtocolManager().Peers().size(), 1u);
  EXPECT_EQ(a.ProtocolManager().Peers().size(), 1u);
}

// A source of blocks the node lacks, recent enough to be relayed.
DomainBlock minedElsewhere(testharness::Harness& source, int count) {
  source.Clock().Set(util::mstime::Now().UnixMilliseconds() - 60'000);
  DomainBlock last;
  for (int i = 0; i < count; i++) {
    auto block = source.MineAndInsert();
    QEL_CHECK(block.has_value(), "cannot mine");
    last = testharness::AsReceived(*block);
  }
  return last;
}

TEST(IBDBetweenNodesTest, ASyncerThatLiesIsBannedAndTheSlotFreed) {
  NodeOptions options = patient();
  options.EnableBanning = true;
  Node node(options);
  testharness::Harness source;
  const DomainBlock tip = minedElsewhere(source, 30);
  const DomainHash tipHash = domain::consensus::utils::consensushashing::BlockHash(tip);

  ScriptedPeer peer(node.Address());
  ASSERT_TRUE(peer.Handshake(ScriptedPeer::VersionFor(node)));
  // An announced block far from the node's DAG goes to the download flow.
  // The hand-off does not wait: until that flow's task waits for it, the
  // block is dropped and announced again.
  am::MessagePtr negotiation;
  for (int attempt = 0; attempt < 20 && !negotiation; attempt++) {
    ASSERT_TRUE(peer.Send(*am::NewMsgInvBlock(tipHash)));
    ASSERT_NE(peer.Expect(am::CmdRequestRelayBlocks), nullptr);
    ASSERT_TRUE(peer.Send(am::DomainBlockToMsgBlock(tip)));
    ASSERT_NE(peer.Expect(am::CmdRequestBlockLocator), nullptr);
    ASSERT_TRUE(peer.Send(*am::NewMsgBlockLocator({tipHash})));
    negotiation = peer.Expect(am::CmdRequestIBDChainBlockLocator, 1s);
  }
  ASSERT_NE(negotiation, nullptr);
  EXPECT_TRUE(node.ProtocolManager().Context().IsIBDRunning());
  // The syncer claims it has no chain at all.
  ASSERT_TRUE(peer.Send(*am::NewMsgIBDChainBlockLocator({})));
  const std::string reason =
      "Expecting initial syncer chain block locator to contain at least one element";
  EXPECT_TRUE(Eventually([&] {
    for (const auto& line : testsupport::LogLines()) {
      if (line.find("Banning") != std::string::npos &&
          line.find("(reason: " + reason) != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  EXPECT_TRUE(peer.WaitClosed());
  EXPECT_TRUE(Eventually([&] { return !node.ProtocolManager().Context().IsIBDRunning(); }));
  EXPECT_TRUE(testsupport::WaitForLogLine("finished (interrupted: " + reason));
}

}  // namespace
}  // namespace app::protocol::flows::v5
