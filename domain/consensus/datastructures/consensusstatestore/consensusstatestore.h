#pragma once

#include <cstdint>
#include <memory>

#include "domain/consensus/model/consensusstatestore.h"

namespace domain::consensus::datastructures::consensusstatestore {

// Tips under "tips", the virtual UTXO set in the bucket "virtual-utxo-set"
// and the importing flag under "importing-pruning-point-utxo-set" of
// `prefixBucket`; up to `utxoSetCacheSize` UTXO entries are cached.
std::unique_ptr<model::ConsensusStateStore> New(const model::DBBucket& prefixBucket,
                                                std::int64_t utxoSetCacheSize, bool preallocate);

}  // namespace domain::consensus::datastructures::consensusstatestore
