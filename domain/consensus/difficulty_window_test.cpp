// The window each block keeps (its selected parent's plus its merge set,
// with every block's header time and bits carried along) is exactly the
// window walked anew from the stores, at every block of randomized DAGs and
// again after the database is closed and reopened, when nothing kept in
// memory is left. The required bits, the past median time and the DAA score
// worked out from it equal those an oracle computes from the headers alone
// with big integers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "domain/consensus/datastructures/blockwindowheapslicestore/blockwindowheapslicestore.h"
#include "domain/consensus/processes/dagtraversalmanager/dagtraversalmanager.h"
#include "domain/consensus/testharness/harness.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "util/difficulty/difficulty.h"
#include "util/testutil/result_matchers.h"

namespace domain::consensus {
namespace {

namespace externalapi = model::externalapi;
using testharness::Backing;
using testharness::Harness;
using testharness::HarnessOptions;
using util::bigint::BigInt;
using util::testutil::IsOk;

HarnessOptions onDisk() {
  HarnessOptions options;
  options.backing = Backing::kTempFolder;
  options.withEvents = false;
  return options;
}

// The required bits of a window, from its headers, as the rule states them:
// drop the block of the smallest (time, header blue work, hash), average the
// rest's targets, scale by the time span over the target time, cap at the
// highest target.
std::uint32_t oracleBits(const dagconfig::Params& params,
                         const std::vector<externalapi::BlockHeaderPtr>& headers) {
  const std::uint32_t genesisBits = params.GenesisBlock->Header->Bits();
  const std::size_t n = headers.size();
  if (params.DisableDifficultyAdjustment || n < 2 ||
      n < static_cast<std::size_t>(params.DifficultyAdjustmentWindowSize)) {
    return genesisBits;
  }
  auto key = [](const externalapi::BlockHeaderPtr& h) {
    return std::make_tuple(h->TimeInMilliseconds(), h->BlueWork(),
                           utils::consensushashing::HeaderHash(*h));
  };
  std::size_t earliest = 0;
  std::int64_t maxTime = 0;
  for (std::size_t i = 0; i < n; ++i) {
    maxTime = std::max(maxTime, headers[i]->TimeInMilliseconds());
    if (key(headers[i]) < key(headers[earliest])) earliest = i;
  }
  BigInt sum;
  for (std::size_t i = 0; i < n; ++i) {
    if (i != earliest) sum += util::difficulty::CompactToBig(headers[i]->Bits());
  }
  const BigInt count(static_cast<std::uint64_t>(n - 1));
  const std::int64_t span =
      std::max<std::int64_t>(maxTime - headers[earliest]->TimeInMilliseconds(), 1);
  const auto targetMs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(params.TargetTimePerBlock).count());
  BigInt target = sum / count * BigInt(static_cast<std::uint64_t>(span)) / BigInt(targetMs) / count;
  if (target > params.PowMax) target = params.PowMax;
  return util::difficulty::BigToCompact(target);
}

class keptWindowChecker {
 public:
  explicit keptWindowChecker(Harness& h) : h_(h) {}

  // Checks every window figure of `blockHash` and counts what it saw.
  void Check(const DomainHash& blockHash) {
    const auto& p = h_.Parts();
    const auto& params = h_.Params();
    const int daaSize = static_cast<int>(params.DifficultyAdjustmentWindowSize);
    const int medianSize = 2 * static_cast<int>(params.TimestampDeviationTolerance) - 1;
    // A traversal manager with no slices kept: every window is walked down
    // the selected chain from the stores.
    auto rebuilding = processes::dagtraversalmanager::New(
        p.databaseContext, p.dagTopologyManagers[0], p.ghostdagDataStores[0], p.reachabilityManager,
        p.ghostdagManagers[0], p.blocksWithTrustedDataDAAWindowStore,
        datastructures::blockwindowheapslicestore::New(0, false), p.blockHeaderStore, p.genesisHash,
        daaSize);

    for (int size : {daaSize, medianSize}) {
      model::StagingArea keptArea;
      model::StagingArea rebuiltArea;
      auto kept = p.dagTraversalManager->BlockWindowEntries(keptArea, blockHash, size);
      auto rebuilt = rebuilding->BlockWindowEntries(rebuiltArea, blockHash, size);
      ASSERT_THAT(kept, IsOk());
      ASSERT_THAT(rebuilt, IsOk());
      // The same set; the heap arrays may differ in order.
      std::map<DomainHash, const model::BlockWindowEntry*> byHash;
      for (const auto& entry : **rebuilt) byHash[entry.Hash] = &entry;
      ASSERT_EQ((*kept)->size(), byHash.size()) << blockHash.String();
      for (const auto& entry : **kept) {
        auto it = byHash.find(entry.Hash);
        ASSERT_NE(it, byHash.end())
            << entry.Hash.String() << " in the window of " << blockHash.String();
        auto header = p.blockHeaderStore->BlockHeader(*p.databaseContext, rebuiltArea, entry.Hash);
        ASSERT_THAT(header, IsOk());
        EXPECT_EQ(entry.TimeInMilliseconds, (*header)->TimeInMilliseconds());
        EXPECT_EQ(entry.Bits, (*header)->Bits());
        EXPECT_EQ(it->second->TimeInMilliseconds, entry.TimeInMilliseconds);
        EXPECT_EQ(it->second->Bits, entry.Bits);
        EXPECT_EQ(it->second->GHOSTDAGData->BlueWork(), entry.GHOSTDAGData->BlueWork());
      }
      if (static_cast<int>((*kept)->size()) == size) ++fullWindows_[size];
    }

    // The figures worked out from the kept window against the oracle's from
    // the rebuilt window's headers.
    model::StagingArea area;
    auto rebuiltHashes = rebuilding->BlockWindow(area, blockHash, daaSize);
    ASSERT_THAT(rebuiltHashes, IsOk());
    auto headers = p.blockHeaderStore->BlockHeaders(*p.databaseContext, area, *rebuiltHashes);
    ASSERT_THAT(headers, IsOk());
    auto bits = p.difficultyManager->RequiredDifficulty(area, blockHash);
    ASSERT_THAT(bits, IsOk());
    EXPECT_EQ(*bits, oracleBits(params, *headers)) << blockHash.String();
    bitsSeen_.insert(*bits);
    if (headers->size() == static_cast<std::size_t>(daaSize)) {
      std::map<std::int64_t, int> times;
      for (const auto& header : *headers) ++times[header->TimeInMilliseconds()];
      if (times.begin()->second > 1) ++tiedEarliest_;
    }

    auto medianHashes = rebuilding->BlockWindow(area, blockHash, medianSize);
    ASSERT_THAT(medianHashes, IsOk());
    std::vector<std::int64_t> times;
    for (const auto& hash : *medianHashes) {
      auto header = p.blockHeaderStore->BlockHeader(*p.databaseContext, area, hash);
      ASSERT_THAT(header, IsOk());
      times.push_back((*header)->TimeInMilliseconds());
    }
    std::sort(times.begin(), times.end());
    auto median = p.pastMedianTimeManager->PastMedianTime(area, blockHash);
    ASSERT_THAT(median, IsOk());
    EXPECT_EQ(*median, times.empty() ? params.GenesisBlock->Header->TimeInMilliseconds()
                                     : times[times.size() / 2]);

    if (blockHash == p.genesisHash) return;
    auto data = p.ghostdagDataStores[0]->Get(*p.databaseContext, area, blockHash, false);
    ASSERT_THAT(data, IsOk());
    std::set<DomainHash> mergeSet((*data)->MergeSetBlues().begin(), (*data)->MergeSetBlues().end());
    mergeSet.insert((*data)->MergeSetReds().begin(), (*data)->MergeSetReds().end());
    std::uint64_t added = 0;
    for (const auto& hash : *rebuiltHashes) added += mergeSet.contains(hash) ? 1u : 0u;
    auto score = p.daaBlocksStore->DAAScore(*p.databaseContext, area, blockHash);
    auto parentScore =
        p.daaBlocksStore->DAAScore(*p.databaseContext, area, *(*data)->SelectedParent());
    ASSERT_THAT(score, IsOk());
    ASSERT_THAT(parentScore, IsOk());
    EXPECT_EQ(*score, *parentScore + added) << blockHash.String();
  }

  int FullWindows(int size) const {
    auto it = fullWindows_.find(size);
    return it == fullWindows_.end() ? 0 : it->second;
  }
  std::size_t DistinctBits() const { return bitsSeen_.size(); }
  int TiedEarliest() const { return tiedEarliest_; }

 private:
  Harness& h_;
  std::map<int, int> fullWindows_;
  std::set<std::uint32_t> bitsSeen_;
  int tiedEarliest_ = 0;
};

// Grows the DAG by `layers` layers of one to four blocks built on the same
// virtual; some blocks are held back and inserted a layer later, so that
// merge sets hold older blocks and reds too, and some layers share one time,
// so that the earliest block of a window is often a tie.
void grow(Harness& h, std::mt19937_64& rng, int layers, std::vector<DomainHash>& order,
          std::vector<DomainBlock>& heldBack, keptWindowChecker& checker) {
  for (int layer = 0; layer < layers; ++layer) {
    for (const auto& block : heldBack) {
      ASSERT_THAT(h.Insert(block), IsOk());
      order.push_back(utils::consensushashing::BlockHash(block));
      checker.Check(order.back());
    }
    heldBack.clear();
    const std::size_t width = 1 + rng() % 4;
    const bool sameTime = rng() % 3 == 0;
    const auto start = h.Clock().Now().UnixMilliseconds();
    std::vector<DomainBlock> built;
    for (std::size_t i = 0; i < width; ++i) {
      if (sameTime) h.Clock().Set(start);
      auto block =
          h.BuildBlock({}, {static_cast<std::uint8_t>(layer), static_cast<std::uint8_t>(i)});
      ASSERT_THAT(block, IsOk());
      built.push_back(std::move(*block));
    }
    for (auto& block : built) {
      if (built.size() > 1 && rng() % 4 == 0) {
        heldBack.push_back(std::move(block));
        continue;
      }
      ASSERT_THAT(h.Insert(block), IsOk());
      order.push_back(utils::consensushashing::BlockHash(block));
      checker.Check(order.back());
    }
  }
}

TEST(KeptDifficultyWindowTest, EqualsTheRebuiltWindowAtEveryBlockAndAcrossAReopen) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    Harness h(onDisk());
    keptWindowChecker checker(h);
    std::vector<DomainHash> order{h.GenesisHash()};
    std::vector<DomainBlock> heldBack;
    checker.Check(h.GenesisHash());
    grow(h, rng, 60, order, heldBack, checker);
    if (HasFatalFailure()) return;

    // Nothing of the windows survives the reopen: each is derived anew, the
    // first from the stores and the next from the one below it.
    ASSERT_THAT(h.Reopen(), IsOk());
    keptWindowChecker reopened(h);
    for (const auto& hash : order) reopened.Check(hash);
    grow(h, rng, 40, order, heldBack, reopened);
    if (HasFatalFailure()) return;

    const auto& params = h.Params();
    EXPECT_GT(checker.FullWindows(static_cast<int>(params.DifficultyAdjustmentWindowSize)), 50);
    EXPECT_GT(reopened.FullWindows(2 * static_cast<int>(params.TimestampDeviationTolerance) - 1),
              50);
    // The difficulty really moved, and ties at the earliest time occurred.
    EXPECT_GT(checker.DistinctBits() + reopened.DistinctBits(), 4u);
    EXPECT_GT(checker.TiedEarliest() + reopened.TiedEarliest(), 5);
  }
}

}  // namespace
}  // namespace domain::consensus
