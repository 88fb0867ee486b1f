#pragma once

#include <cstdint>
#include <vector>

#include "domain/consensus/model/externalapi/blocklevelparents.h"
#include "domain/consensus/model/model.h"
#include "domain/consensus/model/staging_area.h"
#include "util/errors/errors.h"

namespace domain::consensus::model {

// The parents a header must carry at every level.
class BlockParentBuilder {
 public:
  virtual ~BlockParentBuilder() = default;

  // The parents by level of a header with the given DAA score and direct
  // parents.
  virtual util::errors::Result<std::vector<externalapi::BlockLevelParents>> BuildParents(
      StagingArea& stagingArea, std::uint64_t daaScore,
      const std::vector<DomainHash>& directParentHashes) = 0;
};

}  // namespace domain::consensus::model
