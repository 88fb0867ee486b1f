#pragma once

#include "domain/consensus/model/externalapi/hash.h"
#include "domain/consensus/model/staging_area.h"
#include "util/errors/errors.h"

namespace domain::consensus::model {

// Finality points: the block of a block's selected chain one finality depth
// (in blue score) below it.
class FinalityManager {
 public:
  virtual ~FinalityManager() = default;

  // The stored finality point of the block, or computed and staged when
  // none is stored. The virtual's is computed afresh and never staged.
  virtual util::errors::Result<externalapi::DomainHash> FinalityPoint(
      StagingArea& stagingArea, const externalapi::DomainHash& blockHash,
      bool isBlockWithTrustedData) = 0;
  virtual util::errors::Result<externalapi::DomainHash> VirtualFinalityPoint(
      StagingArea& stagingArea) = 0;
};

}  // namespace domain::consensus::model
