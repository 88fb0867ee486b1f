// The stored byte forms: keys sort by these bytes and values are read back by
// every later version, so they are pinned here byte for byte.

#include <gtest/gtest.h>

#include "domain/consensus/database/serialization/block.h"
#include "util/hex/hex.h"

namespace domain::consensus::database::serialization {
namespace {

// The failed-write check is an EXPECT because an ASSERT cannot be used in a function that returns
// a value.
std::string encoded(const google::protobuf::MessageLite& m) {
  std::string bytes;
  EXPECT_TRUE(m.SerializeToString(&bytes));
  return util::hex::Encode(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

DomainHash h(std::uint8_t b) { return DomainHash(model::externalapi::HashArray{b}); }

TEST(StoredEncodingTest, HashesAndOutpoints) {
  // 0a marks field 1 as length-delimited, 20 is the length 32, then come ab and 31 zero bytes,
  // written as 62 digits.
  EXPECT_EQ(encoded(DomainHashToDbHash(h(0xab))), "0a20ab" + std::string(62, '0'));
  // The inner message is 2 bytes of tag and length plus 32 of hash, 34 in all, hence the outer
  // length 22 in hex.
  const std::string id = "0a220a20" + std::string(64, '0');
  struct Case {
    std::uint32_t index;
    std::string want;
  };
  // Index 0 adds no bytes. Others follow tag 10 as varints of 7 bits per byte, low bits first: 300
  // is 2 * 128 + 44, so 44 with the continuation bit gives ac, then 02.
  const Case cases[] = {
      {0, id},
      {1, id + "1001"},
      {127, id + "107f"},
      {300, id + "10ac02"},
      {0xffffffff, id + "10ffffffff0f"},
  };
  for (const auto& c : cases) {
    DomainOutpoint o{DomainTransactionID(), c.index};
    EXPECT_EQ(encoded(DomainOutpointToDbOutpoint(o)), c.want) << c.index;
  }
}

TEST(StoredEncodingTest, ZeroValuesEncodeToNothing) {
  EXPECT_EQ(encoded(DomainBlockStatusToDbBlockStatus(BlockStatus::StatusInvalid)), "");
  EXPECT_EQ(encoded(DomainBlockStatusToDbBlockStatus(BlockStatus::StatusUTXOValid)), "0801");
  pb::DbBlockStatus fromNothing;
  ASSERT_TRUE(fromNothing.ParseFromString(""));
  EXPECT_EQ(*DbBlockStatusToDomainBlockStatus(fromNothing), BlockStatus::StatusInvalid);
  pb::DbBlockCount count;
  EXPECT_EQ(encoded(count), "");
  ASSERT_TRUE(count.ParseFromString(""));
  EXPECT_EQ(count.count(), 0u);
}

TEST(StoredEncodingTest, UTXOEntries) {
  pb::DbUtxoEntry empty;
  *empty.mutable_scriptpublickey() = ScriptPublicKeyToDBScriptPublicKey(ScriptPublicKey{});
  // The script message is empty but set, so its tag and a zero length are still written, and a
  // reader can tell it from an absent one.
  EXPECT_EQ(encoded(empty), "1200");

  pb::DbUtxoEntry entry;
  entry.set_amount(100000000);
  std::vector<std::uint8_t> script(34, 0x20);
  *entry.mutable_scriptpublickey() = ScriptPublicKeyToDBScriptPublicKey(ScriptPublicKey{script, 0});
  entry.set_blockdaascore(1000);
  std::string bytes;
  ASSERT_TRUE(entry.SerializeToString(&bytes));
  // 5 bytes of amount, 38 of script public key (2 of tag and length around 36) and 3 of DAA score.
  EXPECT_EQ(bytes.size(), 46u);
  std::string scriptHex;
  for (int i = 0; i < 34; ++i) scriptHex += "20";
  EXPECT_EQ(encoded(entry),
            "0880c2d72f"
            "12240a22" +
                scriptHex + "18e807");
}

TEST(StoredEncodingTest, BlueWorkBytes) {
  EXPECT_EQ(BlueWorkToBytes(util::bigint::BigInt(0)), "");
  // The length 2 is needed because the literal contains a zero byte, at which a plain C string
  // would end.
  EXPECT_EQ(BlueWorkToBytes(util::bigint::BigInt(256)), std::string("\x01\x00", 2));
  // Leading zeros are read, and not written again.
  EXPECT_EQ(BytesToBlueWork(std::string("\x00\x01", 2)), util::bigint::BigInt(1));
  EXPECT_EQ(BlueWorkToBytes(BytesToBlueWork(std::string("\x00\x01", 2))), "\x01");
  EXPECT_EQ(BytesToBlueWork(""), util::bigint::BigInt(0));
}

TEST(StoredEncodingTest, NegativeTimeTakesTenBytes) {
  pb::DbBlockHeader header;
  // A negative number is encoded as its 64-bit two's complement. At 7 bits per byte that takes ten
  // bytes, after the tag 30 for field 6.
  header.set_timeinmilliseconds(-1);
  EXPECT_EQ(encoded(header), "30ffffffffffffffffff01");
}

TEST(StoredEncodingTest, UnknownFieldsAreSkipped) {
  // Field 11 of a header (varint 5), then a version 1.
  pb::DbBlockHeader header;
  ASSERT_TRUE(header.ParseFromString(std::string("\x58\x05\x08\x01", 4)));
  EXPECT_EQ(header.version(), 1u);
}

}  // namespace
}  // namespace domain::consensus::database::serialization
