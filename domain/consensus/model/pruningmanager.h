#pragma once

#include "domain/consensus/model/externalapi/hash.h"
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
};

}  // namespace domain::consensus::model
