/*
 * Pins the byte forms and hashes of headers and transactions in two ways. The golden tests compare
 * serialized hex and digests with constants made outside this code, which catches a change of
 * layout, byte order or key. The layout tests build many random shapes and compare the one-buffer
 * encoder with a second encoder that writes element by element, then hash the second encoder's
 * bytes to get the expected digests. Transactions cache their ID on the first TransactionID call,
 * so a test that edits a transaction has to do so before that call or clear the ID.
 */
#include "domain/consensus/utils/consensushashing/consensushashing.h"

#include <gtest/gtest.h>

#include <random>

#include "domain/consensus/utils/blockheader/blockheader.h"
#include "domain/consensus/utils/hashes/hashes.h"
#include "domain/consensus/utils/serialization/serialization.h"
#include "domain/consensus/utils/subnetworks/subnetworks.h"
#include "util/hex/hex.h"

namespace domain::consensus::utils::consensushashing {
namespace {

using model::externalapi::BlockLevelParents;
using model::externalapi::DomainTransactionInput;
using model::externalapi::HashArray;

// The rest of the array is zero-filled, so h(4) shows up in the hex as 04 followed by 31 zero
// bytes, easy to find in the golden strings.
DomainHash h(std::uint8_t first) { return DomainHash(HashArray{first}); }

std::string serializedHeader(const BaseBlockHeader& header) {
  util::binaryserializer::BufferWriter w;
  // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
  EXPECT_TRUE(SerializeHeader(w, header).has_value());
  return util::hex::Encode(w.Bytes());
}

std::string serializedTransaction(const DomainTransaction& tx, TxEncoding encoding) {
  util::binaryserializer::BufferWriter w;
  EXPECT_TRUE(SerializeTransaction(w, tx, encoding).has_value());
  return util::hex::Encode(w.Bytes());
}

std::shared_ptr<const model::externalapi::BlockHeader> goldenHeader() {
  // The values make byte order visible: the nonce 0xdeadbeefcafebabe must come out as
  // bebafecaefbeadde. The blue work needs nine bytes, one more than a 64-bit integer holds, and is
  // written big-endian after its length, unlike the integers around it.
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
  // The index has four different bytes, so a wrong byte order cannot go unnoticed: it is written
  // as 04030201. This input keeps an empty script, which the full form writes as a zero length
  // followed by the sig-op count.
  b.PreviousOutpoint = {model::externalapi::DomainTransactionID(h(9)), 0x01020304};
  b.Sequence = 5;
  tx.Inputs = {a, b};
  // The script is 1 + 32 + 1 = 34 bytes long, hence the length 0x22 in the expected output.
  std::vector<std::uint8_t> p2pk{0x20};
  for (std::uint8_t i = 0; i < 32; ++i) p2pk.push_back(i);
  p2pk.push_back(0xac);
  // The initializer names the script before its version, while the byte form writes the version
  // first.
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
  // One string per field, in layout order. The time 1700000000123 is 0x18bcfe5687b and so reads
  // 7b68e5cf8b010000; 1234 is 0x4d2 and reads d204 followed by zeros.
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
  // The block has no transactions: BlockHash reads nothing but the header.
  model::externalapi::DomainBlock block{header, {}};
  EXPECT_EQ(BlockHash(block), HeaderHash(*header));
  // A mutable copy hashes the same way.
  EXPECT_EQ(HeaderHash(*header->ToMutable()), HeaderHash(*header));
}

TEST(ConsensusHashingGoldenTest, TransactionInBothEncodings) {
  DomainTransaction tx = goldenTransaction();
  // From the output count on, both encodings are the same, so this tail is shared. It ends with
  // lock time 77 (4d), the 20-byte subnetwork ID, gas 9 and the payload with its length 3.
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
  // Five bytes shorter than the full form: the three script bytes of the first input and one
  // sig-op count for each of the two inputs are gone. The zero script length stays in place.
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
  // The ID is taken under another key and over the form without scripts, so it differs from the
  // transaction hash above.
  EXPECT_EQ(TransactionID(tx).String(),
            "f926325258dca2db306f873ae2665190ee2c165055b82f0cf357285d6d9a3cfa");
  // A coinbase transaction's ID covers its signature scripts too.
  DomainTransaction coinbase = goldenTransaction();
  // The subnetwork is set before the first TransactionID call, while no ID is cached; it alone
  // makes TransactionID choose the full form.
  coinbase.SubnetworkID = subnetworks::SubnetworkIDCoinbase;
  util::binaryserializer::BufferWriter w;
  ASSERT_TRUE(SerializeTransaction(w, coinbase, TxEncoding::txEncodingFull).has_value());
  // The expected ID comes from the streaming writer, which must agree with the one-shot keyed hash
  // that TransactionID uses.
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
  // 2 version + 8 level count + 8 + 64 for the level of two parents = 82; three hashes make 178;
  // time, bits, nonce and the two scores add 36 for 214; the blue work takes 8 + 2 and the pruning
  // point 32, which gives 256.
  EXPECT_EQ(hw.Bytes().size(), 256u);
  // Blue work 256 is the byte string 01 00, right before the pruning point.
  EXPECT_EQ(util::hex::Encode(std::span(hw.Bytes()).subspan(256 - 32 - 10, 10)),
            "02000000000000000100");

  auto zeroWork = blockheader::NewImmutableBlockHeader(0, {}, h(0), h(0), h(0), 0, 0, 0, 0, 0,
                                                       util::bigint::BigInt(0), h(0));
  util::binaryserializer::BufferWriter zw;
  ASSERT_TRUE(SerializeHeader(zw, *zeroWork).has_value());
  // Zero has no magnitude bytes, so the eight bytes before the 32-byte pruning point are the
  // length itself, and it is zero.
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
  // 10 bytes of version and input count, 53 + 3 for the input, 8 for the output count, 52 for the
  // output and 44 for the rest, with an empty payload, make 170. Without scripts, the 3 script
  // bytes and the sig-op count fall away, which leaves 166.
  EXPECT_EQ(full.Bytes().size(), 170u);
  EXPECT_EQ(noScript.Bytes().size(), 166u);
}

TEST(ConsensusHashingTest, ParentOrderChangesTheHashButNotEquality) {
  auto a = blockheader::NewImmutableBlockHeader(0, {BlockLevelParents({h(1), h(2)})}, h(0), h(0),
                                                h(0), 0, 0, 0, 0, 0, util::bigint::BigInt(0), h(0));
  auto b = blockheader::NewImmutableBlockHeader(0, {BlockLevelParents({h(2), h(1)})}, h(0), h(0),
                                                h(0), 0, 0, 0, 0, 0, util::bigint::BigInt(0), h(0));
  // Equality ignores the order of parents within a level, but the encoder writes them as stored.
  // Two headers that compare equal can therefore have different block hashes, so Equal must not be
  // used as a test for the same hash.
  EXPECT_TRUE(a->Equal(b.get()));
  EXPECT_NE(HeaderHash(*a), HeaderHash(*b));
}

TEST(TransactionIDTest, SignatureScriptsChangeTheHashNotTheID) {
  DomainTransaction unsignedTx = goldenTransaction();
  unsignedTx.Inputs[0].SignatureScript.clear();
  // The sig-op count is changed along with the script because the ID form leaves out both, while
  // the full form covers both.
  unsignedTx.Inputs[0].SigOpCount = 0;
  DomainTransaction signedTx = goldenTransaction();
  EXPECT_EQ(TransactionID(unsignedTx), TransactionID(signedTx));
  EXPECT_NE(TransactionHash(unsignedTx), TransactionHash(signedTx));
}

TEST(TransactionIDTest, CachedIDIsNeverRecomputedUntilCleared) {
  DomainTransaction tx = goldenTransaction();
  auto first = TransactionID(tx);
  ASSERT_TRUE(tx.ID.Get().has_value());
  // The edit does not touch the cached ID, so the next call still returns the ID of the old
  // payload.
  tx.Payload.push_back(4);
  EXPECT_EQ(TransactionID(tx), first);

  // The documented way to edit a copy: clear its cached ID.
  DomainTransaction edited = tx.Clone();
  edited.ID.Clear();
  EXPECT_NE(TransactionID(edited), first);
  // Clearing the clone's ID leaves the original's cached one in place.
  EXPECT_EQ(TransactionID(tx), first);

  // This newly built transaction has the unedited payload, so its freshly computed ID equals the
  // first one.
  auto ids = TransactionIDs({std::make_shared<DomainTransaction>(goldenTransaction())});
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0], first);
}

// The byte forms written element by element through the generic element
// writer: an oracle for the hashes, which lay the forms out in one buffer
// with code of their own.
std::vector<std::uint8_t> elementwiseHeader(const BaseBlockHeader& header) {
  using serialization::WriteElement;
  using serialization::WriteElements;
  util::binaryserializer::BufferWriter w;
  const auto& parents = header.Parents();
  // Counts are passed as 64-bit values because the element writer picks the width from the type,
  // and the form has eight bytes for each count.
  EXPECT_TRUE(WriteElements(w, header.Version(), std::uint64_t{parents.size()}).has_value());
  for (const auto& level : parents) {
    EXPECT_TRUE(WriteElement(w, std::uint64_t{level.size()}).has_value());
    for (const auto& parent : level) EXPECT_TRUE(WriteElement(w, parent).has_value());
  }
  // BytesBE yields a byte string, which the element writer prefixes with its 64-bit length, as the
  // form requires for blue work.
  EXPECT_TRUE(WriteElements(w, header.HashMerkleRoot(), header.AcceptedIDMerkleRoot(),
                            header.UTXOCommitment(), header.TimeInMilliseconds(), header.Bits(),
                            header.Nonce(), header.DAAScore(), header.BlueScore(),
                            header.BlueWork().BytesBE(), header.PruningPoint())
                  .has_value());
  return w.Take();
}

std::vector<std::uint8_t> elementwiseTransaction(const DomainTransaction& tx, bool full) {
  using serialization::WriteElement;
  using serialization::WriteElements;
  util::binaryserializer::BufferWriter w;
  EXPECT_TRUE(WriteElements(w, tx.Version, std::uint64_t{tx.Inputs.size()}).has_value());
  for (const auto& in : tx.Inputs) {
    EXPECT_TRUE(
        WriteElements(w, in.PreviousOutpoint.TransactionID, in.PreviousOutpoint.Index).has_value());
    if (full) {
      EXPECT_TRUE(WriteElements(w, in.SignatureScript, in.SigOpCount).has_value());
    } else {
      // Stands for the length of an empty script; the sig-op count is not written at all in this
      // form.
      EXPECT_TRUE(WriteElement(w, std::uint64_t{0}).has_value());
    }
    EXPECT_TRUE(WriteElement(w, in.Sequence).has_value());
  }
  EXPECT_TRUE(WriteElement(w, std::uint64_t{tx.Outputs.size()}).has_value());
  for (const auto& out : tx.Outputs) {
    EXPECT_TRUE(WriteElements(w, out.Value, out.ScriptPublicKey.Version, out.ScriptPublicKey.Script)
                    .has_value());
  }
  EXPECT_TRUE(WriteElements(w, tx.LockTime, tx.SubnetworkID, tx.Gas, tx.Payload).has_value());
  return w.Take();
}

// Each byte takes the low eight bits of its own 64-bit draw.
std::vector<std::uint8_t> randomBytes(std::mt19937_64& rng, size_t n) {
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

DomainHash randomHash(std::mt19937_64& rng) {
  HashArray a;
  for (auto& b : a) b = static_cast<std::uint8_t>(rng());
  return DomainHash(a);
}

// Every script length around the widths the layout copies with (the short
// copies up to 128 bytes, the library copy beyond), in both positions, and
// forms on both sides of the stack buffer's 4,096 bytes.
TEST(ConsensusHashingLayoutTest, TransactionsMatchTheElementwiseFormAndItsHash) {
  // The seed is constant, so a failing shape comes back on the next run.
  std::mt19937_64 rng(7);
  // One transaction to build: base script length, payload length, input count, and whether it goes
  // to the coinbase subnetwork.
  struct shape {
    size_t script;
    size_t payload;
    size_t inputs;
    bool coinbase;
  };
  std::vector<shape> shapes;
  for (size_t len :
       std::initializer_list<size_t>{0,  1,  2,  3,  4,  5,  7,  8,  9,   15,  16,  17,
                                     31, 32, 33, 34, 63, 64, 65, 66, 127, 128, 129, 300}) {
    // The payload of 0 to 4 bytes takes the encoder through its shortest copies as well. Length 33
    // shows the overlap in the longer ones: blocks at 0 and 16, then the last 16 bytes from 17 on.
    shapes.push_back({len, len % 5, 2, false});
  }
  shapes.push_back({34, 0, 0, false});     // no inputs
  shapes.push_back({66, 12, 3, true});     // a coinbase: its ID covers the scripts
  shapes.push_back({34, 5000, 1, false});  // laid out on the heap
  shapes.push_back({34, 90000, 2, true});  // far past the stack buffer
  // Both forms cross 4,096 bytes in this range.
  for (size_t payload = 3760; payload < 3860; ++payload) shapes.push_back({34, payload, 2, false});
  // In the payload range above, everything but the payload takes 324 bytes in the full form and
  // 253 without scripts. Payload 3772 therefore fills the 4,096-byte buffer exactly in the full
  // form, and 3843 does so in the other; one byte more moves each to the heap.
  for (const auto& sh : shapes) {
    SCOPED_TRACE(::testing::Message() << "script " << sh.script << " payload " << sh.payload
                                      << " inputs " << sh.inputs << " coinbase " << sh.coinbase);
    // A new transaction for each shape starts without a cached ID, so TransactionID below really
    // computes one.
    DomainTransaction tx;
    tx.Version = static_cast<std::uint16_t>(rng());
    for (size_t i = 0; i < sh.inputs; ++i) {
      DomainTransactionInput in;
      in.PreviousOutpoint = {model::externalapi::DomainTransactionID(randomHash(rng)),
                             static_cast<std::uint32_t>(rng())};
      // Each further input gets a script one byte longer, so base length 128 covers the last short
      // copy and, at 129, the first library copy in one transaction.
      in.SignatureScript = randomBytes(rng, sh.script + i);
      in.Sequence = rng();
      in.SigOpCount = static_cast<std::uint8_t>(rng());
      tx.Inputs.push_back(in);
    }
    // The second script has half the length, rounded down, which adds widths such as 150 from a
    // base of 300.
    tx.Outputs = {{rng(), {randomBytes(rng, sh.script), static_cast<std::uint16_t>(rng())}},
                  {rng(), {randomBytes(rng, sh.script / 2), 0}}};
    tx.LockTime = rng();
    tx.SubnetworkID =
        sh.coinbase ? subnetworks::SubnetworkIDCoinbase : subnetworks::SubnetworkIDRegistry;
    tx.Gas = rng();
    tx.Payload = randomBytes(rng, sh.payload);

    // Both expected forms come from the element writer, and the digests below are taken over them,
    // so a layout error in the encoder cannot hide in the expected hashes.
    const auto full = elementwiseTransaction(tx, true);
    const auto withoutScripts = elementwiseTransaction(tx, false);
    EXPECT_EQ(TransactionBytes(tx, TxEncoding::txEncodingFull), full);
    EXPECT_EQ(TransactionBytes(tx, TxEncoding::txEncodingExcludeSignatureScript), withoutScripts);
    EXPECT_EQ(TransactionHash(tx),
              DomainHash(hashes::Blake3Keyed(hashes::kTransactionHashKey, full)));
    // The form follows the subnetwork: coinbase IDs cover the scripts, the others do not.
    EXPECT_EQ(TransactionID(tx).AsHash(),
              DomainHash(hashes::Blake3Keyed(hashes::kTransactionIDKey,
                                             sh.coinbase ? full : withoutScripts)));
  }
}

// A header that keeps no fields value of its own, as a test double: read
// through its accessors.
class fieldlessHeader final : public BaseBlockHeader {
 public:
  explicit fieldlessHeader(std::shared_ptr<const model::externalapi::BlockHeader> inner)
      : inner_(std::move(inner)) {}
  std::uint16_t Version() const override { return inner_->Version(); }
  const std::vector<BlockLevelParents>& Parents() const override { return inner_->Parents(); }
  const BlockLevelParents& DirectParents() const override { return inner_->DirectParents(); }
  const DomainHash& HashMerkleRoot() const override { return inner_->HashMerkleRoot(); }
  const DomainHash& AcceptedIDMerkleRoot() const override { return inner_->AcceptedIDMerkleRoot(); }
  const DomainHash& UTXOCommitment() const override { return inner_->UTXOCommitment(); }
  std::int64_t TimeInMilliseconds() const override { return inner_->TimeInMilliseconds(); }
  std::uint32_t Bits() const override { return inner_->Bits(); }
  std::uint64_t Nonce() const override { return inner_->Nonce(); }
  std::uint64_t DAAScore() const override { return inner_->DAAScore(); }
  std::uint64_t BlueScore() const override { return inner_->BlueScore(); }
  const util::bigint::BigInt& BlueWork() const override { return inner_->BlueWork(); }
  const DomainHash& PruningPoint() const override { return inner_->PruningPoint(); }
  int BlockLevel(int maxBlockLevel) const override { return inner_->BlockLevel(maxBlockLevel); }
  // Compares the wrapped header, so the wrapper equals whatever its inner header equals.
  bool Equal(const BaseBlockHeader* other) const override { return inner_->Equal(other); }
  // Null sends HeaderBytes and HeaderHash down the path that copies each field through the
  // accessors before encoding.
  const model::externalapi::BlockHeaderFields* Fields() const override { return nullptr; }

 private:
  // Shared ownership keeps the header alive while callers hold references that the accessors
  // return into it.
  std::shared_ptr<const model::externalapi::BlockHeader> inner_;
};

// Parent counts from none to past the stack buffer, empty levels, and blue
// work from zero through one limb, limb edges and past 64 bytes.
TEST(ConsensusHashingLayoutTest, HeadersMatchTheElementwiseFormAndItsHash) {
  std::mt19937_64 rng(11);
  using util::bigint::BigInt;
  // Each number is the count of hashes in one level. An empty list writes just a level count of
  // zero, while {0} also writes that level's own zero count. 130 hashes take 4,160 bytes and three
  // levels of 60 take 5,760, so both shapes are hashed from the heap.
  const std::vector<std::vector<size_t>> levelShapes = {{},         {0},       {1},   {10},
                                                        {10, 5, 1}, {3, 0, 2}, {130}, {60, 60, 60}};
  // The magnitudes take 0, 1, 1, 2, 8, 9, 13, 32 and 78 bytes. The steps from 0xff to 0x100 and
  // from 64 set bits to 1 << 64 each add one byte, where a wrong length would shift the pruning
  // point.
  const std::vector<BigInt> blueWorks = {BigInt(0),
                                         BigInt(1),
                                         BigInt(0xff),
                                         BigInt(0x100),
                                         BigInt(~std::uint64_t{0}),
                                         BigInt(1) << 64,
                                         (BigInt(1) << 100) + BigInt(0x1234),
                                         (BigInt(1) << 256) - BigInt(1),
                                         (BigInt(0xabcdef) << 600) + BigInt(7)};
  for (const auto& levels : levelShapes) {
    for (const auto& blueWork : blueWorks) {
      SCOPED_TRACE(::testing::Message()
                   << "levels " << levels.size() << " blue work " << blueWork.ToString(16));
      std::vector<BlockLevelParents> parents;
      for (size_t n : levels) {
        BlockLevelParents level;
        for (size_t i = 0; i < n; ++i) level.push_back(randomHash(rng));
        parents.push_back(level);
      }
      // The order in which these arguments draw from the generator is unspecified. That does no
      // harm, since the expected bytes are read back from the finished header.
      auto header = blockheader::NewImmutableBlockHeader(
          static_cast<std::uint16_t>(rng()), parents, randomHash(rng), randomHash(rng),
          randomHash(rng), static_cast<std::int64_t>(rng()), static_cast<std::uint32_t>(rng()),
          rng(), rng(), rng(), blueWork, randomHash(rng));
      const auto want = elementwiseHeader(*header);
      const DomainHash wantHash(hashes::Blake3Keyed(hashes::kBlockHashKey, want));
      EXPECT_EQ(HeaderBytes(*header), want);
      EXPECT_EQ(HeaderHash(*header), wantHash);
      // The wrapper returns no fields value, so the copying path must give the same bytes and hash
      // as the direct one.
      fieldlessHeader fieldless(header);
      EXPECT_EQ(HeaderBytes(fieldless), want);
      EXPECT_EQ(HeaderHash(fieldless), wantHash);
      // A mutable copy shows its own changed fields to the hash.
      auto mutableCopy = header->ToMutable();
      EXPECT_EQ(HeaderHash(*mutableCopy), wantHash);
      // The addition wraps at the largest nonce, and the result still differs from the old one.
      mutableCopy->SetNonce(header->Nonce() + 1);
      // The expected hash is built from the copy after the change, which shows that its fields
      // value follows the setter.
      EXPECT_EQ(
          HeaderHash(*mutableCopy),
          DomainHash(hashes::Blake3Keyed(hashes::kBlockHashKey, elementwiseHeader(*mutableCopy))));
      EXPECT_NE(HeaderHash(*mutableCopy), wantHash);
    }
  }
}

}  // namespace
}  // namespace domain::consensus::utils::consensushashing
