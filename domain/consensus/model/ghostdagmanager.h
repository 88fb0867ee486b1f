#pragma once

#include <vector>

#include "domain/consensus/model/externalapi/ghostdag.h"
#include "domain/consensus/model/model.h"
#include "domain/consensus/model/staging_area.h"

namespace domain::consensus::model {

using externalapi::BlockGHOSTDAGData;

// GHOSTDAG at one block level: a block's selected parent, its merge set
// coloured blue and red by the k-cluster rule, its blue score, blue work and
// the anticone sizes of its blues; and `Less`, the total order of blocks that
// every rule picking a "greatest" block uses.
//
// Consensus-critical. Runs on the caller's task under the consensus lock and
// keeps nothing between calls. Reads see the staging area first. Store errors
// (not-found for missing GHOSTDAG data, relations or headers) come back
// unchanged.
class GHOSTDAGManager {
 public:
  virtual ~GHOSTDAGManager() = default;

  // The greatest of the blocks by `Less`, from their stored GHOSTDAG data.
  // REQUIRES: at least one hash (fatal otherwise).
  virtual util::errors::Result<DomainHash> ChooseSelectedParent(
      StagingArea& stagingArea, const std::vector<DomainHash>& blockHashes) = 0;

  // Computes the block's GHOSTDAG data from its parents at this level and
  // stages it as regular (not trusted) data. REQUIRES: the block's parents
  // are set and every block of its past has GHOSTDAG data and a header.
  // Fails with "found blue anticone size larger than k" or "block %s is not
  // in blue set of the given context" on inconsistent stored data; nothing
  // is staged on any error.
  virtual util::errors::Result<void> GHOSTDAG(StagingArea& stagingArea,
                                              const DomainHash& blockHash) = 0;

  // The block's merge set in acceptance order: the selected parent first,
  // then blues and reds together in ascending `Less`. Empty for a block
  // without parents.
  virtual util::errors::Result<std::vector<DomainHash>> GetSortedMergeSet(
      StagingArea& stagingArea, const DomainHash& current) = 0;

  // Whether A orders before B: less blue work, or equal blue work and a
  // smaller hash byte by byte. False for equal hashes. Reads nothing.
  virtual bool Less(const DomainHash& blockHashA, const BlockGHOSTDAGData& ghostdagDataA,
                    const DomainHash& blockHashB, const BlockGHOSTDAGData& ghostdagDataB) const = 0;
};

}  // namespace domain::consensus::model
