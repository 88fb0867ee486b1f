#pragma once

#include <vector>

#include "domain/consensus/model/externalapi/hash.h"
#include "domain/consensus/model/externalapi/utxo.h"
#include "domain/consensus/model/staging_area.h"
#include "util/errors/errors.h"

namespace domain::consensus::model {

// Keeps the pruning point and its candidate as the virtual advances, and
// names the pruning point a header must carry.
class PruningManager {
 public:
  virtual ~PruningManager() = default;

  // The pruning point a block (a new header, or the virtual) must name.
  // Stages nothing. A header whose chain cannot be walked from the pruning
  // candidate fails with a rule error.
  virtual util::errors::Result<externalapi::DomainHash> ExpectedHeaderPruningPoint(
      StagingArea& stagingArea, const externalapi::DomainHash& blockHash) = 0;
  // Stages a new candidate and at most one new pruning point, the latter
  // with the flag that its UTXO set is still to be updated.
  virtual util::errors::Result<void> UpdatePruningPointByVirtual(StagingArea& stagingArea) = 0;
  // While the flag is stored, brings the stored pruning point UTXO set up to
  // the current pruning point and deletes the block data below it; the last
  // step, the deletion and the flag's removal are one transaction. Commits
  // on its own; after any failure the next call carries on from the pruning
  // point the stored set was last brought to.
  virtual util::errors::Result<void> UpdatePruningPointIfRequired() = 0;
  // Adds a chunk to the imported UTXOs and their multiset, both or neither.
  virtual util::errors::Result<void> AppendImportedPruningPointUTXOs(
      const std::vector<externalapi::OutpointAndUTXOEntryPair>& outpointAndUTXOEntryPairs) = 0;
  virtual util::errors::Result<void> ClearImportedPruningPointData() = 0;
  // Stages every stored block in the past of the pruning point, the point
  // itself excepted, as header-only.
  virtual util::errors::Result<void> PruneAllBlocksBelow(
      StagingArea& stagingArea, const externalapi::DomainHash& pruningPointHash) = 0;
};

}  // namespace domain::consensus::model
