/*
 * Implements signed big integers on GMP, with the GMP struct living inside each BigInt. Every
 * constructor initialises that struct and the destructor clears it, so the other members can hand
 * it to GMP through z() without a check. Binary operators write into a new value, while the
 * compound ones use the left operand as the output. ByteLenBE and CopyBytesBE read the limbs
 * directly and must agree with BytesBE, which goes through mpz_export.
 */
#include "util/bigint/bigint.h"

#include <gmp.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#include "util/errors/errors.h"

namespace util::bigint {

// initIn builds the struct inside storage_, so a larger one would overwrite what lies behind it.
static_assert(sizeof(__mpz_struct) <= 16, "BigInt storage too small for mpz_t");
static_assert(alignof(__mpz_struct) <= 8, "BigInt storage under-aligned for mpz_t");

namespace {

// The bytes were declared as a char array and the struct was put there by placement new, so
// launder is needed to get a valid pointer to it.
mpz_ptr z(BigInt& b) { return std::launder(reinterpret_cast<mpz_ptr>(b.raw())); }
mpz_srcptr z(const BigInt& b) { return std::launder(reinterpret_cast<mpz_srcptr>(b.raw())); }

// Must run once per object, before z() is used. A second run would lose the limbs already
// allocated.
void initIn(void* storage) { mpz_init(::new (storage) __mpz_struct); }

std::uint64_t toBigEndian(mp_limb_t limb) {
  if constexpr (std::endian::native == std::endian::little) {
    return __builtin_bswap64(limb);
  } else {
    return limb;
  }
}

}  // namespace

BigInt::BigInt() { initIn(storage_); }

BigInt::BigInt(std::uint64_t value) {
  initIn(storage_);
  static_assert(sizeof(unsigned long) == 8, "expects LP64");
  mpz_set_ui(z(*this), static_cast<unsigned long>(value));
}

BigInt BigInt::FromInt64(std::int64_t value) {
  BigInt b;
  mpz_set_si(z(b), static_cast<long>(value));
  return b;
}

BigInt::~BigInt() { mpz_clear(z(*this)); }

// mpz_init_set initialises and copies in one step, so initIn must not run first.
BigInt::BigInt(const BigInt& other) { mpz_init_set(::new (storage_) __mpz_struct, z(other)); }

BigInt::BigInt(BigInt&& other) noexcept {
  // Starting from zero means the swap leaves the moved-from number as a valid zero.
  initIn(storage_);
  mpz_swap(z(*this), z(other));
}

BigInt& BigInt::operator=(const BigInt& other) {
  if (this != &other) mpz_set(z(*this), z(other));
  return *this;
}

BigInt& BigInt::operator=(BigInt&& other) noexcept {
  // Here the source receives this object's old value, not zero, and its destructor later frees
  // those limbs.
  mpz_swap(z(*this), z(other));
  return *this;
}

BigInt BigInt::FromBytesBE(std::span<const std::uint8_t> bytes) {
  BigInt b;
  // The first 1 puts the most significant byte first, and the second makes each word one byte.
  // Empty input skips the call and stays zero.
  if (!bytes.empty()) mpz_import(z(b), bytes.size(), 1, 1, 1, 0, bytes.data());
  return b;
}

BigInt BigInt::FromBytesLE(std::span<const std::uint8_t> bytes) {
  BigInt b;
  if (!bytes.empty()) mpz_import(z(b), bytes.size(), -1, 1, -1, 0, bytes.data());
  return b;
}

std::optional<BigInt> BigInt::FromString(std::string_view text, int base) {
  // mpz_set_str needs a null-terminated string, which a string_view does not promise.
  std::string s(text);
  if (s.empty()) return std::nullopt;
  // mpz_set_str skips white space; the system's numbers never contain any.
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      return std::nullopt;
    }
  }
  BigInt b;
  if (mpz_set_str(z(b), s.c_str(), base) != 0) return std::nullopt;
  return b;
}

std::vector<std::uint8_t> BigInt::BytesBE() const {
  // mpz_sizeinbase gives 1 for zero, so zero needs its own return. For 0x1234 it gives 13 bits,
  // rounded up to 2 bytes.
  size_t size = (mpz_sizeinbase(z(*this), 2) + 7) / 8;
  if (Sign() == 0) return {};
  std::vector<std::uint8_t> out(size);
  size_t written = 0;
  mpz_export(out.data(), &written, 1, 1, 1, 0, z(*this));
  out.resize(written);
  return out;
}

static_assert(sizeof(mp_limb_t) == 8, "the byte export below reads 64-bit limbs");

std::size_t BigInt::ByteLenBE() const {
  const mpz_srcptr v = z(*this);
  // GMP stores the sign in _mp_size: a negative number has a negative limb count.
  const auto limbs = static_cast<std::size_t>(std::abs(v->_mp_size));
  if (limbs == 0) return 0;
  // GMP keeps the top limb non-zero.
  const auto topBytes = static_cast<std::size_t>(8 - std::countl_zero(v->_mp_d[limbs - 1]) / 8);
  // For 256 the one limb has 55 leading zero bits, 6 whole bytes, so the length is 2. For 2^64 the
  // top limb is 1, giving 8 + 1 = 9.
  return (limbs - 1) * 8 + topBytes;
}

std::size_t BigInt::CopyBytesBE(std::span<std::uint8_t> out) const {
  const std::size_t len = ByteLenBE();
  QEL_CHECK(out.size() >= len, "CopyBytesBE into %d bytes of a %d-byte number", out.size(), len);
  if (len == 0) return 0;
  const mpz_srcptr v = z(*this);
  // The magnitude is the limbs from the top down, each big-endian, the top
  // one without its leading zero bytes. Whole limbs go as one byte swap
  // each and no call: blue work is exported once per header hashed.
  const std::size_t limbs = (len + 7) / 8;
  // Filling runs backwards from the end of the number. With 9 bytes in two limbs, the low limb
  // takes bytes 1 to 8 and the top limb leaves its single byte at 0.
  std::uint8_t* at = out.data() + len;
  for (std::size_t i = 0; i + 1 < limbs; ++i) {
    at -= 8;
    const std::uint64_t limb = toBigEndian(v->_mp_d[i]);
    std::memcpy(at, &limb, 8);
  }
  const mp_limb_t top = v->_mp_d[limbs - 1];
  for (std::size_t i = 0; at != out.data(); ++i) *--at = static_cast<std::uint8_t>(top >> (8 * i));
  return len;
}

void BigInt::FillBytesLE(std::span<std::uint8_t> out) const {
  std::fill(out.begin(), out.end(), 0);
  if (Sign() == 0) return;
  // mpz_export writes the whole number whatever the size of `out`, so it goes to a buffer of its
  // own first. Cutting drops the high bytes: 0x123456 into two bytes gives 56 34.
  std::vector<std::uint8_t> le((mpz_sizeinbase(z(*this), 2) + 7) / 8);
  size_t written = 0;
  mpz_export(le.data(), &written, -1, 1, -1, 0, z(*this));
  for (size_t i = 0; i < written && i < out.size(); ++i) out[i] = le[i];
}

std::string BigInt::ToString(int base) const {
  // The 2 is room for a minus sign and the terminating null. mpz_sizeinbase can be one too high
  // for some bases, so the string is then cut at the null.
  std::string out(mpz_sizeinbase(z(*this), base) + 2, '\0');
  mpz_get_str(out.data(), base, z(*this));
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

int BigInt::Sign() const { return mpz_sgn(z(*this)); }

std::uint64_t BigInt::BitLen() const {
  if (Sign() == 0) return 0;
  return mpz_sizeinbase(z(*this), 2);
}

bool BigInt::FitsUint64() const { return mpz_fits_ulong_p(z(*this)) != 0; }

// The limb carries no sign, so -5 gives 5; for zero GMP returns 0.
std::uint64_t BigInt::Uint64() const { return mpz_getlimbn(z(*this), 0); }

bool BigInt::FitsInt64() const { return mpz_fits_slong_p(z(*this)) != 0; }

// Exact only when FitsInt64() is true.
std::int64_t BigInt::Int64() const { return mpz_get_si(z(*this)); }

// GMP reads negative numbers as two's complement here, so every bit of -1 is set, unlike in the
// magnitude exports.
bool BigInt::Bit(std::uint64_t index) const { return mpz_tstbit(z(*this), index) != 0; }

BigInt BigInt::operator+(const BigInt& o) const {
  BigInt r;
  mpz_add(z(r), z(*this), z(o));
  return r;
}

BigInt BigInt::operator-(const BigInt& o) const {
  BigInt r;
  mpz_sub(z(r), z(*this), z(o));
  return r;
}

BigInt BigInt::operator*(const BigInt& o) const {
  BigInt r;
  mpz_mul(z(r), z(*this), z(o));
  return r;
}

BigInt BigInt::operator/(const BigInt& o) const {
  // Checked first because GMP would otherwise raise its own divide-by-zero error.
  if (o.Sign() == 0) errors::Fatal("BigInt division by zero");
  BigInt r;
  mpz_tdiv_q(z(r), z(*this), z(o));
  return r;
}

BigInt BigInt::operator%(const BigInt& o) const {
  if (o.Sign() == 0) errors::Fatal("BigInt division by zero");
  BigInt r;
  // The remainder takes the sign of the left operand: -7 % 3 is -1.
  mpz_tdiv_r(z(r), z(*this), z(o));
  return r;
}

BigInt BigInt::operator<<(std::uint64_t bits) const {
  BigInt r;
  mpz_mul_2exp(z(r), z(*this), bits);
  return r;
}

BigInt BigInt::operator>>(std::uint64_t bits) const {
  BigInt r;
  // Rounds down, so -5 >> 1 is -3 while -5 / 2 is -2.
  mpz_fdiv_q_2exp(z(r), z(*this), bits);
  return r;
}

BigInt BigInt::operator-() const {
  BigInt r;
  mpz_neg(z(r), z(*this));
  return r;
}

BigInt& BigInt::operator+=(const BigInt& o) {
  // GMP lets the output be one of the inputs, so a += a works too.
  mpz_add(z(*this), z(*this), z(o));
  return *this;
}

BigInt& BigInt::operator-=(const BigInt& o) {
  mpz_sub(z(*this), z(*this), z(o));
  return *this;
}

BigInt& BigInt::operator*=(const BigInt& o) {
  mpz_mul(z(*this), z(*this), z(o));
  return *this;
}

BigInt& BigInt::operator/=(const BigInt& o) {
  if (o.Sign() == 0) errors::Fatal("BigInt division by zero");
  mpz_tdiv_q(z(*this), z(*this), z(o));
  return *this;
}

BigInt& BigInt::operator<<=(std::uint64_t bits) {
  mpz_mul_2exp(z(*this), z(*this), bits);
  return *this;
}

BigInt& BigInt::operator>>=(std::uint64_t bits) {
  mpz_fdiv_q_2exp(z(*this), z(*this), bits);
  return *this;
}

void BigInt::SetUint64(std::uint64_t value) {
  mpz_set_ui(z(*this), static_cast<unsigned long>(value));
}

void BigInt::Negate() { mpz_neg(z(*this), z(*this)); }

std::strong_ordering BigInt::operator<=>(const BigInt& o) const {
  // GMP promises only the sign of the result, not -1 or 1, so it is compared with zero.
  int c = mpz_cmp(z(*this), z(o));
  if (c < 0) return std::strong_ordering::less;
  if (c > 0) return std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

bool BigInt::operator==(const BigInt& o) const { return mpz_cmp(z(*this), z(o)) == 0; }

}  // namespace util::bigint
