/*
 * Checks the four genesis blocks from two sides: that their hashes follow from their contents, and
 * that contents and hashes equal literals written out here. The first catches a block that
 * disagrees with itself or with the network parameters; the second catches a change that is
 * consistent but makes a different network. The table from networks() drives most of the tests,
 * and SCOPED_TRACE or the message names the network that failed.
 */
#include "domain/dagconfig/genesis.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/merkle/merkle.h"
#include "domain/consensus/utils/subnetworks/subnetworks.h"
#include "domain/dagconfig/params.h"
#include "util/hex/hex.h"

namespace domain::dagconfig {
namespace {

// Pairs what the code produces, params and genesis, with the values expected of it. The reference
// points at the shared parameters, not at a copy.
struct NetworkGenesis {
  const char* name;
  Params& params;
  Genesis genesis;
  size_t payloadLength;
  std::int64_t time;
  std::uint32_t bits;
  std::uint64_t nonce;
  std::uint64_t daaScore;
  const char* utxoCommitment;
  // Frozen: a different value is a different network.
  const char* hash;
};

// Repeated here instead of shared with genesis.cpp, so that an edit there cannot change the
// expectation too.
constexpr const char* kEmptyMultiset =
    "544eb3142c000f0ad2c76ac41f4222abbababed830eeafee4b6dc56b52d5cac0";

// Payload lengths are the 20 fixed bytes plus the extra data: 20 + 184 = 204, 20 + 13 = 33 and 20
// + 12 = 32.
std::vector<NetworkGenesis> networks() {
  return {
      {"mainnet", MainnetParams(), MainnetGenesis(), 204, 1702322159611, 0x1d01bc39, 20231211,
       1491211, "8a5cc93109bf2dbaffc503d94c46e13a1034948b8454c2ea6d20b86569e535d5",
       "bd56193f0995510d40dfe9c54cea539d229652947b4792cfa0b2fe7a372c37fe"},
      {"testnet", TestnetParams(), TestnetGenesis(), 33, 1700676570970, 0x1e7fffff, 83330, 0,
       kEmptyMultiset, "dac6d55629892ee2aff3f966a837ca2c0710424b4983a5a1a673e8009a0edb45"},
      {"simnet", SimnetParams(), SimnetGenesis(), 32, 1633687894966, 0x207fffff, 2, 0,
       kEmptyMultiset, "93a622b1081b2d8a885008525438543173b3bda922d4503731f13a7732c2f237"},
      {"devnet", DevnetParams(), DevnetGenesis(), 32, 1231006505000, 0x1f4ee5fb, 298590, 0,
       kEmptyMultiset, "ce3781db12a9254bd3228838027acb8b5d5b3e89475c8083076f8aa20374a363"},
  };
}

TEST(GenesisTest, ConsistentOnEveryNetwork) {
  for (const auto& n : networks()) {
    SCOPED_TRACE(n.name);
    const auto& block = n.genesis.Block;
    // Fatal on failure, because the next lines index the first transaction.
    ASSERT_EQ(block.Transactions.size(), 1u);
    const auto& header = *block.Header;
    // With a single transaction the merkle root is simply that transaction's hash, which checks
    // the root without relying on the merkle code.
    EXPECT_EQ(header.HashMerkleRoot(),
              consensus::utils::consensushashing::TransactionHash(*block.Transactions[0]));
    EXPECT_EQ(header.HashMerkleRoot(),
              consensus::utils::merkle::CalculateHashMerkleRoot(block.Transactions));
    EXPECT_EQ(n.genesis.Hash, consensus::utils::consensushashing::HeaderHash(header));
    EXPECT_EQ(n.genesis.Hash, consensus::utils::consensushashing::BlockHash(block));
    // The parameters hold the same block.
    EXPECT_EQ(n.params.GenesisHash, n.genesis.Hash);
    // Hashes the stored header again, so a GenesisHash set from the wrong network would show up.
    EXPECT_EQ(n.params.GenesisHash,
              consensus::utils::consensushashing::HeaderHash(*n.params.GenesisBlock->Header));
    // Compares contents, since the parameters and this table hold separately built blocks.
    EXPECT_TRUE(n.params.GenesisBlock->Equal(block));
  }
}

// Every copy of the parameters holds the one genesis; inserting it fills in
// fees and masses, which must land in a clone and never reach the others.
TEST(GenesisTest, CopiesShareAGenesisThatIsNeverWritten) {
  // Checked at compile time: making the pointed-to block writable breaks the build.
  static_assert(std::is_const_v<decltype(Params::GenesisBlock)::element_type>);
  const Params copy = DevnetParams();
  // Compares pointers, not contents: copying the parameters must not copy the block.
  ASSERT_EQ(copy.GenesisBlock, DevnetParams().GenesisBlock);

  // The clone must also copy the transactions behind their pointers. If it copied just the
  // pointers, the fee of 1 and mass of 2 would appear in the shared block below.
  auto inserted = copy.GenesisBlock->Clone();
  inserted.Transactions[0]->Fee = 1;
  inserted.Transactions[0]->Mass = 2;
  const auto& shared = *DevnetParams().GenesisBlock->Transactions[0];
  EXPECT_EQ(shared.Fee, 0u);
  EXPECT_EQ(shared.Mass, 0u);
  EXPECT_TRUE(DevnetParams().GenesisBlock->Equal(DevnetGenesis().Block));
}

TEST(GenesisTest, HeaderFields) {
  for (const auto& n : networks()) {
    SCOPED_TRACE(n.name);
    const auto& h = *n.genesis.Block.Header;
    EXPECT_EQ(h.Version(), 0);
    EXPECT_TRUE(h.Parents().empty());
    EXPECT_EQ(h.AcceptedIDMerkleRoot(), consensus::model::externalapi::DomainHash());
    EXPECT_EQ(h.PruningPoint(), consensus::model::externalapi::DomainHash());
    EXPECT_EQ(h.UTXOCommitment().String(), n.utxoCommitment);
    EXPECT_EQ(h.TimeInMilliseconds(), n.time);
    EXPECT_EQ(h.Bits(), n.bits);
    EXPECT_EQ(h.Nonce(), n.nonce);
    EXPECT_EQ(h.DAAScore(), n.daaScore);
    EXPECT_EQ(h.BlueScore(), 0u);
    EXPECT_TRUE(h.BlueWork().IsZero());
  }
}

TEST(GenesisTest, Coinbase) {
  for (const auto& n : networks()) {
    SCOPED_TRACE(n.name);
    const auto& tx = *n.genesis.Block.Transactions[0];
    EXPECT_EQ(tx.Version, 0);
    EXPECT_TRUE(tx.Inputs.empty());
    EXPECT_TRUE(tx.Outputs.empty());
    EXPECT_EQ(tx.LockTime, 0u);
    EXPECT_EQ(tx.SubnetworkID, consensus::utils::subnetworks::SubnetworkIDCoinbase);
    EXPECT_EQ(tx.Gas, 0u);
    EXPECT_EQ(tx.Fee, 0u);
    EXPECT_EQ(tx.Mass, 0u);
    // Fatal on failure, since taking the first 20 bytes needs a payload at least that long. In the
    // expected hex the subsidy reads 00e1f505 because the low byte comes first: 0x05f5e100 is
    // 100000000.
    ASSERT_EQ(tx.Payload.size(), n.payloadLength);
    // Blue score 0, subsidy 100000000, script version 0, one script byte 0x00.
    EXPECT_EQ(util::hex::Encode(std::span(tx.Payload).first(20)),
              "000000000000000000e1f5050000000000000100");
  }
  // Mainnet's payload fills the allowed length exactly, so lowering that limit or lengthening the
  // extra data fails here.
  EXPECT_EQ(MainnetGenesis().Block.Transactions[0]->Payload.size(),
            MainnetParams().MaxCoinbasePayloadLength);
}

// Covers header and coinbase together, as the header commits to the coinbase through its merkle
// root.
TEST(GenesisTest, GoldenHashes) {
  for (const auto& n : networks()) EXPECT_EQ(n.genesis.Hash.String(), n.hash) << n.name;
}

TEST(GenesisTest, GoldenExtraData) {
  // Skips the 20 fixed bytes and keeps the rest, zero padding included.
  auto extra = [](const Genesis& g) {
    const auto& p = g.Block.Transactions[0]->Payload;
    return std::string(p.begin() + 20, p.end());
  };
  std::string mainnet =
      "qel-mainnet genesis: a block DAG where every honest block counts, ordered by GHOSTDAG, "
      "counted in Teph";
  // The string comparison counts zero bytes, so the expected phrase needs the same padding.
  mainnet.resize(184, '\0');
  EXPECT_EQ(extra(MainnetGenesis()), mainnet);
  EXPECT_EQ(extra(TestnetGenesis()), "velta-testnet");
  EXPECT_EQ(extra(SimnetGenesis()), "velta-simnet");
  EXPECT_EQ(extra(DevnetGenesis()), "velta-devnet");
}

}  // namespace
}  // namespace domain::dagconfig
