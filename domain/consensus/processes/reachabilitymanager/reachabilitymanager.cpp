/*
 * Keeps a tree over the blocks of a DAG in which each block owns an interval of 64-bit numbers
 * enclosing those of its tree children, so ancestry becomes a comparison of intervals. A block
 * hangs under its selected parent, while the blocks it merges reach it through their future
 * covering sets. Init has to stage the virtual genesis before AddBlock can link blocks beneath it,
 * and AddBlock needs the block's GHOSTDAG data to be readable already. When a parent's numbers run
 * out, reindexContext takes over, given the reindex root that UpdateReindexRoot moves along behind
 * the selected tip. Changes go into the caller's staging area, and reads take the same area.
 */
#include "domain/consensus/processes/reachabilitymanager/reachabilitymanager.h"

#include <chrono>
#include <deque>
#include <limits>

#include "domain/consensus/database/database.h"
#include "domain/consensus/processes/reachabilitymanager/interval.h"
#include "domain/consensus/processes/reachabilitymanager/reachabilitymanager_impl.h"
#include "domain/consensus/processes/reachabilitymanager/reindex_context.h"
#include "domain/consensus/utils/reachabilitydata/reachabilitydata.h"
#include "infrastructure/logger/logger.h"

namespace domain::consensus::processes::reachabilitymanager {

namespace {

using model::FutureCoveringTreeNodeSet;
using model::MutableReachabilityData;
using util::errors::Error;
using util::errors::Result;

infrastructure::logger::Logger& log() {
  // The static reference is set on the first call, so the subsystem is registered once and not
  // before something is logged.
  static infrastructure::logger::Logger& logger = infrastructure::logger::RegisterSubSystem("REAC");
  return logger;
}

// The whole number range but its two ends: 0 stays free so that an empty
// interval [s, s - 1] never wraps below the root, and 2^64 - 1 so that the
// root's size fits in 64 bits.
constexpr ReachabilityInterval kRootInterval{1, std::numeric_limits<std::uint64_t>::max() - 1};

// Init keeps the full range for the virtual genesis. For a block from AddBlock it lasts only until
// addChild stages the block's real interval.
std::shared_ptr<MutableReachabilityData> newReachabilityTreeData() {
  auto data = utils::reachabilitydata::EmptyReachabilityData();
  data->SetInterval(std::make_shared<const ReachabilityInterval>(kRootInterval));
  return data;
}

// The last number of an interval belongs to the block itself and is never handed to a child. A
// block with [1, 100] shares out [1, 99], so a child can never have the same interval as its
// parent, and containment tells which of the two is the ancestor.
ReachabilityInterval intervalRangeForChildAllocation(const ReachabilityInterval& interval) {
  return ReachabilityInterval{interval.Start, interval.End - 1};
}

}  // namespace

// Slack and window are both blue score distances. The slack is the lead a tip on another branch
// needs before the reindex root may leave its own branch; the window is how far behind the tip the
// root is kept as it advances. The window has to be at least 1, see findNextReindexRoot.
reachabilityManager::reachabilityManager(
    std::shared_ptr<model::DBReader> databaseContext,
    std::shared_ptr<model::GHOSTDAGDataStore> ghostdagDataStore,
    std::shared_ptr<model::ReachabilityDataStore> reachabilityDataStore, std::uint64_t reindexSlack,
    std::uint64_t reindexWindow)
    : databaseContext_(std::move(databaseContext)),
      ghostdagDataStore_(std::move(ghostdagDataStore)),
      reachabilityDataStore_(std::move(reachabilityDataStore)),
      reindexSlack_(reindexSlack),
      reindexWindow_(reindexWindow) {}

// ---- Records ----

Result<ReachabilityDataPtr> reachabilityManager::record(StagingArea& stagingArea,
                                                        const DomainHash& blockHash) {
  return reachabilityDataStore_->ReachabilityData(*databaseContext_, stagingArea, blockHash);
}

Result<ReachabilityInterval> reachabilityManager::interval(StagingArea& stagingArea,
                                                           const DomainHash& blockHash) {
  QEL_ASSIGN_OR_RETURN(auto data, record(stagingArea, blockHash));
  return *data->Interval();
}

Result<std::vector<DomainHash>> reachabilityManager::children(StagingArea& stagingArea,
                                                              const DomainHash& blockHash) {
  QEL_ASSIGN_OR_RETURN(auto data, record(stagingArea, blockHash));
  return data->Children();
}

Result<std::optional<DomainHash>> reachabilityManager::parent(StagingArea& stagingArea,
                                                              const DomainHash& blockHash) {
  QEL_ASSIGN_OR_RETURN(auto data, record(stagingArea, blockHash));
  return data->Parent();
}

Result<std::uint64_t> reachabilityManager::blueScore(StagingArea& stagingArea,
                                                     const DomainHash& blockHash) {
  QEL_ASSIGN_OR_RETURN(auto data,
                       ghostdagDataStore_->Get(*databaseContext_, stagingArea, blockHash, false));
  return data->BlueScore();
}

// Hands out a clone, so the changes reach the staging area only once the caller stages it. Only
// stageInterval comes through here, since an interval may be the first thing written for a block.
Result<std::shared_ptr<MutableReachabilityData>> reachabilityManager::reachabilityDataForInsertion(
    StagingArea& stagingArea, const DomainHash& blockHash) {
  auto data = record(stagingArea, blockHash);
  if (!data.has_value()) {
    // Only a not-found error means a new block. If another read error were treated the same way,
    // an empty record would be staged over the real one and its parent, children and covering set
    // would be lost.
    if (database::IsNotFoundError(data.error())) {
      return utils::reachabilitydata::EmptyReachabilityData();
    }
    return data.error();
  }
  return (*data)->CloneMutable();
}

// The changes other than the interval are never the first of a block: a
// block without a record would be staged without an interval, so they fail
// with the store's not-found error instead.
Result<std::shared_ptr<MutableReachabilityData>> reachabilityManager::existingForInsertion(
    StagingArea& stagingArea, const DomainHash& blockHash) {
  QEL_ASSIGN_OR_RETURN(auto data, record(stagingArea, blockHash));
  return data->CloneMutable();
}

// Each of the stage methods reads the record through the staging area, changes one field of a
// clone and stages the whole record again. Successive calls for one block therefore build on each
// other, but a clone held across another stage call would be out of date.
Result<void> reachabilityManager::stageInterval(StagingArea& stagingArea,
                                                const DomainHash& blockHash,
                                                const ReachabilityInterval& newInterval) {
  QEL_ASSIGN_OR_RETURN(auto data, reachabilityDataForInsertion(stagingArea, blockHash));
  data->SetInterval(std::make_shared<const ReachabilityInterval>(newInterval));
  reachabilityDataStore_->StageReachabilityData(stagingArea, blockHash, std::move(data));
  return util::errors::Ok();
}

Result<void> reachabilityManager::stageParent(StagingArea& stagingArea, const DomainHash& blockHash,
                                              const DomainHash& parentHash) {
  QEL_ASSIGN_OR_RETURN(auto data, existingForInsertion(stagingArea, blockHash));
  data->SetParent(parentHash);
  reachabilityDataStore_->StageReachabilityData(stagingArea, blockHash, std::move(data));
  return util::errors::Ok();
}

// The child goes to the end of the list. The list stays sorted by interval only if the child's
// interval also lies after those of its siblings, which is why addChild takes it from the space
// after the last child.
Result<void> reachabilityManager::stageAddChild(StagingArea& stagingArea,
                                                const DomainHash& blockHash,
                                                const DomainHash& child) {
  QEL_ASSIGN_OR_RETURN(auto data, existingForInsertion(stagingArea, blockHash));
  data->AddChild(child);
  reachabilityDataStore_->StageReachabilityData(stagingArea, blockHash, std::move(data));
  return util::errors::Ok();
}

Result<void> reachabilityManager::stageFutureCoveringSet(StagingArea& stagingArea,
                                                         const DomainHash& blockHash,
                                                         FutureCoveringTreeNodeSet set) {
  QEL_ASSIGN_OR_RETURN(auto data, existingForInsertion(stagingArea, blockHash));
  data->SetFutureCoveringSet(std::move(set));
  reachabilityDataStore_->StageReachabilityData(stagingArea, blockHash, std::move(data));
  return util::errors::Ok();
}

// ---- Tree arithmetic ----

Result<ReachabilityInterval> reachabilityManager::remainingIntervalBefore(StagingArea& stagingArea,
                                                                          const DomainHash& node) {
  // The free space in front of the first child. With node [1, 100] and a first child [40, 60] it
  // is [1, 39]; if the first child starts at 1, the result is the empty interval [1, 0]. Without
  // children the whole allocation range is free.
  QEL_ASSIGN_OR_RETURN(auto data, record(stagingArea, node));
  const ReachabilityInterval range = intervalRangeForChildAllocation(*data->Interval());
  if (data->Children().empty()) return range;
  QEL_ASSIGN_OR_RETURN(auto first, interval(stagingArea, data->Children().front()));
  return ReachabilityInterval{range.Start, first.Start - 1};
}

Result<ReachabilityInterval> reachabilityManager::remainingIntervalAfter(StagingArea& stagingArea,
                                                                         const DomainHash& node) {
  // The mirror case, behind the last child. With node [1, 100] and a last child [40, 60] it is
  // [61, 99], as 100 stays with the node. A last child ending at 99 gives [100, 99], which is
  // empty and makes addChild reindex. A childless node reports its whole range both here and in
  // remainingIntervalBefore, so the two must not be added up.
  QEL_ASSIGN_OR_RETURN(auto data, record(stagingArea, node));
  const ReachabilityInterval range = intervalRangeForChildAllocation(*data->Interval());
  if (data->Children().empty()) return range;
  QEL_ASSIGN_OR_RETURN(auto last, interval(stagingArea, data->Children().back()));
  return ReachabilityInterval{last.End + 1, range.End};
}

Result<std::uint64_t> reachabilityManager::remainingSlackBefore(StagingArea& stagingArea,
                                                                const DomainHash& node) {
  QEL_ASSIGN_OR_RETURN(auto remaining, remainingIntervalBefore(stagingArea, node));
  return intervalSize(remaining);
}

Result<std::uint64_t> reachabilityManager::remainingSlackAfter(StagingArea& stagingArea,
                                                               const DomainHash& node) {
  QEL_ASSIGN_OR_RETURN(auto remaining, remainingIntervalAfter(stagingArea, node));
  return intervalSize(remaining);
}

Result<bool> reachabilityManager::isStrictAncestorOf(StagingArea& stagingArea,
                                                     const DomainHash& node,
                                                     const DomainHash& other) {
  // The tree query counts a block as its own ancestor, so equality has to be ruled out first.
  if (node == other) return false;
  return IsReachabilityTreeAncestorOf(stagingArea, node, other);
}

// Climbs from node through its tree parents until a block's interval contains root. The first hit
// is the deepest common ancestor, and it is node itself if node is already an ancestor of root.
// The cost grows with the distance climbed from node, not with the depth of root.
Result<DomainHash> reachabilityManager::findCommonAncestor(StagingArea& stagingArea,
                                                           const DomainHash& node,
                                                           const DomainHash& root) {
  std::optional<DomainHash> current = node;
  while (current.has_value()) {
    QEL_ASSIGN_OR_RETURN(bool isAncestor,
                         IsReachabilityTreeAncestorOf(stagingArea, *current, root));
    if (isAncestor) return *current;
    QEL_ASSIGN_OR_RETURN(current, parent(stagingArea, *current));
  }
  // Both blocks hang under the virtual genesis, so only a damaged tree gets
  // here.
  return Error::New(util::errors::Sprintf("blocks %s and %s have no common tree ancestor",
                                          node.String(), root.String()));
}

// Returns the children before and after the pivot, each in list order, with the pivot in neither.
// Children a, b, c, d split at b give {a} and {c, d}. A pivot that is not a child of node is an
// error.
Result<std::pair<std::vector<DomainHash>, std::vector<DomainHash>>>
reachabilityManager::splitChildren(StagingArea& stagingArea, const DomainHash& node,
                                   const DomainHash& pivot) {
  QEL_ASSIGN_OR_RETURN(auto data, record(stagingArea, node));
  const auto& list = data->Children();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == pivot) {
      return std::pair{
          std::vector<DomainHash>(list.begin(), list.begin() + static_cast<long>(i)),
          std::vector<DomainHash>(list.begin() + static_cast<long>(i) + 1, list.end())};
    }
  }
  return Error::New("pivot not a pivot of node");
}

// Binary search for the last entry whose interval starts at or before the end of node's interval.
// The list must be sorted by interval and its entries disjoint, as children and covering sets are.
// For [1, 10], [11, 20], [31, 40] and node [12, 13], the search looks at index 1 (13 is not below
// 11, so low = 2), then index 2 (13 < 31, so high = 2), and returns 1.
Result<std::optional<std::size_t>> reachabilityManager::findAncestorIndexOfNode(
    StagingArea& stagingArea, const std::vector<DomainHash>& list, const DomainHash& node) {
  QEL_ASSIGN_OR_RETURN(auto nodeInterval, interval(stagingArea, node));
  const std::uint64_t end = nodeInterval.End;
  std::size_t low = 0;
  std::size_t high = list.size();
  while (low < high) {
    const std::size_t middle = (low + high) / 2;
    QEL_ASSIGN_OR_RETURN(auto middleInterval, interval(stagingArea, list[middle]));
    if (end < middleInterval.Start) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  // No entry starts early enough, so none can contain node. An index, on the other hand, is only a
  // candidate: in the example above, node [25, 26] also gets index 1, although [11, 20] does not
  // contain it. Callers that are not sure of the ancestry must check the entry themselves.
  if (low == 0) return std::optional<std::size_t>{};
  return std::optional<std::size_t>{low - 1};
}

// ---- Operations ----

Result<void> reachabilityManager::Init(StagingArea& stagingArea) {
  const DomainHash& root = model::VirtualGenesisBlockHash();
  QEL_ASSIGN_OR_RETURN(
      bool has, reachabilityDataStore_->HasReachabilityData(*databaseContext_, stagingArea, root));
  // An existing root record is kept, so Init can be called on every start without wiping the
  // children already linked under it.
  if (has) return util::errors::Ok();
  reachabilityDataStore_->StageReachabilityData(stagingArea, root, newReachabilityTreeData());
  reachabilityDataStore_->StageReachabilityReindexRoot(stagingArea, root);
  return util::errors::Ok();
}

Result<void> reachabilityManager::AddBlock(StagingArea& stagingArea, const DomainHash& blockHash) {
  // The record has to be staged first, because stageParent in addChild fails for a block that has
  // none.
  reachabilityDataStore_->StageReachabilityData(stagingArea, blockHash, newReachabilityTreeData());
  QEL_ASSIGN_OR_RETURN(auto ghostdagData,
                       ghostdagDataStore_->Get(*databaseContext_, stagingArea, blockHash, false));
  QEL_ASSIGN_OR_RETURN(auto reindexRoot, reachabilityDataStore_->ReachabilityReindexRoot(
                                             *databaseContext_, stagingArea));
  if (!ghostdagData->SelectedParent().has_value()) {
    return Error::New(util::errors::Sprintf(
        "cannot add block %s to the reachability tree: it has no selected parent",
        blockHash.String()));
  }
  // The block must have its place in the tree before the loop below, since
  // insertToFutureCoveringSet finds the position in each set by the block's interval.
  QEL_RETURN_IF_ERROR(
      addChild(stagingArea, *ghostdagData->SelectedParent(), blockHash, reindexRoot));
  for (const auto* part : {&ghostdagData->MergeSetBlues(), &ghostdagData->MergeSetReds()}) {
    for (const DomainHash& member : *part) {
      QEL_RETURN_IF_ERROR(insertToFutureCoveringSet(stagingArea, member, blockHash));
    }
  }
  return util::errors::Ok();
}

Result<void> reachabilityManager::addChild(StagingArea& stagingArea, const DomainHash& node,
                                           const DomainHash& child, const DomainHash& reindexRoot) {
  // The free space has to be read before the child is linked. Afterwards the child would be the
  // last one in the list, still holding the full range from newReachabilityTreeData, and the space
  // behind it would be computed from that.
  QEL_ASSIGN_OR_RETURN(auto remaining, remainingIntervalAfter(stagingArea, node));
  QEL_RETURN_IF_ERROR(stageAddChild(stagingArea, node, child));
  QEL_RETURN_IF_ERROR(stageParent(stagingArea, child, node));

  // Running out of numbers is an ordinary event: on a plain chain each block gets about half of
  // its parent's range, so even the full 64-bit range lasts for only some 64 blocks. The empty
  // interval replaces the child's initial full range before the reindex starts from the child.
  if (intervalSize(remaining) == 0) {
    const auto started = std::chrono::steady_clock::now();
    QEL_RETURN_IF_ERROR(stageInterval(stagingArea, child, remaining));
    reindexContext context(*this, stagingArea);
    QEL_RETURN_IF_ERROR(context.reindexIntervals(child, reindexRoot));
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
    log().Tracef("Reachability reindex triggered for block %s. Took %dms.", node.String(),
                 static_cast<long long>(tookMs));
    return util::errors::Ok();
  }
  // The child takes the first half, and the second stays free for later siblings. With [1, 100]
  // free, the first child gets [1, 50] and the next one finds [51, 100].
  QEL_ASSIGN_OR_RETURN(auto halves, intervalSplitInHalf(remaining));
  return stageInterval(stagingArea, child, halves.first);
}

Result<bool> reachabilityManager::IsReachabilityTreeAncestorOf(StagingArea& stagingArea,
                                                               const DomainHash& blockHashA,
                                                               const DomainHash& blockHashB) {
  // A is an ancestor if its interval contains B's, both ends included, so a block is its own
  // ancestor. For A = [1, 100] and B = [40, 60] the answer is true; with the two swapped it is
  // false. No parent links are followed, so the cost does not depend on the depth of the tree.
  QEL_ASSIGN_OR_RETURN(auto a, interval(stagingArea, blockHashA));
  QEL_ASSIGN_OR_RETURN(auto b, interval(stagingArea, blockHashB));
  return a.Start <= b.Start && b.End <= a.End;
}

Result<DomainHash> reachabilityManager::FindNextAncestor(StagingArea& stagingArea,
                                                         const DomainHash& descendant,
                                                         const DomainHash& ancestor) {
  // Finds the child of ancestor on the path down to descendant. The caller must already know that
  // ancestor really is one: the child found is not checked for containment, and the error below
  // arises only when descendant lies before all the children.
  if (ancestor == descendant) return Error::New("ancestor is equal to descendant");
  QEL_ASSIGN_OR_RETURN(auto data, record(stagingArea, ancestor));
  // A failed read is returned as it is rather than taken for "no ancestor":
  // the caller must not mistake a database error for a tree fact.
  QEL_ASSIGN_OR_RETURN(auto index,
                       findAncestorIndexOfNode(stagingArea, data->Children(), descendant));
  if (!index.has_value()) return Error::New("ancestor is not an ancestor of descendant");
  return data->Children()[*index];
}

Result<void> reachabilityManager::insertToFutureCoveringSet(StagingArea& stagingArea,
                                                            const DomainHash& node,
                                                            const DomainHash& futureNode) {
  QEL_ASSIGN_OR_RETURN(auto data, record(stagingArea, node));
  const FutureCoveringTreeNodeSet& set = data->FutureCoveringSet();
  // The set holds blocks that merged node or come after such a block, in interval order and with
  // no entry inside another. The search gives the only entry that could contain futureNode, and
  // thus the place to insert it.
  QEL_ASSIGN_OR_RETURN(auto index, findAncestorIndexOfNode(stagingArea, set, futureNode));

  FutureCoveringTreeNodeSet newSet;
  newSet.reserve(set.size() + 1);
  // Every entry starts after the end of futureNode, so it goes to the front.
  if (!index.has_value()) {
    newSet.push_back(futureNode);
    newSet.insert(newSet.end(), set.begin(), set.end());
  } else {
    const DomainHash& candidate = set[*index];
    QEL_ASSIGN_OR_RETURN(bool candidateIsAncestor,
                         IsReachabilityTreeAncestorOf(stagingArea, candidate, futureNode));
    // Whatever lies under futureNode also lies under the candidate, so the set already answers for
    // it and nothing is staged.
    if (candidateIsAncestor) return util::errors::Ok();
    QEL_ASSIGN_OR_RETURN(bool futureIsAncestor,
                         IsReachabilityTreeAncestorOf(stagingArea, futureNode, candidate));
    newSet = set;
    // An entry inside futureNode is replaced by it, as the wider interval covers both. Otherwise
    // the two are disjoint and futureNode goes right behind the candidate, since the entry after
    // that starts beyond its end.
    if (futureIsAncestor) {
      newSet[*index] = futureNode;
    } else {
      newSet.insert(newSet.begin() + static_cast<long>(*index) + 1, futureNode);
    }
  }
  return stageFutureCoveringSet(stagingArea, node, std::move(newSet));
}

Result<bool> reachabilityManager::futureCoveringSetHasAncestorOf(StagingArea& stagingArea,
                                                                 const DomainHash& thisHash,
                                                                 const DomainHash& other) {
  QEL_ASSIGN_OR_RETURN(auto data, record(stagingArea, thisHash));
  const FutureCoveringTreeNodeSet& set = data->FutureCoveringSet();
  // One entry is enough to look at. As the entries are sorted and disjoint, an entry that contains
  // other can only be the one the search returns.
  QEL_ASSIGN_OR_RETURN(auto index, findAncestorIndexOfNode(stagingArea, set, other));
  if (!index.has_value()) return false;
  return IsReachabilityTreeAncestorOf(stagingArea, set[*index], other);
}

Result<bool> reachabilityManager::IsDAGAncestorOf(StagingArea& stagingArea,
                                                  const DomainHash& blockHashA,
                                                  const DomainHash& blockHashB) {
  // The tree covers descendants whose selected parent chain runs through A. Any other descendant
  // has on its chain a block that merged A or a descendant of A, and the covering set of A holds
  // that block or a tree ancestor of it. Both steps compare intervals, and a block counts as its
  // own ancestor here too.
  QEL_ASSIGN_OR_RETURN(bool isTreeAncestor,
                       IsReachabilityTreeAncestorOf(stagingArea, blockHashA, blockHashB));
  if (isTreeAncestor) return true;
  return futureCoveringSetHasAncestorOf(stagingArea, blockHashA, blockHashB);
}

// ---- The reindex root ----

Result<void> reachabilityManager::UpdateReindexRoot(StagingArea& stagingArea,
                                                    const DomainHash& selectedTip) {
  QEL_ASSIGN_OR_RETURN(auto currentReindexRoot, reachabilityDataStore_->ReachabilityReindexRoot(
                                                    *databaseContext_, stagingArea));
  QEL_ASSIGN_OR_RETURN(auto next,
                       findNextReindexRoot(stagingArea, currentReindexRoot, selectedTip));
  auto [reindexRootAncestor, newReindexRoot] = next;
  // Nothing is staged when the root stays where it is, which includes a competing branch that has
  // not gained enough of a lead.
  if (newReindexRoot == currentReindexRoot) return util::errors::Ok();

  reindexContext context(*this, stagingArea);
  // This happens after a switch of branches, when the common ancestor is already as close to the
  // tip as the window allows. There is no path between the two blocks to concentrate, so only the
  // root is recorded.
  if (newReindexRoot == reindexRootAncestor) {
    log().Tracef("newReindexRoot is the same as reindexRootAncestor. Skipping concentration...");
  } else {
    log().Tracef("Concentrating the intervals towards the new reindex root");
    bool isFinalReindexRoot = false;
    // Walks down the selected tip's chain from the ancestor to the new root, one child at a time.
    // Going top-down matters because a child's interval lies inside its parent's, so the parent
    // has to be settled first. The loop ends because findNextReindexRoot picked the new root from
    // this same chain.
    while (!isFinalReindexRoot) {
      QEL_ASSIGN_OR_RETURN(auto chosenChild,
                           FindNextAncestor(stagingArea, selectedTip, reindexRootAncestor));
      isFinalReindexRoot = chosenChild == newReindexRoot;
      QEL_RETURN_IF_ERROR(
          context.concentrateInterval(reindexRootAncestor, chosenChild, isFinalReindexRoot));
      reindexRootAncestor = chosenChild;
    }
  }
  reachabilityDataStore_->StageReachabilityReindexRoot(stagingArea, newReindexRoot);
  log().Tracef("Updated the reindex root to %s", newReindexRoot.String());
  return util::errors::Ok();
}

Result<std::pair<DomainHash, DomainHash>> reachabilityManager::findNextReindexRoot(
    StagingArea& stagingArea, const DomainHash& currentReindexRoot, const DomainHash& selectedTip) {
  // Returns the block where concentration starts and the new root. The first is the current root
  // if the tip descends from it, otherwise their common ancestor; two equal blocks mean there is
  // nothing to concentrate.
  QEL_ASSIGN_OR_RETURN(std::uint64_t tipScore, blueScore(stagingArea, selectedTip));
  QEL_ASSIGN_OR_RETURN(bool rootIsAncestor,
                       IsReachabilityTreeAncestorOf(stagingArea, currentReindexRoot, selectedTip));
  DomainHash ancestor = currentReindexRoot;
  if (!rootIsAncestor) {
    // With a slack of 16 and a root at score 100, a tip on another branch at 115 leaves the root
    // alone and one at 116 moves it. Comparing the scores first keeps the unsigned subtraction
    // from wrapping when the tip is behind.
    QEL_ASSIGN_OR_RETURN(std::uint64_t rootScore, blueScore(stagingArea, currentReindexRoot));
    // A tip on another branch moves the root only with a clear lead, so that
    // two competing branches do not drag it back and forth.
    if (tipScore < rootScore || tipScore - rootScore < reindexSlack_) {
      return std::pair{currentReindexRoot, currentReindexRoot};
    }
    QEL_ASSIGN_OR_RETURN(ancestor,
                         findCommonAncestor(stagingArea, selectedTip, currentReindexRoot));
  }

  DomainHash newReindexRoot = ancestor;
  // Moves the root down while the next child is still at least the window behind the tip. With a
  // window of 8, a tip at 100 and scores rising by one, the child at 92 becomes the root (100 - 92
  // = 8), and the child at 93 ends the search. A window of at least 1 stops it no later than when
  // the child is the tip itself; FindNextAncestor would fail one step further.
  while (true) {
    QEL_ASSIGN_OR_RETURN(auto chosenChild,
                         FindNextAncestor(stagingArea, selectedTip, newReindexRoot));
    QEL_ASSIGN_OR_RETURN(std::uint64_t childScore, blueScore(stagingArea, chosenChild));
    // A higher child score would make the subtraction below wrap to a huge distance and push the
    // root too far down.
    if (childScore > tipScore) {
      return Error::New(util::errors::Sprintf(
          "chosen child %s has blue score greater than %s although it's in its selected parent "
          "chain",
          chosenChild.String(), selectedTip.String()));
    }
    if (tipScore - childScore < reindexWindow_) return std::pair{ancestor, newReindexRoot};
    newReindexRoot = chosenChild;
  }
}

// ---- Text ----

Result<std::string> reachabilityManager::String(StagingArea& stagingArea, const DomainHash& node) {
  // The tree is walked breadth first. The first line is the interval of node, and each later line
  // holds the children of one block, not a whole level; blocks without children add no line. If
  // node has children a and b, and only a has children, the text has three lines.
  QEL_ASSIGN_OR_RETURN(auto nodeInterval, interval(stagingArea, node));
  std::string text = nodeInterval.String();
  std::deque<DomainHash> queue{node};
  while (!queue.empty()) {
    const DomainHash current = queue.front();
    queue.pop_front();
    QEL_ASSIGN_OR_RETURN(auto currentChildren, children(stagingArea, current));
    if (currentChildren.empty()) continue;
    std::string line;
    for (const DomainHash& child : currentChildren) {
      QEL_ASSIGN_OR_RETURN(auto childInterval, interval(stagingArea, child));
      line += childInterval.String();
      queue.push_back(child);
    }
    text += "\n" + line;
  }
  return text;
}

// Uses the default slack and window; NewWithParameters lets the caller choose them, for instance
// smaller ones that make the root move sooner.
std::unique_ptr<model::ReachabilityManager> New(
    std::shared_ptr<model::DBReader> databaseContext,
    std::shared_ptr<model::GHOSTDAGDataStore> ghostdagDataStore,
    std::shared_ptr<model::ReachabilityDataStore> reachabilityDataStore) {
  return NewWithParameters(std::move(databaseContext), std::move(ghostdagDataStore),
                           std::move(reachabilityDataStore), defaultReindexSlack,
                           defaultReindexWindow);
}

std::unique_ptr<model::ReachabilityManager> NewWithParameters(
    std::shared_ptr<model::DBReader> databaseContext,
    std::shared_ptr<model::GHOSTDAGDataStore> ghostdagDataStore,
    std::shared_ptr<model::ReachabilityDataStore> reachabilityDataStore, std::uint64_t reindexSlack,
    std::uint64_t reindexWindow) {
  return std::make_unique<reachabilityManager>(
      std::move(databaseContext), std::move(ghostdagDataStore), std::move(reachabilityDataStore),
      reindexSlack, reindexWindow);
}

}  // namespace domain::consensus::processes::reachabilitymanager
