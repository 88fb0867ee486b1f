#pragma once

#include <cstdint>
#include <memory>

#include "domain/consensus/model/blockstore.h"

namespace domain::consensus::datastructures::blockstore {

// Blocks under "blocks/<hash>" and their number under "blocks-count" of
// `prefixBucket`. Fails when the stored count cannot be read.
util::errors::Result<std::unique_ptr<model::BlockStore>> New(
    std::shared_ptr<model::DBReader> dbContext, const model::DBBucket& prefixBucket,
    std::int64_t cacheSize, bool preallocate);

}  // namespace domain::consensus::datastructures::blockstore
