#include "cmd/qelwallet/libqelwallet/bip32/base58/base58.h"

#include <algorithm>
#include <array>

namespace cmd::qelwallet::libqelwallet::bip32::base58 {

namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::uint8_t kNotADigit = 255;

constexpr std::array<std::uint8_t, 256> digitTable() {
  std::array<std::uint8_t, 256> t{};
  for (auto& d : t) d = kNotADigit;
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return t;
}
constexpr auto kDigits = digitTable();

}  // namespace

// Schoolbook base conversion: keys are 82 bytes, so quadratic work is a few
// thousand steps and needs no big-number library.
std::string Encode(std::span<const std::uint8_t> bytes) {
  size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // Base-58 digits, least significant first.
  std::vector<std::uint8_t> digits;
  digits.reserve(bytes.size() * 138 / 100 + 1);
  for (size_t i = zeros; i < bytes.size(); ++i) {
    unsigned carry = bytes[i];
    for (auto& d : digits) {
      carry += static_cast<unsigned>(d) << 8;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  out.reserve(zeros + digits.size());
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kAlphabet[*it]);
  return out;
}

std::vector<std::uint8_t> Decode(std::string_view text) {
  // The number's bytes, least significant first.
  std::vector<std::uint8_t> number;
  number.reserve(text.size() * 733 / 1000 + 1);
  for (const char c : text) {
    const std::uint8_t digit = kDigits[static_cast<unsigned char>(c)];
    if (digit == kNotADigit) return {};
    unsigned carry = digit;
    for (auto& b : number) {
      carry += static_cast<unsigned>(b) * 58;
      b = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      number.push_back(static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  // Leading "1"s are zero digits: they add nothing to the number, only a
  // zero byte each in front.
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // Zero digits produce no bytes above, so the number holds no leading zero.
  while (!number.empty() && number.back() == 0) number.pop_back();
  std::vector<std::uint8_t> out(ones, 0);
  out.insert(out.end(), number.rbegin(), number.rend());
  return out;
}

}  // namespace cmd::qelwallet::libqelwallet::bip32::base58
