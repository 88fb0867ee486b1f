#pragma once

#include <cstdint>
#include <memory>

#include "domain/consensus/model/blockstore.h"

namespace domain::consensus::datastructures::blockstatusstore {

// Statuses under "block-statuses/<hash>" of `prefixBucket`.
std::unique_ptr<model::BlockStatusStore> New(const model::DBBucket& prefixBucket,
                                             std::int64_t cacheSize, bool preallocate);

}  // namespace domain::consensus::datastructures::blockstatusstore
