/*
 * Pins down the stored byte layouts and the staging rules of the index store against a temporary
 * LevelDB. The store runs on a wrapper that can count writes and make batch writes fail, while the
 * tests reach the underlying database directly to plant damaged records or inspect raw ones. Most
 * scenarios set a supply, stage changes, commit, and then read back, because a commit that changes
 * the sum needs a supply record and reads are refused before it. Expected keys and values are
 * spelled out as literal bytes, so an encoder and decoder that changed together would still be
 * caught.
 */
#include "domain/utxoindex/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/consensus/utils/utxo/utxo.h"
#include "domain/utxoindex/log.h"
#include "infrastructure/db/database/testfixtures/testfixtures.h"
#include "util/testutil/result_matchers.h"

namespace domain::utxoindex {
namespace {

using Bytes = std::vector<std::uint8_t>;
using consensus::model::externalapi::DomainTransactionID;
using consensus::model::externalapi::HashArray;
using db::testfixtures::FaultyDatabase;
using db::testfixtures::TempLevelDB;
using util::testutil::ErrorIs;
using util::testutil::ErrorText;
using util::testutil::IsOk;

// A transaction ID of 32 equal bytes, so different fill values give different outpoints.
DomainTransactionID txID(std::uint8_t fill) {
  HashArray bytes;
  bytes.fill(fill);
  return DomainTransactionID(bytes);
}

ScriptPublicKey script(Bytes bytes, std::uint16_t version = 0) {
  return {std::move(bytes), version};
}

// Score comes before coinbase here, the reverse of NewUTXOEntry, so that tests can vary the score
// alone. Each call makes a new entry, which means that staging cancels in these tests by comparing
// contents.
UTXOEntryPtr entry(std::uint64_t amount, const ScriptPublicKey& spk, std::uint64_t daaScore = 7,
                   bool coinbase = false) {
  return consensus::utils::utxo::NewUTXOEntry(amount, spk, coinbase, daaScore);
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes text(const std::string& s) { return {s.begin(), s.end()}; }

// The value stored under the raw key bytes, read from the root bucket.
util::errors::Result<Bytes> rawGet(db::Database& database, const Bytes& key) {
  // The empty bucket path adds nothing to the key, so the lookup succeeds only if the store wrote
  // exactly these bytes.
  return database.Get(db::MakeBucket({})->Key(key));
}

// A separate little-endian encoder: the store's own is local to its source file, and sharing it
// would hide a change in the layout.
Bytes u64(std::uint64_t v) {
  Bytes out(8);
  for (size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

struct StoreTest : ::testing::Test {
  // The wrapper and the store are built from the members declared before them, so the order ldb,
  // faulty, store must be kept.
  StoreTest() : faulty(std::make_shared<FaultyDatabase>(ldb.db)), store(faulty) {}

  // Sets the supply as the direct writes would start from.
  void setSupply(std::uint64_t supply) {
    // Goes straight to the underlying database, past the wrapper and its injected faults.
    ASSERT_THAT(ldb.db->Put(circulatingSupplyKey(), u64(supply)), IsOk());
  }
  // Uses the store's guarded read, so it works only when nothing is staged. On a failure the test
  // is marked failed and 0 is returned.
  std::uint64_t supply() {
    auto stored = store.getCirculatingTephSupply();
    EXPECT_THAT(stored, IsOk());
    return stored.has_value() ? *stored : 0;
  }

  TempLevelDB ldb;
  std::shared_ptr<FaultyDatabase> faulty;
  utxoIndexStore store;
};

// The outpoint part of a key: 36 bytes for index 0, then the 0x10 tag and a
// varint; the separator only when the script string does not already end in
// one.
TEST_F(StoreTest, KeysAreLaidOutByteForByte) {
  const Bytes head = {0x0A, 0x22, 0x0A, 0x20};
  const Bytes id(32, 0xAB);
  struct Case {
    const char* name;
    ScriptPublicKey spk;
    std::uint32_t index;
    Bytes key;
    size_t outpointSize;
  };
  // Index 128 is the first to need two varint bytes, 0x80 0x01; the largest index needs five, four
  // carrying 7 bits and the last carrying 4. Version 0x2F00 is stored low byte first, so with an
  // empty script the string itself ends in 0x2F and no separator is added. The scripts {0x51} and
  // {0x51, 0x2F} share a bucket, but their outpoints differ in index, so no case overwrites
  // another.
  const std::vector<Case> cases = {
      {"output 0", script({0x51, 0x52}), 0,
       cat({text("utxo-index/"), {0x00, 0x00, 0x51, 0x52, 0x2F}, head, id}), 36},
      {"output 1", script({0x51, 0x52}), 1,
       cat({text("utxo-index/"), {0x00, 0x00, 0x51, 0x52, 0x2F}, head, id, {0x10, 0x01}}), 38},
      {"output 128", script({0x51, 0x52}), 128,
       cat({text("utxo-index/"), {0x00, 0x00, 0x51, 0x52, 0x2F}, head, id, {0x10, 0x80, 0x01}}),
       39},
      {"output 2^32-1", script({0x51}), 0xFFFFFFFFu,
       cat({text("utxo-index/"),
            {0x00, 0x00, 0x51, 0x2F},
            head,
            id,
            {0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}}),
       42},
      {"script ending in the separator", script({0x51, 0x2F}), 0,
       cat({text("utxo-index/"), {0x00, 0x00, 0x51, 0x2F}, head, id}), 36},
      {"version 0x2F00, empty script", script({}, 0x2F00), 0,
       cat({text("utxo-index/"), {0x00, 0x2F}, head, id}), 36},
  };
  // Each case commits an addition of 5, which reads the supply, so a record has to exist before
  // the loop.
  setSupply(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DomainOutpoint outpoint{DomainTransactionID(txID(0xAB)), c.index};
    EXPECT_EQ(serializeOutpoint(outpoint).size(), c.outpointSize);
    EXPECT_EQ(convertOutpointToKey(*bucketForScriptPublicKey(c.spk), outpoint).Bytes(), c.key);
    ASSERT_THAT(store.add(c.spk, outpoint, entry(5, c.spk)), IsOk());
    ASSERT_THAT(store.commit(), IsOk());
    // Shows that commit, which builds its key through PutInBucket, lands on the same bytes as
    // convertOutpointToKey.
    EXPECT_THAT(rawGet(*ldb.db, c.key), IsOk());
    EXPECT_EQ(deserializeOutpoint(serializeOutpoint(outpoint)), outpoint);
  }
}

// The stored values: the entry's DbUtxoEntry encoding, the parents as a
// count and the hashes, the supply as 8 bytes, all little-endian.
TEST_F(StoreTest, ValuesAreLaidOutByteForByte) {
  const auto spk = script({0x51, 0x52}, 1);
  const DomainOutpoint outpoint{txID(1), 0};
  // Starting from 10 and not 0 shows that the commit adds to the stored supply: 10 + 300 = 310.
  setSupply(10);
  ASSERT_THAT(store.add(spk, outpoint, entry(300, spk, 9, true)), IsOk());
  HashArray a, b;
  a.fill(0x11);
  b.fill(0x22);
  // The two hashes differ so that the check on the stored value also covers their order.
  store.updateVirtualParents({DomainHash(a), DomainHash(b)});
  ASSERT_THAT(store.commit(), IsOk());

  auto value = ldb.db->Get(convertOutpointToKey(*bucketForScriptPublicKey(spk), outpoint));
  ASSERT_THAT(value, IsOk());
  EXPECT_EQ(*value, (Bytes{0x08, 0xAC, 0x02, 0x12, 0x06, 0x0A, 0x02, 0x51, 0x52, 0x10, 0x01, 0x18,
                           0x09, 0x20, 0x01}));
  auto parents = rawGet(*ldb.db, text("utxo-index-virtual-parents"));
  ASSERT_THAT(parents, IsOk());
  EXPECT_EQ(*parents, cat({u64(2), Bytes(32, 0x11), Bytes(32, 0x22)}));
  auto stored = rawGet(*ldb.db, text("utxo-index-circulating-supply"));
  ASSERT_THAT(stored, IsOk());
  EXPECT_EQ(*stored, u64(310));
}

TEST(OutpointKeyTest, OnlyTheCanonicalEncodingParses) {
  const Bytes head = cat({{0x0A, 0x22, 0x0A, 0x20}, Bytes(32, 0x01)});
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<std::uint32_t> index;
  };
  // The rejected cases each break one rule. 0x81 0x00 would also decode to 1, giving that index a
  // second spelling. FF FF FF FF 10 has an allowed length but adds up to 0x10FFFFFFF. A lone 0x81
  // still announces another byte, and in 0x01 0x00 the varint ends before the last byte. The
  // single 0x2F makes 37 bytes, a length no outpoint has.
  const std::vector<Case> cases = {
      {"index 0", head, 0},
      {"index 1", cat({head, {0x10, 0x01}}), 1},
      {"index 300", cat({head, {0x10, 0xAC, 0x02}}), 300},
      {"largest index", cat({head, {0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}}), 0xFFFFFFFFu},
      {"35 bytes", Bytes(head.begin(), head.end() - 1), std::nullopt},
      {"a tag without a varint", cat({head, {0x10}}), std::nullopt},
      {"another tag", cat({head, {0x18, 0x01}}), std::nullopt},
      {"another head", cat({{0x0A, 0x22, 0x0A, 0x21}, Bytes(32, 0x01)}), std::nullopt},
      {"a zero index written out", cat({head, {0x10, 0x00}}), std::nullopt},
      {"a varint padded with a zero byte", cat({head, {0x10, 0x81, 0x00}}), std::nullopt},
      {"a varint past 32 bits", cat({head, {0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0x10}}), std::nullopt},
      {"an unfinished varint", cat({head, {0x10, 0x81}}), std::nullopt},
      {"bytes after the varint", cat({head, {0x10, 0x01, 0x00}}), std::nullopt},
      {"bytes after the head", cat({head, {0x2F}}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outpoint = deserializeOutpoint(c.bytes);
    // Has to be fatal: the index comparison below dereferences the expected value, which is empty
    // for the rejected cases.
    ASSERT_EQ(outpoint.has_value(), c.index.has_value());
    if (outpoint) {
      EXPECT_EQ(outpoint->Index, *c.index);
    }
  }
}

TEST_F(StoreTest, StoredParentsShorterThanTheirCountFail) {
  // 40 bytes leave room for (40 - 8) / 32 = 1 hash, while the count says 2.
  ASSERT_THAT(ldb.db->Put(virtualParentsKey(), cat({u64(2), Bytes(32, 0x01)})), IsOk());
  EXPECT_THAT(store.getVirtualParents(),
              ErrorText("unexpected EOF while deserializing hashes: unexpected EOF"));
}

TEST(HashesValueTest, ShortValuesFail) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // The last count is 2^59 + 1. Multiplied by 32 it wraps around to 32, exactly the number of
  // bytes that follow, so a check by multiplication would accept it; the division compares it with
  // 1 and refuses.
  const std::vector<Case> cases = {
      {"count 2 in 40 bytes", cat({u64(2), Bytes(32, 0x01)})},
      {"shorter than the count", Bytes(7, 0)},
      {"empty", {}},
      {"a count that would wrap", cat({u64(0x0800000000000001ULL), Bytes(32, 0x01)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(deserializeHashes(c.bytes),
                ErrorText("unexpected EOF while deserializing hashes: unexpected EOF"));
  }
  // A count of zero with nothing after it is a valid empty list, unlike an empty value.
  auto none = deserializeHashes(u64(0));
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none->empty());
}

TEST_F(StoreTest, StagedReadsAreRefusedEvenWhenTheStagingCancelledOut) {
  const auto spk = script({0x51});
  const DomainOutpoint outpoint{txID(1), 0};
  ASSERT_THAT(store.add(spk, outpoint, entry(5, spk)), IsOk());
  ASSERT_THAT(store.remove(spk, outpoint, entry(5, spk)), IsOk());
  auto staged = store.stagedData();
  // The cancelled addition leaves its script key behind with an empty map, and that key alone is
  // what makes the reads below fail.
  ASSERT_EQ(staged.toAdd.size(), 1u);
  EXPECT_TRUE(staged.toAdd.begin()->second.empty());
  EXPECT_THAT(store.getUTXOOutpointEntryPairs(spk),
              ErrorText("cannot get utxo outpoint entry pairs while staging isn't empty"));
  EXPECT_THAT(store.getVirtualParents(),
              ErrorText("cannot get the virtual parents while staging isn't empty"));
  EXPECT_THAT(store.getCirculatingTephSupply(),
              ErrorText("cannot get circulatingSupply while staging isn't empty"));
  // The commit itself does not need this, as nothing was added or removed on balance; the supply
  // read at the end does.
  setSupply(0);
  // Also stores an empty parents list, which is why getVirtualParents then succeeds although no
  // parents were ever set.
  ASSERT_THAT(store.commit(), IsOk());
  EXPECT_THAT(store.getUTXOOutpointEntryPairs(spk), IsOk());
  EXPECT_THAT(store.getVirtualParents(), IsOk());
  EXPECT_THAT(store.getCirculatingTephSupply(), IsOk());
}

TEST_F(StoreTest, MissingRootKeysAreNotFound) {
  EXPECT_THAT(store.getVirtualParents(), ErrorIs(db::ErrNotFound()));
  EXPECT_THAT(store.getCirculatingTephSupply(), ErrorIs(db::ErrNotFound()));
  // An update that changes the supply needs the supply.
  const auto spk = script({0x51});
  ASSERT_THAT(store.add(spk, {txID(1), 0}, entry(5, spk)), IsOk());
  EXPECT_THAT(store.commit(), ErrorIs(db::ErrNotFound()));
  // The failed supply read comes after the staged writes inside the transaction, and the staging
  // outlives the rollback.
  EXPECT_TRUE(store.isAnythingStaged());
}

TEST_F(StoreTest, ASupplyOfAnotherLengthFails) {
  ASSERT_THAT(ldb.db->Put(circulatingSupplyKey(), Bytes{1, 2, 3}), IsOk());
  // This local hides the helper function of the same name for the rest of the test.
  const char* text = "the given value is 3 bytes so it cannot be deserialized into uint64";
  EXPECT_THAT(store.getCirculatingTephSupply(), ErrorText(text));
  const auto spk = script({0x51});
  ASSERT_THAT(store.add(spk, {txID(1), 0}, entry(5, spk)), IsOk());
  EXPECT_THAT(store.commit(), ErrorText(text));
  // The addition from the failed commit is still staged here, which does not matter to a direct
  // write. The supply is read only after the pair has been written, so the error arises at that
  // last step.
  EXPECT_THAT(store.addAndCommitOutpointsWithoutTransaction({{{txID(2), 0}, entry(1, spk)}}),
              ErrorText(text));
}

TEST_F(StoreTest, StagingTwiceFails) {
  const auto spk = script({0x51});
  const DomainOutpoint outpoint{txID(0x0C), 3};
  ASSERT_THAT(store.add(spk, outpoint, entry(5, spk)), IsOk());
  // The second entry has another amount, yet it is refused: one outpoint can be staged for
  // addition only once per script, whatever the entry says.
  EXPECT_THAT(
      store.add(spk, outpoint, entry(6, spk)),
      ErrorText("cannot add outpoint " + outpoint.String() + " because it's being added already"));
  // A different outpoint from the one added above; the same one with an equal entry would have
  // cancelled the addition instead of being staged as a removal.
  ASSERT_THAT(store.remove(spk, {txID(0x0D), 1}, entry(5, spk)), IsOk());
  EXPECT_THAT(store.remove(spk, {txID(0x0D), 1}, entry(5, spk)),
              ErrorText("cannot remove outpoint " + DomainOutpoint{txID(0x0D), 1}.String() +
                        " because it's being removed already"));
}

// A removal and an addition of an equal entry cancel: the commit writes only
// the parents, so the supply is left unread (a damaged one would fail it).
TEST_F(StoreTest, RemoveThenAddOfAnEqualEntryTouchesNeitherEntryNorSupply) {
  const auto spk = script({0x51});
  const DomainOutpoint outpoint{txID(1), 0};
  setSupply(5);
  ASSERT_THAT(store.add(spk, outpoint, entry(5, spk)), IsOk());
  ASSERT_THAT(store.commit(), IsOk());
  // Three bytes cannot be decoded as a supply, so a commit that touched the record would return an
  // error.
  ASSERT_THAT(ldb.db->Put(circulatingSupplyKey(), Bytes{1, 2, 3}), IsOk());

  // Taken after the setup, so that the difference covers the cancelled update alone.
  const int before = faulty->Writes();
  ASSERT_THAT(store.remove(spk, outpoint, entry(5, spk)), IsOk());
  ASSERT_THAT(store.add(spk, outpoint, entry(5, spk)), IsOk());
  auto staged = store.stagedData();
  // The cancelling add returns before it creates a key in its own map; the emptied key is left on
  // the removal side.
  EXPECT_TRUE(staged.toAdd.empty());
  EXPECT_TRUE(staged.toRemove.begin()->second.empty());
  ASSERT_THAT(store.commit(), IsOk());
  EXPECT_EQ(faulty->Writes() - before, 1);  // the parents
  auto stored = rawGet(*ldb.db, text("utxo-index-circulating-supply"));
  ASSERT_THAT(stored, IsOk());
  EXPECT_EQ(*stored, (Bytes{1, 2, 3}));
}

// The output re-created at another DAA score: both stay staged, the commit
// deletes then writes, so the new score is stored; the sums are equal and the
// supply is left alone.
TEST_F(StoreTest, RemoveThenAddAtAnotherDAAScoreStoresTheNewScore) {
  const auto spk = script({0x51});
  const DomainOutpoint outpoint{txID(1), 0};
  setSupply(5);
  ASSERT_THAT(store.add(spk, outpoint, entry(5, spk, 10)), IsOk());
  ASSERT_THAT(store.commit(), IsOk());
  // With the supply made undecodable, the next commit can succeed only by skipping it, which it
  // does because 5 is added and 5 removed.
  ASSERT_THAT(ldb.db->Put(circulatingSupplyKey(), Bytes{1, 2, 3}), IsOk());

  ASSERT_THAT(store.remove(spk, outpoint, entry(5, spk, 10)), IsOk());
  ASSERT_THAT(store.add(spk, outpoint, entry(5, spk, 11)), IsOk());
  auto staged = store.stagedData();
  EXPECT_EQ(staged.toAdd[spk.String()].at(outpoint)->BlockDAAScore(), 11u);
  EXPECT_EQ(staged.toRemove[spk.String()].at(outpoint)->BlockDAAScore(), 10u);
  ASSERT_THAT(store.commit(), IsOk());
  ASSERT_THAT(ldb.db->Put(circulatingSupplyKey(), u64(5)), IsOk());
  auto pairs = store.getUTXOOutpointEntryPairs(spk);
  ASSERT_THAT(pairs, IsOk());
  ASSERT_EQ(pairs->size(), 1u);
  // Writing before deleting would have left no record at all under this key, as both operations
  // address the same outpoint.
  EXPECT_EQ(pairs->at(outpoint)->BlockDAAScore(), 11u);
}

TEST_F(StoreTest, CommitsMoveTheSupplyAndFailedOnesKeepTheStaging) {
  const auto spk = script({0x51});
  setSupply(100);
  ASSERT_THAT(store.add(spk, {txID(1), 0}, entry(30, spk)), IsOk());
  ASSERT_THAT(store.add(spk, {txID(1), 1}, entry(12, spk)), IsOk());
  ASSERT_THAT(store.commit(), IsOk());
  // 100 + 30 + 12 = 142.
  EXPECT_EQ(supply(), 142u);

  ASSERT_THAT(store.remove(spk, {txID(1), 0}, entry(30, spk)), IsOk());
  // Makes the transaction fail so that the next commit can retry the same staged removal without
  // staging it again.
  faulty->FailBatchWrites(true);
  EXPECT_THAT(store.commit(), ErrorIs(db::testfixtures::ErrInjectedFault()));
  EXPECT_TRUE(store.isAnythingStaged());
  faulty->FailBatchWrites(false);
  ASSERT_THAT(store.commit(), IsOk());
  // 142 - 30 = 112: the removal is counted once, although it took two commits to get through.
  EXPECT_EQ(supply(), 112u);
  auto pairs = store.getUTXOOutpointEntryPairs(spk);
  ASSERT_THAT(pairs, IsOk());
  EXPECT_EQ(pairs->size(), 1u);
  EXPECT_TRUE(pairs->contains({txID(1), 1}));
}

TEST_F(StoreTest, DirectWritesInitialisationAndDeleteAll) {
  const auto s1 = script({0x51});
  const auto s2 = script({0x52}, 1);
  // On an empty index this writes a supply of 0, the record that the direct additions below build
  // on.
  ASSERT_THAT(store.initializeCirculatingTephSupply(), IsOk());
  EXPECT_EQ(supply(), 0u);
  ASSERT_THAT(store.addAndCommitOutpointsWithoutTransaction(
                  {{{txID(1), 0}, entry(3, s1)}, {{txID(2), 5}, entry(4, s2)}}),
              IsOk());
  // An empty list sums to 0 and leaves the supply untouched, so the 7 expected next comes from the
  // 3 and 4 alone.
  ASSERT_THAT(store.addAndCommitOutpointsWithoutTransaction({}), IsOk());
  EXPECT_EQ(supply(), 7u);
  HashArray a;
  a.fill(0x33);
  ASSERT_THAT(store.updateAndCommitVirtualParentsWithoutTransaction({DomainHash(a)}), IsOk());
  auto parents = store.getVirtualParents();
  ASSERT_THAT(parents, IsOk());
  EXPECT_EQ(*parents, std::vector<DomainHash>{DomainHash(a)});
  // The sum of what is stored, whatever the supply said.
  ASSERT_THAT(ldb.db->Put(circulatingSupplyKey(), u64(1000)), IsOk());
  ASSERT_THAT(store.initializeCirculatingTephSupply(), IsOk());
  EXPECT_EQ(supply(), 7u);

  // A neighbour of the index's keys outside its bucket stays.
  const Bytes neighbour = text("utxo-index0");
  // "0" is the character right after "/" in ASCII, so this key sorts just behind the bucket's
  // keys. A deletion running one step too far would take it.
  ASSERT_THAT(ldb.db->Put(db::MakeBucket({})->Key(neighbour), Bytes{1}), IsOk());
  ASSERT_THAT(store.deleteAll(), IsOk());
  EXPECT_THAT(store.getVirtualParents(), ErrorIs(db::ErrNotFound()));
  EXPECT_THAT(store.getCirculatingTephSupply(), ErrorIs(db::ErrNotFound()));
  auto left = store.getUTXOOutpointEntryPairs(s1);
  ASSERT_THAT(left, IsOk());
  EXPECT_TRUE(left->empty());
  EXPECT_THAT(store.getUTXOOutpointEntryPairs(s2), IsOk());
  EXPECT_TRUE(store.getUTXOOutpointEntryPairs(s2)->empty());
  EXPECT_THAT(rawGet(*ldb.db, neighbour), IsOk());
}

// Keys of S|"/" share S's bucket, and keys of S|"/"|X lie inside it; X here
// makes the rest of the key read as a canonical outpoint. A lookup of S lists
// none of them, and each script still finds its own.
TEST_F(StoreTest, ALookupListsOnlyTheScriptsOwnEntries) {
  // The first two scripts lead to the same bucket and the other two to keys inside it. Junk
  // entries are dropped because the 39-byte suffix does not begin like an outpoint, although its
  // length is allowed; the other foreign entries get past the parser and must be told apart by the
  // script in the entry.
  const auto s = script({0x51, 0x52});
  const auto sSlash = script({0x51, 0x52, 0x2F});
  const auto sSlashX = script({0x51, 0x52, 0x2F, 0x0A, 0x22, 0x0A, 0x20});
  const auto sSlashJunk = script({0x51, 0x52, 0x2F, 'a', 'b'});
  // The suffix after S's bucket is X | "/" | outpoint: 41 bytes, a canonical
  // outpoint with a 4-byte index varint when the transaction ID ends so.
  HashArray crafted;
  crafted.fill(0x44);
  // Read from S's bucket, the apparent transaction ID consists of "/", the real four-byte head and
  // the first 27 bytes of this one, 32 in total. Byte 27 then falls where the tag belongs, and
  // bytes 28 to 31 form the varint 1 + 2·2^7 + 3·2^14 + 4·2^21 = 8438017.
  crafted[27] = 0x10;
  crafted[28] = 0x81;
  crafted[29] = 0x82;
  crafted[30] = 0x83;
  crafted[31] = 0x04;
  const DomainOutpoint craftedOutpoint{DomainTransactionID(crafted), 0};
  const auto key = convertOutpointToKey(*bucketForScriptPublicKey(sSlashX), craftedOutpoint);
  const auto sBucket = bucketForScriptPublicKey(s);
  // Confirms that the crafted key really does parse as an outpoint. Otherwise the lookup would
  // drop it at the parser, and the comparison of scripts would go untested.
  ASSERT_TRUE(deserializeOutpoint(
                  std::span<const std::uint8_t>(key.Bytes()).subspan(sBucket->Path().size()))
                  .has_value());
  EXPECT_EQ(bucketForScriptPublicKey(sSlash)->Path(), sBucket->Path());

  setSupply(0);
  ASSERT_THAT(store.add(s, {txID(1), 0}, entry(1, s)), IsOk());
  ASSERT_THAT(store.add(sSlash, {txID(2), 0}, entry(2, sSlash)), IsOk());
  ASSERT_THAT(store.add(sSlashX, craftedOutpoint, entry(3, sSlashX)), IsOk());
  ASSERT_THAT(store.add(sSlashJunk, {txID(4), 0}, entry(4, sSlashJunk)), IsOk());
  ASSERT_THAT(store.commit(), IsOk());

  struct Case {
    ScriptPublicKey spk;
    DomainOutpoint only;
  };
  const std::vector<Case> cases = {{s, {txID(1), 0}},
                                   {sSlash, {txID(2), 0}},
                                   {sSlashX, craftedOutpoint},
                                   {sSlashJunk, {txID(4), 0}}};
  // Exactly one result per script shows both halves of the rule: foreign entries are left out, and
  // the script's own entry is not lost with them.
  for (const auto& c : cases) {
    auto pairs = store.getUTXOOutpointEntryPairs(c.spk);
    ASSERT_THAT(pairs, IsOk());
    ASSERT_EQ(pairs->size(), 1u) << ScriptPublicKeyStringHex(c.spk.String());
    EXPECT_TRUE(pairs->contains(c.only));
  }
  // A script without outputs gives an empty map and no error.
  auto none = store.getUTXOOutpointEntryPairs(script({0x53}));
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace domain::utxoindex
