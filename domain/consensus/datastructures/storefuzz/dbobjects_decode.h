#pragma once

// One entry point for fuzzing the readers of stored objects: a corrupt or
// foreign database must give errors, never a crash.

#include <cstdint>
#include <span>

namespace domain::consensus::datastructures::storefuzz {

// Feeds `data` to every stored-object decoder (message decoding and the
// conversion to the consensus object, the raw binary forms, and the read of
// every store through a database that holds `data` under every key). Each
// object that decodes is encoded again, and that encoding must decode to an
// equal object. Returns how many of the direct decoders accepted `data`.
// Throws FatalError when a decoded object does not survive the round trip.
int DecodeStoredObjects(std::span<const std::uint8_t> data);

}  // namespace domain::consensus::datastructures::storefuzz
