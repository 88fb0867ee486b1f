#pragma once

// The index of the virtual's UTXO set by script public key, with the
// circulating supply, kept in the node database (see store.h) and followed
// through the virtual change sets of the active consensus.
//
// Locking: one mutex over every public operation, for its whole run. Reset
// reads the consensus while holding it, so the order is this index, then the
// consensus; the consensus never calls the index.
//
// A reset that failed leaves a reset owed until one completes: Update then
// reports its changes but writes nothing (stored parents would make the
// partial index look synced at the next start), and UTXOs and the supply fail
// with "the UTXO index is not synced: a reset is pending". The consumer of
// the consensus events runs Reset when the events report a gap, before its
// next Update: an index that missed a change set drifts for good.

#include <cstdint>
#include <memory>

#include "domain/consensus/model/externalapi/events.h"
#include "domain/consensusreference/consensusreference.h"
#include "domain/utxoindex/model.h"
#include "domain/utxoindex/store.h"
#include "infrastructure/db/database/database.h"
#include "util/errors/errors.h"
#include "util/sync/sync.h"

namespace domain::utxoindex {

using consensus::model::externalapi::VirtualChangeSet;

class UTXOIndex {
 public:
  // Use New.
  UTXOIndex(consensusreference::ConsensusReference consensus,
            std::shared_ptr<db::Database> database);
  UTXOIndex(const UTXOIndex&) = delete;
  UTXOIndex& operator=(const UTXOIndex&) = delete;

  // Rebuilds the index from the virtual UTXO set: deletes it, writes a supply
  // of 0, then pages of 1000 UTXOs read while the virtual keeps the parents it
  // had at the start, then those parents. Fails with the consensus's rule
  // error when the virtual moved meanwhile; the reset stays owed.
  util::errors::Result<void> Reset() QEL_EXCLUDES(mu_);
  // Stages the change set's removals and additions and its parents, and
  // writes them in one transaction; the net changes per script public key.
  // A change set without a UTXO diff only records its parents. A store error
  // leaves the staging in place, and the reads fail until an update commits.
  util::errors::Result<UTXOChanges> Update(const VirtualChangeSet& virtualChangeSet)
      QEL_EXCLUDES(mu_);
  // The UTXOs of the script public key (an empty map when it has none).
  util::errors::Result<UTXOOutpointEntryPairs> UTXOs(const ScriptPublicKey& scriptPublicKey)
      QEL_EXCLUDES(mu_);
  // The sum of the indexed amounts, in Teph.
  util::errors::Result<std::uint64_t> GetCirculatingTephSupply() QEL_EXCLUDES(mu_);

 private:
  friend util::errors::Result<std::unique_ptr<UTXOIndex>> New(
      consensusreference::ConsensusReference consensus, std::shared_ptr<db::Database> database);

  util::errors::Result<bool> isSynced() QEL_REQUIRES(mu_);
  util::errors::Result<void> resetLocked() QEL_REQUIRES(mu_);
  util::errors::Result<void> addUTXOs(const consensus::model::externalapi::UTXOCollection& toAdd)
      QEL_REQUIRES(mu_);
  util::errors::Result<void> removeUTXOs(
      const consensus::model::externalapi::UTXOCollection& toRemove) QEL_REQUIRES(mu_);
  util::errors::Result<void> checkNoResetPending() const QEL_REQUIRES(mu_);

  // Read anew for every consensus call, so the index always reads the active
  // consensus.
  const consensusreference::ConsensusReference consensus_;
  const std::shared_ptr<db::Database> database_;
  // Guards the store (staging and the records it writes) and the owed reset.
  mutable util::sync::Mutex mu_;
  utxoIndexStore store_ QEL_GUARDED_BY(mu_);
  bool resetPending_ QEL_GUARDED_BY(mu_) = false;
};

// The index over the node database, rebuilt unless the stored parents equal
// the virtual's and the supply is stored. Runs before the index is shared.
util::errors::Result<std::unique_ptr<UTXOIndex>> New(
    consensusreference::ConsensusReference consensus, std::shared_ptr<db::Database> database);

}  // namespace domain::utxoindex
