// Block and transaction relay over real gRPC on loopback: in-process nodes
// relaying to each other, and scripted peers that announce, answer and
// misbehave as the cases below list. Every misbehaviour ends in a ban, a
// disconnect or nothing, and never leaves a request entry behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/appmessage/domain_converters.h"
#include "app/appmessage/p2p_messages.h"
#include "app/protocol/flowcontext/flowcontext.h"
#include "app/protocol/flows/v5/blockrelay/blockrelay.h"
#include "app/protocol/flows/v5/transactionrelay/transactionrelay.h"
#include "app/protocol/testsupport/testsupport.h"
#include "domain/consensus/model/model.h"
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
namespace consensushashing = domain::consensus::utils::consensushashing;
using externalapi::DomainBlock;
using externalapi::DomainHash;
using externalapi::DomainTransaction;
using externalapi::DomainTransactionID;
using testsupport::Eventually;
using testsupport::Node;
using testsupport::NodeOptions;
using testsupport::ScriptedPeer;
using util::testutil::IsOk;
using namespace std::chrono_literals;

std::int64_t nowMs() { return util::mstime::Now().UnixMilliseconds(); }

// Blocks a peer has and the node may lack: a consensus of the node's
// network whose clock starts `secondsAgo` in the past and steps one target
// time per block, so that its tip is recent when it reaches now.
class chain {
 public:
  explicit chain(int secondsAgo = 40) { h_.Clock().Set(nowMs() - secondsAgo * 1000); }
  // A new block on the source's virtual, as the wire carries it.
  DomainBlock mine(const std::vector<std::shared_ptr<DomainTransaction>>& txs = {}) {
    auto block = h_.MineAndInsert(txs);
    QEL_CHECK(block.has_value(), "the source cannot mine: %s",
              block.has_value() ? "" : block.error().Message());
    return testharness::AsReceived(*block);
  }
  std::vector<DomainHash> locator(const DomainHash& high, std::uint32_t limit) {
    auto l = h_.Consensus().CreateBlockLocatorFromPruningPoint(high, limit);
    QEL_CHECK(l.has_value(), "no locator");
    return *l;
  }
  // Transactions the node will accept once it has this chain: each spends
  // one mature output of the source's wallet.
  std::vector<std::shared_ptr<DomainTransaction>> spends(std::size_t n) {
    auto pool = h_.Spendable();
    QEL_CHECK(pool.has_value() && pool->size() >= n, "not enough mature outputs");
    std::vector<std::shared_ptr<DomainTransaction>> out;
    for (std::size_t i = 0; i < n; i++) {
      out.push_back(std::make_shared<DomainTransaction>(h_.Spend({(*pool)[i]}, 1, 1'000'000)));
    }
    return out;
  }
  testharness::Harness& harness() { return h_; }

 private:
  testharness::Harness h_;
};

DomainHash hashOf(const DomainBlock& block) { return consensushashing::BlockHash(block); }
DomainTransactionID idOf(const DomainTransaction& tx) {
  return consensushashing::TransactionID(*std::make_shared<DomainTransaction>(tx));
}
am::MsgBlock msgBlock(const DomainBlock& block) { return am::DomainBlockToMsgBlock(block); }
am::MsgTx msgTx(const DomainTransaction& tx) { return am::DomainTransactionToMsgTx(tx); }

bool hasBody(Node& node, const DomainHash& hash) {
  auto info = node.Domain().Consensus()->GetBlockInfo(hash);
  return info.has_value() && info->HasBody();
}

void insertInto(Node& node, const std::vector<DomainBlock>& blocks) {
  for (const auto& b : blocks) {
    ASSERT_THAT(node.Domain().Consensus()->ValidateAndInsertBlock(
                    std::make_shared<const DomainBlock>(b), true),
                IsOk());
  }
}

std::size_t countOf(ScriptedPeer& peer, am::MessageCommand command) {
  auto seen = peer.Received();
  return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), command));
}

// Waits long enough that a loaded machine does not turn a peer's prompt
// answer into a time-out.
NodeOptions patient() {
  NodeOptions options;
  options.Timing.FlowWait = 3s;
  options.Timing.PongWait = 3s;
  return options;
}

NodeOptions banning() {
  NodeOptions options = patient();
  options.EnableBanning = true;
  return options;
}

// A ready scripted peer of `node`.
std::unique_ptr<ScriptedPeer> readyPeer(Node& node) {
  auto peer = std::make_unique<ScriptedPeer>(node.Address());
  EXPECT_TRUE(peer->Handshake(ScriptedPeer::VersionFor(node)));
  return peer;
}

// The node bans the peer: a reject whose reason begins with `reason` (a
// rule error follows it where one was the cause), then the end of the
// stream.
void expectBan(ScriptedPeer& peer, const std::string& reason) {
  // The ban is logged before the reject is queued; the reject itself may
  // lose the race with the disconnect on a loaded machine.
  EXPECT_TRUE(Eventually([&] {
    for (const auto& line : testsupport::LogLines()) {
      if (line.find("Banning") != std::string::npos &&
          line.find("(reason: " + reason) != std::string::npos) {
        return true;
      }
    }
    return false;
  })) << "no ban for "
      << reason;
  if (auto reject = peer.Expect(am::CmdReject, 2s)) {
    EXPECT_THAT(static_cast<const am::MsgReject&>(*reject).Reason, testing::StartsWith(reason));
  }
  EXPECT_TRUE(peer.WaitClosed());
}

std::string disconnectLines() {
  std::string out;
  for (const auto& line : testsupport::LogLines()) {
    if (line.find("Disconnecting from") != std::string::npos) out += line;
  }
  return out;
}

// The node disconnects the peer for `reason` without banning it.
void expectDisconnectWithoutBan(ScriptedPeer& peer, const std::string& reason) {
  EXPECT_TRUE(peer.WaitClosed());
  EXPECT_TRUE(testsupport::WaitForLogLine("(reason: " + reason + ")")) << reason << "\n"
                                                                       << disconnectLines();
  EXPECT_EQ(countOf(peer, am::CmdReject), 0u);
}

// The node asks the peer for `hash` as a relay block.
void expectRelayRequest(ScriptedPeer& peer, const DomainHash& hash) {
  auto request = peer.Expect(am::CmdRequestRelayBlocks);
  ASSERT_NE(request, nullptr);
  EXPECT_THAT(static_cast<const am::MsgRequestRelayBlocks&>(*request).Hashes,
              testing::ElementsAre(hash));
}

// ---- Block relay ----

TEST(BlockRelayTest, AnAnnouncedBlockIsFetchedInsertedAndAnnouncedToEveryPeer) {
  Node node(patient());
  chain source;
  const auto b1 = source.mine();
  auto peer = readyPeer(node);
  auto other = readyPeer(node);
  ASSERT_TRUE(peer->Send(*am::NewMsgInvBlock(hashOf(b1))));
  expectRelayRequest(*peer, hashOf(b1));
  ASSERT_TRUE(peer->Send(msgBlock(b1)));
  ASSERT_TRUE(Eventually([&] { return hasBody(node, hashOf(b1)); }));
  // The new virtual parent goes to every ready peer, the sender included.
  for (ScriptedPeer* p : {peer.get(), other.get()}) {
    auto inv = p->Expect(am::CmdInvRelayBlock);
    ASSERT_NE(inv, nullptr);
    EXPECT_EQ(static_cast<const am::MsgInvRelayBlock&>(*inv).Hash, hashOf(b1));
  }
  // Announced again: known, nothing requested.
  ASSERT_TRUE(peer->Send(*am::NewMsgInvBlock(hashOf(b1))));
  EXPECT_TRUE(testsupport::WaitForLogLine("Block " + hashOf(b1).String() +
                                          " already exists. continuing..."));
  EXPECT_EQ(countOf(*peer, am::CmdRequestRelayBlocks), 1u);
  // The node's request entry is gone: another flow may ask for it again.
  EXPECT_FALSE(
      node.ProtocolManager().Context().GetSharedRequestedBlocks().AddIfNotExists(hashOf(b1)));
}

TEST(BlockRelayTest, AChildBeforeItsParentIsKeptAsOrphanThenInserted) {
  Node node(patient());
  chain source;
  const auto b1 = source.mine();
  const auto b2 = source.mine();
  auto peer = readyPeer(node);
  ASSERT_TRUE(peer->Send(*am::NewMsgInvBlock(hashOf(b2))));
  expectRelayRequest(*peer, hashOf(b2));
  ASSERT_TRUE(peer->Send(msgBlock(b2)));
  // Missing parents: the node asks for a short locator to judge the range.
  auto request = peer->Expect(am::CmdRequestBlockLocator);
  ASSERT_NE(request, nullptr);
  const auto& locatorRequest = static_cast<const am::MsgRequestBlockLocator&>(*request);
  EXPECT_EQ(locatorRequest.HighHash, hashOf(b2));
  EXPECT_EQ(locatorRequest.Limit, blockrelay::kOrphanResolutionRange);
  // An announcement during the wait is kept for later.
  ASSERT_TRUE(peer->Send(*am::NewMsgInvBlock(hashOf(b2))));
  ASSERT_TRUE(peer->Send(*am::NewMsgBlockLocator(source.locator(hashOf(b2), 5))));
  // In range (the genesis is known): an orphan, and its missing parent is
  // asked for next.
  expectRelayRequest(*peer, hashOf(b1));
  EXPECT_TRUE(node.ProtocolManager().Context().IsOrphan(hashOf(b2)));
  ASSERT_TRUE(peer->Send(msgBlock(b1)));
  ASSERT_TRUE(Eventually([&] { return hasBody(node, hashOf(b1)) && hasBody(node, hashOf(b2)); }));
  EXPECT_FALSE(node.ProtocolManager().Context().IsOrphan(hashOf(b2)));
  // The kept announcement of b2 finds it known.
  EXPECT_TRUE(testsupport::WaitForLogLine("Block " + hashOf(b2).String() +
                                          " already exists. continuing..."));
}

TEST(BlockRelayTest, AnOrphanOutOfRangeIsOfferedToTheBusyDownloadAndDropped) {
  Node node(patient());
  chain source;
  source.mine();
  const auto b2 = source.mine();
  const auto b3 = chain(30).mine();
  auto& context = node.ProtocolManager().Context();
  auto peer = readyPeer(node);
  ASSERT_TRUE(peer->Send(*am::NewMsgInvBlock(hashOf(b2))));
  expectRelayRequest(*peer, hashOf(b2));
  ASSERT_TRUE(peer->Send(msgBlock(b2)));
  ASSERT_NE(peer->Expect(am::CmdRequestBlockLocator), nullptr);
  // Meanwhile a download with another peer keeps the node busy.
  ASSERT_TRUE(
      context.TrySetIBDRunning(std::make_shared<peer::Peer>(testsupport::FakeNetConnection())));
  // A locator of blocks the node does not know: out of range.
  ASSERT_TRUE(peer->Send(*am::NewMsgBlockLocator({hashOf(b2)})));
  EXPECT_TRUE(testsupport::WaitForLogLine("Block " + hashOf(b2).String() +
                                          " is out of orphan resolution range"));
  EXPECT_FALSE(node.ProtocolManager().Context().IsOrphan(hashOf(b2)));
  // The peer's download flow took the block and dropped it.
  EXPECT_TRUE(testsupport::WaitForLogLine("IBD is already running"));
  EXPECT_EQ(peer->Expect(am::CmdRequestIBDChainBlockLocator, 300ms), nullptr);
  context.UnsetIBDRunning();
  // The flow goes on: the next block is fetched.
  ASSERT_TRUE(peer->Send(*am::NewMsgInvBlock(hashOf(b3))));
  expectRelayRequest(*peer, hashOf(b3));
  ASSERT_TRUE(peer->Send(msgBlock(b3)));
  EXPECT_TRUE(Eventually([&] { return hasBody(node, hashOf(b3)); }));
}

TEST(BlockRelayTest, TwoPeersAnnouncingOneBlockOnlyOneIsAsked) {
  Node node(patient());
  chain source;
  const auto b1 = source.mine();
  auto first = readyPeer(node);
  auto second = readyPeer(node);
  ASSERT_TRUE(first->Send(*am::NewMsgInvBlock(hashOf(b1))));
  expectRelayRequest(*first, hashOf(b1));
  ASSERT_TRUE(second->Send(*am::NewMsgInvBlock(hashOf(b1))));
  EXPECT_TRUE(testsupport::WaitForLogLine("Aborting requesting block " + hashOf(b1).String() +
                                          " because it already exists"));
  ASSERT_TRUE(first->Send(msgBlock(b1)));
  ASSERT_TRUE(Eventually([&] { return hasBody(node, hashOf(b1)); }));
  EXPECT_EQ(countOf(*second, am::CmdRequestRelayBlocks), 0u);
}

TEST(BlockRelayTest, TheGenesisGuardRefusesDirectChildrenOfGenesis) {
  NodeOptions options = patient();
  options.Params = domain::testsupport::testConfig().Params;
  options.Params->DisallowDirectBlocksOnTopOfGenesis = true;
  Node node(options);
  chain source;
  const auto b1 = source.mine();
  auto peer = readyPeer(node);
  ASSERT_TRUE(peer->Send(*am::NewMsgInvBlock(hashOf(b1))));
  expectRelayRequest(*peer, hashOf(b1));
  ASSERT_TRUE(peer->Send(msgBlock(b1)));
  EXPECT_TRUE(testsupport::WaitForLogLine("Cannot process " + hashOf(b1).String() +
                                          " because it's a direct child of genesis."));
  EXPECT_FALSE(hasBody(node, hashOf(b1)));
}

TEST(BlockRelayTest, AHeaderOnlyBlockIsFetchedWithItsBody) {
  Node node(patient());
  chain source;
  const auto b1 = source.mine();
  insertInto(node, {DomainBlock{b1.Header, {}}});
  ASSERT_FALSE(hasBody(node, hashOf(b1)));
  auto peer = readyPeer(node);
  ASSERT_TRUE(peer->Send(*am::NewMsgInvBlock(hashOf(b1))));
  expectRelayRequest(*peer, hashOf(b1));
  ASSERT_TRUE(peer->Send(msgBlock(b1)));
  EXPECT_TRUE(Eventually([&] { return hasBody(node, hashOf(b1)); }));
}

TEST(BlockRelayTest, DuringADownloadAnOutOfSyncNodeDropsAnnouncements) {
  Node node(patient());
  chain source;
  const auto b1 = source.mine();
  auto& context = node.ProtocolManager().Context();
  ASSERT_TRUE(
      context.TrySetIBDRunning(std::make_shared<peer::Peer>(testsupport::FakeNetConnection())));
  auto peer = readyPeer(node);
  ASSERT_TRUE(peer->Send(*am::NewMsgInvBlock(hashOf(b1))));
  EXPECT_TRUE(testsupport::WaitForLogLine("Got block " + hashOf(b1).String() +
                                          " while in IBD and the node is out of sync"));
  EXPECT_EQ(peer->Expect(am::CmdRequestRelayBlocks, 300ms), nullptr);
  context.UnsetIBDRunning();
  ASSERT_TRUE(peer->Send(*am::NewMsgInvBlock(hashOf(b1))));
  expectRelayRequest(*peer, hashOf(b1));
}

TEST(BlockRelayTest, ABlockThatCannotOutweighTheMergeDepthRootIsSkipped) {
  Node node(patient());
  chain source;
  std::vector<DomainBlock> blocks;
  for (int i = 0; i < 40; i++) blocks.push_back(source.mine());
  insertInto(node, blocks);
  auto root = node.Domain().Consensus()->VirtualMergeDepthRoot();
  ASSERT_THAT(root, IsOk());
  ASSERT_NE(*root, domain::consensus::model::VirtualGenesisBlockHash());
  // A child of the genesis on another branch: far less blue work.
  const auto side = chain(30).mine();
  auto peer = readyPeer(node);
  ASSERT_TRUE(peer->Send(*am::NewMsgInvBlock(hashOf(side))));
  expectRelayRequest(*peer, hashOf(side));
  ASSERT_TRUE(peer->Send(msgBlock(side)));
  EXPECT_TRUE(testsupport::WaitForLogLine("Block " + hashOf(side).String() +
                                          " has lower blue work than virtual's merge root"));
  EXPECT_FALSE(hasBody(node, hashOf(side)));
}

// How a scripted peer misbehaves towards the block relay flow, and what
// the node answers.
struct misbehaviour {
  const char* name;
  // Sends the misbehaviour given the blocks b1 (child of genesis) and b2
  // (child of b1), none of which the node has.
  std::function<void(ScriptedPeer&, const DomainBlock&, const DomainBlock&)> act;
  // The cause; "%s" stands for b1's hash.
  std::string reason;
  bool ban;
};

TEST(BlockRelayTest, MisbehavingPeersAreBannedOrDisconnected) {
  auto answerWith = [](ScriptedPeer& peer, const DomainBlock& asked, am::MsgBlock answer) {
    ASSERT_TRUE(peer.Send(*am::NewMsgInvBlock(hashOf(asked))));
    expectRelayRequest(peer, hashOf(asked));
    ASSERT_TRUE(peer.Send(answer));
  };
  const misbehaviour cases[] = {
      {"an unrequested block",
       [&](ScriptedPeer& p, const DomainBlock& b1, const DomainBlock& b2) {
         answerWith(p, b1, msgBlock(b2));
       },
       "got unrequested block <b2>", true},
      {"a block without body",
       [&](ScriptedPeer& p, const DomainBlock& b1, const DomainBlock&) {
         DomainBlock header{b1.Header, {}};
         answerWith(p, b1, msgBlock(header));
       },
       "sent header of %s block where expected block with body", true},
      {"an invalid block",
       [&](ScriptedPeer& p, const DomainBlock& b1, const DomainBlock& b2) {
         // b1's header with b2's transactions: the merkle root fails.
         DomainBlock forged{b1.Header, b2.Transactions};
         answerWith(p, b1, msgBlock(forged));
       },
       "got invalid block %s from relay", true},
      {"a block locator while nothing was asked",
       [](ScriptedPeer& p, const DomainBlock&, const DomainBlock&) {
         ASSERT_TRUE(p.Send(*am::NewMsgBlockLocator({})));
       },
       "unexpected BlockLocator [code 10] message in the block relay handleRelayInvsFlow while "
       "expecting an inv message",
       true},
      {"a block locator in answer to a block request",
       [](ScriptedPeer& p, const DomainBlock& b1, const DomainBlock&) {
         ASSERT_TRUE(p.Send(*am::NewMsgInvBlock(hashOf(b1))));
         expectRelayRequest(p, hashOf(b1));
         ASSERT_TRUE(p.Send(*am::NewMsgBlockLocator({})));
       },
       "unexpected message BlockLocator [code 10]", true},
      {"a block in answer to a locator request",
       [&](ScriptedPeer& p, const DomainBlock& b1, const DomainBlock& b2) {
         answerWith(p, b2, msgBlock(b2));
         ASSERT_NE(p.Expect(am::CmdRequestBlockLocator), nullptr);
         ASSERT_TRUE(p.Send(msgBlock(b1)));
       },
       "received unexpected message type. expected: BlockLocator [code 10], got: Block [code 5]",
       true},
      {"no answer to a block request",
       [](ScriptedPeer& p, const DomainBlock& b1, const DomainBlock&) {
         ASSERT_TRUE(p.Send(*am::NewMsgInvBlock(hashOf(b1))));
         expectRelayRequest(p, hashOf(b1));
       },
       "timeout expired", false},
      {"a request for a relay block the node lacks",
       [](ScriptedPeer& p, const DomainBlock& b1, const DomainBlock&) {
         ASSERT_TRUE(p.Send(*am::NewMsgRequestRelayBlocks({hashOf(b1)})));
       },
       "Relay block %s not found", false},
      {"a request for more than a hundred relay blocks",
       [](ScriptedPeer& p, const DomainBlock& b1, const DomainBlock&) {
         ASSERT_TRUE(
             p.Send(*am::NewMsgRequestRelayBlocks(std::vector<DomainHash>(101, hashOf(b1)))));
       },
       "too many relay blocks requested: 101", true},
      {"a block locator request for an unknown block",
       [](ScriptedPeer& p, const DomainBlock& b1, const DomainBlock&) {
         ASSERT_TRUE(p.Send(*am::NewMsgRequestBlockLocator(hashOf(b1), 5)));
       },
       "couldn't build a block locator between the pruning point and %s", true},
      {"announcements flooding a block request",
       [](ScriptedPeer& p, const DomainBlock& b1, const DomainBlock&) {
         ASSERT_TRUE(p.Send(*am::NewMsgInvBlock(hashOf(b1))));
         expectRelayRequest(p, hashOf(b1));
         // Paced, so that the flow's route never holds its 200: a route
         // that overflows ends the connection before the cap is reached.
         // 200 announcements take at least 40 ms, room for a flow task
         // that a loaded machine leaves waiting.
         for (std::size_t i = 0; i <= blockrelay::kMaxQueuedRelayInvs; i++) {
           if (!p.Send(*am::NewMsgInvBlock(hashOf(b1)))) break;
           if (i % 25 == 0) std::this_thread::sleep_for(5ms);
         }
       },
       "block relay queue exceeds 10000 entries", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node node(banning());
    chain source;
    const auto b1 = source.mine();
    const auto b2 = source.mine();
    auto peer = readyPeer(node);
    c.act(*peer, b1, b2);
    std::string reason = c.reason;
    if (auto at = reason.find("%s"); at != std::string::npos) {
      reason.replace(at, 2, hashOf(b1).String());
    }
    if (auto at = reason.find("<b2>"); at != std::string::npos) {
      reason.replace(at, 4, hashOf(b2).String());
    }
    if (c.ban) {
      expectBan(*peer, reason);
    } else {
      expectDisconnectWithoutBan(*peer, reason);
    }
    // Whatever ended the request, its entry is gone.
    EXPECT_FALSE(
        node.ProtocolManager().Context().GetSharedRequestedBlocks().AddIfNotExists(hashOf(b1)));
    EXPECT_FALSE(hasBody(node, hashOf(b1)));
  }
}

TEST(BlockRelayTest, AnInvOfAnInvalidBlockBans) {
  Node node(banning());
  chain source;
  const auto b1 = source.mine();
  // b1 dated before the genesis: refused in context, and remembered as
  // invalid.
  auto header = b1.Header->ToMutable();
  header->SetTimeInMilliseconds(
      node.Config().NetParams().GenesisBlock->Header->TimeInMilliseconds() - 1);
  const DomainBlock stale{header->ToImmutable(), b1.Transactions};
  auto peer = readyPeer(node);
  ASSERT_TRUE(peer->Send(*am::NewMsgInvBlock(hashOf(stale))));
  expectRelayRequest(*peer, hashOf(stale));
  ASSERT_TRUE(peer->Send(msgBlock(stale)));
  expectBan(*peer, "got invalid block " + hashOf(stale).String() + " from relay");
  auto info = node.Domain().Consensus()->GetBlockInfo(hashOf(stale));
  ASSERT_THAT(info, IsOk());
  ASSERT_TRUE(info->Exists);
  ASSERT_EQ(info->BlockStatus, externalapi::BlockStatus::StatusInvalid);
  // Scripted peers share the loopback address: lift the ban first.
  ASSERT_THAT(node.Book().Unban(am::NewNetAddressIPPort({127, 0, 0, 1}, 0)), IsOk());
  auto again = readyPeer(node);
  ASSERT_TRUE(again->Send(*am::NewMsgInvBlock(hashOf(stale))));
  expectBan(*again, "sent inv of an invalid block " + hashOf(stale).String());
}

TEST(BlockRelayTest, ANewPeerIsToldTheVirtualSelectedParentUnlessItIsTheGenesis) {
  Node node(patient());
  {
    auto peer = readyPeer(node);
    EXPECT_TRUE(testsupport::WaitForLogLine("because it's the genesis"));
    EXPECT_EQ(peer->Expect(am::CmdInvRelayBlock, 300ms), nullptr);
  }
  chain source;
  const auto b1 = source.mine();
  insertInto(node, {b1});
  auto peer = readyPeer(node);
  auto inv = peer->Expect(am::CmdInvRelayBlock);
  ASSERT_NE(inv, nullptr);
  EXPECT_EQ(static_cast<const am::MsgInvRelayBlock&>(*inv).Hash, hashOf(b1));
}

TEST(BlockRelayTest, RelayBlocksAndLocatorsAreServed) {
  Node node(patient());
  chain source;
  const auto b1 = source.mine();
  const auto b2 = source.mine();
  insertInto(node, {b1, b2});
  auto peer = readyPeer(node);
  ASSERT_TRUE(peer->Send(*am::NewMsgRequestRelayBlocks({hashOf(b2), hashOf(b1)})));
  for (const auto* want : {&b2, &b1}) {
    auto got = peer->Expect(am::CmdBlock);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(hashOf(am::MsgBlockToDomainBlock(static_cast<const am::MsgBlock&>(*got))),
              hashOf(*want));
  }
  ASSERT_TRUE(peer->Send(*am::NewMsgRequestBlockLocator(hashOf(b2), 5)));
  auto locator = peer->Expect(am::CmdBlockLocator);
  ASSERT_NE(locator, nullptr);
  EXPECT_EQ(static_cast<const am::MsgBlockLocator&>(*locator).BlockLocatorHashes,
            source.locator(hashOf(b2), 5));
  // A request where one block is missing: the blocks before it, then the
  // end without ban.
  ASSERT_TRUE(peer->Send(*am::NewMsgRequestRelayBlocks({hashOf(b1), DomainHash{}})));
  ASSERT_NE(peer->Expect(am::CmdBlock), nullptr);
  expectDisconnectWithoutBan(*peer, "Relay block " + DomainHash{}.String() + " not found");
}

// ---- Transaction relay ----

// A node whose tip is recent, so that it counts as nearly synced, holding
// the source's chain with mature outputs of the source's wallet.
struct syncedNode {
  explicit syncedNode(NodeOptions options = patient()) : node(options), source(36) {
    std::vector<DomainBlock> blocks;
    for (int i = 0; i < 24; i++) blocks.push_back(source.mine());
    insertInto(node, blocks);
  }
  bool inMempool(const DomainTransactionID& id) {
    return node.Domain().MiningManager().GetTransaction(id, true, false).Found;
  }
  Node node;
  chain source;
};

std::vector<DomainTransactionID> requestedIDs(ScriptedPeer& peer) {
  auto request = peer.Expect(am::CmdRequestTransactions);
  if (request == nullptr) return {};
  return static_cast<const am::MsgRequestTransactions&>(*request).IDs;
}

TEST(TransactionRelayTest, AnnouncedTransactionsAreFetchedInOrderAndTheMissingOneIsSkipped) {
  syncedNode s;
  ASSERT_THAT(s.node.Domain().Consensus()->IsNearlySynced(), util::testutil::HasValue(true));
  const auto txs = s.source.spends(3);
  std::vector<DomainTransactionID> ids;
  for (const auto& tx : txs) ids.push_back(idOf(*tx));
  auto peer = readyPeer(s.node);
  ASSERT_TRUE(peer->Send(*am::NewMsgInvTransaction(ids)));
  EXPECT_EQ(requestedIDs(*peer), ids);
  // An inventory that comes meanwhile waits for the current batch.
  const auto later = s.source.spends(4)[3];
  ASSERT_TRUE(peer->Send(*am::NewMsgInvTransaction({idOf(*later)})));
  ASSERT_TRUE(peer->Send(msgTx(*txs[0])));
  ASSERT_TRUE(peer->Send(*am::NewMsgTransactionNotFound(ids[1])));
  ASSERT_TRUE(peer->Send(msgTx(*txs[2])));
  EXPECT_THAT(requestedIDs(*peer), testing::ElementsAre(idOf(*later)));
  ASSERT_TRUE(peer->Send(msgTx(*later)));
  ASSERT_TRUE(Eventually([&] { return s.inMempool(idOf(*later)); }));
  EXPECT_TRUE(s.inMempool(ids[0]));
  EXPECT_FALSE(s.inMempool(ids[1]));
  EXPECT_TRUE(s.inMempool(ids[2]));
  // Announced again: the mempool has them, nothing is asked.
  ASSERT_TRUE(peer->Send(*am::NewMsgInvTransaction({ids[0], ids[2]})));
  // Served from the transaction pool; the one the node lacks is not found.
  ASSERT_TRUE(peer->Send(*am::NewMsgRequestTransactions({ids[2], ids[1]})));
  auto served = peer->Expect(am::CmdTx);
  ASSERT_NE(served, nullptr);
  EXPECT_EQ(static_cast<const am::MsgTx&>(*served).TxID(), ids[2]);
  auto notFound = peer->Expect(am::CmdTransactionNotFound);
  ASSERT_NE(notFound, nullptr);
  EXPECT_EQ(static_cast<const am::MsgTransactionNotFound&>(*notFound).ID, ids[1]);
  EXPECT_EQ(countOf(*peer, am::CmdRequestTransactions), 2u);
  // No entry is left in the shared set.
  for (const auto& id : ids) {
    EXPECT_FALSE(
        s.node.ProtocolManager().Context().GetSharedRequestedTransactions().AddIfNotExists(id));
  }
}

TEST(TransactionRelayTest, AnInventoryWhileNotNearlySyncedIsDropped) {
  Node node(patient());
  chain source(26);
  std::vector<DomainBlock> blocks;
  for (int i = 0; i < 24; i++) blocks.push_back(source.mine());
  // The node has only the genesis: never nearly synced.
  const auto tx = source.spends(1)[0];
  auto peer = readyPeer(node);
  ASSERT_TRUE(peer->Send(*am::NewMsgInvTransaction({idOf(*tx)})));
  EXPECT_EQ(peer->Expect(am::CmdRequestTransactions, 500ms), nullptr);
  // And not remembered: once synced, the same inventory is asked for.
  insertInto(node, blocks);
  ASSERT_TRUE(peer->Send(*am::NewMsgInvTransaction({idOf(*tx)})));
  EXPECT_THAT(requestedIDs(*peer), testing::ElementsAre(idOf(*tx)));
}

TEST(TransactionRelayTest, MisbehavingPeersAreBannedOrDisconnected) {
  struct kase {
    const char* name;
    // Given three spends the node would accept.
    std::function<void(ScriptedPeer&, const std::vector<std::shared_ptr<DomainTransaction>>&)> act;
    std::string reason;
    bool ban;
  };
  auto ids = [](const std::vector<std::shared_ptr<DomainTransaction>>& txs) {
    std::vector<DomainTransactionID> out;
    for (const auto& tx : txs) out.push_back(idOf(*tx));
    return out;
  };
  const kase cases[] = {
      {"answers out of order",
       [&](ScriptedPeer& p, const auto& txs) {
         ASSERT_TRUE(p.Send(*am::NewMsgInvTransaction({ids(txs)[0], ids(txs)[1]})));
         ASSERT_EQ(requestedIDs(p).size(), 2u);
         ASSERT_TRUE(p.Send(msgTx(*txs[1])));
       },
       "expected transaction <0>, but got <1>", true},
      {"a not-found for another transaction",
       [&](ScriptedPeer& p, const auto& txs) {
         ASSERT_TRUE(p.Send(*am::NewMsgInvTransaction({ids(txs)[0]})));
         ASSERT_EQ(requestedIDs(p).size(), 1u);
         ASSERT_TRUE(p.Send(*am::NewMsgTransactionNotFound(ids(txs)[2])));
       },
       "expected transaction <0>, but got <2>", true},
      {"an unrequested transaction",
       [&](ScriptedPeer& p, const auto& txs) { ASSERT_TRUE(p.Send(msgTx(*txs[0]))); },
       "unexpected Tx [code 6] message in the block relay flow while expecting an inv message",
       true},
      {"an unrequested not-found",
       [&](ScriptedPeer& p, const auto& txs) {
         ASSERT_TRUE(p.Send(*am::NewMsgTransactionNotFound(ids(txs)[0])));
       },
       "unexpected TransactionNotFound [code 16] message in the block relay flow while expecting "
       "an inv message",
       true},
      {"no answer",
       [&](ScriptedPeer& p, const auto& txs) {
         ASSERT_TRUE(p.Send(*am::NewMsgInvTransaction({ids(txs)[0]})));
         ASSERT_EQ(requestedIDs(p).size(), 1u);
       },
       "timeout expired", false},
      {"inventories flooding a request",
       [&](ScriptedPeer& p, const auto& txs) {
         ASSERT_TRUE(p.Send(*am::NewMsgInvTransaction({ids(txs)[0]})));
         ASSERT_EQ(requestedIDs(p).size(), 1u);
         const std::vector<DomainTransactionID> full(am::MaxInvPerTxInvMsg, ids(txs)[1]);
         const std::size_t fits = transactionrelay::kMaxQueuedTransactionIDs / full.size();
         for (std::size_t i = 0; i <= fits; i++) {
           if (!p.Send(*am::NewMsgInvTransaction(full))) break;
         }
       },
       "transaction relay queue exceeds 1048576 IDs", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    syncedNode s(banning());
    const auto txs = s.source.spends(3);
    auto peer = readyPeer(s.node);
    c.act(*peer, txs);
    std::string reason = c.reason;
    for (std::size_t i = 0; i < 3; i++) {
      const std::string mark = "<" + std::to_string(i) + ">";
      if (auto at = reason.find(mark); at != std::string::npos) {
        reason.replace(at, mark.size(), idOf(*txs[i]).String());
      }
    }
    if (c.ban) {
      expectBan(*peer, reason);
    } else {
      expectDisconnectWithoutBan(*peer, reason);
    }
    for (const auto& tx : txs) {
      EXPECT_FALSE(
          s.node.ProtocolManager().Context().GetSharedRequestedTransactions().AddIfNotExists(
              idOf(*tx)));
    }
  }
}

TEST(TransactionRelayTest, TwoPeersAnnouncingOneTransactionOnlyOneIsAsked) {
  syncedNode s;
  const auto tx = s.source.spends(1)[0];
  auto first = readyPeer(s.node);
  auto second = readyPeer(s.node);
  ASSERT_TRUE(first->Send(*am::NewMsgInvTransaction({idOf(*tx)})));
  EXPECT_THAT(requestedIDs(*first), testing::ElementsAre(idOf(*tx)));
  ASSERT_TRUE(second->Send(*am::NewMsgInvTransaction({idOf(*tx)})));
  EXPECT_EQ(second->Expect(am::CmdRequestTransactions, 300ms), nullptr);
  ASSERT_TRUE(first->Send(msgTx(*tx)));
  EXPECT_TRUE(Eventually([&] { return s.inMempool(idOf(*tx)); }));
}

// ---- Many peers at once ----

// Answers the node's requests from `blocks` and `txs` until stopped.
class responder {
 public:
  responder(ScriptedPeer& peer, chain& source, const std::vector<DomainBlock>& blocks,
            const std::vector<std::shared_ptr<DomainTransaction>>& txs)
      : thread_([&, this] {
          while (!stop_) {
            auto m = peer.Next(20ms);
            if (m == nullptr) continue;
            if (m->Command() == am::CmdRequestRelayBlocks) {
              for (const auto& h : static_cast<const am::MsgRequestRelayBlocks&>(*m).Hashes) {
                for (const auto& b : blocks) {
                  if (hashOf(b) == h) (void)peer.Send(msgBlock(b));
                }
              }
            } else if (m->Command() == am::CmdRequestBlockLocator) {
              const auto& r = static_cast<const am::MsgRequestBlockLocator&>(*m);
              (void)peer.Send(*am::NewMsgBlockLocator(source.locator(r.HighHash, r.Limit)));
            } else if (m->Command() == am::CmdRequestTransactions) {
              for (const auto& id : static_cast<const am::MsgRequestTransactions&>(*m).IDs) {
                for (const auto& tx : txs) {
                  if (idOf(*tx) == id) (void)peer.Send(msgTx(*tx));
                }
              }
            }
          }
        }) {}
  ~responder() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(RelayManyPeersTest, EightPeersAnnouncingTheSameBlocksAndTransactions) {
  syncedNode s;
  const auto txs = s.source.spends(6);
  std::vector<DomainBlock> blocks;
  for (int i = 0; i < 10; i++) blocks.push_back(s.source.mine());
  std::vector<DomainTransactionID> ids;
  for (const auto& tx : txs) ids.push_back(idOf(*tx));

  constexpr int kPeers = 8;
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  for (int i = 0; i < kPeers; i++) peers.push_back(readyPeer(s.node));
  {
    std::vector<std::unique_ptr<responder>> responders;
    for (auto& p : peers) {
      responders.push_back(std::make_unique<responder>(*p, s.source, blocks, txs));
    }
    std::vector<std::thread> announcers;
    for (int i = 0; i < kPeers; i++) {
      announcers.emplace_back([&, i] {
        // Half of them from the newest block down, so that orphans come too.
        for (std::size_t k = 0; k < blocks.size(); k++) {
          const auto& b = i % 2 == 0 ? blocks[k] : blocks[blocks.size() - 1 - k];
          (void)peers[static_cast<std::size_t>(i)]->Send(*am::NewMsgInvBlock(hashOf(b)));
        }
        (void)peers[static_cast<std::size_t>(i)]->Send(*am::NewMsgInvTransaction(ids));
      });
    }
    for (auto& t : announcers) t.join();
    EXPECT_TRUE(Eventually(
        [&] {
          for (const auto& b : blocks) {
            if (!hasBody(s.node, hashOf(b))) return false;
          }
          for (const auto& id : ids) {
            if (!s.inMempool(id)) return false;
          }
          return true;
        },
        30s));
  }
  // Every peer is still connected, none was rejected, no entry is left.
  EXPECT_EQ(s.node.ProtocolManager().Peers().size(), static_cast<std::size_t>(kPeers));
  for (auto& p : peers) EXPECT_EQ(countOf(*p, am::CmdReject), 0u);
  auto& context = s.node.ProtocolManager().Context();
  for (const auto& b : blocks) {
    EXPECT_FALSE(context.GetSharedRequestedBlocks().AddIfNotExists(hashOf(b)));
    EXPECT_FALSE(context.IsOrphan(hashOf(b)));
  }
  for (const auto& id : ids) {
    EXPECT_FALSE(context.GetSharedRequestedTransactions().AddIfNotExists(id));
  }
}

// ---- Two nodes ----

TEST(RelayBetweenNodesTest, BlocksAndATransactionReachTheOtherNode) {
  Node a(patient());
  Node b(patient());
  ASSERT_THAT(b.Connect(a.Address()), IsOk());
  ASSERT_TRUE(Eventually([&] {
    return a.ProtocolManager().Peers().size() == 1 && b.ProtocolManager().Peers().size() == 1;
  }));
  testharness::Harness wallet;
  auto& ctxA = a.ProtocolManager().Context();
  auto mineOnA = [&](const std::vector<std::shared_ptr<DomainTransaction>>& txs) {
    auto block = a.Domain().Consensus()->BuildBlock(wallet.CoinbaseData(), txs);
    ASSERT_THAT(block, IsOk());
    ASSERT_THAT(ctxA.AddBlock(std::make_shared<const DomainBlock>(std::move(*block))), IsOk());
  };
  auto sameDAG = [&] {
    auto sa = domain::testsupport::stateOf(*a.Domain().Consensus());
    auto sb = domain::testsupport::stateOf(*b.Domain().Consensus());
    return sa.has_value() && sb.has_value() && sa->tips == sb->tips &&
           sa->virtualParents == sb->virtualParents;
  };
  for (int i = 0; i < 20; i++) mineOnA({});
  ASSERT_TRUE(Eventually(sameDAG));

  // A spend of a mature coinbase output of A's wallet, submitted to A.
  auto utxos = a.Domain().Consensus()->GetVirtualUTXOs(
      a.Domain().Consensus()->GetVirtualInfo()->ParentHashes, std::nullopt, 1000);
  ASSERT_THAT(utxos, IsOk());
  const auto daaScore = a.Domain().Consensus()->GetVirtualDAAScore();
  ASSERT_THAT(daaScore, IsOk());
  std::vector<externalapi::OutpointAndUTXOEntryPair> mature;
  for (const auto& pair : *utxos) {
    if (pair.UTXOEntry->ScriptPublicKey() == wallet.WalletScript() &&
        pair.UTXOEntry->BlockDAAScore() + 11 <= *daaScore) {
      mature.push_back(pair);
    }
  }
  ASSERT_FALSE(mature.empty());
  auto tx = std::make_shared<DomainTransaction>(wallet.Spend({mature[0]}, 1, 1'000'000));
  const auto id = idOf(*tx);
  ASSERT_THAT(ctxA.AddTransaction(tx, false), IsOk());
  // IDs go out on the next queueing at least 500 ms later: a block of A's
  // without it does that.
  auto inB = [&] { return b.Domain().MiningManager().GetTransaction(id, true, false).Found; };
  ASSERT_TRUE(Eventually([&] {
    if (inB()) return true;
    mineOnA({});
    std::this_thread::sleep_for(100ms);
    return inB();
  }));
  mineOnA({tx});
  ASSERT_TRUE(Eventually([&] { return sameDAG() && !inB(); }));
  EXPECT_FALSE(a.Domain().MiningManager().GetTransaction(id, true, false).Found);
}

}  // namespace
}  // namespace app::protocol::flows::v5
