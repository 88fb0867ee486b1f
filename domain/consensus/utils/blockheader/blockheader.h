#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "domain/consensus/model/externalapi/blockheader.h"

namespace domain::consensus::utils::blockheader {

using model::externalapi::BlockHeader;
using model::externalapi::BlockLevelParents;
using model::externalapi::DomainHash;

// The only constructor of block headers: holds the twelve values as given.
std::shared_ptr<const BlockHeader> NewImmutableBlockHeader(
    std::uint16_t version, std::vector<BlockLevelParents> parents, DomainHash hashMerkleRoot,
    DomainHash acceptedIDMerkleRoot, DomainHash utxoCommitment, std::int64_t timeInMilliseconds,
    std::uint32_t bits, std::uint64_t nonce, std::uint64_t daaScore, std::uint64_t blueScore,
    util::bigint::BigInt blueWork, DomainHash pruningPoint);

}  // namespace domain::consensus::utils::blockheader
