/*
 * Turns bytes into hexadecimal text and back. Decode sizes the buffer and leaves the parsing to
 * DecodeInto, which stops at the first bad character, with the bytes before it already written.
 */
#include "util/hex/hex.h"

#include <fmt/format.h>

namespace util::hex {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Returns -1 for a character that is no digit, so callers must test the sign before shifting.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

errors::Error invalidByte(char c) {
  // Where char is signed, bytes from 0x80 up are negative; the cast brings the code into 0 to 255.
  auto code = static_cast<unsigned char>(c);
  if (code >= 0x20 && code < 0x7f) {
    return errors::Error::New(fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", code, c));
  }
  return errors::Error::New(fmt::format("encoding/hex: invalid byte: U+{:04X}", code));
}

}  // namespace

std::string Encode(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // High half first: 0xab looks up 10, then 11, and gives "ab".
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

errors::Result<void> DecodeInto(std::string_view text, std::span<std::uint8_t> out) {
  // Report an invalid character before an odd length, as a reader scanning
  // the text pair by pair would meet it first.
  size_t pairs = text.size() / 2;
  for (size_t i = 0; i < pairs && i < out.size(); ++i) {
    int hi = nibble(text[2 * i]);
    if (hi < 0) return invalidByte(text[2 * i]);
    int lo = nibble(text[2 * i + 1]);
    if (lo < 0) return invalidByte(text[2 * i + 1]);
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  if (text.size() % 2 != 0) {
    // "00g" reports the g, while "abc" reports the length.
    if (nibble(text.back()) < 0) return invalidByte(text.back());
    return errors::Error::New("encoding/hex: odd length hex string");
  }
  return errors::Ok();
}

errors::Result<std::vector<std::uint8_t>> Decode(std::string_view text) {
  // An odd length rounds down here and then fails in DecodeInto.
  std::vector<std::uint8_t> out(text.size() / 2);
  QEL_RETURN_IF_ERROR(DecodeInto(text, out));
  return out;
}

}  // namespace util::hex
