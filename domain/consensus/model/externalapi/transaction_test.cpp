/*
 * Exercises the transaction types: script bytes and their string form, equality, cloning, and the
 * cached transaction ID under threads. Most tests start from one small sample transaction and
 * change a copy, so a failure points at the changed part. Conflicts between filled-in values are
 * expected to throw FatalError, while ordinary field differences must make Equal return false. The
 * threaded tests join their workers before checking the final state of the cache.
 */
#include "domain/consensus/model/externalapi/transaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <span>
#include <thread>
#include <vector>

#include "domain/consensus/model/externalapi/block.h"
#include "domain/consensus/model/externalapi/utxo.h"

namespace domain::consensus::model::externalapi {
namespace {

// A minimal UTXO entry in which only the amount varies, so a test can make two entries agree or
// conflict by choosing one number.
class fakeEntry : public UTXOEntry {
 public:
  explicit fakeEntry(std::uint64_t amount) : amount_(amount) {}
  std::uint64_t Amount() const override { return amount_; }
  const externalapi::ScriptPublicKey& ScriptPublicKey() const override { return spk_; }
  std::uint64_t BlockDAAScore() const override { return 0; }
  bool IsCoinbase() const override { return false; }
  bool Equal(const UTXOEntry& other) const override { return amount_ == other.Amount(); }

 private:
  std::uint64_t amount_;
  externalapi::ScriptPublicKey spk_;
};

// One input, one output, and a payload. Fee, mass, cached ID and UTXO entry are left unfilled, so
// two samples are equal until a test fills in conflicting values.
DomainTransaction sampleTransaction() {
  DomainTransaction tx;
  tx.Version = 1;
  DomainTransactionInput in;
  in.PreviousOutpoint.Index = 3;
  in.SignatureScript = {1, 2, 3};
  in.Sequence = 7;
  in.SigOpCount = 1;
  tx.Inputs.push_back(in);
  tx.Outputs.push_back({50, {{0x20, 0xac}, 0}});
  tx.Payload = {9};
  return tx;
}

TEST(ScriptPublicKeyTest, StringFormRoundTrips) {
  ScriptPublicKey spk{{0x20, 0xac}, 1};
  // The explicit length 4 is needed because the second byte is zero and would otherwise end the
  // literal. Version 1 gives 01 00, then the script bytes 20 ac follow.
  EXPECT_EQ(spk.String(), std::string("\x01\x00\x20\xac", 4));
  ScriptPublicKey back = NewScriptPublicKeyFromString(spk.String());
  EXPECT_EQ(back.Version, 1);
  EXPECT_EQ(back.Script, (std::vector<std::uint8_t>{0x20, 0xac}));
}

// Scripts of every size up to the inline room and past it (an inline script
// is copied in moves of 4 to 32 bytes), grown across the boundary, behave as
// the byte vectors they replace: equality both ways with vectors, copies
// independent of their source, conversion back.
TEST(ScriptBytesTest, ActsAsAByteVectorOnBothSidesOfItsInlineRoom) {
  // Filled with 0 to 42, which covers each copy width and the sizes 39, 40 and 41 around the
  // 40-byte inline limit. The 200 added below lies well past it.
  std::vector<size_t> sizes(43);
  std::iota(sizes.begin(), sizes.end(), 0);
  sizes.push_back(200);
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> bytes(size);
    // Gives 1, 8, 15 and so on, modulo 256. As 7 is odd, no value repeats within 200 bytes, so a
    // byte copied to the wrong place shows up.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const ScriptBytes script = bytes;
    EXPECT_EQ(script.size(), size);
    EXPECT_TRUE(script == bytes);
    EXPECT_TRUE(bytes == script);
    EXPECT_EQ(static_cast<std::vector<std::uint8_t>>(script), bytes);
    EXPECT_EQ(ScriptBytes(std::span<const std::uint8_t>(bytes)), script);

    ScriptBytes grown = script;
    // At size 40 this push takes the copy from inline storage to the heap while its source stays
    // inline.
    grown.push_back(0xff);
    EXPECT_EQ(grown.size(), size + 1);
    EXPECT_FALSE(grown == script);
    EXPECT_TRUE(std::equal(script.begin(), script.end(), grown.begin()));
    EXPECT_TRUE(script == bytes);  // the copy grew, not its source

    ScriptBytes moved = std::move(grown);
    EXPECT_EQ(moved.back(), 0xff);
    // A moved-from script must still accept a new value.
    grown = script;
    EXPECT_EQ(grown, script);
  }
}

TEST(DomainOutpointTest, String) {
  DomainOutpoint o{DomainTransactionID(), 5};
  // A default ID prints as 64 zeros, two digits per byte.
  EXPECT_EQ(o.String(), "(" + std::string(64, '0') + ": 5)");
}

TEST(DomainTransactionTest, CachesTakeNoPartInEqualityUntilTheyDisagree) {
  DomainTransaction a = sampleTransaction();
  DomainTransaction b = sampleTransaction();
  a.Fee = 10;
  EXPECT_TRUE(a.Equal(b));  // b's fee is 0: not yet computed
  b.Fee = 11;
  EXPECT_THROW((void)a.Equal(b), util::errors::FatalError);
  // Equal checks fee, then mass, then ID. Each conflict is settled before the next is set up,
  // otherwise the earlier throw would hide the later one.
  b.Fee = 10;
  a.Mass = 1;
  b.Mass = 2;
  EXPECT_THROW((void)a.Equal(b), util::errors::FatalError);
  b.Mass = 1;
  a.ID.Set(DomainTransactionID(HashArray{1}));
  b.ID.Set(DomainTransactionID(HashArray{2}));
  EXPECT_THROW((void)a.Equal(b), util::errors::FatalError);
}

TEST(DomainTransactionTest, FieldDifferencesAreNotEqual) {
  DomainTransaction base = sampleTransaction();
  // Each edit changes one aspect of the transaction, and its name labels the failure message.
  std::vector<std::pair<std::string, std::function<void(DomainTransaction&)>>> edits = {
      {"version", [](DomainTransaction& t) { t.Version = 2; }},
      {"input count", [](DomainTransaction& t) { t.Inputs.push_back(t.Inputs[0]); }},
      {"signature script", [](DomainTransaction& t) { t.Inputs[0].SignatureScript = {1}; }},
      {"sequence", [](DomainTransaction& t) { t.Inputs[0].Sequence = 8; }},
      {"sig-op count", [](DomainTransaction& t) { t.Inputs[0].SigOpCount = 2; }},
      {"output value", [](DomainTransaction& t) { t.Outputs[0].Value = 51; }},
      {"script version", [](DomainTransaction& t) { t.Outputs[0].ScriptPublicKey.Version = 1; }},
      {"lock time", [](DomainTransaction& t) { t.LockTime = 1; }},
      {"subnetwork",
       [](DomainTransaction& t) {
         t.SubnetworkID = DomainSubnetworkID(std::array<std::uint8_t, 20>{1});
       }},
      {"gas", [](DomainTransaction& t) { t.Gas = 1; }},
      {"payload", [](DomainTransaction& t) { t.Payload.clear(); }},
  };
  for (const auto& [name, edit] : edits) {
    // A fresh clone for each edit keeps the changes from piling up, so one detected difference
    // cannot mask another that goes unnoticed.
    DomainTransaction other = base.Clone();
    edit(other);
    EXPECT_FALSE(base.Equal(other)) << name;
  }
}

TEST(DomainTransactionInputTest, UTXOEntryDecidesNothingUnlessBothDisagree) {
  DomainTransactionInput a = sampleTransaction().Inputs[0];
  DomainTransactionInput b = a;
  // Only b has an entry here, so there is nothing to compare and the inputs stay equal.
  b.UTXOEntry = std::make_shared<fakeEntry>(5);
  EXPECT_TRUE(a.Equal(b));
  // A separate object with the same amount: entries are compared by content, not by pointer.
  a.UTXOEntry = std::make_shared<fakeEntry>(5);
  EXPECT_TRUE(a.Equal(b));
  // With 6 against 5 the inputs' own fields still match, so the result is a fatal error and not
  // false.
  a.UTXOEntry = std::make_shared<fakeEntry>(6);
  EXPECT_THROW((void)a.Equal(b), util::errors::FatalError);
}

TEST(DomainTransactionTest, CloneIsDeepAndKeepsTheCachedID) {
  DomainTransaction tx = sampleTransaction();
  tx.Inputs[0].UTXOEntry = std::make_shared<fakeEntry>(1);
  tx.ID.Set(DomainTransactionID(HashArray{7}));
  DomainTransaction copy = tx.Clone();
  ASSERT_TRUE(copy.ID.Get().has_value());
  EXPECT_EQ(*copy.ID.Get(), *tx.ID.Get());
  EXPECT_EQ(copy.Inputs[0].UTXOEntry, tx.Inputs[0].UTXOEntry);  // entries are shared
  // These edits reach the script bytes nested in the output as well as the top-level payload. The
  // sizes checked next, 1, 3 and 2, are those of the untouched sample.
  copy.Payload.push_back(1);
  copy.Inputs[0].SignatureScript.clear();
  copy.Outputs[0].ScriptPublicKey.Script.clear();
  EXPECT_EQ(tx.Payload.size(), 1u);
  EXPECT_EQ(tx.Inputs[0].SignatureScript.size(), 3u);
  EXPECT_EQ(tx.Outputs[0].ScriptPublicKey.Script.size(), 2u);
  // Clearing acts on the copy's own ready flag, so the source keeps its ID.
  copy.ID.Clear();
  EXPECT_FALSE(copy.ID.Get().has_value());
  EXPECT_TRUE(tx.ID.Get().has_value());
}

TEST(CachedTransactionIDTest, FirstPublishedIDWinsUnderConcurrency) {
  CachedTransactionID cache;
  std::vector<std::thread> threads;
  for (std::uint8_t i = 1; i <= 8; ++i) {
    threads.emplace_back([&cache, i] {
      cache.Set(DomainTransactionID(HashArray{i}));
      auto got = cache.Get();
      (void)got;
    });
  }
  for (auto& t : threads) t.join();
  auto first = cache.Get();
  ASSERT_TRUE(first.has_value());
  // The ready flag is already up, so Set returns at once and 99 is ignored.
  cache.Set(DomainTransactionID(HashArray{99}));
  EXPECT_EQ(*cache.Get(), *first);
}

// Many tasks computing the same ID store it at once while others read: a
// reader sees nothing or the whole ID, never part of one.
TEST(CachedTransactionIDTest, ConcurrentStoresOfTheSameIDAreNeverSeenTorn) {
  HashArray bytes;
  // No byte is zero, so a word read before it was stored would differ from the expected ID.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xa0 + i);
  const DomainTransactionID id(bytes);
  for (int round = 0; round < 50; ++round) {
    // Only the first stores into an empty cache can race with readers, so each round starts with a
    // new one.
    CachedTransactionID cache;
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&cache, &id, &torn, t] {
        for (int i = 0; i < 200; ++i) {
          // Threads 0, 2 and 4 store and read, while 1, 3 and 5 only read.
          if (t % 2 == 0) cache.Set(id);
          // An empty result is allowed and not counted, since a reader may run before the first
          // store is published.
          if (auto got = cache.Get(); got && *got != id) torn.fetch_add(1);
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(torn.load(), 0);
    ASSERT_TRUE(cache.Get().has_value());
    EXPECT_EQ(*cache.Get(), id);
    // A copy carries the ID; a cleared copy forgets it and takes a new one.
    CachedTransactionID copy = cache;
    ASSERT_TRUE(copy.Get().has_value());
    EXPECT_EQ(*copy.Get(), id);
    copy.Clear();
    EXPECT_FALSE(copy.Get().has_value());
    copy.Set(DomainTransactionID(HashArray{1}));
    EXPECT_EQ(*copy.Get(), DomainTransactionID(HashArray{1}));
    // The copy holds its own words, so its new ID leaves the source unchanged.
    EXPECT_EQ(*cache.Get(), id);
  }
}

TEST(DomainBlockTest, CloneSharesHeaderAndCopiesTransactions) {
  DomainBlock block;
  block.Transactions.push_back(std::make_shared<DomainTransaction>(sampleTransaction()));
  DomainBlock copy = block.Clone();
  // Different pointers but equal blocks: Clone made new transaction objects, and Equal compares
  // what they hold.
  EXPECT_NE(copy.Transactions[0], block.Transactions[0]);
  EXPECT_TRUE(copy.Equal(block));
  // Changed through the copy's pointer. Had the transaction been shared, both blocks would have
  // changed and still be equal.
  copy.Transactions[0]->Payload.clear();
  EXPECT_FALSE(copy.Equal(block));
  // Now the transaction counts differ, 0 against 1.
  copy.Transactions.pop_back();
  EXPECT_FALSE(copy.Equal(block));
}

}  // namespace
}  // namespace domain::consensus::model::externalapi
