/*
 * Builds each genesis block from a handful of constants and computes its hashes on the spot,
 * without storing the expected ones. A phrase becomes the coinbase payload, the coinbase gives the
 * merkle root, the root goes into the header, and the header gives the block hash. Because each
 * step feeds the next, a change to one payload byte ends up in the block hash.
 */
#include "domain/dagconfig/genesis.h"

#include <memory>
#include <string_view>
#include <vector>

#include "domain/consensus/utils/blockheader/blockheader.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/merkle/merkle.h"
#include "domain/consensus/utils/subnetworks/subnetworks.h"
#include "domain/dagconfig/deployment.h"
#include "util/binaryserializer/binaryserializer.h"

namespace domain::dagconfig {

namespace {

using consensus::model::externalapi::DomainBlock;
using consensus::model::externalapi::DomainHash;
using consensus::model::externalapi::DomainTransaction;

// Written into the payload of all four networks, so changing it changes all four hashes.
// params.cpp holds the same number as defaultSubsidyGenesisReward.
constexpr std::uint64_t kGenesisSubsidy = 100000000;

// Finalized hash of the empty UTXO multiset.
constexpr std::string_view kEmptyMultisetHash =
    "544eb3142c000f0ad2c76ac41f4222abbababed830eeafee4b6dc56b52d5cac0";
// Differs from the empty hash above, so mainnet, unlike the other three networks, does not commit
// to an empty UTXO set.
constexpr std::string_view kMainnetGenesisUTXOCommitment =
    "8a5cc93109bf2dbaffc503d94c46e13a1034948b8454c2ea6d20b86569e535d5";

DomainHash hashFromHex(std::string_view hex) {
  auto hash = consensus::model::externalapi::NewDomainHashFromString(hex);
  // A malformed constant fails this check, before the optional is dereferenced.
  QEL_CHECK(hash.has_value(), "bad genesis hash constant %s", std::string(hex));
  return *hash;
}

// Coinbase payload grammar, little-endian:
//   blue score u64 | subsidy u64 | script version u16 | script length u8 |
//   script | extra data
// The genesis script is the single byte 0x00; the extra data is the phrase
// padded with zero bytes to `extraDataLength`.
std::vector<std::uint8_t> genesisPayload(std::string_view phrase, size_t extraDataLength) {
  // Without this check the subtraction below would wrap for a phrase that is too long. A 13-byte
  // phrase in 13 bytes passes; 14 would not.
  QEL_CHECK(phrase.size() <= extraDataLength, "genesis phrase longer than its %d bytes",
            extraDataLength);
  // The fixed fields take 8 + 8 + 2 + 1 + 1 = 20 bytes, so mainnet's payload is 20 + 184 = 204
  // bytes long.
  util::binaryserializer::BufferWriter w;
  (void)util::binaryserializer::PutUint64(w, 0);
  (void)util::binaryserializer::PutUint64(w, kGenesisSubsidy);
  (void)util::binaryserializer::PutUint16(w, 0);
  (void)util::binaryserializer::PutUint8(w, 1);
  (void)util::binaryserializer::PutUint8(w, 0x00);
  std::vector<std::uint8_t> payload = w.Bytes();
  payload.insert(payload.end(), phrase.begin(), phrase.end());
  // Adds nothing when the phrase fills its space exactly, as on testnet.
  payload.resize(payload.size() + (extraDataLength - phrase.size()), 0);
  return payload;
}

// Filled by position in the functions below, so the order of the fields matters.
struct headerValues {
  std::int64_t timeInMilliseconds;
  std::uint32_t bits;
  std::uint64_t nonce;
  std::uint64_t daaScore;
  DomainHash utxoCommitment;
};

Genesis buildGenesis(std::string_view phrase, size_t extraDataLength, const headerValues& h) {
  auto coinbase = std::make_shared<DomainTransaction>();
  coinbase->Version = 0;
  coinbase->LockTime = 0;
  coinbase->SubnetworkID = consensus::utils::subnetworks::SubnetworkIDCoinbase;
  coinbase->Gas = 0;
  coinbase->Payload = genesisPayload(phrase, extraDataLength);
  coinbase->Fee = 0;
  coinbase->Mass = 0;

  Genesis g;
  g.Block.Transactions = {coinbase};
  // Needed before the header is made, since the root is one of its fields.
  DomainHash merkleRoot = consensus::utils::merkle::CalculateHashMerkleRoot(g.Block.Transactions);
  // The zero and empty arguments stand for what a first block lacks: parents, accepted
  // transactions, blue score, blue work and a pruning point.
  g.Block.Header = consensus::utils::blockheader::NewImmutableBlockHeader(
      0, {}, merkleRoot, DomainHash(), h.utxoCommitment, h.timeInMilliseconds, h.bits, h.nonce,
      h.daaScore, 0, util::bigint::BigInt(0), DomainHash());
  g.Hash = consensus::utils::consensushashing::HeaderHash(*g.Block.Header);
  return g;
}

}  // namespace

// The only one of the four whose DAA score does not start at 0.
Genesis MainnetGenesis() {
  return buildGenesis(deployment::kMainnetGenesisPhrase, deployment::kMainnetGenesisExtraDataLength,
                      {1702322159611, 0x1d01bc39, deployment::kMainnetGenesisNonce, 1491211,
                       hashFromHex(kMainnetGenesisUTXOCommitment)});
}

Genesis TestnetGenesis() {
  return buildGenesis(deployment::kTestnetGenesisPhrase, deployment::kTestnetGenesisExtraDataLength,
                      {1700676570970, 0x1e7fffff, 83330, 0, hashFromHex(kEmptyMultisetHash)});
}

Genesis SimnetGenesis() {
  return buildGenesis(deployment::kSimnetGenesisPhrase, deployment::kSimnetGenesisExtraDataLength,
                      {1633687894966, 0x207fffff, 2, 0, hashFromHex(kEmptyMultisetHash)});
}

Genesis DevnetGenesis() {
  return buildGenesis(deployment::kDevnetGenesisPhrase, deployment::kDevnetGenesisExtraDataLength,
                      {1231006505000, 0x1f4ee5fb, 298590, 0, hashFromHex(kEmptyMultisetHash)});
}

}  // namespace domain::dagconfig
