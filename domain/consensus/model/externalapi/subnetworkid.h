/*
 * A fixed-size value type for subnetwork IDs, with equality and ordering both taken from the raw
 * bytes, so the two agree.
 */
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>

namespace domain::consensus::model::externalapi {

inline constexpr size_t DomainSubnetworkIDSize = 20;

// The 20-byte subnetwork a transaction belongs to. Held by value.
class DomainSubnetworkID {
 public:
  // Zeroes the bytes, so two default-constructed IDs compare equal.
  constexpr DomainSubnetworkID() : bytes_{} {}
  explicit constexpr DomainSubnetworkID(const std::array<std::uint8_t, DomainSubnetworkIDSize>& b)
      : bytes_(b) {}

  // 40 lower-case hexadecimal characters, byte 0 first.
  std::string String() const;
  DomainSubnetworkID Clone() const { return *this; }
  bool Equal(const DomainSubnetworkID& other) const { return bytes_ == other.bytes_; }
  std::span<const std::uint8_t, DomainSubnetworkIDSize> Bytes() const { return bytes_; }

  friend bool operator==(const DomainSubnetworkID&, const DomainSubnetworkID&) = default;
  // Lexicographic from byte 0: an ID starting with 1 sorts after one starting with 0, whatever the
  // other 19 bytes hold.
  friend auto operator<=>(const DomainSubnetworkID& a, const DomainSubnetworkID& b) {
    return a.bytes_ <=> b.bytes_;
  }

 private:
  std::array<std::uint8_t, DomainSubnetworkIDSize> bytes_;
};

}  // namespace domain::consensus::model::externalapi
