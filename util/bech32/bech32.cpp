/*
 * Turns a version byte and a payload into checksummed base32 text and back. Encode regroups the
 * bytes into 5-bit values, appends a checksum over prefix and data, and maps each value to a
 * character. Decode goes the other way, and regroups into bytes only after the character, case,
 * colon and checksum tests have passed. Both directions use the same polyMod and prefix expansion,
 * so changing either makes existing texts fail.
 */
#include "util/bech32/bech32.h"

#include <array>

namespace util::bech32 {

namespace {

// A character's position is its 5-bit value: 'q' is 0, 'p' is 1 and 'l' is 31.
constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr size_t checksumLength = 8;
constexpr std::array<std::uint64_t, 5> kGenerator = {0x98f2bc8e61, 0x79b76d99e2, 0xf33e5fb3c4,
                                                     0xae2eabe2a8, 0x1e4f43e470};

// The character set's inverse; -1 outside it.
constexpr std::array<std::int8_t, 256> charsetRev() {
  std::array<std::int8_t, 256> rev{};
  // Zero is the valid value of 'q', so characters outside the set need a different mark.
  for (auto& v : rev) v = -1;
  for (size_t i = 0; i < kCharset.size(); ++i) {
    rev[static_cast<unsigned char>(kCharset[i])] = static_cast<std::int8_t>(i);
  }
  return rev;
}
constexpr std::array<std::int8_t, 256> kCharsetRev = charsetRev();

// Reads `data` as one bit stream, most significant bit of each value first,
// and cuts it into groups of `toBits`. With `pad`, leftover bits become one
// more group filled with zeros on the right; without, they are dropped
// unchecked.
std::vector<std::uint8_t> convertBits(std::span<const std::uint8_t> data, unsigned fromBits,
                                      unsigned toBits, bool pad) {
  std::vector<std::uint8_t> out;
  out.reserve(data.size() * fromBits / toBits + 1);
  std::uint32_t acc = 0;
  unsigned bits = 0;
  const std::uint32_t mask = (1u << toBits) - 1;
  for (std::uint8_t value : data) {
    // The value is not masked here, so each one must fit in fromBits.
    acc = (acc << fromBits) | value;
    bits += fromBits;
    while (bits >= toBits) {
      bits -= toBits;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & mask));
    }
    // Fewer than toBits bits are left at this point. Dropping the used ones keeps acc to at most
    // 12 bits after the next value in both the 8-to-5 and 5-to-8 directions.
    acc &= (1u << bits) - 1;
  }
  if (pad && bits > 0) {
    // From 8 to 5 bits, the single byte 0xff gives 31 and leaves 111, which is padded to 11100, or
    // 28.
    out.push_back(static_cast<std::uint8_t>((acc << (toBits - bits)) & mask));
  }
  return out;
}

void appendPrefixValues(std::string_view prefix, std::vector<std::uint8_t>& values) {
  // The low five bits are the same for both cases of a letter: 'q' (0x71) and 'Q' (0x51) both give
  // 17. The zero that follows separates the prefix from the data.
  for (char c : prefix) values.push_back(static_cast<std::uint8_t>(c) & 0x1f);
  values.push_back(0);
}

std::uint64_t polyMod(std::span<const std::uint8_t> values) {
  // Starting from 1 and not 0 makes leading zero values affect the result. The state stays within
  // 40 bits: the top five leave, each set one mixing in its generator, and the low 35 move up to
  // make room for v.
  std::uint64_t c = 1;
  for (std::uint8_t v : values) {
    std::uint64_t c0 = c >> 35;
    c = ((c & 0x07ffffffffULL) << 5) ^ v;
    for (size_t i = 0; i < kGenerator.size(); ++i) {
      if ((c0 >> i) & 1) c ^= kGenerator[i];
    }
  }
  return c;
}

std::array<std::uint8_t, checksumLength> calculateChecksum(std::string_view prefix,
                                                           std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> values;
  values.reserve(prefix.size() + 1 + data.size() + checksumLength);
  appendPrefixValues(prefix, values);
  values.insert(values.end(), data.begin(), data.end());
  // The zeros stand where the checksum will go. XOR with 1 below is chosen so that the same
  // sequence with the real checksum in their place leaves exactly 1, which is what verifyChecksum
  // tests.
  values.insert(values.end(), checksumLength, 0);
  std::uint64_t mod = polyMod(values) ^ 1;
  std::array<std::uint8_t, checksumLength> out{};
  for (size_t i = 0; i < checksumLength; ++i) {
    // The top five bits come first: the shift runs from 35 for the first value down to 0 for the
    // last.
    out[i] = static_cast<std::uint8_t>((mod >> (5 * (checksumLength - 1 - i))) & 0x1f);
  }
  return out;
}

bool verifyChecksum(std::string_view prefix, std::span<const std::uint8_t> dataWithChecksum) {
  std::vector<std::uint8_t> values;
  values.reserve(prefix.size() + 1 + dataWithChecksum.size());
  appendPrefixValues(prefix, values);
  values.insert(values.end(), dataWithChecksum.begin(), dataWithChecksum.end());
  return polyMod(values) == 1;
}

std::string encodeToBase32(std::span<const std::uint8_t> values) {
  std::string out;
  out.reserve(values.size());
  // There is no range check, so values must be below 32; convertBits to 5 bits and
  // calculateChecksum both mask to that.
  for (std::uint8_t v : values) out.push_back(kCharset[v]);
  return out;
}

errors::Result<std::vector<std::uint8_t>> decodeFromBase32(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size());
  for (char c : text) {
    std::int8_t v = kCharsetRev[static_cast<unsigned char>(c)];
    if (v < 0) {
      return errors::Error::Newf("invalid character not part of charset: %c", c);
    }
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

char toLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char toUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string Encode(std::string_view prefix, std::span<const std::uint8_t> payload,
                   std::uint8_t version) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(payload.size() + 1);
  bytes.push_back(version);
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  std::vector<std::uint8_t> values = convertBits(bytes, 8, 5, true);
  auto checksum = calculateChecksum(prefix, values);
  values.insert(values.end(), checksum.begin(), checksum.end());
  std::string out(prefix);
  out += ':';
  out += encodeToBase32(values);
  return out;
}

errors::Result<Decoded> Decode(std::string_view text) {
  using errors::Error;
  // Ten is one prefix character, the colon and eight checksum characters.
  if (text.size() < 10) {
    return Error::Newf("invalid bech32 string length %d", text.size());
  }
  bool hasLower = false;
  bool hasUpper = false;
  for (char c : text) {
    auto code = static_cast<unsigned char>(c);
    if (code < 33 || code > 126) {
      return Error::Newf("invalid character in string: '%c'", c);
    }
    // A character counts as lower case if upper-casing changes it. Digits and the colon set
    // neither flag, so they fit with both cases.
    hasLower = hasLower || toUpper(c) != c;
    hasUpper = hasUpper || toLower(c) != c;
  }
  if (hasLower && hasUpper) return Error::New("string not all lowercase or all uppercase");

  std::string lower(text);
  for (char& c : lower) c = toLower(c);

  // The colon is not in the character set, so the last one must be the separator and a prefix may
  // hold others: "a:b:..." has the prefix "a:b".
  size_t colon = lower.rfind(':');
  if (colon == std::string::npos || colon == 0 || lower.size() - colon - 1 < checksumLength) {
    return Error::New("invalid index of ':'");
  }
  std::string prefix = lower.substr(0, colon);
  std::string_view dataText = std::string_view(lower).substr(colon + 1);

  auto values = decodeFromBase32(dataText);
  if (!values) return values.error().Wrap("failed converting data to bytes");

  if (!verifyChecksum(prefix, *values)) {
    // The subtraction cannot wrap, because the colon test has already required at least eight
    // characters after it.
    std::span<const std::uint8_t> withoutChecksum(values->data(), values->size() - checksumLength);
    auto expected = calculateChecksum(prefix, withoutChecksum);
    return Error::Newf("checksum failed. Expected %s, got %s", encodeToBase32(expected),
                       dataText.substr(dataText.size() - checksumLength));
  }

  std::span<const std::uint8_t> data(values->data(), values->size() - checksumLength);
  // The encoder's padding is dropped here. A 32-byte payload with its version is 264 bits in 53
  // values, or 265 bits, so one bit is left over.
  std::vector<std::uint8_t> bytes = convertBits(data, 5, 8, false);
  // With no data value, or just one of five bits, there is no whole byte to read as the version.
  if (bytes.empty()) {
    return Error::New("decoded data is too short to hold the version byte");
  }
  Decoded out;
  out.prefix = std::move(prefix);
  out.version = bytes[0];
  out.payload.assign(bytes.begin() + 1, bytes.end());
  return out;
}

}  // namespace util::bech32
