#pragma once

#include <cstdint>
#include <memory>

#include "domain/consensus/model/reachabilitydatastore.h"

namespace domain::consensus::datastructures::reachabilitydatastore {

// Records under "reachability-data/<hash>" of `prefixBucket` and the reindex
// root under its key "reachability-reindex-root" beside that bucket. Reads
// nothing; cannot fail.
std::unique_ptr<model::ReachabilityDataStore> New(const model::DBBucket& prefixBucket,
                                                  std::int64_t cacheSize, bool preallocate);

}  // namespace domain::consensus::datastructures::reachabilitydatastore
