/*
 * Checks MerkleRoot against trees spelled out by hand as nested branch calls, then checks that the
 * two transaction functions feed it different leaves. The expected values use a local branch
 * helper, so the pairing and padding are stated independently of the loop being tested.
 */
#include "domain/consensus/utils/merkle/merkle.h"

#include <gtest/gtest.h>

#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/hashes/hashes.h"

namespace domain::consensus::utils::merkle {
namespace {

DomainHash branch(const DomainHash& l, const DomainHash& r) {
  auto w = hashes::NewMerkleBranchHashWriter();
  w.InfallibleWrite(l.Bytes());
  w.InfallibleWrite(r.Bytes());
  return w.Finalize();
}

TEST(MerkleRootTest, TreeShapes) {
  std::vector<DomainHash> x;
  // Each leaf has a different first byte, starting at 1, so no two are equal and none equals the
  // zero hash z.
  for (std::uint8_t i = 1; i <= 5; ++i) x.push_back(DomainHash(model::externalapi::HashArray{i}));
  const DomainHash z;
  struct Case {
    size_t n;
    DomainHash want;
  };
  // With five leaves, x[4] pairs with z; slots 6 and 7 are empty, so their parent is too, and z
  // stands in for it one level up.
  const Case cases[] = {
      {0, z},
      {1, x[0]},
      {2, branch(x[0], x[1])},
      {3, branch(branch(x[0], x[1]), branch(x[2], z))},
      {4, branch(branch(x[0], x[1]), branch(x[2], x[3]))},
      {5, branch(branch(branch(x[0], x[1]), branch(x[2], x[3])), branch(branch(x[4], z), z))},
  };
  for (const auto& c : cases) {
    std::vector<DomainHash> leaves(x.begin(), x.begin() + static_cast<long>(c.n));
    EXPECT_EQ(MerkleRoot(leaves), c.want) << c.n << " leaves";
  }
  // A missing sibling is the zero hash, never a copy of the left one.
  EXPECT_NE(MerkleRoot({x[0], x[1], x[2]}), MerkleRoot({x[0], x[1], x[2], x[2]}));
}

TEST(MerkleRootTest, TransactionRootsUseHashesAndIDs) {
  EXPECT_EQ(CalculateHashMerkleRoot({}), DomainHash());
  EXPECT_EQ(CalculateIDMerkleRoot({}), DomainHash());
  auto a = std::make_shared<DomainTransaction>();
  a->Inputs.resize(1);
  a->Inputs[0].SignatureScript = {1};
  auto b = std::make_shared<DomainTransaction>();
  b->Payload = {2};
  using consensushashing::TransactionHash;
  using consensushashing::TransactionID;
  EXPECT_EQ(CalculateHashMerkleRoot({a, b}), branch(TransactionHash(*a), TransactionHash(*b)));
  EXPECT_EQ(CalculateIDMerkleRoot({a, b}),
            branch(TransactionID(*a).AsHash(), TransactionID(*b).AsHash()));
  // Can hold only if hash and ID differ for at least one of the two transactions.
  EXPECT_NE(CalculateHashMerkleRoot({a, b}), CalculateIDMerkleRoot({a, b}));
}

}  // namespace
}  // namespace domain::consensus::utils::merkle
