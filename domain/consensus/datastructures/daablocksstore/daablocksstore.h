#pragma once

#include <cstdint>
#include <memory>

#include "domain/consensus/model/daablocksstore.h"

namespace domain::consensus::datastructures::daablocksstore {

// Scores under "daa-score/<hash>" and added blocks under
// "daa-added-blocks/<hash>" of `prefixBucket`, each fact with a cache of its
// own size. Reads nothing; cannot fail.
std::unique_ptr<model::DAABlocksStore> New(const model::DBBucket& prefixBucket,
                                           std::int64_t daaScoreCacheSize,
                                           std::int64_t daaAddedBlocksCacheSize, bool preallocate);

}  // namespace domain::consensus::datastructures::daablocksstore
