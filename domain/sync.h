#pragma once

// Copies one consensus into another through the public consensus operations
// only: the syncer is only read, the syncee only written.

#include <cstdint>

#include "domain/consensus/model/externalapi/consensus.h"
#include "util/errors/errors.h"

namespace domain {

// Pruning point proof, pruning point headers, the pruning point and its
// anticone with trusted data, the blocks above it, the pruning point's UTXO
// set in pages of kUTXOPageSize, then the virtual resolved once. Progress is
// logged under "DOMN". Fails with "block %s is missing" when the syncer
// names a block it lacks, else with the failing operation's error.
util::errors::Result<void> syncConsensuses(consensus::model::externalapi::Consensus& syncer,
                                           consensus::model::externalapi::Consensus& syncee);

inline constexpr std::int64_t kUTXOPageSize = 100'000;

// The resolution's progress in whole percent: 100 when the target equals the
// start, else (current - start) / (target - start) * 100 on unsigned
// differences, clamped to the range of int before conversion (a current
// score below the start wraps to a huge quotient).
int resolveProgressPercent(std::uint64_t start, std::uint64_t current, std::uint64_t target);

}  // namespace domain
