#pragma once

// Composite answers of consensus queries that have no record of their own.

#include <vector>

#include "domain/consensus/model/externalapi/hash.h"

namespace domain::consensus::model::externalapi {

// A block's level-0 parents and children, as stored.
struct BlockParentsAndChildren {
  std::vector<DomainHash> Parents;
  std::vector<DomainHash> Children;
};

// The blocks between a low and a high block, in a topological order, and the
// highest chain block the walk reached (below the high block when a limit cut
// it short).
struct HashesBetween {
  std::vector<DomainHash> Hashes;
  DomainHash ActualHighHash;
};

}  // namespace domain::consensus::model::externalapi
