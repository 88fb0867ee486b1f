/*
 * Runs the address store against a temporary LevelDB and compares its maps with the raw bucket
 * bytes. Some tests write through the store and read the bucket back with a cursor; others plant
 * records directly and then load them. Wrappers around the database make writes or cursors fail,
 * to pin down what state the store is left in. Several tests depend on the order of their steps,
 * because each step starts from the records the previous one left.
 */
#include "infrastructure/network/addressmanager/address_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "infrastructure/db/database/testfixtures/testfixtures.h"
#include "infrastructure/network/addressmanager/test_support.h"
#include "util/testutil/result_matchers.h"

namespace infrastructure::network::addressmanager {
namespace {

namespace kv = db::database;
using kv::Bytes;
using kv::testfixtures::FaultyDatabase;
using kv::testfixtures::TempLevelDB;
using testsupport::ip;
using testsupport::na;
using util::testutil::ErrorIs;
using util::testutil::ErrorText;
using util::testutil::IsOk;

const Bytes kExampleSuffix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4, 0xd7, 0x42};

// Reports a failed load as a test failure and returns null, which callers stop on with ASSERT_NE
// before using the store.
std::unique_ptr<addressStore> load(const std::shared_ptr<kv::Database>& db) {
  auto store = addressStore::newAddressStore(db);
  if (!store) ADD_FAILURE() << store.error().Message();
  return store ? std::move(*store) : nullptr;
}

// Every (key suffix, value) of a bucket, in key order.
std::vector<std::pair<Bytes, Bytes>> bucketEntries(kv::Database& db, const kv::Bucket& bucket) {
  std::vector<std::pair<Bytes, Bytes>> out;
  auto cursor = db.Cursor(bucket);
  if (!cursor) {
    ADD_FAILURE() << cursor.error().Message();
    return out;
  }
  for (bool more = (*cursor)->First(); more; more = (*cursor)->Next()) {
    // Key and value are copied out before the cursor moves on.
    out.emplace_back((*cursor)->Key()->Suffix(), *(*cursor)->Value());
  }
  EXPECT_THAT((*cursor)->Close(), IsOk());
  return out;
}

// Checks the exact bytes as well as the round trip: a change made to both encoder and decoder
// would still round trip, yet could not read existing databases.
TEST(AddressStoreTest, RecordsSurviveAReopenInTheirStoredForm) {
  TempLevelDB tmp;
  {
    auto store = load(tmp.db);
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(store->notBannedAddresses().empty());
    EXPECT_TRUE(store->bannedAddresses().empty());
    const NetAddress a = na("1.2.3.4", 17111, 1'700'000'000'123);
    ASSERT_THAT(store->add({a, 1}, netAddressKey(a)), IsOk());
    // Raises the count from 1 to 3, so the value bytes below show that the update reached the
    // bucket and not just the first add.
    ASSERT_THAT(store->updateNotBanned({a, 3}, netAddressKey(a)), IsOk());
    const NetAddress v6 = na("2600::1", 1, -5);  // a time before the epoch
    ASSERT_THAT(store->add({v6, 0}, netAddressKey(v6)), IsOk());
    // Same IP as the known address. The store itself accepts an IP in both maps; keeping them
    // apart is left to AddressManager.
    const NetAddress banned = na("1.2.3.4", 0, 42);
    ASSERT_THAT(store->addBanned({banned, 0}, netAddressKey(banned)), IsOk());
  }
  auto entries = bucketEntries(*tmp.db, *notBannedAddressBucket());
  ASSERT_EQ(entries.size(), 2u);
  // Entries come in key order: the mapped IPv4 key starts with 00 and sorts before 2600::1, which
  // starts with 26.
  EXPECT_EQ(entries[0].first, kExampleSuffix);
  // After IP and port come the time, 1'700'000'000'123 = 0x018bcfe5687b, as 7b 68 e5 cf 8b 01 00
  // 00, and then the count 3 in eight bytes.
  const Bytes exampleValue{0, 0, 0, 0, 0,    0,    0,    0,    0,    0,    0xff, 0xff,
                           1, 2, 3, 4, 0xd7, 0x42, 0x7b, 0x68, 0xe5, 0xcf, 0x8b, 0x01,
                           0, 0, 3, 0, 0,    0,    0,    0,    0,    0};
  EXPECT_EQ(entries[0].second, exampleValue);
  auto banned = bucketEntries(*tmp.db, *bannedAddressBucket());
  ASSERT_EQ(banned.size(), 1u);
  // A ban's key is the 16-byte IP without the port, hence the first 16 bytes of the example.
  EXPECT_EQ(banned[0].first, Bytes(kExampleSuffix.begin(), kExampleSuffix.begin() + 16));

  // The first store went out of scope with its block, so what follows can only come from the
  // database.
  tmp.Reopen();
  auto store = load(tmp.db);
  ASSERT_NE(store, nullptr);
  ASSERT_EQ(store->notBannedAddresses().size(), 2u);
  const auto& a = store->notBannedAddresses().at(netAddressKey(na("1.2.3.4", 17111)));
  EXPECT_EQ(a.connectionFailedCount, 3u);
  EXPECT_EQ(a.netAddress.Timestamp.UnixMilliseconds(), 1'700'000'000'123);
  // The loaded IP is in the 16-byte form, because that is what the value holds.
  EXPECT_EQ(a.netAddress.IP, ip("::ffff:1.2.3.4"));
  EXPECT_EQ(a.netAddress.Port, 17111);
  const auto& v6 = store->notBannedAddresses().at(netAddressKey(na("2600::1", 1)));
  // A negative time survives only if the eight stored bytes are read back as signed.
  EXPECT_EQ(v6.netAddress.Timestamp.UnixMilliseconds(), -5);
  ASSERT_EQ(store->bannedAddresses().size(), 1u);
  const auto& b = store->bannedAddresses().at(ipv6Of(ip("1.2.3.4")));
  EXPECT_EQ(b.netAddress.Timestamp.UnixMilliseconds(), 42);
  EXPECT_EQ(b.connectionFailedCount, 0u);
}

// Both spellings must give one key; otherwise a peer could be listed twice with separate failure
// counts.
TEST(AddressStoreTest, FourAndSixteenByteFormsAreOneKey) {
  TempLevelDB tmp;
  auto store = load(tmp.db);
  ASSERT_NE(store, nullptr);
  const NetAddress four = na("1.2.3.4", 17111, 1);
  // Time and count differ from the first record, so the checks below can tell which of the two was
  // kept.
  const NetAddress sixteen = na("::ffff:1.2.3.4", 17111, 2);
  ASSERT_THAT(store->add({four, 2}, netAddressKey(four)), IsOk());
  // A known key keeps its record, in memory and in the bucket.
  ASSERT_THAT(store->add({sixteen, 1}, netAddressKey(sixteen)), IsOk());
  ASSERT_EQ(store->notBannedAddresses().size(), 1u);
  const auto& kept = store->notBannedAddresses().begin()->second;
  EXPECT_EQ(kept.connectionFailedCount, 2u);
  EXPECT_EQ(kept.netAddress.Timestamp.UnixMilliseconds(), 1);
  auto entries = bucketEntries(*tmp.db, *notBannedAddressBucket());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, kExampleSuffix);
  // Byte 26 is the low byte of the failure count: 2 is from the first add, where 1 would mean that
  // the second had overwritten it.
  EXPECT_EQ(entries[0].second[26], 2);
  EXPECT_EQ(Bytes(entries[0].second.begin(), entries[0].second.begin() + 16),
            Bytes(kExampleSuffix.begin(), kExampleSuffix.begin() + 16));
}

TEST(AddressStoreTest, ChangesAndTheirErrors) {
  TempLevelDB tmp;
  auto store = load(tmp.db);
  ASSERT_NE(store, nullptr);
  const NetAddress a = na("1.2.3.4", 17111);
  // The store is still empty, so the update has no record to replace and must fail rather than
  // insert one.
  EXPECT_THAT(store->updateNotBanned({a, 1}, netAddressKey(a)),
              ErrorText("address 1.2.3.4:17111 is not in the store"));
  EXPECT_THAT(store->updateNotBanned({na("2600::1", 5), 1}, netAddressKey(na("2600::1", 5))),
              ErrorText("address [2600::1]:5 is not in the store"));
  EXPECT_THAT(store->remove(netAddressKey(a)), IsOk()) << "removing a missing key";
  EXPECT_THAT(store->removeBanned(netAddressKey(a)), IsOk());

  // A second ban of an IP keeps the first, whatever its port.
  ASSERT_THAT(store->addBanned({na("1.2.3.4", 1, 100), 0}, netAddressKey(na("1.2.3.4", 1))),
              IsOk());
  ASSERT_THAT(store->addBanned({na("1.2.3.4", 2, 200), 0}, netAddressKey(na("1.2.3.4", 2))),
              IsOk());
  ASSERT_EQ(store->bannedAddresses().size(), 1u);
  EXPECT_EQ(store->bannedAddresses().begin()->second.netAddress.Timestamp.UnixMilliseconds(), 100);
  EXPECT_EQ(store->bannedAddresses().begin()->second.netAddress.Port, 1);
  // Port 9 was not used in either ban, yet the ban goes, since only the IP part of the key counts.
  ASSERT_THAT(store->removeBanned(netAddressKey(na("1.2.3.4", 9))), IsOk());
  EXPECT_TRUE(store->bannedAddresses().empty());
  EXPECT_TRUE(bucketEntries(*tmp.db, *bannedAddressBucket()).empty());

  ASSERT_THAT(store->add({a, 1}, netAddressKey(a)), IsOk());
  ASSERT_THAT(store->add({na("1.2.3.4", 17112), 1}, netAddressKey(na("1.2.3.4", 17112))), IsOk());
  // The ignored address is given in mapped form while the record was added as 1.2.3.4. Port 17112
  // stays in the result, because here the port is part of the key.
  auto without = store->getAllNotBannedNetAddressesWithout({na("::ffff:1.2.3.4", 17111)});
  ASSERT_EQ(without.size(), 1u);
  EXPECT_EQ(without[0].netAddress.Port, 17112);
  ASSERT_THAT(store->remove(netAddressKey(a)), IsOk());
  EXPECT_EQ(bucketEntries(*tmp.db, *notBannedAddressBucket()).size(), 1u);
}

// Pins the contract that the map changes before the write, so a caller that gets an error must
// expect memory to be ahead of the database.
TEST(AddressStoreTest, AFailedWriteIsReturnedWithTheMapChanged) {
  TempLevelDB tmp;
  auto faulty = std::make_shared<FaultyDatabase>(tmp.db);
  auto store = load(faulty);
  ASSERT_NE(store, nullptr);
  const NetAddress a = na("1.2.3.4", 17111);
  struct Case {
    const char* name;
    std::function<util::errors::Result<void>()> change;
    std::function<bool()> mapChanged;
  };
  // The cases run in this order on one store: the update needs the record that the failed add left
  // in the map, and each removal needs what an earlier case put there.
  const Case cases[] = {
      {"add",
       [&] {
         return store->add({a, 1}, netAddressKey(a));
       },
       [&] { return store->notBannedAddresses().contains(netAddressKey(a)); }},
      {"updateNotBanned",
       [&] {
         return store->updateNotBanned({a, 2}, netAddressKey(a));
       },
       [&] { return store->notBannedAddresses().at(netAddressKey(a)).connectionFailedCount == 2; }},
      {"remove", [&] { return store->remove(netAddressKey(a)); },
       [&] { return store->notBannedAddresses().empty(); }},
      {"addBanned",
       [&] {
         return store->addBanned({a, 0}, netAddressKey(a));
       },
       [&] { return store->bannedAddresses().size() == 1; }},
      {"removeBanned", [&] { return store->removeBanned(netAddressKey(a)); },
       [&] { return store->bannedAddresses().empty(); }},
  };
  for (const auto& c : cases) {
    // Armed again for each case, so that the single write each change makes is the one that fails.
    faulty->FailNthWrite(1);
    EXPECT_THAT(c.change(), ErrorIs(kv::testfixtures::ErrInjectedFault())) << c.name;
    EXPECT_TRUE(c.mapChanged()) << c.name;
  }
}

// A database whose cursors cannot be opened.
class noCursorDatabase : public FaultyDatabase {
 public:
  using FaultyDatabase::FaultyDatabase;
  // Both restore steps start by opening a cursor, so refusing it fails the load at its first step.
  util::errors::Result<std::unique_ptr<kv::Cursor>> Cursor(const kv::Bucket&) override {
    return util::errors::Error::New("cursor refused");
  }
};

TEST(AddressStoreTest, ALoadThatCannotReadFails) {
  TempLevelDB tmp;
  auto db = std::make_shared<noCursorDatabase>(tmp.db);
  EXPECT_THAT(addressStore::newAddressStore(db), ErrorText("cursor refused"));
}

// Records too short to hold their fields are skipped; the rest loads.
TEST(AddressStoreTest, ShortRecordsAreSkipped) {
  TempLevelDB tmp;
  const NetAddress good = na("1.2.3.4", 17111, 77);
  const auto goodValue = serializeAddress({good, 2});
  // One byte less than the 34 a record needs, the closest length that must be skipped.
  const Bytes shortValue(goodValue.begin(), goodValue.begin() + 33);
  const auto& known = *notBannedAddressBucket();
  const auto& banned = *bannedAddressBucket();
  ASSERT_THAT(tmp.db->Put(known.Key(notBannedKeySuffix(netAddressKey(good))), goodValue), IsOk());
  ASSERT_THAT(
      tmp.db->Put(known.Key(notBannedKeySuffix(netAddressKey(na("5.6.7.8", 1)))), shortValue),
      IsOk());
  // 17 bytes is one short of IP plus port. The value is valid, so only the key length can cause
  // the skip.
  ASSERT_THAT(tmp.db->Put(known.Key(Bytes(17, 1)), goodValue), IsOk());  // short key
  ASSERT_THAT(tmp.db->Put(known.Key(Bytes{}), Bytes{}), IsOk());
  // Here the key has its full 16 bytes and the value is the short part.
  ASSERT_THAT(tmp.db->Put(banned.Key(Bytes(16, 2)), shortValue), IsOk());
  // A short banned key is padded with zero bytes.
  ASSERT_THAT(tmp.db->Put(banned.Key(Bytes{9}), goodValue), IsOk());
  tmp.Reopen();
  auto store = load(tmp.db);
  ASSERT_NE(store, nullptr);
  // Of the four records planted in this bucket only the complete one loads, and the load itself
  // still succeeds.
  ASSERT_EQ(store->notBannedAddresses().size(), 1u);
  EXPECT_EQ(store->notBannedAddresses().at(netAddressKey(good)).connectionFailedCount, 2u);
  ASSERT_EQ(store->bannedAddresses().size(), 1u);
  ipv6 padded{};
  // The stored suffix was the single byte 9, so the IP it loads under is 9 followed by fifteen
  // zeros.
  padded[0] = 9;
  EXPECT_TRUE(store->bannedAddresses().contains(padded));
}

// The highest failure count, against the maximum over the map after each
// change and after a load where two stored keys fall on one known key.
TEST(AddressStoreTest, HighestFailureCountFollowsEveryChange) {
  TempLevelDB tmp;
  const NetAddress a = na("1.2.3.4", 1);
  const NetAddress b = na("5.6.7.8", 2);
  const auto suffix = notBannedKeySuffix(netAddressKey(a));
  Bytes longer(suffix.begin(), suffix.end());
  // 19 bytes with the same first 18, so on load both stored keys give the key of address a.
  longer.push_back(0);
  ASSERT_THAT(tmp.db->Put(notBannedAddressBucket()->Key(suffix), serializeAddress({a, 3})), IsOk());
  // Sorts after the exact key, so its record is the one kept.
  ASSERT_THAT(tmp.db->Put(notBannedAddressBucket()->Key(longer), serializeAddress({a, 1})), IsOk());
  auto store = load(tmp.db);
  ASSERT_NE(store, nullptr);
  // Recomputes the maximum by a full scan, independently of the histogram, and gives nothing for
  // an empty map just as the store does.
  const auto oracle = [&]() -> std::optional<std::uint64_t> {
    std::optional<std::uint64_t> highest;
    for (const auto& [key, record] : store->notBannedAddresses()) {
      highest = std::max(highest.value_or(0), record.connectionFailedCount);
    }
    return highest;
  };
  // The record with count 3 was replaced during the load. A result of 3 would mean its count had
  // stayed in the histogram.
  EXPECT_EQ(store->highestFailureCount(), std::optional<std::uint64_t>(1));
  // Starting from a at 1, the highest count after each step is 2, 2, 3, 2, 0, 0 and then nothing.
  // The second removal of b shows that a missing key leaves the histogram alone.
  const std::function<util::errors::Result<void>()> steps[] = {
      [&] {
        return store->add({b, 2}, netAddressKey(b));
      },
      [&] {
        return store->add({b, 0}, netAddressKey(b));
      },  // known: kept at 2
      [&] {
        return store->updateNotBanned({a, 3}, netAddressKey(a));
      },
      [&] {
        return store->updateNotBanned({a, 0}, netAddressKey(a));
      },
      [&] { return store->remove(netAddressKey(b)); },
      [&] { return store->remove(netAddressKey(b)); },
      [&] { return store->remove(netAddressKey(a)); },
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    ASSERT_THAT(steps[i](), IsOk()) << i;
    EXPECT_EQ(store->highestFailureCount(), oracle()) << "after step " << i;
  }
  EXPECT_EQ(store->highestFailureCount(), std::nullopt);
}

}  // namespace
}  // namespace infrastructure::network::addressmanager
