// The download from a pruning point proof, run directly over routes against
// the real serving flows of a source whose pruning point moved. Hooks change
// what the syncer sends; the node is a real domain whose staging consensus
// is built and then committed or deleted. Every way out leaves either the
// syncer's state or the node's own, and never staging data.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/appmessage/domain_converters.h"
#include "app/protocol/flows/v5/ibd_testing.h"
#include "app/protocol/testsupport/forwarding_consensus.h"
#include "domain/consensus/testharness/harness.h"
#include "domain/consensus/utils/blockheader/blockheader.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/domain_test_support.h"
#include "util/testutil/result_matchers.h"

namespace app::protocol::flows::v5 {
namespace {

using namespace ibdtesting;
namespace testharness = domain::consensus::testharness;
using externalapi::DomainBlock;
using externalapi::DomainHash;
using testsupport::CountLogLines;
using testsupport::Eventually;
using util::testutil::IsOk;

// Small K, merge set limit and finality: the pruning point first moves at
// blue score 218 and then every 30 blocks.
domain::dagconfig::Params proofParams() {
  // The harnesses and the node under test both take their parameters from here, which gives them
  // the same genesis and rules. Finality is a multiple of the block time, so it stays at 30 blocks
  // whatever block time the fast parameters use.
  domain::dagconfig::Params p = testharness::FastParams();
  p.K = 3;
  p.MergeSetSizeLimit = 10;
  p.FinalityDuration = 30 * p.TargetTimePerBlock;
  p.MergeDepth = 20;
  p.PruningProofM = 10;
  return p;
}

// The timestamps in the cases are offsets from this value, in milliseconds, so they hold for
// whatever genesis the parameters carry.
std::int64_t genesisTime() { return proofParams().GenesisBlock->Header->TimeInMilliseconds(); }

// The source's tip comes an hour after the genesis, so that a fresh node
// passes the timestamp check.
constexpr std::int64_t kSourceTipOffset = 3'600'000;

// `count` blocks on `h`'s virtual, some spending mature coinbase outputs;
// the last one at `lastTime` when given.
std::vector<DomainBlock> mineBlocks(testharness::Harness& h, int count,
                                    std::optional<std::int64_t> lastTime) {
  std::vector<DomainBlock> mined;
  for (int i = 0; i < count; i++) {
    std::vector<std::shared_ptr<externalapi::DomainTransaction>> txs;
    // Blocks 2, 7, 12 and so on try to carry a transaction. While no coinbase output has matured
    // the pool is empty and the block is mined without one, which is not an error.
    if (i % 5 == 2) {
      auto pool = h.Spendable();
      QEL_CHECK(pool.has_value(), "no spendable outputs");
      if (!pool->empty()) {
        txs.push_back(
            std::make_shared<externalapi::DomainTransaction>(h.Spend({(*pool)[0]}, 3, 1000)));
      }
    }
    // Mining stamps a block one target block time after the clock, so the clock is set back by
    // that much. With a block time of 1000 ms, a wanted time of 3,600,000 needs the clock at
    // 3,599,000.
    if (i == count - 1 && lastTime) {
      h.Clock().Set(*lastTime - std::chrono::duration_cast<std::chrono::milliseconds>(
                                    h.Params().TargetTimePerBlock)
                                    .count());
    }
    auto block = h.MineAndInsert(txs);
    QEL_CHECK(block.has_value(), "cannot mine: %s",
              block.has_value() ? "" : block.error().Message());
    // Collected in mining order, parents before children, so the list can be inserted into another
    // consensus front to back.
    mined.push_back(testharness::AsReceived(*block));
  }
  return mined;
}

std::unique_ptr<testharness::Harness> newHarness() {
  testharness::HarnessOptions options;
  options.params = proofParams();
  options.withEvents = false;
  return std::make_unique<testharness::Harness>(options);
}

// Follows the headers' selected tip and then needs its body too: the lookup can fail, or succeed
// without a block, and both cases abort.
DomainBlock tipOf(testharness::Harness& h) {
  auto tip = h.Consensus().GetHeadersSelectedTip();
  QEL_CHECK(tip.has_value(), "no tip");
  auto block = h.Consensus().GetBlock(*tip);
  QEL_CHECK(block.has_value() && block->has_value(), "no tip block");
  return testharness::AsReceived(**block);
}

// What the tests change of the node's consensus instances.
struct consensusHooks {
  // The active consensus names this as its pruning point.
  std::optional<DomainHash> activePruningPoint;
  // The staging consensus takes a block with trusted data it already has
  // as done, so that a syncer may repeat one.
  bool acceptRepeatedTrustedBlocks = false;
  // The active consensus takes any proof as valid.
  bool acceptAnyProof = false;

  // Guards the set below. The three settings above need no lock, because a case sets them before
  // the flow starts and they are only read afterwards.
  std::mutex mu;
  // Hashes of the trusted blocks already passed to staging. They live here and not in the wrapper,
  // because the domain makes a new wrapper on each call and a set kept there would start out empty
  // every time.
  std::set<DomainHash> trusted;
};

// Changes three calls and forwards the rest to the real instance. Whether a hook applies depends
// on the role given at construction, so the active and the staging consensus can behave
// differently under the same settings.
class hookedConsensus final : public testsupport::ForwardingConsensus {
 public:
  hookedConsensus(std::shared_ptr<Consensus> inner, consensusHooks& hooks, bool staging)
      : ForwardingConsensus(std::move(inner)), hooks_(hooks), staging_(staging) {}

  Result<DomainHash> PruningPoint() override {
    // Staging keeps reporting its real pruning point, so the override touches only what the node
    // believes about its current state.
    if (!staging_ && hooks_.activePruningPoint) return *hooks_.activePruningPoint;
    return inner_->PruningPoint();
  }
  Result<void> ValidatePruningPointProof(const PruningPointProof& proof) override {
    if (!staging_ && hooks_.acceptAnyProof) return util::errors::Ok();
    return inner_->ValidatePruningPointProof(proof);
  }
  Result<void> ValidateAndInsertBlockWithTrustedData(const BlockWithTrustedData& block,
                                                     bool validateUTXO) override {
    if (staging_ && hooks_.acceptRepeatedTrustedBlocks) {
      const DomainHash hash = domain::consensus::utils::consensushashing::BlockHash(*block.Block);
      std::lock_guard<std::mutex> lock(hooks_.mu);
      // A hash that is already in the set makes the insertion report false, and the repeat counts
      // as done without reaching the real consensus. The lock ends with this block, so it is not
      // held during the slow insertion below.
      if (!hooks_.trusted.insert(hash).second) return util::errors::Ok();
    }
    return inner_->ValidateAndInsertBlockWithTrustedData(block, validateUTXO);
  }

 private:
  consensusHooks& hooks_;
  bool staging_;
};

// The node's real domain, its instances seen through the hooks.
class hookedDomain final : public domain::Domain {
 public:
  // Keeps references to both arguments, so the real domain and the hooks have to outlive this
  // object.
  hookedDomain(domain::Domain& real, consensusHooks& hooks) : real_(real), hooks_(hooks) {}

  util::errors::Result<void> CommitStagingConsensus() override {
    // Commit, delete and init go straight to the real domain, so the staging data checked at the
    // end of each case is really written and removed.
    return real_.CommitStagingConsensus();
  }
  ConsensusPtr Consensus() override {
    // Wraps whatever instance is active at the time of the call. After a commit the next call
    // therefore wraps the new active consensus, again with the active role.
    return std::make_shared<hookedConsensus>(real_.Consensus(), hooks_, false);
  }
  domain::consensusreference::ConsensusReference ConsensusReference() override {
    // This path gives out the real consensus, so callers that go through the reference do not see
    // the hooks.
    return real_.ConsensusReference();
  }
  std::shared_ptr<externalapi::ConsensusEventsChannel> ConsensusEventsChannel() override {
    return real_.ConsensusEventsChannel();
  }
  util::errors::Result<void> DeleteStagingConsensus() override {
    return real_.DeleteStagingConsensus();
  }
  util::errors::Result<void> InitStagingConsensusWithoutGenesis() override {
    return real_.InitStagingConsensusWithoutGenesis();
  }
  domain::miningmanager::MiningManager& MiningManager() override { return real_.MiningManager(); }
  ConsensusPtr StagingConsensus() override {
    // The staging role travels with this wrapper. Once committed, the same data is reached through
    // the active accessor and follows the active hooks instead.
    return std::make_shared<hookedConsensus>(real_.StagingConsensus(), hooks_, true);
  }

 private:
  domain::Domain& real_;
  consensusHooks& hooks_;
};

common::Timing proofTiming() {
  common::Timing t = testsupport::FastTiming();
  t.FlowWait = 10s;
  t.ShortFlowWait = 10s;
  // Shorter than the other waits, so that a case shows which one ran out.
  t.ProofWait = 2s;
  // The case of the missing proof expects a time-out after 2s in its error text. Had one of the
  // 10s waits run out instead, the text would differ.
  return t;
}

// A fresh node (with a few blocks of its own when asked) downloading from
// one syncer over the real serving flows of `source`.
class proofSetup {
 public:
  // The source is borrowed and must outlive the setup. Its domain is built before its context,
  // which takes a pointer to it, and the declaration order of the two members guarantees that.
  explicit proofSetup(testharness::Harness& source)
      : source_(source),
        sourceDomain_(consensusDomain::Borrow(source.Consensus())),
        sourceContext_(sourceDomain_.get(), source.Params(), proofTiming()) {
    domain::consensus::Config config;
    config.Params = proofParams();
    QEL_CHECK(node.start(domain::testsupport::testOptions(), config).has_value(),
              "cannot start the node's domain");
    // The flow's context is given the hooked domain, while the checks of the tests read the real
    // one through the node. Hooks can therefore mislead the flow but not the assertions.
    hooked = std::make_unique<hookedDomain>(*node.d, hooks);
    nodeContext = std::make_unique<testContext>(hooked.get(), source.Params(), proofTiming());
  }
  // The flow has to stop before any member it uses is destroyed. A test may already have called
  // stop itself, so a second call must do no harm.
  ~proofSetup() { stop(); }

  // Blocks of the node's own, none shared with the source past the
  // genesis, the last at `lastTime`.
  void mineOwnChain(std::int64_t lastTime) {
    // The blocks are mined on a throwaway harness, where the clock can be set, and then inserted
    // into the node's active consensus like received blocks.
    auto own = newHarness();
    for (int i = 0; i < 3; i++) {
      if (i == 2) {
        // Only the third block gets a chosen time. The clock stands one block time earlier, so
        // that the block lands on the exact millisecond the ten-minute cases depend on.
        own->Clock().Set(lastTime - std::chrono::duration_cast<std::chrono::milliseconds>(
                                        own->Params().TargetTimePerBlock)
                                        .count());
      }
      auto block = own->MineAndInsert({});
      QEL_CHECK(block.has_value(), "cannot mine the node's chain");
      // The first two blocks pass this check whatever their time is; only the last one has to
      // match.
      QEL_CHECK(block->Header->TimeInMilliseconds() == lastTime || i < 2,
                "the node's tip is not at the time asked for");
      auto inserted = node.d->Consensus()->ValidateAndInsertBlock(
          std::make_shared<const DomainBlock>(testharness::AsReceived(*block)), true);
      QEL_CHECK(inserted.has_value(), "cannot insert the node's own block: %s",
                inserted.has_value() ? "" : inserted.error().Message());
    }
  }

  // These blocks into the node's active consensus.
  void insert(const std::vector<DomainBlock>& blocks) {
    // Parents must come before their children, an order that a list from the mining helper already
    // has.
    for (const auto& block : blocks) {
      auto inserted = node.d->Consensus()->ValidateAndInsertBlock(
          std::make_shared<const DomainBlock>(block), true);
      QEL_CHECK(inserted.has_value(), "cannot insert a block: %s",
                inserted.has_value() ? "" : inserted.error().Message());
    }
  }

  // The order matters: the state is recorded before the flow can change anything, the flow and the
  // syncer are connected to the same routes, and only then does the relay block set the download
  // off.
  void start(hook toSyncer, hook toNode) {
    auto initial = domain::testsupport::stateOf(*node.d->Consensus());
    QEL_CHECK(initial.has_value(), "unreadable node state");
    // Taken after a case's preparation, so blocks the node was given beforehand count as its own
    // state.
    initialState = *initial;
    // The lambda keeps a pointer to this setup, which therefore has to stay in place until the
    // flow has stopped.
    runner.run([this](const auto& in, const auto& out, const auto& p) {
      return blockrelay::HandleIBD(*nodeContext, in, out, p);
    });
    syncer = std::make_unique<syncerPeer>(sourceContext_, runner.In(), runner.Out(),
                                          std::move(toSyncer), std::move(toNode));
    ASSERT_TRUE(runner.Peer()->IBDRequestChannel()->Send(
        std::make_shared<DomainBlock>(relay ? *relay : tipOf(source_))));
  }
  bool finished(std::chrono::milliseconds limit = 90s) {
    // A setup runs one download, so the first time the flow clears its running mark is the end of
    // it, whether it succeeded or not.
    return Eventually([&] { return nodeContext->Unsets() >= 1; }, limit);
  }
  bool sameStateAsSource() {
    auto a = domain::testsupport::stateOf(source_.Consensus());
    auto b = domain::testsupport::stateOf(*node.d->Consensus());
    // A state that cannot be read counts as different, so a caller that polls simply tries again.
    return a.has_value() && b.has_value() && *a == *b;
  }
  bool ownStateKept() {
    auto b = domain::testsupport::stateOf(*node.d->Consensus());
    return b.has_value() && *b == initialState;
  }
  // Counts what the node sent, including messages that the hook towards the syncer then drops. The
  // acknowledgement counts rely on that, since the cases drop those very messages.
  std::size_t sentToSyncer(am::MessageCommand command) {
    std::size_t n = 0;
    for (const auto& m : syncer->ToSyncer()) n += m->Command() == command ? 1u : 0u;
    return n;
  }
  // Straight to the node, as a syncer that paces itself sends.
  void deliver(const am::MessagePtr& m) { QEL_CHECK(runner.In()->Enqueue(m).has_value(), "full"); }
  // Waits, as a syncer does, for the node's `count`th acknowledgement.
  bool waitForAcknowledgement(am::MessageCommand command, std::size_t count) {
    return Eventually([&] { return sentToSyncer(command) >= count; }, 10s);
  }
  void stop() {
    // The flow ends first, while its peer still exists. The syncer is absent when the setup was
    // never started.
    runner.stop();
    if (syncer) syncer->close();
  }

  // Declared first and so destroyed last, after the hooked domain, the context and the runner that
  // build on it.
  domain::testsupport::node node;
  consensusHooks hooks;
  std::unique_ptr<hookedDomain> hooked;
  std::unique_ptr<testContext> nodeContext;
  flowRunner runner;
  std::unique_ptr<syncerPeer> syncer;
  domain::testsupport::consensusState initialState;
  // The block handed to the download instead of the source's tip.
  std::optional<DomainBlock> relay;

 private:
  testharness::Harness& source_;
  std::unique_ptr<consensusDomain> sourceDomain_;
  testContext sourceContext_;
};

// A relay block far heavier than anything the node has.
DomainBlock farHeavierBlock() {
  // This block is never mined or inserted; it is only handed to the flow as the relay block. With
  // no parents and no transactions, its large figures are all that count.
  return DomainBlock{domain::consensus::utils::blockheader::NewImmutableBlockHeader(
                         1, {}, {}, {}, {}, 0, 0, 7, 1'000'000, 1'000'000,
                         util::bigint::BigInt(1'000'000'000), {}),
                     {}};
}

// Messages of one command change on their way to the node; the others pass.
hook onCommand(am::MessageCommand command,
               std::function<std::vector<am::MessagePtr>(const am::MessagePtr&)> with) {
  // A replacement may hold several messages, or none, which drops the original. The command is
  // compared before the replacement runs, so the replacement may cast the message without checking
  // it.
  return [=](const am::MessagePtr& m) {
    if (m->Command() == command) return with(m);
    return std::vector<am::MessagePtr>{m};
  };
}

// Only the first message of `command` changes.
hook onFirst(am::MessageCommand command,
             std::function<std::vector<am::MessagePtr>(const am::MessagePtr&)> with) {
  // Hooks get copied, for instance when they are captured by another hook. The shared flag makes
  // all copies agree on which message was the first.
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [=](const am::MessagePtr& m) {
    // The command is compared first, so other messages do not use the flag up. The exchange
    // returns the old value: false for the first match, which is replaced, and true from then on.
    if (m->Command() == command && !done->exchange(true)) return with(m);
    return std::vector<am::MessagePtr>{m};
  };
}

// Each message the first hook lets out goes through the second, in order. If the first yields two
// and the second doubles each, four arrive; if the first yields none, the second is not called.
hook chain(hook first, hook second) {
  return [=](const am::MessagePtr& m) {
    std::vector<am::MessagePtr> out;
    for (const auto& a : first(m)) {
      for (const auto& b : second(a)) out.push_back(b);
    }
    return out;
  };
}

// The syncer's own pacing never waits for more than it sends here, so the
// node's extra acknowledgements of the inflated answers stop on their way.
std::vector<am::MessagePtr> dropAcknowledgements(const am::MessagePtr& m) {
  if (m->Command() == am::CmdRequestNextPruningPointAndItsAnticoneBlocks ||
      m->Command() == am::CmdRequestNextPruningPointUTXOSetChunk) {
    return {};
  }
  return {m};
}

// Hooks change a copy, because the message they receive is shared with whoever else holds it. The
// cast is unchecked, so callers must have matched the command first.
std::shared_ptr<am::MsgBlockWithTrustedDataV4> trustedCopy(const am::MessagePtr& m) {
  return std::make_shared<am::MsgBlockWithTrustedDataV4>(
      static_cast<const am::MsgBlockWithTrustedDataV4&>(*m));
}

std::shared_ptr<am::MsgPruningPointUTXOSetChunk> chunkCopy(const am::MessagePtr& m) {
  return std::make_shared<am::MsgPruningPointUTXOSetChunk>(
      static_cast<const am::MsgPruningPointUTXOSetChunk&>(*m));
}

// Two sources mined once: one whose pruning point moved twice, one of 200
// blocks whose pruning point is still the genesis.
class IBDHeadersProofTest : public testing::Test {
 protected:
  // Mining is done once for the whole suite, as each case needs a source with hundreds of blocks.
  // The cases share these sources and compare against them, so they must only read from them.
  static void SetUpTestSuite() {
    moved_ = newHarness().release();
    // The blocks are kept as well as the harness, because one case gives the node the source's
    // entire DAG.
    movedBlocks_ =
        new std::vector<DomainBlock>(mineBlocks(*moved_, 260, genesisTime() + kSourceTipOffset));
    genesisOnly_ = newHarness().release();
    mineBlocks(*genesisOnly_, 200, genesisTime() + kSourceTipOffset);
  }
  static void TearDownTestSuite() {
    // The harnesses were released from their unique pointers into static members, so they have to
    // be deleted by hand here.
    delete moved_;
    delete genesisOnly_;
    delete movedBlocks_;
    moved_ = genesisOnly_ = nullptr;
    movedBlocks_ = nullptr;
  }
  static testharness::Harness* moved_;
  static testharness::Harness* genesisOnly_;
  static std::vector<DomainBlock>* movedBlocks_;
};
std::vector<DomainBlock>* IBDHeadersProofTest::movedBlocks_ = nullptr;
testharness::Harness* IBDHeadersProofTest::moved_ = nullptr;
testharness::Harness* IBDHeadersProofTest::genesisOnly_ = nullptr;

// Checks the sources themselves, so that a change of parameters shows up here and not as puzzling
// failures in the download cases.
TEST_F(IBDHeadersProofTest, TheSourcesAreWhatTheCasesNeed) {
  const DomainHash genesis = proofParams().GenesisHash;
  auto headers = moved_->Consensus().PruningPointHeaders();
  ASSERT_THAT(headers, IsOk());
  // Three headers are the genesis and two later pruning points.
  EXPECT_GE(headers->size(), 3u) << "the pruning point did not move twice";
  EXPECT_THAT(genesisOnly_->Consensus().PruningPoint(), util::testutil::HasValue(genesis));
  const auto depth = proofParams().PruningDepth();
  // The shorter source must be past the pruning depth while its pruning point has not moved yet,
  // which leaves only a narrow range of lengths.
  EXPECT_GE(tipOf(*genesisOnly_).Header->BlueScore(), depth);
  EXPECT_EQ(tipOf(*moved_).Header->TimeInMilliseconds(), genesisTime() + kSourceTipOffset);
}

// Runs a table of cases, each with a fresh node against one of the two shared sources. A hook
// alters what the syncer sends, and the expected outcome decides which state the node must end in;
// the check for leftover staging data applies to all.
TEST_F(IBDHeadersProofTest, EachAnswerOfTheSyncerCommitsAbandonsOrRefuses) {
  // Committed means that the staging consensus became the active one. Abandoned drops the download
  // but keeps the flow and the connection. Refused ends the flow with a protocol error.
  enum class outcome { kCommitted, kAbandoned, kRefused };
  struct testCase {
    const char* name = "";
    bool fromGenesisSource = false;
    // Sets the node up before the download.
    std::function<void(proofSetup&)> prepare = nullptr;
    hook toNode = nullptr;
    // In place of toNode: a syncer that sends more than the real one and
    // waits for the node's acknowledgements as a real one does.
    std::function<hook(proofSetup&)> paced = nullptr;
    // The defaults describe an honest run that commits and sends no acknowledgements, so a case
    // names only where it differs. The error and the ban flag are read only for a refusal.
    outcome expected = outcome::kCommitted;
    std::string error = "";
    bool ban = true;
    // Compared exactly, so the default of zero also asserts that a short transfer is not
    // acknowledged at all.
    std::size_t anticoneAcks = 0;
    std::size_t utxoAcks = 0;
    // A log line the run must have written.
    std::string logged = "";
  };
  const auto pass = [](const am::MessagePtr& m) { return std::vector<am::MessagePtr>{m}; };
  // A made-up hash, a single nonzero byte followed by zeros, that stands for a block neither side
  // has.
  const DomainHash fakePruningPoint = [] {
    externalapi::HashArray bytes{};
    bytes[0] = 0xfe;
    return DomainHash(bytes);
  }();
  const std::int64_t sourceTip = genesisTime() + kSourceTipOffset;

  std::vector<testCase> cases;
  cases.push_back({.name = "an honest syncer", .toNode = pass});
  // This message is an accepted answer to a request for a chunk, so the node gives up the download
  // without an error or a ban and keeps its own state.
  cases.push_back({.name = "the syncer's pruning point moves during the UTXO set",
                   .toNode = onFirst(am::CmdPruningPointUTXOSetChunk,
                                     [](const am::MessagePtr&) {
                                       return std::vector<am::MessagePtr>{
                                           am::NewMsgUnexpectedPruningPoint()};
                                     }),
                   .expected = outcome::kAbandoned,
                   .logged = "Could not receive the next UTXO chunk because the pruning point "});
  cases.push_back({.name = "a window index outside the trusted data",
                   .toNode = onFirst(am::CmdBlockWithTrustedDataV4,
                                     [](const am::MessagePtr& m) {
                                       auto copy = trustedCopy(m);
                                       // Added after the genuine indices, so the node has to check
                                       // every entry and not just the first.
                                       copy->DAAWindowIndices.push_back(100000);
                                       return std::vector<am::MessagePtr>{copy};
                                     }),
                   .expected = outcome::kRefused,
                   .error = "block with trusted data has index 100000 outside "});
  cases.push_back({.name = "a GHOSTDAG index outside the trusted data",
                   .toNode = onFirst(am::CmdBlockWithTrustedDataV4,
                                     [](const am::MessagePtr& m) {
                                       auto copy = trustedCopy(m);
                                       // The largest 64-bit value would turn negative or shrink in
                                       // a narrower or signed type, so the range check has to be
                                       // done at full width.
                                       copy->GHOSTDAGDataIndices.push_back(UINT64_MAX);
                                       return std::vector<am::MessagePtr>{copy};
                                     }),
                   .expected = outcome::kRefused,
                   .error = "block with trusted data has index 18446744073709551615 outside "});
  // The node has the syncer's whole DAG, so the proof's pruning point is
  // its own. The locator and a far heavier relay block that the syncer never
  // sends lead it to the proof all the same; the past pruning points never
  // come, so that a refusal after reading them would be a time-out instead.
  cases.push_back(
      {.name = "a proof of the node's own pruning point",
       .prepare =
           [](proofSetup& s) {
             // With all the source's blocks the node already has its tip, which gives no reason to
             // download; the heavier relay block below supplies one.
             s.insert(*movedBlocks_);
             s.relay = farHeavierBlock();
           },
       .toNode =
           chain(onFirst(am::CmdIBDChainBlockLocator,
                         [fakePruningPoint](const am::MessagePtr&) {
                           // The replaced locator names one unknown block, so the node finds
                           // nothing in common with the syncer's chain and turns to the proof.
                           return std::vector<am::MessagePtr>{
                               am::NewMsgIBDChainBlockLocator({fakePruningPoint})};
                         }),
                 onCommand(am::CmdPruningPoints,
                           [](const am::MessagePtr&) { return std::vector<am::MessagePtr>{}; })),
       .expected = outcome::kRefused,
       .error = "the proposed pruning point is the same as the current pruning point"});
  // A syncer whose pruning point is still the genesis builds an empty
  // proof; here it sends one of the genesis alone, which the node takes,
  // and its node's pruning point reads as another block.
  cases.push_back(
      {.name = "a genesis pruning point",
       .fromGenesisSource = true,
       .prepare =
           [fakePruningPoint](proofSetup& s) {
             // Without this the node would compare the proof with its real pruning point, also the
             // genesis, and refuse it as its own before reaching the check this case is about.
             s.hooks.activePruningPoint = fakePruningPoint;
             s.hooks.acceptAnyProof = true;
           },
       .toNode = onFirst(am::CmdPruningPointProof,
                         [](const am::MessagePtr&) {
                           const auto params = proofParams();
                           auto proof = std::make_shared<am::MsgPruningPointProof>();
                           // One list per block level, from zero up to and including the maximum,
                           // hence the added one. Each holds just the genesis header.
                           proof->Headers.assign(
                               static_cast<std::size_t>(params.MaxBlockLevel) + 1,
                               {am::DomainBlockHeaderToBlockHeader(*params.GenesisBlock->Header)});
                           return std::vector<am::MessagePtr>{proof};
                         }),
       .expected = outcome::kRefused,
       .error = "the genesis pruning point violates finality",
       .logged = "Finished downloading pruning point and its anticone from "});
  // The source's tip lies 3,600,000 ms after the genesis and the node's own at 3,000,000, a
  // difference of exactly 600,000, which is still enough.
  cases.push_back({.name = "a tip exactly ten minutes newer than the node's",
                   .prepare = [sourceTip](proofSetup& s) { s.mineOwnChain(sourceTip - 600'000); },
                   .toNode = pass});
  // The node's tip is at 3,000,001 here, so the difference is 599,999 and one millisecond short.
  // The syncer was honest, so it is not banned.
  cases.push_back({.name = "a tip a millisecond less than ten minutes newer than the node's",
                   .prepare = [sourceTip](proofSetup& s) { s.mineOwnChain(sourceTip - 599'999); },
                   .toNode = pass,
                   .expected = outcome::kRefused,
                   .error =
                       "difference between the timestamps of the current pruning point and the "
                       "candidate pruning point is too small. Aborting IBD...",
                   .ban = false});
  // The node's tip is one millisecond ahead, at 3,600,001. This has its own error, apart from the
  // one for a difference that is too small.
  cases.push_back({.name = "a tip older than the node's",
                   .prepare = [sourceTip](proofSetup& s) { s.mineOwnChain(sourceTip + 1); },
                   .toNode = pass,
                   .expected = outcome::kRefused,
                   .error =
                       "the timestamp of the candidate selected tip is smaller than the current "
                       "selected tip",
                   .ban = false});
  cases.push_back({.name = "another message in place of the proof",
                   .toNode = onFirst(am::CmdPruningPointProof,
                                     [](const am::MessagePtr&) {
                                       return std::vector<am::MessagePtr>{am::NewMsgDoneHeaders()};
                                     }),
                   .expected = outcome::kRefused,
                   .error = "received unexpected message type. expected: PruningPointProof [code "
                            "35], got: DoneHeaders [code 15]"});
  // Silence may be a slow connection, so the peer is disconnected without a ban.
  cases.push_back(
      {.name = "a syncer that never sends the proof",
       .toNode = onCommand(am::CmdPruningPointProof,
                           [](const am::MessagePtr&) { return std::vector<am::MessagePtr>{}; }),
       .expected = outcome::kRefused,
       .error = "route 'incoming' got timeout after 2s",
       .ban = false});
  cases.push_back({.name = "a proof whose pruning point is not the syncer's",
                   .toNode = onFirst(am::CmdPruningPointProof,
                                     [](const am::MessagePtr& m) {
                                       auto copy = std::make_shared<am::MsgPruningPointProof>(
                                           static_cast<const am::MsgPruningPointProof&>(*m));
                                       // The last header on level zero is the proof's pruning
                                       // point. Another nonce gives it another hash, so it no
                                       // longer matches the end of the pruning point list.
                                       copy->Headers[0].back().Nonce += 1;
                                       return std::vector<am::MessagePtr>{copy};
                                     }),
                   .expected = outcome::kRefused,
                   .error = "the proof pruning point is not equal to the last pruning point in "
                            "the list"});
  cases.push_back(
      {.name = "past pruning points that end elsewhere",
       .toNode = onFirst(am::CmdPruningPoints,
                         [](const am::MessagePtr& m) {
                           auto copy = std::make_shared<am::MsgPruningPoints>(
                               static_cast<const am::MsgPruningPoints&>(*m));
                           // The list now ends at the previous pruning point. The source has at
                           // least three, so the list is not empty and the mismatch is what gets
                           // reported.
                           copy->Headers.pop_back();
                           return std::vector<am::MessagePtr>{copy};
                         }),
       .expected = outcome::kRefused,
       .error = "the proof pruning point is not equal to the last pruning point in the list"});
  cases.push_back({.name = "done before the pruning point",
                   .toNode = onFirst(am::CmdBlockWithTrustedDataV4,
                                     [](const am::MessagePtr&) {
                                       return std::vector<am::MessagePtr>{
                                           am::NewMsgDoneBlocksWithTrustedData()};
                                     }),
                   .expected = outcome::kRefused,
                   .error = "got `done` message before receiving the pruning point"});
  cases.push_back({.name = "a first block that is not the pruning point",
                   .toNode = onFirst(am::CmdBlockWithTrustedDataV4,
                                     [](const am::MessagePtr& m) {
                                       auto copy = trustedCopy(m);
                                       // The nonce is part of the hashed header, so the block now
                                       // has a hash other than the one the proof named.
                                       copy->Block.Header.Nonce += 1;
                                       return std::vector<am::MessagePtr>{copy};
                                     }),
                   .expected = outcome::kRefused,
                   .error = "first block with trusted data is not the pruning point"});
  cases.push_back({.name = "a UTXO set short of one entry",
                   .toNode = onFirst(am::CmdPruningPointUTXOSetChunk,
                                     [](const am::MessagePtr& m) {
                                       auto copy = chunkCopy(m);
                                       // The chunk itself looks normal. The loss shows only when
                                       // the complete set is checked, so this case also proves
                                       // that a nearly finished staging consensus is thrown away.
                                       copy->OutpointAndUTXOEntryPairs.pop_back();
                                       return std::vector<am::MessagePtr>{copy};
                                     }),
                   .expected = outcome::kRefused,
                   .error = "error with pruning point UTXO set"});
  cases.push_back({.name = "another message in place of a UTXO chunk",
                   .toNode = onFirst(am::CmdPruningPointUTXOSetChunk,
                                     [](const am::MessagePtr&) {
                                       // The expected error names the three message types that the
                                       // node takes at this point, in contrast to the single one
                                       // for the proof.
                                       return std::vector<am::MessagePtr>{am::NewMsgDoneHeaders()};
                                     }),
                   .expected = outcome::kRefused,
                   .error = "received unexpected message type. expected: PruningPointUTXOSetChunk "
                            "[code 20] or DonePruningPointUTXOSetChunks [code 27] or "
                            "UnexpectedPruningPoint [code 21], got: DoneHeaders [code 15]"});
  // The pruning point's block repeated up to 250 blocks with trusted data:
  // the node acknowledges after the 99th and the 198th.
  cases.push_back({.name = "250 blocks with trusted data",
                   .prepare = [](proofSetup& s) { s.hooks.acceptRepeatedTrustedBlocks = true; },
                   .paced = [](proofSetup& s) -> hook {
                     // The counter and the first block are shared pointers because the hook may be
                     // copied, and every copy has to go on with the same count.
                     auto count = std::make_shared<std::size_t>(0);
                     auto first = std::make_shared<am::MessagePtr>();
                     return [&s, count, first](const am::MessagePtr& m) {
                       if (m->Command() == am::CmdBlockWithTrustedDataV4) {
                         if (!*first) *first = m;
                         ++*count;
                       }
                       // The real syncer's blocks pass and are counted. The padding waits for its
                       // done message, which is held back until the total is reached.
                       if (m->Command() != am::CmdDoneBlocksWithTrustedData) {
                         return std::vector<am::MessagePtr>{m};
                       }
                       // If the real syncer sent 4 blocks, the loop delivers number 5 up to number
                       // 250. At a count of 99 it waits for the first acknowledgement and at 198
                       // for the second, before sending the next block.
                       for (; *count < 250; ++*count) {
                         if (*count % 99 == 0) {
                           EXPECT_TRUE(s.waitForAcknowledgement(
                               am::CmdRequestNextPruningPointAndItsAnticoneBlocks, *count / 99));
                         }
                         // Repeats the pruning point's own block, which staging takes as done
                         // through the hook set in the preparation.
                         s.deliver(*first);
                       }
                       return std::vector<am::MessagePtr>{m};
                     };
                   },
                   .anticoneAcks = 2,
                   .logged = "Total blocks downloaded: 250"});
  // The pruning point UTXO set spread over 200 chunks (the syncer's own
  // empty chunk follows): the node acknowledges after the 99th and the
  // 198th.
  cases.push_back(
      {.name = "200 UTXO set chunks",
       .paced = [](proofSetup& s) -> hook {
         return onFirst(am::CmdPruningPointUTXOSetChunk, [&s](const am::MessagePtr& m) {
           const auto& pairs =
               static_cast<const am::MsgPruningPointUTXOSetChunk&>(*m).OutpointAndUTXOEntryPairs;
           for (std::size_t i = 0; i < 200; i++) {
             // Before chunk 99, counted from zero, 99 chunks are out and the first acknowledgement
             // is due; before chunk 198, the second. Zero is left out because nothing has been
             // sent yet.
             if (i > 0 && i % 99 == 0) {
               EXPECT_TRUE(
                   s.waitForAcknowledgement(am::CmdRequestNextPruningPointUTXOSetChunk, i / 99));
             }
             // Each slice starts where the one before ended, so together they cover every entry
             // once. With 450 entries, slice 0 is 0 to 2 and slice 3 is 6 to 9; with fewer than
             // 200 entries some slices are empty.
             const auto from = static_cast<std::ptrdiff_t>(i * pairs.size() / 200);
             const auto to = static_cast<std::ptrdiff_t>((i + 1) * pairs.size() / 200);
             s.deliver(am::NewMsgPruningPointUTXOSetChunk(std::vector<am::OutpointAndUTXOEntryPair>(
                 pairs.begin() + from, pairs.begin() + to)));
           }
           // The original chunk is dropped, since all its entries have already been delivered in
           // slices.
           return std::vector<am::MessagePtr>{};
         });
       },
       .utxoAcks = 2,
       .logged = "Received 198 UTXO set chunks so far"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testharness::Harness& source = c.fromGenesisSource ? *genesisOnly_ : *moved_;
    // The log is shared by all cases, so both counts are taken before the run and later checked
    // for growth, not for an absolute number.
    const std::size_t proofsStarted = CountLogLines("Starting IBD with headers proof");
    const std::size_t logged = c.logged.empty() ? 0 : CountLogLines(c.logged);
    proofSetup s(source);
    if (c.prepare) c.prepare(s);
    // The hook is built after the preparation, and a paced one takes precedence over the plain
    // one.
    s.start(dropAcknowledgements, c.paced ? c.paced(s) : c.toNode);
    ASSERT_TRUE(s.finished()) << "the download did not end";
    EXPECT_GT(CountLogLines("Starting IBD with headers proof"), proofsStarted);
    switch (c.expected) {
      case outcome::kCommitted:
        // After a successful download the flow should be waiting for the next one. If it ended
        // instead, its error and the last 40 log lines go into the failure message; reading the
        // result is possible only because the flow is over.
        if (s.runner.ended()) {
          auto ended = s.runner.wait();
          std::string tail;
          const auto lines = testsupport::LogLines();
          for (std::size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); i++) {
            tail += lines[i] + "\n";
          }
          ADD_FAILURE() << "the flow ended: "
                        << (ended->has_value() ? "without error" : ended->error().Message()) << "\n"
                        << tail;
        }
        // Polled, because the states are read from outside the flow and may not match at the very
        // moment the running mark is cleared.
        EXPECT_TRUE(Eventually([&] { return s.sameStateAsSource(); }));
        EXPECT_THAT(s.node.d->Consensus()->PruningPoint(),
                    util::testutil::HasValue(*source.Consensus().PruningPoint()));
        // The context must have been told of the switch of consensus exactly once.
        EXPECT_EQ(s.nodeContext->Overrides(), 1);
        EXPECT_FALSE(s.runner.ended());
        break;
      case outcome::kAbandoned:
        EXPECT_TRUE(testsupport::WaitForLogLine("finished (interrupted)"));
        EXPECT_FALSE(s.runner.ended());
        EXPECT_EQ(s.nodeContext->Overrides(), 0);
        EXPECT_TRUE(s.ownStateKept());
        // A node starts on instance 0, so staying there shows that nothing was committed.
        EXPECT_EQ(s.node.active(), 0);
        break;
      case outcome::kRefused:
        // Waits for the flow to end, then checks its error text and whether it asks for a ban.
        expectProtocolError(s.runner.wait(), c.error, c.ban);
        EXPECT_EQ(s.nodeContext->Overrides(), 0);
        EXPECT_TRUE(s.ownStateKept());
        EXPECT_EQ(s.node.active(), 0);
        break;
    }
    // No staging data is left, whichever way the download ended.
    EXPECT_EQ(s.node.inactive(), std::nullopt);
    // Looks under whichever of the two instances is not active: 1 when 0 is active, otherwise 0.
    // After a commit this means the old consensus's data must be gone as well.
    EXPECT_EQ(s.node.keysUnder(*s.node.active() == 0 ? 1 : 0), 0u);
    EXPECT_FALSE(s.nodeContext->IsIBDRunning());
    EXPECT_EQ(s.sentToSyncer(am::CmdRequestNextPruningPointAndItsAnticoneBlocks), c.anticoneAcks);
    EXPECT_EQ(s.sentToSyncer(am::CmdRequestNextPruningPointUTXOSetChunk), c.utxoAcks);
    if (!c.logged.empty()) {
      EXPECT_GT(CountLogLines(c.logged), logged) << c.logged;
    }
    // Ends the flow and the syncer before the next case takes its log counts, so that late lines
    // are not counted there.
    s.stop();
  }
}

}  // namespace
}  // namespace app::protocol::flows::v5
