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
