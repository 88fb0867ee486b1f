#pragma once

// The bytes of a locking script.

#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace domain::consensus::model::externalapi {

// Every standard locking script is at most 35 bytes, and the UTXO set holds
// millions of them: kept inside the object, such a script costs no
// allocation of its own, so an output or a UTXO entry read from the database
// is one allocation, not two. Longer scripts go to the heap. A vector of
// bytes in every other way, and it converts to and from std::vector.
class ScriptBytes : public absl::InlinedVector<std::uint8_t, 40> {
  using Base = absl::InlinedVector<std::uint8_t, 40>;

 public:
  using Base::Base;
  using Base::operator=;

  ScriptBytes() = default;
  // Implicit, so that a script made as a vector is a script.
  ScriptBytes(const std::vector<std::uint8_t>& bytes) : Base(bytes.begin(), bytes.end()) {}
  explicit ScriptBytes(std::span<const std::uint8_t> bytes) : Base(bytes.begin(), bytes.end()) {}

  // A copy, for the callers that keep scripts as vectors.
  operator std::vector<std::uint8_t>() const { return {begin(), end()}; }

  friend bool operator==(const ScriptBytes& a, const ScriptBytes& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const ScriptBytes& a, const std::vector<std::uint8_t>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
};

}  // namespace domain::consensus::model::externalapi
