// The copy of one consensus into another, over two recording fakes: the
// order of the calls, the pages of the UTXO set, the duplicates of the
// missing-block list, the progress figures and the missing-block error.

#include "domain/sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "domain/consensusreference/testfixtures/fake_consensus.h"
#include "domain/log.h"
#include "infrastructure/logger/logger.h"
#include "infrastructure/logger/testfixtures/capture_writer.h"
#include "util/testutil/result_matchers.h"

namespace domain {
namespace {

namespace externalapi = consensus::model::externalapi;
namespace logger = infrastructure::logger;
using externalapi::DomainHash;
using testing::ElementsAre;
using testing::ElementsAreArray;
using util::errors::Result;
using util::testutil::ErrorText;
using util::testutil::IsOk;

// Puts the number in the first byte and leaves the rest zero, so different numbers give different
// hashes.
DomainHash hashOf(std::uint8_t b) {
  externalapi::HashArray bytes{};
  bytes[0] = b;
  return DomainHash(bytes);
}

// Reads back the number given to hashOf, which keeps the recorded calls short: hashOf(20) is
// written as "20".
std::string name(const DomainHash& hash) { return std::to_string(hash.ByteArray()[0]); }

// What both fakes share: the calls in order, and the block the syncer handed
// out last (a fake block carries no header to hash).
struct world {
  // One list for both fakes, so that the order between a call on the syncer and a call on the
  // syncee can be checked as well.
  std::vector<std::string> calls;
  // Names the inserted block correctly as long as the copy inserts each block before it fetches
  // the next one.
  DomainHash lastFetched;
};

// Plays a small graph: 1 is the pruning point, 2 and 3 lie above it, and 3, 4 and 5 are the tips,
// with 3 as the virtual's selected parent. Answers come from the public fields, which a test may
// change before the copy starts. Each override writes down its call first, so a call that then
// fails is still in the list.
class fakeSyncer : public consensusreference::testfixtures::FakeConsensus {
 public:
  explicit fakeSyncer(world& w) : w_(w) {}

  DomainHash pruningPoint = hashOf(1);
  DomainHash selectedParent = hashOf(3);
  std::vector<DomainHash> tips{hashOf(3), hashOf(4), hashOf(5)};
  // With the anticones below it makes the list 2, 3, 4, 4, 5: the 4 comes once for tip 4 and once
  // more for tip 5.
  std::vector<DomainHash> between{hashOf(2), hashOf(3)};
  // The anticone of the selected parent seen from each other tip.
  std::map<DomainHash, std::vector<DomainHash>> anticones{{hashOf(4), {hashOf(4)}},
                                                          {hashOf(5), {hashOf(4), hashOf(5)}}};
  // Hashes for which GetBlock succeeds without giving a block, the case that the copy has to turn
  // into its own error.
  std::set<DomainHash> lacking;
  // Fewer than a page by default, so the UTXO set is read with a single request.
  std::uint32_t utxoCount = 3;
  // The target of the progress estimate. Against the syncee's default reports, which start at 100,
  // it gives 0 and 50 percent.
  std::uint64_t virtualDAAScore = 200;

  Result<DomainHash> PruningPoint() override {
    w_.calls.push_back("syncer PruningPoint");
    return pruningPoint;
  }
  Result<externalapi::PruningPointProof> BuildPruningPointProof() override {
    w_.calls.push_back("syncer BuildPruningPointProof");
    return externalapi::PruningPointProof{};
  }
  Result<std::vector<BlockHeaderPtr>> PruningPointHeaders() override {
    w_.calls.push_back("syncer PruningPointHeaders");
    return std::vector<BlockHeaderPtr>{};
  }
  Result<Hashes> PruningPointAndItsAnticone() override {
    w_.calls.push_back("syncer PruningPointAndItsAnticone");
    return Hashes{pruningPoint};
  }
  // A lacking block leaves lastFetched as it was, since nothing was handed out.
  Result<std::optional<DomainBlock>> GetBlock(const DomainHash& hash) override {
    w_.calls.push_back("syncer GetBlock " + name(hash));
    if (lacking.count(hash) != 0) return std::optional<DomainBlock>{};
    w_.lastFetched = hash;
    return std::optional<DomainBlock>(DomainBlock{});
  }
  // Two hashes, so that the copy has to ask for positions 0 and 1 and the order of the window
  // shows in the calls.
  Result<Hashes> BlockDAAWindowHashes(const DomainHash& hash) override {
    w_.calls.push_back("syncer BlockDAAWindowHashes " + name(hash));
    return Hashes{hashOf(20), hashOf(21)};
  }
  Result<Hashes> TrustedBlockAssociatedGHOSTDAGDataBlockHashes(const DomainHash& hash) override {
    w_.calls.push_back("syncer TrustedBlockAssociatedGHOSTDAGDataBlockHashes " + name(hash));
    return Hashes{hashOf(30)};
  }
  // Records all three arguments, which ties each header request to its trusted block, its window
  // block and its position.
  Result<externalapi::TrustedDataDataDAAHeader> TrustedDataDataDAAHeader(
      const DomainHash& trusted, const DomainHash& daaBlock, std::uint64_t index) override {
    w_.calls.push_back("syncer TrustedDataDataDAAHeader " + name(trusted) + " " + name(daaBlock) +
                       " " + std::to_string(index));
    return externalapi::TrustedDataDataDAAHeader{};
  }
  // Returns a null pointer as the data. The syncee fake looks at the hash paired with it and does
  // not read the data.
  Result<BlockGHOSTDAGDataPtr> TrustedGHOSTDAGData(const DomainHash& hash) override {
    w_.calls.push_back("syncer TrustedGHOSTDAGData " + name(hash));
    return BlockGHOSTDAGDataPtr{};
  }
  Result<DomainHash> GetVirtualSelectedParent() override {
    w_.calls.push_back("syncer GetVirtualSelectedParent");
    return selectedParent;
  }
  // Writes "max" for the unlimited request and "?" for any other limit, so a changed limit shows
  // up as a differing line. The bounds are recorded but do not affect the answer.
  Result<HashesBetween> GetHashesBetween(const DomainHash& low, const DomainHash& high,
                                         std::uint64_t maxBlocks) override {
    w_.calls.push_back("syncer GetHashesBetween " + name(low) + " " + name(high) +
                       (maxBlocks == std::numeric_limits<std::uint64_t>::max() ? " max" : " ?"));
    return HashesBetween{between, high};
  }
  Result<Hashes> Tips() override {
    w_.calls.push_back("syncer Tips");
    return tips;
  }
  // Looks up by the context tip alone. A tip without an entry gets an empty list, because the
  // map's index operator creates one.
  Result<Hashes> GetAnticone(const DomainHash& block, const DomainHash& context,
                             std::uint64_t maxBlocks) override {
    w_.calls.push_back("syncer GetAnticone " + name(block) + " " + name(context) + " " +
                       std::to_string(maxBlocks));
    return anticones[context];
  }
  // The set is one transaction's outputs numbered from 0 to utxoCount - 1, which makes an
  // outpoint's index its position in the set.
  Result<UTXOPairs> GetPruningPointUTXOs(const DomainHash& expected,
                                         const std::optional<DomainOutpoint>& from,
                                         std::int64_t limit) override {
    // Continues after the given outpoint: index 99999 starts the next page at 100000. Starting at
    // the same index would repeat an entry on each page.
    const std::uint32_t start = from ? from->Index + 1 : 0;
    w_.calls.push_back("syncer GetPruningPointUTXOs " + name(expected) + " " +
                       (from ? std::to_string(from->Index) : "none") + " " + std::to_string(limit));
    UTXOPairs page;
    // Stops at the limit or at the end of the set, whichever comes first. A start at utxoCount
    // gives an empty page.
    for (std::uint32_t i = start; i < utxoCount && page.size() < static_cast<std::size_t>(limit);
         ++i) {
      // The entries are null because the tests count the pairs and look at the outpoints.
      page.push_back({DomainOutpoint{externalapi::DomainTransactionID(hashOf(9)), i}, nullptr});
    }
    return page;
  }
  Result<std::uint64_t> GetVirtualDAAScore() override {
    w_.calls.push_back("syncer GetVirtualDAAScore");
    return virtualDAAScore;
  }

 private:
  world& w_;
};

// Accepts what it is given and remembers it. Both ways of inserting a block add to one set, and
// GetBlockInfo answers from that set, so a block inserted earlier in the copy is reported as
// existing later, as the skipping of duplicates requires.
class fakeSyncee : public consensusreference::testfixtures::FakeConsensus {
 public:
  explicit fakeSyncee(world& w) : w_(w) {}

  // May be filled before the copy to play a syncee that already holds some blocks.
  std::set<DomainHash> has;
  // One size for each appended page, in order of arrival.
  std::vector<std::size_t> pageSizes;
  // The (start, current) pairs ResolveVirtual reports.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress{{100, 100}, {100, 150}};
  // When set, it is returned by ValidateAndInsertBlock, but not by the insertion with trusted
  // data, so the copy gets past its trusted phase before failing.
  std::optional<util::errors::Error> insertError;

  Result<void> ApplyPruningPointProof(const externalapi::PruningPointProof&) override {
    w_.calls.push_back("syncee ApplyPruningPointProof");
    return util::errors::Ok();
  }
  Result<void> ImportPruningPoints(const std::vector<BlockHeaderPtr>&) override {
    w_.calls.push_back("syncee ImportPruningPoints");
    return util::errors::Ok();
  }
  // Puts the sizes and flags into the line, so the expected list checks the collected data too.
  // The GHOSTDAG hash is printed when there is exactly one entry; any other count gives "?".
  Result<void> ValidateAndInsertBlockWithTrustedData(const BlockWithTrustedData& block,
                                                     bool validateUTXO) override {
    w_.calls.push_back("syncee ValidateAndInsertBlockWithTrustedData " + name(w_.lastFetched) +
                       " window " + std::to_string(block.DAAWindow.size()) + " ghostdag " +
                       (block.GHOSTDAGData.size() == 1 ? name(block.GHOSTDAGData[0]->Hash) : "?") +
                       (validateUTXO ? " utxo" : " no-utxo"));
    has.insert(w_.lastFetched);
    return util::errors::Ok();
  }
  Result<BlockInfo> GetBlockInfo(const DomainHash& hash) override {
    w_.calls.push_back("syncee GetBlockInfo " + name(hash));
    BlockInfo info;
    info.Exists = has.count(hash) != 0;
    return info;
  }
  // The block pointer is ignored and the name comes from the last fetch. On an injected error the
  // call is already recorded, but the block does not join the set.
  Result<void> ValidateAndInsertBlock(std::shared_ptr<const DomainBlock>,
                                      bool updateVirtual) override {
    w_.calls.push_back("syncee ValidateAndInsertBlock " + name(w_.lastFetched) +
                       (updateVirtual ? " update" : " no-update"));
    if (insertError) return *insertError;
    has.insert(w_.lastFetched);
    return util::errors::Ok();
  }
  Result<void> AppendImportedPruningPointUTXOs(const UTXOPairs& pairs) override {
    w_.calls.push_back("syncee AppendImportedPruningPointUTXOs " + std::to_string(pairs.size()));
    pageSizes.push_back(pairs.size());
    return util::errors::Ok();
  }
  Result<void> ValidateAndInsertImportedPruningPoint(const DomainHash& hash) override {
    w_.calls.push_back("syncee ValidateAndInsertImportedPruningPoint " + name(hash));
    return util::errors::Ok();
  }
  // Writes "empty" when the script version is 0 and the script, the extra data and the transaction
  // list are all empty; anything else is marked "?".
  Result<DomainBlock> BuildBlock(const DomainCoinbaseData& coinbase,
                                 const Transactions& transactions) override {
    const bool empty = coinbase.ScriptPublicKey.Version == 0 &&
                       coinbase.ScriptPublicKey.Script.empty() && coinbase.ExtraData.empty() &&
                       transactions.empty();
    w_.calls.push_back(std::string("syncee BuildBlock") + (empty ? " empty" : " ?"));
    return DomainBlock{};
  }
  // Runs the callback on the caller's stack before it returns, which suits a callback that refers
  // to local variables of the copy.
  Result<void> ResolveVirtual(const ResolveVirtualProgressCallback& callback) override {
    w_.calls.push_back("syncee ResolveVirtual");
    for (const auto& [start, current] : progress) callback(start, current);
    return util::errors::Ok();
  }

 private:
  world& w_;
};

// Compares the full list of calls, so an added, dropped or reordered operation fails the test even
// if the copy still succeeds.
TEST(SyncConsensusesTest, CallsInOrderAndSkipsWhatTheSynceeHas) {
  world w;
  fakeSyncer syncer(w);
  fakeSyncee syncee(w);
  ASSERT_THAT(syncConsensuses(syncer, syncee), IsOk());
  EXPECT_THAT(w.calls,
              ElementsAreArray(std::vector<std::string>{
                  "syncer BuildPruningPointProof",
                  "syncee ApplyPruningPointProof",
                  "syncer PruningPointHeaders",
                  "syncee ImportPruningPoints",
                  "syncer PruningPointAndItsAnticone",
                  "syncer GetBlock 1",
                  "syncer BlockDAAWindowHashes 1",
                  "syncer TrustedBlockAssociatedGHOSTDAGDataBlockHashes 1",
                  "syncer TrustedDataDataDAAHeader 1 20 0",
                  "syncer TrustedDataDataDAAHeader 1 21 1",
                  "syncer TrustedGHOSTDAGData 30",
                  "syncee ValidateAndInsertBlockWithTrustedData 1 window 2 ghostdag 30 no-utxo",
                  "syncer GetVirtualSelectedParent",
                  "syncer PruningPoint",
                  "syncer GetHashesBetween 1 3 max",
                  "syncer Tips",
                  "syncer GetAnticone 3 4 0",
                  "syncer GetAnticone 3 5 0",
                  // The list is 2 3 4 4 5: the second 4 is skipped before
                  // any fetch.
                  "syncee GetBlockInfo 2",
                  "syncer GetBlock 2",
                  "syncee ValidateAndInsertBlock 2 no-update",
                  "syncee GetBlockInfo 3",
                  "syncer GetBlock 3",
                  "syncee ValidateAndInsertBlock 3 no-update",
                  "syncee GetBlockInfo 4",
                  "syncer GetBlock 4",
                  "syncee ValidateAndInsertBlock 4 no-update",
                  "syncee GetBlockInfo 4",
                  "syncee GetBlockInfo 5",
                  "syncer GetBlock 5",
                  "syncee ValidateAndInsertBlock 5 no-update",
                  "syncer PruningPoint",
                  "syncer GetPruningPointUTXOs 1 none 100000",
                  "syncee AppendImportedPruningPointUTXOs 3",
                  "syncee ValidateAndInsertImportedPruningPoint 1",
                  "syncee BuildBlock empty",
                  "syncer GetVirtualDAAScore",
                  "syncee ResolveVirtual",
              }));
}

// The pages of the pruning point's UTXO set: a full page asks for one more,
// an empty page ends, a short one is the last.
TEST(SyncConsensusesTest, UTXOPages) {
  // The asked column holds the outpoint index each request continues from, or "none" for the first
  // one. Indexes start at 0, so a first full page of 100,000 entries ends at 99999.
  struct testCase {
    std::uint32_t utxoCount;
    std::vector<std::size_t> appended;
    std::vector<std::string> asked;
  };
  const std::vector<testCase> cases{
      {0, {}, {"none"}},
      {99'999, {99'999}, {"none"}},
      {100'000, {100'000}, {"none", "99999"}},
      {200'001, {100'000, 100'000, 1}, {"none", "99999", "199999"}},
  };
  for (const auto& c : cases) {
    world w;
    fakeSyncer syncer(w);
    fakeSyncee syncee(w);
    syncer.utxoCount = c.utxoCount;
    ASSERT_THAT(syncConsensuses(syncer, syncee), IsOk()) << c.utxoCount;
    EXPECT_EQ(syncee.pageSizes, c.appended) << c.utxoCount;
    std::vector<std::string> asked;
    // Names pruning point 1 as well, so a request for any other block would not be counted and the
    // comparison below would fail.
    const std::string call = "syncer GetPruningPointUTXOs 1 ";
    for (const auto& line : w.calls) {
      if (line.rfind(call, 0) == 0) {
        // Cuts the fixed start of the line and its last 7 characters, which are the space and the
        // six digits of the page size. From "1 99999 100000" the part "99999" remains. A page size
        // with another number of digits would need another length here.
        asked.push_back(line.substr(call.size(), line.size() - call.size() - 7));
      }
    }
    EXPECT_EQ(asked, c.asked) << c.utxoCount;
  }
}

// Covers both places where a block is fetched: 1 is missing while the trusted blocks are copied,
// and 4 while the blocks above are. The failed fetch must be the last call recorded, which shows
// that neither fake was used after it.
TEST(SyncConsensusesTest, AMissingBlockOfTheSyncerStopsTheCopy) {
  struct testCase {
    std::uint8_t lacking;
    std::string lastCall;
  };
  for (const testCase& c : {testCase{1, "syncer GetBlock 1"}, testCase{4, "syncer GetBlock 4"}}) {
    world w;
    fakeSyncer syncer(w);
    fakeSyncee syncee(w);
    syncer.lacking.insert(hashOf(c.lacking));
    EXPECT_THAT(syncConsensuses(syncer, syncee),
                ErrorText("block " + hashOf(c.lacking).String() + " is missing"));
    EXPECT_EQ(w.calls.back(), c.lastCall);
  }
}

// Block 2 is the first one inserted without trusted data, so the copy must end there, with the
// text of the error left as it is.
TEST(SyncConsensusesTest, AnInsertionErrorIsReturnedUnchanged) {
  world w;
  fakeSyncer syncer(w);
  fakeSyncee syncee(w);
  syncee.insertError = util::errors::Error::New("bad block");
  EXPECT_THAT(syncConsensuses(syncer, syncee), ErrorText("bad block"));
  EXPECT_EQ(w.calls.back(), "syncee ValidateAndInsertBlock 2 no-update");
}

// Covers truncation, where 1 of 3 gives 33, and a score beyond the target, where 200 of 100 gives
// 200 since there is no cap at 100. The remaining rows make the unsigned differences wrap or leave
// the range of int.
TEST(SyncConsensusesTest, ResolveProgressPercent) {
  struct testCase {
    std::uint64_t start, current, target;
    int percent;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::vector<testCase> cases{
      {100, 100, 100, 100},  // target equals the start
      {100, 100, 200, 0},
      {100, 150, 200, 50},
      {100, 199, 200, 99},
      {100, 200, 200, 100},
      {0, 1, 3, 33},
      {100, 300, 200, 200},
      // Out of int's range: clamped rather than converted.
      {0, max, 1, std::numeric_limits<int>::max()},
      // A current score below the start wraps to a huge quotient.
      {100, 99, 200, std::numeric_limits<int>::max()},
      // A target below the start wraps the other way: a quotient near 0.
      {100, 150, 99, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveProgressPercent(c.start, c.current, c.target), c.percent)
        << c.start << " " << c.current << " " << c.target;
  }
}

// The process-wide log runs once per process, so this test owns the process
// it runs in (ctest starts one per test).
TEST(SyncConsensusesLogTest, ProgressLines) {
  // Shared with the writer that is handed over to the backend, so the lines stay readable here.
  auto lines = std::make_shared<std::vector<std::string>>();
  auto& backend = logger::BackendLog();
  // The writer's own level and the subsystem's level set below both have to let info lines through
  // for the progress to be captured.
  ASSERT_TRUE(backend.AddLogWriter(std::make_unique<logger::testfixtures::CaptureWriter>(lines),
                                   logger::LevelInfo));
  ASSERT_TRUE(backend.Run());
  log().SetLevel(logger::LevelInfo);

  world w;
  fakeSyncer syncer(w);
  fakeSyncee syncee(w);
  // Five positions, the fourth a duplicate: 20, 40 and 80; the skipped
  // position logs nothing and the last never reports 100.
  syncee.progress = {{100, 100}, {100, 150}, {100, 200}};
  ASSERT_THAT(syncConsensuses(syncer, syncee), IsOk());
  // Closed before the lines are read, so that the list is complete and no longer written to.
  backend.Close();
  // The logger outlives this test, so its output is turned off again.
  log().SetLevel(logger::LevelOff);

  std::vector<std::string> bodies;
  // Drops the 24 characters in front of the level tag, which differ from run to run. The
  // comparison then starts at "[INF]".
  for (const auto& line : *lines) bodies.push_back(line.substr(24));
  EXPECT_THAT(bodies, ElementsAre("[INF] DOMN: Processed 20% of the blocks\n",
                                  "[INF] DOMN: Processed 40% of the blocks\n",
                                  "[INF] DOMN: Processed 80% of the blocks\n",
                                  "[INF] DOMN: Resolving virtual. Estimated progress: 0%\n",
                                  "[INF] DOMN: Resolving virtual. Estimated progress: 50%\n",
                                  "[INF] DOMN: Resolving virtual. Estimated progress: 100%\n",
                                  "[INF] DOMN: Resolved virtual\n"));
}

}  // namespace
}  // namespace domain
