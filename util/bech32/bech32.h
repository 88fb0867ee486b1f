#pragma once

// The text form of addresses: "<prefix>:<base32 data><8-character checksum>",
// with the 40-bit polynomial checksum of CashAddr over the prefix and the
// data. Every address ever handed out depends on these bytes: the character
// set, the generator values and the bit order must never change.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors/errors.h"

namespace util::bech32 {

// The prefix unchanged, ":", then the version byte and the payload in
// lower-case base32 followed by the checksum.
std::string Encode(std::string_view prefix, std::span<const std::uint8_t> payload,
                   std::uint8_t version);

struct Decoded {
  // Lower case.
  std::string prefix;
  std::vector<std::uint8_t> payload;
  std::uint8_t version = 0;
};

// Decodes an all-lower-case or all-upper-case text. Errors, in the order the
// checks run: "invalid bech32 string length %d", "invalid character in
// string: '%c'", "string not all lowercase or all uppercase", "invalid index
// of ':'", "failed converting data to bytes: invalid character not part of
// charset: %c", "checksum failed. Expected %s, got %s", and a data part too
// short to hold the version byte.
errors::Result<Decoded> Decode(std::string_view text);

}  // namespace util::bech32
