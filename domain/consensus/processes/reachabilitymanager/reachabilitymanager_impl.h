/*
 * Keeps a tree of blocks in which each block has a number interval enclosing those of its
 * children, so that a tree ancestry question comes down to comparing intervals, while the future
 * covering sets answer for blocks reached through other parents. Init has to stage the root before
 * AddBlock can hang a block under its selected parent; when that parent has no room left,
 * intervals are laid out again through the reindex context, which calls back into the public
 * helpers here. UpdateReindexRoot then moves the block that bounds such work. Changes go into the
 * caller's staging area.
 */
#pragma once

// The reachability manager's class, shared by its two sources and its tests.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/consensus/model/reachabilitydata.h"
#include "domain/consensus/processes/reachabilitymanager/reachabilitymanager.h"

namespace domain::consensus::processes::reachabilitymanager {

using model::DomainHash;
using model::ReachabilityDataPtr;
using model::ReachabilityInterval;
using model::StagingArea;

// The object holds just its stores and two numbers; the state of the tree is in the reachability
// records. The helpers used by the reindex context are public for that reason, and none of them is
// part of the model's interface.
class reachabilityManager final : public model::ReachabilityManager {
 public:
  reachabilityManager(std::shared_ptr<model::DBReader> databaseContext,
                      std::shared_ptr<model::GHOSTDAGDataStore> ghostdagDataStore,
                      std::shared_ptr<model::ReachabilityDataStore> reachabilityDataStore,
                      std::uint64_t reindexSlack, std::uint64_t reindexWindow);

  // The block's GHOSTDAG data must be readable through the same staging area first, because the
  // tree parent is taken from it. A block without a selected parent is refused with an error.
  util::errors::Result<void> AddBlock(StagingArea& stagingArea,
                                      const DomainHash& blockHash) override;
  // Gives the child of `ancestor` that lies on the tree path down to `descendant`. Equal hashes
  // are an error, as is an `ancestor` that is not above `descendant`, so callers walking down a
  // chain must stop on reaching its end.
  util::errors::Result<DomainHash> FindNextAncestor(StagingArea& stagingArea,
                                                    const DomainHash& descendant,
                                                    const DomainHash& ancestor) override;
  // Repeating the call on an initialized store stages nothing. The root gets [1, 2^64 - 2] and is
  // also the first reindex root.
  util::errors::Result<void> Init(StagingArea& stagingArea) override;
  // A block counts as its own ancestor here, and an unknown block gives the not-found error
  // instead of false.
  util::errors::Result<bool> IsDAGAncestorOf(StagingArea& stagingArea, const DomainHash& blockHashA,
                                             const DomainHash& blockHashB) override;
  // Follows selected parents alone: for a block merging a and b with a selected, a is a tree
  // ancestor and b is not, though both are DAG ancestors.
  util::errors::Result<bool> IsReachabilityTreeAncestorOf(StagingArea& stagingArea,
                                                          const DomainHash& blockHashA,
                                                          const DomainHash& blockHashB) override;
  util::errors::Result<void> UpdateReindexRoot(StagingArea& stagingArea,
                                               const DomainHash& selectedTip) override;

  // The subtree under `node`: its interval, then one line per block with
  // children (breadth first) holding the children's intervals.
  util::errors::Result<std::string> String(StagingArea& stagingArea, const DomainHash& node);

  // The internals below are the reindex context's as well.

  std::uint64_t reindexSlack() const { return reindexSlack_; }
  std::uint64_t reindexWindow() const { return reindexWindow_; }

  // The block's record (the store's not-found error when it has none).
  util::errors::Result<ReachabilityDataPtr> record(StagingArea& stagingArea,
                                                   const DomainHash& blockHash);
  util::errors::Result<ReachabilityInterval> interval(StagingArea& stagingArea,
                                                      const DomainHash& blockHash);
  // The order matters: reindexing hands out intervals by position in this list, and splitChildren
  // reads the position as before or after the pivot.
  util::errors::Result<std::vector<DomainHash>> children(StagingArea& stagingArea,
                                                         const DomainHash& blockHash);
  // None for the root of the tree, which a climbing reindex takes as having run out of space.
  util::errors::Result<std::optional<DomainHash>> parent(StagingArea& stagingArea,
                                                         const DomainHash& blockHash);
  util::errors::Result<std::uint64_t> blueScore(StagingArea& stagingArea,
                                                const DomainHash& blockHash);

  util::errors::Result<ReachabilityInterval> remainingIntervalBefore(StagingArea& stagingArea,
                                                                     const DomainHash& node);
  util::errors::Result<ReachabilityInterval> remainingIntervalAfter(StagingArea& stagingArea,
                                                                    const DomainHash& node);
  // The two slack values count the free positions in the block's interval outside its children,
  // before the first and after the last. Reclaiming may take this much without moving a child.
  util::errors::Result<std::uint64_t> remainingSlackBefore(StagingArea& stagingArea,
                                                           const DomainHash& node);
  util::errors::Result<std::uint64_t> remainingSlackAfter(StagingArea& stagingArea,
                                                          const DomainHash& node);
  // False when both are the same block, unlike the tree query above.
  util::errors::Result<bool> isStrictAncestorOf(StagingArea& stagingArea, const DomainHash& node,
                                                const DomainHash& other);
  util::errors::Result<DomainHash> findCommonAncestor(StagingArea& stagingArea,
                                                      const DomainHash& node,
                                                      const DomainHash& root);
  // The children before `pivot` and those after it; "pivot not a pivot of
  // node" when `pivot` is not a child of `node`.
  util::errors::Result<std::pair<std::vector<DomainHash>, std::vector<DomainHash>>> splitChildren(
      StagingArea& stagingArea, const DomainHash& node, const DomainHash& pivot);

  // Each stages a new record of the block with one member replaced.
  util::errors::Result<void> stageInterval(StagingArea& stagingArea, const DomainHash& blockHash,
                                           const ReachabilityInterval& interval);
  util::errors::Result<void> stageParent(StagingArea& stagingArea, const DomainHash& blockHash,
                                         const DomainHash& parent);
  // A tree edge has two ends in two records, so linking a block takes this call on the parent and
  // stageParent on the child.
  util::errors::Result<void> stageAddChild(StagingArea& stagingArea, const DomainHash& blockHash,
                                           const DomainHash& child);
  util::errors::Result<void> stageFutureCoveringSet(StagingArea& stagingArea,
                                                    const DomainHash& blockHash,
                                                    model::FutureCoveringTreeNodeSet set);

  // Index of the last member of `list` (ordered by interval start) whose
  // interval starts at or before the end of `node`'s; none when there is no
  // such member.
  util::errors::Result<std::optional<std::size_t>> findAncestorIndexOfNode(
      StagingArea& stagingArea, const std::vector<DomainHash>& list, const DomainHash& node);

 private:
  util::errors::Result<std::shared_ptr<model::MutableReachabilityData>>
  reachabilityDataForInsertion(StagingArea& stagingArea, const DomainHash& blockHash);
  util::errors::Result<std::shared_ptr<model::MutableReachabilityData>> existingForInsertion(
      StagingArea& stagingArea, const DomainHash& blockHash);
  util::errors::Result<void> addChild(StagingArea& stagingArea, const DomainHash& node,
                                      const DomainHash& child, const DomainHash& reindexRoot);
  // A block already covered by a member need not be added: with m in the set, a tree child of m
  // lies inside m's interval and is found through m.
  util::errors::Result<void> insertToFutureCoveringSet(StagingArea& stagingArea,
                                                       const DomainHash& node,
                                                       const DomainHash& futureNode);
  util::errors::Result<bool> futureCoveringSetHasAncestorOf(StagingArea& stagingArea,
                                                            const DomainHash& thisHash,
                                                            const DomainHash& other);
  util::errors::Result<std::pair<DomainHash, DomainHash>> findNextReindexRoot(
      StagingArea& stagingArea, const DomainHash& currentReindexRoot,
      const DomainHash& selectedTip);

  std::shared_ptr<model::DBReader> databaseContext_;
  std::shared_ptr<model::GHOSTDAGDataStore> ghostdagDataStore_;
  std::shared_ptr<model::ReachabilityDataStore> reachabilityDataStore_;
  // Also the lead another branch needs: with slack 16 and the root at blue score 27, a tip at 42
  // leaves the root alone and one at 43 moves it.
  std::uint64_t reindexSlack_;
  // With window 200 and a chain starting at score 1, the tip at 200 is 199 ahead and moves
  // nothing; the tip at 201 makes the first chain block the root.
  std::uint64_t reindexWindow_;
};

}  // namespace domain::consensus::processes::reachabilitymanager
