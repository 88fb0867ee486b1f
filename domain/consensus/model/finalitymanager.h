#pragma once

#include "domain/consensus/model/externalapi/hash.h"
#include "domain/consensus/model/staging_area.h"
#include "util/errors/errors.h"

namespace domain::consensus::model {

using externalapi::DomainHash;

// Finality: the point below which the virtual's chain may no longer change.
class FinalityManager {
 public:
  virtual ~FinalityManager() = default;
  // The finality point of the virtual block.
  virtual util::errors::Result<DomainHash> VirtualFinalityPoint(StagingArea& stagingArea) = 0;
};

}  // namespace domain::consensus::model
