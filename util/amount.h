#pragma once

// Amounts of the currency: a count of Teph, 100,000,000 of which make one
// coin (QEL).

#include <cstdint>
#include <string>

#include "util/errors/errors.h"

namespace util {

// A decimal exponent relative to one coin. Any exponent is a unit; the named
// ones print with their names.
class AmountUnit {
 public:
  explicit constexpr AmountUnit(int exponent) : exponent_(exponent) {}
  constexpr int Exponent() const { return exponent_; }
  // "MQEL", "kQEL", "QEL", "mQEL", "μQEL", "Teph", or "1e<exponent> QEL".
  std::string String() const;
  friend constexpr bool operator==(AmountUnit, AmountUnit) = default;

 private:
  int exponent_;
};

inline constexpr AmountUnit AmountMegaQEL{6};
inline constexpr AmountUnit AmountKiloQEL{3};
inline constexpr AmountUnit AmountQEL{0};
inline constexpr AmountUnit AmountMilliQEL{-3};
inline constexpr AmountUnit AmountMicroQEL{-6};
inline constexpr AmountUnit AmountTeph{-8};

class Amount {
 public:
  constexpr Amount() = default;
  explicit constexpr Amount(std::uint64_t teph) : teph_(teph) {}
  constexpr std::uint64_t Teph() const { return teph_; }

  // The amount in `unit`.
  double ToUnit(AmountUnit unit) const;
  double ToQEL() const { return ToUnit(AmountQEL); }
  // In plain decimal notation (never an exponent), a blank and the unit's
  // name. Teph has no decimals; coarser units as few as read back to the same
  // double; finer units exactly as many as the unit is finer than Teph.
  std::string Format(AmountUnit unit) const;
  std::string String() const { return Format(AmountQEL); }
  // The amount times `factor`, rounded half away from zero. A result that is
  // not a number or does not fit (negative, 2^64 Teph or more) is "invalid
  // velta amount".
  errors::Result<Amount> MulF64(double factor) const;

  friend constexpr bool operator==(Amount, Amount) = default;
  friend constexpr auto operator<=>(Amount, Amount) = default;

 private:
  std::uint64_t teph_ = 0;
};

// Coins to Teph, rounded half away from zero. Not a number, infinities,
// negative values and values of 2^64 Teph or more are "invalid velta amount".
errors::Result<Amount> NewAmount(double coins);

}  // namespace util
