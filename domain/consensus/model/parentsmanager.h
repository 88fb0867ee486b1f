#pragma once

#include "domain/consensus/model/externalapi/blockheader.h"
#include "domain/consensus/model/externalapi/blocklevelparents.h"

namespace domain::consensus::model {

// A header's parents by block level.
class ParentsManager {
 public:
  virtual ~ParentsManager() = default;

  // The header's parents at `level`.
  virtual externalapi::BlockLevelParents ParentsAtLevel(const externalapi::BlockHeader& blockHeader,
                                                        int level) = 0;
};

}  // namespace domain::consensus::model
