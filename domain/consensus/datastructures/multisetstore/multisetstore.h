#pragma once

#include <cstdint>
#include <memory>

#include "domain/consensus/model/multisetstore.h"

namespace domain::consensus::datastructures::multisetstore {

// Multisets under "multisets/<hash>" of `prefixBucket`. Reads nothing;
// cannot fail.
std::unique_ptr<model::MultisetStore> New(const model::DBBucket& prefixBucket,
                                          std::int64_t cacheSize, bool preallocate);

}  // namespace domain::consensus::datastructures::multisetstore
