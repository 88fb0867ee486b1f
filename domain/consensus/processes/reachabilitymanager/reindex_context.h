#pragma once

// One reindex operation of the reachability tree: an addChild that found no
// room, or one move of the reindex root. Lives for that one operation.

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "domain/consensus/processes/reachabilitymanager/reachabilitymanager_impl.h"

namespace domain::consensus::processes::reachabilitymanager {

class reindexContext {
 public:
  reindexContext(reachabilityManager& manager, StagingArea& stagingArea)
      : manager_(manager), stagingArea_(stagingArea) {}

  // Makes room for `newChild`, which addChild gave an empty interval: walks
  // up to the first block whose interval holds its subtree and lays that
  // subtree out again, taking room from the chain to `reindexRoot` when the
  // walk reaches a block that hangs off it.
  util::errors::Result<void> reindexIntervals(const DomainHash& newChild,
                                              const DomainHash& reindexRoot);

  // One level of a reindex-root move: tightens the children of `reindexRoot`
  // other than `chosenChild` to their subtree sizes at the two ends of its
  // range (reindexSlack from each end) and gives `chosenChild` everything in
  // between.
  util::errors::Result<void> concentrateInterval(const DomainHash& reindexRoot,
                                                 const DomainHash& chosenChild,
                                                 bool isFinalReindexRoot);

  // Counts the tree subtree of `node` (the node included) without recursion,
  // into the cache; every block of the subtree is cached afterwards.
  util::errors::Result<void> countSubtrees(const DomainHash& node);
  // REQUIRES: countSubtrees ran for a block above `node`, or `node` itself.
  std::uint64_t subtreeSize(const DomainHash& node) const;

 private:
  util::errors::Result<void> propagateInterval(const DomainHash& node);
  util::errors::Result<void> propagateChildrenIntervals(const ReachabilityInterval& interval,
                                                        const std::vector<DomainHash>& children,
                                                        const std::vector<std::uint64_t>& sizes);
  util::errors::Result<std::pair<std::vector<std::uint64_t>, std::uint64_t>> countChildrenSubtrees(
      const std::vector<DomainHash>& children);

  util::errors::Result<void> reindexIntervalsEarlierThanRoot(const DomainHash& allocationNode,
                                                             const DomainHash& reindexRoot,
                                                             const DomainHash& commonAncestor,
                                                             std::uint64_t requiredAllocation);
  util::errors::Result<void> reclaimIntervalBefore(const DomainHash& allocationNode,
                                                   const DomainHash& commonAncestor,
                                                   const DomainHash& chosenChild,
                                                   const DomainHash& reindexRoot,
                                                   std::uint64_t requiredAllocation);
  util::errors::Result<void> reclaimIntervalAfter(const DomainHash& allocationNode,
                                                  const DomainHash& commonAncestor,
                                                  const DomainHash& chosenChild,
                                                  const DomainHash& reindexRoot,
                                                  std::uint64_t requiredAllocation);
  util::errors::Result<void> offsetSiblingsBefore(const DomainHash& allocationNode,
                                                  const DomainHash& current, std::uint64_t offset);
  util::errors::Result<void> offsetSiblingsAfter(const DomainHash& allocationNode,
                                                 const DomainHash& current, std::uint64_t offset);

  util::errors::Result<std::uint64_t> tightenIntervalsBefore(
      const DomainHash& reindexRoot, const std::vector<DomainHash>& siblingsBeforeChosen);
  util::errors::Result<std::uint64_t> tightenIntervalsAfter(
      const DomainHash& reindexRoot, const std::vector<DomainHash>& siblingsAfterChosen);
  util::errors::Result<void> expandIntervalToChosen(const DomainHash& reindexRoot,
                                                    const DomainHash& chosenChild,
                                                    std::uint64_t sizesSumBefore,
                                                    std::uint64_t sizesSumAfter,
                                                    bool isFinalReindexRoot);

  reachabilityManager& manager_;
  StagingArea& stagingArea_;
  // Subtree sizes as the tree stands staged in this operation; never stored.
  std::unordered_map<DomainHash, std::uint64_t> subTreeSizesCache_;
};

}  // namespace domain::consensus::processes::reachabilitymanager
