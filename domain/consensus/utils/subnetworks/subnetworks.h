#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "domain/consensus/model/externalapi/subnetworkid.h"
#include "util/errors/errors.h"

namespace domain::consensus::utils::subnetworks {

using model::externalapi::DomainSubnetworkID;

namespace internal {
constexpr DomainSubnetworkID withFirstByte(std::uint8_t b) {
  std::array<std::uint8_t, model::externalapi::DomainSubnetworkIDSize> a{};
  a[0] = b;
  return DomainSubnetworkID(a);
}
}  // namespace internal

// 20 zero bytes.
inline constexpr DomainSubnetworkID SubnetworkIDNative = internal::withFirstByte(0x00);
// 0x01 followed by 19 zero bytes.
inline constexpr DomainSubnetworkID SubnetworkIDCoinbase = internal::withFirstByte(0x01);
// 0x02 followed by 19 zero bytes.
inline constexpr DomainSubnetworkID SubnetworkIDRegistry = internal::withFirstByte(0x02);

// Copies exactly 20 bytes; any other length fails.
util::errors::Result<DomainSubnetworkID> FromBytes(std::span<const std::uint8_t> bytes);
// Decodes the whole text as hexadecimal, then FromBytes.
util::errors::Result<DomainSubnetworkID> FromString(std::string_view text);

bool IsBuiltIn(const DomainSubnetworkID& id);
bool IsBuiltInOrNative(const DomainSubnetworkID& id);
// Unsigned lexicographic order of the 20 bytes.
bool Less(const DomainSubnetworkID& a, const DomainSubnetworkID& b);

}  // namespace domain::consensus::utils::subnetworks
