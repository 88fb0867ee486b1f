#pragma once

// Arbitrary-precision integers over GMP, for blue work, targets and work.
//
// Values are signed (compact targets can decode to negative numbers), but most
// users hold non-negative ones. The GMP state lives in inline storage so that
// this header does not pull in gmp.h and a BigInt costs no extra allocation
// for its handle.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace util::bigint {

class BigInt {
 public:
  BigInt();
  BigInt(std::uint64_t value);  // NOLINT: implicit, like an integer literal
  static BigInt FromInt64(std::int64_t value);
  ~BigInt();
  BigInt(const BigInt& other);
  BigInt(BigInt&& other) noexcept;
  BigInt& operator=(const BigInt& other);
  BigInt& operator=(BigInt&& other) noexcept;

  // The non-negative number whose big-endian magnitude is `bytes`.
  static BigInt FromBytesBE(std::span<const std::uint8_t> bytes);
  // The non-negative number whose little-endian magnitude is `bytes`.
  static BigInt FromBytesLE(std::span<const std::uint8_t> bytes);
  // Parses a number in the given base (2..62); an optional leading '-'.
  // Returns nothing on malformed text.
  static std::optional<BigInt> FromString(std::string_view text, int base = 10);

  // The magnitude big-endian with no leading zero bytes; empty for zero.
  std::vector<std::uint8_t> BytesBE() const;
  // The length of BytesBE().
  std::size_t ByteLenBE() const;
  // Writes BytesBE() into the front of `out` and returns its length, read
  // straight from the limbs (no allocation, no library call). REQUIRES:
  // out.size() >= ByteLenBE().
  std::size_t CopyBytesBE(std::span<std::uint8_t> out) const;
  // The magnitude little-endian, padded with zeros or cut to `size` bytes.
  void FillBytesLE(std::span<std::uint8_t> out) const;

  std::string ToString(int base = 10) const;

  int Sign() const;
  bool IsZero() const { return Sign() == 0; }
  // Number of bits of the magnitude; 0 for zero.
  std::uint64_t BitLen() const;
  bool FitsUint64() const;
  // The low 64 bits of the magnitude.
  std::uint64_t Uint64() const;
  bool FitsInt64() const;
  std::int64_t Int64() const;
  bool Bit(std::uint64_t index) const;

  BigInt operator+(const BigInt& o) const;
  BigInt operator-(const BigInt& o) const;
  BigInt operator*(const BigInt& o) const;
  // Truncating division, like C++ integers. Division by zero is a fatal error.
  BigInt operator/(const BigInt& o) const;
  BigInt operator%(const BigInt& o) const;
  BigInt operator<<(std::uint64_t bits) const;
  // Arithmetic shift (floor for negative values).
  BigInt operator>>(std::uint64_t bits) const;
  BigInt operator-() const;
  BigInt& operator+=(const BigInt& o);
  BigInt& operator-=(const BigInt& o);
  BigInt& operator*=(const BigInt& o);
  BigInt& operator/=(const BigInt& o);
  BigInt& operator<<=(std::uint64_t bits);
  // Arithmetic shift (floor for negative values).
  BigInt& operator>>=(std::uint64_t bits);

  // In-place forms that reuse this integer's storage (hot loops that decode
  // many values into one integer).
  void SetUint64(std::uint64_t value);
  void Negate();

  std::strong_ordering operator<=>(const BigInt& o) const;
  bool operator==(const BigInt& o) const;

  // Access to the GMP state for adapters inside util; opaque elsewhere.
  void* raw() { return storage_; }
  const void* raw() const { return storage_; }

 private:
  // Big enough for mpz_t (checked in bigint.cpp).
  alignas(8) unsigned char storage_[16];
};

}  // namespace util::bigint
