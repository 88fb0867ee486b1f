#pragma once

// Compact targets, block work and hash-rate estimates.
//
// The compact form is the header's 32-bit `Bits` field, and so part of every
// block hash and stored header; its encoding must not change:
//   bits 31-24  exponent: number of significant bytes of the magnitude
//   bit  23     sign: 1 = negative
//   bits 22-0   mantissa: the top three bytes of the magnitude
// value = mantissa * 256^(exponent - 3), or mantissa >> 8 * (3 - exponent)
// when the exponent is below 3.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "util/bigint/bigint.h"

namespace util::difficulty {

using util::bigint::BigInt;

// The decoded value of a compact target, as a new integer.
BigInt CompactToBig(std::uint32_t compact);

// Writes the decoded value of `compact` into `destination`, replacing what it
// held. Lets a caller that decodes many targets reuse one integer.
void CompactToBigWithDestination(std::uint32_t compact, BigInt& destination);

// The compact form of `n`. The magnitude keeps only its top three bytes.
// Values of 255 bytes and more do not occur (targets are below 2^256).
std::uint32_t BigToCompact(const BigInt& n);

// A running sum of decoded compact targets, kept in fixed limbs so that a
// window of thousands of targets costs no big integer per target. Exact for
// every target it takes: all below 2^256, which holds every validated
// header's (below the network's highest target). Add refuses the others and
// leaves the sum unchanged; the caller then sums with CompactToBig instead.
// Holds 2^64 − 1 targets without overflow.
class TargetSum {
 public:
  // Adds the decoded value of `compact` and returns true; returns false for
  // a negative non-zero value and for any exponent above 32, whose value
  // may reach 2^256.
  bool Add(std::uint32_t compact);
  // The sum so far.
  BigInt Value() const;

 private:
  std::array<std::uint64_t, 5> limbs_{};  // least significant first
};

// The work a block of the given target adds to the blue work:
// 2^256 / (target + 1), or 0 when the target is zero or negative.
BigInt CalcWork(std::uint32_t bits);

// The estimated network hash rate for a target and a target time per block,
// as text with a unit ("4.29 GH/s"). Never fails: where the estimate's
// divisor (target * whole milliseconds / 1000) is below 1, 1 is used, so a
// target too small for the block time reads as the largest rate, 2^256 H/s.
std::string GetHashrateString(const BigInt& target, std::chrono::nanoseconds targetTimePerBlock);

}  // namespace util::difficulty
