#pragma once

// The one-byte database prefix under which a consensus instance keeps all its
// data. Persisted as the byte itself: 0 or 1.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "util/errors/errors.h"

namespace domain::prefixmanager::prefix {

class Prefix {
 public:
  // REQUIRES: value is 0 or 1.
  explicit Prefix(std::uint8_t value);

  std::uint8_t Value() const { return value_; }
  // Exactly one byte, the value.
  std::vector<std::uint8_t> Serialize() const { return {value_}; }
  // The other prefix.
  Prefix Flip() const { return Prefix(value_ == 0 ? 1 : 0); }
  bool Equal(const Prefix& other) const { return value_ == other.value_; }
  // "&{<value in hexadecimal>}", the form the prefix takes in log lines.
  std::string String() const;

 private:
  std::uint8_t value_;
};

// Fails with "invalid length %d for prefix" for anything but one byte and with
// "invalid prefix %x" for a byte other than 0 or 1.
util::errors::Result<Prefix> Deserialize(std::span<const std::uint8_t> prefixBytes);

}  // namespace domain::prefixmanager::prefix
