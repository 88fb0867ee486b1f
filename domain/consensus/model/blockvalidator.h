#pragma once

#include "domain/consensus/model/model.h"
#include "domain/consensus/model/staging_area.h"
#include "util/errors/errors.h"

namespace domain::consensus::model {

// The consensus rules of one block, in five steps that the block processor
// runs in this order: header in isolation; parents, pruning point, proof of
// work and difficulty; body in isolation; header in context; body in
// context. Each step reads the header (and the body steps the block) from
// the stores through the staging area, so the caller stages them first.
//
// Consensus-critical. Runs on the caller's task under the consensus lock and
// keeps nothing between calls; everything it writes is staged in the given
// area. A rule violation is a rule error; store errors and the errors of the
// managers it calls come back unchanged.
class BlockValidator {
 public:
  virtual ~BlockValidator() = default;

  // Pruned bodies, lock-time finality of the transactions, the parents'
  // bodies and the coinbase subsidy. With trusted data only the lock times.
  virtual util::errors::Result<void> ValidateBodyInContext(StagingArea& stagingArea,
                                                           const DomainHash& blockHash,
                                                           bool isBlockWithTrustedData) = 0;
  // What the block alone shows: merkle root, coinbase placement, order, each
  // transaction's isolated rules, mass (which stays recorded on the staged
  // block's transactions), duplicates, double spends, chained transactions.
  virtual util::errors::Result<void> ValidateBodyInIsolation(StagingArea& stagingArea,
                                                             const DomainHash& blockHash) = 0;
  // REQUIRES: the second step passed in this area. Holds the header's time,
  // parents, DAA score, blue work, blue score and pruning point to the
  // computed values and stages the block into the reachability index.
  virtual util::errors::Result<void> ValidateHeaderInContext(StagingArea& stagingArea,
                                                             const DomainHash& blockHash,
                                                             bool isBlockWithTrustedData) = 0;
  // Version, future time limit and parent count.
  virtual util::errors::Result<void> ValidateHeaderInIsolation(StagingArea& stagingArea,
                                                               const DomainHash& blockHash) = 0;
  // On success the block's parents at each of its levels, its GHOSTDAG data
  // per level (level 0 only without trusted data) and its DAA data are
  // staged.
  virtual util::errors::Result<void> ValidatePruningPointViolationAndProofOfWorkAndDifficulty(
      StagingArea& stagingArea, const DomainHash& blockHash, bool isBlockWithTrustedData) = 0;
};

}  // namespace domain::consensus::model
