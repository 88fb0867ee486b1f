#pragma once

#include <cstdint>
#include <memory>

#include "domain/consensus/model/finalitystore.h"

namespace domain::consensus::datastructures::finalitystore {

// Finality points, 32 raw bytes each, under "finality-points/<hash>" of
// `prefixBucket`. Reads nothing; cannot fail.
std::unique_ptr<model::FinalityStore> New(const model::DBBucket& prefixBucket,
                                          std::int64_t cacheSize, bool preallocate);

}  // namespace domain::consensus::datastructures::finalitystore
