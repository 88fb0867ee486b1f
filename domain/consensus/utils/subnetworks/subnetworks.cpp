/*
 * Builds subnetwork IDs from raw bytes or hexadecimal text and sorts out the built-in ones. Text
 * is decoded first and then goes through FromBytes, so both routes share one length check.
 */
#include "domain/consensus/utils/subnetworks/subnetworks.h"

#include <algorithm>

#include "util/hex/hex.h"

namespace domain::consensus::utils::subnetworks {

util::errors::Result<DomainSubnetworkID> FromBytes(std::span<const std::uint8_t> bytes) {
  constexpr size_t kSize = model::externalapi::DomainSubnetworkIDSize;
  // Checked before the copy, which would otherwise run past the fixed array.
  if (bytes.size() != kSize) {
    return util::errors::Error::Newf("invalid hash size. Want: %d, got: %d", kSize, bytes.size());
  }
  std::array<std::uint8_t, kSize> a;
  std::copy(bytes.begin(), bytes.end(), a.begin());
  return DomainSubnetworkID(a);
}

util::errors::Result<DomainSubnetworkID> FromString(std::string_view text) {
  // A decoding error returns here, ahead of any length check.
  QEL_ASSIGN_OR_RETURN(auto bytes, util::hex::Decode(text));
  return FromBytes(bytes);
}

// The native ID does not count as built-in; use IsBuiltInOrNative to include it.
bool IsBuiltIn(const DomainSubnetworkID& id) {
  return id == SubnetworkIDCoinbase || id == SubnetworkIDRegistry;
}

bool IsBuiltInOrNative(const DomainSubnetworkID& id) {
  return id == SubnetworkIDNative || IsBuiltIn(id);
}

bool Less(const DomainSubnetworkID& a, const DomainSubnetworkID& b) { return a < b; }

}  // namespace domain::consensus::utils::subnetworks
