#pragma once

#include <cstdint>
#include <memory>

#include "domain/consensus/model/pruningstore.h"

namespace domain::consensus::datastructures::pruningstore {

// Pruning points under "pruning-point-by-index/<index, 8 bytes big-endian>",
// the current index under "pruning-block-index", the candidate under
// "candidate-pruning-point-hash", the pruning point's UTXO set in
// "pruning-point-utxo-set", the imported set in "imported-pruning-point-utxos"
// with its multiset under "imported-pruning-point-multiset", and the updating
// flag under "updating-pruning-point-utxo-set", the index of the pruning point
// whose UTXO set is stored under "pruning-point-utxo-set-index", all of `prefixBucket`. Up to
// `cacheSize` pruning points are cached.
std::unique_ptr<model::PruningStore> New(const model::DBBucket& prefixBucket,
                                         std::int64_t cacheSize, bool preallocate);

}  // namespace domain::consensus::datastructures::pruningstore
