#pragma once

// Base58 text with the alphabet of extended keys: the digits 1 to 9 and the
// Latin letters without 0, O, I and l. Bytes are read as one big-endian
// number written in base 58; every leading zero byte is one leading "1".
// Stateless.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cmd::qelwallet::libqelwallet::bip32::base58 {

std::string Encode(std::span<const std::uint8_t> bytes);

// The bytes of a base58 text; empty when the text holds any character
// outside the alphabet (also a byte of a multi-byte character).
std::vector<std::uint8_t> Decode(std::string_view text);

}  // namespace cmd::qelwallet::libqelwallet::bip32::base58
