#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "domain/consensus/consensus_impl.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "domain/consensus/testharness/harness.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "infrastructure/logger/backend.h"
#include "util/sync/sync.h"
#include "util/testutil/result_matchers.h"

namespace domain::consensus {
namespace {

namespace externalapi = model::externalapi;
using externalapi::BlockStatus;
using externalapi::PruningPointProof;
using testharness::Harness;
using testharness::HarnessOptions;
using ::testing::HasSubstr;
using ::testing::Not;
using util::testutil::ErrorIs;
using util::testutil::ErrorText;
using util::testutil::HasValue;
using util::testutil::IsOk;

constexpr int kChainBlocks = 300;

// Small K, merge set limit and finality so that the pruning point moves
// within a few hundred blocks, and a small M so that a proof is short.
HarnessOptions proofOptions() {
  HarnessOptions o;
  o.params.K = 3;
  o.params.MergeSetSizeLimit = 10;
  o.params.FinalityDuration = 30 * o.params.TargetTimePerBlock;
  o.params.MergeDepth = 20;
  o.params.PruningProofM = 10;
  o.withEvents = false;
  return o;
}

// What a fresh instance that is to be filled from a proof starts as: the
// virtual genesis only, no genesis block.
HarnessOptions emptyInstanceOptions() {
  HarnessOptions o = proofOptions();
  o.skipAddingGenesis = true;
  return o;
}

// Every fourth block at level 1 or above, every 16th at 2, every 64th at 3:
// the proof then holds headers above level 0.
int levelOfBlock(int i) {
  if (i % 64 == 0) return 3;
  if (i % 16 == 0) return 2;
  if (i % 4 == 0) return 1;
  return 0;
}

// Mines `count` blocks on `miner` and hands each to `followers` too. Every
// eighth block spends two of the wallet's outputs, so that the UTXO set is
// more than coinbases.
void mineChain(Harness& miner, int count, const std::vector<Harness*>& followers = {}) {
  for (int i = 1; i <= count; ++i) {
    std::vector<std::shared_ptr<DomainTransaction>> transactions;
    if (i % 8 == 0) {
      auto spendable = miner.Spendable();
      ASSERT_THAT(spendable, IsOk());
      if (spendable->size() >= 2) {
        std::vector<externalapi::OutpointAndUTXOEntryPair> inputs(spendable->begin(),
                                                                  spendable->begin() + 2);
        transactions.push_back(std::make_shared<DomainTransaction>(miner.Spend(inputs, 3, 1000)));
      }
    }
    auto block = miner.MineAndInsertAtLevel(levelOfBlock(i), transactions);
    ASSERT_THAT(block, IsOk());
    for (Harness* follower : followers) {
      follower->Clock().Advance(miner.Params().TargetTimePerBlock);
      ASSERT_THAT(follower->Insert(*block), IsOk());
    }
  }
}

DomainHash hashOf(const externalapi::BlockHeader& header) {
  return utils::consensushashing::HeaderHash(header);
}

DomainHash pruningPointOf(Harness& h) {
  auto pruningPoint = h.Consensus().PruningPoint();
  QEL_CHECK(pruningPoint.has_value(), "no pruning point: %s", pruningPoint.error().Message());
  return *pruningPoint;
}

const std::string kInsufficientBlueWork =
    "the proof doesn't have sufficient blue work in order to replace the current DAG: "
    "ErrPruningProofInsufficientBlueWork";

// The whole round through the facade: A builds the proof of its pruning
// point, a fresh B accepts it, and a fresh C takes it as its skeleton.
TEST(ConsensusProofTest, BuiltOnOneInstanceValidatesOnAFreshOneAndAppliesToAnother) {
  Harness a(proofOptions());
  mineChain(a, kChainBlocks);
  const DomainHash pruningPoint = pruningPointOf(a);
  ASSERT_NE(pruningPoint, a.GenesisHash()) << "the pruning point never moved";

  auto proof = a.Consensus().BuildPruningPointProof();
  ASSERT_THAT(proof, IsOk());
  ASSERT_EQ(proof->Headers.size(), static_cast<std::size_t>(a.Params().MaxBlockLevel) + 1);
  ASSERT_FALSE(proof->Headers[0].empty());
  EXPECT_EQ(hashOf(*proof->Headers[0].back()), pruningPoint);
  // Levels 1 to 3 hold ground blocks, not just the genesis.
  for (std::size_t level = 1; level <= 3; ++level) {
    bool aboveGenesis = false;
    for (const auto& header : proof->Headers[level]) {
      EXPECT_GE(header->BlockLevel(a.Params().MaxBlockLevel), static_cast<int>(level));
      if (hashOf(*header) != a.GenesisHash()) aboveGenesis = true;
    }
    EXPECT_TRUE(aboveGenesis) << "level " << level;
  }
  // The second call is served from the cache: the same headers.
  auto again = a.Consensus().BuildPruningPointProof();
  ASSERT_THAT(again, IsOk());
  ASSERT_EQ(again->Headers.size(), proof->Headers.size());
  for (std::size_t level = 0; level < proof->Headers.size(); ++level) {
    EXPECT_EQ(again->Headers[level], proof->Headers[level]) << "level " << level;
  }

  Harness b(proofOptions());
  EXPECT_THAT(b.Consensus().ValidatePruningPointProof(*proof), IsOk());
  // Validation writes nothing: B still knows only its genesis.
  EXPECT_THAT(b.Tips(), HasValue(std::vector<DomainHash>{b.GenesisHash()}));
  StagingArea bArea;
  EXPECT_THAT(b.Parts().blockHeaderStore->HasBlockHeader(b.DB(), bArea, pruningPoint),
              HasValue(false));

  Harness c(emptyInstanceOptions());
  ASSERT_THAT(c.Consensus().ApplyPruningPointProof(*proof), IsOk());
  ASSERT_THAT(c.Reopen(), IsOk());
  EXPECT_THAT(c.Tips(), HasValue(std::vector<DomainHash>{pruningPoint}));
  StagingArea cArea;
  std::set<DomainHash> levelZero;
  for (const auto& header : proof->Headers[0]) levelZero.insert(hashOf(*header));
  for (std::size_t level = 0; level < proof->Headers.size(); ++level) {
    for (const auto& header : proof->Headers[level]) {
      const DomainHash blockHash = hashOf(*header);
      EXPECT_THAT(c.Parts().blockHeaderStore->HasBlockHeader(c.DB(), cArea, blockHash),
                  HasValue(true));
      EXPECT_THAT(c.Parts().ghostdagDataStores[level]->Get(c.DB(), cArea, blockHash, false), IsOk())
          << "level " << level;
      if (levelZero.count(blockHash) != 0) {
        EXPECT_THAT(c.Status(blockHash), HasValue(BlockStatus::StatusHeaderOnly));
      }
    }
  }
  // Level 0 carries the header's own blue work, not the truncated DAG's.
  auto pruningPointData = c.Parts().ghostdagDataStores[0]->Get(c.DB(), cArea, pruningPoint, false);
  ASSERT_THAT(pruningPointData, IsOk());
  EXPECT_EQ((*pruningPointData)->BlueWork(), proof->Headers[0].back()->BlueWork());
  EXPECT_EQ((*pruningPointData)->BlueScore(), proof->Headers[0].back()->BlueScore());
}

// The rest of a sync that started from a proof: the pruning point headers,
// the pruning point and its anticone with their trusted data, the headers
// above, the pruning point's UTXO set, then the bodies above.
util::errors::Result<void> completeImport(Harness& from, Harness& to) {
  auto& a = from.Consensus();
  auto& c = to.Consensus();
  QEL_ASSIGN_OR_RETURN(DomainHash pruningPoint, a.PruningPoint());
  QEL_ASSIGN_OR_RETURN(auto anticone, a.PruningPointAndItsAnticone());
  const std::set<DomainHash> inAnticone(anticone.begin(), anticone.end());
  std::vector<DomainHash> above;
  for (const auto& hash : testharness::HashesAbove(a, pruningPoint)) {
    if (inAnticone.count(hash) == 0) above.push_back(hash);
  }

  QEL_ASSIGN_OR_RETURN(auto pruningPointHeaders, a.PruningPointHeaders());
  QEL_RETURN_IF_ERROR(c.ImportPruningPoints(pruningPointHeaders));
  for (const auto& hash : anticone) {
    auto inserted =
        c.ValidateAndInsertBlockWithTrustedData(testharness::WithTrustedData(a, hash), false);
    if (!inserted) return inserted.error().Wrapf("trusted %s", hash.String());
  }
  for (const auto& hash : above) {
    QEL_ASSIGN_OR_RETURN(auto header, a.GetBlockHeader(hash));
    auto headerOnly = std::make_shared<DomainBlock>();
    headerOnly->Header = header;
    auto inserted = c.ValidateAndInsertBlock(headerOnly, false);
    if (!inserted) return inserted.error().Wrapf("header %s", hash.String());
  }

  constexpr std::int64_t kPageSize = 7;
  std::optional<externalapi::DomainOutpoint> fromOutpoint;
  for (;;) {
    QEL_ASSIGN_OR_RETURN(auto page, a.GetPruningPointUTXOs(pruningPoint, fromOutpoint, kPageSize));
    if (!page.empty()) QEL_RETURN_IF_ERROR(c.AppendImportedPruningPointUTXOs(page));
    if (static_cast<std::int64_t>(page.size()) < kPageSize) break;
    fromOutpoint = page.back().Outpoint;
  }
  QEL_RETURN_IF_ERROR(c.ValidateAndInsertImportedPruningPoint(pruningPoint));

  for (const auto& hash : above) {
    QEL_ASSIGN_OR_RETURN(auto block, a.GetBlock(hash));
    if (!block) return util::errors::Error::Newf("the source has no body of %s", hash.String());
    auto inserted = c.ValidateAndInsertBlock(
        std::make_shared<DomainBlock>(testharness::AsReceived(*block)), false);
    if (!inserted) return inserted.error().Wrapf("body %s", hash.String());
  }
  return c.ResolveVirtual({});
}

// A fresh instance that took A's proof completes the pruning point import
// and ends where A is.
//
// M is 100 here: level 0 then reaches down to the genesis. With a level 0
// that does not, and a proof so short that the reachability reindex root
// never leaves its first block (less than the reindex window of 200 blue
// score), the root stays at a block without level-0 GHOSTDAG data and the
// first header inserted after the proof fails; no network's M (1000) makes
// a proof that short.
TEST(ConsensusProofTest, AnInstanceSyncedFromAProofEndsEqualToItsSource) {
  HarnessOptions options = proofOptions();
  options.params.PruningProofM = 100;
  Harness a(options);
  mineChain(a, kChainBlocks);
  auto proof = a.Consensus().BuildPruningPointProof();
  ASSERT_THAT(proof, IsOk());
  ASSERT_GT(proof->Headers[1].size(), 1u);

  Harness b(options);
  ASSERT_THAT(b.Consensus().ValidatePruningPointProof(*proof), IsOk());

  options.skipAddingGenesis = true;
  Harness c(options);
  c.Clock().Set(a.Clock().Now().UnixMilliseconds());
  ASSERT_THAT(c.Consensus().ApplyPruningPointProof(*proof), IsOk());
  ASSERT_THAT(completeImport(a, c), IsOk());

  auto aPruningPoint = a.Consensus().PruningPoint();
  ASSERT_THAT(aPruningPoint, IsOk());
  EXPECT_THAT(c.Consensus().PruningPoint(), HasValue(*aPruningPoint));
  auto aTips = a.Tips();
  ASSERT_THAT(aTips, IsOk());
  EXPECT_THAT(c.Tips(), HasValue(testing::UnorderedElementsAreArray(*aTips)));
  auto aParents = a.VirtualParents();
  ASSERT_THAT(aParents, IsOk());
  EXPECT_THAT(c.VirtualParents(), HasValue(*aParents));
  auto aSet = a.VirtualUTXOSet();
  auto cSet = c.VirtualUTXOSet();
  ASSERT_THAT(aSet, IsOk());
  ASSERT_THAT(cSet, IsOk());
  EXPECT_EQ(cSet->size(), aSet->size());
  EXPECT_TRUE(*cSet == *aSet);
  // C's own proof is A's: the next node can sync from C alike.
  auto again = c.Consensus().BuildPruningPointProof();
  ASSERT_THAT(again, IsOk());
  ASSERT_EQ(again->Headers.size(), proof->Headers.size());
  for (std::size_t level = 0; level < proof->Headers.size(); ++level) {
    ASSERT_EQ(again->Headers[level].size(), proof->Headers[level].size()) << "level " << level;
    for (std::size_t i = 0; i < proof->Headers[level].size(); ++i) {
      EXPECT_EQ(hashOf(*again->Headers[level][i]), hashOf(*proof->Headers[level][i]));
    }
  }
}

// A node that follows the same chain further has moved its pruning point
// past the proof's: the proof's DAG is lighter and is refused.
TEST(ConsensusProofTest, AProofOfALighterDAGFailsOnAHeavierNode) {
  Harness lighter(proofOptions());
  Harness heavier(proofOptions());
  mineChain(lighter, kChainBlocks, {&heavier});
  auto proof = lighter.Consensus().BuildPruningPointProof();
  ASSERT_THAT(proof, IsOk());
  ASSERT_FALSE(proof->Headers.empty());

  // Equal DAGs: the proof is not refused for weight.
  EXPECT_THAT(heavier.Consensus().ValidatePruningPointProof(*proof), IsOk());

  const DomainHash lighterPruningPoint = pruningPointOf(lighter);
  for (int i = 0; i < 60 && pruningPointOf(heavier) == lighterPruningPoint; ++i) {
    ASSERT_THAT(heavier.MineAndInsert(), IsOk());
  }
  ASSERT_NE(pruningPointOf(heavier), lighterPruningPoint) << "the pruning point never moved";
  auto got = heavier.Consensus().ValidatePruningPointProof(*proof);
  EXPECT_THAT(got, ErrorText(kInsufficientBlueWork));
  EXPECT_THAT(got, ErrorIs(ruleerrors::ErrPruningProofInsufficientBlueWork()));
}

// Proofs that cannot be taken, refused by the facade with the manager's rule
// errors, and leaving no tip behind.
TEST(ConsensusProofTest, RefusedProofs) {
  Harness genesisOnly(proofOptions());
  // A pruning point still at the genesis has a proof without levels.
  auto genesisProof = genesisOnly.Consensus().BuildPruningPointProof();
  ASSERT_THAT(genesisProof, IsOk());
  EXPECT_TRUE(genesisProof->Headers.empty());

  PruningPointProof emptyLevelZero;
  emptyLevelZero.Headers.resize(static_cast<std::size_t>(genesisOnly.Params().MaxBlockLevel) + 1);

  // A real proof whose second level-0 entry is missing.
  Harness a(proofOptions());
  mineChain(a, kChainBlocks);
  auto built = a.Consensus().BuildPruningPointProof();
  ASSERT_THAT(built, IsOk());
  ASSERT_GE(built->Headers[0].size(), 2u);
  PruningPointProof missingHeader = *built;
  missingHeader.Headers[0][1] = nullptr;
  const DomainHash firstHeader = hashOf(*built->Headers[0].front());

  const std::string emptyText = "pruning proof is empty: ErrPruningProofEmpty";
  const std::string missingText = "the pruning point proof has no header at level 0 index 1";
  struct Case {
    std::string name;
    PruningPointProof proof;
    bool apply;
    std::string text;
    bool isEmptyRuleError;
  };
  const Case cases[] = {
      {"validate: no levels", *genesisProof, false, emptyText, true},
      {"apply: no levels", *genesisProof, true, emptyText, true},
      {"apply: no level-0 header", emptyLevelZero, true, emptyText, true},
      {"validate: a missing header", missingHeader, false, missingText, false},
      {"apply: a missing header", missingHeader, true, missingText, false},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    Harness target(testCase.apply ? emptyInstanceOptions() : proofOptions());
    auto tipsBefore = target.Tips();
    ASSERT_THAT(tipsBefore, IsOk());
    auto got = testCase.apply ? target.Consensus().ApplyPruningPointProof(testCase.proof)
                              : target.Consensus().ValidatePruningPointProof(testCase.proof);
    EXPECT_THAT(got, ErrorText(testCase.text));
    if (testCase.isEmptyRuleError) {
      EXPECT_THAT(got, ErrorIs(ruleerrors::ErrPruningProofEmpty()));
    }
    // Refused before anything was written: no header, the tips as they were.
    ASSERT_THAT(target.Reopen(), IsOk());
    EXPECT_THAT(target.Tips(), HasValue(*tipsBefore));
    StagingArea stagingArea;
    EXPECT_THAT(
        target.Parts().blockHeaderStore->HasBlockHeader(target.DB(), stagingArea, firstHeader),
        HasValue(false));
  }
}

// The facade's info lines, as written by the log backend.
class infoCapture final : public infrastructure::logger::WriteCloser {
 public:
  static constexpr int kMaxSpins = 50'000'000;

  util::errors::Result<std::size_t> Write(std::string_view bytes) override {
    util::sync::MutexLock lock(&mu_);
    text_ += bytes;
    return bytes.size();
  }
  util::errors::Result<void> Close() override { return util::errors::Ok(); }

  // What was written so far. The writer task writes a line before it takes
  // the next one, so the marker line makes every line before it visible.
  std::string TakeUpToHere() {
    log().Infof("capture marker");
    // Bounded, so that a lost marker fails the expectations instead of
    // hanging the test.
    for (int spin = 0; spin < kMaxSpins; ++spin) {
      {
        util::sync::MutexLock lock(&mu_);
        if (text_.find("capture marker") != std::string::npos) break;
      }
      std::this_thread::yield();
    }
    util::sync::MutexLock lock(&mu_);
    std::string out;
    out.swap(text_);
    return out;
  }

 private:
  util::sync::Mutex mu_;
  std::string text_ QEL_GUARDED_BY(mu_);
};

infoCapture& infoLines() {
  static infoCapture* capture = [] {
    auto owned = std::make_unique<infoCapture>();
    infoCapture* raw = owned.get();
    auto& backend = infrastructure::logger::BackendLog();
    auto added = backend.AddLogWriter(std::move(owned), infrastructure::logger::LevelInfo);
    QEL_CHECK(added.has_value(), "cannot add the capture: %s",
              added.has_value() ? "" : added.error().Message());
    auto ran = backend.Run();
    QEL_CHECK(ran.has_value(), "cannot run the log backend: %s",
              ran.has_value() ? "" : ran.error().Message());
    log().SetLevel(infrastructure::logger::LevelInfo);
    return raw;
  }();
  return *capture;
}

// The done line is written only when the manager succeeded.
TEST(ConsensusProofTest, ProgressLinesOfValidationAndApplication) {
  infoCapture& lines = infoLines();
  Harness a(proofOptions());
  mineChain(a, kChainBlocks);
  auto proof = a.Consensus().BuildPruningPointProof();
  ASSERT_THAT(proof, IsOk());
  (void)lines.TakeUpToHere();

  Harness b(proofOptions());
  ASSERT_THAT(b.Consensus().ValidatePruningPointProof(*proof), IsOk());
  std::string written = lines.TakeUpToHere();
  EXPECT_THAT(written, HasSubstr("Validating the pruning point proof"));
  EXPECT_THAT(written, HasSubstr("Done validating the pruning point proof"));

  ASSERT_THAT(b.Consensus().ValidatePruningPointProof(PruningPointProof{}), Not(IsOk()));
  written = lines.TakeUpToHere();
  EXPECT_THAT(written, HasSubstr("Validating the pruning point proof"));
  EXPECT_THAT(written, Not(HasSubstr("Done validating")));

  Harness c(emptyInstanceOptions());
  ASSERT_THAT(c.Consensus().ApplyPruningPointProof(*proof), IsOk());
  written = lines.TakeUpToHere();
  EXPECT_THAT(written, HasSubstr("Applying the pruning point proof"));
  EXPECT_THAT(written, HasSubstr("Done applying the pruning point proof"));

  Harness d(emptyInstanceOptions());
  ASSERT_THAT(d.Consensus().ApplyPruningPointProof(PruningPointProof{}), Not(IsOk()));
  written = lines.TakeUpToHere();
  EXPECT_THAT(written, HasSubstr("Applying the pruning point proof"));
  EXPECT_THAT(written, Not(HasSubstr("Done applying")));
}

}  // namespace
}  // namespace domain::consensus
