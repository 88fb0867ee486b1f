#include "domain/consensus/utils/pow/pow.h"

#include <cmath>
#include <cstring>

#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/hashes/hashes.h"
#include "util/difficulty/difficulty.h"

namespace domain::consensus::utils::pow {

namespace {

constexpr double kEpsilon = 1e-9;

std::uint64_t readUint64LE(const std::uint8_t* bytes) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[i];
  return v;
}

void putUint64LE(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

constexpr std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// xoshiro256++ seeded with the hash's four little-endian 64-bit words.
// Written out here because the draws are part of consensus and no packaged
// generator promises this exact sequence from a raw state.
class xoshiroState {
 public:
  explicit xoshiroState(const DomainHash& hash) {
    const std::uint8_t* b = hash.Bytes().data();
    for (int i = 0; i < 4; ++i) s_[i] = readUint64LE(b + 8 * i);
  }

  std::uint64_t Uint64() {
    std::uint64_t result = rotl(s_[0] + s_[3], 23) + s_[0];
    std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

 private:
  std::uint64_t s_[4];
};

}  // namespace

matrix generateMatrix(const DomainHash& hash) {
  matrix mat;
  xoshiroState generator(hash);
  for (;;) {
    for (auto& row : mat.rows) {
      for (int c = 0; c < kMatrixSize; c += 16) {
        std::uint64_t v = generator.Uint64();
        for (int k = 0; k < 16; ++k) {
          row[static_cast<size_t>(c + k)] = static_cast<std::uint16_t>((v >> (4 * k)) & 0x0f);
        }
      }
    }
    if (mat.computeRank() == kMatrixSize) return mat;
  }
}

int matrix::computeRank() const {
  constexpr size_t n = kMatrixSize;
  std::array<std::array<double, n>, n> b;
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) b[i][j] = rows[i][j];
  }
  std::array<bool, n> rowSelected{};
  int rank = 0;
  for (size_t i = 0; i < n; ++i) {
    size_t j = 0;
    while (j < n && (rowSelected[j] || std::fabs(b[j][i]) <= kEpsilon)) ++j;
    if (j == n) continue;
    ++rank;
    rowSelected[j] = true;
    double* pivot = b[j].data();
    const double pivotValue = pivot[i];
    for (size_t p = i + 1; p < n; ++p) pivot[p] /= pivotValue;
    for (size_t k = 0; k < n; ++k) {
      // A selected row is never read again (it can be neither a candidate
      // nor a pivot any more), so leaving it stale changes no decision and
      // saves about a third of the work. Every other value is computed as
      // the plain elimination does: one divide, or one multiply and one
      // subtract, per element in double precision, in the same order.
      if (rowSelected[k]) continue;
      double* row = b[k].data();
      const double factor = row[i];
      if (std::fabs(factor) <= kEpsilon) continue;
      for (size_t p = i + 1; p < n; ++p) row[p] -= pivot[p] * factor;
    }
  }
  return rank;
}

DomainHash matrix::HeavyHash(const DomainHash& hash) const {
  const auto bytes = hash.Bytes();
  std::array<std::uint16_t, kMatrixSize> vector;
  for (size_t i = 0; i < kMatrixSize / 2; ++i) {
    vector[2 * i] = static_cast<std::uint16_t>(bytes[i] >> 4);
    vector[2 * i + 1] = static_cast<std::uint16_t>(bytes[i] & 0x0f);
  }
  // At most 64 * 15 * 15 = 14400: the sums fit in 16 bits.
  std::array<std::uint16_t, kMatrixSize> product;
  for (size_t r = 0; r < kMatrixSize; ++r) {
    std::uint16_t sum = 0;
    for (size_t c = 0; c < kMatrixSize; ++c) {
      sum = static_cast<std::uint16_t>(sum + rows[r][c] * vector[c]);
    }
    product[r] = static_cast<std::uint16_t>(sum >> 10);
  }
  std::array<std::uint8_t, 32> mixed;
  for (size_t i = 0; i < mixed.size(); ++i) {
    mixed[i] = static_cast<std::uint8_t>(((product[2 * i] << 4) | product[2 * i + 1]) ^ bytes[i]);
  }
  hashes::HeavyHashWriter writer;
  writer.InfallibleWrite(mixed);
  return writer.Finalize();
}

State::State(std::int64_t timestamp, std::uint64_t nonce, BigInt target,
             const DomainHash& prePowHash)
    : Timestamp(timestamp),
      Nonce(nonce),
      Target(std::move(target)),
      mat_(generateMatrix(prePowHash)),
      prePowHash_(prePowHash) {}

State NewState(MutableBlockHeader& header) {
  BigInt target = util::difficulty::CompactToBig(header.Bits());
  std::int64_t timestamp = header.TimeInMilliseconds();
  std::uint64_t nonce = header.Nonce();
  header.SetTimeInMilliseconds(0);
  header.SetNonce(0);
  DomainHash prePowHash = consensushashing::HeaderHash(header);
  header.SetTimeInMilliseconds(timestamp);
  header.SetNonce(nonce);
  return State(timestamp, nonce, std::move(target), prePowHash);
}

BigInt State::CalculateProofOfWorkValue() const {
  // prePowHash 32 | time i64 LE 8 | zero 32 | nonce u64 LE 8
  std::array<std::uint8_t, 80> input{};
  std::memcpy(input.data(), prePowHash_.Bytes().data(), 32);
  putUint64LE(input.data() + 32, static_cast<std::uint64_t>(Timestamp));
  putUint64LE(input.data() + 72, Nonce);
  hashes::PoWHashWriter writer;
  writer.InfallibleWrite(input);
  DomainHash powHash = mat_.HeavyHash(writer.Finalize());
  return BigInt::FromBytesLE(powHash.Bytes());
}

bool State::CheckProofOfWork() const { return CalculateProofOfWorkValue() <= Target; }

int BlockLevel(const BlockHeader& header, int maxBlockLevel) {
  if (header.DirectParents().empty()) return maxBlockLevel;
  auto copy = header.ToMutable();
  BigInt value = NewState(*copy).CalculateProofOfWorkValue();
  std::int64_t level =
      static_cast<std::int64_t>(maxBlockLevel) - static_cast<std::int64_t>(value.BitLen());
  return level < 0 ? 0 : static_cast<int>(level);
}

}  // namespace domain::consensus::utils::pow
