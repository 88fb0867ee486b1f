/*
 * Computes a Merkle root bottom-up in one flat array. The two transaction functions turn their
 * input into hashes or IDs in the order given and pass them to MerkleRoot, which joins
 * neighbouring slots level by level.
 */
#include "domain/consensus/utils/merkle/merkle.h"

#include <bit>
#include <optional>

#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/hashes/hashes.h"

namespace domain::consensus::utils::merkle {

namespace {

DomainHash branch(const DomainHash& left, const DomainHash& right) {
  auto w = hashes::NewMerkleBranchHashWriter();
  w.InfallibleWrite(left.Bytes());
  w.InfallibleWrite(right.Bytes());
  return w.Finalize();
}

}  // namespace

DomainHash MerkleRoot(const std::vector<DomainHash>& hashes) {
  const size_t n = hashes.size();
  if (n == 0) return DomainHash();
  const size_t p = std::bit_ceil(n);
  // A complete tree over p leaves has 2p - 1 nodes. For n = 5, p is 8: leaves in slots 0-7, then
  // 8-11, 12-13 and the root in 14.
  std::vector<std::optional<DomainHash>> slots(2 * p - 1);
  for (size_t i = 0; i < n; ++i) slots[i] = hashes[i];
  size_t next = p;
  for (size_t i = 0; i + 1 < 2 * p - 1; i += 2, ++next) {
    const auto& left = slots[i];
    const auto& right = slots[i + 1];
    // Leaves fill from the left, so an empty left slot implies an empty right one.
    if (!left) continue;
    slots[next] = branch(*left, right ? *right : DomainHash());
  }
  // Set whenever n > 0; for n = 1 the loop is skipped and this is slot 0.
  return *slots[2 * p - 2];
}

DomainHash CalculateHashMerkleRoot(const std::vector<std::shared_ptr<DomainTransaction>>& txs) {
  std::vector<DomainHash> hashes;
  hashes.reserve(txs.size());
  for (const auto& tx : txs) hashes.push_back(consensushashing::TransactionHash(*tx));
  return MerkleRoot(hashes);
}

DomainHash CalculateIDMerkleRoot(const std::vector<std::shared_ptr<DomainTransaction>>& txs) {
  std::vector<DomainHash> hashes;
  hashes.reserve(txs.size());
  for (const auto& tx : txs) hashes.push_back(consensushashing::TransactionID(*tx).AsHash());
  return MerkleRoot(hashes);
}

}  // namespace domain::consensus::utils::merkle
