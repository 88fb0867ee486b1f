#pragma once

#include "domain/consensus/model/model.h"
#include "domain/consensus/model/staging_area.h"
#include "util/errors/errors.h"

namespace domain::consensus::model {

// The pruning point and what depends on it.
class PruningManager {
 public:
  virtual ~PruningManager() = default;

  // The pruning point the block's header must name.
  virtual util::errors::Result<DomainHash> ExpectedHeaderPruningPoint(
      StagingArea& stagingArea, const DomainHash& blockHash) = 0;
};

}  // namespace domain::consensus::model
