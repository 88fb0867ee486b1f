#pragma once

// Script numbers: numeric stack items as little-endian sign-magnitude bytes.
// Zero is the empty item; otherwise the magnitude least significant byte
// first, with bit 7 of the last byte as the sign, and one extra byte (0x00 or
// 0x80) when the magnitude's top byte already uses bit 7:
//   1 = 01, -1 = 81, 127 = 7f, 128 = 80 00, -128 = 80 80, 256 = 00 01.

#include <cstdint>
#include <span>
#include <vector>

#include "util/errors/errors.h"

namespace domain::consensus::utils::txscript {

using scriptNum = std::int64_t;

// Largest length of a numeric operand read from the stack.
inline constexpr int defaultScriptNumLen = 4;

inline constexpr std::int32_t maxInt32 = 2147483647;
inline constexpr std::int32_t minInt32 = -2147483647 - 1;

// Errors: ErrMinimalData when the encoding is not minimal (a last byte of
// 0x00 or 0x80 that is not needed for the sign).
util::errors::Result<void> checkMinimalDataEncoding(std::span<const std::uint8_t> v);

// Reads a number of at most maxLen bytes, minimally encoded. Errors:
// ErrNumberTooBig (too long), ErrMinimalData.
util::errors::Result<scriptNum> makeScriptNum(std::span<const std::uint8_t> v, int maxLen);

// The minimal encoding of n.
std::vector<std::uint8_t> Bytes(scriptNum n);

// n clamped to the signed 32-bit range.
std::int32_t Int32(scriptNum n);

}  // namespace domain::consensus::utils::txscript
