#include "util/mstime/duration.h"

#include <array>
#include <cstdint>
#include <limits>

namespace util::mstime {
namespace {

constexpr std::uint64_t kNanosecond = 1;
constexpr std::uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;

// The text is built from its end backwards into a fixed buffer: the widest
// duration, -2562047h47m16.854775808s, fits easily.
class ReverseBuffer {
 public:
  void Put(char c) { buf_[--pos_] = c; }
  void Put(std::string_view s) {
    for (auto it = s.rbegin(); it != s.rend(); ++it) Put(*it);
  }
  // Writes v / 10^prec's fractional digits, without trailing zeros and
  // without the point when they are all zero; returns v / 10^prec.
  std::uint64_t PutFraction(std::uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const auto digit = static_cast<char>(v % 10);
      print = print || digit != 0;
      if (print) Put(static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) Put('.');
    return v;
  }
  void PutInt(std::uint64_t v) {
    if (v == 0) {
      Put('0');
      return;
    }
    while (v > 0) {
      Put(static_cast<char>('0' + v % 10));
      v /= 10;
    }
  }
  std::string Text() const { return std::string(buf_.data() + pos_, buf_.size() - pos_); }

 private:
  std::array<char, 40> buf_{};
  std::size_t pos_ = 40;
};

errors::Error invalidDuration(std::string_view orig) {
  return errors::Error::New(fmt::format("invalid duration \"{}\"", orig));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes the leading decimal digits of s; false on overflow of 2^63.
bool leadingInt(std::string_view& s, std::uint64_t& out) {
  std::uint64_t x = 0;
  std::size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (x > (std::uint64_t{1} << 63) / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > (std::uint64_t{1} << 63)) return false;
  }
  s.remove_prefix(i);
  out = x;
  return true;
}

// Consumes the leading digits of a fraction; digits past what fits are
// dropped, as they cannot change the result at nanosecond precision.
void leadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (std::numeric_limits<std::int64_t>::max() - 9) / 10) {
      overflow = true;
      continue;
    }
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    scale *= 10;
  }
  s.remove_prefix(i);
}

std::uint64_t unitValue(std::string_view unit) {
  if (unit == "ns") return kNanosecond;
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return kMicrosecond;
  if (unit == "ms") return kMillisecond;
  if (unit == "s") return kSecond;
  if (unit == "m") return kMinute;
  if (unit == "h") return kHour;
  return 0;
}

}  // namespace

std::string FormatDuration(Duration d) {
  const std::int64_t n = d.count();
  const bool neg = n < 0;
  // Two's complement negation in unsigned arithmetic also covers INT64_MIN.
  std::uint64_t u = neg ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);
  ReverseBuffer buf;
  buf.Put('s');
  if (u < kSecond) {
    if (u == 0) return "0s";
    int prec;
    if (u < kMicrosecond) {
      prec = 0;
      buf.Put('n');
    } else if (u < kMillisecond) {
      prec = 3;
      buf.Put("\xC2\xB5");  // µ, the micro sign
    } else {
      prec = 6;
      buf.Put('m');
    }
    u = buf.PutFraction(u, prec);
    buf.PutInt(u);
  } else {
    u = buf.PutFraction(u, 9);  // now whole seconds
    buf.PutInt(u % 60);
    u /= 60;  // whole minutes
    if (u > 0) {
      buf.Put('m');
      buf.PutInt(u % 60);
      u /= 60;  // whole hours
      if (u > 0) {
        buf.Put('h');
        buf.PutInt(u);
      }
    }
  }
  if (neg) buf.Put('-');
  return buf.Text();
}

errors::Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  std::uint64_t total = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalidDuration(orig);
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalidDuration(orig);
    std::size_t before = s.size();
    std::uint64_t v = 0;
    if (!leadingInt(s, v)) return invalidDuration(orig);
    const bool pre = before != s.size();
    bool post = false;
    std::uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      leadingFraction(s, f, scale);
      post = before != s.size();
    }
    if (!pre && !post) return invalidDuration(orig);  // a lone "."
    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
    if (i == 0) {
      return errors::Error::New(fmt::format("missing unit in duration \"{}\"", orig));
    }
    const std::string_view unitText = s.substr(0, i);
    s.remove_prefix(i);
    const std::uint64_t unit = unitValue(unitText);
    if (unit == 0) {
      return errors::Error::New(
          fmt::format("unknown unit \"{}\" in duration \"{}\"", unitText, orig));
    }
    if (v > kLimit / unit) return invalidDuration(orig);
    v *= unit;
    if (f > 0) {
      // The fraction is exact enough in a double: it only fills the digits
      // below the integer part of this unit.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalidDuration(orig);
    }
    if (v > kLimit - total) return invalidDuration(orig);
    total += v;
  }
  if (neg) {
    return Duration(total == kLimit ? std::numeric_limits<std::int64_t>::min()
                                    : -static_cast<std::int64_t>(total));
  }
  if (total > kLimit - 1) return invalidDuration(orig);
  return Duration(static_cast<std::int64_t>(total));
}

}  // namespace util::mstime
