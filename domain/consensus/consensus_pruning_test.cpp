#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "domain/consensus/consensus_impl.h"
#include "domain/consensus/database/database.h"
#include "domain/consensus/model/model.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "domain/consensus/testharness/harness.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "util/testutil/result_matchers.h"

namespace domain::consensus {
namespace {

namespace externalapi = model::externalapi;
using externalapi::BlockStatus;
using testharness::Harness;
using testharness::HarnessOptions;
using util::testutil::ErrorIs;
using util::testutil::ErrorText;
using util::testutil::HasValue;
using util::testutil::IsOk;

std::set<DomainHash> asSet(const std::vector<DomainHash>& hashes) {
  return {hashes.begin(), hashes.end()};
}

// The fast parameters with a smaller merge set limit, so that the pruning
// depth (2 x 40 + 4 x 10 x 5 + 12 = 292 blocks) is passed within a few
// hundred blocks.
dagconfig::Params movingPruningPointParams() {
  dagconfig::Params params = testharness::FastParams();
  params.MergeSetSizeLimit = 10;
  return params;
}

HarnessOptions sourceOptions() {
  HarnessOptions options;
  options.params = movingPruningPointParams();
  options.withEvents = false;
  return options;
}

HarnessOptions joiningOptions() {
  HarnessOptions options = sourceOptions();
  options.skipAddingGenesis = true;
  return options;
}

// A node that has mined past a few pruning points, with side blocks and
// spending transactions, so the pruning point has an anticone and a UTXO set
// that is more than coinbases.
class source {
 public:
  source() : h(sourceOptions()) {}

  // Mines until the pruning point has moved `moves` times, plus `extra`
  // blocks so that some blocks lie in the pruning point's anticone.
  void MineUntilThePruningPointMoved(std::uint64_t moves) {
    for (int step = 0; step < 2000; ++step) {
      auto headers = h.Consensus().PruningPointHeaders();
      ASSERT_THAT(headers, IsOk());
      if (headers->size() > moves) return;
      MineStep(step);
      if (testing::Test::HasFatalFailure()) return;
    }
    FAIL() << "the pruning point did not move";
  }

  void MineStep(int step) {
    std::vector<std::shared_ptr<DomainTransaction>> transactions;
    if (step % 4 == 0) {
      auto spendable = h.Spendable();
      ASSERT_THAT(spendable, IsOk());
      if (spendable->size() >= 2) {
        std::vector<externalapi::OutpointAndUTXOEntryPair> inputs(spendable->begin(),
                                                                  spendable->begin() + 2);
        transactions.push_back(std::make_shared<DomainTransaction>(h.Spend(inputs, 3, 1000)));
      }
    }
    if (step % 7 == 3) {
      // Two blocks on the same virtual: one of them is off the chain.
      auto wide = h.BuildWide({transactions, {}});
      ASSERT_THAT(wide, IsOk());
      for (const auto& block : *wide) ASSERT_THAT(h.Insert(block), IsOk());
      return;
    }
    ASSERT_THAT(h.MineAndInsert(transactions), IsOk());
  }

  Harness h;
};

// What a peer sends for one block of the pruning point and its anticone.
externalapi::BlockWithTrustedData withTrustedData(externalapi::Consensus& from,
                                                  const DomainHash& blockHash) {
  externalapi::BlockWithTrustedData out;
  auto block = from.GetBlock(blockHash);
  QEL_CHECK(block.has_value() && block->has_value(), "the source has no block %s",
            blockHash.String());
  out.Block = std::make_shared<DomainBlock>(testharness::AsReceived(**block));
  auto window = from.BlockDAAWindowHashes(blockHash);
  QEL_CHECK(window.has_value(), "no DAA window");
  for (std::size_t i = 0; i < window->size(); ++i) {
    auto entry = from.TrustedDataDataDAAHeader(blockHash, (*window)[i], i);
    QEL_CHECK(entry.has_value(), "no DAA window entry: %s", entry.error().Message());
    out.DAAWindow.push_back(std::make_shared<externalapi::TrustedDataDataDAAHeader>(*entry));
  }
  auto associated = from.TrustedBlockAssociatedGHOSTDAGDataBlockHashes(blockHash);
  QEL_CHECK(associated.has_value(), "no associated hashes");
  for (const auto& hash : *associated) {
    auto data = from.TrustedGHOSTDAGData(hash);
    QEL_CHECK(data.has_value(), "no trusted GHOSTDAG data");
    out.GHOSTDAGData.push_back(std::make_shared<externalapi::BlockGHOSTDAGDataHashPair>(
        externalapi::BlockGHOSTDAGDataHashPair{hash, *data}));
  }
  return out;
}

// The blocks above the pruning point up to each tip, in the order the sync
// manager hands them out (parents first), each once.
std::vector<DomainHash> hashesAbove(externalapi::Consensus& from, const DomainHash& pruningPoint) {
  auto tips = from.Tips();
  QEL_CHECK(tips.has_value(), "no tips");
  std::vector<DomainHash> out;
  std::set<DomainHash> seen;
  for (const auto& tip : *tips) {
    DomainHash low = pruningPoint;
    while (low != tip) {
      auto between = from.GetHashesBetween(low, tip, 100);
      QEL_CHECK(between.has_value(), "GetHashesBetween: %s", between.error().Message());
      for (const auto& hash : between->Hashes) {
        if (seen.insert(hash).second) out.push_back(hash);
      }
      low = between->ActualHighHash;
    }
  }
  return out;
}

// The joining side of the take-over, step by step, so that tests can stop
// or spoil any step.
struct takeOver {
  source& src;
  Harness& dst;
  DomainHash pruningPoint;
  std::vector<DomainHash> anticone;  // the pruning point first
  std::vector<DomainHash> above;

  takeOver(source& s, Harness& d) : src(s), dst(d) {
    // The joining node lives at the same time as the source.
    dst.Clock().Set(src.h.Clock().Now().UnixMilliseconds());
    auto& a = src.h.Consensus();
    pruningPoint = a.PruningPoint().value();
    anticone = a.PruningPointAndItsAnticone().value();
    const std::set<DomainHash> inAnticone = asSet(anticone);
    for (const auto& hash : hashesAbove(a, pruningPoint)) {
      if (!inAnticone.contains(hash)) above.push_back(hash);
    }
  }

  util::errors::Result<void> ImportPruningPointsAndHeaders() {
    auto& a = src.h.Consensus();
    auto& b = dst.Consensus();
    QEL_ASSIGN_OR_RETURN(auto pruningPointHeaders, a.PruningPointHeaders());
    QEL_RETURN_IF_ERROR(b.ImportPruningPoints(pruningPointHeaders));
    for (const auto& hash : anticone) {
      auto r = b.ValidateAndInsertBlockWithTrustedData(withTrustedData(a, hash), false);
      if (!r.has_value()) return r.error().Wrapf("trusted %s", hash.String());
    }
    for (const auto& hash : above) {
      QEL_ASSIGN_OR_RETURN(auto header, a.GetBlockHeader(hash));
      auto headerOnly = std::make_shared<DomainBlock>();
      headerOnly->Header = header;
      auto r = b.ValidateAndInsertBlock(headerOnly, false);
      if (!r.has_value()) return r.error().Wrapf("header %s", hash.String());
    }
    return {};
  }

  util::errors::Result<void> AppendUTXOSet(std::int64_t pageSize = 7) {
    auto& a = src.h.Consensus();
    std::optional<externalapi::DomainOutpoint> from;
    for (;;) {
      QEL_ASSIGN_OR_RETURN(auto page, a.GetPruningPointUTXOs(pruningPoint, from, pageSize));
      if (!page.empty()) QEL_RETURN_IF_ERROR(dst.Consensus().AppendImportedPruningPointUTXOs(page));
      if (static_cast<std::int64_t>(page.size()) < pageSize) return {};
      from = page.back().Outpoint;
    }
  }

  util::errors::Result<void> InsertBodiesAndResolve() {
    auto& a = src.h.Consensus();
    auto& b = dst.Consensus();
    for (const auto& hash : above) {
      QEL_ASSIGN_OR_RETURN(auto block, a.GetBlock(hash));
      QEL_CHECK(block.has_value(), "the source has no body of %s", hash.String());
      QEL_RETURN_IF_ERROR(b.ValidateAndInsertBlock(
          std::make_shared<DomainBlock>(testharness::AsReceived(*block)), false));
    }
    return b.ResolveVirtual({});
  }
};

void expectSameVirtual(Harness& a, Harness& b) {
  auto aSet = a.VirtualUTXOSet();
  auto bSet = b.VirtualUTXOSet();
  ASSERT_THAT(aSet, IsOk());
  ASSERT_THAT(bSet, IsOk());
  EXPECT_EQ(bSet->size(), aSet->size());
  EXPECT_TRUE(*bSet == *aSet);
  auto aTips = a.Tips();
  auto bTips = b.Tips();
  ASSERT_THAT(aTips, IsOk());
  ASSERT_THAT(bTips, IsOk());
  EXPECT_EQ(asSet(*bTips), asSet(*aTips));
  auto aParents = a.VirtualParents();
  ASSERT_THAT(aParents, IsOk());
  EXPECT_THAT(b.VirtualParents(), HasValue(*aParents));
}

// Built once: mining past the pruning depth is the slow part.
class PruningPointTakeOverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    src_ = new source();
    src_->MineUntilThePruningPointMoved(2);
    // Blocks beside the chain right above the pruning point would leave it
    // without an anticone; a few wide steps on top make the later pruning
    // points' anticones non-empty more often, and the bodies above it many.
    for (int step = 0; step < 20 && !HasFatalFailure(); ++step) src_->MineStep(3);
  }
  static void TearDownTestSuite() {
    delete src_;
    src_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(src_, nullptr); }

  static source* src_;
};

source* PruningPointTakeOverTest::src_ = nullptr;

TEST_F(PruningPointTakeOverTest, ASecondNodeTakesOverThePruningPointAndReachesTheSameVirtual) {
  Harness& a = src_->h;
  ASSERT_THAT(a.Consensus().PruningPoint(), HasValue(testing::Ne(a.GenesisHash())));

  Harness b(joiningOptions());
  takeOver t(*src_, b);
  ASSERT_FALSE(t.above.empty());
  ASSERT_THAT(t.ImportPruningPointsAndHeaders(), IsOk());
  EXPECT_THAT(b.Consensus().PruningPoint(), HasValue(t.pruningPoint));
  EXPECT_THAT(b.Consensus().PruningPointHeaders(),
              HasValue(testing::SizeIs(a.Consensus().PruningPointHeaders()->size())));
  EXPECT_THAT(b.Consensus().IsValidPruningPoint(t.pruningPoint), HasValue(true));
  ASSERT_THAT(t.AppendUTXOSet(), IsOk());
  ASSERT_THAT(b.Consensus().ValidateAndInsertImportedPruningPoint(t.pruningPoint), IsOk());

  // The pruning point alone is the virtual's parent, with its UTXO set.
  EXPECT_THAT(b.VirtualParents(), HasValue(std::vector<DomainHash>{t.pruningPoint}));
  EXPECT_THAT(b.Status(t.pruningPoint), HasValue(BlockStatus::StatusUTXOValid));

  ASSERT_THAT(t.InsertBodiesAndResolve(), IsOk());
  expectSameVirtual(a, b);

  // The joined node answers the next one as the source does.
  EXPECT_THAT(b.Consensus().PruningPoint(), HasValue(a.Consensus().PruningPoint().value()));
  for (const auto& hash : t.anticone) {
    auto fromA = a.Consensus().TrustedGHOSTDAGData(hash);
    auto fromB = b.Consensus().TrustedGHOSTDAGData(hash);
    ASSERT_THAT(fromA, IsOk());
    ASSERT_THAT(fromB, IsOk());
    EXPECT_EQ((*fromB)->BlueWork(), (*fromA)->BlueWork());
    EXPECT_EQ((*fromB)->SelectedParent(), (*fromA)->SelectedParent());
  }
}

}  // namespace
}  // namespace domain::consensus
