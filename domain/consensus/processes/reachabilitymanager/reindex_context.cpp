/*
 * Makes room in the interval tree when a block's interval is smaller than its subtree, and lays
 * out the tree again when the reindex root moves down. reindexIntervals climbs from the new child
 * to a block with enough capacity and spreads its interval downwards; beside the chain to the
 * reindex root it takes free room from that chain instead. concentrateInterval packs the siblings
 * of a chain block tightly and gives the rest to the chain. Both rest on subtree sizes cached in
 * the context, which hold as long as no block is added to a counted subtree, since the code here
 * changes intervals and no links.
 */
#include "domain/consensus/processes/reachabilitymanager/reindex_context.h"

#include <deque>

#include "domain/consensus/processes/reachabilitymanager/interval.h"

namespace domain::consensus::processes::reachabilitymanager {

using util::errors::Error;
using util::errors::Result;

// The block must have been covered by an earlier countSubtrees call, on itself or on a block above
// it; a missing entry is a broken precondition, not a size of zero.
std::uint64_t reindexContext::subtreeSize(const DomainHash& node) const {
  auto it = subTreeSizesCache_.find(node);
  QEL_CHECK(it != subTreeSizesCache_.end(), "the subtree of %s was not counted", node.String());
  return it->second;
}

// Breadth first down to the leaves, then each leaf's count carried upwards
// as far as every child of a block is counted: no recursion, so a chain of
// any length fits in the task's stack.
Result<void> reindexContext::countSubtrees(const DomainHash& node) {
  // Sizes are kept across calls, so the repeated calls from propagateInterval and the climb in
  // reindexIntervals cost one lookup for a known block.
  if (subTreeSizesCache_.contains(node)) return util::errors::Ok();

  std::unordered_map<DomainHash, std::uint64_t> calculatedChildrenCount;
  std::deque<DomainHash> queue{node};
  while (!queue.empty()) {
    DomainHash current = queue.front();
    queue.pop_front();
    QEL_ASSIGN_OR_RETURN(auto currentChildren, manager_.children(stagingArea_, current));
    // A block counted earlier is handled like a leaf: its subtree is not walked again and its size
    // goes straight up to the parent. This is what lets each level of a climb reuse the level
    // below.
    if (!currentChildren.empty() && !subTreeSizesCache_.contains(current)) {
      queue.insert(queue.end(), currentChildren.begin(), currentChildren.end());
      continue;
    }
    if (currentChildren.empty()) subTreeSizesCache_[current] = 1;

    // The climb ends at `node`, because the blocks beside it are not part of this walk and the
    // count of its parent would not become complete.
    while (current != node) {
      QEL_ASSIGN_OR_RETURN(auto parent, manager_.parent(stagingArea_, current));
      if (!parent.has_value()) break;
      current = *parent;
      // The last child to arrive completes the number, and by then the size of every sibling is in
      // the cache. For a parent of two leaves, the first leaf brings the count to 1 and stops; the
      // second brings it to 2 and the parent gets 1 + 1 + 1 = 3.
      const std::uint64_t counted = ++calculatedChildrenCount[current];
      QEL_ASSIGN_OR_RETURN(auto siblings, manager_.children(stagingArea_, current));
      if (counted != siblings.size()) break;
      std::uint64_t sum = 1;
      for (const DomainHash& child : siblings) sum += subtreeSize(child);
      subTreeSizesCache_[current] = sum;
    }
  }
  return util::errors::Ok();
}

// Lays out the whole subtree inside the interval `node` has now, so a caller changing that
// interval must stage it first. Parents come before children, since each split reads the interval
// staged for the parent one step earlier.
Result<void> reindexContext::propagateInterval(const DomainHash& node) {
  QEL_RETURN_IF_ERROR(countSubtrees(node));
  std::deque<DomainHash> queue{node};
  while (!queue.empty()) {
    const DomainHash current = queue.front();
    queue.pop_front();
    QEL_ASSIGN_OR_RETURN(auto currentChildren, manager_.children(stagingArea_, current));
    if (currentChildren.empty()) continue;
    std::vector<std::uint64_t> sizes;
    sizes.reserve(currentChildren.size());
    for (const DomainHash& child : currentChildren) sizes.push_back(subtreeSize(child));
    QEL_ASSIGN_OR_RETURN(auto currentInterval, manager_.interval(stagingArea_, current));
    // The last position stays with the block itself, so no child's interval equals its parent's. A
    // subtree of 3 in [1,3] still fits: two leaves share [1,2]. In general a subtree of size s
    // leaves s - 1 for the children, which is what the range holds when the interval has s
    // positions.
    const ReachabilityInterval range{currentInterval.Start, currentInterval.End - 1};
    QEL_ASSIGN_OR_RETURN(auto intervals, intervalSplitWithExponentialBias(range, sizes));
    for (std::size_t i = 0; i < currentChildren.size(); ++i) {
      QEL_RETURN_IF_ERROR(manager_.stageInterval(stagingArea_, currentChildren[i], intervals[i]));
    }
    queue.insert(queue.end(), currentChildren.begin(), currentChildren.end());
  }
  return util::errors::Ok();
}

// The three arguments go together: `sizes` follows the order of `children`, and both callers pass
// an interval of exactly the sum of the sizes. With no children that interval is empty and nothing
// is staged.
Result<void> reindexContext::propagateChildrenIntervals(const ReachabilityInterval& interval,
                                                        const std::vector<DomainHash>& children,
                                                        const std::vector<std::uint64_t>& sizes) {
  QEL_ASSIGN_OR_RETURN(auto intervals, intervalSplitExact(interval, sizes));
  for (std::size_t i = 0; i < children.size(); ++i) {
    QEL_RETURN_IF_ERROR(manager_.stageInterval(stagingArea_, children[i], intervals[i]));
    QEL_RETURN_IF_ERROR(propagateInterval(children[i]));
  }
  return util::errors::Ok();
}

// The sizes come back in the order of `children`, as the interval splits need them; an empty list
// gives a sum of 0.
Result<std::pair<std::vector<std::uint64_t>, std::uint64_t>> reindexContext::countChildrenSubtrees(
    const std::vector<DomainHash>& children) {
  std::vector<std::uint64_t> sizes;
  sizes.reserve(children.size());
  std::uint64_t sum = 0;
  for (const DomainHash& child : children) {
    QEL_RETURN_IF_ERROR(countSubtrees(child));
    sizes.push_back(subtreeSize(child));
    sum += sizes.back();
  }
  return std::pair{std::move(sizes), sum};
}

// Climbs one tree level at a time until a block's interval is at least as large as its subtree,
// and spreads that interval again. The climb ends with an error at the tree's root or at the
// reindex root when these are too small.
Result<void> reindexContext::reindexIntervals(const DomainHash& newChild,
                                              const DomainHash& reindexRoot) {
  DomainHash current = newChild;
  while (true) {
    QEL_RETURN_IF_ERROR(countSubtrees(current));
    const std::uint64_t currentSubtreeSize = subtreeSize(current);
    QEL_ASSIGN_OR_RETURN(auto currentInterval, manager_.interval(stagingArea_, current));
    if (intervalSize(currentInterval) >= currentSubtreeSize) return propagateInterval(current);

    QEL_ASSIGN_OR_RETURN(auto parent, manager_.parent(stagingArea_, current));
    // Tested before the reindex root, so when the tree's root is also the reindex root this
    // message is the one given. With [1,2] at the root and a chain of two blocks below, the root's
    // subtree is 3 against a capacity of 2.
    if (!parent.has_value()) {
      return Error::New(
          "missing tree parent during reindexing. Theoretically, this should only ever happen if "
          "there are more than 2^64 blocks in the DAG.");
    }
    // Going above the reindex root would lay out the large part of the tree that the root exists
    // to keep still, so lack of room here is an error and not a further step up.
    if (current == reindexRoot) {
      return Error::New(util::errors::Sprintf(
          "unexpected behavior: reindex root %s is out of capacityduring reindexing. "
          "Theoretically, this should only ever happen if there are more than ~2^52 blocks in "
          "the DAG.",
          reindexRoot.String()));
    }
    // A parent strictly above the reindex root means that `current` hangs beside the chain leading
    // to it. Climbing on would spread the parent's interval over that chain as well, so room is
    // moved from the chain to `current` alone.
    QEL_ASSIGN_OR_RETURN(bool aboveRoot,
                         manager_.isStrictAncestorOf(stagingArea_, *parent, reindexRoot));
    if (aboveRoot) {
      return reindexIntervalsEarlierThanRoot(current, reindexRoot, *parent, currentSubtreeSize);
    }
    current = *parent;
  }
}

// `allocationNode` and the chosen child are both children of `commonAncestor`, the chosen one
// being on the way to the reindex root. `requiredAllocation` is the full subtree size, not the
// shortfall, so the node has enough after growing by that much, whatever it held before.
Result<void> reindexContext::reindexIntervalsEarlierThanRoot(const DomainHash& allocationNode,
                                                             const DomainHash& reindexRoot,
                                                             const DomainHash& commonAncestor,
                                                             std::uint64_t requiredAllocation) {
  QEL_ASSIGN_OR_RETURN(auto chosenChild,
                       manager_.FindNextAncestor(stagingArea_, reindexRoot, commonAncestor));
  QEL_ASSIGN_OR_RETURN(auto nodeInterval, manager_.interval(stagingArea_, allocationNode));
  QEL_ASSIGN_OR_RETURN(auto chosenInterval, manager_.interval(stagingArea_, chosenChild));
  // Siblings are ordered by interval start, so this tells which end of the chosen child has to
  // give way.
  if (nodeInterval.Start < chosenInterval.Start) {
    return reclaimIntervalBefore(allocationNode, commonAncestor, chosenChild, reindexRoot,
                                 requiredAllocation);
  }
  return reclaimIntervalAfter(allocationNode, commonAncestor, chosenChild, reindexRoot,
                              requiredAllocation);
}

// Moves the start of the chosen child up by `requiredAllocation` and gives the freed positions to
// `allocationNode`, which lies before it. The first loop finds the room further down the chain,
// the second carries it up to the level of the common ancestor.
Result<void> reindexContext::reclaimIntervalBefore(const DomainHash& allocationNode,
                                                   const DomainHash& commonAncestor,
                                                   const DomainHash& chosenChild,
                                                   const DomainHash& reindexRoot,
                                                   std::uint64_t requiredAllocation) {
  const std::uint64_t slack = manager_.reindexSlack();
  std::uint64_t slackSum = 0;
  std::uint64_t pathLen = 0;
  std::uint64_t pathSlackAlloc = 0;
  DomainHash current = chosenChild;

  // Down the chain until enough free room before the blocks' first children
  // is collected, or the reindex root is reached, which gives what is
  // missing plus fresh slack for every block passed.
  while (true) {
    if (current == reindexRoot) {
      // The loop gets here only with slackSum below the required amount, so the subtraction cannot
      // wrap. With 8 required, slack 16, and one block passed that had 3 free, the offset is 8 +
      // 16 - 3 = 21.
      const std::uint64_t offset = requiredAllocation + slack * pathLen - slackSum;
      QEL_ASSIGN_OR_RETURN(auto currentInterval, manager_.interval(stagingArea_, current));
      QEL_RETURN_IF_ERROR(manager_.stageInterval(
          stagingArea_, current, {currentInterval.Start + offset, currentInterval.End}));
      // The new start may lie beyond the old intervals of the root's children, so its subtree is
      // laid out again. The other branch below needs no such step, as it takes only positions
      // before the first child.
      QEL_RETURN_IF_ERROR(propagateInterval(current));
      QEL_RETURN_IF_ERROR(offsetSiblingsBefore(allocationNode, current, offset));
      // Tells the way up to leave this much free in every block passed; it stays 0 when the room
      // was found before the root.
      pathSlackAlloc = slack;
      break;
    }
    QEL_ASSIGN_OR_RETURN(std::uint64_t slackBeforeCurrent,
                         manager_.remainingSlackBefore(stagingArea_, current));
    if (slackSum + slackBeforeCurrent >= requiredAllocation) {
      // Takes just what is still missing. With 8 required, 3 free in the chosen child and 10 in
      // the next block, the offset here is 5.
      const std::uint64_t offset = requiredAllocation - slackSum;
      QEL_ASSIGN_OR_RETURN(auto currentInterval, manager_.interval(stagingArea_, current));
      QEL_RETURN_IF_ERROR(manager_.stageInterval(
          stagingArea_, current, {currentInterval.Start + offset, currentInterval.End}));
      QEL_RETURN_IF_ERROR(offsetSiblingsBefore(allocationNode, current, offset));
      break;
    }
    slackSum += slackBeforeCurrent;
    QEL_ASSIGN_OR_RETURN(current, manager_.FindNextAncestor(stagingArea_, reindexRoot, current));
    ++pathLen;
  }

  // Back up the chain, each block handing the room on to its parent's level.
  while (true) {
    QEL_ASSIGN_OR_RETURN(auto parent, manager_.parent(stagingArea_, current));
    QEL_CHECK(parent.has_value(), "the chain below %s lost its tree parent",
              commonAncestor.String());
    current = *parent;
    if (current == commonAncestor) return util::errors::Ok();
    // Read after the level below has moved, so it includes the room just freed there. In the
    // example with 3 and 5 it is 8, all handed on; after reaching the root it is 3 + 21 = 24, of
    // which 8 go on and 16 stay.
    QEL_ASSIGN_OR_RETURN(std::uint64_t slackBeforeCurrent,
                         manager_.remainingSlackBefore(stagingArea_, current));
    const std::uint64_t offset = slackBeforeCurrent - pathSlackAlloc;
    QEL_ASSIGN_OR_RETURN(auto currentInterval, manager_.interval(stagingArea_, current));
    QEL_RETURN_IF_ERROR(manager_.stageInterval(
        stagingArea_, current, {currentInterval.Start + offset, currentInterval.End}));
    QEL_RETURN_IF_ERROR(offsetSiblingsBefore(allocationNode, current, offset));
  }
}

// The mirror of reclaimIntervalBefore for a node lying after the chosen child: ends move down
// instead of starts moving up, and the slack counted is the one behind the last child. A change to
// the arithmetic in one has to be made in the other.
Result<void> reindexContext::reclaimIntervalAfter(const DomainHash& allocationNode,
                                                  const DomainHash& commonAncestor,
                                                  const DomainHash& chosenChild,
                                                  const DomainHash& reindexRoot,
                                                  std::uint64_t requiredAllocation) {
  const std::uint64_t slack = manager_.reindexSlack();
  std::uint64_t slackSum = 0;
  std::uint64_t pathLen = 0;
  std::uint64_t pathSlackAlloc = 0;
  DomainHash current = chosenChild;

  while (true) {
    if (current == reindexRoot) {
      const std::uint64_t offset = requiredAllocation + slack * pathLen - slackSum;
      QEL_ASSIGN_OR_RETURN(auto currentInterval, manager_.interval(stagingArea_, current));
      QEL_RETURN_IF_ERROR(manager_.stageInterval(
          stagingArea_, current, {currentInterval.Start, currentInterval.End - offset}));
      QEL_RETURN_IF_ERROR(propagateInterval(current));
      QEL_RETURN_IF_ERROR(offsetSiblingsAfter(allocationNode, current, offset));
      pathSlackAlloc = slack;
      break;
    }
    QEL_ASSIGN_OR_RETURN(std::uint64_t slackAfterCurrent,
                         manager_.remainingSlackAfter(stagingArea_, current));
    // Lowering the end by no more than the free room behind the last child leaves the intervals
    // below `current` valid, so they are not laid out again.
    if (slackSum + slackAfterCurrent >= requiredAllocation) {
      const std::uint64_t offset = requiredAllocation - slackSum;
      QEL_ASSIGN_OR_RETURN(auto currentInterval, manager_.interval(stagingArea_, current));
      QEL_RETURN_IF_ERROR(manager_.stageInterval(
          stagingArea_, current, {currentInterval.Start, currentInterval.End - offset}));
      QEL_RETURN_IF_ERROR(offsetSiblingsAfter(allocationNode, current, offset));
      break;
    }
    slackSum += slackAfterCurrent;
    QEL_ASSIGN_OR_RETURN(current, manager_.FindNextAncestor(stagingArea_, reindexRoot, current));
    ++pathLen;
  }

  while (true) {
    QEL_ASSIGN_OR_RETURN(auto parent, manager_.parent(stagingArea_, current));
    QEL_CHECK(parent.has_value(), "the chain below %s lost its tree parent",
              commonAncestor.String());
    current = *parent;
    if (current == commonAncestor) return util::errors::Ok();
    QEL_ASSIGN_OR_RETURN(std::uint64_t slackAfterCurrent,
                         manager_.remainingSlackAfter(stagingArea_, current));
    // The slack measured here already contains what the lower level released; the part kept back
    // is the fresh slack when the reindex root had to give room, otherwise nothing.
    const std::uint64_t offset = slackAfterCurrent - pathSlackAlloc;
    QEL_ASSIGN_OR_RETURN(auto currentInterval, manager_.interval(stagingArea_, current));
    QEL_RETURN_IF_ERROR(manager_.stageInterval(
        stagingArea_, current, {currentInterval.Start, currentInterval.End - offset}));
    QEL_RETURN_IF_ERROR(offsetSiblingsAfter(allocationNode, current, offset));
  }
}

// Closes the gap left when the start of `current` moved up by `offset`. Siblings are taken from
// the nearest outwards, each shifted whole. Below the common ancestor's level the allocation node
// is not among them, so all of them shift and the room appears before the parent's first child.
Result<void> reindexContext::offsetSiblingsBefore(const DomainHash& allocationNode,
                                                  const DomainHash& current, std::uint64_t offset) {
  QEL_ASSIGN_OR_RETURN(auto parent, manager_.parent(stagingArea_, current));
  QEL_CHECK(parent.has_value(), "block %s on the chain has no tree parent", current.String());
  QEL_ASSIGN_OR_RETURN(auto split, manager_.splitChildren(stagingArea_, *parent, current));
  const auto& siblingsBefore = split.first;
  for (auto it = siblingsBefore.rbegin(); it != siblingsBefore.rend(); ++it) {
    QEL_ASSIGN_OR_RETURN(auto siblingInterval, manager_.interval(stagingArea_, *it));
    // The node keeps its start and grows at the end, absorbing the gap: [40,40] with offset 8
    // becomes [40,48]. Siblings further out are not touched.
    if (*it == allocationNode) {
      QEL_RETURN_IF_ERROR(manager_.stageInterval(
          stagingArea_, *it, {siblingInterval.Start, siblingInterval.End + offset}));
      return propagateInterval(*it);
    }
    QEL_RETURN_IF_ERROR(manager_.stageInterval(
        stagingArea_, *it, {siblingInterval.Start + offset, siblingInterval.End + offset}));
    QEL_RETURN_IF_ERROR(propagateInterval(*it));
  }
  return util::errors::Ok();
}

// The siblings after `current` follow its lowered end, again nearest first, so the free positions
// travel outwards until the allocation node takes them or they end up behind the parent's last
// child.
Result<void> reindexContext::offsetSiblingsAfter(const DomainHash& allocationNode,
                                                 const DomainHash& current, std::uint64_t offset) {
  QEL_ASSIGN_OR_RETURN(auto parent, manager_.parent(stagingArea_, current));
  QEL_CHECK(parent.has_value(), "block %s on the chain has no tree parent", current.String());
  QEL_ASSIGN_OR_RETURN(auto split, manager_.splitChildren(stagingArea_, *parent, current));
  for (const DomainHash& sibling : split.second) {
    QEL_ASSIGN_OR_RETURN(auto siblingInterval, manager_.interval(stagingArea_, sibling));
    // Here the growth is at the start: [600,600] with offset 5 becomes [595,600].
    if (sibling == allocationNode) {
      QEL_RETURN_IF_ERROR(manager_.stageInterval(
          stagingArea_, sibling, {siblingInterval.Start - offset, siblingInterval.End}));
      return propagateInterval(sibling);
    }
    QEL_RETURN_IF_ERROR(manager_.stageInterval(
        stagingArea_, sibling, {siblingInterval.Start - offset, siblingInterval.End - offset}));
    QEL_RETURN_IF_ERROR(propagateInterval(sibling));
  }
  return util::errors::Ok();
}

// One step of moving the reindex root down: `reindexRoot` is the block whose children are
// arranged, `chosenChild` the next block on the way to the new root, and the flag says that it is
// the new root itself. The sums returned by the two tightening steps fix the borders of the chosen
// child's interval.
Result<void> reindexContext::concentrateInterval(const DomainHash& reindexRoot,
                                                 const DomainHash& chosenChild,
                                                 bool isFinalReindexRoot) {
  QEL_ASSIGN_OR_RETURN(auto split, manager_.splitChildren(stagingArea_, reindexRoot, chosenChild));
  QEL_ASSIGN_OR_RETURN(std::uint64_t sizesSumBefore,
                       tightenIntervalsBefore(reindexRoot, split.first));
  QEL_ASSIGN_OR_RETURN(std::uint64_t sizesSumAfter,
                       tightenIntervalsAfter(reindexRoot, split.second));
  return expandIntervalToChosen(reindexRoot, chosenChild, sizesSumBefore, sizesSumAfter,
                                isFinalReindexRoot);
}

// Packs the children before the chosen one into exactly as many positions as their subtrees have
// blocks, leaving them no spare room. A later block under them has to reclaim room from the chain.
Result<std::uint64_t> reindexContext::tightenIntervalsBefore(
    const DomainHash& reindexRoot, const std::vector<DomainHash>& siblingsBeforeChosen) {
  QEL_ASSIGN_OR_RETURN(auto counted, countChildrenSubtrees(siblingsBeforeChosen));
  auto [sizes, sizesSum] = std::move(counted);
  QEL_ASSIGN_OR_RETURN(auto rootInterval, manager_.interval(stagingArea_, reindexRoot));
  const std::uint64_t slack = manager_.reindexSlack();
  // For a root interval of [1,1000], slack 16 and subtrees of 2 and 3 the target is [17,21], with
  // 16 positions free in front. Without siblings it is [17,16], an empty interval.
  const ReachabilityInterval target{rootInterval.Start + slack,
                                    rootInterval.Start + slack + sizesSum - 1};
  QEL_RETURN_IF_ERROR(propagateChildrenIntervals(target, siblingsBeforeChosen, sizes));
  return sizesSum;
}

Result<std::uint64_t> reindexContext::tightenIntervalsAfter(
    const DomainHash& reindexRoot, const std::vector<DomainHash>& siblingsAfterChosen) {
  QEL_ASSIGN_OR_RETURN(auto counted, countChildrenSubtrees(siblingsAfterChosen));
  auto [sizes, sizesSum] = std::move(counted);
  QEL_ASSIGN_OR_RETURN(auto rootInterval, manager_.interval(stagingArea_, reindexRoot));
  const std::uint64_t slack = manager_.reindexSlack();
  // The extra 1 keeps the block's own last position out of its children's range. For [1,1000],
  // slack 16 and a sum of 4 the target is [980,983], which leaves 984 to 999 free.
  const ReachabilityInterval target{rootInterval.End - slack - sizesSum,
                                    rootInterval.End - slack - 1};
  QEL_RETURN_IF_ERROR(propagateChildrenIntervals(target, siblingsAfterChosen, sizes));
  return sizesSum;
}

// Gives the chosen child everything between the two packed groups. When it is not the final root
// its subtree is not laid out here, so a following concentrateInterval on that child has to
// arrange its children.
Result<void> reindexContext::expandIntervalToChosen(const DomainHash& reindexRoot,
                                                    const DomainHash& chosenChild,
                                                    std::uint64_t sizesSumBefore,
                                                    std::uint64_t sizesSumAfter,
                                                    bool isFinalReindexRoot) {
  QEL_ASSIGN_OR_RETURN(auto rootInterval, manager_.interval(stagingArea_, reindexRoot));
  const std::uint64_t slack = manager_.reindexSlack();
  // Continues the numbers above: with 5 before and 4 after in [1,1000] the result is [22,979],
  // touching both groups without a gap.
  const ReachabilityInterval newChosenInterval{rootInterval.Start + sizesSumBefore + slack,
                                               rootInterval.End - sizesSumAfter - slack - 1};
  QEL_ASSIGN_OR_RETURN(auto chosenInterval, manager_.interval(stagingArea_, chosenChild));
  // When the old interval lies within the new one, growing it keeps the subtree's intervals valid,
  // and the layout below can be left as it is.
  const bool inside = newChosenInterval.Start <= chosenInterval.Start &&
                      chosenInterval.End <= newChosenInterval.End;
  if (isFinalReindexRoot && !inside) {
    // The new root's subtree must fit in the room it is given now, with
    // slack on both sides for the children still to come.
    QEL_RETURN_IF_ERROR(
        manager_.stageInterval(stagingArea_, chosenChild,
                               {newChosenInterval.Start + slack, newChosenInterval.End - slack}));
    QEL_RETURN_IF_ERROR(propagateInterval(chosenChild));
  }
  // Replaces the narrowed interval used for the layout, so the slack cut off at both ends becomes
  // free room around the children. With [17,979] as the new interval and slack 16, the children
  // are spread within [33,962] and the block itself ends up with [17,979].
  return manager_.stageInterval(stagingArea_, chosenChild, newChosenInterval);
}

}  // namespace domain::consensus::processes::reachabilitymanager
