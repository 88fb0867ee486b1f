#pragma once

#include <cstdint>
#include <memory>

#include "domain/consensus/model/windowstores.h"

namespace domain::consensus::datastructures::daawindowstore {

// Entry i of block B's window under "daa-window/<B>/<i, 8 bytes
// little-endian>" of `prefixBucket` (no second "/" after a hash that already
// ends in one). Up to `cacheSize` entries, and known absences, are cached.
std::unique_ptr<model::BlocksWithTrustedDataDAAWindowStore> New(const model::DBBucket& prefixBucket,
                                                                std::int64_t cacheSize,
                                                                bool preallocate);

// The error of a missing entry answered from the cache; wraps the database's
// not-found error.
const util::errors::Error& ErrDAAWindowBlockNotFound();

}  // namespace domain::consensus::datastructures::daawindowstore
