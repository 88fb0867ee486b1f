/*
 * Checks how a prefix byte is parsed, how the two records are stored, and how the deletion behaves
 * when it completes, is cut short or meets damage. The fixture holds a database in a temporary
 * folder and a wrapper around it that counts writes and compactions and can make a write fail.
 * Tests prepare and inspect data through the database itself and run the deletion through the
 * wrapper, so the counts cover the deletion alone.
 */
#include "domain/prefixmanager/prefixmanager.h"

#include <gtest/gtest.h>

#include "infrastructure/db/database/testfixtures/testfixtures.h"

namespace domain::prefixmanager {
namespace {

namespace kv = infrastructure::db::database;
using Bytes = std::vector<std::uint8_t>;
using prefix::Prefix;

// A null wantError marks a valid input, which must also serialize back to the same byte. Both ends
// of the invalid lengths are tried, none and two, even where each of the two bytes would be valid
// alone.
TEST(PrefixTest, Deserialize) {
  struct Case {
    Bytes bytes;
    const char* wantError;  // nullptr: valid
  };
  const Case cases[] = {
      {{}, "invalid length 0 for prefix"},
      {{0x00, 0x01}, "invalid length 2 for prefix"},
      {{0x02}, "invalid prefix 02"},
      {{0xff}, "invalid prefix ff"},
      {{0x00}, nullptr},
      {{0x01}, nullptr},
  };
  for (const Case& c : cases) {
    auto got = prefix::Deserialize(c.bytes);
    if (c.wantError) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.wantError);
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->Serialize(), c.bytes);
    }
  }
}

TEST(PrefixTest, FlipAndEqual) {
  const Prefix zero(0);
  EXPECT_EQ(zero.Flip().Value(), 1);
  EXPECT_EQ(zero.Flip().Flip().Value(), 0);
  EXPECT_EQ(zero.Value(), 0);
  EXPECT_TRUE(zero.Equal(Prefix(0)));
  EXPECT_FALSE(zero.Equal(zero.Flip()));
  EXPECT_EQ(Prefix(1).String(), "&{1}");
}

class PrefixManagerTest : public ::testing::Test {
 protected:
  // Writes at the root with the raw bytes as the key, so a test can place a key in a prefix's
  // bucket, just outside it, or on top of a record.
  void put(Bytes key, std::string_view value = "v") {
    ASSERT_TRUE(t_.db->Put(kv::MakeBucket({})->Key(key), kv::AsBytes(value)).has_value());
  }
  std::vector<Bytes> allKeys() {
    auto cursor = std::move(t_.db->Cursor(*kv::MakeBucket({}))).value();
    std::vector<Bytes> keys;
    while (cursor->Next()) keys.push_back(cursor->Key()->Bytes());
    return keys;
  }

  // Closes the database and opens its folder again, as a restart does.
  void reopen() {
    // The wrapper was built around the previous database, so a new one is made for the reopened
    // one. It also starts without the fault a test set before.
    t_.Reopen();
    faulty_ = std::make_unique<kv::testfixtures::FaultyDatabase>(t_.db);
  }

  // Declared before faulty_, whose initializer reads t_.db. Members are destroyed in reverse
  // order, so the wrapper goes first.
  kv::testfixtures::TempLevelDB t_;
  std::unique_ptr<kv::testfixtures::FaultyDatabase> faulty_ =
      std::make_unique<kv::testfixtures::FaultyDatabase>(t_.db);
};

TEST_F(PrefixManagerTest, Records) {
  auto none = ActivePrefix(*t_.db);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(InactivePrefix(*t_.db)->has_value());

  ASSERT_TRUE(SetPrefixAsActive(*t_.db, Prefix(1)).has_value());
  ASSERT_TRUE(SetPrefixAsInactive(*t_.db, Prefix(0)).has_value());
  EXPECT_EQ((*ActivePrefix(*t_.db))->Value(), 1);
  EXPECT_EQ((*InactivePrefix(*t_.db))->Value(), 0);
  EXPECT_EQ(*t_.db->Get(kv::MakeBucket({})->Key(kv::AsBytes("active-prefix"))), Bytes{1});

  // Overwrites the active record with a byte that is no prefix: the reader must fail rather than
  // report the record as missing.
  put(Bytes{'a', 'c', 't', 'i', 'v', 'e', '-', 'p', 'r', 'e', 'f', 'i', 'x'}, "\x02");
  EXPECT_EQ(ActivePrefix(*t_.db).error().Message(), "invalid prefix 02");
}

TEST_F(PrefixManagerTest, NothingToDelete) {
  put(Bytes{0x01, '/', 'k'});
  ASSERT_TRUE(DeleteInactivePrefix(*faulty_).has_value());
  EXPECT_EQ(allKeys().size(), 1u);
  EXPECT_EQ(faulty_->Writes(), 0);
  EXPECT_EQ(faulty_->Compactions(), 0);
}

TEST_F(PrefixManagerTest, DeletesOnlyTheInactivePrefix) {
  // Twenty keys are split evenly between the prefixes. The loop's byte i also makes suffixes that
  // hold a zero byte, as in 0x01 "/" "k" 0x00.
  ASSERT_TRUE(SetPrefixAsActive(*t_.db, Prefix(0)).has_value());
  ASSERT_TRUE(SetPrefixAsInactive(*t_.db, Prefix(1)).has_value());
  for (std::uint8_t i = 0; i < 10; ++i) {
    put(Bytes{0x00, '/', 'k', i});
    put(Bytes{0x01, '/', 'k', i});
  }
  put(Bytes{0x01, '/'});       // a key whose suffix is empty
  put(Bytes{0x01, '.', 'x'});  // outside the bucket: "." sorts before "/"
  put(Bytes{0x01, '0', 'x'});  // outside the bucket: "0" sorts after "/"

  ASSERT_TRUE(DeleteInactivePrefix(*faulty_).has_value());
  EXPECT_EQ(faulty_->Compactions(), 1);
  for (const Bytes& key : allKeys()) {
    EXPECT_FALSE(key.size() >= 2 && key[0] == 0x01 && key[1] == '/');
  }
  EXPECT_EQ(allKeys().size(), 10u + 2u + 1u);  // prefix 0, the outsiders, "active-prefix"
  EXPECT_FALSE(InactivePrefix(*t_.db)->has_value());
  EXPECT_EQ((*ActivePrefix(*t_.db))->Value(), 0);

  // What the deletion and its compaction leave is routine for LevelDB's
  // next open: the same keys, no damage reported, nothing repaired.
  const auto before = allKeys();
  reopen();
  EXPECT_TRUE(t_.warnings.empty()) << t_.warnings.front();
  EXPECT_FALSE(t_.db->Findings().Repaired);
  EXPECT_EQ(allKeys(), before);
}

TEST_F(PrefixManagerTest, InterruptedDeletionIsFinishedByTheNextCall) {
  ASSERT_TRUE(SetPrefixAsInactive(*t_.db, Prefix(1)).has_value());
  for (std::uint8_t i = 0; i < 10; ++i) put(Bytes{0x01, '/', i});

  // The preparing writes bypassed the wrapper, so the count starts with the deletion: writes 1 to
  // 3 remove keys and the fourth fails, leaving 7 of the 10 keys and the record.
  faulty_->FailNthWrite(4);
  auto cut = DeleteInactivePrefix(*faulty_);
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().Is(kv::testfixtures::ErrInjectedFault()));
  EXPECT_EQ(allKeys().size(), 7u + 1u);  // three deleted, the record kept
  EXPECT_EQ(faulty_->Compactions(), 0);

  reopen();
  EXPECT_EQ(allKeys().size(), 7u + 1u);
  EXPECT_EQ((*InactivePrefix(*t_.db))->Value(), 1);
  ASSERT_TRUE(DeleteInactivePrefix(*faulty_).has_value());
  EXPECT_TRUE(allKeys().empty());
}

// A damaged table under the prefix: the deletion stops with the damage and
// keeps the record, so that the keys it could not reach are not left behind
// for good.
TEST_F(PrefixManagerTest, DamagedTableKeepsTheInactiveRecord) {
  ASSERT_TRUE(SetPrefixAsActive(*t_.db, Prefix(0)).has_value());
  ASSERT_TRUE(SetPrefixAsInactive(*t_.db, Prefix(1)).has_value());
  put(Bytes{0x00, '/', 'k'});
  // The index is split into two bytes, high one first, to keep the 400 keys distinct: 300 becomes
  // 0x01 0x2c. Together the values take 40,000 bytes.
  for (int i = 0; i < 400; ++i) {
    put(Bytes{0x01, '/', static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)},
        std::string(100, 'v'));
  }
  // Compacting moves the entries out of the log into a table file, which is what gets damaged
  // next; exactly one table is expected.
  ASSERT_TRUE(t_.db->Compact().has_value());
  t_.DamageAndReopen(
      [](const std::string& folder) { ASSERT_EQ(kv::testfixtures::DamageTables(folder), 1u); });
  // DamageAndReopen leaves a new database in t_.db, so the wrapper has to be rebuilt here as
  // reopen() does.
  faulty_ = std::make_unique<kv::testfixtures::FaultyDatabase>(t_.db);

  auto result = DeleteInactivePrefix(*faulty_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), "Corruption: block checksum mismatch");
  EXPECT_EQ(faulty_->Compactions(), 0);
  reopen();
  EXPECT_EQ((*InactivePrefix(*t_.db))->Value(), 1);
  EXPECT_EQ((*ActivePrefix(*t_.db))->Value(), 0);
  EXPECT_TRUE(*t_.db->Has(kv::MakeBucket({})->Key(Bytes{0x00, '/', 'k'})));
}

// The record exists but its value is empty, which is an error and not the same as no record. Both
// keys must survive, the faulty record included.
TEST_F(PrefixManagerTest, InvalidInactiveRecordDeletesNothing) {
  put(Bytes{'i', 'n', 'a', 'c', 't', 'i', 'v', 'e', '-', 'p', 'r', 'e', 'f', 'i', 'x'}, "");
  put(Bytes{0x00, '/', 'k'});
  auto result = DeleteInactivePrefix(*faulty_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), "invalid length 0 for prefix");
  EXPECT_EQ(allKeys().size(), 2u);
}

}  // namespace
}  // namespace domain::prefixmanager
