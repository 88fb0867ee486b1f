#pragma once

#include <cstdint>
#include <memory>

#include "domain/consensus/model/utxodiffstore.h"

namespace domain::consensus::datastructures::utxodiffstore {

// Diffs under "utxo-diffs/<hash>" and children under
// "utxo-diff-children/<hash>" of `prefixBucket`; each has a cache of
// `cacheSize` entries. Reads nothing; cannot fail.
std::unique_ptr<model::UTXODiffStore> New(const model::DBBucket& prefixBucket,
                                          std::int64_t cacheSize, bool preallocate);

}  // namespace domain::consensus::datastructures::utxodiffstore
