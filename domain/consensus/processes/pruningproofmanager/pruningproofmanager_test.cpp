/*
 * Exercises the pruning proof manager across nodes: proofs are built on one node, A, and then
 * validated on or applied to other nodes, which hold nothing of A's DAG, its genesis alone or a
 * run of its first blocks. A and its DAG are grown once and shared by the tests, which move A's
 * pruning point as they go, so a test has to set that point before it builds. Malformed proofs are
 * edited copies of good ones, and a refusal is judged by its text as well as by the error it
 * wraps. Where the lasting effect on a node matters, the database is closed and opened before it
 * is read.
 */
#include "domain/consensus/processes/pruningproofmanager/pruningproofmanager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "domain/consensus/database/database.h"
#include "domain/consensus/processes/pruningproofmanager/proofnode_test_fixture.h"
#include "domain/consensus/processes/testfixtures/headerfixtures.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "infrastructure/db/database/testfixtures/testfixtures.h"
#include "util/testutil/result_matchers.h"

namespace domain::consensus::processes::pruningproofmanager {
namespace {

using model::DomainHash;
using model::StagingArea;
using model::externalapi::BlockHeaderPtr;
using model::externalapi::BlockStatus;
using model::externalapi::PruningPointProof;
using prooftest::ProofDAG;
using prooftest::ProofNode;
using ::testing::ElementsAre;
using util::testutil::ErrorIs;
using util::testutil::ErrorText;
using util::testutil::IsOk;

// Nodes hold their own header objects, so headers are compared by hash and not by pointer.
DomainHash hashOf(const BlockHeaderPtr& header) {
  return utils::consensushashing::HeaderHash(*header);
}

// Levels run from 0 to 255, which is why 255 appears below both as the top index and as the
// maximum passed to BlockLevel.
constexpr int kLevels = 256;

// Node A holds the chain up to main110 with main100 (level 2) as its
// pruning point; the proofs of the tests are A's.
class PruningProofTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, not per test. The node must exist before the DAG, which is
  // grown on it.
  static void SetUpTestSuite() {
    a_ = new ProofNode();
    dag_ = new ProofDAG(*a_);
    dag_->GrowChain(1, 110);
  }
  // Tears down in the reverse of the creation order, as the DAG was constructed over the node.
  static void TearDownTestSuite() {
    delete dag_;
    delete a_;
    dag_ = nullptr;
    a_ = nullptr;
  }

  // Leaves A's pruning point at the given block, so a test that calls this several times ends with
  // the last one in force. The result is a copy: a test may add, drop or swap headers in it
  // without touching the proof A caches. The header objects themselves are still shared, so a
  // tampering test replaces a pointer and does not edit the header behind it.
  static PruningPointProof proofOf(const std::string& pruningPoint) {
    a_->SetPruningPoint(dag_->Hash(pruningPoint));
    StagingArea area;
    auto proof = a_->manager->BuildPruningPointProof(area);
    // A gtest ASSERT can only be used in a function returning void, so a failed build is caught by
    // a fatal check before the result is dereferenced.
    QEL_CHECK(proof.has_value(), "build failed: %s",
              proof.has_value() ? "" : proof.error().Message());
    return **proof;
  }

  // A node that knows A's blocks up to and including `last`, with
  // `pruningPoint` as its pruning point.
  static std::unique_ptr<ProofNode> nodeWith(const std::string& last,
                                             const std::string& pruningPoint) {
    auto node = std::make_unique<ProofNode>();
    // CopyTo takes a number of blocks and IndexOf counts from 0, so the + 1 makes the copy include
    // `last` itself.
    dag_->CopyTo(*node, dag_->IndexOf(last) + 1);
    node->SetPruningPoint(dag_->Hash(pruningPoint));
    return node;
  }

  // Static because gtest makes a new fixture object for each test, while the DAG is to be grown
  // only once.
  static ProofNode* a_;
  static ProofDAG* dag_;
};

ProofNode* PruningProofTest::a_ = nullptr;
ProofDAG* PruningProofTest::dag_ = nullptr;

// A node still at its genesis builds an empty proof without an error, yet no peer can use it:
// validation refuses a proof without levels.
TEST_F(PruningProofTest, GenesisPruningPointHasAnEmptyProofThatDoesNotValidate) {
  a_->SetPruningPoint(a_->Genesis());
  StagingArea area;
  auto proof = a_->manager->BuildPruningPointProof(area);
  ASSERT_THAT(proof, IsOk());
  EXPECT_TRUE((*proof)->Headers.empty());
  ProofNode fresh;
  fresh.AddGenesis();
  EXPECT_THAT(fresh.manager->ValidatePruningPointProof(**proof),
              ErrorText("pruning proof is empty: ErrPruningProofEmpty"));
}

// Every level holds exactly the blocks of that level between its root and
// its selected tip, in ascending GHOSTDAG order, within the received-proof
// bound; the tip is the pruning point up to its level and one of its
// parents above it; the levels nobody reaches hold the genesis alone.
TEST_F(PruningProofTest, EveryLevelHoldsItsStretchInOrder) {
  const PruningPointProof proof = proofOf("main100");
  const DomainHash pruningPoint = dag_->Hash("main100");
  const BlockHeaderPtr ppHeader =
      a_->headerStore->BlockHeader(a_->DB(), *model::NewStagingArea(), pruningPoint).value();
  // The split at level 2 in the loop below rests on this, so a change to the fixture's DAG stops
  // the test here and not with a confusing mismatch later.
  ASSERT_EQ(ppHeader->BlockLevel(255), 2);
  ASSERT_EQ(proof.Headers.size(), static_cast<std::size_t>(kLevels));
  EXPECT_EQ(hashOf(proof.Headers[0].back()), pruningPoint);
  // M is 5 and the merge set limit 20. They have to agree with what the fixture's nodes are
  // configured with, since the bound is compared with proofs those nodes build.
  const auto bound = MaxHeadersPerProofLevel(5, 20);

  StagingArea area;
  for (int level = 0; level < kLevels; ++level) {
    SCOPED_TRACE(level);
    const auto index = static_cast<std::size_t>(level);
    const auto& headers = proof.Headers[index];
    ASSERT_FALSE(headers.empty());
    EXPECT_LE(headers.size(), bound);
    const DomainHash root = hashOf(headers.front());
    const DomainHash tip = hashOf(headers.back());
    // A block of level 2 also counts as a block of levels 0 and 1, so main100 is the tip of the
    // three lowest levels. From level 3 on it is not a member, and one of the parents its header
    // names at that level takes its place.
    if (level <= 2) {
      EXPECT_EQ(tip, pruningPoint);
    } else {
      const auto parents = a_->parentsManager->ParentsAtLevel(*ppHeader, level);
      EXPECT_NE(std::find(parents.begin(), parents.end(), tip), parents.end());
    }
    // In this DAG the levels from 7 up are the ones nobody reaches, so order and completeness are
    // checked for levels 0 to 6 only.
    if (level > 6) {
      EXPECT_EQ(headers.size(), 1u);
      EXPECT_EQ(tip, a_->Genesis());
      continue;
    }
    // Order is judged with the level's own manager and data, because a block's GHOSTDAG data
    // differs between levels. Comparing neighbours is enough, and it starts at index 1 because the
    // root has nothing before it.
    for (std::size_t i = 1; i < headers.size(); ++i) {
      const DomainHash prev = hashOf(headers[i - 1]);
      const DomainHash cur = hashOf(headers[i]);
      EXPECT_TRUE(a_->ghostdagManagers[index]->Less(prev, *a_->Data(prev, level), cur,
                                                    *a_->Data(cur, level)));
    }
    // The oracle: every block of the DAG at this level that lies between
    // root and tip, by the reachability index of A.
    std::set<std::string> want;
    for (const auto& header : dag_->Headers()) {
      // Membership goes downwards: a level 2 block passes this filter at levels 0, 1 and 2 and is
      // skipped from level 3 on.
      if (header->BlockLevel(255) < level) continue;
      const DomainHash h = hashOf(header);
      // Level 0 knows the full DAG, so its topology answers for the higher levels too. The proof
      // lists both root and tip, so the comparison relies on a block counting as its own ancestor
      // here.
      if (*a_->dagTopologyManagers[0]->IsAncestorOf(area, root, h) &&
          *a_->dagTopologyManagers[0]->IsAncestorOf(area, h, tip)) {
        want.insert(h.String());
      }
    }
    // A set ignores order and repeats. Order was checked above, and the size comparison after it
    // catches repeats.
    std::set<std::string> got;
    for (const auto& header : headers) got.insert(hashOf(header).String());
    EXPECT_EQ(got, want);
    EXPECT_EQ(got.size(), headers.size()) << "a block is listed twice";
  }
  // Level 0 reaches 2M blue score below the pruning point at least.
  EXPECT_GE(a_->Data(pruningPoint, 0)->BlueScore() -
                a_->Data(hashOf(proof.Headers[0].front()), 0)->BlueScore(),
            10u);
}

// The virtual block is a child like any other in the relations, but it is
// no block of the DAG: a proof never follows it, here from the pruning
// point itself.
TEST_F(PruningProofTest, TheVirtualIsNeverFollowed) {
  // The proof from A, whose pruning point has no such extra child, serves as the reference.
  const PruningPointProof want = proofOf("main100");
  auto node = nodeWith("main110", "main100");
  StagingArea area;
  const DomainHash pp = dag_->Hash("main100");
  // The virtual is given a blue score and work of 1000 with the pruning point as its selected
  // parent, so a walk that took it for a normal child would find complete data for it and go on
  // without an error.
  node->ghostdagDataStores[0]->Stage(
      area, model::VirtualBlockHash(),
      model::externalapi::NewBlockGHOSTDAGData(1000, 1000, pp, {pp}, {}, {}), false);
  ASSERT_THAT(node->dagTopologyManagers[0]->SetParents(area, model::VirtualBlockHash(), {pp}),
              IsOk());
  // The build below uses a staging area of its own, so the virtual has to be committed for the
  // build to see it.
  ASSERT_THAT(util::staging::CommitAllChanges(node->DB(), area), IsOk());
  StagingArea read;
  auto got = node->manager->BuildPruningPointProof(read);
  ASSERT_THAT(got, IsOk());
  ASSERT_EQ((*got)->Headers.size(), want.Headers.size());
  // Compared header by header, since a followed virtual could change the order or the root of a
  // level without changing the counts.
  for (std::size_t level = 0; level < want.Headers.size(); ++level) {
    SCOPED_TRACE(level);
    ASSERT_EQ((*got)->Headers[level].size(), want.Headers[level].size());
    for (std::size_t i = 0; i < want.Headers[level].size(); ++i) {
      EXPECT_EQ(hashOf((*got)->Headers[level][i]), hashOf(want.Headers[level][i]));
    }
  }
}

// A second build for the same pruning point returns the very same object, and moving the point
// makes the cached one unusable.
TEST_F(PruningProofTest, ProofIsCachedPerPruningPoint) {
  a_->SetPruningPoint(dag_->Hash("main100"));
  StagingArea area;
  auto first = a_->manager->BuildPruningPointProof(area);
  auto second = a_->manager->BuildPruningPointProof(area);
  ASSERT_THAT(first, IsOk());
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(first->get(), second->get());
  a_->SetPruningPoint(dag_->Hash("main104"));
  auto moved = a_->manager->BuildPruningPointProof(area);
  ASSERT_THAT(moved, IsOk());
  // `first` still owns the old proof, so its address cannot have been reused and unequal pointers
  // do mean a new proof.
  EXPECT_NE(moved->get(), first->get());
  EXPECT_EQ(hashOf((*moved)->Headers[0].back()), dag_->Hash("main104"));
}

TEST_F(PruningProofTest, ProofValidatesOnAFreshNodeAndWritesNothing) {
  const PruningPointProof proof = proofOf("main100");
  ProofNode fresh;
  fresh.AddGenesis();
  EXPECT_THAT(fresh.manager->ValidatePruningPointProof(proof), IsOk());
  // Reopening drops whatever was held only in memory, so the header lookup reads what reached the
  // database. The second validation then shows that the node still accepts the proof afterwards.
  fresh.Reopen();
  EXPECT_THAT(fresh.headerStore->HasBlockHeader(fresh.DB(), *model::NewStagingArea(),
                                                dag_->Hash("main100")),
              util::testutil::HasValue(false));
  EXPECT_THAT(fresh.manager->ValidatePruningPointProof(proof), IsOk());
}

// The proof of main100 against nodes that know more or less of the same
// DAG: it must gain more blue work over the shared block than any parent
// of the node's own pruning point does; a tie keeps the node's DAG.
TEST_F(PruningProofTest, BlueWorkAgainstTheNodesOwnDAG) {
  const PruningPointProof proof = proofOf("main100");
  // The expected text is the explanation followed by the name of the error it wraps, the form the
  // other refusals here take as well.
  const std::string insufficient =
      "the proof doesn't have sufficient blue work in order to replace the current DAG: "
      "ErrPruningProofInsufficientBlueWork";
  struct Case {
    const char* name;
    // Must not come before `pruningPoint` in the DAG, because nodeWith copies nothing beyond it.
    const char* last;
    const char* pruningPoint;
    bool accepted;
    // The node's pruning point names one more level-0 parent that the node
    // never stored, as on a node that itself started from a proof.
    bool unknownParent = false;
  };
  // What counts on the node's side is the parents of its pruning point, not the point itself. With
  // main101 a parent is main100, which gains exactly what the proof gains, so the proof is
  // refused. With main100 as the node's own point the parents lie below the proof's tip, so the
  // same proof wins. The last two cases repeat a refusal and an acceptance to show that an unknown
  // parent changes neither.
  const Case cases[] = {
      {"heavier node", "main110", "main104", false, false},
      {"tie: the node's pruning point is a child of the proof's", "main110", "main101", false,
       false},
      {"same pruning point", "main110", "main100", true, false},
      {"lighter node", "main90", "main88", true, false},
      {"heavier node with an unknown parent", "main110", "main104", false, true},
      {"lighter node with an unknown parent", "main90", "main88", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = nodeWith(c.last, c.pruningPoint);
    if (c.unknownParent) {
      const DomainHash ownPoint = dag_->Hash(c.pruningPoint);
      const BlockHeaderPtr real = dag_->Headers()[dag_->IndexOf(c.pruningPoint)];
      // This is a copy, so the extra parent does not leak into the header that A's DAG shares with
      // the other tests.
      auto parents = real->Parents();
      model::externalapi::HashArray unknownBytes{};
      unknownBytes[0] = 0x5a;
      // A hash made up by hand that belongs to no stored block, added beside the real parents so
      // that there is still something to compare the proof with.
      parents[0].push_back(DomainHash(unknownBytes));
      auto claimed = std::make_shared<testfixtures::OverriddenHeader>(real);
      // The level is kept as it was, so the extra parent is the only difference.
      claimed->SetLevelAndParents(real->BlockLevel(255), parents);
      StagingArea area;
      // Stored under the hash of the real pruning point, so the node reads the changed header
      // whenever it looks up its own point.
      node->headerStore->Stage(area, ownPoint, claimed);
      ASSERT_THAT(util::staging::CommitAllChanges(node->DB(), area), IsOk());
    }
    auto got = node->manager->ValidatePruningPointProof(proof);
    if (c.accepted) {
      EXPECT_THAT(got, IsOk());
    } else {
      EXPECT_THAT(got, ErrorText(insufficient));
      EXPECT_THAT(got, ErrorIs(ruleerrors::ErrPruningProofInsufficientBlueWork()));
    }
  }
}

// A node that has not even stored the genesis shares no block with the
// proof. Its pruning point is given parents of a chosen blue score at every
// level by hand, as no header of the tests reaches every level.
TEST_F(PruningProofTest, NoSharedBlockDependsOnTheNodesPruningPoint) {
  const PruningPointProof proof = proofOf("main100");
  struct Case {
    const char* name;
    int shallowLevel;  // -1: none
    bool accepted;
  };
  // One shallow level is enough for acceptance, and the first and the last level are both tried so
  // that a search that skips either end would fail.
  const Case cases[] = {
      {"deep at every level", -1, false},
      {"shallow at level 0", 0, true},
      {"shallow at the top level", 255, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // AddGenesis is left out on purpose: the genesis is in the proof, so a node that stored it
    // would share a block and be judged by blue work.
    ProofNode other;
    const BlockHeaderPtr ownPoint = prooftest::GenesisHeader(1);
    const DomainHash ownPointHash = hashOf(ownPoint);
    StagingArea area;
    other.headerStore->Stage(area, ownPointHash, ownPoint);
    model::externalapi::HashArray deepBytes{};
    deepBytes[0] = 0x42;
    const DomainHash deep(deepBytes);
    for (int level = 0; level < kLevels; ++level) {
      const auto index = static_cast<std::size_t>(level);
      // 2M is 10 with M at 5, so the two scores sit on either side of the limit: 10 counts as deep
      // enough for the level and 9 falls just short of it.
      const std::uint64_t score = level == c.shallowLevel ? 9 : 10;
      other.ghostdagDataStores[index]->Stage(
          area, deep,
          model::externalapi::NewBlockGHOSTDAGData(score, score, std::nullopt, {}, {}, {}), false);
      // The parent block hangs directly off the virtual genesis, which gives it relations at this
      // level without any real genesis in the store.
      ASSERT_THAT(other.dagTopologyManagers[index]->SetParents(area, deep,
                                                               {model::VirtualGenesisBlockHash()}),
                  IsOk());
      // Names the parent in the relations of each level, since the header of the pruning point
      // does not reach them all.
      ASSERT_THAT(other.dagTopologyManagers[index]->SetParents(area, ownPointHash, {deep}), IsOk());
    }
    ASSERT_THAT(util::staging::CommitAllChanges(other.DB(), area), IsOk());
    other.SetPruningPoint(ownPointHash);
    auto got = other.manager->ValidatePruningPointProof(proof);
    if (c.accepted) {
      EXPECT_THAT(got, IsOk());
    } else {
      EXPECT_THAT(got,
                  ErrorText("the pruning proof doesn't have any shared blocks with the known "
                            "DAGs, but doesn't have enough headers from levels higher than "
                            "the existing block levels.: ErrPruningProofInsufficientBlueWork"));
    }
  }
}

// One tampered proof per check, against a fresh node (only the genesis)
// that accepts both untampered proofs.
TEST_F(PruningProofTest, EachCheckRefusesItsTamperedProof) {
  // Built once and copied for each case, as building moves A's pruning point and the cases need
  // both proofs unchanged.
  const PruningPointProof deep = proofOf("main100");
  // Shallow enough that no level reaches 2M blue score, so the comparison
  // looks at every level.
  const PruningPointProof shallow = proofOf("main4");
  // Belongs to check 9 alone, where the node is already past this pruning point.
  const PruningPointProof older = proofOf("main12");
  // One node serves all the cases in the table. That works because validation stores nothing, so a
  // refused proof cannot influence the next case.
  ProofNode fresh;
  fresh.AddGenesis();
  // Without these two acceptances a refusal below could come from the original proof and not from
  // the edit.
  ASSERT_THAT(fresh.manager->ValidatePruningPointProof(deep), IsOk());
  ASSERT_THAT(fresh.manager->ValidatePruningPointProof(shallow), IsOk());
  const auto bound = MaxHeadersPerProofLevel(5, 20);
  const std::string zero = DomainHash().String();
  const std::string pp = dag_->Hash("main100").String();

  struct Case {
    const char* name;
    bool fromShallow;
    // Edits the proof and returns the expected text.
    std::function<std::string(PruningPointProof&)> tamper;
    // Its message is appended to the text `tamper` returns, which gives the complete expected
    // error.
    const util::errors::Error& sentinel;
  };
  const std::vector<Case> cases = {
      {"1: no levels", false,
       [](PruningPointProof& p) {
         p.Headers.clear();
         return std::string("pruning proof is empty");
       },
       ruleerrors::ErrPruningProofEmpty()},
      {"2: a level short", false,
       [](PruningPointProof& p) {
         // A proof that is too short wraps the same error as an empty one, so only the text tells
         // the two cases apart.
         p.Headers.pop_back();
         return std::string(
             "proof has only 255 levels while pruning point has parents from 256 "
             "levels");
       },
       ruleerrors::ErrPruningProofEmpty()},
      {"3: a level-0 block listed at level 1", false,
       [&](PruningPointProof& p) {
         p.Headers[1].push_back(dag_->Headers()[dag_->IndexOf("main99")]);
         return "block " + dag_->Hash("main99").String() +
                " level is 0 when it's expected to be at least 1";
       },
       ruleerrors::ErrPruningProofWrongBlockLevel()},
      {"4: the root listed second", false,
       [](PruningPointProof& p) {
         // After the swap index 1 holds the old root. The header now in front is let through as
         // the start of the level, and the old root behind it is the one refused, because none of
         // its parents came before it.
         std::swap(p.Headers[0][0], p.Headers[0][1]);
         return "the proof header " + hashOf(p.Headers[0][1]).String() +
                " is missing known parents";
       },
       ruleerrors::ErrPruningProofHeaderWithNoKnownParents()},
      {"5: level 0 holds the pruning point alone", false,
       [](PruningPointProof& p) {
         // Each level must contain the block at depth M of the level above it. With nothing left
         // but the tip, the block that level 1 asks for is gone.
         p.Headers[0] = {p.Headers[0].back()};
         return std::string("proof level 0 is missing the block at depth m in level 1");
       },
       ruleerrors::ErrPruningProofMissingBlockAtDepthMFromNextLevel()},
      {"5: an empty level below the top", false,
       [](PruningPointProof& p) {
         p.Headers[1].clear();
         return std::string("proof level 1 is missing the block at depth m in level 2");
       },
       ruleerrors::ErrPruningProofMissingBlockAtDepthMFromNextLevel()},
      {"6: the tip of a level above the pruning point's removed", false,
       [](PruningPointProof& p) {
         // Level 4 lies above the pruning point's level 2, so its tip has to be one of the pruning
         // point's parents there. The text is put together after the removal and so names the
         // block that has become the last one.
         p.Headers[4].pop_back();
         return "the selected tip " + hashOf(p.Headers[4].back()).String() +
                " at level 4 is not a parent of the pruning point";
       },
       ruleerrors::ErrPruningProofMissesBlocksBelowPruningPoint()},
      {"6: an empty top level", false,
       [&](PruningPointProof& p) {
         // There is no level above this one to ask for a block at depth M, so the gap is noticed
         // only when the tip is compared. An empty level has no tip, and the text then shows a
         // default-constructed hash.
         p.Headers[255].clear();
         return "the selected tip " + zero + " at level 255 is not a parent of the pruning point";
       },
       ruleerrors::ErrPruningProofMissesBlocksBelowPruningPoint()},
      {"7: the pruning point left out of its own level", true,
       [](PruningPointProof& p) {
         // main4 is a level 2 block like main100, so it must be the tip of levels 0 to 2. Removing
         // it from level 2 leaves an ancestor as the tip there.
         p.Headers[2].pop_back();
         return "the pruning proof selected tip " + hashOf(p.Headers[2].back()).String() +
                " at level 2 is not the pruning point";
       },
       ruleerrors::ErrPruningProofSelectedTipIsNotThePruningPoint()},
      // A real header cannot be listed above its level (check 3), so only a
      // header that claims another level for the same hash reaches this.
      {"8: the pruning point claimed one level higher", false,
       [&](PruningPointProof& p) {
         const BlockHeaderPtr real = p.Headers[0].back();
         auto claimed = std::make_shared<testfixtures::OverriddenHeader>(real);
         // Claiming level 3 gets the header past the level check. It then becomes the tip of level
         // 3, where a parent of the pruning point is required, and a block is not its own parent.
         claimed->SetLevelAndParents(3, real->Parents());
         // The case depends on the claimed header still being taken for the pruning point, so a
         // changed hash would make it test something else.
         QEL_CHECK(hashOf(claimed) == hashOf(real), "the claimed header changed its hash");
         p.Headers[3].push_back(claimed);
         return "the pruning proof selected tip " + pp +
                " at level 3 is not a parent of the of the pruning point on the same level";
       },
       ruleerrors::ErrPruningProofSelectedTipNotParentOfPruningPoint()},
      // Without this a peer could claim any work by naming a hard target.
      {"a header claiming a target its proof of work misses", false,
       [](PruningPointProof& p) {
         // `h` refers to the slot that is about to be overwritten. The new header is fully built
         // from it before the assignment, and the text below then reads the slot again to get the
         // new hash.
         const BlockHeaderPtr& h = p.Headers[0][0];
         p.Headers[0][0] = utils::blockheader::NewImmutableBlockHeader(
             h->Version(), h->Parents(), h->HashMerkleRoot(), h->AcceptedIDMerkleRoot(),
             h->UTXOCommitment(), h->TimeInMilliseconds(), 0x1d00ffff, h->Nonce(), h->DAAScore(),
             h->BlueScore(), h->BlueWork(), h->PruningPoint());
         return "proof header " + hashOf(p.Headers[0][0]).String() + " has invalid proof of work";
       },
       ruleerrors::ErrInvalidPoW()},
      {"bound: one level too many", false,
       [](PruningPointProof& p) {
         // The number of levels is limited even when the extra one holds no header.
         p.Headers.emplace_back();
         return std::string("proof has 257 levels while at most 256 are allowed");
       },
       ruleerrors::ErrPruningProofTooLarge()},
      {"bound: one header too many in a level", false,
       [&](PruningPointProof& p) {
         p.Headers[7].assign(bound + 1, p.Headers[7].front());
         return "proof level 7 has " + std::to_string(bound + 1) + " headers while at most " +
                std::to_string(bound) + " are allowed";
       },
       ruleerrors::ErrPruningProofTooLarge()},
      // The reachability index takes a block once: a repeat must be the
      // peer's fault before the replay reaches it.
      {"a header listed twice in a level", false,
       [](PruningPointProof& p) {
         // The copy goes right behind the root, so both its hash and its parents are familiar and
         // only the check for repeats can object.
         p.Headers[1].insert(p.Headers[1].begin() + 1, p.Headers[1][0]);
         return "pruning point proof has duplicate header " + hashOf(p.Headers[1][0]).String() +
                " at level 1";
       },
       ruleerrors::ErrPruningProofDuplicateHeader()},
      {"the pruning point listed twice at level 0", false,
       [](PruningPointProof& p) {
         // The tip stays the pruning point after this edit, so the tip checks would not notice it.
         p.Headers[0].push_back(p.Headers[0].back());
         return "pruning point proof has duplicate header " + hashOf(p.Headers[0].back()).String() +
                " at level 0";
       },
       ruleerrors::ErrPruningProofDuplicateHeader()},
      {"level 0 empty", false,
       [](PruningPointProof& p) {
         // The pruning point is taken from the end of level 0, so an empty level 0 leaves nothing
         // to check the other levels against.
         p.Headers[0].clear();
         return std::string("pruning proof has no headers at level 0");
       },
       ruleerrors::ErrPruningProofEmpty()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps the edits from adding up.
    PruningPointProof proof = c.fromShallow ? shallow : deep;
    const std::string message = c.tamper(proof);
    const std::string name = c.sentinel.Message();
    auto got = fresh.manager->ValidatePruningPointProof(proof);
    EXPECT_THAT(got, ErrorText(message + ": " + name));
    EXPECT_THAT(got, ErrorIs(c.sentinel));
  }

  {
    SCOPED_TRACE("a network that skips proof of work takes the target as given");
    PruningPointProof proof = deep;
    const BlockHeaderPtr& h = proof.Headers[0][0];
    proof.Headers[0][0] = utils::blockheader::NewImmutableBlockHeader(
        h->Version(), h->Parents(), h->HashMerkleRoot(), h->AcceptedIDMerkleRoot(),
        h->UTXOCommitment(), h->TimeInMilliseconds(), 0x1d00ffff, h->Nonce(), h->DAAScore(),
        h->BlueScore(), h->BlueWork(), h->PruningPoint());
    prooftest::ProofNodeOptions skipping;
    // Has to be set before the node is constructed from these options.
    skipping.skipProofOfWork = true;
    ProofNode node(skipping);
    node.AddGenesis();
    // The next header's parent is the replaced root, so the replay stops
    // there instead.
    EXPECT_THAT(node.manager->ValidatePruningPointProof(proof),
                ErrorIs(ruleerrors::ErrPruningProofHeaderWithNoKnownParents()));
  }

  // 9 and 10 depend on the node as much as on the proof.
  {
    // The proof is well formed. It loses because main12 lies far below the parents of main100,
    // which the node already has.
    SCOPED_TRACE("9: the proof of an older pruning point on a node past it");
    auto node = nodeWith("main110", "main100");
    EXPECT_THAT(node->manager->ValidatePruningPointProof(older),
                ErrorIs(ruleerrors::ErrPruningProofInsufficientBlueWork()));
  }
}

// A's proof, accepted by a fresh node, applied to a fresh instance C (no
// genesis of its own), checked after C's database is closed and opened.
TEST_F(PruningProofTest, AppliedProofIsTheSkeletonOfTheInstance) {
  const PruningPointProof proof = proofOf("main100");
  const DomainHash pruningPoint = dag_->Hash("main100");
  {
    ProofNode b;
    b.AddGenesis();
    ASSERT_THAT(b.manager->ValidatePruningPointProof(proof), IsOk());
  }
  // A separate instance from the one that validated, left without a genesis so that what is read
  // later comes from the application.
  ProofNode c;
  ASSERT_THAT(c.manager->ApplyPruningPointProof(proof), IsOk());
  c.Reopen();

  auto& db = c.DB();
  StagingArea area;
  EXPECT_THAT(c.consensusStateStore->Tips(area, db),
              util::testutil::HasValue(ElementsAre(pruningPoint)));

  // Status and finality point are expected only for blocks listed at level 0, so membership is
  // collected before the walk over the levels.
  std::unordered_set<DomainHash> atLevel0;
  for (const auto& header : proof.Headers[0]) atLevel0.insert(hashOf(header));
  std::vector<DomainHash> blocks;
  // A block may be listed at several levels, as main100 is at 0, 1 and 2. Relations and GHOSTDAG
  // data exist per level and are checked each time, while the stores shared by the levels are
  // checked at the first sighting.
  std::unordered_set<DomainHash> seen;
  // Guards against a proof in which level 0 lists everything, where the checks for blocks missing
  // from it would pass without having run.
  int onlyAbove0 = 0;
  for (std::size_t level = 0; level < proof.Headers.size(); ++level) {
    SCOPED_TRACE(level);
    for (const auto& header : proof.Headers[level]) {
      const DomainHash h = hashOf(header);
      EXPECT_THAT(c.headerStore->HasBlockHeader(db, area, h), util::testutil::HasValue(true));
      EXPECT_THAT(c.blockRelationStores[level]->Has(db, area, h), util::testutil::HasValue(true));
      auto data = c.ghostdagDataStores[level]->Get(db, area, h, false);
      ASSERT_THAT(data, IsOk());
      if (level == 0) {
        // The header's own score and work, not those of the truncated DAG.
        EXPECT_EQ((*data)->BlueScore(), header->BlueScore());
        EXPECT_EQ((*data)->BlueWork(), header->BlueWork());
      }
      if (seen.insert(h).second) {
        blocks.push_back(h);
        EXPECT_THAT(c.reachabilityDataStore->HasReachabilityData(db, area, h),
                    util::testutil::HasValue(true));
        if (atLevel0.contains(h)) {
          EXPECT_THAT(c.blockStatusStore->Get(db, area, h),
                      util::testutil::HasValue(BlockStatus::StatusHeaderOnly));
          EXPECT_THAT(c.finalityStore->FinalityPoint(db, area, h),
                      util::testutil::HasValue(model::VirtualGenesisBlockHash()));
        } else {
          ++onlyAbove0;
          EXPECT_THAT(c.blockStatusStore->Exists(db, area, h), util::testutil::HasValue(false));
          auto finality = c.finalityStore->FinalityPoint(db, area, h);
          ASSERT_FALSE(finality.has_value());
          // The lookup must fail because nothing was stored, not because of some other database
          // error.
          EXPECT_TRUE(database::IsNotFoundError(finality.error()));
        }
      }
    }
  }
  EXPECT_GT(onlyAbove0, 0) << "the fixture should list blocks only above level 0";

  // The scaffold keeps every ancestry of the real DAG among proof blocks.
  StagingArea aArea;
  // Goes through the ordered pairs in both directions, including a block with itself. C keeps one
  // reachability index for blocks of different levels, so a block listed only above level 0 must
  // still relate correctly to the level 0 blocks, and A's index of the full DAG gives the answer.
  for (const auto& x : blocks) {
    for (const auto& y : blocks) {
      auto want = a_->reachabilityManager->IsDAGAncestorOf(aArea, x, y);
      auto got = c.reachabilityManager->IsDAGAncestorOf(area, x, y);
      ASSERT_THAT(want, IsOk());
      ASSERT_THAT(got, IsOk());
      ASSERT_EQ(*got, *want) << x.String() << " -> " << y.String();
    }
  }
}

// Application makes these checks itself and does not rely on the proof having been validated on
// the same node before.
TEST_F(PruningProofTest, ApplicationRefusesMalformedProofs) {
  const PruningPointProof proof = proofOf("main100");
  struct Case {
    const char* name;
    std::function<std::string(PruningPointProof&)> tamper;
    const util::errors::Error& sentinel;
  };
  const std::vector<Case> cases = {
      {"no levels",
       [](PruningPointProof& p) {
         p.Headers.clear();
         return std::string("pruning proof is empty");
       },
       ruleerrors::ErrPruningProofEmpty()},
      {"no level-0 header",
       [](PruningPointProof& p) {
         // Application reports this as an empty proof, where validation has a separate text for a
         // missing level 0.
         p.Headers[0].clear();
         return std::string("pruning proof is empty");
       },
       ruleerrors::ErrPruningProofEmpty()},
      {"a level-0 block listed at level 1",
       [&](PruningPointProof& p) {
         p.Headers[1].push_back(dag_->Headers()[dag_->IndexOf("main99")]);
         return "block " + dag_->Hash("main99").String() +
                " level is 0 when it's expected to be at least 1";
       },
       ruleerrors::ErrPruningProofWrongBlockLevel()},
      {"a header in a level beyond the maximum",
       [](PruningPointProof& p) {
         // The new level has index 256. Application has no separate complaint about the number of
         // levels here: main100 is of level 2, so it fails the level check instead.
         p.Headers.push_back({p.Headers[0].back()});
         return "block " + hashOf(p.Headers[0].back()).String() +
                " level is 2 when it's expected to be at least 256";
       },
       ruleerrors::ErrPruningProofWrongBlockLevel()},
      {"the root listed second",
       [](PruningPointProof& p) {
         std::swap(p.Headers[0][0], p.Headers[0][1]);
         return "the proof header " + hashOf(p.Headers[0][1]).String() +
                " is missing known parents";
       },
       ruleerrors::ErrPruningProofHeaderWithNoKnownParents()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PruningPointProof tampered = proof;
    const std::string message = c.tamper(tampered);
    // Unlike validation, application writes as it goes, so each case needs a node of its own.
    ProofNode fresh;
    auto got = fresh.manager->ApplyPruningPointProof(tampered);
    EXPECT_THAT(got, ErrorText(message + ": " + c.sentinel.Message()));
    EXPECT_THAT(got, ErrorIs(c.sentinel));
  }
}

// The application commits step by step; a failed write anywhere ends it
// with that error, and the tips, written last, are set only by a complete
// run. Checked after the database is closed and opened.
TEST_F(PruningProofTest, FailedWriteEndsTheApplicationBeforeTheTips) {
  const PruningPointProof proof = proofOf("main100");
  int total = 0;
  {
    ProofNode healthy;
    // Counted as a difference, so writes made while the node was being set up are left out of the
    // total.
    const int before = healthy.Database().Faults().Writes();
    ASSERT_THAT(healthy.manager->ApplyPruningPointProof(proof), IsOk());
    total = healthy.Database().Faults().Writes() - before;
  }
  ASSERT_GT(total, 4);
  // Fails the first write, two in the middle and the last. With a total of 30 these would be
  // writes 1, 10, 20 and 30. The last one matters most: the tips must still be unset when
  // everything before it has succeeded.
  for (const int n : {1, total / 3, 2 * total / 3, total}) {
    SCOPED_TRACE(n);
    ProofNode node;
    // Armed only after the node is constructed, to match the way the total was counted.
    node.Database().Faults().FailNthWrite(n);
    EXPECT_THAT(node.manager->ApplyPruningPointProof(proof),
                ErrorIs(infrastructure::db::database::testfixtures::ErrInjectedFault()));
    // Disarmed first, so the reopening and the read below run on a healthy database.
    node.Database().Faults().FailNthWrite(0);
    node.Reopen();
    StagingArea area;
    // The virtual genesis as the only tip is the state from before the application, as the case
    // that fails on the very first write shows.
    EXPECT_THAT(node.consensusStateStore->Tips(area, node.DB()),
                util::testutil::HasValue(ElementsAre(model::VirtualGenesisBlockHash())));
  }
}

// Below a short chain the block at depth 2M is the chain's lowest block:
// every level of main4's proof starts at the genesis.
TEST_F(PruningProofTest, ShortChainLevelsStartAtTheGenesis) {
  const PruningPointProof proof = proofOf("main4");
  ASSERT_EQ(proof.Headers.size(), static_cast<std::size_t>(kLevels));
  for (std::size_t level = 0; level < proof.Headers.size(); ++level) {
    SCOPED_TRACE(level);
    ASSERT_FALSE(proof.Headers[level].empty());
    EXPECT_EQ(hashOf(proof.Headers[level].front()), a_->Genesis());
  }
  // Level 2 still ends in main4 itself, while level 3, which main4 does not reach, is left with
  // the genesis as both root and tip.
  EXPECT_EQ(hashOf(proof.Headers[2].back()), dag_->Hash("main4"));
  EXPECT_EQ(proof.Headers[3].size(), 1u);
}

}  // namespace
}  // namespace domain::consensus::processes::pruningproofmanager
