#pragma once

#include <cstdint>
#include <memory>

#include "domain/consensus/model/headersselectedstores.h"

namespace domain::consensus::datastructures::headersselectedchainstore {

// The chain by index under "chain-block-hash-by-index/<index, 8 bytes
// big-endian>" (32 raw hash bytes), by hash under
// "chain-block-index-by-hash/<hash>" (the index, 8 bytes little-endian), and
// the highest index under "highest-chain-block-index" (8 bytes
// little-endian), all of `prefixBucket`. Each direction caches up to
// `cacheSize` entries.
std::unique_ptr<model::HeadersSelectedChainStore> New(const model::DBBucket& prefixBucket,
                                                      std::int64_t cacheSize, bool preallocate);

}  // namespace domain::consensus::datastructures::headersselectedchainstore
