#pragma once

#include <cstdint>
#include <memory>

#include "domain/consensus/model/ghostdagdatastore.h"

namespace domain::consensus::datastructures::ghostdagdatastore {

// Own data under "block-ghostdag-data/<hash>" and trusted data under
// "block-with-trusted-data-ghostdag-data/<hash>" of `prefixBucket` (a block
// level's bucket). Reads nothing; cannot fail.
std::unique_ptr<model::GHOSTDAGDataStore> New(const model::DBBucket& prefixBucket,
                                              std::int64_t cacheSize, bool preallocate);

}  // namespace domain::consensus::datastructures::ghostdagdatastore
