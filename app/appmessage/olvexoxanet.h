#pragma once

// The 32-bit network identifier (network magic) that every message of the
// peer protocol is tied to. Peers of different networks never talk: the
// values below are on the wire and must never change.

#include <compare>
#include <cstdint>
#include <string>

namespace app::appmessage {

class OlvexoxaNet {
 public:
  constexpr OlvexoxaNet() = default;
  explicit constexpr OlvexoxaNet(std::uint32_t value) : value_(value) {}

  constexpr std::uint32_t Value() const { return value_; }

  // "Mainnet", "Testnet", "Simnet" or "Devnet" for the four networks;
  // "Unknown OlvexoxaNet (<decimal value>)" for anything else. Never fails.
  std::string String() const;

  friend constexpr bool operator==(OlvexoxaNet, OlvexoxaNet) = default;
  friend constexpr auto operator<=>(OlvexoxaNet, OlvexoxaNet) = default;

 private:
  std::uint32_t value_ = 0;
};

inline constexpr OlvexoxaNet Mainnet{0x3ddcf71d};
inline constexpr OlvexoxaNet Testnet{0xddb8af8f};
inline constexpr OlvexoxaNet Simnet{0x374dcf1c};
inline constexpr OlvexoxaNet Devnet{0x732d87e1};

}  // namespace app::appmessage

template <>
struct std::hash<app::appmessage::OlvexoxaNet> {
  size_t operator()(app::appmessage::OlvexoxaNet n) const noexcept { return n.Value(); }
};
