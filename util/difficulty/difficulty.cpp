#include "util/difficulty/difficulty.h"

#include <array>
#include <string_view>

namespace util::difficulty {

namespace {

// Made on first use and never changed; functions rather than globals so that
// network parameters built during static initialisation can already use them.
const BigInt& bigOne() {
  static const BigInt value(1);
  return value;
}
const BigInt& oneLsh256() {
  static const BigInt value = BigInt(1) << 256;
  return value;
}

constexpr std::uint32_t kMantissaMask = 0x007fffff;
constexpr std::uint32_t kSignBit = 0x00800000;

// Hashes per second: 2^256 / (target * whole milliseconds / 1000).
BigInt getHashrate(const BigInt& target, std::chrono::nanoseconds targetTimePerBlock) {
  auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(targetTimePerBlock);
  BigInt divisor = target * BigInt::FromInt64(milliseconds.count()) / BigInt(1000);
  // Simnet's one-millisecond blocks with a target below 1000 (or a block
  // time under a millisecond) leave nothing to divide by; the estimate then
  // saturates instead of failing the caller that only wants a log line.
  if (divisor < bigOne()) divisor = bigOne();
  return oneLsh256() / divisor;
}

}  // namespace

void CompactToBigWithDestination(std::uint32_t compact, BigInt& destination) {
  std::uint32_t mantissa = compact & kMantissaMask;
  bool isNegative = (compact & kSignBit) != 0;
  std::uint32_t exponent = compact >> 24;

  if (exponent <= 3) {
    mantissa >>= 8 * (3 - exponent);
    destination.SetUint64(mantissa);
  } else {
    destination.SetUint64(mantissa);
    destination <<= 8 * (exponent - 3);
  }
  // Negating zero leaves zero: there is no negative zero.
  if (isNegative) destination.Negate();
}

BigInt CompactToBig(std::uint32_t compact) {
  BigInt value;
  CompactToBigWithDestination(compact, value);
  return value;
}

std::uint32_t BigToCompact(const BigInt& n) {
  if (n.IsZero()) return 0;
  BigInt magnitude = n.Sign() < 0 ? -n : n;
  std::uint64_t exponent = (magnitude.BitLen() + 7) / 8;

  std::uint64_t mantissa;
  if (exponent <= 3) {
    mantissa = magnitude.Uint64() << (8 * (3 - exponent));
  } else {
    mantissa = (magnitude >> (8 * (exponent - 3))).Uint64();
  }
  // Bit 23 is the sign: move a top byte of 0x80 or more into the next byte.
  if ((mantissa & kSignBit) != 0) {
    mantissa >>= 8;
    ++exponent;
  }
  auto compact = static_cast<std::uint32_t>((exponent << 24) & 0xffffffffU) |
                 static_cast<std::uint32_t>(mantissa);
  if (n.Sign() < 0) compact |= kSignBit;
  return compact;
}

bool TargetSum::Add(std::uint32_t compact) {
  std::uint64_t mantissa = compact & kMantissaMask;
  const bool isNegative = (compact & kSignBit) != 0;
  const std::uint32_t exponent = compact >> 24;
  std::uint32_t shift = 0;  // in bits, to the left
  if (exponent <= 3) {
    mantissa >>= 8 * (3 - exponent);
  } else {
    shift = 8 * (exponent - 3);
  }
  if (mantissa == 0) return true;  // zero, negative or not
  if (isNegative) return false;
  // A mantissa below 2^23 shifted by up to 232 bits stays below 2^256;
  // beyond that the value may not fit and is left to big integers.
  if (shift > 232) return false;
  const std::uint32_t limb = shift / 64;
  const std::uint32_t offset = shift % 64;
  const std::array<std::uint64_t, 2> parts{mantissa << offset,
                                           offset == 0 ? 0 : mantissa >> (64 - offset)};
  std::uint64_t carry = 0;
  for (std::size_t i = limb; i < limbs_.size(); ++i) {
    const std::uint64_t part = i - limb < parts.size() ? parts[i - limb] : 0;
    if (part == 0 && carry == 0 && i > limb) break;
    const unsigned __int128 sum =
        static_cast<unsigned __int128>(limbs_[i]) + static_cast<unsigned __int128>(part) + carry;
    limbs_[i] = static_cast<std::uint64_t>(sum);
    carry = static_cast<std::uint64_t>(sum >> 64);
  }
  return true;
}

BigInt TargetSum::Value() const {
  std::array<std::uint8_t, 8 * 5> bytes{};
  for (std::size_t i = 0; i < limbs_.size(); ++i) {
    for (std::size_t b = 0; b < 8; ++b) {
      bytes[8 * i + b] = static_cast<std::uint8_t>(limbs_[i] >> (8 * b));
    }
  }
  return BigInt::FromBytesLE(bytes);
}

BigInt CalcWork(std::uint32_t bits) {
  BigInt target = CompactToBig(bits);
  if (target.Sign() <= 0) return BigInt();
  return oneLsh256() / (target + bigOne());
}

std::string GetHashrateString(const BigInt& target, std::chrono::nanoseconds targetTimePerBlock) {
  static constexpr std::array<std::string_view, 7> kUnits = {" H/s",  " KH/s", " MH/s", " GH/s",
                                                             " TH/s", " PH/s", " EH/s"};
  std::string digits = getHashrate(target, targetTimePerBlock).ToString();
  size_t n = digits.size();
  if (n <= 3 || n > 21) return digits + std::string(kUnits[0]);
  size_t group = (n - 1) / 3;
  size_t integerDigits = n - 3 * group;
  // The fraction is cut, not rounded.
  return digits.substr(0, integerDigits) + "." + digits.substr(integerDigits, 2) +
         std::string(kUnits[group]);
}

}  // namespace util::difficulty
