#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "domain/consensus/model/database.h"
#include "domain/consensus/model/externalapi/hash.h"
#include "domain/consensus/model/externalapi/transaction.h"
#include "domain/consensus/model/externalapi/utxo.h"
#include "domain/consensus/model/multiset.h"
#include "domain/consensus/model/staging_area.h"

namespace domain::consensus::model {

using externalapi::DomainHash;
using externalapi::DomainOutpoint;
using externalapi::OutpointAndUTXOEntryPair;
using externalapi::ReadOnlyUTXOSetIterator;
using externalapi::UTXODiff;

// Everything known about pruning points: every adopted pruning point by its
// index (0 for the first) and the current index, the candidate, the pruning
// point's UTXO set, and the UTXO set imported from a peer with its running
// multiset. The pruning points and the candidate are staged; the UTXO sets
// are written directly, and the update of the pruning point's set, which
// spans several writes, runs under a flag key that makes it run again after a
// crash (it is safe to repeat).
class PruningStore {
 public:
  virtual ~PruningStore() = default;

  // Adds the pairs to the imported set, in list order.
  virtual util::errors::Result<void> AppendImportedPruningPointUTXOs(
      DBTransaction& dbTx,
      const std::vector<OutpointAndUTXOEntryPair>& outpointAndUTXOEntryPairs) = 0;
  virtual util::errors::Result<void> ClearImportedPruningPointMultiset(DBWriter& dbContext) = 0;
  // Empties the imported set.
  virtual util::errors::Result<void> ClearImportedPruningPointUTXOs(DBWriter& dbContext) = 0;
  // Makes the pruning point's UTXO set a copy of the imported one (which
  // stays as it is).
  virtual util::errors::Result<void> CommitImportedPruningPointUTXOSet(DBWriter& dbContext) = 0;
  virtual util::errors::Result<std::uint64_t> CurrentPruningPointIndex(
      DBReader& dbContext, StagingArea& stagingArea) = 0;
  // Deletes the updating flag.
  virtual util::errors::Result<void> FinishUpdatingPruningPointUTXOSet(DBWriter& dbContext) = 0;
  // Whether the updating flag is stored.
  virtual util::errors::Result<bool> HadStartedUpdatingPruningPointUTXOSet(DBWriter& dbContext) = 0;
  virtual util::errors::Result<bool> HasPruningPoint(DBReader& dbContext,
                                                     StagingArea& stagingArea) = 0;
  virtual util::errors::Result<bool> HasPruningPointCandidate(DBReader& dbContext,
                                                              StagingArea& stagingArea) = 0;
  virtual util::errors::Result<std::unique_ptr<Multiset>> ImportedPruningPointMultiset(
      DBReader& dbContext) = 0;
  virtual util::errors::Result<std::unique_ptr<ReadOnlyUTXOSetIterator>>
  ImportedPruningPointUTXOIterator(DBReader& dbContext) = 0;
  virtual bool IsStaged(StagingArea& stagingArea) = 0;
  // The pruning point at the current index.
  virtual util::errors::Result<DomainHash> PruningPoint(DBReader& dbContext,
                                                        StagingArea& stagingArea) = 0;
  virtual util::errors::Result<DomainHash> PruningPointByIndex(DBReader& dbContext,
                                                               StagingArea& stagingArea,
                                                               std::uint64_t index) = 0;
  virtual util::errors::Result<DomainHash> PruningPointCandidate(DBReader& dbContext,
                                                                 StagingArea& stagingArea) = 0;
  virtual util::errors::Result<std::unique_ptr<ReadOnlyUTXOSetIterator>> PruningPointUTXOIterator(
      DBReader& dbContext) = 0;
  // A page of the pruning point's UTXO set, in key order, starting after
  // `fromOutpoint` (which must be stored) or at the first entry.
  virtual util::errors::Result<std::vector<OutpointAndUTXOEntryPair>> PruningPointUTXOs(
      DBReader& dbContext, const std::optional<DomainOutpoint>& fromOutpoint,
      std::int64_t limit) = 0;
  // Stages the hash as the next pruning point (index 0 when there is none)
  // and makes it the current one.
  virtual util::errors::Result<void> StagePruningPoint(DBWriter& dbContext,
                                                       StagingArea& stagingArea,
                                                       const DomainHash& pruningPointBlockHash) = 0;
  // Stages the hash under `index`; the current index moves up to `index` when
  // it is higher (or none exists). An index already staged in the area fails.
  virtual util::errors::Result<void> StagePruningPointByIndex(
      DBReader& dbContext, StagingArea& stagingArea, const DomainHash& pruningPointBlockHash,
      std::uint64_t index) = 0;
  virtual void StagePruningPointCandidate(StagingArea& stagingArea,
                                          const DomainHash& candidate) = 0;
  // The area's commit writes the updating flag.
  virtual void StageStartUpdatingPruningPointUTXOSet(StagingArea& stagingArea) = 0;
  virtual util::errors::Result<void> UpdateImportedPruningPointMultiset(
      DBTransaction& dbTx, const Multiset& multiset) = 0;
  // The index of the pruning point whose UTXO set the stored one is, or none
  // when that was never recorded.
  virtual util::errors::Result<std::optional<std::uint64_t>> PruningPointUTXOSetIndex(
      DBReader& dbContext) = 0;
  virtual util::errors::Result<void> UpdatePruningPointUTXOSetIndex(DBWriter& dbContext,
                                                                    std::uint64_t index) = 0;
  // Applies the diff to the pruning point's UTXO set, one write per entry,
  // directly through `dbContext`. Applying it again gives the same set.
  virtual util::errors::Result<void> UpdatePruningPointUTXOSet(DBWriter& dbContext,
                                                               const UTXODiff& diff) = 0;
};

}  // namespace domain::consensus::model
