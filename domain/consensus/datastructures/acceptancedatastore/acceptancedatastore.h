#pragma once

#include <cstdint>
#include <memory>

#include "domain/consensus/model/acceptancedatastore.h"

namespace domain::consensus::datastructures::acceptancedatastore {

// Acceptance data under "acceptance-data/<hash>" of `prefixBucket`. Reads
// nothing; cannot fail.
std::unique_ptr<model::AcceptanceDataStore> New(const model::DBBucket& prefixBucket,
                                                std::int64_t cacheSize, bool preallocate);

}  // namespace domain::consensus::datastructures::acceptancedatastore
