#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "domain/consensus/model/database.h"
#include "domain/consensus/model/externalapi/hash.h"
#include "domain/consensus/model/externalapi/transaction.h"
#include "domain/consensus/model/externalapi/utxo.h"
#include "domain/consensus/model/staging_area.h"

namespace domain::consensus::model {

using externalapi::DomainHash;
using externalapi::DomainOutpoint;
using externalapi::OutpointAndUTXOEntryPair;
using externalapi::ReadOnlyUTXOSetIterator;
using externalapi::UTXODiff;
using externalapi::UTXOEntryPtr;

// The consensus state that belongs to no single block: the DAG's tips and the
// virtual block's UTXO set, which changes by staged UTXO diffs and can be
// replaced wholesale by an imported pruning point UTXO set. The replacement
// spans many writes and runs under a flag key; a flag found at start-up means
// the replacement must run again (it is safe to repeat).
class ConsensusStateStore {
 public:
  virtual ~ConsensusStateStore() = default;

  // Deletes the importing flag.
  virtual util::errors::Result<void> FinishImportingPruningPointUTXOSet(DBWriter& dbContext) = 0;
  // Whether the importing flag is stored.
  virtual util::errors::Result<bool> HadStartedImportingPruningPointUTXOSet(
      DBWriter& dbContext) = 0;
  virtual util::errors::Result<bool> HasUTXOByOutpoint(DBReader& dbContext,
                                                       StagingArea& stagingArea,
                                                       const DomainOutpoint& outpoint) = 0;
  // Replaces the stored virtual UTXO set by the iterator's entries, writing
  // directly through `dbContext`; refuses to run without the importing flag.
  // Leaves `pruningPointUTXOSetIterator` open for its owner.
  virtual util::errors::Result<void> ImportPruningPointUTXOSetIntoVirtualUTXOSet(
      DBWriter& dbContext, ReadOnlyUTXOSetIterator& pruningPointUTXOSetIterator) = 0;
  virtual bool IsStaged(StagingArea& stagingArea) = 0;
  // Stages a copy of the list, in its order.
  virtual void StageTips(StagingArea& stagingArea, const std::vector<DomainHash>& tipHashes) = 0;
  // Stages the diff from the stored virtual UTXO set to the new one (shared,
  // not copied), replacing a diff staged before.
  virtual void StageVirtualUTXODiff(StagingArea& stagingArea,
                                    std::shared_ptr<const UTXODiff> virtualUTXODiff) = 0;
  // Writes the importing flag.
  virtual util::errors::Result<void> StartImportingPruningPointUTXOSet(DBWriter& dbContext) = 0;
  // A new list on every call.
  virtual util::errors::Result<std::vector<DomainHash>> Tips(StagingArea& stagingArea,
                                                             DBReader& dbContext) = 0;
  // The entry the virtual UTXO set holds once the area is committed; an
  // outpoint the staged diff removes (and does not add again) fails with
  // "outpoint was not found".
  virtual util::errors::Result<UTXOEntryPtr> UTXOByOutpoint(DBReader& dbContext,
                                                            StagingArea& stagingArea,
                                                            const DomainOutpoint& outpoint) = 0;
  // The stored set with the staged diff applied on the fly.
  virtual util::errors::Result<std::unique_ptr<ReadOnlyUTXOSetIterator>> VirtualUTXOSetIterator(
      DBReader& dbContext, StagingArea& stagingArea) = 0;
  // A page of the stored set (nothing staged), in key order, starting after
  // `fromOutpoint` (which must be stored) or at the first entry.
  virtual util::errors::Result<std::vector<OutpointAndUTXOEntryPair>> VirtualUTXOs(
      DBReader& dbContext, const std::optional<DomainOutpoint>& fromOutpoint,
      std::int64_t limit) = 0;
};

}  // namespace domain::consensus::model
