/*
 * Checks the pruning manager's validity answers on small sketched DAGs whose shape and blue scores
 * can be worked out by hand. A world joins a test consensus, the sketch that adds blocks to it and
 * the manager under test. A test adds its blocks first, commits the tip, history, virtual parents
 * or statuses it needs, and then asks. The manager reads headers from a separate map, so a test
 * can change the pruning point a block names without touching its hash or its place in the DAG.
 * Finality points come from a fake that knows only what a test put in it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "domain/consensus/database/database.h"
#include "domain/consensus/datastructures/blockwindowheapslicestore/blockwindowheapslicestore.h"
#include "domain/consensus/datastructures/daawindowstore/daawindowstore.h"
#include "domain/consensus/processes/dagtraversalmanager/dagtraversalmanager.h"
#include "domain/consensus/processes/pruningmanager/pruningmanager.h"
#include "domain/consensus/processes/testfixtures/dagsketch.h"
#include "domain/consensus/processes/testfixtures/headerfixtures.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "util/staging/staging.h"
#include "util/testutil/result_matchers.h"

namespace domain::consensus::processes::pruningmanager {
namespace {

using model::DomainHash;
using model::StagingArea;
using model::externalapi::BlockHeaderPtr;
using model::externalapi::BlockStatus;
using testfixtures::DAGSketch;
using testfixtures::SketchBlock;
using testfixtures::TestConsensus;
using util::errors::Error;
using util::errors::Result;
using util::testutil::ErrorIs;
using util::testutil::ErrorText;
using util::testutil::HasValue;

// Small enough for chains of twenty or thirty blocks to reach past it.
constexpr std::uint64_t kPruningDepth = 10;
// With 3, a block travels with at most 3 + 1 = 4 hashes, itself included, so a chain of ten is
// long enough to reach the limit.
constexpr model::externalapi::KType kK = 3;

// Finality points the test sets: the virtual's, and that of each block.
class mapFinalityManager final : public model::FinalityManager {
 public:
  Result<DomainHash> FinalityPoint(StagingArea&, const DomainHash& hash,
                                   bool isBlockWithTrustedData) override {
    // A query with the flag set becomes an error, so a manager that asked that way would fail the
    // test instead of passing unnoticed.
    if (isBlockWithTrustedData) return Error::New("asked as a block with trusted data");
    auto it = points.find(hash);
    // An error rather than a default hash, so that a question about an unexpected block shows up.
    if (it == points.end()) return Error::New("no finality point set");
    return it->second;
  }
  Result<DomainHash> VirtualFinalityPoint(StagingArea&) override { return virtualPoint; }

  DomainHash virtualPoint;
  std::unordered_map<DomainHash, DomainHash> points;
};

// The consensus and the manager built over it must use the same k, or the GHOSTDAG data and the
// limit on trusted data would follow different values.
testfixtures::TestConsensusOptions smallK() {
  auto options = testfixtures::DefaultTestConsensusOptions();
  options.k = kK;
  return options;
}

// A DAG sketched over a test consensus whose headers name the pruning points
// the test gives them, with a pruning manager over it.
struct validityWorld {
  validityWorld() : consensus(smallK()), sketch(consensus) {
    // The map must exist before the first add, which writes the block's header into it. The
    // genesis in turn must be added before the two managers, which are given its hash.
    headers = std::make_shared<testfixtures::MapHeaderStore>();
    finality = std::make_shared<mapFinalityManager>();
    genesis = add("g", {});
    const auto& db = consensus.Database().SharedManager();
    traversal = dagtraversalmanager::New(
        db, consensus.dagTopologyManager, consensus.ghostdagDataStore,
        consensus.reachabilityManager, consensus.ghostdagManager,
        datastructures::daawindowstore::New(consensus.Database().Prefix(), 0, false),
        datastructures::blockwindowheapslicestore::New(100, false), consensus.headerStore, genesis,
        10);
    UTXOSetUpdateDeps updateDeps;
    updateDeps.blockStatusStore = consensus.blockStatusStore;
    PruningPointValidityDeps validityDeps{consensus.headersSelectedTipStore, finality, kK};
    // The overridden headers go in here, not the consensus header store, so this manager sees the
    // pruning points a test names while the traversal manager keeps the sketch's own headers.
    manager =
        New(db, traversal, consensus.dagTopologyManager, consensus.ghostdagDataStore,
            consensus.pruningStore, consensus.blockStore, headers, consensus.reachabilityDataStore,
            genesis, 4, kPruningDepth, updateDeps, validityDeps);
  }

  // Adds a block whose header names the genesis as pruning point.
  DomainHash add(const std::string& name, std::vector<std::string> parents) {
    SketchBlock block;
    block.parents = std::move(parents);
    auto added = sketch.Add(name, block);
    // EXPECT, because ASSERT cannot be used in a function that returns a value. A block that could
    // not be added yields a default hash.
    EXPECT_TRUE(added.has_value()) << added.error().Message();
    if (!added.has_value()) return DomainHash();
    StagingArea area;
    auto inner = consensus.headerStore->BlockHeader(consensus.DB(), area, *added);
    EXPECT_TRUE(inner.has_value());
    // The untouched header is kept so that renaming can start from it and so that hashing it still
    // gives the block's own hash.
    original[*added] = *inner;
    name_(*added, sketch.Has("g") ? sketch.Hash("g") : *added);
    return *added;
  }
  // For prefix c, start g and length 3 this adds c1 on g, c2 on c1 and c3 on c2. The start block
  // must already exist.
  void addChain(const std::string& prefix, const std::string& from, int length) {
    std::string parent = from;
    for (int i = 1; i <= length; ++i) {
      const std::string name = prefix + std::to_string(i);
      add(name, {parent});
      parent = name;
    }
  }
  // The header of `block` names `pruningPoint`.
  void name_(const DomainHash& block, const DomainHash& pruningPoint) {
    // Wraps the original header, not the current override, so naming a block twice replaces the
    // first name. The map key stays the sketch's hash.
    auto header = std::make_shared<testfixtures::OverriddenHeader>(original.at(block));
    header->SetPruningPoint(pruningPoint);
    headers->headers[block] = header;
  }
  // The headers of the chain blocks prefix<from> .. prefix<to> name `point`.
  void nameRange(const std::string& prefix, int from, int to, const std::string& point) {
    // Both ends are included, and a later range overwrites an earlier one where they overlap.
    for (int i = from; i <= to; ++i) name_(hash(prefix + std::to_string(i)), hash(point));
  }
  const DomainHash& hash(const std::string& name) { return sketch.Hash(name); }

  // Every setting is committed, because the questions are asked in fresh staging areas that would
  // not see changes staged elsewhere.
  void commit(const std::function<void(StagingArea&)>& stage) {
    StagingArea area;
    stage(area);
    ASSERT_THAT(util::staging::CommitAllChanges(consensus.DB(), area), util::testutil::IsOk());
  }
  void setTip(const std::string& tip) {
    commit([&](StagingArea& area) { consensus.headersSelectedTipStore->Stage(area, hash(tip)); });
  }
  void setHistory(const std::vector<std::string>& history) {
    commit([&](StagingArea& area) {
      // The position in the list is the index, so the oldest point is stored at 0 and the last one
      // is the current pruning point.
      for (std::size_t i = 0; i < history.size(); ++i) {
        ASSERT_THAT(consensus.pruningStore->StagePruningPointByIndex(consensus.DB(), area,
                                                                     hash(history[i]), i),
                    util::testutil::IsOk());
      }
    });
  }
  void setPruningPoint(const std::string& point) {
    commit([&](StagingArea& area) {
      ASSERT_THAT(consensus.pruningStore->StagePruningPoint(consensus.DB(), area, hash(point)),
                  util::testutil::IsOk());
    });
  }
  // The virtual's parents decide which blocks the anticone can contain: a block outside the
  // virtual's past is not listed.
  void setVirtualParents(const std::vector<std::string>& parents) {
    std::vector<DomainHash> hashes;
    for (const auto& p : parents) hashes.push_back(hash(p));
    commit([&](StagingArea& area) {
      ASSERT_THAT(consensus.dagTopologyManager->SetParents(area, model::VirtualBlockHash(), hashes),
                  util::testutil::IsOk());
    });
  }
  // A stored status is what makes a block known in the finality test; being in the sketch is not
  // enough.
  void markKnown(const std::vector<std::string>& blocks) {
    commit([&](StagingArea& area) {
      for (const auto& b : blocks) {
        consensus.blockStatusStore->Stage(area, hash(b), BlockStatus::StatusHeaderOnly);
      }
    });
  }
  std::vector<std::string> names(const std::vector<DomainHash>& hashes) {
    std::vector<std::string> out;
    for (const auto& h : hashes) out.push_back(sketch.Name(h));
    return out;
  }

  // Must stay declared before sketch, which is constructed from it, since members are initialised
  // in declaration order.
  TestConsensus consensus;
  DAGSketch sketch;
  std::shared_ptr<testfixtures::MapHeaderStore> headers;
  std::shared_ptr<mapFinalityManager> finality;
  std::unordered_map<DomainHash, BlockHeaderPtr> original;
  std::shared_ptr<model::DAGTraversalManager> traversal;
  std::unique_ptr<model::PruningManager> manager;
  DomainHash genesis;
};

class ValidityTest : public ::testing::Test, public validityWorld {};

TEST_F(ValidityTest, AValidPruningPointIsOnTheTipsChainAtLeastThePruningDepthBelowIt) {
  addChain("c", "g", 20);
  // Its blue score is one above that of c8, so it lies 11 below c20: deep enough, and rejected
  // only for being off the chain.
  add("side", {"c8"});
  setTip("c20");
  ASSERT_GT(sketch.GHOSTDAGData(hash("c20"))->BlueScore(),
            sketch.GHOSTDAGData(hash("side"))->BlueScore());
  // Each chain block scores one more than its parent, so c<n> lies 20 - n below c20: 10 for c10, 9
  // for c11 and 17 for c3.
  const std::uint64_t tipScore = sketch.GHOSTDAGData(hash("c20"))->BlueScore();
  auto depthBelowTip = [&](const std::string& name) {
    return tipScore - sketch.GHOSTDAGData(hash(name))->BlueScore();
  };
  ASSERT_EQ(depthBelowTip("c10"), kPruningDepth);
  struct Case {
    const char* block;
    bool valid;
  } cases[] = {
      {"c10", true},                    // exactly the pruning depth below
      {"c11", false},                   // one less
      {"c3", true},   {"side", false},  // deep enough, but off the chain
      {"c20", false},
  };
  for (const auto& c : cases) {
    StagingArea area;
    EXPECT_THAT(manager->IsValidPruningPoint(area, hash(c.block)), HasValue(c.valid)) << c.block;
  }
  // The genesis is valid even when the tip is close to it.
  setTip("c2");
  StagingArea area;
  EXPECT_THAT(manager->IsValidPruningPoint(area, genesis), HasValue(true));
  // c1 is on the chain of c2 but only 1 below it, so the exception to the depth rule is for the
  // genesis alone.
  EXPECT_THAT(manager->IsValidPruningPoint(area, hash("c1")), HasValue(false));
}

// The headers above the current pruning point and the history's own headers
// name a chain of pruning points; the history must be exactly that chain.
TEST_F(ValidityTest, TheHistoryMustBeTheChainOfPruningPointsTheHeadersName) {
  // This DAG serves only the check after the loop. Each case builds its own world, because header
  // names and stored history would otherwise carry over to the next.
  addChain("c", "g", 30);
  add("off", {"c4"});
  struct Case {
    const char* name;
    // Oldest first. In the valid case the headers from c30 down to c13 name c12 and then c5, and
    // c5 names g, which is the history read backwards. Leaving out c5, adding c3 or naming c14
    // above c12 breaks the match.
    std::vector<std::string> history;
    // (first, last, named) ranges of chain blocks c<first>..c<last>.
    std::vector<std::tuple<int, int, std::string>> naming;
    std::string tip;
    bool valid;
  } cases[] = {
      {"valid", {"g", "c5", "c12"}, {{6, 12, "g"}, {13, 20, "c5"}, {21, 30, "c12"}}, "c30", true},
      {"only the genesis", {"g"}, {}, "c30", true},
      {"an entry missing",
       {"g", "c12"},
       {{6, 12, "g"}, {13, 20, "c5"}, {21, 30, "c12"}},
       "c30",
       false},
      {"an entry too many",
       {"g", "c3", "c5", "c12"},
       {{6, 12, "g"}, {13, 20, "c5"}, {21, 30, "c12"}},
       "c30",
       false},
      {"a pruning point the history lacks",
       {"g", "c5", "c12"},
       {{6, 12, "g"}, {13, 20, "c5"}, {21, 25, "c12"}, {26, 30, "c14"}},
       "c30",
       false},
      {"names left over below the genesis",
       {"g", "c5"},
       {{6, 30, "c5"}, {10, 12, "g"}, {7, 9, "c3"}},
       "c30",
       false},
      {"the first entry is not the genesis", {"c1"}, {{2, 30, "c1"}}, "c30", false},
      {"the tip is the pruning point", {"g", "c5"}, {{6, 30, "c5"}}, "c5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    validityWorld world;
    world.addChain("c", "g", 30);
    // Ranges apply in order. In the leftover case c13 to c30 end up naming c5, c10 to c12 name g,
    // c7 to c9 name c3 and c6 names c5, so going down, c3 turns up after g has been reached.
    for (const auto& [first, last, named] : c.naming) world.nameRange("c", first, last, named);
    world.setHistory(c.history);
    world.setTip(c.tip);
    StagingArea area;
    EXPECT_THAT(world.manager->ArePruningPointsInValidChain(area), HasValue(c.valid));
  }

  // A current pruning point off the tip's chain.
  setHistory({"g", "off"});
  // The block off is a child of c4 and so not on the selected chain of c30. That is an error, not
  // an answer of false as in the cases above.
  setTip("c30");
  StagingArea area;
  EXPECT_THAT(manager->ArePruningPointsInValidChain(area),
              ErrorText("the pruning point " + hash("off").String() +
                        " is not in the selected chain of the headers selected tip " +
                        hash("c30").String()));
}

TEST_F(ValidityTest, APeersPruningPointsViolateFinalityUnlessTheLastKnownOneHasItOnItsChain) {
  addChain("c", "g", 20);
  add("side", {"c3"});
  add("unknown", {"c2"});
  markKnown({"c5", "c10", "c15", "side"});
  // The virtual's finality point is c12, whose own finality point is c8. Only c12 has an entry, so
  // asking for another block's point would fail.
  finality->virtualPoint = hash("c12");
  finality->points[hash("c12")] = hash("c8");
  // The original headers are used because the manager gets no hashes here and has to work them out
  // from the headers.
  auto header = [&](const std::string& name) { return original.at(hash(name)); };
  struct Case {
    const char* name;
    // The last known entry decides. In {c10, c5, unknown} that is c5, below both c8 and c12,
    // although c10 comes earlier. In {c15, side} it is side, a child of c3 with neither of them on
    // its chain.
    std::vector<std::string> list;
    bool violating;
  } cases[] = {
      {"empty", {}, true},
      {"no known block", {"unknown"}, true},
      {"the last known one is above the finality point", {"c5", "c10", "c15", "unknown"}, false},
      {"the last known one is below it", {"c10", "c5", "unknown"}, true},
      {"the last known one is off the chain", {"c15", "side"}, true},
      {"the last one is the finality point's own", {"c5", "c15"}, false},
  };
  for (const auto& c : cases) {
    std::vector<BlockHeaderPtr> list;
    for (const auto& n : c.list) list.push_back(header(n));
    StagingArea area;
    EXPECT_THAT(manager->ArePruningPointsViolatingFinality(area, list), HasValue(c.violating))
        << c.name;
  }
  // A header is known by its hash.
  ASSERT_EQ(utils::consensushashing::HeaderHash(*header("c15")), hash("c15"));
}

TEST_F(ValidityTest, TheAnticoneFollowsThePruningPointInBlueWorkOrderAndIsCachedPerPoint) {
  //   g - a1 - a2 - a3 - a4 - m
  //    \  b1 - b2 ------------/
  //         \  x1
  addChain("a", "g", 4);
  addChain("b", "g", 2);
  add("x1", {"b1"});
  add("m", {"a4", "b2"});
  // With a2 as pruning point, g and a1 are its past and a3, a4 and m its future. b1, b2 and x1 are
  // neither, so they form the anticone.
  setHistory({"g", "a2"});
  setVirtualParents({"m", "x1"});

  auto answer = manager->PruningPointAndItsAnticone();
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  ASSERT_FALSE(answer->empty());
  EXPECT_EQ(sketch.Name(answer->front()), "a2");
  std::vector<std::string> anticone = names({answer->begin() + 1, answer->end()});
  // Membership is compared on sorted names; the order of the answer is checked by the loop below.
  std::vector<std::string> sorted = anticone;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"b1", "b2", "x1"}));
  // Entry 0 is the pruning point, which stands first whatever its blue work, so the first pair
  // compared is entries 1 and 2. Equal work is allowed.
  for (std::size_t i = 2; i < answer->size(); ++i) {
    EXPECT_LE(sketch.GHOSTDAGData((*answer)[i - 1])->BlueWork(),
              sketch.GHOSTDAGData((*answer)[i])->BlueWork())
        << "at " << i;
    // Nothing listed before a block is in its future.
    for (std::size_t j = 1; j < i; ++j) {
      EXPECT_FALSE(sketch.IsDAGAncestorOf((*answer)[i], (*answer)[j]));
    }
  }

  // A block that joins the anticone later is not listed while the pruning
  // point stays.
  add("late", {"b2"});
  // late is now in the virtual's past and unrelated to a2, so a fresh computation would list it.
  // An unchanged answer shows that the cached one was used.
  setVirtualParents({"m", "x1", "late"});
  EXPECT_THAT(manager->PruningPointAndItsAnticone(), HasValue(*answer));

  // A new pruning point whose anticone holds a header that cannot be read
  // fails, and leaves nothing half cached behind.
  setPruningPoint("a3");
  // Extracting the node keeps the header so that it can be put back. The answer cached for a2 no
  // longer applies, so the headers are needed again.
  auto hidden = headers->headers.extract(hash("late"));
  EXPECT_THAT(manager->PruningPointAndItsAnticone(), ErrorIs(database::ErrNotFound()));
  headers->headers.insert(std::move(hidden));
  // The same question must now succeed in full; a partial anticone cached for a3 by the failed
  // call would show as missing blocks.
  auto moved = manager->PruningPointAndItsAnticone();
  ASSERT_TRUE(moved.has_value()) << moved.error().Message();
  std::vector<std::string> movedNames = names(*moved);
  EXPECT_EQ(movedNames.front(), "a3");
  std::sort(movedNames.begin() + 1, movedNames.end());
  EXPECT_EQ(movedNames, (std::vector<std::string>{"a3", "b1", "b2", "late", "x1"}));

  // With an empty anticone the answer is the pruning point alone.
  setPruningPoint("m");
  // x1 and late are unrelated to m and would be listed, but with m as the only virtual parent they
  // are outside the virtual's past.
  setVirtualParents({"m"});
  EXPECT_THAT(manager->PruningPointAndItsAnticone(), HasValue(std::vector<DomainHash>{hash("m")}));
}

TEST_F(ValidityTest, TrustedDataGoesWithTheBlockAndItsNearestSelectedAncestors) {
  addChain("c", "g", 10);
  struct Case {
    const char* block;
    // Nearest first, starting with the block itself. c9 stops at four hashes, while c3 runs out
    // earlier because the genesis is not listed.
    std::vector<std::string> want;
  } cases[] = {
      {"c1", {"c1"}},  // the selected parent is the genesis
      {"c3", {"c3", "c2", "c1"}},
      {"c9", {"c9", "c8", "c7", "c6"}},  // k + 1 at most
  };
  for (const auto& c : cases) {
    StagingArea area;
    auto got = manager->TrustedBlockAssociatedGHOSTDAGDataBlockHashes(area, hash(c.block));
    ASSERT_TRUE(got.has_value()) << c.block << ": " << got.error().Message();
    EXPECT_EQ(names(*got), c.want) << c.block;
  }

  // A block received with trusted data: its regular data names the virtual
  // genesis, its trusted data the blocks below it, which have trusted data
  // only. The walk goes on through the trusted data.
  add("t", {});
  add("above", {"t"});
  addChain("u", "g", 3);
  auto trusted = [&](const std::string& selectedParent) {
    return model::externalapi::NewBlockGHOSTDAGData(1, 1, hash(selectedParent), {}, {}, {});
  };
  commit([&](StagingArea& area) {
    consensus.ghostdagDataStore->Stage(area, hash("t"), trusted("u3"), true);
    // The walk must not read the regular data of the blocks below: drop
    // what the sketch stored by giving them other trusted parents.
    consensus.ghostdagDataStore->Stage(area, hash("u3"), trusted("u1"), true);
    // The regular data of u3 would lead to u2, so finding u1 right after u3 shows that the trusted
    // data was read. u1 is also the fourth hash, where the limit of k + 1 ends the walk.
    consensus.ghostdagDataStore->Stage(area, hash("u1"), trusted("g"), true);
  });
  StagingArea area;
  auto got = manager->TrustedBlockAssociatedGHOSTDAGDataBlockHashes(area, hash("above"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(names(*got), (std::vector<std::string>{"above", "t", "u3", "u1"}));

  // No GHOSTDAG data at all.
  model::externalapi::HashArray bytes{};
  // No sketched block has this hash. The store's not-found error must come through, not an empty
  // list.
  bytes[0] = 7;
  const DomainHash unknown(bytes);
  EXPECT_THAT(manager->TrustedBlockAssociatedGHOSTDAGDataBlockHashes(area, unknown),
              ErrorIs(database::ErrNotFound()));
}

}  // namespace
}  // namespace domain::consensus::processes::pruningmanager
