#pragma once

#include <vector>

#include "domain/consensus/model/model.h"
#include "domain/consensus/model/staging_area.h"

namespace domain::consensus::model {

// The parents and children of every block of one block level, and the
// ancestry questions of the consensus rules, answered by the level's
// reachability index rather than by walking the DAG.
//
// Consensus-critical. Runs on the caller's task under the consensus lock and
// keeps nothing between calls. Reads see the staging area first. The virtual
// block is given parents like any block and so appears in its parents' child
// lists; it has no reachability record, so the selected-chain questions
// replace it by its selected parent. Errors of the relation store, the
// GHOSTDAG data store and the reachability index come back unchanged; on an
// error the caller drops the staging area.
class DAGTopologyManager {
 public:
  virtual ~DAGTopologyManager() = default;

  // The block of `highHash`'s selected-parent chain whose selected parent is
  // `lowHash`; the virtual itself when `highHash` is the virtual and
  // `lowHash` its selected parent. Fails with "Claimed chain ancestor (%s) is
  // not in the selected-parent-chain of highHash (%s)" when `lowHash` is not
  // on that chain, and with the index's "ancestor is equal to descendant"
  // when the two are the same block.
  virtual util::errors::Result<DomainHash> ChildInSelectedParentChainOf(
      StagingArea& stagingArea, const DomainHash& lowHash, const DomainHash& highHash) = 0;

  // The blocks that name this one as a parent, in the order they did so.
  // Not-found when the block has no relations.
  virtual util::errors::Result<std::vector<DomainHash>> Children(StagingArea& stagingArea,
                                                                 const DomainHash& blockHash) = 0;

  // Whether A is a DAG ancestor of B; a block is its own ancestor.
  virtual util::errors::Result<bool> IsAncestorOf(StagingArea& stagingArea,
                                                  const DomainHash& blockHashA,
                                                  const DomainHash& blockHashB) = 0;

  // Whether the block is an ancestor of at least one of the list; false for
  // an empty list. Stops at the first true answer or error.
  virtual util::errors::Result<bool> IsAncestorOfAny(
      StagingArea& stagingArea, const DomainHash& blockHash,
      const std::vector<DomainHash>& potentialDescendants) = 0;

  // Whether at least one of the list is an ancestor of the block; false for
  // an empty list. Stops at the first true answer or error.
  virtual util::errors::Result<bool> IsAnyAncestorOf(
      StagingArea& stagingArea, const std::vector<DomainHash>& potentialAncestors,
      const DomainHash& blockHash) = 0;

  // Whether A is among B's children. Not-found when B has no relations.
  virtual util::errors::Result<bool> IsChildOf(StagingArea& stagingArea,
                                               const DomainHash& blockHashA,
                                               const DomainHash& blockHashB) = 0;

  // Whether A lies on B's selected-parent chain, B itself included.
  virtual util::errors::Result<bool> IsInSelectedParentChainOf(StagingArea& stagingArea,
                                                               const DomainHash& blockHashA,
                                                               const DomainHash& blockHashB) = 0;

  // Whether A is among B's parents. Not-found when B has no relations.
  virtual util::errors::Result<bool> IsParentOf(StagingArea& stagingArea,
                                                const DomainHash& blockHashA,
                                                const DomainHash& blockHashB) = 0;

  // The block's parents at this level, in the order given to SetParents.
  // Not-found when the block has no relations.
  virtual util::errors::Result<std::vector<DomainHash>> Parents(StagingArea& stagingArea,
                                                                const DomainHash& blockHash) = 0;

  // Stages the block's relations with `parentHashes` as its parents and no
  // children, takes the block out of the child lists of its former parents
  // (the other children keep their order) and appends it, once, to the child
  // lists of the new ones. On an error what was staged before it stays
  // staged.
  virtual util::errors::Result<void> SetParents(StagingArea& stagingArea,
                                                const DomainHash& blockHash,
                                                const std::vector<DomainHash>& parentHashes) = 0;
};

}  // namespace domain::consensus::model
