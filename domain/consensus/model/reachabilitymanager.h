#pragma once

#include "domain/consensus/model/model.h"
#include "domain/consensus/model/staging_area.h"

namespace domain::consensus::model {

// The reachability index: every block of the consensus in the tree of
// selected parents, rooted at the virtual genesis, with an interval per block
// that contains the intervals of its tree descendants, and a future covering
// set per block for the DAG ancestry the tree alone does not show.
//
// Consensus-critical. Runs on the caller's task under the consensus lock.
// Reads see the staging area first; every change is a new record staged in
// it, never an edit of a stored or cached one. On an error the caller drops
// the staging area. Store errors come back unchanged.
class ReachabilityManager {
 public:
  virtual ~ReachabilityManager() = default;

  // Places `blockHash` in the tree under its GHOSTDAG selected parent and
  // adds it to the future covering sets of its merge set, reindexing when
  // the parent has no room left.
  // Fails with "block %s is already in the reachability tree" for a block
  // that has a record. REQUIRES: the block's GHOSTDAG data is staged or
  // stored, and Init ran.
  virtual util::errors::Result<void> AddBlock(StagingArea& stagingArea,
                                              const DomainHash& blockHash) = 0;

  // The child of `ancestor` on the tree path down to `descendant`. Fails
  // with "ancestor is equal to descendant" for equal hashes and with
  // "ancestor is not an ancestor of descendant" when no child of `ancestor`
  // can be on that path. REQUIRES: `ancestor` is a tree ancestor of
  // `descendant` (not checked beyond that).
  virtual util::errors::Result<DomainHash> FindNextAncestor(StagingArea& stagingArea,
                                                            const DomainHash& descendant,
                                                            const DomainHash& ancestor) = 0;

  // Stages the virtual genesis as the tree's root and reindex root when the
  // store has no record of it; otherwise does nothing.
  virtual util::errors::Result<void> Init(StagingArea& stagingArea) = 0;

  // Whether A is an ancestor of B in the DAG; a block is its own ancestor.
  virtual util::errors::Result<bool> IsDAGAncestorOf(StagingArea& stagingArea,
                                                     const DomainHash& blockHashA,
                                                     const DomainHash& blockHashB) = 0;

  // Whether A's interval contains B's; a block is its own tree ancestor.
  virtual util::errors::Result<bool> IsReachabilityTreeAncestorOf(StagingArea& stagingArea,
                                                                  const DomainHash& blockHashA,
                                                                  const DomainHash& blockHashB) = 0;

  // Moves the reindex root towards `selectedTip` (the new headers selected
  // tip) when due, concentrating the intervals along the way; stages nothing
  // when the root stays. Fails with "chosen child %s has blue score greater
  // than %s although it's in its selected parent chain" on a chain whose
  // blue scores do not rise towards the tip.
  virtual util::errors::Result<void> UpdateReindexRoot(StagingArea& stagingArea,
                                                       const DomainHash& selectedTip) = 0;
};

}  // namespace domain::consensus::model
