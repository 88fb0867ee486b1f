#pragma once

#include <cstdint>
#include <vector>

#include "domain/consensus/model/externalapi/blocklevelparents.h"
#include "domain/consensus/model/externalapi/hash.h"
#include "domain/consensus/model/staging_area.h"
#include "util/errors/errors.h"

namespace domain::consensus::model {

// Computes every level of parents of a new header from its direct parents.
class BlockParentBuilder {
 public:
  virtual ~BlockParentBuilder() = default;

  // Level 0 first; levels above 0 stop before the first one that is the
  // genesis alone. The order within a level is not defined. The DAA score
  // does not change the result.
  virtual util::errors::Result<std::vector<externalapi::BlockLevelParents>> BuildParents(
      StagingArea& stagingArea, std::uint64_t daaScore,
      const std::vector<externalapi::DomainHash>& directParentHashes) = 0;
};

}  // namespace domain::consensus::model
