/*
 * Checks the consensus read queries against answers worked out independently from generated DAGs
 * and linear chains. One fixture records the parents of each block it inserts and derives full
 * pasts from them, and the expected sync ranges and anticones are set differences and filters over
 * those pasts. Other tests page through ranges and UTXOs the way a client does, narrow locators
 * between two nodes, and compare error texts for unknown, header-only and invalid blocks. Blocks
 * have to be inserted into the harness and recorded in the fixture together, or the two sides stop
 * describing the same DAG.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <unordered_map>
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
using ::testing::StartsWith;
using util::testutil::ErrorIs;
using util::testutil::ErrorText;
using util::testutil::HasValue;
using util::testutil::IsOk;

DomainHash hashOf(const DomainBlock& block) { return utils::consensushashing::BlockHash(block); }

// "[h1 h2 ...]", as the messages print hash lists.
std::string listed(const std::vector<DomainHash>& hashes) {
  std::string out;
  // The separator is chosen by whether anything has been written yet, which leaves the first hash
  // without a leading space.
  for (const auto& hash : hashes) out += (out.empty() ? "" : " ") + hash.String();
  return "[" + out + "]";
}

// Turning a list into a set drops order and duplicates, so tests that care about either check them
// separately.
std::set<DomainHash> asSet(const std::vector<DomainHash>& hashes) {
  return {hashes.begin(), hashes.end()};
}

// Drops the value and keeps the error, so that queries with different result types fit in one
// table of cases.
util::errors::Result<void> asVoid(const auto& result) {
  if (result.has_value()) return {};
  return result.error();
}

// A harness DAG with its parents kept beside it, and the pasts they give:
// the oracle the queries are checked against.
struct dagFixture {
  Harness h;
  // In order of insertion and without the genesis, which appears only in the parents map.
  std::vector<DomainBlock> blocks;
  // Needs an entry for each block reachable from a queried one, because past() looks parents up
  // with at(), which throws for an unknown key.
  std::unordered_map<DomainHash, std::vector<DomainHash>> parents;
  // A cache filled by past(). An entry does not contain the block it belongs to, and it stays
  // valid as the DAG grows, because a block's past is fixed by its parents.
  std::unordered_map<DomainHash, std::set<DomainHash>> pasts;
  // Blocks built beside another on the same virtual, any of which may end
  // up off the selected chain.
  std::vector<DomainHash> siblings;

  // `steps` steps of one to three blocks built on the same virtual.
  explicit dagFixture(int steps) {
    // The genesis has no parents. This entry is what ends the recursion in past().
    parents[h.GenesisHash()] = {};
    for (int step = 0; step < steps; ++step) {
      // The widths run 1, 2, 3, 2, 3, 1, 3, 1, 2 and then repeat: step 4 gives (28 + 1) % 3 = 2,
      // so three blocks. The step / 3 term shifts the cycle every three steps. Nine steps make 18
      // blocks, so 60 steps make 120.
      const std::size_t width = 1 + static_cast<std::size_t>((step * 7 + step / 3) % 3);
      // Only the number of lists matters here: one block per list, each list empty. All blocks of
      // a step are built before any is inserted, so none of them can have another as a parent.
      auto built = h.BuildWide(std::vector<std::vector<std::shared_ptr<DomainTransaction>>>(width));
      QEL_CHECK(built.has_value(), "build");
      for (const auto& block : *built) {
        QEL_CHECK(h.Insert(block).has_value(), "insert");
        add(block);
        // All blocks of a wide step are recorded, including one that ends up on the selected
        // chain. Blocks of one step lie next to each other in the list.
        if (width > 1) siblings.push_back(hashOf(block));
      }
    }
  }

  // To be called for each block a test inserts by itself; otherwise the oracle does not know the
  // block.
  void add(const DomainBlock& block) {
    blocks.push_back(block);
    parents[hashOf(block)] = block.Header->DirectParents();
  }

  // Collects each parent together with that parent's own past, recursively, and remembers the
  // result. For a block on b and c, both on the genesis, this gives b, c and the genesis once,
  // since the set merges what the two branches share.
  const std::set<DomainHash>& past(const DomainHash& blockHash) {
    auto found = pasts.find(blockHash);
    if (found != pasts.end()) return found->second;
    std::set<DomainHash> all;
    for (const auto& parent : parents.at(blockHash)) {
      all.insert(parent);
      // The recursion may add entries to the map, but references to elements of an unordered_map
      // survive insertion and rehashing, so this one and those already returned to callers stay
      // valid.
      const auto& parentPast = past(parent);
      all.insert(parentPast.begin(), parentPast.end());
    }
    return pasts[blockHash] = std::move(all);
  }

  std::set<DomainHash> pastAndSelf(const DomainHash& blockHash) {
    // Plain auto makes a copy. Inserting through a reference would put the block into its own
    // cached past.
    auto all = past(blockHash);
    all.insert(blockHash);
    return all;
  }

  // Every parent inside the list comes before its child.
  bool topological(const std::vector<DomainHash>& hashes) {
    // Positions are recorded in a first pass, so that a parent standing after its child is seen as
    // well. With a child at 0 and its parent at 1, the check for the child finds 1 >= 0 and fails.
    std::unordered_map<DomainHash, std::size_t> position;
    for (std::size_t i = 0; i < hashes.size(); ++i) position[hashes[i]] = i;
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      for (const auto& parent : parents.at(hashes[i])) {
        auto found = position.find(parent);
        // A parent outside the list does not count, since a range starts above blocks it leaves
        // out.
        if (found != position.end() && found->second >= i) return false;
      }
    }
    return true;
  }

  // Asks the consensus afresh on each call, so the answer may change once more blocks are
  // inserted.
  DomainHash tip() { return h.Consensus().GetVirtualSelectedParent().value(); }
  std::uint64_t blueScore(const DomainHash& blockHash) {
    return h.Consensus().GetBlockInfo(blockHash).value().BlueScore;
  }
};

// Every pair of a sample of blocks where the walk is defined: the answer
// is exactly the high block's past and itself less the low block's, in an
// order where parents come first, and it ends at the high block.
TEST(ConsensusQueriesTest, HashesBetweenIsTheAntiPastInTopologicalOrder) {
  dagFixture d(60);
  auto& c = d.h.Consensus();
  std::vector<DomainHash> sample{d.h.GenesisHash(), d.tip()};
  // 120 blocks taken nine apart add 14 hashes to the genesis and the tip, which keeps the number
  // of pairs small.
  for (std::size_t i = 0; i < d.blocks.size(); i += 9) sample.push_back(hashOf(d.blocks[i]));
  // Runs of siblings, so that some pairs lie in each other's anticone.
  for (std::size_t i = 0; i + 1 < d.siblings.size(); i += 12) {
    sample.push_back(d.siblings[i]);
    sample.push_back(d.siblings[i + 1]);
  }
  // Count the pairs compared and those whose low block is outside the high block's past, so that
  // the test cannot pass by skipping nearly everything.
  int checked = 0, offChainLows = 0;
  for (const auto& low : sample) {
    for (const auto& high : sample) {
      // Equal ends are tested on their own below, and a high block in the low block's past would
      // have the walk run backwards.
      if (low == high || d.past(low).contains(high)) continue;
      const bool inPast = d.past(high).contains(low);
      // For two blocks in each other's anticone, the pair is used only when the low block's blue
      // score is not above the high one's.
      if (!inPast && d.blueScore(low) > d.blueScore(high)) continue;
      auto got = c.GetHashesBetween(low, high, 0);
      ASSERT_THAT(got, IsOk()) << low.String() << " " << high.String();
      // Take siblings a and b on the genesis, and h on both. For low a and high h the past with h
      // itself is the genesis, a, b and h; taking away the genesis and a leaves b and h. So b is
      // expected even though it is not a descendant of a.
      std::set<DomainHash> expected = d.pastAndSelf(high);
      for (const auto& excluded : d.pastAndSelf(low)) expected.erase(excluded);
      // The set comparison below would hide a hash listed twice; the size of the raw list does
      // not.
      EXPECT_EQ(got->Hashes.size(), expected.size()) << "no duplicates";
      EXPECT_EQ(asSet(got->Hashes), expected);
      EXPECT_TRUE(d.topological(got->Hashes));
      // Without a limit the walk reaches the high hash that was asked for.
      EXPECT_EQ(got->ActualHighHash, high);
      // Stops the test here if the list is empty, because back() on an empty vector is undefined.
      ASSERT_FALSE(got->Hashes.empty());
      EXPECT_EQ(got->Hashes.back(), high);
      ++checked;
      offChainLows += inPast ? 0 : 1;
    }
  }
  EXPECT_GT(checked, 50);
  EXPECT_GT(offChainLows, 5);

  // Equal ends are not an error: the range is empty and the actual high hash is the block itself.
  auto same = c.GetHashesBetween(d.tip(), d.tip(), 0);
  ASSERT_THAT(same, IsOk());
  EXPECT_TRUE(same->Hashes.empty());
  EXPECT_EQ(same->ActualHighHash, d.tip());
}

// Paging by the actual high hash with the smallest allowed limit gives the
// whole answer, page after page, and no page passes the limit by more than
// its closing chain block.
TEST(ConsensusQueriesTest, HashesBetweenHonoursMaxBlocks) {
  dagFixture d(90);
  auto& c = d.h.Consensus();
  // One more than the merge set limit, 50 + 1 = 51 with these parameters. The call below shows
  // that 50 is already refused.
  const std::uint64_t limit = d.h.Params().MergeSetSizeLimit + 1;
  const DomainHash tip = d.tip();
  EXPECT_THAT(c.GetHashesBetween(d.h.GenesisHash(), tip, limit - 1),
              ErrorText("maxBlocks (50) MUST be >= MergeSetSizeLimit + 1 (51)"));
  auto whole = c.GetHashesBetween(d.h.GenesisHash(), tip, 0);
  ASSERT_THAT(whole, IsOk());
  // The whole range must be longer than 102 hashes. A page holds at most 52, so the loop below has
  // to ask for more than one.
  ASSERT_GT(whole->Hashes.size(), 2 * limit);

  std::vector<DomainHash> concatenated;
  DomainHash low = d.h.GenesisHash();
  int pages = 0;
  // Each page starts from the block the previous one ended at. The low block is not part of its
  // own range, so pages joined this way neither repeat it nor leave a gap.
  while (low != tip) {
    auto page = c.GetHashesBetween(low, tip, limit);
    ASSERT_THAT(page, IsOk());
    ASSERT_FALSE(page->Hashes.empty());
    // The limit of 51 may be passed by the one chain block that closes the page, which makes 52.
    EXPECT_LE(page->Hashes.size(), limit + 1);
    EXPECT_EQ(page->Hashes.back(), page->ActualHighHash);
    // The closing block has to be on the selected chain, as it serves as the low hash of the next
    // request on the way to the tip.
    EXPECT_THAT(c.IsChainBlock(page->ActualHighHash), HasValue(true));
    concatenated.insert(concatenated.end(), page->Hashes.begin(), page->Hashes.end());
    low = page->ActualHighHash;
    // Ends the test if the low hash stops advancing, where the loop would otherwise run on without
    // end.
    ASSERT_LT(++pages, 100);
  }
  EXPECT_GT(pages, 2);
  // Compares the lists and not sets, so the pages must also reproduce the order of the whole
  // answer.
  EXPECT_EQ(concatenated, whole->Hashes);
}

// The chain walked by the sender's locators, narrowed as a peer does until
// the highest block both hold is found.
DomainHash highestSharedBlock(externalapi::Consensus& sender, externalapi::Consensus& receiver) {
  // GetBlockInfo suits this test because it answers an unknown hash with Exists set to false and
  // not with an error.
  auto knows = [&](const DomainHash& blockHash) {
    return receiver.GetBlockInfo(blockHash).value().Exists;
  };
  // The first locator spans the sender's whole header chain, from its headers selected tip down to
  // its pruning point.
  auto locator = sender.CreateFullHeadersSelectedChainBlockLocator();
  QEL_CHECK(locator.has_value(), "full locator");
  // A bound on the number of rounds, so that a locator that stops narrowing ends in the fatal
  // message below and not in an endless loop.
  for (int round = 0; round < 64; ++round) {
    // Locators run from high to low, so the first known entry is the highest shared one in this
    // round, and the entry before it is the lowest one known to be missing.
    std::size_t i = 0;
    while (i < locator->size() && !knows((*locator)[i])) ++i;
    // The last entry is the low end: the pruning point at first and an entry already found shared
    // afterwards. Some entry must therefore be known.
    QEL_CHECK(i < locator->size(), "the locator ends at a shared block");
    // The search is over when the top entry is shared, or when only the two ends are left with
    // nothing between them. With blocks up to 25 shared, the rounds see 40 39 37 33 25 9 0, then
    // 33 32 30 26 25, then 26 25, and the answer is 25.
    if (i == 0 || locator->size() == 2) return (*locator)[i];
    // The low end is the shared entry and the high end the missing one above it. The next round
    // looks only at the gap between the two.
    locator = sender.CreateHeadersSelectedChainBlockLocator((*locator)[i], (*locator)[i - 1]);
    QEL_CHECK(locator.has_value(), "narrowed locator");
  }
  QEL_FATAL("the locators did not converge");
}

TEST(ConsensusQueriesTest, LocatorsLetAShorterChainFindTheHighestSharedBlock) {
  Harness sender;
  std::vector<DomainBlock> chain;
  // Forty blocks in a single line on top of the genesis make a chain of 41, so an index into it is
  // also the block's height.
  for (int i = 0; i < 40; ++i) chain.push_back(sender.MineAndInsert().value());
  auto selectedChain = sender.SelectedChain();
  ASSERT_THAT(selectedChain, IsOk());
  ASSERT_EQ(selectedChain->size(), 41u);
  const auto& at = *selectedChain;

  // Chain indexes 40, 39, 37, 33, 25, 9, then the pruning point (the genesis).
  const externalapi::BlockLocator byIndex{at[40], at[39], at[37], at[33], at[25], at[9], at[0]};
  // The gaps double: 1, 2, 4, 8 and 16 lead from 40 down to 9. The next gap of 32 would pass the
  // low end, so the low end itself closes the locator.
  EXPECT_THAT(sender.Consensus().CreateFullHeadersSelectedChainBlockLocator(), HasValue(byIndex));
  // On a chain of one block per blue score the blue score gaps fall on the
  // same blocks.
  EXPECT_THAT(sender.Consensus().CreateBlockLocatorFromPruningPoint(at[40], 0), HasValue(byIndex));
  // The limit keeps the highest entries and drops the rest, including the pruning point that
  // otherwise closes the list.
  EXPECT_THAT(sender.Consensus().CreateBlockLocatorFromPruningPoint(at[40], 3),
              HasValue(externalapi::BlockLocator{at[40], at[39], at[37]}));
  // Equal ends give one entry and not the same block twice.
  EXPECT_THAT(sender.Consensus().CreateHeadersSelectedChainBlockLocator(at[10], at[10]),
              HasValue(externalapi::BlockLocator{at[10]}));
  EXPECT_THAT(sender.Consensus().CreateHeadersSelectedChainBlockLocator(at[20], at[10]),
              ErrorText("cannot build block locator while highHash is lower than lowHash"));

  // The prefix is the number of sender blocks the receiver is given after the genesis. It is
  // therefore also the chain index of the highest block both hold.
  struct Case {
    std::string name;
    std::size_t prefix;
    int forkBlocks;
  };
  const Case cases[] = {
      {"a prefix", 25, 0}, {"a prefix and a fork", 25, 6}, {"genesis only", 0, 3}};
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    Harness receiver;
    // Both nodes then judge block times from the same moment, although the sender's clock has
    // moved while it was mining.
    receiver.Clock().Set(sender.Clock().Now().UnixMilliseconds());
    // Element i of the mined blocks is chain index i + 1, because the genesis is not among them. A
    // prefix of 25 inserts elements 0 to 24, which are indexes 1 to 25.
    for (std::size_t i = 0; i < testCase.prefix; ++i) {
      ASSERT_THAT(receiver.Insert(testharness::AsReceived(chain[i])), IsOk());
    }
    // These blocks extend the receiver's chain only. The sender does not hold them, so they cannot
    // appear in its locators, and the expected answer stays at the end of the prefix.
    for (int i = 0; i < testCase.forkBlocks; ++i) {
      auto own = receiver.BuildBlock({}, {0xF0, static_cast<std::uint8_t>(i)});
      ASSERT_THAT(own, IsOk());
      ASSERT_THAT(receiver.Insert(*own), IsOk());
    }
    EXPECT_EQ(highestSharedBlock(sender.Consensus(), receiver.Consensus()), at[testCase.prefix]);
  }
}

// The queries that read a block: an unknown hash, a header-only block and an
// invalid block each meet the check (or the read) named for the query.
TEST(ConsensusQueriesTest, EveryQueryOfAnUnknownHeaderOnlyOrInvalidBlock) {
  Harness h;
  // Twelve blocks and the genesis make 13 full blocks with the tip at blue score 12. The counts
  // and scores at the end of the test build on this.
  for (int i = 0; i < 12; ++i) ASSERT_THAT(h.MineAndInsert(), IsOk());
  auto& c = h.Consensus();
  const DomainHash g = h.GenesisHash();
  // Taken before the header-only block goes in. That block has no body and does not move the
  // virtual, so this stays the selected parent for the whole test.
  const DomainHash tip = c.GetVirtualSelectedParent().value();

  auto built = h.BuildBlock({});
  ASSERT_THAT(built, IsOk());
  // The header of a proper block with its transactions left out. Inserting it stores the header
  // alone.
  const DomainBlock headerOnly{built->Header, {}};
  ASSERT_THAT(h.Insert(headerOnly), IsOk());
  const DomainHash hdr = hashOf(headerOnly);
  ASSERT_THAT(h.Status(hdr), HasValue(BlockStatus::StatusHeaderOnly));

  DomainBlock tooOld = h.BuildBlock({}).value();
  auto tooOldHeader = tooOld.Header->ToMutable();
  // The block claims the genesis's time although twelve blocks follow the genesis, so insertion
  // refuses it and records it as invalid. That recorded status sets it apart from an unknown
  // block.
  tooOldHeader->SetTimeInMilliseconds(h.Params().GenesisBlock->Header->TimeInMilliseconds());
  tooOld.Header = tooOldHeader->ToImmutable();
  ASSERT_FALSE(h.Insert(tooOld).has_value());
  // The hash is taken after the header was replaced. The changed time gives the block a different
  // hash from the one it was built with.
  const DomainHash inv = hashOf(tooOld);
  ASSERT_THAT(h.Status(inv), HasValue(BlockStatus::StatusInvalid));

  // A made-up hash that is not inserted anywhere in this test.
  const DomainHash unk(externalapi::HashArray{0xAB, 0xCD});

  const std::string missing = "block " + unk.String() + " does not exist";
  const std::string invalid = "block " + inv.String() + " is invalid";
  const auto& notFound = database::ErrNotFound();
  // What a query gives: a value, an error of exactly `text`, or an error
  // whose text starts with `text`; `notFound` when it wraps the database's
  // not-found error.
  enum class Outcome { kValue, kText, kPrefix };
  struct Case {
    std::string query;
    // Holds the outcome of a call already made, not a call to make.
    util::errors::Result<void> result;
    Outcome outcome;
    std::string text = "";
    bool notFound = false;
  };
  using enum Outcome;
  const std::string unknownLow = "LowHash " + unk.String() + " is not in selected parent chain";
  const std::string unknownHigh = "HighHash " + unk.String() + " is not in selected parent chain";
  // All the queries run while this array is being built, top to bottom, and the loop below only
  // looks at the stored results. Nothing is inserted in between, so all rows describe the same
  // state. Where two arguments are bad, the expected text shows which one is checked first.
  const Case cases[] = {
      // Queries without the existence check: what the store or manager says.
      {"GetBlockEvenIfHeaderOnly unknown", asVoid(c.GetBlockEvenIfHeaderOnly(unk)), kPrefix,
       missing + ": ", true},
      {"GetBlockEvenIfHeaderOnly header-only", asVoid(c.GetBlockEvenIfHeaderOnly(hdr)), kValue},
      {"GetBlockHeader unknown", asVoid(c.GetBlockHeader(unk)), kPrefix,
       "block header " + unk.String() + " does not exist: ", true},
      {"GetBlockHeader header-only", asVoid(c.GetBlockHeader(hdr)), kValue},
      {"GetBlockRelations unknown", asVoid(c.GetBlockRelations(unk)), kPrefix, "", true},
      {"GetBlockRelations header-only", asVoid(c.GetBlockRelations(hdr)), kValue},
      {"IsChainBlock unknown", asVoid(c.IsChainBlock(unk)), kPrefix, "", true},
      {"IsChainBlock header-only", asVoid(c.IsChainBlock(hdr)), kValue},
      {"BlockDAAWindowHashes unknown", asVoid(c.BlockDAAWindowHashes(unk)), kPrefix, "", true},
      {"BlockDAAWindowHashes header-only", asVoid(c.BlockDAAWindowHashes(hdr)), kValue},
      {"EstimateNetworkHashesPerSecond unknown",
       asVoid(c.EstimateNetworkHashesPerSecond(unk, 1000)), kPrefix, "", true},
      {"CreateHeadersSelectedChainBlockLocator unknown low",
       asVoid(c.CreateHeadersSelectedChainBlockLocator(unk, tip)), kPrefix, unknownLow},
      {"CreateHeadersSelectedChainBlockLocator unknown high",
       asVoid(c.CreateHeadersSelectedChainBlockLocator(tip, unk)), kPrefix, unknownHigh},
      {"CreateHeadersSelectedChainBlockLocator header-only high",
       asVoid(c.CreateHeadersSelectedChainBlockLocator(g, hdr)), kValue},
      // The existence check, in argument order.
      {"GetBlockAcceptanceData unknown", asVoid(c.GetBlockAcceptanceData(unk)), kText, missing},
      {"GetBlockAcceptanceData invalid", asVoid(c.GetBlockAcceptanceData(inv)), kText, invalid},
      {"GetBlockAcceptanceData header-only: no data stored", asVoid(c.GetBlockAcceptanceData(hdr)),
       kPrefix, "", true},
      {"GetBlocksAcceptanceData unknown first", asVoid(c.GetBlocksAcceptanceData({g, unk, inv})),
       kText, missing},
      {"GetBlocksAcceptanceData invalid first", asVoid(c.GetBlocksAcceptanceData({inv, unk})),
       kText, invalid},
      {"GetBlocksAcceptanceData header-only", asVoid(c.GetBlocksAcceptanceData({g, hdr})), kPrefix,
       "", true},
      {"IsInSelectedParentChainOf unknown A", asVoid(c.IsInSelectedParentChainOf(unk, inv)), kText,
       missing},
      {"IsInSelectedParentChainOf invalid B", asVoid(c.IsInSelectedParentChainOf(g, inv)), kText,
       invalid},
      {"IsInSelectedParentChainOf header-only", asVoid(c.IsInSelectedParentChainOf(g, hdr)),
       kValue},
      {"Anticone unknown", asVoid(c.Anticone(unk)), kText, missing},
      {"Anticone invalid", asVoid(c.Anticone(inv)), kText, invalid},
      {"Anticone header-only", asVoid(c.Anticone(hdr)), kValue},
      {"GetVirtualSelectedParentChainFromBlock unknown",
       asVoid(c.GetVirtualSelectedParentChainFromBlock(unk)), kText, missing},
      {"GetVirtualSelectedParentChainFromBlock invalid",
       asVoid(c.GetVirtualSelectedParentChainFromBlock(inv)), kText, invalid},
      {"GetVirtualSelectedParentChainFromBlock header-only",
       asVoid(c.GetVirtualSelectedParentChainFromBlock(hdr)), kValue},
      {"GetHashesBetween unknown low", asVoid(c.GetHashesBetween(unk, inv, 0)), kText, missing},
      {"GetHashesBetween invalid high", asVoid(c.GetHashesBetween(g, inv, 0)), kText, invalid},
      {"GetHashesBetween header-only high", asVoid(c.GetHashesBetween(g, hdr, 0)), kValue},
      {"GetAnticone unknown block", asVoid(c.GetAnticone(unk, inv, 0)), kText, missing},
      {"GetAnticone invalid context", asVoid(c.GetAnticone(tip, inv, 0)), kText, invalid},
      {"GetAnticone header-only block", asVoid(c.GetAnticone(hdr, tip, 0)), kText,
       "expected block " + hdr.String() + " to not be in future of " + tip.String()},
      {"GetAnticone header-only context", asVoid(c.GetAnticone(tip, hdr, 0)), kValue},
      {"GetMissingBlockBodyHashes unknown", asVoid(c.GetMissingBlockBodyHashes(unk)), kText,
       missing},
      {"GetMissingBlockBodyHashes invalid", asVoid(c.GetMissingBlockBodyHashes(inv)), kText,
       invalid},
      {"GetMissingBlockBodyHashes header-only", asVoid(c.GetMissingBlockBodyHashes(hdr)), kValue},
      {"CreateBlockLocatorFromPruningPoint unknown",
       asVoid(c.CreateBlockLocatorFromPruningPoint(unk, 0)), kText, missing},
      {"CreateBlockLocatorFromPruningPoint invalid",
       asVoid(c.CreateBlockLocatorFromPruningPoint(inv, 0)), kText, invalid},
      {"CreateBlockLocatorFromPruningPoint header-only",
       asVoid(c.CreateBlockLocatorFromPruningPoint(hdr, 0)), kValue},
  };
  for (const auto& testCase : cases) {
    // Adds the name of the row to a failure, since all rows share the same few assertions.
    SCOPED_TRACE(testCase.query);
    switch (testCase.outcome) {
      case kValue:
        EXPECT_THAT(testCase.result, IsOk());
        break;
      case kText:
        EXPECT_THAT(testCase.result, ErrorText(testCase.text));
        break;
      case kPrefix:
        EXPECT_THAT(testCase.result, ErrorText(StartsWith(testCase.text)));
        break;
    }
    // Checked only for the rows that ask for it. An unmarked row makes no statement about what its
    // error wraps.
    if (testCase.notFound) {
      EXPECT_THAT(testCase.result, ErrorIs(notFound));
    }
  }
  // The table compares only the start of these texts. Here the error's identity is checked, which
  // is what a caller would branch on.
  EXPECT_THAT(c.CreateHeadersSelectedChainBlockLocator(unk, tip),
              ErrorIs(model::ErrBlockNotInSelectedParentChain()));
  EXPECT_THAT(c.CreateHeadersSelectedChainBlockLocator(tip, unk),
              ErrorIs(model::ErrBlockNotInSelectedParentChain()));
  // The table shows only that this call succeeds. The value is false because the virtual's
  // selected chain does not reach a block without a body.
  EXPECT_THAT(c.IsChainBlock(hdr), HasValue(false));
  // A block counts as being in its own future here, so using the same block twice is refused.
  EXPECT_THAT(c.GetAnticone(tip, tip, 0), ErrorText("expected block " + tip.String() +
                                                    " to not be in future of " + tip.String()));

  // The queries that answer instead of failing.
  EXPECT_THAT(c.GetBlock(unk), HasValue(::testing::Eq(std::nullopt)));
  // A known header gives the same empty answer as an unknown hash. GetBlockEvenIfHeaderOnly, next,
  // is the query that tells the two apart.
  EXPECT_THAT(c.GetBlock(hdr), HasValue(::testing::Eq(std::nullopt)));
  auto evenIfHeaderOnly = c.GetBlockEvenIfHeaderOnly(hdr);
  ASSERT_THAT(evenIfHeaderOnly, IsOk());
  EXPECT_EQ(evenIfHeaderOnly->Header, headerOnly.Header);
  EXPECT_TRUE(evenIfHeaderOnly->Transactions.empty());
  EXPECT_THAT(c.GetBlockHeader(hdr), HasValue(headerOnly.Header));

  // For an unknown hash the query returns right after the existence check, so the other fields
  // hold their defaults.
  auto unknownInfo = c.GetBlockInfo(unk);
  ASSERT_THAT(unknownInfo, IsOk());
  EXPECT_FALSE(unknownInfo->Exists);
  EXPECT_FALSE(unknownInfo->SelectedParent.has_value());
  // The block is known, but the query stops at its status: the score is zero and the optional
  // fields are empty.
  auto invalidInfo = c.GetBlockInfo(inv);
  ASSERT_THAT(invalidInfo, IsOk());
  EXPECT_TRUE(invalidInfo->Exists);
  EXPECT_EQ(invalidInfo->BlockStatus, BlockStatus::StatusInvalid);
  EXPECT_EQ(invalidInfo->BlueScore, 0u);
  EXPECT_FALSE(invalidInfo->SelectedParent.has_value());
  EXPECT_FALSE(invalidInfo->BlueWork.has_value());
  EXPECT_TRUE(invalidInfo->MergeSetBlues.empty());
  auto headerInfo = c.GetBlockInfo(hdr);
  ASSERT_THAT(headerInfo, IsOk());
  EXPECT_TRUE(headerInfo->Exists);
  EXPECT_EQ(headerInfo->BlockStatus, BlockStatus::StatusHeaderOnly);
  // Twelve mined blocks put the tip at 12, and the header-only block on top of it adds one.
  EXPECT_EQ(headerInfo->BlueScore, 13u);
  EXPECT_EQ(headerInfo->SelectedParent, tip);
  // The selected parent counts among the merge set's blues, so even a block with a single parent
  // has one entry.
  EXPECT_EQ(headerInfo->MergeSetBlues, std::vector<DomainHash>{tip});
  EXPECT_TRUE(headerInfo->BlueWork.has_value());

  // The block lacks its own body and is listed. The tip and all blocks below it have theirs, so
  // the list for the tip is empty.
  EXPECT_THAT(c.GetMissingBlockBodyHashes(hdr), HasValue(std::vector<DomainHash>{hdr}));
  EXPECT_THAT(c.GetMissingBlockBodyHashes(tip), HasValue(std::vector<DomainHash>{}));
  // The headers chain has moved on to the new header while the virtual's selected parent is still
  // the old tip.
  EXPECT_THAT(c.GetHeadersSelectedTip(), HasValue(hdr));
  // The three calls fix that the relation includes the block itself and runs one way only: the tip
  // is on the header's chain, but the header is not on the tip's.
  EXPECT_THAT(c.IsInSelectedParentChainOf(tip, tip), HasValue(true));
  EXPECT_THAT(c.IsInSelectedParentChainOf(tip, hdr), HasValue(true));
  EXPECT_THAT(c.IsInSelectedParentChainOf(hdr, tip), HasValue(false));
  auto sync = c.GetSyncInfo();
  ASSERT_THAT(sync, IsOk());
  // Headers number 14: the 13 full blocks and the header-only one. The invalid block is in neither
  // count.
  EXPECT_EQ(sync->HeaderCount, sync->BlockCount + 1);
  EXPECT_EQ(sync->BlockCount, 13u);
}

// The block queries answer copies: changing what one call returned changes
// nothing the next call sees.
TEST(ConsensusQueriesTest, BlocksAndAcceptanceDataAreTheCallersCopies) {
  Harness h;
  for (int i = 0; i < 20; ++i) ASSERT_THAT(h.MineAndInsert(), IsOk());
  auto pool = h.Spendable();
  ASSERT_THAT(pool, IsOk());
  ASSERT_FALSE(pool->empty());
  const DomainTransaction spend = h.Spend({pool->front()}, 2, 100);
  // The spend follows the coinbase, so the block has two transactions and index 1 used below is
  // valid.
  auto inserted = h.MineAndInsert({std::make_shared<DomainTransaction>(spend)});
  ASSERT_THAT(inserted, IsOk());
  // One more block on top becomes the virtual's selected parent, and it is the one whose
  // acceptance data is read below.
  ASSERT_THAT(h.MineAndInsert(), IsOk());
  auto& c = h.Consensus();
  const DomainHash blockHash = hashOf(*inserted);

  auto first = c.GetBlock(blockHash);
  ASSERT_THAT(first, IsOk());
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE((*first)->Equal(*inserted));
  (*first)->Transactions[1]->Outputs.clear();
  (*first)->Transactions.pop_back();
  // By now the first copy has lost a whole transaction. Had it shared storage with a cache, this
  // read would return the damaged block.
  auto second = c.GetBlock(blockHash);
  ASSERT_THAT(second, IsOk());
  EXPECT_TRUE((*second)->Equal(*inserted));

  const DomainHash chainBlock = c.GetVirtualSelectedParent().value();
  auto data = c.GetBlockAcceptanceData(chainBlock);
  ASSERT_THAT(data, IsOk());
  ASSERT_FALSE(data->empty());
  // The entries are reached through pointers, so a plain copy of the list would share them with
  // the one emptied on the next line. The reference has to be a deep clone taken before that.
  const auto kept = externalapi::CloneAcceptanceData(*data);
  (*data)[0]->TransactionAcceptanceData.clear();
  // Asking for the same hash twice also shows that a duplicate is answered twice and not merged.
  auto again = c.GetBlocksAcceptanceData({chainBlock, chainBlock});
  ASSERT_THAT(again, IsOk());
  ASSERT_EQ(again->size(), 2u);
  EXPECT_TRUE(externalapi::AcceptanceDataEqual((*again)[0], kept));
  EXPECT_TRUE(externalapi::AcceptanceDataEqual((*again)[1], kept));
  EXPECT_THAT(c.GetBlocksAcceptanceData({}), HasValue(std::vector<externalapi::AcceptanceData>{}));
}

// The virtual, its parents, tips, chain and UTXO pages, and the anticones,
// each against what the harness reads from the stores or the oracle.
TEST(ConsensusQueriesTest, VirtualTipsChainAndAnticones) {
  dagFixture d(30);
  auto& c = d.h.Consensus();
  // Two tips left unmerged: the virtual has more than one parent.
  auto wide = d.h.BuildWide(std::vector<std::vector<std::shared_ptr<DomainTransaction>>>(2));
  ASSERT_THAT(wide, IsOk());
  for (const auto& block : *wide) {
    ASSERT_THAT(d.h.Insert(block), IsOk());
    // The oracle must learn of these two blocks as well, or the anticones computed below would
    // leave them out.
    d.add(block);
    d.siblings.push_back(hashOf(block));
  }
  auto tips = d.h.Tips();
  ASSERT_THAT(tips, IsOk());
  // The lists are compared in order, as are the parents below, since GetVirtualUTXOs depends on
  // the order of the parents.
  EXPECT_THAT(c.Tips(), HasValue(*tips));

  auto parents = d.h.VirtualParents();
  ASSERT_THAT(parents, IsOk());
  auto info = c.GetVirtualInfo();
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(info->ParentHashes, *parents);
  EXPECT_THAT(c.GetVirtualDAAScore(), HasValue(info->DAAScore));
  StagingArea stagingArea;
  auto virtualData = d.h.Parts().ghostdagDataStores[0]->Get(d.h.DB(), stagingArea,
                                                            model::VirtualBlockHash(), false);
  ASSERT_THAT(virtualData, IsOk());
  EXPECT_EQ(info->BlueScore, (*virtualData)->BlueScore());
  // The virtual's merge set holds two blues, its selected parent and the other unmerged tip, and
  // each adds one to the selected parent's own score.
  EXPECT_EQ(info->BlueScore, d.blueScore(d.tip()) + 2) << "the selected parent and the other tip";
  // A block built now takes its place on top of the current virtual, so its header shows what the
  // virtual's difficulty and median time lead to.
  auto next = d.h.BuildBlock({});
  ASSERT_THAT(next, IsOk());
  EXPECT_EQ(info->Bits, next->Header->Bits());
  // Strictly less: a block's time has to be later than the past median time.
  EXPECT_LT(info->PastMedianTime, next->Header->TimeInMilliseconds());

  auto chain = d.h.SelectedChain();
  ASSERT_THAT(chain, IsOk());
  auto path = c.GetVirtualSelectedParentChainFromBlock(d.h.GenesisHash());
  ASSERT_THAT(path, IsOk());
  EXPECT_TRUE(path->Removed.empty());
  // The starting block is not part of the path, so the expected list begins after the genesis.
  EXPECT_EQ(path->Added, std::vector<DomainHash>(chain->begin() + 1, chain->end()));
  const std::set<DomainHash> onChain = asSet(*chain);
  int offChain = 0;
  for (const auto& block : d.blocks) {
    const DomainHash blockHash = hashOf(block);
    EXPECT_THAT(c.IsChainBlock(blockHash), HasValue(onChain.contains(blockHash)));
    offChain += onChain.contains(blockHash) ? 0 : 1;
  }
  // Without enough blocks off the chain, the loop above would hardly test the false answer.
  EXPECT_GT(offChain, 3);
  auto root = c.VirtualMergeDepthRoot();
  ASSERT_THAT(root, IsOk());
  EXPECT_TRUE(onChain.contains(*root));

  auto window = c.BlockDAAWindowHashes(d.tip());
  ASSERT_THAT(window, IsOk());
  // The DAG is large enough to fill the whole window, and the next line shows that the window
  // takes only blocks from the tip's past and not the tip itself.
  EXPECT_EQ(window->size(), d.h.Params().DifficultyAdjustmentWindowSize);
  for (const auto& blockHash : *window) EXPECT_TRUE(d.past(d.tip()).contains(blockHash));
  // One below the smallest window the difficulty manager accepts.
  EXPECT_THAT(c.EstimateNetworkHashesPerSecond(d.tip(), 999),
              ErrorText("windowSize must be equal to or greater than 1000"));

  // Anticones from the tips and from the selected tip, against the oracle.
  const DomainHash tip = d.tip();
  for (std::size_t i = 0; i < d.siblings.size(); i += 3) {
    const DomainHash x = d.siblings[i];
    // The first set is the anticone within the whole DAG, as Anticone gives it. The second is the
    // part of it that the selected tip can reach, as GetAnticone gives it with the tip as context.
    std::set<DomainHash> all, belowTip;
    for (const auto& block : d.blocks) {
      const DomainHash y = hashOf(block);
      // What is left is unrelated to x in both directions. The genesis is not in the blocks list
      // and need not be, since it lies in the past of all the others.
      if (y == x || d.past(x).contains(y) || d.past(y).contains(x)) continue;
      all.insert(y);
      if (d.pastAndSelf(tip).contains(y)) belowTip.insert(y);
    }
    auto anticone = c.Anticone(x);
    ASSERT_THAT(anticone, IsOk());
    EXPECT_EQ(asSet(*anticone), all) << i;
    // GetAnticone refuses a block that is the context or has it in its past. The other unmerged
    // tip is neither, and its reachable anticone is just the selected tip.
    if (x == tip || d.past(x).contains(tip)) continue;
    auto fromTip = c.GetAnticone(x, tip, 0);
    ASSERT_THAT(fromTip, IsOk());
    EXPECT_EQ(asSet(*fromTip), belowTip) << i;
  }
  EXPECT_THAT(c.GetAnticone(tip, tip, 0), ErrorText("expected block " + tip.String() +
                                                    " to not be in future of " + tip.String()));

  // UTXO pages only while the virtual has the parents named, in their order.
  ASSERT_GT(parents->size(), 1u);
  // Reversing changes the list only because there are at least two parents, as asserted just
  // above.
  std::vector<DomainHash> reordered(parents->rbegin(), parents->rend());
  EXPECT_THAT(c.GetVirtualUTXOs(reordered, std::nullopt, 10),
              ErrorText("expected virtual parents " + listed(reordered) + " but got " +
                        listed(*parents) + ": ErrGetVirtualUTXOsWrongVirtualParents"));
  // The text was compared in the call before. This one checks that the rule error can still be
  // recognised under the added message.
  EXPECT_THAT(c.GetVirtualUTXOs(reordered, std::nullopt, 10),
              ErrorIs(ruleerrors::ErrGetVirtualUTXOsWrongVirtualParents()));
  auto set = d.h.VirtualUTXOSet();
  ASSERT_THAT(set, IsOk());
  std::size_t paged = 0;
  // Empty for the first page, which then starts at the beginning of the set.
  std::optional<externalapi::DomainOutpoint> from;
  for (;;) {
    auto page = c.GetVirtualUTXOs(*parents, from, 7);
    ASSERT_THAT(page, IsOk());
    for (const auto& pair : *page) {
      EXPECT_TRUE(set->contains(pair.Outpoint));
      ++paged;
    }
    // A page shorter than the limit is the last one. Twenty outputs come as 7, 7 and 6; twenty-one
    // need a fourth, empty page. Leaving here also keeps back() from being called on an empty
    // page.
    if (page->size() < 7) break;
    // The next page starts after this outpoint, so the output is not counted twice.
    from = page->back().Outpoint;
  }
  // Each outpoint seen was in the set, so the count has to match too: one repeated at a page
  // boundary would make it larger, and one skipped there would make it smaller.
  EXPECT_EQ(paged, set->size());
}

}  // namespace
}  // namespace domain::consensus
