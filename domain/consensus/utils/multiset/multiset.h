#pragma once

// The MuHash3072 multiset behind the UTXO commitment.

#include <cstdint>
#include <memory>
#include <span>

#include "domain/consensus/model/multiset.h"
#include "util/errors/errors.h"

namespace domain::consensus::utils::multiset {

using model::Multiset;

// Length of the serialised state.
inline constexpr size_t SerializedMultisetSize = 384;

// An empty multiset.
std::unique_ptr<Multiset> New();

// A multiset over a state written by Serialize: exactly 384 bytes ("mutliset
// bytes expected to be in length of %d but got %d"), a little-endian number
// below the field's prime ("Overflow in the MuHash field").
util::errors::Result<std::unique_ptr<Multiset>> FromBytes(std::span<const std::uint8_t> data);

}  // namespace domain::consensus::utils::multiset
