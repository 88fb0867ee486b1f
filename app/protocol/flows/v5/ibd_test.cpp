// The download flow run directly over routes: against a scripted syncer
// on a fake consensus for the chain negotiation and the choice of how to
// sync, and against the real serving flows of a source consensus, whose
// answers hooks drop, reorder or corrupt, for the headers and bodies. Each
// lie ends in a ban, a disconnect or nothing, the download slot is freed
// every time, and a download that ends early leaves no task behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/appmessage/domain_converters.h"
#include "app/protocol/flows/v5/ibd_testing.h"
#include "domain/consensus/model/model.h"
#include "domain/consensus/testharness/harness.h"
#include "domain/consensus/utils/blockheader/blockheader.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensusreference/testfixtures/fake_consensus.h"
#include "domain/domain_test_support.h"
#include "infrastructure/logger/logger.h"
#include "util/mstime/mstime.h"
#include "util/testutil/result_matchers.h"

namespace app::protocol::flows::v5 {
namespace {

using namespace ibdtesting;
namespace testharness = domain::consensus::testharness;
using externalapi::BlockStatus;
using externalapi::DomainBlock;
using externalapi::DomainHash;
using testsupport::CountLogLines;
using testsupport::Eventually;
using util::testutil::IsOk;

DomainHash hashOf(const DomainBlock& block) {
  return domain::consensus::utils::consensushashing::BlockHash(block);
}

// Builds a readable test hash: `kind` keeps families of hashes apart and the index fills the next
// two bytes, low byte first. Index 300 gives 44 and 1. Indexes repeat after 65535, far above what
// the tests use.
DomainHash fakeHash(std::uint8_t kind, std::size_t i) {
  externalapi::HashArray bytes{};
  bytes[0] = kind;
  bytes[1] = static_cast<std::uint8_t>(i);
  bytes[2] = static_cast<std::uint8_t>(i >> 8);
  return DomainHash(bytes);
}

// ---- Progress ----

TEST(IBDProgressTest, ResolveVirtualProgressStaysWithinItsRange) {
  // `percent` is the whole percentage expected for `current` on the way from `start` to `target`.
  struct testCase {
    std::uint64_t start, current, target;
    int percent;
  };
  // Fractions are cut, not rounded: 11 between 10 and 13 is a third and reads 33. An empty range
  // (5 to 5) reads 100 even with `current` below it. Outside the range the result is clamped: 5 on
  // 10..20 gives 0 and 25 gives 100. The last row checks that scores next to the top of the 64-bit
  // range do not overflow.
  const std::vector<testCase> cases = {
      {5, 5, 5, 100},   {5, 1, 5, 100},     {10, 15, 20, 50},
      {10, 11, 13, 33}, {10, 5, 20, 0},     {10, 25, 20, 100},
      {0, 0, 1000, 0},  {1000, 0, 2000, 0}, {UINT64_MAX - 10, UINT64_MAX, UINT64_MAX, 100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(blockrelay::ResolveVirtualProgressPercent(c.start, c.current, c.target), c.percent)
        << c.start << " " << c.current << " " << c.target;
  }
}

TEST(IBDProgressTest, ALineOnlyWhenTheWholePercentageGrows) {
  testsupport::StartLogCapture();
  // The count is taken first because the captured log is shared by the whole test binary; only the
  // growth from here on belongs to this test.
  const std::size_t before = CountLogLines("test objects");
  // The expected range is 100 to 300, so one percent is two score points: 101 is 0.5% and 103 is
  // 1.5%, which is reported as 1.
  blockrelay::ibdProgressReporter progress(100, 300, "test objects");
  progress.reportProgress(10, 101);  // 0.5%: nothing
  EXPECT_EQ(progress.LastReportedProgressPercent(), 0);
  progress.reportProgress(10, 103);  // 1.5%
  EXPECT_EQ(progress.LastReportedProgressPercent(), 1);
  progress.reportProgress(10, 103);  // same
  progress.reportProgress(10, 50);   // below the low score reads 0
  EXPECT_EQ(progress.LastReportedProgressPercent(), 1);
  progress.reportProgress(10, 200);
  EXPECT_EQ(progress.LastReportedProgressPercent(), 50);
  // Beyond the expected range: the range grows with it.
  progress.reportProgress(10, 499);
  // 499 lies past the expected end of 300. With the range stretched the reporter stops at 99, so a
  // download longer than announced does not claim to be complete.
  EXPECT_EQ(progress.LastReportedProgressPercent(), 99);
  // The object count is a running sum that also grows on calls that log nothing: the second call
  // brings it to 20, the fifth to 50 and the sixth to 60.
  EXPECT_TRUE(testsupport::WaitForLogLine("IBD: Processed 20 test objects (1%)"));
  EXPECT_TRUE(testsupport::WaitForLogLine("IBD: Processed 50 test objects (50%)"));
  EXPECT_TRUE(testsupport::WaitForLogLine("IBD: Processed 60 test objects (99%)"));
  // Six calls, three lines: 0.5%, the repeated 103 and the score below the start add nothing.
  EXPECT_EQ(CountLogLines("test objects"), before + 3);
}

// ---- Negotiation and the choice of how to sync, on a fake consensus ----

// The node's view for the negotiation: blocks by status, the ones that have
// the pruning point in their selected chain, and the selected tip's blue
// score and work.
class negotiationFake final : public domain::consensusreference::testfixtures::FakeConsensus {
 public:
  // The selected tip starts out as the pruning point itself. These fields are read without the
  // lock, so change them only before a flow runs on the fake. The relay scores in the test tables
  // are measured against the tip's 1000 and 5000.
  DomainHash pruningPoint = fakeHash(0xa0, 0);
  DomainHash selectedTip = fakeHash(0xa0, 0);
  std::uint64_t tipBlueScore = 1000;
  std::uint64_t tipBlueWork = 5000;

  negotiationFake() { Know(pruningPoint, BlockStatus::StatusUTXOValid, true); }
  // Test scripts call this while the flow is already asking questions on its own task, hence the
  // lock. A second call for the same hash replaces its status but does not take it out of the
  // pruning point's chain.
  void Know(const DomainHash& hash, BlockStatus status, bool prunedChain) {
    std::lock_guard<std::mutex> lock(mu_);
    known_[hash] = status;
    if (prunedChain) chain_.insert(hash);
  }

  Result<BlockInfo> GetBlockInfo(const DomainHash& hash) override {
    std::lock_guard<std::mutex> lock(mu_);
    BlockInfo info;
    auto it = known_.find(hash);
    // An unknown hash is an answer, not an error: the caller gets a default `BlockInfo`, and that
    // is how the negotiation tells what the node lacks.
    if (it == known_.end()) return info;
    info.Exists = true;
    info.BlockStatus = it->second;
    // Only the selected tip carries a score and work, since the choice between proof and finality
    // stop weighs the relay block against it.
    if (hash == selectedTip) {
      info.BlueScore = tipBlueScore;
      info.BlueWork = util::bigint::BigInt(tipBlueWork);
    }
    return info;
  }
  Result<DomainHash> PruningPoint() override { return pruningPoint; }
  Result<DomainHash> GetVirtualSelectedParent() override { return selectedTip; }
  Result<bool> IsInSelectedParentChainOf(const DomainHash& a, const DomainHash& b) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Unlike `GetBlockInfo`, asking about an unknown block fails here, so a flow that skipped the
    // existence check would end with an error the test sees.
    if (!known_.contains(b))
      return util::errors::Error::Newf("block %s does not exist", b.String());
    // The relation is known for the pruning point alone; with another block as `a` the result is
    // false.
    return a == pruningPoint && chain_.contains(b);
  }
  // The argument is ignored: any block gets the same small header with DAA score 7, and no block
  // has missing bodies. The negotiation can thus run without a real DAG behind it.
  Result<BlockHeaderPtr> GetBlockHeader(const DomainHash&) override { return header(7, 0, 0); }
  Result<Hashes> GetMissingBlockBodyHashes(const DomainHash&) override { return Hashes{}; }

  static BlockHeaderPtr header(std::uint64_t daaScore, std::uint64_t blueScore,
                               std::uint64_t blueWork) {
    return domain::consensus::utils::blockheader::NewImmutableBlockHeader(
        1, {}, {}, {}, {}, 0, 0, daaScore * 7 + blueScore, daaScore, blueScore,
        util::bigint::BigInt(blueWork), {});
  }

 private:
  std::mutex mu_;
  std::unordered_map<DomainHash, BlockStatus> known_;
  std::set<DomainHash> chain_;
};

// One download flow on the fake consensus, with the test playing the syncer. Declaration order
// matters: `domain` wraps `consensus`, `context` points at `domain`, and `runner` comes last so
// that it is destroyed before the context its flow refers to.
struct negotiationSetup {
  explicit negotiationSetup(common::Timing timing = patientTiming())
      : consensus(std::make_shared<negotiationFake>()),
        domain(consensus),
        context(&domain, testharness::FastParams(), timing) {
    // The staging consensus is a separate plain fake, so whatever the proof path does there leaves
    // the negotiated view alone.
    domain.SetStaging(std::make_shared<domain::consensusreference::testfixtures::FakeConsensus>());
    // The flow starts in the constructor and then waits for a hand-off. The lambda holds `this`,
    // so a setup must stay where it was built.
    runner.run([this](const auto& in, const auto& out, const auto& p) {
      return blockrelay::HandleIBD(context, in, out, p);
    });
  }
  static common::Timing patientTiming() {
    // Only the two waits for the syncer are lengthened, so that a slow machine does not turn a
    // scripted answer into a timeout.
    common::Timing t = testsupport::FastTiming();
    t.FlowWait = 5s;
    t.ShortFlowWait = 5s;
    return t;
  }
  // Hands a relay block over, as the relay flow does.
  void handOff(std::uint64_t blueScore = 10, std::uint64_t blueWork = 10) {
    // The block has a header and no transactions: the negotiation looks at its hash, blue score
    // and blue work, and the DAA score is just kept one above the blue score.
    auto block = std::make_shared<DomainBlock>(
        DomainBlock{negotiationFake::header(blueScore + 1, blueScore, blueWork), {}});
    // Kept because the anticone request must name exactly this block as its context.
    relayHash = hashOf(*block);
    ASSERT_TRUE(runner.Peer()->IBDRequestChannel()->Send(block));
  }
  // Answers the next chain locator request, which must have these bounds.
  void answer(std::optional<DomainHash> high, std::optional<DomainHash> low,
              std::vector<DomainHash> locator) {
    auto request =
        runner.expect<am::MsgRequestIBDChainBlockLocator>(am::CmdRequestIBDChainBlockLocator);
    // A missing request is fatal, as there is nothing to answer. Wrong bounds only mark the test
    // as failed, and the script goes on. Both bounds empty means the first request of a
    // negotiation or the first after a restart; a zoom request carries both.
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->HighHash, high);
    EXPECT_EQ(request->LowHash, low);
    ASSERT_TRUE(runner.send(am::NewMsgIBDChainBlockLocator(std::move(locator))));
  }

  std::shared_ptr<negotiationFake> consensus;
  consensusDomain domain;
  testContext context;
  DomainHash relayHash;
  flowRunner runner;
};

// Each script is one syncer's side of the talk. Locators run from the syncer's highest block down,
// and the flow narrows in between the lowest hash it does not know and the highest one it does.
TEST(IBDNegotiationTest, LiesAboutTheChainEndTheDownload) {
  const DomainHash u1 = fakeHash(0xb0, 1), u2 = fakeHash(0xb0, 2);
  struct testCase {
    const char* name;
    std::function<void(negotiationSetup&)> script;
    std::string error;
    bool ban;
  };
  // `error` is a part of the expected message, and `ban` tells whether the peer is to be banned or
  // just disconnected.
  const std::vector<testCase> cases = {
      {"an empty first locator",
       [](negotiationSetup& s) { s.answer(std::nullopt, std::nullopt, {}); },
       "Expecting initial syncer chain block locator to contain at least one element", true},
      {"a locator of 65 hashes",
       [](negotiationSetup& s) {
         // 65 is one more than the longest locator accepted.
         std::vector<DomainHash> big;
         for (std::size_t i = 0; i < 65; i++) big.push_back(fakeHash(0xb1, i));
         s.answer(std::nullopt, std::nullopt, big);
       },
       "Got block locator of size 65>64 while expecting locator to have size which is "
       "logarithmic in DAG size (which should never exceed 2^64)",
       true},
      {"another message in place of the locator",
       [](negotiationSetup& s) {
         // The request is taken off the route first, so the wrong message arrives where the
         // locator is awaited.
         ASSERT_NE(s.runner.next(), nullptr);
         ASSERT_TRUE(s.runner.send(am::NewMsgDoneHeaders()));
       },
       "received unexpected message type. expected: IBDChainBlockLocator [code 41], got: "
       "DoneHeaders [code 15]",
       true},
      {"an invalid block on the chain",
       [&](negotiationSetup& s) {
         // `u1` is unknown and is passed over; `u2` is known as invalid, which ends the download
         // although the shared pruning point follows it.
         s.consensus->Know(u2, BlockStatus::StatusInvalid, false);
         s.answer(std::nullopt, std::nullopt, {u1, u2, s.consensus->pruningPoint});
       },
       "Sent invalid chain block " + u2.String(), true},
      {"a zoomed locator with other bounds",
       [&](negotiationSetup& s) {
         const auto pp = s.consensus->pruningPoint;
         // `u2` is the lowest unknown hash and the pruning point the highest known one, so the
         // next request spans those two. The answer then starts at `u1` instead of `u2`.
         s.answer(std::nullopt, std::nullopt, {u1, u2, pp});
         s.answer(u2, pp, {u1, fakeHash(0xb2, 1), pp});
       },
       "Expecting the high and low hashes to match the locator bounds", true},
      {"zooming in for ever",
       [&](negotiationSetup& s) {
         const auto pp = s.consensus->pruningPoint;
         s.answer(std::nullopt, std::nullopt, {u1, pp});
         // Twice the initial length (2) is allowed; the fifth zoom is not.
         DomainHash high = u1;
         // Each answer puts a new unknown hash between the bounds, so the locator stays at three
         // entries and does not narrow to two neighbours. The first locator had 2 hashes, the
         // limit is 2*2 = 4, and the fifth answer passes it.
         for (std::size_t i = 0; i < 5; i++) {
           const DomainHash lower = fakeHash(0xb3, i);
           s.answer(high, pp, {high, lower, pp});
           high = lower;
         }
       },
       "IBD chain negotiation: Number of zoom-in steps 5 exceeded the upper bound of 2*2", true},
      {"the 33rd restart",
       [&](negotiationSetup& s) {
         const auto pp = s.consensus->pruningPoint;
         s.answer(std::nullopt, std::nullopt, {u1, pp});
         // An empty zoomed locator means the syncer's chain has changed, and the node starts again
         // without bounds. The loop makes 32 restarts and the empty answer after it asks for the
         // 33rd. This ends in a disconnect without a ban, as an honest syncer may also reorganize.
         for (int i = 0; i < 32; i++) {
           s.answer(u1, pp, {});
           s.answer(std::nullopt, std::nullopt, {u1, pp});
         }
         s.answer(u1, pp, {});
       },
       "IBD chain negotiation with syncer ", false},
      {"an empty locator after a restart",
       [&](negotiationSetup& s) {
         const auto pp = s.consensus->pruningPoint;
         s.answer(std::nullopt, std::nullopt, {u1, pp});
         // The same empty locator is accepted here, in answer to a zoom, and refused in the next
         // line, in answer to a request without bounds.
         s.answer(u1, pp, {});
         s.answer(std::nullopt, std::nullopt, {});
       },
       "Expecting initial syncer chain block locator to contain at least one element", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh setup for each case, since the flow ends with the error and the fake keeps what a
    // script made known.
    negotiationSetup s;
    s.handOff();
    c.script(s);
    expectProtocolError(s.runner.wait(), c.error, c.ban);
    // Exactly one release: the slot is neither kept nor freed twice. By now the flow has ended, so
    // no waiting is needed.
    EXPECT_EQ(s.context.Unsets(), 1);
    EXPECT_FALSE(s.context.IsIBDRunning());
  }
  // The restart case's error text is matched only up to the syncer's name, so the limit itself is
  // checked in the log.
  EXPECT_GE(CountLogLines("exceeded restart limit 33"), 1u);
}

TEST(IBDNegotiationTest, TheZoomAndRestartWaitsAreShort) {
  common::Timing timing = negotiationSetup::patientTiming();
  // The two waits lie far apart on purpose. The flow has 20 seconds to end below, more than the
  // short 200 ms and less than the long 60 s, so a zoom request that used the long wait would fail
  // the test.
  timing.FlowWait = 60s;
  timing.ShortFlowWait = 200ms;
  negotiationSetup s(timing);
  s.handOff();
  const auto pp = s.consensus->pruningPoint;
  s.answer(std::nullopt, std::nullopt, {fakeHash(0xb0, 1), pp});
  // No zoomed answer: the short wait ends it without ban.
  auto ended = s.runner.wait(20s);
  ASSERT_TRUE(ended.has_value());
  ASSERT_FALSE(ended->has_value());
  // Both are checked on one error: it still reads as a timeout underneath, while the protocol
  // error around it asks for a disconnect without a ban.
  EXPECT_TRUE(ended->error().Is(router::ErrTimeout())) << ended->error().Message();
  EXPECT_FALSE(ended->error().As<protocolerrors::ProtocolError>()->ShouldBan);
  EXPECT_EQ(s.context.Unsets(), 1);
}

// Where a negotiation that the syncer answers honestly ends: what the node
// asks for next.
TEST(IBDNegotiationTest, HowTheNodeSyncsFollowsWhatItShares) {
  const DomainHash u1 = fakeHash(0xc0, 1), u2 = fakeHash(0xc0, 2), k1 = fakeHash(0xc0, 3);
  // The proof is chosen when the relay block's blue score is at least the tip's 1000 plus this
  // depth and its blue work is above the tip's 5000.
  const std::uint64_t depth = testharness::FastParams().PruningDepth();
  // What tells the outcomes apart is the next thing on the wire: a header range, the relay block's
  // anticone, a pruning point proof, or nothing at all.
  enum class next { kHeaders, kAnticone, kProof, kFinalityStop };
  struct testCase {
    const char* name;
    // Sets the node's view up and answers the negotiation.
    std::function<void(negotiationSetup&)> script;
    std::uint64_t relayBlueScore;
    std::uint64_t relayBlueWork;
    next expected;
  };
  // The rows on either side of a limit belong together: score 1000 + depth with work 5001 leads to
  // a proof, work 5000 does not, and neither does score 999 + depth however large the work.
  const std::vector<testCase> cases = {
      // No header range: only the relay block's missing past.
      {"the syncer's tip is known",
       [&](negotiationSetup& s) {
         s.consensus->Know(u1, BlockStatus::StatusUTXOValid, true);
         s.answer(std::nullopt, std::nullopt, {u1, s.consensus->pruningPoint});
       },
       10, 10, next::kAnticone},
      {"a locator of one known hash",
       [&](negotiationSetup& s) {
         s.answer(std::nullopt, std::nullopt, {s.consensus->pruningPoint});
       },
       10, 10, next::kAnticone},
      {"zoomed in to two hashes",
       [&](negotiationSetup& s) {
         const auto pp = s.consensus->pruningPoint;
         s.consensus->Know(k1, BlockStatus::StatusUTXOValid, true);
         // The zoom narrows from (`u2`, pruning point) to (`u2`, `k1`). The answer with just those
         // two hashes shows that they are neighbours, so `k1` is the highest shared block. Headers
         // are then asked up to `u1`, the syncer's tip from the very first locator.
         s.answer(std::nullopt, std::nullopt, {u1, u2, pp});
         s.answer(u2, pp, {u2, k1, pp});
         s.answer(u2, k1, {u2, k1});
       },
       10, 10, next::kHeaders},
      {"a header-only chain block and a light relay block",
       [&](negotiationSetup& s) {
         // A shared block with only its header still serves as a starting point while the relay
         // block is light; the next row has the same status but a relay block heavy enough for the
         // proof.
         s.consensus->Know(k1, BlockStatus::StatusHeaderOnly, true);
         s.answer(std::nullopt, std::nullopt, {u1, k1});
         s.answer(u1, k1, {u1, k1});
       },
       10, 10, next::kHeaders},
      {"a header-only chain block and a far heavier relay block",
       [&](negotiationSetup& s) {
         s.consensus->Know(k1, BlockStatus::StatusHeaderOnly, true);
         s.answer(std::nullopt, std::nullopt, {k1});
       },
       1000 + depth, 5001, next::kProof},
      {"nothing shared and a far heavier relay block",
       [&](negotiationSetup& s) {
         s.answer(std::nullopt, std::nullopt, {u1, u2});
       },
       1000 + depth, 5001, next::kProof},
      {"nothing shared, far ahead by score but not by work",
       [&](negotiationSetup& s) {
         s.answer(std::nullopt, std::nullopt, {u1, u2});
       },
       1000 + depth, 5000, next::kFinalityStop},
      {"nothing shared and one score short",
       [&](negotiationSetup& s) {
         s.answer(std::nullopt, std::nullopt, {u1, u2});
       },
       999 + depth, 9999, next::kFinalityStop},
      {"a known block without the pruning point in its chain",
       [&](negotiationSetup& s) {
         // Being known is not enough: without the pruning point in its selected chain the block
         // does not count as shared, and the light relay block does not justify a proof.
         s.consensus->Know(u1, BlockStatus::StatusUTXOValid, false);
         s.answer(std::nullopt, std::nullopt, {u1});
       },
       10, 10, next::kFinalityStop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both counts are taken before the hand-off, so that lines left by earlier cases are not
    // mistaken for this one's.
    const std::size_t stops = CountLogLines("will cause a finality conflict");
    const std::size_t proofs = CountLogLines("Starting IBD with headers proof");
    negotiationSetup s;
    s.handOff(c.relayBlueScore, c.relayBlueWork);
    c.script(s);
    switch (c.expected) {
      case next::kHeaders: {
        auto request = s.runner.expect<am::MsgRequestHeaders>(am::CmdRequestHeaders);
        ASSERT_NE(request, nullptr);
        // The range must end at the syncer's tip, not at the relay block, whose own missing past
        // is fetched separately.
        EXPECT_EQ(request->HighHash, u1);
        break;
      }
      case next::kAnticone: {
        auto request = s.runner.expect<am::MsgRequestAnticone>(am::CmdRequestAnticone);
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(request->ContextHash, s.relayHash);
        break;
      }
      case next::kProof:
        EXPECT_TRUE(
            Eventually([&] { return CountLogLines("Starting IBD with headers proof") > proofs; }));
        EXPECT_NE(s.runner.expect<am::MsgRequestPruningPointProof>(am::CmdRequestPruningPointProof),
                  nullptr);
        break;
      case next::kFinalityStop:
        EXPECT_TRUE(
            Eventually([&] { return CountLogLines("will cause a finality conflict") > stops; }));
        break;
    }
    if (c.expected == next::kFinalityStop) {
      // Nothing more is asked, the slot is free and the flow waits for the
      // next hand-off.
      EXPECT_TRUE(Eventually([&] { return s.context.Unsets() == 1; }));
      EXPECT_EQ(s.runner.next(100ms), nullptr);
      EXPECT_FALSE(s.runner.ended());
    }
  }
}

TEST(IBDNegotiationTest, AHandOffWhileAnotherDownloadRunsIsDropped) {
  negotiationSetup s;
  // Another peer takes the slot first, so this flow's attempt to take it must fail.
  ASSERT_TRUE(s.context.TrySetIBDRunning(newPeer()));
  const std::size_t before = CountLogLines("IBD is already running");
  s.handOff();
  // A dropped hand-off sends nothing, so the log line is the sign that the flow has dealt with it.
  EXPECT_TRUE(Eventually([&] { return CountLogLines("IBD is already running") > before; }));
  EXPECT_EQ(s.runner.next(200ms), nullptr);
  // A flow that did not get the slot must not free it, or it would end the other peer's claim.
  EXPECT_EQ(s.context.Unsets(), 0);
  s.context.UnsetIBDRunning();
  // The relay flow's end closes the channel: the flow ends without error.
  s.runner.Peer()->IBDRequestChannel()->Close();
  auto ended = s.runner.wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->has_value());
}

// ---- Headers and bodies from a real syncer ----

// A source DAG served by the real serving flows and a fresh node that
// downloads it.
class ibdSetup {
 public:
  // The serving side borrows the harness's consensus, and both contexts use the harness's
  // parameters. The node's domain has to be started before `nodeContext` is made, because the
  // context keeps a pointer to it.
  explicit ibdSetup(common::Timing timing = defaultTiming())
      : timing_(timing),
        sourceDomain_(consensusDomain::Borrow(source.Consensus())),
        sourceContext_(sourceDomain_.get(), source.Params(), timing) {
    QEL_CHECK(node.start().has_value(), "cannot start the node's domain");
    nodeContext = std::make_unique<testContext>(node.d.get(), source.Params(), timing);
  }
  static common::Timing defaultTiming() {
    common::Timing t = testsupport::FastTiming();
    t.FlowWait = 5s;
    t.ShortFlowWait = 5s;
    return t;
  }

  // `count` blocks on the source's virtual, some with spends of mature
  // coinbase outputs.
  void mine(int count) {
    for (int i = 0; i < count; i++) {
      std::vector<std::shared_ptr<externalapi::DomainTransaction>> txs;
      // Blocks 3, 10, 17 and so on try to spend. While no coinbase output is mature yet the pool
      // is empty and the block simply goes without a spend.
      if (i % 7 == 3) {
        auto pool = source.Spendable();
        QEL_CHECK(pool.has_value(), "no spendable outputs");
        if (!pool->empty()) {
          txs.push_back(std::make_shared<externalapi::DomainTransaction>(
              source.Spend({(*pool)[0]}, 2, 1000)));
        }
      }
      auto block = source.MineAndInsert(txs);
      QEL_CHECK(block.has_value(), "cannot mine: %s",
                block.has_value() ? "" : block.error().Message());
      // Only the newest block is kept, in the form a peer would deliver it; `start` relays it
      // unless told otherwise.
      last = testharness::AsReceived(*block);
    }
  }

  // Runs a download flow against the syncer through the hooks and hands it
  // `relay` (the last mined block by default).
  void start(hook toSyncer = nullptr, hook toNode = nullptr,
             std::optional<DomainBlock> relay = std::nullopt) {
    // A second start needs a `stop` before it, because replacing the runner takes away the routes
    // the old syncer works on.
    runner = std::make_unique<flowRunner>();
    runner->run([this](const auto& in, const auto& out, const auto& p) {
      return blockrelay::HandleIBD(*nodeContext, in, out, p);
    });
    // The syncer is attached before the hand-off, so it is there when the flow's first request
    // comes. `toSyncer` sees the node's messages and `toNode` the syncer's; each may drop, replace
    // or multiply them.
    syncer = std::make_unique<syncerPeer>(sourceContext_, runner->In(), runner->Out(),
                                          std::move(toSyncer), std::move(toNode));
    auto block = std::make_shared<DomainBlock>(relay ? *relay : last);
    ASSERT_TRUE(runner->Peer()->IBDRequestChannel()->Send(block));
  }
  // Waits for the download's end, whichever way.
  bool finished(std::chrono::milliseconds limit = 60s) {
    // The slot is released on success and on failure alike, so its release marks the end. The
    // counter belongs to the context and does not go back: a second download has to run on a new
    // `nodeContext`, or this would be true at once.
    return Eventually([&] { return nodeContext->Unsets() >= 1; }, limit);
  }
  bool sameState() {
    auto a = domain::testsupport::stateOf(source.Consensus());
    auto b = domain::testsupport::stateOf(*node.d->Consensus());
    // An unreadable state counts as different, so a failed read cannot pass for a match.
    return a.has_value() && b.has_value() && *a == *b;
  }
  std::string stateDiff() {
    auto a = domain::testsupport::stateOf(source.Consensus());
    auto b = domain::testsupport::stateOf(*node.d->Consensus());
    if (!a.has_value() || !b.has_value()) return "unreadable state";
    // Counts are written as source/node: "tips 1/2" means one tip at the source and two at the
    // node. The words after them tell whether sets of equal size also have equal content.
    std::string out = "tips " + std::to_string(a->tips.size()) + "/" +
                      std::to_string(b->tips.size()) + " parents " +
                      std::to_string(a->virtualParents.size()) + "/" +
                      std::to_string(b->virtualParents.size()) + " utxos " +
                      std::to_string(a->utxos.size()) + "/" + std::to_string(b->utxos.size());
    out += a->tips == b->tips ? " same tips" : " other tips";
    out += a->virtualParents == b->virtualParents ? " same parents" : " other parents";
    return out;
  }
  // The sizes of the body requests the node sent.
  std::vector<std::size_t> bodyRequests() {
    std::vector<std::size_t> sizes;
    for (const auto& m : syncer->ToSyncer()) {
      // The command is checked first because the cast below it is unchecked.
      if (m->Command() == am::CmdRequestIBDBlocks) {
        sizes.push_back(static_cast<const am::MsgRequestIBDBlocks&>(*m).Hashes.size());
      }
    }
    return sizes;
  }
  // Ends the download flow and the syncer (as a closed connection does).
  void stop() {
    // Call this before the setup goes away: `sourceContext_` is declared after `syncer` and is
    // therefore destroyed before it, while the serving flows use it. The same holds for hooks that
    // refer to a test's local variables.
    if (runner) runner->stop();
    if (syncer) syncer->close();
  }

  testharness::Harness source;
  domain::testsupport::node node;
  std::unique_ptr<testContext> nodeContext;
  std::unique_ptr<flowRunner> runner;
  std::unique_ptr<syncerPeer> syncer;
  DomainBlock last;

 private:
  common::Timing timing_;
  // Declared in the order of use: the context takes a pointer to the domain, so the domain must be
  // built first and destroyed last.
  std::unique_ptr<consensusDomain> sourceDomain_;
  testContext sourceContext_;
};

TEST(IBDTest, AFreshNodeCatchesUpWithTheSyncer) {
  ibdSetup s;
  s.mine(200);
  const std::size_t successes = CountLogLines("finished successfully");
  s.start();
  ASSERT_TRUE(s.finished());
  EXPECT_TRUE(Eventually([&] { return CountLogLines("finished successfully") > successes; }));
  EXPECT_TRUE(s.sameState());
  // 200 bodies come in requests of 99, 99 and 2.
  EXPECT_THAT(s.bodyRequests(), testing::ElementsAre(99u, 99u, 2u));
  // One notification per downloaded block.
  EXPECT_EQ(s.nodeContext->NewBlocks(), 200);
  EXPECT_GE(s.nodeContext->Templates(), 1);
  // The slot is free although the flow itself goes on running.
  EXPECT_FALSE(s.nodeContext->IsIBDRunning());
  EXPECT_GE(CountLogLines("block headers ("), 1u);
  EXPECT_GE(CountLogLines("IBD: Processed 200 blocks (100%)"), 1u);
  EXPECT_GE(CountLogLines("Resolved virtual"), 1u);
  // The flow waits for the next hand-off; a relay block it has by now ends
  // a second download at once.
  EXPECT_FALSE(s.runner->ended());
  EXPECT_TRUE(s.syncer->FlowErrors().empty());
  s.stop();
}

TEST(IBDTest, ADownloadCutShortIsFinishedAfterARestartFromAnotherSyncer) {
  ibdSetup s;
  s.mine(230);
  // Written by the hook and read by the test, which may run on different threads, hence atomic.
  std::atomic<int> delivered{0};
  s.start(nullptr, [&](const am::MessagePtr& m) {
    // The syncer dies after its 120th block.
    if (m->Command() == am::CmdIBDBlock && delivered.fetch_add(1) >= 120) {
      return std::vector<am::MessagePtr>{};
    }
    return std::vector<am::MessagePtr>{m};
  });
  // Above 120 means that the 121st block has been held back, so the flow now waits for a block
  // that will not come.
  ASSERT_TRUE(Eventually([&] { return delivered.load() > 120; }, 60s));
  // Its connection closes.
  s.runner->In()->Close();
  ASSERT_TRUE(s.finished());
  auto ended = s.runner->wait();
  ASSERT_TRUE(ended.has_value());
  ASSERT_FALSE(ended->has_value());
  EXPECT_TRUE(ended->error().Is(router::ErrRouteClosed())) << ended->error().Message();
  EXPECT_TRUE(testsupport::WaitForLogLine("finished (interrupted: "));
  s.stop();
  // Makes sure there is something left to download, as otherwise the second half would prove
  // nothing.
  EXPECT_FALSE(s.sameState());

  // The node goes down and comes back with what it stored.
  s.node.reopen();
  ASSERT_THAT(s.node.start(), IsOk());
  auto info = s.node.d->Consensus()->GetBlockInfo(hashOf(s.last));
  ASSERT_THAT(info, IsOk());
  // Headers are fetched before bodies, so the last block's header was stored although its body was
  // not. The second download therefore starts from a known syncer tip.
  EXPECT_EQ(info->BlockStatus, BlockStatus::StatusHeaderOnly);
  // The old context points at the domain from before the restart, and its release counter already
  // stands at 1.
  s.nodeContext =
      std::make_unique<testContext>(s.node.d.get(), s.source.Params(), ibdSetup::defaultTiming());
  s.start();
  ASSERT_TRUE(s.finished());
  EXPECT_TRUE(Eventually([&] { return s.sameState(); }));
  // Only what was missing: no header range, the rest of the bodies.
  std::size_t bodies = 0;
  for (std::size_t n : s.bodyRequests()) bodies += n;
  // At least 120 of the 230 bodies were delivered, which leaves about 110. The bound of 130 allows
  // for some that had been delivered but not stored when the connection closed.
  EXPECT_LT(bodies, 230u - 100u);
  s.stop();
}

// A source whose headers selected tip leaves out the relay block: two
// blocks on one virtual, the lighter one relayed.
struct sideRelay {
  DomainBlock relay;
};

sideRelay mineWithSideRelay(ibdSetup& s) {
  // Recent blocks: once the node has the syncer's tip it is nearly synced,
  // and the relay block's body goes in with the virtual following it. (A
  // node that is not nearly synced leaves a block off the selected chain
  // out of the virtual until a later block arrives.)
  s.source.Clock().Set(util::mstime::Now().UnixMilliseconds() - 40'000);
  s.mine(30);
  // Both blocks are built before either is inserted, so they share the same parents and become
  // siblings.
  auto wide = s.source.BuildWide({{}, {}});
  QEL_CHECK(wide.has_value(), "cannot build");
  for (const auto& b : *wide) QEL_CHECK(s.source.Insert(b).has_value(), "cannot insert");
  const DomainHash tip = *s.source.Consensus().GetHeadersSelectedTip();
  // Whichever sibling did not become the headers selected tip is relayed. The header range up to
  // that tip leaves it out, so the node has to ask for its anticone.
  const DomainBlock& other = hashOf((*wide)[0]) == tip ? (*wide)[1] : (*wide)[0];
  return sideRelay{testharness::AsReceived(other)};
}

TEST(IBDTest, TheRelayBlocksMissingPastComesAsExactlyOneAnticoneChunk) {
  struct testCase {
    const char* name;
    // What reaches the node of the anticone answer.
    std::function<std::vector<am::MessagePtr>(const am::MessagePtr&)> answer;
    std::string error;  // empty: success
  };
  // Hooks return the list of messages to pass on: one for unchanged, none to drop, two to repeat.
  const auto pass = [](const am::MessagePtr& m) { return std::vector<am::MessagePtr>{m}; };
  const std::vector<testCase> cases = {
      {"one chunk", pass, ""},
      {"no chunk",
       [](const am::MessagePtr& m) {
         // Only the chunk is dropped; the closing `DoneHeaders` still arrives, so the node sees an
         // answer that ends too early rather than a silent peer.
         if (m->Command() == am::CmdBlockHeaders) return std::vector<am::MessagePtr>{};
         return std::vector<am::MessagePtr>{m};
       },
       "Expected one anticone header chunk for past("},
      {"two chunks",
       [](const am::MessagePtr& m) {
         if (m->Command() == am::CmdBlockHeaders) return std::vector<am::MessagePtr>{m, m};
         return std::vector<am::MessagePtr>{m};
       },
       "Expected only one anticone header chunk for past("},
      {"an empty chunk",
       [](const am::MessagePtr& m) {
         // A chunk without headers does count as the one chunk, and the failure shows up later,
         // when the relay block turns out to be still missing.
         if (m->Command() == am::CmdBlockHeaders) {
           return std::vector<am::MessagePtr>{am::NewBlockHeadersMessage({})};
         }
         return std::vector<am::MessagePtr>{m};
       },
       "did not receive relayBlockHash block "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ibdSetup s;
    const sideRelay side = mineWithSideRelay(s);
    // Shared by both hooks. The ordinary header range uses the same two commands as the anticone
    // answer, so those are altered only after the anticone request has passed. The flag is set
    // before that request reaches the syncer, so its answer cannot slip by.
    auto anticoneAsked = std::make_shared<std::atomic<bool>>(false);
    s.start(
        [anticoneAsked](const am::MessagePtr& m) {
          if (m->Command() == am::CmdRequestAnticone) anticoneAsked->store(true);
          return std::vector<am::MessagePtr>{m};
        },
        [anticoneAsked, answer = c.answer](const am::MessagePtr& m) {
          if (anticoneAsked->load() &&
              (m->Command() == am::CmdBlockHeaders || m->Command() == am::CmdDoneHeaders)) {
            return answer(m);
          }
          return std::vector<am::MessagePtr>{m};
        },
        side.relay);
    ASSERT_TRUE(s.finished());
    EXPECT_TRUE(anticoneAsked->load());
    if (c.error.empty()) {
      EXPECT_TRUE(Eventually([&] { return s.sameState(); })) << s.stateDiff();
      auto info = s.node.d->Consensus()->GetBlockInfo(hashOf(side.relay));
      ASSERT_THAT(info, IsOk());
      // The header alone would not do: the relay block is fetched in full as well.
      EXPECT_TRUE(info->HasBody());
    } else {
      expectProtocolError(s.runner->wait(), c.error, true);
    }
    s.stop();
  }
}

// Replaces the first message of `command` that reaches the node.
hook replaceFirst(am::MessageCommand command,
                  std::function<std::vector<am::MessagePtr>(const am::MessagePtr&)> with) {
  // The flag lives behind a shared pointer because copying a hook must not reset it. A hook is
  // thus good for one download; in a second one it would pass everything through.
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [=](const am::MessagePtr& m) {
    // The command is compared first, so other messages do not use up the single replacement.
    if (m->Command() == command && !done->exchange(true)) return with(m);
    return std::vector<am::MessagePtr>{m};
  };
}

std::shared_ptr<am::BlockHeadersMessage> headersCopy(const am::MessagePtr& m) {
  // The change is made on a copy, so the syncer's own message stays as it was sent.
  return std::make_shared<am::BlockHeadersMessage>(static_cast<const am::BlockHeadersMessage&>(*m));
}

TEST(IBDTest, BadHeaderStreamsBanAndLeaveNoTaskBehind) {
  testsupport::StartLogCapture();
  // The spawn function logs each task's start and end at the trace level.
  auto& utilLog = infrastructure::logger::RegisterSubSystem("UTIL");
  // The logger is shared by the process, so its level is kept here and put back after the last
  // case.
  const auto utilLevel = utilLog.Level();
  utilLog.SetLevel(infrastructure::logger::LevelTrace);
  const std::string task = "handleRelayInvsFlow-syncPruningPointFutureHeaders";
  struct testCase {
    const char* name;
    hook toNode;
    std::string error;
  };
  // The syncer's DoneHeaders never comes in these cases, so that the
  // receiving task is left waiting on the syncer when the flow fails.
  auto withoutDone = [](hook h) -> hook {
    // `DoneHeaders` is dropped before the inner hook sees it; everything else goes through that
    // hook.
    return [h](const am::MessagePtr& m) {
      if (m->Command() == am::CmdDoneHeaders) return std::vector<am::MessagePtr>{};
      return h(m);
    };
  };
  const std::vector<testCase> cases = {
      {"an empty headers message",
       replaceFirst(am::CmdBlockHeaders,
                    [](const am::MessagePtr&) {
                      return std::vector<am::MessagePtr>{am::NewBlockHeadersMessage({})};
                    }),
       "Received an empty headers message from peer "},
      {"a block in the header stream",
       replaceFirst(am::CmdBlockHeaders,
                    [](const am::MessagePtr&) {
                      return std::vector<am::MessagePtr>{am::NewMsgIBDBlock({})};
                    }),
       "received unexpected message type. expected: BlockHeaders [code 25] or DoneHeaders "
       "[code 15], got: IBDBlock [code 31]"},
      {"headers out of order",
       withoutDone(replaceFirst(am::CmdBlockHeaders,
                                [](const am::MessagePtr& m) {
                                  auto copy = headersCopy(m);
                                  // The first header now builds on parents that come later in the
                                  // same message, so the node does not know them yet.
                                  std::reverse(copy->BlockHeaders.begin(),
                                               copy->BlockHeaders.end());
                                  return std::vector<am::MessagePtr>{copy};
                                })),
       "got invalid block header "},
      {"a forged header",
       withoutDone(replaceFirst(am::CmdBlockHeaders,
                                [](const am::MessagePtr& m) {
                                  auto copy = headersCopy(m);
                                  // The 40 headers before this one stay valid, so the failure
                                  // comes in the middle of a message that is already being
                                  // processed.
                                  copy->BlockHeaders[40].DAAScore += 3;
                                  return std::vector<am::MessagePtr>{copy};
                                })),
       "got invalid block header "},
  };
  // A long wait: a task not released by the flow would outlive the case.
  common::Timing timing = ibdSetup::defaultTiming();
  // A receiving task that the flow forgot would sit in this wait for 60 seconds, while the check
  // below gives it 5 to end.
  timing.FlowWait = 60s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ibdSetup s(timing);
    s.mine(120);
    s.start(nullptr, c.toNode);
    ASSERT_TRUE(s.finished(30s));
    expectProtocolError(s.runner->wait(), c.error, true);
    EXPECT_TRUE(Eventually(
        [&] {
          // Both counts cover all cases so far, so a task left over from an earlier case would
          // show up here too.
          return CountLogLines("Ended task `" + task) == CountLogLines("Started task `" + task);
        },
        5s));
    // Without this the equality above would also hold at zero and zero, with no task ever logged.
    EXPECT_GE(CountLogLines("Started task `" + task), 1u);
    s.stop();
  }
  utilLog.SetLevel(utilLevel);
}

TEST(IBDTest, BadBodiesBanOrDisconnect) {
  struct testCase {
    const char* name;
    hook toNode;
    std::string error;
    bool ban;
  };
  auto firstBlock = [](std::function<void(am::MsgIBDBlock&)> change) {
    return replaceFirst(am::CmdIBDBlock, [change](const am::MessagePtr& m) {
      // The block is copied before the change, so what the syncer holds is not altered.
      auto copy = std::make_shared<am::MsgIBDBlock>(static_cast<const am::MsgIBDBlock&>(*m));
      change(*copy);
      return std::vector<am::MessagePtr>{copy};
    });
  };
  // Holds the first block back and sends it after the second.
  auto swapped = [] {
    // The held block sits behind a shared pointer so that copies of the hook see the same one.
    // Blocks leave in swapped pairs: 1, 2, 3, 4 arrive as 2, 1, 4, 3.
    auto first = std::make_shared<am::MessagePtr>();
    return hook([first](const am::MessagePtr& m) {
      if (m->Command() != am::CmdIBDBlock) return std::vector<am::MessagePtr>{m};
      if (!*first) {
        *first = m;
        return std::vector<am::MessagePtr>{};
      }
      auto out = std::vector<am::MessagePtr>{m, *first};
      *first = nullptr;
      return out;
    });
  };
  // Sending something wrong leads to a ban, while sending nothing leads only to a disconnect,
  // since silence may be a network failure.
  const std::vector<testCase> cases = {
      {"another message in place of a block",
       replaceFirst(am::CmdIBDBlock,
                    [](const am::MessagePtr&) {
                      return std::vector<am::MessagePtr>{am::NewMsgDoneHeaders()};
                    }),
       "received unexpected message type. expected: IBDBlock [code 31], got: DoneHeaders [code "
       "15]",
       true},
      {"blocks out of order", swapped(), "expected block ", true},
      {"a header in place of a block",
       firstBlock([](am::MsgIBDBlock& b) { b.MsgBlock.Transactions.clear(); }), "sent header of ",
       true},
      {"a block whose body does not match its header",
       firstBlock([](am::MsgIBDBlock& b) { b.MsgBlock.Transactions[0].LockTime += 1; }),
       "invalid block ", true},
      {"a syncer that stops sending blocks",
       [](const am::MessagePtr& m) {
         // Headers still pass, so the timeout falls into the body stage.
         if (m->Command() == am::CmdIBDBlock) return std::vector<am::MessagePtr>{};
         return std::vector<am::MessagePtr>{m};
       },
       "route 'incoming' got timeout after ", false},
  };
  common::Timing timing = ibdSetup::defaultTiming();
  // Short, because the last case has to sit through the whole wait; the 30 seconds allowed for the
  // end leave ample room.
  timing.FlowWait = 1s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ibdSetup s(timing);
    s.mine(40);
    s.start(nullptr, c.toNode);
    ASSERT_TRUE(s.finished(30s));
    expectProtocolError(s.runner->wait(), c.error, c.ban);
    // The slot is free after a ban and after a plain disconnect alike.
    EXPECT_FALSE(s.nodeContext->IsIBDRunning());
    s.stop();
  }
}

}  // namespace
}  // namespace app::protocol::flows::v5
