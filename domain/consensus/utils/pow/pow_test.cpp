/*
 * Holds proof-of-work to fixed results: matrix generation, rank, the pre-proof-of-work hash, the
 * final value, the target check and the block level. Most header tests build an immutable header
 * with fixedHeader, turn it into a State through stateOf, and then read or alter that State's
 * public Nonce and Target. Rank is checked both on hand-made matrices and against referenceRank, a
 * second elimination kept here so the two can be compared on awkward input.
 */
#include "domain/consensus/utils/pow/pow.h"

#include <gtest/gtest.h>

#include <cmath>

#include "domain/consensus/utils/blockheader/blockheader.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "util/difficulty/difficulty.h"
#include "util/hex/hex.h"

namespace domain::consensus::utils::pow {
namespace {

using model::externalapi::BlockLevelParents;
using model::externalapi::HashArray;

// Every byte gets the same value, so hashes made from different arguments are distinct and easy to
// recognise.
DomainHash filledHash(std::uint8_t value) {
  HashArray a;
  a.fill(value);
  return DomainHash(a);
}

// A fixed header; its pre-proof-of-work hash, value and nonce outcomes below
// are pinned, so any change to hashing, the matrix or the byte order shows.
std::shared_ptr<const BlockHeader> fixedHeader(std::uint64_t nonce,
                                               std::int64_t time = 1700000000123,
                                               std::uint32_t bits = 0x207fffff) {
  // Two parent levels, the first with two hashes and the second with one, so the header is not
  // taken for genesis. Changing any constant here except time and nonce changes the pinned hash.
  return blockheader::NewImmutableBlockHeader(
      1,
      {BlockLevelParents{filledHash(0x11), filledHash(0x22)}, BlockLevelParents{filledHash(0x33)}},
      filledHash(0x44), filledHash(0x55), filledHash(0x66), time, bits, nonce, 1234, 1200,
      BigInt(0x123456789), filledHash(0x77));
}

// NewState takes a mutable header, so it works on a copy and the shared immutable header stays as
// it was.
State stateOf(const BlockHeader& header) {
  auto copy = header.ToMutable();
  return NewState(*copy);
}

TEST(PowTest, MatrixVector) {
  HashArray bytes;
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  // The seed bytes are 0, 1, 2 up to 31, all different, so a change in the order they are read in
  // would alter the first row.
  matrix mat = generateMatrix(DomainHash(bytes));
  // The first draw is 0x171513110f151311, lowest nibble first.
  const matrix::Row& row0 = mat.rows[0];
  const std::uint16_t expected[16] = {1, 1, 3, 1, 5, 1, 15, 0, 1, 1, 3, 1, 5, 1, 7, 1};
  for (size_t c = 0; c < 16; ++c) EXPECT_EQ(row0[c], expected[c]) << "column " << c;
  EXPECT_EQ(mat.computeRank(), 64);
}

// The elimination written out plainly, every row k != j updated.
int referenceRank(const matrix& mat) {
  // Doubles hold the small integer entries exactly; rounding starts with the first division by a
  // pivot.
  double b[64][64];
  for (int r = 0; r < 64; ++r) {
    for (int c = 0; c < 64; ++c) b[r][c] = mat.rows[size_t(r)][size_t(c)];
  }
  bool selected[64] = {};
  int rank = 0;
  for (int i = 0; i < 64; ++i) {
    // Takes the first unused row with a nonzero entry in column i as pivot. If there is none, j
    // ends at 64 and the column adds nothing to the rank.
    int j = 0;
    for (; j < 64; ++j) {
      if (!selected[j] && std::fabs(b[j][i]) > 1e-9) break;
    }
    if (j == 64) continue;
    ++rank;
    selected[j] = true;
    // Starts at i + 1 because b[j][i] is still the divisor. Column i is never cleared, which does
    // no harm as later steps read only columns to its right.
    for (int p = i + 1; p < 64; ++p) b[j][p] = b[j][p] / b[j][i];
    for (int k = 0; k < 64; ++k) {
      if (k != j && std::fabs(b[k][i]) > 1e-9) {
        // b[k][i] must keep its value through this loop, since it is the factor for the whole row;
        // starting at i + 1 ensures that.
        for (int p = i + 1; p < 64; ++p) b[k][p] = b[k][p] - b[j][p] * b[k][i];
      }
    }
  }
  return rank;
}

TEST(PowTest, RankMatchesThePlainElimination) {
  for (std::uint8_t seed = 1; seed <= 50; ++seed) {  // a zero seed never leaves zero
    matrix mat = generateMatrix(filledHash(seed));
    ASSERT_EQ(mat.computeRank(), 64);
    // Make rows 7 and 40 (and, from seed 25 on, 8 more) sums or copies of
    // other rows: residues of rounding decide near the tolerance.
    const size_t extra = seed < 25 ? 0 : 8;
    for (size_t t = 0; t < 2 + extra; ++t) {
      // Steps of 33 modulo 64 give rows 7, 40, 9, 42 and so on, so the altered rows are spread
      // out. With seed 1 and t = 0, row 7 becomes row 9 plus row 12.
      size_t target = (7 + 33 * t) % 64;
      // Seeds stop at 50, so target + 1 + seed never wraps round to target itself, and a stays
      // intact while the target row is written.
      const auto& a = mat.rows[(target + 1 + seed) % 64];
      const auto& c = mat.rows[(target + 5) % 64];
      for (size_t col = 0; col < 64; ++col) {
        mat.rows[target][col] = static_cast<std::uint16_t>(a[col] + c[col]);
      }
      // Odd t replaces the sum by a plain copy, so both kinds of dependence occur in each matrix.
      if (t % 2 == 1) mat.rows[target] = a;
    }
    SCOPED_TRACE(int(seed));
    EXPECT_EQ(mat.computeRank(), referenceRank(mat));
  }
}

TEST(PowTest, Rank) {
  matrix identity;
  // Sets only the diagonal, so it relies on a new matrix starting with all entries zero.
  for (size_t i = 0; i < 64; ++i) identity.rows[i][i] = 1;
  EXPECT_EQ(identity.computeRank(), 64);

  EXPECT_EQ(matrix{}.computeRank(), 0);

  matrix repeated = identity;
  repeated.rows[10] = repeated.rows[20];
  EXPECT_EQ(repeated.computeRank(), 63);

  // Row 5 = row 3 + row 4: dependent only over the reals, not by equality.
  matrix combined = identity;
  for (size_t c = 0; c < 64; ++c) combined.rows[3][c] = static_cast<std::uint16_t>(c % 7);
  for (size_t c = 0; c < 64; ++c) combined.rows[4][c] = static_cast<std::uint16_t>((c * 5) % 8);
  for (size_t c = 0; c < 64; ++c) {
    combined.rows[5][c] = static_cast<std::uint16_t>(combined.rows[3][c] + combined.rows[4][c]);
  }
  // The 61 untouched identity rows are independent. In columns 3, 4 and 5, row 3 holds 3, 4, 5 and
  // row 4 holds 7, 4, 1, which are not multiples, so they add two more: 63.
  EXPECT_EQ(combined.computeRank(), 63);
}

constexpr std::uint64_t kPassingNonce = 0;
constexpr std::uint64_t kFailingNonce = 1;

TEST(PowTest, RegressionVector) {
  auto header = fixedHeader(kPassingNonce);
  State state = stateOf(*header);
  EXPECT_EQ(state.PrePowHash().String(),
            "5457314e4d44fc774a9484e1b6c82bc6c8174be350b0eedd0fc6bf6fa26b2c3f");
  EXPECT_EQ(state.CalculateProofOfWorkValue().ToString(16),
            "3d8536903019913dea72d4414517ed96fe2747ad4c79ad4dc9b48d30dc423414");
  // The compact form 0x207fffff expands to 7fffff followed by 29 zero bytes. The value above
  // starts with 3d and passes; the failing one below starts with fe and is too large.
  EXPECT_EQ(state.Target, util::difficulty::CompactToBig(0x207fffff));
  EXPECT_EQ(state.Timestamp, 1700000000123);
  EXPECT_TRUE(state.CheckProofOfWork());

  State failing = stateOf(*fixedHeader(kFailingNonce));
  EXPECT_EQ(failing.CalculateProofOfWorkValue().ToString(16),
            "fe1ced5d3a4e6e84db59b12ad05602dfcbd695e2956dd315f25c5b664b2c66da");
  EXPECT_FALSE(failing.CheckProofOfWork());

  // A miner reuses the matrix and only changes the nonce.
  state.Nonce = kFailingNonce;
  // Equality with a freshly built State shows that nothing computed for the old nonce lingers
  // after the change.
  EXPECT_EQ(state.CalculateProofOfWorkValue(), failing.CalculateProofOfWorkValue());
}

TEST(PowTest, TimeAndNonceLeaveThePrePowHashAlone) {
  // Both time and nonce differ between a and b, yet they must share one pre-proof-of-work hash;
  // the two fields enter only the final value.
  State a = stateOf(*fixedHeader(1, 1000));
  State b = stateOf(*fixedHeader(2, 2000));
  EXPECT_EQ(a.PrePowHash(), b.PrePowHash());
  EXPECT_NE(a.CalculateProofOfWorkValue(), b.CalculateProofOfWorkValue());
  // Other fields do change it.
  EXPECT_NE(stateOf(*fixedHeader(1, 1000, 0x1d00ffff)).PrePowHash(), a.PrePowHash());
}

TEST(PowTest, NewStateRestoresTheHeader) {
  auto copy = fixedHeader(77, 5555)->ToMutable();
  State state = NewState(*copy);
  // The pre-proof-of-work hash ignores time and nonce, so the caller's header must come back with
  // both still in place, while the State carries its own copies.
  EXPECT_EQ(copy->Nonce(), 77u);
  EXPECT_EQ(copy->TimeInMilliseconds(), 5555);
  EXPECT_EQ(state.Nonce, 77u);
  EXPECT_EQ(state.Timestamp, 5555);
}

TEST(PowTest, TargetBoundary) {
  State state = stateOf(*fixedHeader(kPassingNonce));
  BigInt value = state.CalculateProofOfWorkValue();
  // A value equal to the target passes, and one unit less already fails, so the comparison is "not
  // greater than".
  state.Target = value;
  EXPECT_TRUE(state.CheckProofOfWork());
  state.Target = value - BigInt(1);
  EXPECT_FALSE(state.CheckProofOfWork());
  // Signed comparison: a negative target never passes.
  state.Target = util::difficulty::CompactToBig(0x04923456);
  EXPECT_FALSE(state.CheckProofOfWork());
}

TEST(PowTest, BlockLevel) {
  auto genesis =
      blockheader::NewImmutableBlockHeader(0, {}, filledHash(1), filledHash(2), filledHash(3), 0,
                                           0x207fffff, 0, 0, 0, BigInt(0), filledHash(4));
  // A header without parents gets the maximum level passed in, whatever its proof-of-work value.
  EXPECT_EQ(BlockLevel(*genesis, 225), 225);
  // Direct parents absent but a level present still counts as genesis.
  auto emptyLevel = blockheader::NewImmutableBlockHeader(
      0, {BlockLevelParents{}}, filledHash(1), filledHash(2), filledHash(3), 0, 0x207fffff, 0, 0, 0,
      BigInt(0), filledHash(4));
  EXPECT_EQ(BlockLevel(*emptyLevel, 7), 7);

  auto header = fixedHeader(kPassingNonce);
  // The value has 254 bits (0x3d85...).
  EXPECT_EQ(BlockLevel(*header, 255), 1);
  EXPECT_EQ(BlockLevel(*header, 254), 0);
  EXPECT_EQ(BlockLevel(*header, 10), 0);  // never below 0
  EXPECT_EQ(BlockLevel(*header, 300), 46);
  EXPECT_EQ(header->Nonce(), kPassingNonce);  // untouched
}

}  // namespace
}  // namespace domain::consensus::utils::pow
