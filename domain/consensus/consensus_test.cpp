#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <variant>

#include "domain/consensus/consensus_impl.h"
#include "domain/consensus/database/database.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "domain/consensus/testharness/harness.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/subnetworks/subnetworks.h"
#include "infrastructure/db/database/testfixtures/testfixtures.h"
#include "util/testutil/result_matchers.h"

namespace domain::consensus {
namespace {

namespace externalapi = model::externalapi;
using externalapi::BlockStatus;
using externalapi::DomainOutpoint;
using testharness::Harness;
using testharness::HarnessOptions;
using testharness::UTXOMap;
using util::testutil::ErrorIs;
using util::testutil::ErrorText;
using util::testutil::IsOk;
using TxPtr = std::shared_ptr<DomainTransaction>;

DomainHash hashOf(const DomainBlock& block) { return utils::consensushashing::BlockHash(block); }

std::vector<DomainHash> sorted(std::vector<DomainHash> hashes) {
  std::sort(hashes.begin(), hashes.end());
  return hashes;
}

// The events drained from a harness's queue.
struct drained {
  std::vector<std::shared_ptr<const DomainBlock>> blocksAdded;
  std::vector<std::shared_ptr<externalapi::VirtualChangeSet>> changes;
  std::vector<std::uint64_t> lost;
  // 'B' block added, 'V' virtual change, 'L' events lost, in queue order.
  std::string kinds;
};

drained drain(externalapi::ConsensusEventsChannel& channel) {
  drained out;
  while (auto event = channel.TryReceive()) {
    if (auto* added = std::get_if<std::shared_ptr<externalapi::BlockAdded>>(&*event)) {
      out.blocksAdded.push_back((*added)->Block);
      out.kinds += 'B';
    } else if (auto* change =
                   std::get_if<std::shared_ptr<externalapi::VirtualChangeSet>>(&*event)) {
      out.changes.push_back(*change);
      out.kinds += 'V';
    } else {
      out.lost.push_back(std::get<std::shared_ptr<externalapi::EventsLost>>(*event)->Count);
      out.kinds += 'L';
    }
  }
  return out;
}

// Applies a virtual UTXO diff to a set as a consumer of the events would.
void applyDiff(UTXOMap& set, const externalapi::UTXODiff& diff) {
  auto removals = diff.ToRemove().Iterator();
  for (bool ok = removals->First(); ok; ok = removals->Next()) {
    auto pair = removals->Get().value();
    EXPECT_EQ(set.erase(pair.first), 1u) << "removes a missing " << pair.first.String();
  }
  auto additions = diff.ToAdd().Iterator();
  for (bool ok = additions->First(); ok; ok = additions->Next()) {
    auto pair = additions->Get().value();
    const auto& e = *pair.second;
    set[pair.first] = {e.Amount(), e.ScriptPublicKey(), e.BlockDAAScore(), e.IsCoinbase()};
  }
}

// Takes `count` outputs off the front of the wallet's list.
std::vector<externalapi::OutpointAndUTXOEntryPair> take(
    std::vector<externalapi::OutpointAndUTXOEntryPair>& pool, std::size_t count) {
  count = std::min(count, pool.size());
  std::vector<externalapi::OutpointAndUTXOEntryPair> taken(pool.begin(),
                                                           pool.begin() + static_cast<long>(count));
  pool.erase(pool.begin(), pool.begin() + static_cast<long>(count));
  return taken;
}

// 500 blocks in steps of one to three blocks built on the same virtual,
// with spends in every block and a double spend across the blocks of every
// wide step. The events replay to the virtual's state, the acceptance data
// replays to the virtual UTXO set, and a second instance fed the same blocks
// in another topological order, as a peer would send them, agrees.
TEST(ConsensusTest, FiveHundredBlocksAgreeWithTheOracleTheEventsAndAnotherOrder) {
  Harness h;
  auto initialSet = h.VirtualUTXOSet();
  ASSERT_THAT(initialSet, IsOk());
  auto initialChain = h.SelectedChain();
  ASSERT_THAT(initialChain, IsOk());

  std::vector<DomainBlock> inserted;
  int doubleSpends = 0;
  for (int step = 0; inserted.size() < 500; ++step) {
    const std::size_t width = 1 + static_cast<std::size_t>(step % 3);
    auto pool = h.Spendable();
    ASSERT_THAT(pool, IsOk());
    std::vector<std::vector<TxPtr>> transactions(width);
    if (width > 1 && !pool->empty()) {
      // The same outpoint spent in two blocks that do not see each other.
      auto contested = take(*pool, 1);
      transactions[0].push_back(std::make_shared<DomainTransaction>(h.Spend(contested, 2, 100)));
      transactions[1].push_back(std::make_shared<DomainTransaction>(h.Spend(contested, 3, 200)));
      ++doubleSpends;
    }
    for (auto& blockTransactions : transactions) {
      for (int t = 0; t < 2 && !pool->empty(); ++t) {
        blockTransactions.push_back(
            std::make_shared<DomainTransaction>(h.Spend(take(*pool, 1), 2, 50)));
      }
    }
    auto blocks = h.BuildWide(transactions);
    ASSERT_THAT(blocks, IsOk()) << "step " << step;
    for (const auto& block : *blocks) {
      ASSERT_THAT(h.Insert(block), IsOk()) << "step " << step;
      inserted.push_back(block);
    }
  }
  EXPECT_GT(doubleSpends, 100);
  std::size_t merges = 0;
  for (const auto& block : inserted) merges += block.Header->DirectParents().size() > 1 ? 1u : 0u;
  EXPECT_GT(merges, 100u);

  auto set = h.VirtualUTXOSet();
  ASSERT_THAT(set, IsOk());
  auto oracle = h.ReplayOracle();
  ASSERT_THAT(oracle, IsOk());
  EXPECT_EQ(*set, *oracle);
  EXPECT_GT(set->size(), 500u);
  // Of each contested pair exactly one spend was accepted (a merged block's
  // coinbase is accepted only from the selected parent: not counted).
  std::size_t accepted = 0, rejected = 0;
  {
    auto chain = h.SelectedChain();
    ASSERT_THAT(chain, IsOk());
    chain->push_back(model::VirtualBlockHash());
    StagingArea stagingArea;
    for (const auto& blockHash : *chain) {
      auto data = h.Parts().acceptanceDataStore->Get(h.DB(), stagingArea, blockHash);
      ASSERT_THAT(data, IsOk());
      for (const auto& blockData : *data) {
        for (const auto& txData : blockData->TransactionAcceptanceData) {
          if (txData->Transaction->SubnetworkID == utils::subnetworks::SubnetworkIDCoinbase)
            continue;
          (txData->IsAccepted ? accepted : rejected) += 1;
        }
      }
    }
  }
  EXPECT_EQ(rejected, static_cast<std::size_t>(doubleSpends));
  EXPECT_GT(accepted, 1000u);

  // Events: one BlockAdded per block, in insertion order, each followed by
  // the change it made; replayed, the changes give the virtual's state.
  drained events = drain(*h.Events());
  ASSERT_EQ(events.blocksAdded.size(), inserted.size());
  for (std::size_t i = 0; i < inserted.size(); ++i) {
    EXPECT_EQ(hashOf(*events.blocksAdded[i]), hashOf(inserted[i])) << i;
  }
  EXPECT_EQ(events.kinds.find("BB"), std::string::npos);
  EXPECT_TRUE(events.lost.empty());
  UTXOMap replayed = *initialSet;
  std::vector<DomainHash> chain = *initialChain;
  for (const auto& change : events.changes) {
    ASSERT_NE(change->VirtualUTXODiff, nullptr);
    applyDiff(replayed, *change->VirtualUTXODiff);
    const auto& path = *change->VirtualSelectedParentChainChanges;
    for (const auto& removed : path.Removed) {
      ASSERT_FALSE(chain.empty());
      EXPECT_EQ(chain.back(), removed);
      chain.pop_back();
    }
    chain.insert(chain.end(), path.Added.begin(), path.Added.end());
  }
  EXPECT_EQ(replayed, *set);
  auto selectedChain = h.SelectedChain();
  ASSERT_THAT(selectedChain, IsOk());
  EXPECT_EQ(chain, *selectedChain);
  auto virtualParents = h.VirtualParents();
  ASSERT_THAT(virtualParents, IsOk());
  EXPECT_EQ(events.changes.back()->VirtualParents, *virtualParents);
  auto virtualDAAScore = h.Consensus().GetVirtualDAAScore();
  ASSERT_THAT(virtualDAAScore, IsOk());
  EXPECT_EQ(events.changes.back()->VirtualDAAScore, *virtualDAAScore);

  Harness other;
  other.Clock().Set(h.Clock().Now().UnixMilliseconds());
  for (const auto& block : testharness::AnotherTopologicalOrder(inserted, 24)) {
    ASSERT_THAT(other.Insert(testharness::AsReceived(block)), IsOk()) << hashOf(block).String();
  }
  auto tips = h.Tips();
  auto otherTips = other.Tips();
  ASSERT_THAT(tips, IsOk());
  ASSERT_THAT(otherTips, IsOk());
  EXPECT_EQ(sorted(*tips), sorted(*otherTips));
  auto otherParents = other.VirtualParents();
  ASSERT_THAT(otherParents, IsOk());
  EXPECT_EQ(sorted(*virtualParents), sorted(*otherParents));
  auto otherSet = other.VirtualUTXOSet();
  ASSERT_THAT(otherSet, IsOk());
  EXPECT_EQ(*set, *otherSet);
}

static_assert(
    std::is_same_v<decltype(externalapi::BlockAdded::Block), std::shared_ptr<const DomainBlock>>);

// The queue full: the insertion that produced the events is committed, so
// it still succeeds, and the consumers learn from the queue where events were
// dropped.
TEST(ConsensusEventsTest, AFullQueueNeitherFailsTheInsertionNorHidesTheGap) {
  HarnessOptions options;
  options.eventsCapacity = 2;
  Harness h(options);
  std::vector<DomainBlock> blocks;
  for (int i = 0; i < 3; ++i) {
    auto block = h.MineAndInsert();
    ASSERT_THAT(block, IsOk()) << i;
    blocks.push_back(*block);
  }
  for (const auto& block : blocks) {
    auto status = h.Status(hashOf(block));
    ASSERT_THAT(status, IsOk());
    EXPECT_EQ(*status, BlockStatus::StatusUTXOValid);
  }
  drained first = drain(*h.Events());
  EXPECT_EQ(first.kinds, "BV");
  ASSERT_EQ(first.blocksAdded.size(), 1u);
  EXPECT_EQ(hashOf(*first.blocksAdded[0]), hashOf(blocks[0]));
  EXPECT_EQ(h.Events()->PendingLostEvents(), 4u);

  auto fourth = h.MineAndInsert();
  ASSERT_THAT(fourth, IsOk());
  drained second = drain(*h.Events());
  EXPECT_EQ(second.kinds, "LB");
  EXPECT_EQ(second.lost, std::vector<std::uint64_t>{4});
  EXPECT_EQ(hashOf(*second.blocksAdded[0]), hashOf(*fourth));
  // The fourth block's own change found no room: reported with the next
  // event.
  EXPECT_EQ(h.Events()->PendingLostEvents(), 1u);
  EXPECT_EQ(h.Events()->LostEvents(), 5u);
}

// Blocks taken in without moving the virtual, as during initial download,
// then resolved with the database stopping at one write or another. A stop
// after the virtual moved (in the reversal of older diffs, or in the
// pruning point's step after the chunk) fails the resolution, and the queue
// must still say that the virtual changed: the change itself or an
// EventsLost. A stop before that leaves the queue empty.
TEST(ConsensusEventsTest, AResolutionThatFailsAfterMovingTheVirtualStillTellsTheConsumers) {
  Harness miner;
  std::vector<DomainBlock> chain;
  for (int i = 0; i < 6; ++i) {
    auto block = miner.MineAndInsert();
    ASSERT_THAT(block, IsOk()) << i;
    chain.push_back(*block);
  }
  auto describe = [](const util::errors::Result<std::vector<DomainHash>>& parents) {
    if (!parents.has_value()) return parents.error().Message();
    std::string out;
    for (const auto& hash : *parents) out += hash.String() + " ";
    return out;
  };
  int afterTheMove = 0;
  bool finished = false;
  for (int n = 1; n < 400 && !finished; ++n) {
    SCOPED_TRACE("stop at write " + std::to_string(n));
    std::shared_ptr<infrastructure::db::database::testfixtures::FaultyDatabase> faulty;
    HarnessOptions options;
    options.wrapDatabase =
        [&faulty](std::shared_ptr<infrastructure::db::database::Database> inner) {
          faulty = std::make_shared<infrastructure::db::database::testfixtures::FaultyDatabase>(
              std::move(inner));
          return faulty;
        };
    Harness h(options);
    h.Clock().Set(miner.Clock().Now().UnixMilliseconds());
    for (const auto& block : chain) {
      ASSERT_THAT(
          h.Consensus().ValidateAndInsertBlock(std::make_shared<const DomainBlock>(block), false),
          IsOk());
    }
    (void)drain(*h.Events());
    const std::string before = describe(h.VirtualParents());
    faulty->FailNthWrite(n);
    auto resolved = h.Consensus().ResolveVirtual({});
    faulty->FailNthWrite(0);
    const drained got = drain(*h.Events());
    if (resolved.has_value()) {
      finished = true;
      EXPECT_NE(got.kinds.find('V'), std::string::npos);
      continue;
    }
    if (describe(h.VirtualParents()) == before) {
      EXPECT_EQ(got.kinds, "");
    } else {
      ++afterTheMove;
      EXPECT_TRUE(got.kinds == "V" || got.kinds == "L") << got.kinds;
    }
  }
  EXPECT_TRUE(finished);
  EXPECT_GE(afterTheMove, 1);
}

TEST(ConsensusEventsTest, WithoutAQueueNothingIsPublishedAndNothingFails) {
  HarnessOptions options;
  options.withEvents = false;
  Harness h(options);
  for (int i = 0; i < 3; ++i) ASSERT_THAT(h.MineAndInsert(), IsOk()) << i;
  auto parents = h.VirtualParents();
  ASSERT_THAT(parents, IsOk());
  EXPECT_EQ(parents->size(), 1u);
}

// The event shares the inserted block, which the consensus never writes:
// a consumer reads it while the consensus goes on.
TEST(ConsensusEventsTest, BlockAddedCarriesTheInsertedBlockUntouched) {
  Harness h;
  for (int i = 0; i < 13; ++i) ASSERT_THAT(h.MineAndInsert(), IsOk());
  auto pool = h.Spendable();
  ASSERT_THAT(pool, IsOk());
  ASSERT_FALSE(pool->empty());
  auto built = h.BuildBlock({std::make_shared<DomainTransaction>(h.Spend({pool->front()}, 2, 9))});
  ASSERT_THAT(built, IsOk());
  (void)drain(*h.Events());
  auto block = std::make_shared<const DomainBlock>(testharness::AsReceived(*built));
  ASSERT_THAT(h.Consensus().ValidateAndInsertBlock(block, true), IsOk());
  ASSERT_THAT(h.MineAndInsert(), IsOk());
  drained events = drain(*h.Events());
  ASSERT_EQ(events.blocksAdded.size(), 2u);
  EXPECT_EQ(events.blocksAdded[0].get(), block.get());
  for (const auto& tx : block->Transactions) {
    EXPECT_EQ(tx->Fee, 0u);
    EXPECT_EQ(tx->Mass, 0u);
    for (const auto& in : tx->Inputs) EXPECT_EQ(in.UTXOEntry, nullptr);
  }
}

// What each kind of insertion publishes, and when an insertion with
// virtual resolution first brings a virtual that earlier insertions left
// behind up to date.
TEST(ConsensusEventsTest, InsertionKindsAndTheirEvents) {
  Harness h;
  ASSERT_THAT(h.MineAndInsert(), IsOk());
  (void)drain(*h.Events());

  // A header without resolution publishes nothing and leaves the virtual
  // current: its body with resolution publishes its own two events only.
  auto second = h.BuildBlock({});
  ASSERT_THAT(second, IsOk());
  auto header = std::make_shared<DomainBlock>();
  header->Header = second->Header;
  ASSERT_THAT(h.Consensus().ValidateAndInsertBlock(header, false), IsOk());
  auto status = h.Status(hashOf(*second));
  ASSERT_THAT(status, IsOk());
  EXPECT_EQ(*status, BlockStatus::StatusHeaderOnly);
  EXPECT_EQ(drain(*h.Events()).kinds, "");
  ASSERT_THAT(h.Insert(*second), IsOk());
  EXPECT_EQ(drain(*h.Events()).kinds, "BV");

  // A body without resolution publishes BlockAdded alone; the next
  // insertion with resolution first moves the virtual onto it.
  auto third = h.BuildBlock({});
  ASSERT_THAT(third, IsOk());
  ASSERT_THAT(h.Consensus().ValidateAndInsertBlock(std::make_shared<DomainBlock>(*third), false),
              IsOk());
  EXPECT_EQ(drain(*h.Events()).kinds, "B");
  auto parents = h.VirtualParents();
  ASSERT_THAT(parents, IsOk());
  EXPECT_EQ(*parents, std::vector<DomainHash>{hashOf(*second)});
  auto fourth = h.BuildBlock({});
  ASSERT_THAT(fourth, IsOk());
  ASSERT_THAT(h.Insert(*fourth), IsOk());
  drained events = drain(*h.Events());
  EXPECT_EQ(events.kinds, "VBV");
  ASSERT_EQ(events.changes.size(), 2u);
  EXPECT_EQ(events.changes[0]->VirtualParents, std::vector<DomainHash>{hashOf(*third)});
}

TEST(ConsensusBuildTest, BuildBlockWorksOnCopiesOfTheTransactions) {
  Harness h;
  for (int i = 0; i < 13; ++i) ASSERT_THAT(h.MineAndInsert(), IsOk());
  auto pool = h.Spendable();
  ASSERT_THAT(pool, IsOk());
  ASSERT_FALSE(pool->empty());
  auto tx = std::make_shared<DomainTransaction>(h.Spend({pool->front()}, 2, 100));
  const DomainTransaction before = *tx;

  auto block = h.BuildBlock({tx});
  ASSERT_THAT(block, IsOk());
  ASSERT_EQ(block->Transactions.size(), 2u);
  EXPECT_NE(block->Transactions[1].get(), tx.get());
  EXPECT_EQ(utils::consensushashing::TransactionID(*block->Transactions[1]),
            utils::consensushashing::TransactionID(before));
  EXPECT_EQ(block->Transactions[1]->Fee, 100u);
  // The caller's transaction, which a mempool may be reading meanwhile, is
  // as it was.
  EXPECT_EQ(tx->Fee, 0u);
  EXPECT_EQ(tx->Mass, 0u);
  EXPECT_EQ(tx->Inputs[0].UTXOEntry, nullptr);
  EXPECT_TRUE(tx->Equal(before));
}

TEST(ConsensusBuildTest, BuildBlockTemplateCarriesTheCoinbaseDataAndTheSyncState) {
  Harness h;
  const auto coinbaseData = h.CoinbaseData({7, 7});
  auto blockTemplate = h.Consensus().BuildBlockTemplate(coinbaseData, {});
  ASSERT_THAT(blockTemplate, IsOk());
  EXPECT_TRUE(blockTemplate->CoinbaseData->Equal(coinbaseData));
  EXPECT_FALSE(blockTemplate->IsNearlySynced);
  ASSERT_EQ(blockTemplate->Block->Transactions.size(), 1u);
  EXPECT_EQ(blockTemplate->Block->Transactions[0]->SubnetworkID,
            utils::subnetworks::SubnetworkIDCoinbase);

  ASSERT_THAT(h.MineAndInsert(), IsOk());
  blockTemplate = h.Consensus().BuildBlockTemplate(coinbaseData, {});
  ASSERT_THAT(blockTemplate, IsOk());
  EXPECT_TRUE(blockTemplate->IsNearlySynced);
}

TEST(ConsensusSyncTest, NearlySyncedFollowsTheSelectedTipsAgeByTheClock) {
  Harness h;
  // Only the genesis: never nearly synced, whatever the clock says.
  h.Clock().Set(h.Params().GenesisBlock->Header->TimeInMilliseconds());
  EXPECT_THAT(h.Consensus().IsNearlySynced(), util::testutil::HasValue(false));

  auto block = h.MineAndInsert();
  ASSERT_THAT(block, IsOk());
  const std::int64_t window = h.Parts().expectedDAAWindowDurationInMilliseconds;
  EXPECT_EQ(window, 1000 * h.Params().DifficultyAdjustmentWindowSize);
  const std::int64_t tipTime = block->Header->TimeInMilliseconds();
  struct Case {
    std::int64_t age;
    bool nearlySynced;
  };
  for (const Case c :
       {Case{0, true}, Case{window - 1, true}, Case{window, false}, Case{window + 1, false}}) {
    h.Clock().Set(tipTime + c.age);
    EXPECT_THAT(h.Consensus().IsNearlySynced(), util::testutil::HasValue(c.nearlySynced))
        << "age " << c.age;
  }
}

TEST(ConsensusTransactionTest, ValidateTransactionFillsEntriesAndFeeOrNamesTheMissingOutpoint) {
  Harness h;
  for (int i = 0; i < 13; ++i) ASSERT_THAT(h.MineAndInsert(), IsOk());
  auto pool = h.Spendable();
  ASSERT_THAT(pool, IsOk());
  ASSERT_FALSE(pool->empty());
  DomainTransaction tx = h.Spend({pool->front()}, 2, 150);
  h.Consensus().PopulateMass(tx);
  EXPECT_GT(tx.Mass, 0u);
  ASSERT_THAT(h.Consensus().ValidateTransactionAndPopulateWithConsensusData(tx), IsOk());
  EXPECT_EQ(tx.Fee, 150u);
  ASSERT_NE(tx.Inputs[0].UTXOEntry, nullptr);
  EXPECT_EQ(tx.Inputs[0].UTXOEntry->Amount(), pool->front().UTXOEntry->Amount());

  DomainTransaction missing = h.Spend({pool->front()}, 1, 150);
  missing.Inputs[0].PreviousOutpoint.Index = 77;
  missing.ID.Clear();
  auto result = h.Consensus().ValidateTransactionAndPopulateWithConsensusData(missing);
  ASSERT_FALSE(result.has_value());
  auto* detail = result.error().As<ruleerrors::ErrMissingTxOut>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->MissingOutpoints,
            std::vector<DomainOutpoint>{missing.Inputs[0].PreviousOutpoint});
}

// A rule of the header in context broken: the block is marked invalid and
// refused as such afterwards. Missing parents leave no trace.
TEST(ConsensusValidationTest, InvalidInContextIsMarkedMissingParentsAreNot) {
  Harness h;
  for (int i = 0; i < 12; ++i) ASSERT_THAT(h.MineAndInsert(), IsOk());
  auto built = h.BuildBlock({});
  ASSERT_THAT(built, IsOk());
  auto header = built->Header->ToMutable();
  header->SetTimeInMilliseconds(h.Params().GenesisBlock->Header->TimeInMilliseconds());
  DomainBlock tooOld = *built;
  tooOld.Header = header->ToImmutable();
  EXPECT_THAT(h.Insert(tooOld), ErrorIs(ruleerrors::ErrTimeTooOld()));
  auto status = h.Status(hashOf(tooOld));
  ASSERT_THAT(status, IsOk());
  EXPECT_EQ(*status, BlockStatus::StatusInvalid);
  EXPECT_THAT(h.Insert(tooOld), ErrorText("block " + hashOf(tooOld).String() +
                                          " is a known invalid block: ErrKnownInvalid"));

  // A block whose parent this instance has never seen.
  Harness other;
  other.Clock().Set(h.Clock().Now().UnixMilliseconds());
  auto orphan = h.BuildBlock({});
  ASSERT_THAT(orphan, IsOk());
  auto result = other.Insert(*orphan);
  ASSERT_FALSE(result.has_value());
  auto* missing = result.error().As<ruleerrors::ErrMissingParents>();
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->MissingParentHashes, orphan->Header->DirectParents());
  EXPECT_THAT(other.Status(hashOf(*orphan)), ErrorIs(database::ErrNotFound()));
}

TEST(ConsensusValidationTest, MalformedBlockObjectsAreErrors) {
  Harness h;
  auto noTransaction = std::make_shared<DomainBlock>(h.Params().GenesisBlock->Clone());
  noTransaction->Transactions.push_back(nullptr);
  struct Case {
    std::shared_ptr<const DomainBlock> block;
    std::string text;
  };
  for (const auto& c : {Case{nullptr, "no block was given"},
                        Case{std::make_shared<DomainBlock>(), "block has no header"},
                        Case{noTransaction, "block has a null transaction"}}) {
    EXPECT_THAT(h.Consensus().ValidateAndInsertBlock(c.block, true), ErrorText(c.text));
  }
  EXPECT_EQ(drain(*h.Events()).kinds, "");
}

TEST(ConsensusValidationTest, TheGenesisOfferedAgainIsRefused) {
  Harness h;
  EXPECT_THAT(h.Insert(h.Params().GenesisBlock->Clone()),
              ErrorText("Cannot add genesis to an initialized consensus: "
                        "ErrGenesisOnInitializedConsensus"));
}

// Blocks inserted without resolution are resolved in chunks, and the
// progress callback runs before the first chunk and every tenth after it.
TEST(ConsensusResolveTest, ResolveVirtualReportsProgressEveryTenChunks) {
  Harness miner;
  std::vector<DomainBlock> chain;
  for (int i = 0; i < 1005; ++i) {
    auto block = miner.MineAndInsert();
    ASSERT_THAT(block, IsOk()) << i;
    chain.push_back(*block);
  }
  HarnessOptions options;
  options.withEvents = false;
  Harness h(options);
  h.Clock().Set(miner.Clock().Now().UnixMilliseconds());
  for (const auto& block : chain) {
    ASSERT_THAT(h.Consensus().ValidateAndInsertBlock(std::make_shared<DomainBlock>(block), false),
                IsOk());
  }
  auto before = h.Consensus().GetVirtualDAAScore();
  ASSERT_THAT(before, IsOk());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  // The callback runs without the lock: it may query the instance.
  ASSERT_THAT(h.Consensus().ResolveVirtual([&](std::uint64_t start, std::uint64_t current) {
    reports.emplace_back(start, current);
    EXPECT_THAT(h.Consensus().GetVirtualDAAScore(), util::testutil::HasValue(current));
  }),
              IsOk());
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], std::make_pair(*before, *before));
  EXPECT_EQ(reports[1].first, *before);
  EXPECT_GT(reports[1].second, *before);
  auto parents = h.VirtualParents();
  ASSERT_THAT(parents, IsOk());
  EXPECT_EQ(*parents, std::vector<DomainHash>{hashOf(chain.back())});
  // Nothing left: one more call resolves nothing and reports once.
  reports.clear();
  ASSERT_THAT(h.Consensus().ResolveVirtual([&](std::uint64_t start, std::uint64_t current) {
    reports.emplace_back(start, current);
  }),
              IsOk());
  EXPECT_EQ(reports.size(), 1u);
  ASSERT_THAT(h.Consensus().ResolveVirtual(nullptr), IsOk());
}

// A block ground to a higher level gets its parents and GHOSTDAG data at
// every level up to its own, through the per-level managers and stores.
TEST(ConsensusValidationTest, AHigherLevelBlockIsColouredAtEachOfItsLevels) {
  Harness h;
  ASSERT_THAT(h.MineAndInsert(), IsOk());
  auto built = h.BuildBlock({});
  ASSERT_THAT(built, IsOk());
  auto ground = h.GrindLevel(*built, 3);
  ASSERT_TRUE(ground.has_value());
  ASSERT_THAT(h.Insert(*ground), IsOk());
  const DomainHash blockHash = hashOf(*ground);
  StagingArea stagingArea;
  for (std::size_t level = 0; level <= 4; ++level) {
    auto data = h.Parts().ghostdagDataStores[level]->Get(h.DB(), stagingArea, blockHash, false);
    if (level <= 3) {
      EXPECT_THAT(data, IsOk()) << "level " << level;
    } else {
      EXPECT_THAT(data, ErrorIs(database::ErrNotFound())) << "level " << level;
    }
  }
  EXPECT_THAT(h.Status(blockHash), util::testutil::HasValue(BlockStatus::StatusUTXOValid));
}

// Callers on several tasks: one inserts, one asks for templates and the
// virtual's state, one consumes the events. The lock serialises the first
// two; the consumer sees every block once, in order.
TEST(ConsensusConcurrencyTest, InsertionQueriesAndTheConsumerOnTheirOwnTasks) {
  Harness h;
  std::vector<DomainHash> consumed;
  std::thread consumer([&] {
    while (auto event = h.Events()->Receive()) {
      if (auto* added = std::get_if<std::shared_ptr<externalapi::BlockAdded>>(&*event)) {
        consumed.push_back(hashOf(*(*added)->Block));
      }
    }
  });
  std::atomic<bool> done{false};
  std::atomic<int> queryFailures{0};
  std::thread querier([&] {
    while (!done.load()) {
      if (!h.Consensus().GetVirtualDAAScore().has_value()) ++queryFailures;
      if (!h.Consensus().IsNearlySynced().has_value()) ++queryFailures;
      if (!h.Consensus().BuildBlockTemplate(h.CoinbaseData(), {}).has_value()) ++queryFailures;
    }
  });
  std::vector<DomainHash> inserted;
  for (int i = 0; i < 60; ++i) {
    auto block = h.MineAndInsert();
    if (!block.has_value()) {
      ADD_FAILURE() << "block " << i << ": " << block.error().Message();
      break;
    }
    inserted.push_back(hashOf(*block));
  }
  done.store(true);
  querier.join();
  h.Events()->Close();
  consumer.join();
  EXPECT_EQ(queryFailures.load(), 0);
  EXPECT_EQ(consumed, inserted);
}

}  // namespace
}  // namespace domain::consensus
