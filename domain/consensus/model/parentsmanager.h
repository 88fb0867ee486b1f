#pragma once

#include <vector>

#include "domain/consensus/model/externalapi/blockheader.h"
#include "domain/consensus/model/externalapi/blocklevelparents.h"

namespace domain::consensus::model {

using externalapi::BlockLevelParents;

// Reads a header's parents per block level. A level the header does not
// list, or lists empty, reads as the genesis alone, except for the genesis
// header itself, which has no parents at any level.
class ParentsManager {
 public:
  virtual ~ParentsManager() = default;

  // maxBlockLevel + 1 entries, level 0 first.
  virtual std::vector<BlockLevelParents> Parents(const externalapi::BlockHeader& header) const = 0;
  virtual BlockLevelParents ParentsAtLevel(const externalapi::BlockHeader& header,
                                           int level) const = 0;
};

}  // namespace domain::consensus::model
