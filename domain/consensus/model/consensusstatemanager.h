#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "domain/consensus/model/externalapi/acceptancedata.h"
#include "domain/consensus/model/externalapi/blockheader.h"
#include "domain/consensus/model/externalapi/events.h"
#include "domain/consensus/model/externalapi/hash.h"
#include "domain/consensus/model/externalapi/transaction.h"
#include "domain/consensus/model/externalapi/utxo.h"
#include "domain/consensus/model/model.h"
#include "domain/consensus/model/multiset.h"
#include "domain/consensus/model/staging_area.h"
#include "util/errors/errors.h"

namespace domain::consensus::model {

using externalapi::AcceptanceData;
using externalapi::DomainHash;
using externalapi::DomainTransaction;
using externalapi::ReadOnlyUTXOSetIterator;
using externalapi::SelectedChainPath;
using externalapi::UTXODiff;
using externalapi::VirtualChangeSet;

// The past UTXO set of one block.
struct PastUTXOAndAcceptanceData {
  // The block's past UTXO set, as a diff from the virtual UTXO set.
  std::shared_ptr<const UTXODiff> PastUTXODiff;
  AcceptanceData Acceptance;
  // The multiset of the past UTXO set; its hash is the block's UTXO
  // commitment.
  std::unique_ptr<::domain::consensus::model::Multiset> Multiset;
};

// What adding a block changed about the virtual.
struct AddBlockResult {
  // Null for the genesis, which starts the chain; empty
  // when the virtual was not updated.
  std::shared_ptr<SelectedChainPath> SelectedParentChainChanges;
  std::shared_ptr<const UTXODiff> VirtualUTXODiff;
  // For ReverseUTXODiffs once the staging area is committed.
  std::optional<UTXODiffReversalData> ReversalData;
};

// One chunk of virtual resolution.
struct ResolveVirtualResult {
  // Null when the virtual did not move.
  std::shared_ptr<VirtualChangeSet> ChangeSet;
  bool IsCompletelyResolved = false;
};

// The part of the consensus state that depends on the UTXO set: the
// UTXO-dependent block statuses and the per-block UTXO diffs from which the
// past UTXO set of any valid block is rebuilt.
//
// Consensus-critical. Runs on the caller's task under the consensus lock;
// writes only into the staging area it is given, except ReverseUTXODiffs and
// the per-block commits of status resolution. Store, manager and UTXO diff
// errors are returned unchanged.
class ConsensusStateManager {
 public:
  virtual ~ConsensusStateManager() = default;

  // Adds a block with a body to the tips and, with `updateVirtual`, resolves
  // its status when it would become the virtual's selected parent and moves
  // the virtual. The earlier blocks of a resolved chain are committed on
  // their own; everything else stays in the staging area.
  virtual util::errors::Result<AddBlockResult> AddBlock(StagingArea& stagingArea,
                                                        const DomainHash& blockHash,
                                                        bool updateVirtual) = 0;

  // The block's past UTXO set, what it accepts from its merge set and the
  // multiset of its past UTXO set. REQUIRES: the block's selected parent is
  // StatusUTXOValid (or the block is the genesis); the merge set's bodies
  // are stored. Stages nothing.
  virtual util::errors::Result<PastUTXOAndAcceptanceData> CalculatePastUTXOAndAcceptanceData(
      StagingArea& stagingArea, const DomainHash& blockHash) = 0;

  // The chain path from the block to the virtual's selected parent.
  virtual util::errors::Result<SelectedChainPath> GetVirtualSelectedParentChainFromBlock(
      StagingArea& stagingArea, const DomainHash& blockHash) = 0;

  // Fills the UTXO entry of every input that has none from the virtual UTXO
  // set. Missing outpoints fail together with the rule error ErrMissingTxOut;
  // the inputs found are filled all the same.
  virtual util::errors::Result<void> PopulateTransactionWithUTXOEntries(
      StagingArea& stagingArea, DomainTransaction& transaction) = 0;

  // Moves the virtual toward the best pending tip, verifying at most
  // `maxBlocksToResolve` chain blocks (0: no limit) and committing as it
  // goes. Called again until it reports the virtual completely resolved.
  virtual util::errors::Result<ResolveVirtualResult> ResolveVirtual(
      std::uint64_t maxBlocksToResolve) = 0;

  // Resolves the block's status (committing the earlier blocks of its
  // unverified chain one by one) and iterates its past UTXO set. Fails with
  // a plain error when the block does not resolve to StatusUTXOValid. The
  // caller closes the iterator.
  virtual util::errors::Result<std::unique_ptr<ReadOnlyUTXOSetIterator>> RestorePastUTXOSetIterator(
      StagingArea& stagingArea, const DomainHash& blockHash) = 0;

  // Turns the diffs of a newly resolved chain toward its tip, committing one
  // block per database transaction. Between any two commits every block's
  // past UTXO set can be restored; called again with the same arguments
  // after a failure it completes the reversal.
  virtual util::errors::Result<void> ReverseUTXODiffs(const DomainHash& tipHash,
                                                      const UTXODiffReversalData& reversalData) = 0;

  // Stages the headers and their hashes as the pruning points by index, from
  // 0 in list order, the last one as the current pruning point and as the
  // candidate. An empty list, or an index already staged in the area, is an
  // error.
  virtual util::errors::Result<void> ImportPruningPoints(
      StagingArea& stagingArea, const std::vector<externalapi::BlockHeaderPtr>& pruningPoints) = 0;

  // Takes over the imported pruning point UTXO set (appended beforehand
  // through the pruning manager) as the UTXO set of `newPruningPoint`, the
  // current pruning point: checks it against the header's UTXO commitment
  // (ErrBadPruningPointUTXOSet), makes the point the virtual's only parent,
  // validates the point's own transactions against the set, and commits the
  // staging area together with the importing flag. Any failure up to that
  // commit leaves the database untouched. It then replaces the virtual and
  // the pruning point UTXO sets by direct writes and commits the updated
  // virtual, whereupon the flag goes; a failure in between leaves the flag
  // for RecoverUTXOIfRequired. On success the staging area is committed and
  // must not be committed again.
  virtual util::errors::Result<void> ImportPruningPointUTXOSet(
      StagingArea& stagingArea, const DomainHash& newPruningPoint) = 0;

  // At start-up, before the imported pruning point data is cleared: finishes
  // an import that committed its start but not its end; does nothing
  // without the importing flag.
  virtual util::errors::Result<void> RecoverUTXOIfRequired() = 0;
};

}  // namespace domain::consensus::model
