#pragma once

// Interval arithmetic of the reachability tree. Consensus-critical: every
// node computes the same intervals, so the double-precision steps are done
// exactly as written here, in IEEE double with no contraction (the build
// forbids it), and a double at or above 2^64 converts as 2^64 - 1.

#include <cstdint>
#include <utility>
#include <vector>

#include "domain/consensus/model/model.h"
#include "util/errors/errors.h"

namespace domain::consensus::processes::reachabilitymanager {

using model::ReachabilityInterval;

// End - Start + 1 in wrapping arithmetic; 0 for [s, s - 1].
std::uint64_t intervalSize(const ReachabilityInterval& interval);

// The left part holds ceil(size * fraction) numbers (the size converted to
// double first), the right part the rest. Fails with "fraction must be
// between 0 and 1" or "cannot split an empty interval".
util::errors::Result<std::pair<ReachabilityInterval, ReachabilityInterval>> intervalSplitFraction(
    const ReachabilityInterval& interval, double fraction);

util::errors::Result<std::pair<ReachabilityInterval, ReachabilityInterval>> intervalSplitInHalf(
    const ReachabilityInterval& interval);

// Consecutive parts of the given sizes from the interval's start (a size of
// 0 gives an empty part). Fails with "sum of sizes must be equal to the
// interval's size" unless the sizes add up to the size exactly.
util::errors::Result<std::vector<ReachabilityInterval>> intervalSplitExact(
    const ReachabilityInterval& interval, const std::vector<std::uint64_t>& sizes);

// Parts of at least the given sizes, the free room shared out by
// exponentialFractions so that most of it goes to the largest parts. Fails
// with "sum of sizes must be less than or equal to the interval's size".
util::errors::Result<std::vector<ReachabilityInterval>> intervalSplitWithExponentialBias(
    const ReachabilityInterval& interval, const std::vector<std::uint64_t>& sizes);

// fraction[i] = 2^-(max - sizes[i]), normalised to sum to 1.
std::vector<double> exponentialFractions(const std::vector<std::uint64_t>& sizes);

}  // namespace domain::consensus::processes::reachabilitymanager
