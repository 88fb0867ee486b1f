#pragma once

#include <memory>

#include "domain/consensus/model/externalapi/pruning.h"
#include "domain/consensus/model/staging_area.h"
#include "util/errors/errors.h"

namespace domain::consensus::model {

// Builds the pruning point proof a syncing peer asks for, checks a proof
// received from a peer against this node's DAG, and turns an accepted proof
// into the header skeleton of a fresh consensus instance.
//
// Consensus-critical. Runs on the caller's task under the consensus lock,
// which also guards the cached proof.
class PruningProofManager {
 public:
  virtual ~PruningProofManager() = default;

  // Writes every proof header as a header-only block with its parents,
  // GHOSTDAG and reachability data per level, and makes the proof's pruning
  // point the only tip. Commits on its own in several transactions (headers,
  // reachability, one per header, tips); a failure leaves what was committed
  // before it. A header below the level it is listed at fails with
  // ErrPruningProofWrongBlockLevel, a later header of a level without a known
  // parent with ErrPruningProofHeaderWithNoKnownParents, a proof without a
  // level-0 header with ErrPruningProofEmpty. REQUIRES: the instance was
  // initialised.
  virtual util::errors::Result<void> ApplyPruningPointProof(
      const externalapi::PruningPointProof& pruningPointProof) = 0;

  // The proof of the current pruning point: no levels for the genesis,
  // otherwise maxBlockLevel + 1 levels, the pruning point's header last in
  // level 0. Reads only. The result is cached per pruning point and shared
  // with every caller; it must not be changed.
  virtual util::errors::Result<std::shared_ptr<const externalapi::PruningPointProof>>
  BuildPruningPointProof(StagingArea& stagingArea) = 0;

  // None when the proof is well formed and outweighs this node's DAG;
  // otherwise a rule error naming the failed check. Replays the proof in
  // memory only and writes nothing.
  virtual util::errors::Result<void> ValidatePruningPointProof(
      const externalapi::PruningPointProof& pruningPointProof) = 0;
};

}  // namespace domain::consensus::model
