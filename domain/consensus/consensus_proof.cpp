// The facade's pruning point proof operations: building the proof of this
// instance's pruning point for a syncing peer, checking a peer's proof
// against this instance's DAG, and writing an accepted proof into a fresh
// instance.

#include "domain/consensus/consensus.h"
#include "domain/consensus/consensus_impl.h"

namespace domain::consensus {

namespace externalapi = model::externalapi;

namespace {

// A proof reaches the facade from a peer's message or from another instance;
// the manager reads every header it holds, so a missing one is refused here
// before anything is read or written.
Result<void> checkEveryHeaderIsPresent(const externalapi::PruningPointProof& proof) {
  for (std::size_t level = 0; level < proof.Headers.size(); ++level) {
    for (std::size_t i = 0; i < proof.Headers[level].size(); ++i) {
      if (!proof.Headers[level][i]) {
        return util::errors::Error::Newf(
            "the pruning point proof has no header at level %d index %d", level, i);
      }
    }
  }
  return {};
}

}  // namespace

// The manager keeps the proof it built for the current pruning point and
// shares it with every later caller; the caller gets its own copy of the
// level lists (the headers themselves are immutable and stay shared).
Result<externalapi::PruningPointProof> consensus::BuildPruningPointProof() {
  util::sync::MutexLock guard(&lock_);
  StagingArea stagingArea;
  QEL_ASSIGN_OR_RETURN(auto proof, p_.pruningProofManager->BuildPruningPointProof(stagingArea));
  return *proof;
}

// The proof is replayed in a staging area private to the manager and never
// committed: nothing of a peer's proof reaches this instance's database.
Result<void> consensus::ValidatePruningPointProof(
    const externalapi::PruningPointProof& pruningPointProof) {
  util::sync::MutexLock guard(&lock_);
  log().Infof("Validating the pruning point proof");
  QEL_RETURN_IF_ERROR(checkEveryHeaderIsPresent(pruningPointProof));
  QEL_RETURN_IF_ERROR(p_.pruningProofManager->ValidatePruningPointProof(pruningPointProof));
  log().Infof("Done validating the pruning point proof");
  return {};
}

// The manager commits on its own, in several transactions (the headers,
// the reachability data, one per header and level, the tips): a failure
// leaves what was committed before it, and the instance is no longer fresh.
Result<void> consensus::ApplyPruningPointProof(
    const externalapi::PruningPointProof& pruningPointProof) {
  util::sync::MutexLock guard(&lock_);
  log().Infof("Applying the pruning point proof");
  QEL_RETURN_IF_ERROR(checkEveryHeaderIsPresent(pruningPointProof));
  QEL_RETURN_IF_ERROR(p_.pruningProofManager->ApplyPruningPointProof(pruningPointProof));
  log().Infof("Done applying the pruning point proof");
  return {};
}

}  // namespace domain::consensus
