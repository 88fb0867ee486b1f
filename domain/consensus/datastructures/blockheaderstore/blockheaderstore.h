#pragma once

#include <cstdint>
#include <memory>

#include "domain/consensus/model/blockstore.h"

namespace domain::consensus::datastructures::blockheaderstore {

// Headers under "block-headers/<hash>" and their number under
// "block-headers-count" of `prefixBucket`. Fails when the stored count cannot
// be read.
util::errors::Result<std::unique_ptr<model::BlockHeaderStore>> New(
    std::shared_ptr<model::DBReader> dbContext, const model::DBBucket& prefixBucket,
    std::int64_t cacheSize, bool preallocate);

}  // namespace domain::consensus::datastructures::blockheaderstore
