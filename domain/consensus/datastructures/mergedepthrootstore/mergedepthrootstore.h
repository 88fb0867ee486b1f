#pragma once

#include <cstdint>
#include <memory>

#include "domain/consensus/model/mergedepthrootstore.h"

namespace domain::consensus::datastructures::mergedepthrootstore {

// Merge depth roots, 32 raw bytes each, under "merge-depth-roots/<hash>" of
// `prefixBucket`. Reads nothing; cannot fail.
std::unique_ptr<model::MergeDepthRootStore> New(const model::DBBucket& prefixBucket,
                                                std::int64_t cacheSize, bool preallocate);

}  // namespace domain::consensus::datastructures::mergedepthrootstore
