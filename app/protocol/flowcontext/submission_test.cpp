// Blocks and transactions submitted to a node in this process, over its
// real consensus and mempool, with a scripted peer that hears the
// announcements.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "app/appmessage/p2p_messages.h"
#include "app/protocol/flowcontext/flowcontext.h"
#include "app/protocol/protocolerrors/protocolerrors.h"
#include "app/protocol/testsupport/fakedomain.h"
#include "app/protocol/testsupport/testsupport.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "domain/domain_test_support.h"
#include "domain/miningmanager/mempool/errors.h"
#include "util/testutil/result_matchers.h"

namespace app::protocol::flowcontext {
namespace {

namespace am = app::appmessage;
using testsupport::Eventually;
using testsupport::HashOf;
using testsupport::ScriptedPeer;
using util::testutil::IsOk;

// A chain of `n` blocks on the shared genesis, mined by a node of its own.
std::vector<std::shared_ptr<const externalapi::DomainBlock>> otherNodesChain(int n) {
  domain::testsupport::node builder;
  QEL_CHECK(builder.start().has_value(), "cannot start the builder");
  std::vector<std::shared_ptr<const externalapi::DomainBlock>> chain;
  const externalapi::DomainCoinbaseData coinbase{externalapi::ScriptPublicKey{{0x51}, 0}, {}};
  for (int i = 0; i < n; i++) {
    auto built = builder.d->Consensus()->BuildBlock(coinbase, {});
    QEL_CHECK(built.has_value(), "cannot build a block");
    auto block = std::make_shared<const externalapi::DomainBlock>(std::move(*built));
    QEL_CHECK(builder.d->Consensus()->ValidateAndInsertBlock(block, true).has_value(),
              "cannot insert a built block");
    chain.push_back(block);
  }
  return chain;
}

TEST(SubmissionTest, ASubmittedBlockCompletesAnOrphanOverItsHeaderAndIsAnnounced) {
  testsupport::Node node;
  ScriptedPeer peer(node.Address());
  ASSERT_TRUE(peer.Handshake(ScriptedPeer::VersionFor(node)));
  auto& context = node.ProtocolManager().Context();
  ASSERT_TRUE(Eventually([&] { return context.HasPeers(); }));
  auto consensus = context.Domain()->Consensus();

  const auto chain = otherNodesChain(2);
  const auto& first = chain[0];
  const auto& second = chain[1];
  auto headerOnly = std::make_shared<externalapi::DomainBlock>();
  headerOnly->Header = first->Header;

  // A bare header is no block to submit.
  auto refused = node.ProtocolManager().AddBlock(headerOnly);
  ASSERT_FALSE(refused.has_value());
  const auto* protocolError = refused.error().As<protocolerrors::ProtocolError>();
  ASSERT_NE(protocolError, nullptr);
  EXPECT_FALSE(protocolError->ShouldBan);
  EXPECT_EQ(refused.error().Message(), "cannot add header only block");

  // The second block waits for the first, missing, then known by its
  // header only: a root either way.
  context.AddOrphan(second);
  auto roots = context.GetOrphanRoots(HashOf(*second));
  ASSERT_THAT(roots, IsOk());
  EXPECT_TRUE(roots->Found);
  EXPECT_EQ(roots->Roots, std::vector{HashOf(*first)});
  ASSERT_THAT(consensus->ValidateAndInsertBlock(headerOnly, true), IsOk());
  roots = context.GetOrphanRoots(HashOf(*second));
  ASSERT_THAT(roots, IsOk());
  EXPECT_EQ(roots->Roots, std::vector{HashOf(*first)});

  ASSERT_THAT(node.ProtocolManager().AddBlock(first), IsOk());
  EXPECT_FALSE(context.IsOrphan(HashOf(*second)));
  auto info = consensus->GetBlockInfo(HashOf(*second));
  ASSERT_THAT(info, IsOk());
  EXPECT_TRUE(info->HasBody());
  // The flow that tells a new peer the node's selected tip may run only
  // now on a loaded machine, and name the second block: that inv is no
  // announcement and is passed over, once.
  bool toldTheTip = false;
  const auto nextInv =
      [&](std::chrono::milliseconds wait) -> std::optional<externalapi::DomainHash> {
    for (;;) {
      auto inv = peer.Expect(am::CmdInvRelayBlock, wait);
      if (inv == nullptr) return std::nullopt;
      const auto hash = static_cast<const am::MsgInvRelayBlock&>(*inv).Hash;
      if (hash != HashOf(*second) || toldTheTip) return hash;
      toldTheTip = true;
    }
  };
  EXPECT_EQ(nextInv(std::chrono::milliseconds(5000)), HashOf(*first));

  // The same block again: the consensus's rule error, no announcement.
  auto again = node.ProtocolManager().AddBlock(first);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(domain::consensus::ruleerrors::ErrDuplicateBlock()));
  EXPECT_EQ(nextInv(std::chrono::milliseconds(300)), std::nullopt);
}

TEST(SubmissionTest, ATransactionTheMempoolRefusesIsReturnedAsItsRuleError) {
  testsupport::Node node;
  auto refused = node.ProtocolManager().AddTransaction(testsupport::FakeTransaction(1), false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().As<domain::miningmanager::mempool::RuleError>(), nullptr)
      << refused.error().Message();
}

}  // namespace
}  // namespace app::protocol::flowcontext
