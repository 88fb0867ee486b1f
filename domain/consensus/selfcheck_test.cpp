// The start-up check of a consensus on a real folder: closed, changed, and
// opened again through the factory after a stop without a close or a
// repair. A damaged consensus refuses to start with an error that says so
// and how to start over; a healthy one starts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "domain/consensus/consensus_impl.h"
#include "domain/consensus/database/database.h"
#include "domain/consensus/testharness/harness.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "infrastructure/db/database/ldb/leveldb.h"
#include "infrastructure/db/database/testfixtures/testfixtures.h"
#include "util/staging/staging.h"
#include "util/testutil/result_matchers.h"
#include "util/testutil/temp_dir.h"

namespace domain::consensus {
namespace {

namespace fs = std::filesystem;
using testharness::Backing;
using testharness::Harness;
using testharness::HarnessOptions;
using util::testutil::IsOk;

constexpr const char* kRefusal =
    "the consensus database is damaged and cannot be used; start over with a fresh database "
    "(--reset-db) and let the node sync again: ";

class SelfCheckTest : public ::testing::Test {
 protected:
  HarnessOptions options() {
    HarnessOptions o;
    o.backing = Backing::kTempFolder;
    o.databaseFolder = dir_.Path() + "/db";
    o.withEvents = false;
    o.databaseWarnings = [this](const std::string& line) { warnings_.push_back(line); };
    return o;
  }

  // A chain with spends and a side block, closed.
  void mine(int blocks) {
    auto h = Harness::Open(options());
    ASSERT_THAT(h, IsOk());
    for (int i = 0; i < blocks; ++i) {
      auto spendable = (*h)->Spendable();
      ASSERT_THAT(spendable, IsOk());
      std::vector<std::shared_ptr<DomainTransaction>> txs;
      if (spendable->size() >= 2) {
        txs.push_back(std::make_shared<DomainTransaction>(
            (*h)->Spend({(*spendable)[0], (*spendable)[1]}, 3, 1000)));
      }
      if (i % 7 == 3) {
        auto wide = (*h)->BuildWide({txs, {}});
        ASSERT_THAT(wide, IsOk());
        for (const auto& block : *wide) ASSERT_THAT((*h)->Insert(block), IsOk());
      } else {
        ASSERT_THAT((*h)->MineAndInsert(txs), IsOk()) << i;
      }
    }
    ASSERT_THAT((*h)->Close(), IsOk());
  }

  // What a kill leaves behind: the folder as an open database has it.
  void markUncleanStop() { std::ofstream(dir_.Path() + "/db/IN-USE") << "open\n"; }

  util::testutil::TempDir dir_{"qel-selfcheck"};
  std::vector<std::string> warnings_;
};

TEST_F(SelfCheckTest, AHealthyConsensusStartsAfterAnyStop) {
  mine(30);
  for (bool unclean : {false, true}) {
    SCOPED_TRACE(unclean ? "without a close" : "after a close");
    if (unclean) markUncleanStop();
    auto h = Harness::Open(options());
    ASSERT_THAT(h, IsOk());
    EXPECT_THAT((*h)->CheckStoredState(), IsOk());
    ASSERT_THAT((*h)->MineAndInsert(), IsOk());
    ASSERT_THAT((*h)->Close(), IsOk());
  }
  EXPECT_TRUE(warnings_.empty());
}

// Each change leaves a database that opens without a word from LevelDB but
// no longer agrees with itself.
TEST_F(SelfCheckTest, ADamagedConsensusRefusesToStart) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> change;
    const char* says;
  };
  const auto commit = [](Harness& h, StagingArea& area) {
    ASSERT_THAT(util::staging::CommitAllChanges(h.DB(), area), IsOk());
  };
  const Case cases[] = {
      {"an output missing from the virtual UTXO set",
       [&](Harness& h) {
         auto spendable = h.Spendable();
         ASSERT_THAT(spendable, IsOk());
         ASSERT_FALSE(spendable->empty());
         utils::utxo::UTXOMap removed{{spendable->front().Outpoint, spendable->front().UTXOEntry}};
         auto diff = utils::utxo::NewUTXODiffFromCollections(
             utils::utxo::NewUTXOCollection(), utils::utxo::NewUTXOCollection(removed));
         ASSERT_THAT(diff, IsOk());
         StagingArea area;
         h.Parts().consensusStateStore->StageVirtualUTXODiff(area, *diff);
         commit(h, area);
       },
       "the virtual UTXO set hashes to "},
      {"an output added to the pruning point UTXO set",
       [&](Harness& h) {
         utils::utxo::UTXOMap added{
             {model::externalapi::DomainOutpoint{model::externalapi::DomainTransactionID{}, 7},
              utils::utxo::NewUTXOEntry(5000, h.WalletScript(), false, 1)}};
         auto diff = utils::utxo::NewUTXODiffFromCollections(utils::utxo::NewUTXOCollection(added),
                                                             utils::utxo::NewUTXOCollection());
         ASSERT_THAT(diff, IsOk());
         ASSERT_THAT(h.Parts().pruningStore->UpdatePruningPointUTXOSet(h.DB(), **diff), IsOk());
       },
       "the UTXO set of pruning point "},
      {"a block gone behind its count",
       [&](Harness& h) {
         auto chain = h.SelectedChain();
         ASSERT_THAT(chain, IsOk());
         const std::uint8_t prefix = 0;
         const auto bucket = database::MakeBucket(std::span<const std::uint8_t>(&prefix, 1))
                                 ->Bucket(infrastructure::db::database::AsBytes("blocks"));
         const std::vector<std::uint8_t> hash = (*chain)[chain->size() / 2].ByteSlice();
         ASSERT_THAT(h.DB().Delete(*bucket->Key(hash)), IsOk());
       },
       "the database holds "},
      {"the tips set back to the genesis",
       [&](Harness& h) {
         StagingArea area;
         h.Parts().consensusStateStore->StageTips(area, {h.GenesisHash()});
         commit(h, area);
       },
       "has a child with a body"},
      {"a tip dropped",
       [&](Harness& h) {
         auto tips = h.Tips();
         ASSERT_THAT(tips, IsOk());
         auto chain = h.SelectedChain();
         ASSERT_THAT(chain, IsOk());
         // The tips without the selected tip, which has no child.
         std::vector<DomainHash> fewer;
         for (const auto& tip : *tips) {
           if (tip != chain->back()) fewer.push_back(tip);
         }
         StagingArea area;
         h.Parts().consensusStateStore->StageTips(area, fewer);
         commit(h, area);
       },
       "but is not a tip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.Path() + "/db");
    mine(30);
    {
      auto h = Harness::Open(options());
      ASSERT_THAT(h, IsOk());
      c.change(**h);
      ASSERT_THAT((*h)->Close(), IsOk());
    }
    // A clean stop trusts the data; a stop without a close checks it.
    markUncleanStop();
    auto refused = Harness::Open(options());
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().Message(), ::testing::StartsWith(kRefusal));
    EXPECT_THAT(refused.error().Message(), ::testing::HasSubstr(c.says));
    // And again at the next start: the refusal lasts until the folder is
    // reset.
    auto again = Harness::Open(options());
    ASSERT_FALSE(again.has_value());
    EXPECT_THAT(again.error().Message(), ::testing::StartsWith(kRefusal));
  }
  EXPECT_TRUE(warnings_.empty());
}

// A table file gone: LevelDB repairs what is left, and the consensus, which
// lost blocks, refuses to start instead of serving a hole; the damaged files
// stay for the operator.
TEST_F(SelfCheckTest, ADeletedTableIsRefusedAfterTheRepair) {
  // The second open turns the first round's log into a table; the second
  // round stays in the log.
  mine(20);
  mine(20);
  const auto tables =
      infrastructure::db::database::testfixtures::FilesEndingIn(dir_.Path() + "/db", ".ldb");
  ASSERT_FALSE(tables.empty());
  std::string largest = tables.front();
  for (const auto& table : tables) {
    if (fs::file_size(table) > fs::file_size(largest)) largest = table;
  }
  fs::remove(largest);

  auto refused = Harness::Open(options());
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), ::testing::StartsWith(kRefusal));
  ASSERT_EQ(warnings_.size(), 3u);
  EXPECT_THAT(warnings_[0], ::testing::StartsWith("LevelDB corruption detected for path "));
  EXPECT_TRUE(fs::exists(dir_.Path() + "/db/lost"));
  bool kept = false;
  for (const auto& entry : fs::directory_iterator(dir_.Path() + "/db/lost")) {
    if (entry.path().filename().string().rfind("before-repair-", 0) == 0) kept = true;
  }
  EXPECT_TRUE(kept);
  // Refused again at the next start, until the folder is reset.
  auto again = Harness::Open(options());
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error().Message(), ::testing::StartsWith(kRefusal));
}

}  // namespace
}  // namespace domain::consensus
