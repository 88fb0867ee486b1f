/*
 * Cuts an inclusive range of 64-bit numbers into consecutive parts that cover it with no gap or
 * overlap. There are two ways to cut: by a fraction, which gives two parts, or by a list of sizes,
 * which gives one part per size in list order. The biased split first enlarges the requested sizes
 * until they fill the range, then leaves the cutting to the exact split. The functions share no
 * state, and bad input comes back as an error.
 */
#include "domain/consensus/processes/reachabilitymanager/interval.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace domain::consensus::processes::reachabilitymanager {

namespace {

using util::errors::Error;
using util::errors::Result;

// C++ leaves the conversion of a double outside the target's range
// undefined; the splits of a nearly full range reach 2^64, which every node
// must read as the largest number.
std::uint64_t toUint64(double value) {
  constexpr double kTwoTo64 = 18446744073709551616.0;
  if (value >= kTwoTo64) return std::numeric_limits<std::uint64_t>::max();
  // Written as a negation so that NaN, which fails every comparison, also gives 0 and never
  // reaches the cast.
  if (!(value > 0)) return 0;
  return static_cast<std::uint64_t>(value);
}

}  // namespace

std::uint64_t intervalSize(const ReachabilityInterval& interval) {
  return interval.End - interval.Start + 1;
}

Result<std::pair<ReachabilityInterval, ReachabilityInterval>> intervalSplitFraction(
    const ReachabilityInterval& interval, double fraction) {
  if (fraction < 0 || fraction > 1) return Error::New("fraction must be between 0 and 1");
  const std::uint64_t size = intervalSize(interval);
  if (size == 0) return Error::New("cannot split an empty interval");
  // The size rounds when converted (above 2^53), and the rounded product
  // can then exceed the size itself: the left part never holds more than
  // the whole interval.
  const double allocation = std::ceil(static_cast<double>(size) * fraction);
  // Rounding up favours the left part: [1, 5] at 0.5 gives ceil(2.5) = 3, so [1, 3] and [4, 5]. An
  // allocation of 0 or of the full size leaves one side empty, in the form [s, s - 1].
  const std::uint64_t allocationSize = std::min(toUint64(allocation), size);
  return std::pair{ReachabilityInterval{interval.Start, interval.Start + allocationSize - 1},
                   ReachabilityInterval{interval.Start + allocationSize, interval.End}};
}

Result<std::pair<ReachabilityInterval, ReachabilityInterval>> intervalSplitInHalf(
    const ReachabilityInterval& interval) {
  return intervalSplitFraction(interval, 0.5);
}

Result<std::vector<ReachabilityInterval>> intervalSplitExact(
    const ReachabilityInterval& interval, const std::vector<std::uint64_t>& sizes) {
  std::uint64_t sizesSum = 0;
  bool overflow = false;
  // The flag is needed because a wrapped sum could happen to equal the interval's size and pass
  // the check below.
  for (std::uint64_t size : sizes) overflow |= __builtin_add_overflow(sizesSum, size, &sizesSum);
  if (overflow || sizesSum != intervalSize(interval)) {
    return Error::New("sum of sizes must be equal to the interval's size");
  }
  std::vector<ReachabilityInterval> intervals;
  intervals.reserve(sizes.size());
  std::uint64_t start = interval.Start;
  for (std::uint64_t size : sizes) {
    intervals.push_back(ReachabilityInterval{start, start + size - 1});
    start += size;
  }
  return intervals;
}

std::vector<double> exponentialFractions(const std::vector<std::uint64_t>& sizes) {
  std::uint64_t maxSize = 0;
  for (std::uint64_t size : sizes) maxSize = std::max(maxSize, size);
  std::vector<double> fractions;
  fractions.reserve(sizes.size());
  for (std::uint64_t size : sizes) {
    // The subtraction cannot wrap, as maxSize is the largest entry. That entry contributes 1, so
    // the sum divided by below is never zero.
    fractions.push_back(1 / std::pow(2.0, static_cast<double>(maxSize - size)));
  }
  double fractionsSum = 0;
  for (double fraction : fractions) fractionsSum += fraction;
  for (double& fraction : fractions) fraction /= fractionsSum;
  return fractions;
}

Result<std::vector<ReachabilityInterval>> intervalSplitWithExponentialBias(
    const ReachabilityInterval& interval, const std::vector<std::uint64_t>& sizes) {
  const std::uint64_t size = intervalSize(interval);
  std::uint64_t sizesSum = 0;
  bool overflow = false;
  for (std::uint64_t s : sizes) overflow |= __builtin_add_overflow(sizesSum, s, &sizesSum);
  if (overflow || sizesSum > size) {
    return Error::New("sum of sizes must be less than or equal to the interval's size");
  }
  if (sizesSum == size) return intervalSplitExact(interval, sizes);

  const std::uint64_t totalBias = size - sizesSum;
  std::uint64_t remainingBias = totalBias;
  const std::vector<double> fractions = exponentialFractions(sizes);
  std::vector<std::uint64_t> biasedSizes(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::uint64_t bias;
    // The last part takes whatever rounding left over, so the sizes add up exactly as
    // intervalSplitExact demands. Earlier parts are capped by the remainder, or the subtraction
    // below would wrap: [1, 6] with sizes {1, 1, 1, 1} has 2 free, each share of 0.5 rounds to 1,
    // and the biases become 1, 1, 0, 0.
    if (i == sizes.size() - 1) {
      bias = remainingBias;
    } else {
      // std::round rounds halves away from zero.
      bias = std::min(remainingBias,
                      toUint64(std::round(static_cast<double>(totalBias) * fractions[i])));
    }
    biasedSizes[i] = sizes[i] + bias;
    remainingBias -= bias;
  }
  // With no sizes and a non-empty interval the loop adds nothing, and this call returns the exact
  // split's error.
  return intervalSplitExact(interval, biasedSizes);
}

}  // namespace domain::consensus::processes::reachabilitymanager
