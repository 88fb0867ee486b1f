#pragma once

#include <memory>
#include <vector>

#include "domain/consensus/model/externalapi/hash.h"
#include "domain/consensus/model/externalapi/transaction.h"

namespace domain::consensus::utils::merkle {

using model::externalapi::DomainHash;
using model::externalapi::DomainTransaction;

// The merkle root of `hashes`: a complete binary tree over the next power of
// two, a missing right sibling replaced by the zero hash (never a copy of the
// left one), empty subtrees left empty. Zero hash for no hashes; the hash
// itself for one.
DomainHash MerkleRoot(const std::vector<DomainHash>& hashes);

// Over the transaction hashes, in block order: the header's hash merkle root.
DomainHash CalculateHashMerkleRoot(const std::vector<std::shared_ptr<DomainTransaction>>& txs);
// Over the transaction IDs, in the given order: the accepted ID merkle root.
DomainHash CalculateIDMerkleRoot(const std::vector<std::shared_ptr<DomainTransaction>>& txs);

}  // namespace domain::consensus::utils::merkle
