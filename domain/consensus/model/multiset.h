#pragma once

// The multiset of a UTXO set, whose hash is the UTXO commitment of a block
// header.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "domain/consensus/model/externalapi/hash.h"

namespace domain::consensus::model {

// A multiset of byte strings with a hash that is updated element by element.
// Adding and removing commute; removing an element that was never added is
// not detected (it cancels a later addition of the same element).
//
// Not synchronised. The const operations (Clone, Hash, Serialize) write
// nothing, so any number of tasks may call them on a shared multiset as long
// as none changes it meanwhile.
class Multiset {
 public:
  virtual ~Multiset() = default;
  virtual void Add(std::span<const std::uint8_t> data) = 0;
  // A copy of the state; later changes of either do not affect the other.
  virtual std::unique_ptr<Multiset> Clone() const = 0;
  // The 32-byte hash of the set.
  virtual externalapi::DomainHash Hash() const = 0;
  virtual void Remove(std::span<const std::uint8_t> data) = 0;
  // The 384-byte state; the form the multiset stores keep.
  virtual std::vector<std::uint8_t> Serialize() const = 0;
};

}  // namespace domain::consensus::model
