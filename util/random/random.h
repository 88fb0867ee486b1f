#pragma once

// Random numbers from the system's cryptographic random source.

#include <cstdint>

#include "util/errors/errors.h"

namespace util::random {

// Eight bytes from the system's cryptographic random source, read as a
// little-endian number. A failure of the source is returned as its error.
errors::Result<std::uint64_t> Uint64();

}  // namespace util::random
