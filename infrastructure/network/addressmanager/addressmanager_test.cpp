/*
 * Runs the address book through its public methods on a temporary LevelDB and compares the answers
 * with the raw records on disk. The manager writes through a wrapper that can be told to fail a
 * chosen write, while the checks read the database beneath it directly, so a planned fault does
 * not touch them. Time comes from a clock moved by hand, which puts a ban exactly at or one
 * millisecond past its end. Reopening the database in mid-test shows whether a change was stored
 * or lived in memory only.
 */
#include "infrastructure/network/addressmanager/addressmanager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "domain/dagconfig/params.h"
#include "infrastructure/db/database/testfixtures/testfixtures.h"
#include "infrastructure/network/addressmanager/test_support.h"
#include "util/testutil/result_matchers.h"

namespace infrastructure::network::addressmanager {
namespace {

namespace kv = db::database;
using kv::testfixtures::FaultyDatabase;
using kv::testfixtures::TempLevelDB;
using testing::UnorderedElementsAre;
using testsupport::ip;
using testsupport::na;
using util::testutil::ErrorIs;
using util::testutil::ErrorText;
using util::testutil::HasValue;
using util::testutil::IsOk;

// Milliseconds. The clock starts here and the bans whose age matters are stamped with it, so such
// a ban is as old as the clock has been moved.
constexpr std::int64_t kStart = 1'700'000'000'000;

// The manager is declared last and so destroyed first, while the wrapper, the database and the
// clock it uses still exist. Tests that need a fresh book build a new fixture rather than emptying
// an old one.
struct managerFixture {
  TempLevelDB tmp;
  std::shared_ptr<FaultyDatabase> db = std::make_shared<FaultyDatabase>(tmp.db);
  std::shared_ptr<util::mstime::ManualClock> clock =
      std::make_shared<util::mstime::ManualClock>(kStart);
  Config cfg = testsupport::quietConfig();
  std::unique_ptr<AddressManager> am;

  explicit managerFixture(bool acceptUnroutable = false) {
    cfg.AcceptUnroutable = acceptUnroutable;
    open();
  }
  void open() {
    auto built = New(cfg, db, testsupport::quietEnvironment(clock));
    if (!built) {
      ADD_FAILURE() << built.error().Message();
      return;
    }
    am = std::move(*built);
  }
  // Closes the database, opens it again and builds a new manager over it.
  void reopen() {
    // The old manager goes first so that nothing uses the database while it is closed. The wrapper
    // is then made anew around the reopened database, and the new manager knows only what was
    // stored.
    am.reset();
    tmp.Reopen();
    db = std::make_shared<FaultyDatabase>(tmp.db);
    open();
  }
  // The failure count stored in the bucket, or -1 when the address is not
  // stored.
  int storedCount(const NetAddress& a) {
    // Reads tmp.db rather than db, past the fault wrapper. The key is built from the same helpers
    // for every form of an IP, so a mapped IPv4 address finds the record of the plain one.
    auto value = tmp.db->Get(notBannedAddressBucket()->Key(notBannedKeySuffix(netAddressKey(a))));
    if (!value) return -1;
    // Only one byte of the value is read. That serves the counts of 0 to 3 expected here; the test
    // that stores larger counts looks only for -1 afterwards.
    return (*value)[26];
  }
  bool storedBan(const NetAddress& a) {
    // The key is the IP alone, so the port passed in makes no difference. A failed read counts as
    // no ban.
    auto has = tmp.db->Has(bannedAddressBucket()->Key(netAddressKey(a).address));
    return has && *has;
  }
  std::vector<std::string> known() const {
    std::vector<std::string> out;
    // The book lists its addresses in no fixed order; sorting the texts lets a test compare the
    // whole list with a literal one.
    for (const auto& a : am->Addresses()) out.push_back(a.String());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// A distinct public IPv4 address per number.
NetAddress publicAddress(int n, std::uint16_t port = 17111) {
  // The low 24 bits of n become the last three bytes: 99999 is 0x01869F and gives 20.1.134.159.
  // Numbers from 0 to 16777215 therefore never collide.
  return app::appmessage::NewNetAddressTimestamp(
      util::mstime::UnixMilliseconds(kStart),
      {20, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
       static_cast<std::uint8_t>(n)},
      port);
}

TEST(AddressManagerTest, OnlyRoutableAddressesAreAdded) {
  struct Case {
    NetAddress address;
    bool acceptUnroutable;
    bool added;
  };
  const Case cases[] = {
      {na("5.6.7.8", 17111), false, true},
      {na("2600::1", 17111), false, true},
      {na("10.0.0.1", 17111), false, false},
      {na("10.0.0.1", 17111), true, true},
      {na("127.0.0.1", 17111), true, false},
      {na("fe80::1", 17111), false, false},
      {NetAddress{util::mstime::UnixMilliseconds(1), {1, 2, 3, 4, 5, 6, 7}, 1}, true, false},
      {NetAddress{util::mstime::UnixMilliseconds(1), {}, 1}, true, false},
      // Any port and time are kept as numbers.
      {na("5.6.7.8", 0, -1), false, true},
      {na("5.6.7.8", 65535, INT64_MAX), false, true},
  };
  for (const auto& c : cases) {
    managerFixture f(c.acceptUnroutable);
    ASSERT_THAT(f.am->AddAddresses({c.address}), IsOk()) << c.address.String();
    EXPECT_EQ(f.am->Addresses().size(), c.added ? 1u : 0u) << c.address.String();
    EXPECT_EQ(f.storedCount(c.address), c.added ? 1 : -1) << c.address.String();
  }
}

TEST(AddressManagerTest, AKnownAddressKeepsItsRecord) {
  managerFixture f;
  const NetAddress a = na("5.6.7.8", 17111, 10);
  ASSERT_THAT(f.am->AddAddresses({a}), IsOk());
  ASSERT_THAT(f.am->MarkConnectionFailure(a), IsOk());
  ASSERT_EQ(f.storedCount(a), 2);
  // The same address in its IPv4-mapped form and with a later time. It has the same key, so
  // neither the count of 2 goes back to 1 nor the time stamp moves from 10 to 20.
  ASSERT_THAT(f.am->AddAddresses({na("::ffff:5.6.7.8", 17111, 20)}), IsOk());
  EXPECT_EQ(f.storedCount(a), 2);
  ASSERT_EQ(f.am->Addresses().size(), 1u);
  EXPECT_EQ(f.am->Addresses()[0].Timestamp.UnixMilliseconds(), 10);
}

TEST(AddressManagerTest, TheHighestCountIsEvictedPastTheLimit) {
  managerFixture f;
  std::vector<NetAddress> batch;
  for (int i = 0; i < static_cast<int>(kMaxAddresses); ++i) batch.push_back(publicAddress(i));
  ASSERT_THAT(f.am->AddAddresses(batch), IsOk());
  ASSERT_EQ(f.am->Addresses().size(), kMaxAddresses);
  const NetAddress worst = publicAddress(1234);
  // The whole batch stands at 1; two failures bring this address to 3, the highest count an
  // address can reach and still be kept. That makes it the one clear choice for eviction.
  ASSERT_THAT(f.am->MarkConnectionFailure(worst), IsOk());
  ASSERT_THAT(f.am->MarkConnectionFailure(worst), IsOk());
  ASSERT_EQ(f.storedCount(worst), 3);

  const NetAddress fresh = publicAddress(99999);
  ASSERT_THAT(f.am->AddAddresses({fresh}), IsOk());
  EXPECT_EQ(f.am->Addresses().size(), kMaxAddresses);
  EXPECT_EQ(f.storedCount(worst), -1);
  EXPECT_EQ(f.storedCount(fresh), 1);
  f.reopen();
  EXPECT_EQ(f.am->Addresses().size(), kMaxAddresses);

  // An add whose write fails leaves one address too many; the next add
  // brings the book back to the limit.
  f.db->FailNthWrite(1);
  EXPECT_THAT(f.am->AddAddresses({publicAddress(100000)}),
              ErrorIs(kv::testfixtures::ErrInjectedFault()));
  EXPECT_EQ(f.am->Addresses().size(), kMaxAddresses + 1);
  // This add takes the book from 4097 to 4098, so two addresses have to go, not one.
  ASSERT_THAT(f.am->AddAddresses({publicAddress(100001)}), IsOk());
  EXPECT_EQ(f.am->Addresses().size(), kMaxAddresses);
  f.reopen();
  // At most the limit, not exactly: the address whose write failed exists in memory only. If it
  // survived the eviction, the database holds one record fewer than the book did.
  EXPECT_LE(f.am->Addresses().size(), kMaxAddresses);
}

TEST(AddressManagerTest, RepeatedFailuresForgetAnAddress) {
  struct Case {
    const char* name;
    bool connectedOnce;
    int failuresKept;  // failures in a row that leave it known
  };
  // A new address starts at 1, so two failures bring it to 3 and the third, reaching 4, removes
  // it. A successful connection sets the count to 0, which buys one failure more.
  const Case cases[] = {{"new", false, 2}, {"connected once", true, 3}};
  for (const auto& c : cases) {
    managerFixture f;
    const NetAddress a = na("5.6.7.8", 17111);
    ASSERT_THAT(f.am->AddAddresses({a}), IsOk());
    if (c.connectedOnce) {
      ASSERT_THAT(f.am->MarkConnectionSuccess(a), IsOk());
      EXPECT_EQ(f.storedCount(a), 0) << c.name;
    }
    for (int i = 0; i < c.failuresKept; ++i) ASSERT_THAT(f.am->MarkConnectionFailure(a), IsOk());
    EXPECT_EQ(f.am->Addresses().size(), 1u) << c.name;
    EXPECT_EQ(f.storedCount(a), 3) << c.name;
    ASSERT_THAT(f.am->MarkConnectionFailure(a), IsOk());
    EXPECT_TRUE(f.am->Addresses().empty()) << c.name;
    EXPECT_EQ(f.storedCount(a), -1) << c.name;
  }
}

// Counts past the limit come only from a damaged database: such an address
// can still be drawn, and its next failure forgets it.
TEST(AddressManagerTest, ADamagedFailureCountIsForgottenAtTheNextFailure) {
  // The limit itself, a value far above it, and the largest one, where adding 1 before comparing
  // would wrap to 0 and turn the worst address into the best.
  for (std::uint64_t count : {std::uint64_t{4}, std::uint64_t{1000}, UINT64_MAX}) {
    managerFixture f;
    const NetAddress a = na("5.6.7.8", 17111);
    // Written straight into the database, because a running manager drops an address at 4 and
    // would not store such a count. The reopen then loads it.
    ASSERT_THAT(f.tmp.db->Put(notBannedAddressBucket()->Key(notBannedKeySuffix(netAddressKey(a))),
                              serializeAddress({a, count})),
                IsOk());
    f.reopen();
    ASSERT_EQ(f.am->RandomAddresses(8, {}).size(), 1u) << count;
    ASSERT_THAT(f.am->MarkConnectionFailure(a), IsOk());
    EXPECT_TRUE(f.am->Addresses().empty()) << count;
    EXPECT_EQ(f.storedCount(a), -1) << count;
  }
}

TEST(AddressManagerTest, MarkingAnUnknownAddressFails) {
  managerFixture f;
  const NetAddress a = na("2600::1", 17111);
  // Both methods give the same text, and neither wraps ErrAddressNotFound as IsBanned and Unban
  // do, so callers cannot test for this error that way.
  for (const auto& result : {f.am->MarkConnectionFailure(a), f.am->MarkConnectionSuccess(a)}) {
    EXPECT_THAT(result,
                ErrorText("address [2600::1]:17111 is not registered with the address manager"));
    EXPECT_FALSE(result.error().Is(ErrAddressNotFound()));
  }
}

TEST(AddressManagerTest, RandomAddresses) {
  managerFixture f;
  const std::vector<NetAddress> three{na("5.6.7.8", 1), na("5.6.7.8", 2), na("2600::1", 1)};
  ASSERT_THAT(f.am->AddAddresses(three), IsOk());
  // Gives the IP and the port together, so two ports of one IP count as different addresses.
  auto ports = [](const std::vector<NetAddress>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.String());
    return out;
  };
  EXPECT_THAT(ports(f.am->RandomAddresses(8, {})),
              UnorderedElementsAre("5.6.7.8:1", "5.6.7.8:2", "[2600::1]:1"));
  // Only the number is checked, since which two are drawn depends on the seed. When every known
  // address is an exception, the draw ends with an empty list.
  EXPECT_EQ(f.am->RandomAddresses(2, {}).size(), 2u);
  EXPECT_TRUE(f.am->RandomAddresses(0, {}).empty());
  EXPECT_TRUE(f.am->RandomAddresses(8, three).empty());
  // Exceptions match by IP and port, whatever form the IP is held in.
  EXPECT_THAT(ports(f.am->RandomAddresses(8, {na("::ffff:5.6.7.8", 1), na("2600::1", 2)})),
              UnorderedElementsAre("5.6.7.8:2", "[2600::1]:1"));
}

TEST(AddressManagerTest, BansCoverEveryPortAndLapseAfterADay) {
  managerFixture f;
  ASSERT_THAT(f.am->AddAddresses({na("1.2.3.4", 17111), na("1.2.3.4", 17112),
                                  na("::ffff:1.2.3.4", 17113), na("5.6.7.8", 17111)}),
              IsOk());
  // The port is 0, yet all three ports of the IP go, including the one added in mapped form. The
  // ban time is taken from this address's time stamp and not from the clock.
  ASSERT_THAT(f.am->Ban(na("1.2.3.4", 0, kStart)), IsOk());
  EXPECT_EQ(f.known(), (std::vector<std::string>{"5.6.7.8:17111"}));
  EXPECT_EQ(f.storedCount(na("1.2.3.4", 17111)), -1);
  ASSERT_EQ(f.am->BannedAddresses().size(), 1u);
  EXPECT_EQ(f.am->BannedAddresses()[0].Timestamp.UnixMilliseconds(), kStart);
  EXPECT_EQ(f.am->BannedAddresses()[0].Port, 0);

  // A second ban an hour later keeps the first time.
  f.clock->Set(kStart + 3'600'000);
  // If the later time were taken, repeated bans would keep pushing the end back; the 24 hours run
  // from the first one.
  ASSERT_THAT(f.am->Ban(na("1.2.3.4", 17111, kStart + 3'600'000)), IsOk());
  EXPECT_EQ(f.am->BannedAddresses()[0].Timestamp.UnixMilliseconds(), kStart);

  for (int port : {0, 1, 17111}) {
    EXPECT_THAT(f.am->IsBanned(na("1.2.3.4", static_cast<std::uint16_t>(port))), HasValue(true))
        << port;
  }
  EXPECT_THAT(f.am->IsBanned(na("5.6.7.8", 17111)), HasValue(false));

  // Still banned at exactly 24 hours, also across a restart.
  f.reopen();
  // The age is now exactly 86400000 ms, and a ban lapses only when it is older than that.
  f.clock->Set(kStart + kBanDurationMilliseconds);
  EXPECT_THAT(f.am->IsBanned(na("::ffff:1.2.3.4", 9)), HasValue(true));
  EXPECT_TRUE(f.storedBan(na("1.2.3.4", 0)));

  // Lapsing is lazy: the list still shows the ban until IsBanned asks.
  f.clock->Set(kStart + kBanDurationMilliseconds + 1);
  EXPECT_EQ(f.am->BannedAddresses().size(), 1u);
  // The ban is lifted first, and banning had already forgotten the IP's addresses. It is thus
  // neither banned nor known, which gives the error and not false.
  EXPECT_THAT(f.am->IsBanned(na("1.2.3.4", 17111)), ErrorIs(ErrAddressNotFound()));
  EXPECT_TRUE(f.am->BannedAddresses().empty());
  EXPECT_FALSE(f.storedBan(na("1.2.3.4", 0)));
  f.reopen();
  EXPECT_TRUE(f.am->BannedAddresses().empty());
}

TEST(AddressManagerTest, ABannedIPIsNotAddedBack) {
  managerFixture f;
  ASSERT_THAT(f.am->Ban(na("1.2.3.4", 0, kStart)), IsOk());
  ASSERT_THAT(f.am->AddAddresses({na("1.2.3.4", 17111), na("5.6.7.8", 17111)}), IsOk());
  EXPECT_EQ(f.known(), (std::vector<std::string>{"5.6.7.8:17111"}));
  // Once the ban has lapsed the address is welcome again, and the ban goes.
  f.clock->Set(kStart + kBanDurationMilliseconds + 1);
  // No IsBanned call comes before this; adding the address checks the age of the ban by itself.
  ASSERT_THAT(f.am->AddAddresses({na("1.2.3.4", 17111)}), IsOk());
  EXPECT_EQ(f.known(), (std::vector<std::string>{"1.2.3.4:17111", "5.6.7.8:17111"}));
  EXPECT_TRUE(f.am->BannedAddresses().empty());
  EXPECT_FALSE(f.storedBan(na("1.2.3.4", 0)));
}

TEST(AddressManagerTest, UnbanAndUnknownAddresses) {
  managerFixture f;
  const auto unban = f.am->Unban(na("1.2.3.4", 0));
  EXPECT_THAT(unban, ErrorText("address 1.2.3.4:0 is not registered with the address manager as "
                               "banned: address not found"));
  EXPECT_THAT(unban, ErrorIs(ErrAddressNotFound()));
  const auto unknown = f.am->IsBanned(na("1.2.3.4", 17111));
  EXPECT_THAT(unknown, ErrorText("address 1.2.3.4:17111 is not registered with the address "
                                 "manager: address not found"));
  EXPECT_THAT(unknown, ErrorIs(ErrAddressNotFound()));

  ASSERT_THAT(f.am->Ban(na("1.2.3.4", 0)), IsOk());
  // Another form of the IP and another port still lift the ban, as bans are looked up by IP alone.
  ASSERT_THAT(f.am->Unban(na("::ffff:1.2.3.4", 5)), IsOk());
  EXPECT_TRUE(f.am->BannedAddresses().empty());
  EXPECT_FALSE(f.storedBan(na("1.2.3.4", 0)));
}

TEST(AddressManagerTest, StoreErrorsReachTheCaller) {
  struct Case {
    const char* name;
    std::function<util::errors::Result<void>(AddressManager&)> call;
  };
  const Case cases[] = {
      {"AddAddresses", [](AddressManager& am) { return am.AddAddresses({na("9.9.9.9", 1)}); }},
      {"MarkConnectionFailure",
       [](AddressManager& am) { return am.MarkConnectionFailure(na("5.6.7.8", 1)); }},
      {"MarkConnectionSuccess",
       [](AddressManager& am) { return am.MarkConnectionSuccess(na("5.6.7.8", 1)); }},
      {"Ban", [](AddressManager& am) { return am.Ban(na("5.6.7.8", 0)); }},
      {"Unban", [](AddressManager& am) { return am.Unban(na("1.2.3.4", 0)); }},
      {"IsBanned",
       [](AddressManager& am) -> util::errors::Result<void> {
         // Turns the yes-or-no answer into a plain result so that this call fits the table; only
         // the error matters here.
         auto banned = am.IsBanned(na("1.2.3.4", 0));
         if (!banned) return banned.error();
         return util::errors::Ok();
       }},
  };
  for (const auto& c : cases) {
    // One known address and one banned IP give each call something to write; a call that fails
    // earlier, on an unknown address, would never meet the fault.
    managerFixture f;
    ASSERT_THAT(f.am->AddAddresses({na("5.6.7.8", 1)}), IsOk());
    ASSERT_THAT(f.am->Ban(na("1.2.3.4", 0, kStart)), IsOk());
    f.clock->Set(kStart + kBanDurationMilliseconds + 1);  // so IsBanned writes
    // Armed after the setup, so that the first write counted belongs to the call under test.
    f.db->FailNthWrite(1);
    EXPECT_THAT(c.call(*f.am), ErrorIs(kv::testfixtures::ErrInjectedFault())) << c.name;
  }

  // The first error ends the list: the addresses after it are not added.
  managerFixture f;
  f.db->FailNthWrite(2);
  EXPECT_THAT(f.am->AddAddresses({na("5.6.7.8", 1), na("5.6.7.8", 2), na("5.6.7.8", 3)}),
              ErrorIs(kv::testfixtures::ErrInjectedFault()));
  // The second address is listed although its write failed, because the book in memory changes
  // before the database does. The third was never tried.
  EXPECT_EQ(f.known(), (std::vector<std::string>{"5.6.7.8:1", "5.6.7.8:2"}));
}

TEST(AddressManagerTest, ConstructionFailsOnTheFirstError) {
  TempLevelDB tmp;
  auto clock = std::make_shared<util::mstime::ManualClock>(kStart);
  Config cfg = testsupport::quietConfig();
  // The external IP names no port, so New has to parse DefaultPort, and the parse error comes back
  // without added text.
  cfg.ExternalIPs = {"5.6.7.8"};
  cfg.DefaultPort = "";
  EXPECT_THAT(New(cfg, tmp.db, testsupport::quietEnvironment(clock)),
              ErrorText("parsing \"\": invalid syntax"));
}

TEST(AddressManagerTest, BestLocalAddressComesFromTheLocalTable) {
  TempLevelDB tmp;
  auto clock = std::make_shared<util::mstime::ManualClock>(kStart);
  Config cfg = testsupport::quietConfig();
  cfg.ExternalIPs = {"5.6.7.8:17111", "[2600::1]:17111"};
  auto am = New(cfg, tmp.db, testsupport::quietEnvironment(clock));
  ASSERT_THAT(am, IsOk());
  EXPECT_EQ((*am)->BestLocalAddress(na("1.2.3.4", 1)).String(), "5.6.7.8:17111");
  EXPECT_EQ((*am)->BestLocalAddress(na("2600::5", 1)).String(), "[2600::1]:17111");
  // 2001::5 lies in the Teredo range 2001::/32, IPv6 tunnelled over IPv4, and is offered the IPv4
  // address although an IPv6 one is configured.
  EXPECT_EQ((*am)->BestLocalAddress(na("2001::5", 1)).String(), "5.6.7.8:17111");
}

TEST(AddressManagerTest, ConfigFromTheNodeConfiguration) {
  struct Case {
    domain::dagconfig::Params& params;
    bool acceptUnroutable;
  };
  const Case cases[] = {{domain::dagconfig::MainnetParams(), false},
                        {domain::dagconfig::DevnetParams(), true}};
  for (const auto& c : cases) {
    config::Config node;
    node.Flags = std::make_shared<config::Flags>(config::defaultFlags("/nonexistent"));
    node.Flags->NetworkFlags.ActiveNetParams = &c.params;
    node.Flags->ExternalIPs = {"5.6.7.8"};
    node.Flags->Listeners = {":" + c.params.DefaultPort, "[::1]:1"};
    node.Lookup = [](std::string_view) -> util::errors::Result<std::vector<std::string>> {
      return std::vector<std::string>{"9.9.9.9"};
    };
    const Config cfg = NewConfig(node);
    EXPECT_EQ(cfg.AcceptUnroutable, c.acceptUnroutable) << c.params.Name;
    EXPECT_EQ(cfg.DefaultPort, c.params.DefaultPort);
    EXPECT_EQ(cfg.ExternalIPs, node.Flags->ExternalIPs);
    EXPECT_EQ(cfg.Listeners, node.Flags->Listeners);
    ASSERT_TRUE(cfg.Lookup);
    EXPECT_THAT(cfg.Lookup("x"), HasValue(std::vector<std::string>{"9.9.9.9"}));
  }
}

}  // namespace
}  // namespace infrastructure::network::addressmanager
