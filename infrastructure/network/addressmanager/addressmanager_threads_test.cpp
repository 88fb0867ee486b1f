// Many tasks at once on one address book, as the connection manager, the
// handshakes, the address exchange and the RPC handlers use it. Run under
// ThreadSanitizer as well.

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "infrastructure/db/database/testfixtures/testfixtures.h"
#include "infrastructure/network/addressmanager/addressmanager.h"
#include "infrastructure/network/addressmanager/test_support.h"
#include "util/testutil/result_matchers.h"

namespace infrastructure::network::addressmanager {
namespace {

using db::database::testfixtures::TempLevelDB;
using testsupport::na;
using util::testutil::IsOk;

NetAddress threadAddress(int thread, int n) {
  return app::appmessage::NewNetAddressTimestamp(
      util::mstime::UnixMilliseconds(1000),
      {30, static_cast<std::uint8_t>(thread), static_cast<std::uint8_t>(n % 64), 1},
      static_cast<std::uint16_t>(17000 + n % 7));
}

TEST(AddressManagerThreadsTest, AddsDrawsAndBansFromEightTasks) {
  TempLevelDB tmp;
  auto clock = std::make_shared<util::mstime::ManualClock>(1'000'000);
  Config cfg = testsupport::quietConfig();
  cfg.ExternalIPs = {"5.6.7.8", "[2600::1]:1"};
  auto built = New(cfg, tmp.db, testsupport::quietEnvironment(clock));
  ASSERT_THAT(built, IsOk());
  AddressManager& am = **built;

  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&am, &clock, t] {
      for (int i = 0; i < kRounds; ++i) {
        const NetAddress mine = threadAddress(t, i);
        // The neighbour's addresses, so that tasks meet on the same records.
        const NetAddress theirs = threadAddress((t + 1) % kThreads, i);
        (void)am.AddAddresses({mine, theirs});
        (void)am.MarkConnectionFailure(theirs);
        if (i % 3 == 0) (void)am.MarkConnectionSuccess(mine);
        auto drawn = am.RandomAddresses(8, {mine});
        for (const auto& a : drawn) {
          if (netAddressKey(a) == netAddressKey(mine)) ADD_FAILURE() << "drew an exception";
        }
        if (i % 10 == 0) (void)am.Ban(theirs);
        (void)am.IsBanned(mine);
        if (i % 25 == 0) (void)am.Unban(theirs);
        (void)am.Addresses();
        (void)am.BannedAddresses();
        (void)am.BestLocalAddress(mine);
        if (t == 0 && i % 50 == 0) clock->Advance(util::mstime::Duration(std::chrono::hours(5)));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  // No known address of a banned IP, none twice, never more than the limit.
  std::set<ipv6> banned;
  for (const auto& b : am.BannedAddresses()) banned.insert(ipv6Of(b.IP));
  std::set<std::pair<ipv6, std::uint16_t>> seen;
  const auto known = am.Addresses();
  EXPECT_LE(known.size(), kMaxAddresses);
  for (const auto& a : known) {
    EXPECT_FALSE(banned.contains(ipv6Of(a.IP))) << a.String();
    EXPECT_TRUE(seen.insert({ipv6Of(a.IP), a.Port}).second) << a.String();
  }

  // The database holds what the book held.
  const auto bannedCount = am.BannedAddresses().size();
  built = util::errors::Error::New("closed");
  tmp.Reopen();
  auto reopened = New(cfg, tmp.db, testsupport::quietEnvironment(clock));
  ASSERT_THAT(reopened, IsOk());
  EXPECT_EQ((*reopened)->Addresses().size(), known.size());
  EXPECT_EQ((*reopened)->BannedAddresses().size(), bannedCount);
}

}  // namespace
}  // namespace infrastructure::network::addressmanager
