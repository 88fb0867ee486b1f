#pragma once

// Random numbers from the system's cryptographic random source.

#include <cstdint>
#include <span>

#include "util/errors/errors.h"

namespace util::random {

// Eight bytes from the system's cryptographic random source, read as a
// little-endian number. A failure of the source is returned as its error.
errors::Result<std::uint64_t> Uint64();

// Fills `out` from the system's cryptographic random source (auxiliary
// randomness of signatures, entropy of mnemonics, salts and nonces). A
// failure of the source is returned as its error and leaves `out` in an
// unspecified state.
errors::Result<void> Bytes(std::span<std::uint8_t> out);

}  // namespace util::random
