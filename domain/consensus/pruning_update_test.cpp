// The pruning point moving in a whole consensus: blocks with spends mined
// through the facade on parameters with a short pruning depth, the stored
// pruning point UTXO set held against each new pruning point's commitment,
// pruned blocks read back through the facade, and a stop in the middle of a
// move restarted through the factory.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <unordered_set>

#include "domain/consensus/consensus_impl.h"
#include "domain/consensus/database/database.h"
#include "domain/consensus/factory.h"
#include "domain/consensus/testharness/harness.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/multiset/multiset.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "infrastructure/db/database/ldb/leveldb.h"
#include "infrastructure/db/database/testfixtures/testfixtures.h"
#include "util/staging/staging.h"
#include "util/testutil/result_matchers.h"

namespace domain::consensus {
namespace {

namespace externalapi = model::externalapi;
namespace kv = infrastructure::db::database;
using externalapi::BlockStatus;
using testharness::Harness;
using testharness::HarnessOptions;
using testharness::UTXOMap;
using testharness::UTXOValue;
using util::errors::Error;
using util::testutil::ErrorIs;
using util::testutil::HasValue;
using util::testutil::IsOk;
using TxPtr = std::shared_ptr<DomainTransaction>;

DomainHash hashOf(const DomainBlock& block) { return utils::consensushashing::BlockHash(block); }

// The fast parameters with a merge set limit of 10: a pruning depth of
// 2 × 40 + 4 × 10 × 5 + 2 × 5 + 2 = 292 over a finality interval of 40, so
// the pruning point first moves when the virtual's selected parent reaches
// blue score 332 and then every 40.
dagconfig::Params pruningParams() {
  dagconfig::Params params = testharness::FastParams();
  params.MergeSetSizeLimit = 10;
  return params;
}

HarnessOptions pruningOptions(bool archival) {
  HarnessOptions options;
  options.params = pruningParams();
  options.withEvents = false;
  options.isArchival = archival;
  options.sanityCheckPruningUTXOSet = true;
  return options;
}

const consensusParts& partsOf(externalapi::Consensus& instance) {
  auto* impl = dynamic_cast<consensus*>(&instance);
  QEL_CHECK(impl != nullptr, "not the facade");
  return impl->Parts();
}

std::vector<externalapi::OutpointAndUTXOEntryPair> take(
    std::vector<externalapi::OutpointAndUTXOEntryPair>& pool, std::size_t count) {
  count = std::min(count, pool.size());
  std::vector<externalapi::OutpointAndUTXOEntryPair> taken(pool.begin(),
                                                           pool.begin() + static_cast<long>(count));
  pool.erase(pool.begin(), pool.begin() + static_cast<long>(count));
  return taken;
}

Result<std::uint64_t> pruningPointIndex(externalapi::Consensus& instance) {
  const auto& p = partsOf(instance);
  StagingArea stagingArea;
  return p.pruningStore->CurrentPruningPointIndex(*p.databaseContext, stagingArea);
}

Result<DomainHash> pruningPoint(externalapi::Consensus& instance) {
  const auto& p = partsOf(instance);
  StagingArea stagingArea;
  return p.pruningStore->PruningPoint(*p.databaseContext, stagingArea);
}

// The stored pruning point UTXO set and its MuHash.
struct storedSet {
  UTXOMap entries;
  DomainHash hash;
};

Result<storedSet> storedPruningPointSet(externalapi::Consensus& instance) {
  const auto& p = partsOf(instance);
  storedSet out;
  auto multiset = utils::multiset::New();
  QEL_ASSIGN_OR_RETURN(auto iterator, p.pruningStore->PruningPointUTXOIterator(*p.databaseContext));
  for (bool ok = iterator->First(); ok; ok = iterator->Next()) {
    QEL_ASSIGN_OR_RETURN(auto item, iterator->Get());
    const auto& e = *item.second;
    out.entries[item.first] = {e.Amount(), e.ScriptPublicKey(), e.BlockDAAScore(), e.IsCoinbase()};
    QEL_ASSIGN_OR_RETURN(auto serialized, utils::utxo::SerializeUTXO(e, item.first));
    multiset->Add(serialized);
  }
  QEL_RETURN_IF_ERROR(iterator->Close());
  out.hash = multiset->Hash();
  return out;
}

// The blocks of one run: mined once, fed to each test's instances.
struct minedRun {
  std::vector<DomainBlock> blocks;
  // Positions in `blocks` whose insertion moved the pruning point.
  std::vector<std::size_t> moves;
  // A block built early and inserted once its parents are too deep to be
  // merged: a tip outside the virtual's past.
  DomainHash stale;
  std::int64_t endTime = 0;
};

constexpr std::size_t kBlocks = 1100;
constexpr std::size_t kStaleBuiltAt = 100;
constexpr std::size_t kStaleInsertedAt = 150;

// Steps of one to three blocks built on the same virtual, each block with
// up to two spends and every wide step with a double spend across two of
// its blocks, so that the chain blocks' acceptance data holds merged
// blocks' transactions and rejected ones too. The miner runs with the sanity check on, so every
// move it makes already matched its commitment.
Result<minedRun> mine() {
  Harness h(pruningOptions(false));
  minedRun run;
  std::uint64_t index = 0;
  std::optional<DomainBlock> stale;
  auto insert = [&](const DomainBlock& block) -> Result<void> {
    QEL_RETURN_IF_ERROR(h.Insert(block));
    run.blocks.push_back(block);
    QEL_ASSIGN_OR_RETURN(std::uint64_t now, pruningPointIndex(h.Consensus()));
    if (now != index) run.moves.push_back(run.blocks.size() - 1);
    index = now;
    return {};
  };
  for (int step = 0; run.blocks.size() < kBlocks; ++step) {
    if (!stale && run.blocks.size() >= kStaleBuiltAt) {
      QEL_ASSIGN_OR_RETURN(stale, h.BuildBlock({}, {0xEE}));
    }
    if (stale && run.stale == DomainHash() && run.blocks.size() >= kStaleInsertedAt) {
      QEL_RETURN_IF_ERROR(insert(*stale));
      run.stale = hashOf(*stale);
    }
    const std::size_t width = 1 + static_cast<std::size_t>(step % 3);
    QEL_ASSIGN_OR_RETURN(auto pool, h.Spendable());
    // Splitting halves the outputs: leave the small ones be.
    std::erase_if(pool, [](const auto& pair) { return pair.UTXOEntry->Amount() < 100'000; });
    std::vector<std::vector<TxPtr>> transactions(width);
    if (width > 1 && !pool.empty()) {
      auto contested = take(pool, 1);
      transactions[0].push_back(std::make_shared<DomainTransaction>(h.Spend(contested, 2, 100)));
      transactions[1].push_back(std::make_shared<DomainTransaction>(h.Spend(contested, 3, 200)));
    }
    for (auto& blockTransactions : transactions) {
      for (int t = 0; t < 2 && !pool.empty(); ++t) {
        blockTransactions.push_back(
            std::make_shared<DomainTransaction>(h.Spend(take(pool, 1), 2, 50)));
      }
    }
    QEL_ASSIGN_OR_RETURN(auto blocks, h.BuildWide(transactions));
    for (const auto& block : blocks) QEL_RETURN_IF_ERROR(insert(block));
  }
  run.endTime = h.Clock().Now().UnixMilliseconds();
  return run;
}

const Result<minedRun>& mined() {
  static const Result<minedRun> run = mine();
  return run;
}

struct prunedCounts {
  int pruned = 0;
  // The pruning point's anticone, and the kept blocks in its past (those in
  // a window).
  int anticone = 0;
  int keptBelow = 0;

  friend bool operator==(const prunedCounts&, const prunedCounts&) = default;
};

// After a move: the stored set hashes to the pruning point's commitment and
// was recorded as the current pruning point's; the flag is gone; every
// inserted block outside the pruning point's future, its anticone and their
// DAA windows reads as header-only, and those keep their data.
prunedCounts expectPrunedState(Harness& h, const std::vector<DomainBlock>& inserted,
                               bool archival) {
  prunedCounts counts;
  auto& c = h.Consensus();
  const auto& p = h.Parts();
  auto& db = h.DB();
  auto point = pruningPoint(c);
  auto index = pruningPointIndex(c);
  auto set = storedPruningPointSet(c);
  EXPECT_THAT(point, IsOk());
  EXPECT_THAT(index, IsOk());
  EXPECT_THAT(set, IsOk());
  if (!point.has_value() || !index.has_value() || !set.has_value()) return counts;
  SCOPED_TRACE("pruning point " + point->String());
  auto header = c.GetBlockHeader(*point);
  EXPECT_THAT(header, IsOk());
  if (header.has_value()) {
    EXPECT_EQ(set->hash, (*header)->UTXOCommitment());
  }
  EXPECT_THAT(p.pruningStore->PruningPointUTXOSetIndex(db),
              HasValue(std::optional<std::uint64_t>(*index)));
  EXPECT_THAT(p.pruningStore->HadStartedUpdatingPruningPointUTXOSet(db), HasValue(false));

  StagingArea stagingArea;
  auto anticone = p.dagTraversalManager->AnticoneFromVirtualPOV(stagingArea, *point);
  EXPECT_THAT(anticone, IsOk());
  if (!anticone.has_value()) return counts;
  counts.anticone = static_cast<int>(anticone->size());
  anticone->push_back(*point);
  std::unordered_set<DomainHash> kept;
  for (const auto& block : *anticone) {
    kept.insert(block);
    auto window = c.BlockDAAWindowHashes(block);
    EXPECT_THAT(window, IsOk());
    if (window.has_value()) kept.insert(window->begin(), window->end());
  }

  for (const auto& block : inserted) {
    const DomainHash hash = hashOf(block);
    SCOPED_TRACE(hash.String());
    auto inFuture = p.dagTopologyManagers[0]->IsAncestorOf(stagingArea, *point, hash);
    auto info = c.GetBlockInfo(hash);
    auto body = c.GetBlock(hash);
    EXPECT_THAT(inFuture, IsOk());
    EXPECT_THAT(info, IsOk());
    EXPECT_THAT(body, IsOk());
    if (!inFuture.has_value() || !info.has_value() || !body.has_value()) return counts;
    EXPECT_TRUE(info->Exists);
    const bool hasDAAScore = p.daaBlocksStore->DAAScore(db, stagingArea, hash).has_value();
    if (*inFuture || kept.contains(hash)) {
      bool inPast = false;
      if (!*inFuture) {
        auto below = p.dagTopologyManagers[0]->IsAncestorOf(stagingArea, hash, *point);
        EXPECT_THAT(below, IsOk());
        inPast = below.has_value() && *below;
      }
      counts.keptBelow += inPast ? 1 : 0;
      EXPECT_NE(info->BlockStatus, BlockStatus::StatusHeaderOnly);
      EXPECT_TRUE(body->has_value());
      EXPECT_TRUE(hasDAAScore);
      continue;
    }
    ++counts.pruned;
    EXPECT_EQ(info->BlockStatus, BlockStatus::StatusHeaderOnly);
    EXPECT_EQ(body->has_value(), archival);
    EXPECT_EQ(hasDAAScore, archival);
    EXPECT_THAT(c.GetBlockHeader(hash), IsOk());
  }
  return counts;
}

// Feeds the mined blocks to every instance in turn; after each insertion,
// `afterBlock` runs with the blocks inserted so far and whether this one
// moved the pruning point.
void replay(
    const std::vector<Harness*>& instances, const minedRun& run,
    const std::function<void(const std::vector<DomainBlock>& inserted, bool moved)>& afterBlock) {
  for (Harness* h : instances) h->Clock().Set(run.endTime);
  std::vector<DomainBlock> inserted;
  std::size_t nextMove = 0;
  for (std::size_t i = 0; i < run.blocks.size(); ++i) {
    for (Harness* h : instances) ASSERT_THAT(h->Insert(run.blocks[i]), IsOk()) << i;
    inserted.push_back(run.blocks[i]);
    const bool moved = nextMove < run.moves.size() && run.moves[nextMove] == i;
    if (moved) ++nextMove;
    afterBlock(inserted, moved);
  }
}

bool contains(const std::vector<DomainHash>& hashes, const DomainHash& hash) {
  return std::find(hashes.begin(), hashes.end(), hash) != hashes.end();
}

// Forces the fallback of the next move's diff: without the UTXO diff (and
// diff child) of the pruning point that will then be the previous one, the
// walk up the diff children fails at its first step, so the diff comes
// from the acceptance data of the chain between the two. Only the pruning
// walk reads the diff of a block that deep; the genesis is that deep a few
// dozen blocks in.
void dropDiffOfPruningPoint(Harness& h) {
  auto point = pruningPoint(h.Consensus());
  ASSERT_THAT(point, IsOk());
  StagingArea stagingArea;
  h.Parts().utxoDiffStore->Delete(stagingArea, *point);
  ASSERT_THAT(util::staging::CommitAllChanges(h.DB(), stagingArea), IsOk());
  StagingArea lookup;
  EXPECT_THAT(h.Parts().utxoDiffStore->UTXODiffChild(h.DB(), lookup, *point),
              ErrorIs(database::ErrNotFound()));
}

// The same blocks into two instances, one of which has the UTXO diff of
// every pruning point dropped before the next move: the diff-child walk
// and the acceptance data give the same set at every move, and both leave
// the committed set and the pruned past.
TEST(PruningUpdateRunTest, BothWaysOfComputingTheDiffGiveTheCommittedSetAtEveryMove) {
  const auto& run = mined();
  ASSERT_THAT(run, IsOk());
  ASSERT_GE(run->moves.size(), 15u);

  Harness children(pruningOptions(false));
  Harness acceptance(pruningOptions(false));
  std::size_t moves = 0;
  prunedCounts last;
  int anticones = 0;
  bool staleWasTip = false;
  replay({&children, &acceptance}, *run, [&](const std::vector<DomainBlock>& inserted, bool moved) {
    if (inserted.size() == 50) dropDiffOfPruningPoint(acceptance);
    if (!moved) return;
    SCOPED_TRACE("move " + std::to_string(++moves));
    auto point = pruningPoint(children.Consensus());
    ASSERT_THAT(point, IsOk());
    EXPECT_THAT(pruningPoint(acceptance.Consensus()), HasValue(*point));
    auto fromChildren = storedPruningPointSet(children.Consensus());
    auto fromAcceptance = storedPruningPointSet(acceptance.Consensus());
    ASSERT_THAT(fromChildren, IsOk());
    ASSERT_THAT(fromAcceptance, IsOk());
    EXPECT_EQ(fromChildren->entries, fromAcceptance->entries);
    EXPECT_FALSE(fromChildren->entries.empty());
    last = expectPrunedState(children, inserted, false);
    EXPECT_EQ(expectPrunedState(acceptance, inserted, false), last);
    EXPECT_GT(last.keptBelow, 0);
    anticones += last.anticone > 0 ? 1 : 0;
    auto tips = children.Consensus().Tips();
    ASSERT_THAT(tips, IsOk());
    staleWasTip = staleWasTip || contains(*tips, run->stale);
    dropDiffOfPruningPoint(acceptance);
  });
  EXPECT_EQ(moves, run->moves.size());
  EXPECT_GT(last.pruned, 300);
  EXPECT_GT(anticones, 0);

  // The stale block stayed a tip outside the virtual's past until the
  // pruning point rose above its parents; then it was dropped from the tips
  // and pruned, though it is in no pruning point's past.
  EXPECT_TRUE(staleWasTip);
  for (Harness* h : {&children, &acceptance}) {
    auto tips = h->Consensus().Tips();
    ASSERT_THAT(tips, IsOk());
    EXPECT_FALSE(contains(*tips, run->stale));
    auto point = pruningPoint(h->Consensus());
    ASSERT_THAT(point, IsOk());
    StagingArea stagingArea;
    EXPECT_THAT(h->Parts().dagTopologyManagers[0]->IsAncestorOf(stagingArea, run->stale, *point),
                HasValue(false));
    auto info = h->Consensus().GetBlockInfo(run->stale);
    ASSERT_THAT(info, IsOk());
    EXPECT_EQ(info->BlockStatus, BlockStatus::StatusHeaderOnly);
    auto body = h->Consensus().GetBlock(run->stale);
    ASSERT_THAT(body, IsOk());
    EXPECT_FALSE(body->has_value());
  }
}

TEST(PruningUpdateRunTest, AnArchivalNodeMarksPrunedBlocksHeaderOnlyAndKeepsTheirData) {
  const auto& run = mined();
  ASSERT_THAT(run, IsOk());
  Harness archival(pruningOptions(true));
  std::size_t moves = 0;
  int pruned = 0;
  replay({&archival}, *run, [&](const std::vector<DomainBlock>& inserted, bool moved) {
    if (!moved) return;
    SCOPED_TRACE("move " + std::to_string(++moves));
    pruned = expectPrunedState(archival, inserted, true).pruned;
  });
  EXPECT_EQ(moves, run->moves.size());
  EXPECT_GT(pruned, 300);
}

// A consensus built by the factory over a LevelDB folder through a
// fault-injecting database, as the node builds it.
struct folderNode {
  std::shared_ptr<kv::testfixtures::FaultyDatabase> db;
  std::shared_ptr<externalapi::Consensus> consensus;

  Result<void> Insert(const DomainBlock& block) {
    return consensus->ValidateAndInsertBlock(std::make_shared<const DomainBlock>(block), true);
  }
  Result<void> Close() {
    consensus.reset();
    return db->Close();
  }
};

Result<folderNode> openFolder(
    const std::string& folder, std::shared_ptr<util::mstime::Clock> clock,
    std::shared_ptr<externalapi::ConsensusEventsChannel> events = nullptr) {
  QEL_ASSIGN_OR_RETURN(auto opened, kv::ldb::NewLevelDB(folder, 8, [](const std::string&) {}));
  folderNode node;
  node.db = std::make_shared<kv::testfixtures::FaultyDatabase>(
      std::shared_ptr<kv::Database>(std::move(opened)));
  Factory factory = NewFactory();
  factory.preallocateCaches = false;
  factory.clock = std::move(clock);
  Config config;
  config.Params = pruningParams();
  config.EnableSanityCheckPruningUTXOSet = true;
  auto made = NewConsensus(factory, config, node.db, 0, std::move(events));
  if (!made.has_value()) {
    (void)node.db->Close();
    return made.error();
  }
  node.consensus = std::move(made->Consensus);
  return node;
}

// What a restart must reproduce: the pruning point and its stored set, the
// update's records, the tips, the virtual UTXO set, and each block's status
// and whether its body is stored.
struct nodeState {
  std::uint64_t pruningPointIndex = 0;
  DomainHash pruningPoint;
  UTXOMap pruningPointSet;
  std::optional<std::uint64_t> pruningPointSetIndex;
  bool updating = false;
  std::vector<DomainHash> tips;
  UTXOMap virtualSet;
  std::vector<std::pair<BlockStatus, bool>> blocks;

  friend bool operator==(const nodeState&, const nodeState&) = default;
};

Result<nodeState> stateOf(externalapi::Consensus& c, const std::vector<DomainBlock>& blocks,
                          std::size_t count) {
  const auto& p = partsOf(c);
  auto& db = *p.databaseContext;
  nodeState state;
  QEL_ASSIGN_OR_RETURN(state.pruningPointIndex, pruningPointIndex(c));
  QEL_ASSIGN_OR_RETURN(state.pruningPoint, pruningPoint(c));
  QEL_ASSIGN_OR_RETURN(auto set, storedPruningPointSet(c));
  state.pruningPointSet = std::move(set.entries);
  QEL_ASSIGN_OR_RETURN(state.pruningPointSetIndex, p.pruningStore->PruningPointUTXOSetIndex(db));
  QEL_ASSIGN_OR_RETURN(state.updating, p.pruningStore->HadStartedUpdatingPruningPointUTXOSet(db));
  QEL_ASSIGN_OR_RETURN(state.tips, c.Tips());
  std::sort(state.tips.begin(), state.tips.end());
  std::optional<externalapi::DomainOutpoint> from;
  constexpr std::int64_t kPage = 500;
  for (;;) {
    QEL_ASSIGN_OR_RETURN(auto page, p.consensusStateStore->VirtualUTXOs(db, from, kPage));
    for (const auto& pair : page) {
      const auto& e = *pair.UTXOEntry;
      state.virtualSet[pair.Outpoint] = {e.Amount(), e.ScriptPublicKey(), e.BlockDAAScore(),
                                         e.IsCoinbase()};
    }
    if (static_cast<std::int64_t>(page.size()) < kPage) break;
    from = page.back().Outpoint;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const DomainHash hash = hashOf(blocks[i]);
    QEL_ASSIGN_OR_RETURN(auto info, c.GetBlockInfo(hash));
    if (!info.Exists) return Error::Newf("block %s is not stored", hash.String());
    QEL_ASSIGN_OR_RETURN(auto body, c.GetBlock(hash));
    state.blocks.emplace_back(info.BlockStatus, body.has_value());
  }
  return state;
}

// The database stopped at one write or another while the block that makes
// the third move is inserted (its own commit, the reversal of older
// diffs and the pruning point update), each time over a copy of the same
// folder, which is then opened again through the factory: the start
// finishes what the stop left, and the state equals an uninterrupted
// run's, right after that block and, for a stop inside the update, after
// all the blocks that follow.
TEST(PruningUpdateRunTest, AStopDuringAMoveIsFinishedByTheNextStartThroughTheFactory) {
  const auto& run = mined();
  ASSERT_THAT(run, IsOk());
  ASSERT_GE(run->moves.size(), 3u);
  const std::size_t mover = run->moves[2];
  const auto& blocks = run->blocks;
  util::testutil::TempDir dir("qel-pruning-restart");
  auto clock = std::make_shared<util::mstime::ManualClock>(run->endTime);
  const std::string base = dir.Path() + "/base";
  {
    auto node = openFolder(base, clock);
    ASSERT_THAT(node, IsOk());
    for (std::size_t i = 0; i < mover; ++i) ASSERT_THAT(node->Insert(blocks[i]), IsOk()) << i;
    ASSERT_THAT(node->Close(), IsOk());
  }
  auto copyOfBase = [&](const std::string& name) {
    const std::string folder = dir.Path() + "/" + name;
    std::filesystem::copy(base, folder, std::filesystem::copy_options::recursive);
    return folder;
  };

  int writes = 0;
  std::optional<nodeState> afterMove;
  std::optional<nodeState> atEnd;
  {
    auto node = openFolder(copyOfBase("whole"), clock);
    ASSERT_THAT(node, IsOk());
    const int before = node->db->Writes();
    ASSERT_THAT(node->Insert(blocks[mover]), IsOk());
    writes = node->db->Writes() - before;
    auto state = stateOf(*node->consensus, blocks, mover + 1);
    ASSERT_THAT(state, IsOk());
    ASSERT_EQ(state->pruningPointIndex, 3u);
    afterMove = *state;
    for (std::size_t i = mover + 1; i < blocks.size(); ++i) {
      ASSERT_THAT(node->Insert(blocks[i]), IsOk()) << i;
    }
    state = stateOf(*node->consensus, blocks, blocks.size());
    ASSERT_THAT(state, IsOk());
    atEnd = *state;
    ASSERT_THAT(node->Close(), IsOk());
  }
  ASSERT_GT(writes, 10);

  // Stops the insertion of the mover at write `n` in a fresh copy and
  // starts again; answers whether the stop left the update unfinished.
  auto stopAndRestart = [&](int n, bool toTheEnd) -> bool {
    const std::string folder = copyOfBase("stop-" + std::to_string(n));
    bool unfinished = false;
    {
      auto node = openFolder(folder, clock);
      EXPECT_THAT(node, IsOk());
      if (!node.has_value()) return false;
      node->db->FailNthWrite(n);
      EXPECT_THAT(node->Insert(blocks[mover]), ErrorIs(kv::testfixtures::ErrInjectedFault()));
      node->db->FailNthWrite(0);
      StagingArea stagingArea;
      const auto& p = partsOf(*node->consensus);
      auto flag = p.pruningStore->HadStartedUpdatingPruningPointUTXOSet(*p.databaseContext);
      EXPECT_THAT(flag, IsOk());
      unfinished = flag.has_value() && *flag;
      EXPECT_THAT(node->Close(), IsOk());
    }
    auto node = openFolder(folder, clock);
    EXPECT_THAT(node, IsOk());
    if (!node.has_value()) return unfinished;
    auto info = node->consensus->GetBlockInfo(hashOf(blocks[mover]));
    EXPECT_THAT(info, IsOk());
    // A stop before the block's own commit left nothing of it.
    if (info.has_value() && !info->Exists) {
      EXPECT_THAT(node->Insert(blocks[mover]), IsOk());
    }
    EXPECT_THAT(stateOf(*node->consensus, blocks, mover + 1), HasValue(*afterMove));
    if (toTheEnd) {
      for (std::size_t i = mover + 1; i < blocks.size(); ++i) {
        EXPECT_THAT(node->Insert(blocks[i]), IsOk()) << i;
      }
      EXPECT_THAT(stateOf(*node->consensus, blocks, blocks.size()), HasValue(*atEnd));
    }
    EXPECT_THAT(node->Close(), IsOk());
    std::filesystem::remove_all(folder);
    return unfinished;
  };

  // Every stop costs two starts over a copied folder: a spread of write
  // indices from the block's first to the update's last, not every one.
  std::vector<int> stops;
  for (int n = 1; n < writes; n += 1 + writes / 16) stops.push_back(n);
  stops.push_back(writes);
  std::vector<int> unfinishedAt;
  for (int n : stops) {
    SCOPED_TRACE("stop at write " + std::to_string(n) + " of " + std::to_string(writes));
    if (stopAndRestart(n, false)) unfinishedAt.push_back(n);
  }
  // Most of the writes are the update's: the set's entries one by one, then
  // the deletions, the record and the flag in one transaction.
  ASSERT_GE(unfinishedAt.size(), 8u);
  SCOPED_TRACE("stop at write " + std::to_string(unfinishedAt[unfinishedAt.size() / 2]));
  EXPECT_TRUE(stopAndRestart(unfinishedAt[unfinishedAt.size() / 2], true));
}

// The same insertion stopped at one write or another, with the events
// queue the node's consumers read. Whenever the stop came after the block's
// own commit (in the reversal of older diffs or the pruning point update),
// the insertion fails but the block is stored and the virtual has moved:
// the queue must then carry the block and either the change or an
// EventsLost. A stop before that commit leaves the queue empty.
TEST(PruningUpdateRunTest, AFailureAfterTheCommitStillTellsTheConsumers) {
  const auto& run = mined();
  ASSERT_THAT(run, IsOk());
  ASSERT_GE(run->moves.size(), 3u);
  const std::size_t mover = run->moves[2];
  const auto& blocks = run->blocks;
  util::testutil::TempDir dir("qel-pruning-events");
  auto clock = std::make_shared<util::mstime::ManualClock>(run->endTime);
  const std::string base = dir.Path() + "/base";
  {
    auto node = openFolder(base, clock);
    ASSERT_THAT(node, IsOk());
    for (std::size_t i = 0; i < mover; ++i) ASSERT_THAT(node->Insert(blocks[i]), IsOk()) << i;
    ASSERT_THAT(node->Close(), IsOk());
  }
  int writes = 0;
  {
    const std::string folder = dir.Path() + "/whole";
    std::filesystem::copy(base, folder, std::filesystem::copy_options::recursive);
    auto node = openFolder(folder, clock);
    ASSERT_THAT(node, IsOk());
    const int before = node->db->Writes();
    ASSERT_THAT(node->Insert(blocks[mover]), IsOk());
    writes = node->db->Writes() - before;
    ASSERT_THAT(node->Close(), IsOk());
  }
  ASSERT_GT(writes, 10);

  std::vector<int> stops;
  for (int n = 1; n <= writes; n += 1 + writes / 24) stops.push_back(n);
  stops.push_back(writes);
  int afterTheCommit = 0;
  for (int n : stops) {
    SCOPED_TRACE("stop at write " + std::to_string(n) + " of " + std::to_string(writes));
    const std::string folder = dir.Path() + "/stop-" + std::to_string(n);
    std::filesystem::copy(base, folder, std::filesystem::copy_options::recursive);
    auto events = std::make_shared<externalapi::ConsensusEventsChannel>();
    auto node = openFolder(folder, clock, events);
    ASSERT_THAT(node, IsOk());
    while (events->TryReceive().has_value()) {
    }
    node->db->FailNthWrite(n);
    EXPECT_THAT(node->Insert(blocks[mover]), ErrorIs(kv::testfixtures::ErrInjectedFault()));
    node->db->FailNthWrite(0);
    auto info = node->consensus->GetBlockInfo(hashOf(blocks[mover]));
    ASSERT_THAT(info, IsOk());
    std::vector<externalapi::ConsensusEvent> got;
    while (auto event = events->TryReceive()) got.push_back(std::move(*event));
    if (!info->Exists) {
      EXPECT_TRUE(got.empty());
    } else {
      ++afterTheCommit;
      ASSERT_EQ(got.size(), 2u);
      const auto* added = std::get_if<std::shared_ptr<externalapi::BlockAdded>>(&got[0]);
      ASSERT_NE(added, nullptr);
      EXPECT_EQ(hashOf(*(*added)->Block), hashOf(blocks[mover]));
      EXPECT_TRUE(std::holds_alternative<std::shared_ptr<externalapi::VirtualChangeSet>>(got[1]) ||
                  std::holds_alternative<std::shared_ptr<externalapi::EventsLost>>(got[1]));
    }
    EXPECT_THAT(node->Close(), IsOk());
    std::filesystem::remove_all(folder);
  }
  EXPECT_GE(afterTheCommit, 4);
}

}  // namespace
}  // namespace domain::consensus
