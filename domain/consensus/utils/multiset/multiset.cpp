#include "domain/consensus/utils/multiset/multiset.h"

#include <gmp.h>
#include <sodium.h>

#include <array>
#include <cstring>

namespace domain::consensus::utils::multiset {

// MuHash3072, written here because no packaged library has this variant
// (elements from keyed BLAKE2b-256 and a ChaCha20 keystream, finalised with
// keyed BLAKE2b-256). Every byte of it is consensus: the hash is the UTXO
// commitment in every block header.
//
// Arithmetic is modulo the prime p = 2^3072 - 1103717. The state is a
// fraction numerator / denominator: adding multiplies the numerator, removing
// the denominator, and the one modular inverse is taken when the state is
// hashed or serialised (on a copy; the stored fraction is left as it is).

namespace {

static_assert(GMP_NAIL_BITS == 0, "limb arithmetic below assumes full limbs");

constexpr size_t kBytes = SerializedMultisetSize;
constexpr size_t kLimbBytes = sizeof(mp_limb_t);
constexpr size_t kLimbs = kBytes / kLimbBytes;
static_assert(kLimbs * kLimbBytes == kBytes);
constexpr auto kLimbCount = static_cast<mp_size_t>(kLimbs);
// 2^3072 - p: 2^3072 is congruent to this modulo p.
constexpr mp_limb_t kPrimeOffset = 1103717;

constexpr unsigned char kElementKey[] = {'M', 'u', 'H', 'a', 's', 'h', 'E',
                                         'l', 'e', 'm', 'e', 'n', 't'};
constexpr unsigned char kFinalizeKey[] = {'M', 'u', 'H', 'a', 's', 'h', 'F',
                                          'i', 'n', 'a', 'l', 'i', 'z', 'e'};

// A number below 2^3072, least significant limb first. Kept congruent to the
// value modulo p, but only fully reduced (below p) where that is required.
using Num = std::array<mp_limb_t, kLimbs>;

Num one() {
  Num n{};
  n[0] = 1;
  return n;
}

bool isOne(const Num& n) {
  if (n[0] != 1) return false;
  for (size_t i = 1; i < kLimbs; ++i) {
    if (n[i] != 0) return false;
  }
  return true;
}

Num fromLittleEndian(const std::uint8_t* bytes) {
  Num n{};
  for (size_t i = 0; i < kLimbs; ++i) {
    mp_limb_t limb = 0;
    for (size_t j = 0; j < kLimbBytes; ++j) {
      limb |= static_cast<mp_limb_t>(bytes[i * kLimbBytes + j]) << (8 * j);
    }
    n[i] = limb;
  }
  return n;
}

void toLittleEndian(const Num& n, std::uint8_t* out) {
  for (size_t i = 0; i < kLimbs; ++i) {
    for (size_t j = 0; j < kLimbBytes; ++j) {
      out[i * kLimbBytes + j] = static_cast<std::uint8_t>(n[i] >> (8 * j));
    }
  }
}

// Whether n >= p, that is whether n + (2^3072 - p) reaches 2^3072.
bool isAtLeastPrime(const Num& n) {
  Num sum;
  return mpn_add_1(sum.data(), n.data(), kLimbCount, kPrimeOffset) != 0;
}

// n modulo p, below p. n < 2^3072 < 2p, so one subtraction is enough.
void fullyReduce(Num& n) {
  Num sum;
  if (mpn_add_1(sum.data(), n.data(), kLimbCount, kPrimeOffset) != 0) n = sum;
}

// a * b modulo p, not fully reduced. The special form of p makes the
// reduction two multiply-adds by a single limb instead of a division:
// hi * 2^3072 + lo is congruent to lo + hi * (2^3072 - p).
void mulMod(Num& a, const Num& b) {
  std::array<mp_limb_t, 2 * kLimbs> product;
  mpn_mul_n(product.data(), a.data(), b.data(), kLimbCount);
  Num folded;
  mp_limb_t top = mpn_mul_1(folded.data(), product.data() + kLimbs, kLimbCount, kPrimeOffset);
  top += mpn_add_n(a.data(), product.data(), folded.data(), kLimbCount);
  // top < 2^21, so top * offset fits one limb; a carry out of this addition
  // leaves a small number, and folding that carry once more cannot carry.
  if (mpn_add_1(a.data(), a.data(), kLimbCount, top * kPrimeOffset) != 0) {
    mpn_add_1(a.data(), a.data(), kLimbCount, kPrimeOffset);
  }
}

const mpz_t& prime() {
  struct holder {
    holder() {
      mpz_init(p);
      mpz_ui_pow_ui(p, 2, 3072);
      mpz_sub_ui(p, p, static_cast<unsigned long>(kPrimeOffset));
    }
    mpz_t p;
  };
  static const holder h;
  return h.p;
}

// n^-1 modulo p.
Num inverse(const Num& n) {
  mpz_t value, inv;
  mpz_init(value);
  mpz_init(inv);
  mpz_import(value, kLimbs, -1, kLimbBytes, 0, 0, n.data());
  // Only a multiple of p has no inverse, and an element's number is one only
  // with negligible probability (it would need a ChaCha20 output equal to a
  // multiple of p).
  int invertible = mpz_invert(inv, value, prime());
  Num out{};
  size_t written = 0;
  mpz_export(out.data(), &written, -1, kLimbBytes, 0, 0, inv);
  mpz_clear(value);
  mpz_clear(inv);
  QEL_CHECK(invertible != 0, "MuHash denominator is not invertible");
  return out;
}

void ensureSodium() {
  // Picks the fastest BLAKE2b and ChaCha20 code for this processor.
  static const bool initialised = sodium_init() >= 0;
  QEL_CHECK(initialised, "libsodium failed to initialise");
}

// The number of one element: 384 bytes of ChaCha20 keystream (96-bit zero
// nonce, counter from 0) under the keyed BLAKE2b-256 of the data, read
// little-endian.
Num elementNumber(std::span<const std::uint8_t> data) {
  std::array<unsigned char, 32> key;
  int rc = crypto_generichash(key.data(), key.size(), data.data(), data.size(), kElementKey,
                              sizeof(kElementKey));
  QEL_CHECK(rc == 0, "BLAKE2b of a MuHash element failed");
  std::array<unsigned char, crypto_stream_chacha20_ietf_NONCEBYTES> nonce{};
  std::array<std::uint8_t, kBytes> stream;
  rc = crypto_stream_chacha20_ietf(stream.data(), stream.size(), nonce.data(), key.data());
  QEL_CHECK(rc == 0, "ChaCha20 of a MuHash element failed");
  return fromLittleEndian(stream.data());
}

class multiset final : public Multiset {
 public:
  multiset() : numerator_(one()), denominator_(one()) { ensureSodium(); }
  explicit multiset(const Num& numerator) : numerator_(numerator), denominator_(one()) {
    ensureSodium();
  }

  void Add(std::span<const std::uint8_t> data) override { mulMod(numerator_, elementNumber(data)); }

  void Remove(std::span<const std::uint8_t> data) override {
    mulMod(denominator_, elementNumber(data));
  }

  std::unique_ptr<Multiset> Clone() const override { return std::make_unique<multiset>(*this); }

  model::externalapi::DomainHash Hash() const override {
    std::array<std::uint8_t, kBytes> state;
    serializeInto(state.data());
    model::externalapi::HashArray out;
    int rc = crypto_generichash(out.data(), out.size(), state.data(), state.size(), kFinalizeKey,
                                sizeof(kFinalizeKey));
    QEL_CHECK(rc == 0, "BLAKE2b of a MuHash state failed");
    return model::externalapi::DomainHash(out);
  }

  std::vector<std::uint8_t> Serialize() const override {
    std::vector<std::uint8_t> out(kBytes);
    serializeInto(out.data());
    return out;
  }

 private:
  // The normal form numerator / 1, numerator below p, computed on a copy:
  // a cached multiset is read by several tasks at once, so reading must not
  // write. Normalising on every Remove instead would cost a modular inverse
  // per spent output rather than one per hash.
  void serializeInto(std::uint8_t* out) const {
    Num normal = numerator_;
    if (!isOne(denominator_)) mulMod(normal, inverse(denominator_));
    fullyReduce(normal);
    toLittleEndian(normal, out);
  }

  Num numerator_;
  Num denominator_;
};

}  // namespace

std::unique_ptr<Multiset> New() { return std::make_unique<multiset>(); }

// Byte form: the numerator of the normalised state (denominator 1), 384 bytes
// little-endian, below p.
util::errors::Result<std::unique_ptr<Multiset>> FromBytes(std::span<const std::uint8_t> data) {
  if (data.size() != kBytes) {
    return util::errors::Error::Newf(util::errors::SourceLocation::current(),
                                     "mutliset bytes expected to be in length of %d but got %d",
                                     kBytes, data.size());
  }
  Num numerator = fromLittleEndian(data.data());
  if (isAtLeastPrime(numerator)) return util::errors::Error::New("Overflow in the MuHash field");
  return std::unique_ptr<Multiset>(std::make_unique<multiset>(numerator));
}

}  // namespace domain::consensus::utils::multiset
