#pragma once

#include <cstdint>
#include <memory>

#include "domain/consensus/model/blockrelationstore.h"

namespace domain::consensus::datastructures::blockrelationstore {

// Relations under "block-relations/<hash>" of `prefixBucket` (a block
// level's bucket). Reads nothing; cannot fail.
std::unique_ptr<model::BlockRelationStore> New(const model::DBBucket& prefixBucket,
                                               std::int64_t cacheSize, bool preallocate);

}  // namespace domain::consensus::datastructures::blockrelationstore
