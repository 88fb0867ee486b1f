#pragma once

#include <memory>
#include <optional>

#include "domain/consensus/model/database.h"
#include "domain/consensus/model/externalapi/hash.h"
#include "domain/consensus/model/externalapi/utxo.h"
#include "domain/consensus/model/staging_area.h"

namespace domain::consensus::model {

using externalapi::DomainHash;

using UTXODiffPtr = std::shared_ptr<const externalapi::UTXODiff>;

// The UTXO diff of every block and, for a block that has one, its UTXO-diff
// child: the block whose past UTXO set the diff leads to. Diffs are
// immutable and shared, never copied.
class UTXODiffStore {
 public:
  virtual ~UTXODiffStore() = default;
  // Removes both the diff and the child of the block when the area is
  // committed.
  virtual void Delete(StagingArea& stagingArea, const DomainHash& blockHash) = 0;
  // Staged, cached or stored.
  virtual util::errors::Result<bool> HasUTXODiffChild(DBReader& dbContext, StagingArea& stagingArea,
                                                      const DomainHash& blockHash) = 0;
  virtual bool IsStaged(StagingArea& stagingArea) = 0;
  // An absent child stages nothing for the child: one staged or stored
  // earlier stays.
  virtual void Stage(StagingArea& stagingArea, const DomainHash& blockHash, UTXODiffPtr utxoDiff,
                     const std::optional<DomainHash>& utxoDiffChild) = 0;
  virtual util::errors::Result<UTXODiffPtr> UTXODiff(DBReader& dbContext, StagingArea& stagingArea,
                                                     const DomainHash& blockHash) = 0;
  // A not-found error when the block has no child.
  virtual util::errors::Result<DomainHash> UTXODiffChild(DBReader& dbContext,
                                                         StagingArea& stagingArea,
                                                         const DomainHash& blockHash) = 0;
};

}  // namespace domain::consensus::model
