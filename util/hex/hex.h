#pragma once

// Hexadecimal text of byte strings: lower-case on output, either case on input.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors/errors.h"

namespace util::hex {

// Two lower-case hexadecimal characters per byte, first byte first.
std::string Encode(std::span<const std::uint8_t> bytes);

// Decodes the whole text. Fails on an odd length ("encoding/hex: odd length hex
// string") or a character outside 0-9a-fA-F ("encoding/hex: invalid byte:
// U+0067 'g'").
errors::Result<std::vector<std::uint8_t>> Decode(std::string_view text);

// Decodes into exactly out.size() bytes; the text must hold 2*out.size()
// characters (checked by the caller) and the errors are those of Decode.
errors::Result<void> DecodeInto(std::string_view text, std::span<std::uint8_t> out);

}  // namespace util::hex
