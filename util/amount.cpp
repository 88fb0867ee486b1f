#include "util/amount.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace util {

namespace {

constexpr double kTephPerQEL = 100000000.0;

// 10^n as the nearest double. glibc's pow is correctly rounded, so for n >= 0
// this is the literal 1eN; negative powers are taken as the reciprocal of the
// positive one.
double pow10(int n) {
  if (n >= 0) return std::pow(10.0, n);
  return 1.0 / std::pow(10.0, -n);
}

// Rounds half away from zero (add or subtract one half, then truncate) and
// refuses what a 64-bit unsigned count cannot hold: converting such a double
// would be undefined behaviour, not merely a wrong amount.
errors::Result<Amount> roundToAmount(double teph) {
  constexpr double kTwoTo64 = 18446744073709551616.0;
  if (std::isnan(teph) || teph < 0) return errors::Error::New("invalid velta amount");
  double rounded = std::trunc(teph + 0.5);
  if (!(rounded < kTwoTo64)) return errors::Error::New("invalid velta amount");
  return Amount(static_cast<std::uint64_t>(rounded));
}

}  // namespace

std::string AmountUnit::String() const {
  switch (exponent_) {
    case 6:
      return "MQEL";
    case 3:
      return "kQEL";
    case 0:
      return "QEL";
    case -3:
      return "mQEL";
    case -6:
      return "\u03bcQEL";
    case -8:
      return "Teph";
    default:
      return fmt::format("1e{} QEL", exponent_);
  }
}

double Amount::ToUnit(AmountUnit unit) const {
  return static_cast<double>(teph_) / pow10(unit.Exponent() + 8);
}

std::string Amount::Format(AmountUnit unit) const {
  double value = ToUnit(unit);
  int decimals = -(unit.Exponent() + 8);
  // Room for the integer digits of any finite double (at most 309) plus the
  // decimals asked for.
  std::string buf(330 + static_cast<size_t>(decimals > 0 ? decimals : 0), '\0');
  std::to_chars_result res;
  if (decimals >= 0) {
    res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed,
                        decimals);
  } else {
    // Shortest text that reads back to the same double, in fixed notation.
    res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  }
  QEL_CHECK(res.ec == std::errc(), "amount text does not fit its buffer");
  std::string out(buf.data(), res.ptr);
  out += ' ';
  out += unit.String();
  return out;
}

errors::Result<Amount> Amount::MulF64(double factor) const {
  return roundToAmount(static_cast<double>(teph_) * factor);
}

errors::Result<Amount> NewAmount(double coins) {
  if (std::isnan(coins) || std::isinf(coins)) return errors::Error::New("invalid velta amount");
  return roundToAmount(coins * kTephPerQEL);
}

}  // namespace util
