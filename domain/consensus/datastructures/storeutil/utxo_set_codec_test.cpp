// The stored outpoint and UTXO entry codecs decode the canonical form
// themselves and hand everything else to protobuf. Both paths must agree
// with protobuf byte for byte on encoding, and value for value (or error for
// error) on decoding, whatever the stored bytes are.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "domain/consensus/database/database.h"
#include "domain/consensus/database/serialization/common.h"
#include "domain/consensus/database/serialization/utxo.h"
#include "domain/consensus/datastructures/storeutil/utxo_set.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "infrastructure/db/database/ldb/inmemory.h"
#include "util/hex/hex.h"

namespace domain::consensus::datastructures::storeutil {
namespace {

namespace ser = database::serialization;
using Bytes = std::vector<std::uint8_t>;
using model::externalapi::DomainTransactionID;
using model::externalapi::ScriptPublicKey;

template <typename Message>
Bytes protobufBytes(const Message& message) {
  std::string out;
  EXPECT_TRUE(message.SerializeToString(&out));
  return {out.begin(), out.end()};
}

DomainOutpoint outpoint(std::uint32_t index, std::uint8_t fill = 0x3c) {
  model::externalapi::HashArray id;
  id.fill(fill);
  id[0] = 0x01;
  return {DomainTransactionID(id), index};
}

// What protobuf alone makes of stored bytes: the value, or the error's text.
std::string oracleOutpoint(const Bytes& bytes) {
  ser::pb::DbOutpoint message;
  if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return "error: failed to decode stored outpoint";
  }
  auto got = ser::DbOutpointToDomainOutpoint(message);
  if (!got.has_value()) return "error: " + got.error().Message();
  return got->String();
}

std::string describe(const UTXOEntry& e) {
  return std::to_string(e.Amount()) + "/" + util::hex::Encode(e.ScriptPublicKey().Script) + "/" +
         std::to_string(e.ScriptPublicKey().Version) + "/" + std::to_string(e.BlockDAAScore()) +
         "/" + (e.IsCoinbase() ? "coinbase" : "regular");
}

std::string oracleEntry(const Bytes& bytes) {
  ser::pb::DbUtxoEntry message;
  if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return "error: failed to decode stored UTXO entry";
  }
  auto got = ser::DBUTXOEntryToUTXOEntry(message);
  if (!got.has_value()) return "error: " + got.error().Message();
  return describe(**got);
}

std::string decodedOutpoint(const Bytes& bytes) {
  auto got = DeserializeOutpoint(bytes);
  if (!got.has_value()) return "error: " + got.error().Message();
  return got->String();
}

std::string decodedEntry(const Bytes& bytes) {
  auto got = DeserializeUTXOEntry(bytes);
  if (!got.has_value()) return "error: " + got.error().Message();
  return describe(**got);
}

Bytes hex(const std::string& text) { return util::hex::Decode(text).value(); }

TEST(UTXOSetCodecTest, OutpointsEncodeAsProtobufDoesAndComeBack) {
  for (std::uint32_t index : {0u, 1u, 127u, 128u, 129u, 256u, 16383u, 16384u, 0xffffffffu}) {
    const DomainOutpoint o = outpoint(index);
    const Bytes bytes = SerializeOutpoint(o);
    EXPECT_EQ(bytes, protobufBytes(ser::DomainOutpointToDbOutpoint(o))) << index;
    EXPECT_EQ(OutpointKey(*database::MakeBucket(Bytes{0x07}), o)->Suffix().size(), bytes.size());
    auto back = DeserializeOutpoint(bytes);
    ASSERT_TRUE(back.has_value()) << index;
    EXPECT_EQ(*back, o) << index;
  }
}

TEST(UTXOSetCodecTest, EntriesEncodeAsProtobufDoesAndComeBack) {
  const Bytes p2pk(34, 0x20);
  const Bytes big(270, 0xab);
  const Bytes huge(20000, 0x51);
  struct entryCase {
    std::uint64_t amount;
    Bytes script;
    std::uint16_t version;
    std::uint64_t daaScore;
    bool coinbase;
  };
  const std::vector<entryCase> cases = {
      {0, {}, 0, 0, false},
      {1, {0x51}, 0, 1, true},
      {100000000, p2pk, 0, 1000, false},
      {~0ull, big, 0xffff, ~0ull, true},
      {127, huge, 128, 128, false},
      {0, p2pk, 1, 0, true},
  };
  for (const auto& c : cases) {
    auto entry = utils::utxo::NewUTXOEntry(c.amount, ScriptPublicKey{c.script, c.version},
                                           c.coinbase, c.daaScore);
    const Bytes bytes = SerializeUTXOEntry(*entry);
    EXPECT_EQ(bytes, protobufBytes(ser::UTXOEntryToDBUTXOEntry(*entry))) << describe(*entry);
    auto back = DeserializeUTXOEntry(bytes);
    ASSERT_TRUE(back.has_value()) << describe(*entry);
    EXPECT_TRUE((*back)->Equal(*entry)) << describe(*entry);
  }
}

// Stored bytes no node writes but protobuf reads, and bytes it rejects: the
// codecs give exactly what protobuf gives.
TEST(UTXOSetCodecTest, OtherStoredOutpointsDecodeAsProtobufDoes) {
  const std::string id = "0a220a20" + std::string(64, 'c');
  const std::vector<std::string> cases = {
      id,                                 // index 0 left out
      id + "1000",                        // index 0 written out
      id + "108100",                      // a varint longer than it needs
      id + "10ffffffff0f",                // the largest index
      id + "10ffffffffff01",              // wider than 32 bits: truncated
      id + "10051007",                    // a repeated field: the last wins
      "1005" + id,                        // fields out of order
      id + "1801",                        // an unknown field
      id + "10",                          // truncated index
      id.substr(0, id.size() - 2),        // truncated ID
      "0a210a1f" + std::string(62, 'c'),  // a 31-byte ID
      "1005",                             // no transaction ID
      "",                                 // nothing
  };
  for (const auto& c : cases) EXPECT_EQ(decodedOutpoint(hex(c)), oracleOutpoint(hex(c))) << c;
}

TEST(UTXOSetCodecTest, OtherStoredEntriesDecodeAsProtobufDoes) {
  const std::string spk = "12050a03515253";  // script 51 52 53, version 0
  const std::vector<std::string> cases = {
      "0801" + spk + "18022001",       // canonical
      "0800" + spk,                    // a zero amount written out
      "1802" + spk + "0801",           // fields out of order
      "0801" + spk + "2002",           // a coinbase flag of 2 is true
      "0801" + spk + "2000",           // a false flag written out
      "08010802" + spk,                // a repeated amount: the last wins
      "0801" + spk + "2801",           // an unknown field
      "080112070a035152531001",        // version 1
      "080112070a03515253108080",      // truncated version
      "080112080a0351525310808004",    // version 65536: too big
      "08011200",                      // an empty script public key
      "0801120510030a01ff",            // version before script
      "08011802",                      // no script public key
      "080112090a0351525353",          // a length past the end
      "08ffffffffffffffffff01" + spk,  // the largest amount
      "08ffffffffffffffffff7f" + spk,  // a varint past 64 bits
      "",                              // nothing
  };
  for (const auto& c : cases) EXPECT_EQ(decodedEntry(hex(c)), oracleEntry(hex(c))) << c;
}

// Damaged stored bytes of every kind: flipped bits, cut ends, inserted and
// dropped bytes, starting from valid encodings.
TEST(UTXOSetCodecTest, DamagedBytesDecodeAsProtobufDecodesThem) {
  std::mt19937 rng(35);
  const std::vector<Bytes> seeds = {
      SerializeOutpoint(outpoint(0)),
      SerializeOutpoint(outpoint(300)),
      SerializeUTXOEntry(*utils::utxo::NewUTXOEntry(5, ScriptPublicKey{{0x51, 0x52}, 3}, true, 9)),
      SerializeUTXOEntry(
          *utils::utxo::NewUTXOEntry(~0ull, ScriptPublicKey{Bytes(200, 0xac), 0}, false, 1 << 20)),
  };
  for (int round = 0; round < 20000; ++round) {
    Bytes bytes = seeds[rng() % seeds.size()];
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0 && !bytes.empty(); --edits) {
      const size_t at = rng() % bytes.size();
      switch (rng() % 4) {
        case 0:
          bytes[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
          break;
        case 1:
          bytes.resize(at);
          break;
        case 2:
          bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                       static_cast<std::uint8_t>(rng()));
          break;
        default:
          bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at));
          break;
      }
    }
    ASSERT_EQ(decodedOutpoint(bytes), oracleOutpoint(bytes)) << util::hex::Encode(bytes);
    ASSERT_EQ(decodedEntry(bytes), oracleEntry(bytes)) << util::hex::Encode(bytes);
  }
}

// A walk decodes each stored entry itself, apart from DeserializeUTXOEntry:
// over entries canonical, damaged by a flipped bit or cut short, it gives for
// each what protobuf gives, and an entry it cannot decode fails only its own
// Get.
TEST(UTXOSetCodecTest, AWalkDecodesEveryStoredEntryAsProtobufDoes) {
  std::shared_ptr<infrastructure::db::database::Database> db =
      infrastructure::db::database::ldb::NewInMemoryLevelDB(
          infrastructure::db::database::ldb::NewInMemoryStorage(), "walk", 1)
          .value();
  auto manager = database::New(db);
  const auto bucket = database::MakeBucket(Bytes{'w', '/'});
  const Bytes seeds[] = {
      SerializeUTXOEntry(*utils::utxo::NewUTXOEntry(5, ScriptPublicKey{{0x51, 0x52}, 3}, true, 9)),
      SerializeUTXOEntry(
          *utils::utxo::NewUTXOEntry(~0ull, ScriptPublicKey{Bytes(200, 0xac), 0}, false, 1 << 20)),
  };
  std::mt19937 rng(35);
  std::vector<std::string> want;
  for (std::uint32_t i = 0; i < 3000; ++i) {
    Bytes bytes = seeds[i % 2];
    if (i % 3 == 1) bytes[rng() % bytes.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    if (i % 3 == 2) bytes.resize(rng() % bytes.size());
    // Outpoints with growing indexes lie in key order up to index 127.
    ASSERT_TRUE(
        manager
            ->Put(*OutpointKey(*bucket, outpoint(i % 128, static_cast<std::uint8_t>(i / 128))),
                  bytes)
            .has_value());
    want.push_back(oracleEntry(bytes));
  }
  auto it = UTXOSetIterator(*manager, *bucket).value();
  std::vector<std::string> got;
  for (bool ok = it->First(); ok; ok = it->Next()) {
    auto pair = it->Get();
    got.push_back(pair.has_value() ? describe(*pair->second) : "error: " + pair.error().Message());
  }
  EXPECT_TRUE(it->Close().has_value());
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace domain::consensus::datastructures::storeutil
