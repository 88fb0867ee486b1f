#pragma once

// Proof of work: a heavy hash over a 64x64 matrix of 4-bit values generated
// per header, and the block level derived from it.
//
// Everything here is consensus-critical down to the bit: the matrix draws,
// the rank decision in double precision (built with -ffp-contract=off), the
// byte order of the hash input and of the value read back.

#include <array>
#include <cstdint>

#include "domain/consensus/model/externalapi/blockheader.h"
#include "domain/consensus/model/externalapi/hash.h"
#include "util/bigint/bigint.h"

namespace domain::consensus::utils::pow {

using model::externalapi::BlockHeader;
using model::externalapi::DomainHash;
using model::externalapi::MutableBlockHeader;
using util::bigint::BigInt;

inline constexpr int kMatrixSize = 64;

// 64 rows of 64 values 0-15.
class matrix {
 public:
  using Row = std::array<std::uint16_t, kMatrixSize>;

  std::array<Row, kMatrixSize> rows{};

  // The rank by Gaussian elimination in double precision with tolerance 1e-9,
  // in the fixed order every node uses.
  int computeRank() const;
  // BLAKE3 of (nibble-vector product, shifted down by 10, packed) XOR hash.
  DomainHash HeavyHash(const DomainHash& hash) const;
};

// The matrix seeded from `hash` with xoshiro256++; draws continue (never
// reseeded) until a matrix of full rank comes out.
matrix generateMatrix(const DomainHash& hash);

// The proof-of-work check of one header. Owned by one task. Timestamp and
// Nonce may be changed to try other values against the same matrix.
class State {
 public:
  std::int64_t Timestamp;
  std::uint64_t Nonce;
  BigInt Target;

  // The header's proof-of-work value, a non-negative integer below 2^256:
  // the heavy hash of BLAKE3(prePowHash | time i64 LE | 32 zero bytes |
  // nonce u64 LE), read little-endian.
  BigInt CalculateProofOfWorkValue() const;
  // True when the value is at most Target; a negative Target never passes.
  bool CheckProofOfWork() const;

  // The block hash of the header with time and nonce set to zero.
  const DomainHash& PrePowHash() const { return prePowHash_; }

 private:
  friend State NewState(MutableBlockHeader& header);
  State(std::int64_t timestamp, std::uint64_t nonce, BigInt target, const DomainHash& prePowHash);

  matrix mat_;
  DomainHash prePowHash_;
};

// The state of `header`. Sets the header's time and nonce to zero for one
// hash and restores them, so the header must not be read by another task
// during the call.
State NewState(MutableBlockHeader& header);

// The header's level in the multi-level DAG: maxBlockLevel for a header
// without direct parents, otherwise maxBlockLevel minus the bit length of its
// proof-of-work value, never below 0. Works on a copy of the header.
int BlockLevel(const BlockHeader& header, int maxBlockLevel);

}  // namespace domain::consensus::utils::pow
