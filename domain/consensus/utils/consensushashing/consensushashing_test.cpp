#include "domain/consensus/utils/consensushashing/consensushashing.h"

#include <gtest/gtest.h>

#include "domain/consensus/utils/blockheader/blockheader.h"
#include "domain/consensus/utils/hashes/hashes.h"
#include "domain/consensus/utils/subnetworks/subnetworks.h"
#include "util/hex/hex.h"

namespace domain::consensus::utils::consensushashing {
namespace {

using model::externalapi::BlockLevelParents;
using model::externalapi::DomainTransactionInput;
using model::externalapi::HashArray;

DomainHash h(std::uint8_t first) { return DomainHash(HashArray{first}); }

std::string serializedHeader(const BaseBlockHeader& header) {
  util::binaryserializer::BufferWriter w;
  EXPECT_TRUE(SerializeHeader(w, header).has_value());
  return util::hex::Encode(w.Bytes());
}

std::string serializedTransaction(const DomainTransaction& tx, TxEncoding encoding) {
  util::binaryserializer::BufferWriter w;
  EXPECT_TRUE(SerializeTransaction(w, tx, encoding).has_value());
  return util::hex::Encode(w.Bytes());
}

std::shared_ptr<const model::externalapi::BlockHeader> goldenHeader() {
  return blockheader::NewImmutableBlockHeader(
      1, {BlockLevelParents({h(1), h(2)}), BlockLevelParents({h(3)})}, h(4), h(5), h(6),
      1700000000123, 0x1e7fffff, 0xdeadbeefcafebabe, 1234, 1200,
      *util::bigint::BigInt::FromString("0123456789abcdef01", 16), h(7));
}

DomainTransaction goldenTransaction() {
  DomainTransaction tx;
  tx.Version = 0;
  DomainTransactionInput a;
  a.PreviousOutpoint = {model::externalapi::DomainTransactionID(h(8)), 1};
  a.SignatureScript = {0x41, 0x41, 0x41};
  a.Sequence = 0xffffffffffffffff;
  a.SigOpCount = 1;
  DomainTransactionInput b;
  b.PreviousOutpoint = {model::externalapi::DomainTransactionID(h(9)), 0x01020304};
  b.Sequence = 5;
  tx.Inputs = {a, b};
  std::vector<std::uint8_t> p2pk{0x20};
  for (std::uint8_t i = 0; i < 32; ++i) p2pk.push_back(i);
  p2pk.push_back(0xac);
  tx.Outputs = {{100000000, {p2pk, 0}}, {5, {{0xaa}, 1}}};
  tx.LockTime = 77;
  tx.SubnetworkID = subnetworks::SubnetworkIDRegistry;
  tx.Gas = 9;
  tx.Payload = {1, 2, 3};
  return tx;
}

// The expected bytes were written independently of this code (a short script
// packing each field with struct.pack), and the hashes taken over those bytes
// with Debian's b3sum:
//   b3sum --keyed header.bin < BlockHash.key
// where BlockHash.key holds "BlockHash" padded with zero bytes to 32 bytes
// (likewise TransactionHash.key and TransactionID.key).
TEST(ConsensusHashingGoldenTest, Header) {
  auto header = goldenHeader();
  EXPECT_EQ(serializedHeader(*header),
            "0100"
            "0200000000000000"
            "0200000000000000"
            "0100000000000000000000000000000000000000000000000000000000000000"
            "0200000000000000000000000000000000000000000000000000000000000000"
            "0100000000000000"
            "0300000000000000000000000000000000000000000000000000000000000000"
            "0400000000000000000000000000000000000000000000000000000000000000"
            "0500000000000000000000000000000000000000000000000000000000000000"
            "0600000000000000000000000000000000000000000000000000000000000000"
            "7b68e5cf8b010000"
            "ffff7f1e"
            "bebafecaefbeadde"
            "d204000000000000"
            "b004000000000000"
            "0900000000000000"
            "0123456789abcdef01"
            "0700000000000000000000000000000000000000000000000000000000000000");
  EXPECT_EQ(HeaderHash(*header).String(),
            "6004264b21d37e93c29bd1d25a91ca463042332d5b91b85d9339ef6d7a4de1b5");
  model::externalapi::DomainBlock block{header, {}};
  EXPECT_EQ(BlockHash(block), HeaderHash(*header));
  // A mutable copy hashes the same way.
  EXPECT_EQ(HeaderHash(*header->ToMutable()), HeaderHash(*header));
}

TEST(ConsensusHashingGoldenTest, TransactionInBothEncodings) {
  DomainTransaction tx = goldenTransaction();
  const std::string common_outputs =
      "0200000000000000"
      "00e1f50500000000"
      "0000"
      "2200000000000000"
      "20000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1fac"
      "0500000000000000"
      "0100"
      "0100000000000000"
      "aa"
      "4d00000000000000"
      "0200000000000000000000000000000000000000"
      "0900000000000000"
      "0300000000000000"
      "010203";
  EXPECT_EQ(serializedTransaction(tx, TxEncoding::txEncodingFull),
            "0000"
            "0200000000000000"
            "0800000000000000000000000000000000000000000000000000000000000000"
            "01000000"
            "0300000000000000"
            "414141"
            "01"
            "ffffffffffffffff"
            "0900000000000000000000000000000000000000000000000000000000000000"
            "04030201"
            "0000000000000000"
            "00"
            "0500000000000000" +
                common_outputs);
  EXPECT_EQ(serializedTransaction(tx, TxEncoding::txEncodingExcludeSignatureScript),
            "0000"
            "0200000000000000"
            "0800000000000000000000000000000000000000000000000000000000000000"
            "01000000"
            "0000000000000000"
            "ffffffffffffffff"
            "0900000000000000000000000000000000000000000000000000000000000000"
            "04030201"
            "0000000000000000"
            "0500000000000000" +
                common_outputs);
  EXPECT_EQ(TransactionHash(tx).String(),
            "495dec079a3b286171373926e27a4536f54b4e928850d9743f87d49a697e18fa");
  EXPECT_EQ(TransactionID(tx).String(),
            "f926325258dca2db306f873ae2665190ee2c165055b82f0cf357285d6d9a3cfa");
  // A coinbase transaction's ID covers its signature scripts too.
  DomainTransaction coinbase = goldenTransaction();
  coinbase.SubnetworkID = subnetworks::SubnetworkIDCoinbase;
  util::binaryserializer::BufferWriter w;
  ASSERT_TRUE(SerializeTransaction(w, coinbase, TxEncoding::txEncodingFull).has_value());
  auto idWriter = hashes::NewTransactionIDWriter();
  idWriter.InfallibleWrite(w.Bytes());
  EXPECT_EQ(TransactionID(coinbase).AsHash(), idWriter.Finalize());
}

TEST(ConsensusHashingTest, SizesOfTheByteForms) {
  auto header =
      blockheader::NewImmutableBlockHeader(0, {BlockLevelParents({h(1), h(2)})}, h(0), h(0), h(0),
                                           0, 0, 0, 0, 0, util::bigint::BigInt(256), h(0));
  util::binaryserializer::BufferWriter hw;
  ASSERT_TRUE(SerializeHeader(hw, *header).has_value());
  EXPECT_EQ(hw.Bytes().size(), 256u);
  // Blue work 256 is the byte string 01 00, right before the pruning point.
  EXPECT_EQ(util::hex::Encode(std::span(hw.Bytes()).subspan(256 - 32 - 10, 10)),
            "02000000000000000100");

  auto zeroWork = blockheader::NewImmutableBlockHeader(0, {}, h(0), h(0), h(0), 0, 0, 0, 0, 0,
                                                       util::bigint::BigInt(0), h(0));
  util::binaryserializer::BufferWriter zw;
  ASSERT_TRUE(SerializeHeader(zw, *zeroWork).has_value());
  EXPECT_EQ(util::hex::Encode(std::span(zw.Bytes()).subspan(zw.Bytes().size() - 40, 8)),
            "0000000000000000");

  DomainTransaction tx;
  DomainTransactionInput in;
  in.SignatureScript = {1, 2, 3};
  tx.Inputs = {in};
  tx.Outputs = {{1, {std::vector<std::uint8_t>(34, 0xab), 0}}};
  util::binaryserializer::BufferWriter full, noScript;
  ASSERT_TRUE(SerializeTransaction(full, tx, TxEncoding::txEncodingFull).has_value());
  ASSERT_TRUE(
      SerializeTransaction(noScript, tx, TxEncoding::txEncodingExcludeSignatureScript).has_value());
  EXPECT_EQ(full.Bytes().size(), 170u);
  EXPECT_EQ(noScript.Bytes().size(), 166u);
}

TEST(ConsensusHashingTest, ParentOrderChangesTheHashButNotEquality) {
  auto a = blockheader::NewImmutableBlockHeader(0, {BlockLevelParents({h(1), h(2)})}, h(0), h(0),
                                                h(0), 0, 0, 0, 0, 0, util::bigint::BigInt(0), h(0));
  auto b = blockheader::NewImmutableBlockHeader(0, {BlockLevelParents({h(2), h(1)})}, h(0), h(0),
                                                h(0), 0, 0, 0, 0, 0, util::bigint::BigInt(0), h(0));
  EXPECT_TRUE(a->Equal(b.get()));
  EXPECT_NE(HeaderHash(*a), HeaderHash(*b));
}

TEST(TransactionIDTest, SignatureScriptsChangeTheHashNotTheID) {
  DomainTransaction unsignedTx = goldenTransaction();
  unsignedTx.Inputs[0].SignatureScript.clear();
  unsignedTx.Inputs[0].SigOpCount = 0;
  DomainTransaction signedTx = goldenTransaction();
  EXPECT_EQ(TransactionID(unsignedTx), TransactionID(signedTx));
  EXPECT_NE(TransactionHash(unsignedTx), TransactionHash(signedTx));
}

TEST(TransactionIDTest, CachedIDIsNeverRecomputedUntilCleared) {
  DomainTransaction tx = goldenTransaction();
  auto first = TransactionID(tx);
  ASSERT_TRUE(tx.ID.Get().has_value());
  tx.Payload.push_back(4);
  EXPECT_EQ(TransactionID(tx), first);

  // The documented way to edit a copy: clear its cached ID.
  DomainTransaction edited = tx.Clone();
  edited.ID.Clear();
  EXPECT_NE(TransactionID(edited), first);
  EXPECT_EQ(TransactionID(tx), first);

  auto ids = TransactionIDs({std::make_shared<DomainTransaction>(goldenTransaction())});
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0], first);
}

}  // namespace
}  // namespace domain::consensus::utils::consensushashing
