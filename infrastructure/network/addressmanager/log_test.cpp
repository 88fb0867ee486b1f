// The lines the address book logs. The process-wide log runs once per
// process, so this test owns the process it runs in (ctest starts one per
// test).

#include "infrastructure/network/addressmanager/log.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "infrastructure/db/database/testfixtures/testfixtures.h"
#include "infrastructure/logger/logger.h"
#include "infrastructure/logger/testfixtures/capture_writer.h"
#include "infrastructure/network/addressmanager/addressmanager.h"
#include "infrastructure/network/addressmanager/test_support.h"
#include "util/testutil/result_matchers.h"

namespace infrastructure::network::addressmanager {
namespace {

namespace logger = infrastructure::logger;
using db::database::testfixtures::TempLevelDB;
using infrastructure::logger::testfixtures::CaptureWriter;
using testing::Contains;
using testsupport::na;
using util::testutil::IsOk;

// Captures log lines in a shared vector while it drives the address book through bad records, bad
// external IPs and bad listeners, then compares the captured text at the end. The expected lines
// therefore depend on the order of the steps above them.
TEST(AddressManagerLogTest, LinesOfLoadingAndOfTheLocalTable) {
  // Survives between runs in one process, so a repeated run is skipped instead of starting the log
  // a second time.
  static bool ran = false;
  if (ran) GTEST_SKIP() << "the process-wide log runs once per process";
  ran = true;
  auto lines = std::make_shared<std::vector<std::string>>();
  auto& backend = logger::BackendLog();
  ASSERT_TRUE(backend.AddLogWriter(std::make_unique<CaptureWriter>(lines), logger::LevelDebug));
  ASSERT_TRUE(backend.Run());
  // The writer and the logger have a level each; both are set to debug because one of the expected
  // lines is a [DBG] line.
  Log().SetLevel(logger::LevelDebug);

  auto clock = std::make_shared<util::mstime::ManualClock>(1'000'000);
  const auto env = testsupport::quietEnvironment(clock);

  // A store with one good and one short record, loaded again.
  TempLevelDB tmp;
  const NetAddress good = na("5.6.7.8", 17111);
  // The 1 is the record's count of failed connections. Three more failures below bring it to 4,
  // the number in the expected removal line.
  const auto goodValue = serializeAddress({good, 1});
  // A well-formed key whose value is cut to 20 bytes, so the length check of the value is what
  // rejects it.
  const auto shortKey =
      notBannedAddressBucket()->Key(notBannedKeySuffix(netAddressKey(na("5.6.7.9", 1))));
  ASSERT_THAT(tmp.db->Put(notBannedAddressBucket()->Key(notBannedKeySuffix(netAddressKey(good))),
                          goodValue),
              IsOk());
  ASSERT_THAT(
      tmp.db->Put(shortKey, std::vector<std::uint8_t>(goodValue.begin(), goodValue.begin() + 20)),
      IsOk());
  // The opposite case: a complete value under a key with 3 bytes after the bucket, so the key's
  // length is what rejects it.
  const auto shortSuffix = notBannedAddressBucket()->Key(std::vector<std::uint8_t>(3, 7));
  ASSERT_THAT(tmp.db->Put(shortSuffix, goodValue), IsOk());
  tmp.Reopen();
  {
    // Loading keeps the good record and skips the two short ones, hence "Loaded 1 addresses". The
    // failures then remove the good one, so the later calls of New on this store find 0. The inner
    // scope ends this address manager before the next one opens the same store.
    auto am = New(testsupport::quietConfig(), tmp.db, env);
    ASSERT_THAT(am, IsOk());
    // A known address failing its way out.
    for (int i = 0; i < 3; ++i) ASSERT_THAT((*am)->MarkConnectionFailure(good), IsOk());
  }

  // External IPs that are skipped.
  Config external = testsupport::quietConfig();
  // One entry for each way to be skipped: an IP that is not routable, a port that is not a number,
  // and a host the lookup does not find. New still succeeds.
  external.ExternalIPs = {"203.0.113.7", "198.51.100.1:abc", "nosuch.example"};
  ASSERT_THAT(New(external, tmp.db, env), IsOk());
  // Unlike a bad entry in the list, a default port that does not parse makes New fail, and it is
  // logged as an error too.
  external.DefaultPort = "x";
  EXPECT_THAT(New(external, tmp.db, env),
              util::testutil::ErrorText("parsing \"x\": invalid syntax"));

  // A listener on a taken port, and a bound address whose interfaces cannot
  // be listed.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Zero-initialised, so the port is 0 and the kernel picks a free one; getsockname below reads
  // back which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The socket stays open and listening until after New, so the address book's own bind to this
  // port must fail.
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  Config listening = testsupport::quietConfig();
  // The second listener can be bound, but its address is unspecified, so the interfaces have to be
  // listed, and that fails in the environment below.
  listening.Listeners = {taken, "0.0.0.0:0"};
  auto failingInterfaces = env;
  failingInterfaces.InterfaceAddrs = []() -> util::errors::Result<std::vector<std::string>> {
    return util::errors::Error::New("getifaddrs: denied");
  };
  // Neither listener gives an address, yet New succeeds: both are skipped with a warning.
  ASSERT_THAT(New(listening, tmp.db, failingInterfaces), IsOk());
  ::close(fd);

  // Closed before the vector is read, so that no line is added while the loop below goes through
  // it.
  backend.Close();
  Log().SetLevel(logger::LevelOff);

  std::vector<std::string> bodies;
  // Cuts the 24 characters in front of the level tag, which differ from run to run. substr throws
  // for a line shorter than that.
  for (const auto& line : *lines) bodies.push_back(line.substr(24));
  EXPECT_THAT(bodies, Contains("[WRN] ADXR: Skipping the stored address under key " +
                               shortKey.String() + ": its value has 20 bytes instead of 34\n"));
  EXPECT_THAT(bodies,
              Contains("[WRN] ADXR: Skipping the stored address under key " + shortSuffix.String() +
                       ": its key has 3 bytes after the bucket instead of 18\n"));
  EXPECT_THAT(bodies, Contains("[INF] ADXR: Loaded 1 addresses and 0 banned addresses\n"));
  EXPECT_THAT(bodies, Contains("[DBG] ADXR: Address 5.6.7.8:17111 has failed 4 connection "
                               "attempts - removing from address manager\n"));
  EXPECT_THAT(bodies, Contains("[INF] ADXR: Loaded 0 addresses and 0 banned addresses\n"));
  EXPECT_THAT(bodies, Contains("[WRN] ADXR: Skipping specified external IP: address 203.0.113.7 "
                               "is not routable\n"));
  EXPECT_THAT(bodies, Contains("[WRN] ADXR: Can not parse port from 198.51.100.1:abc for "
                               "externalip: parsing \"abc\": invalid syntax\n"));
  EXPECT_THAT(bodies, Contains("[WRN] ADXR: Not adding nosuch.example as externalip: lookup "
                               "nosuch.example: no such host\n"));
  EXPECT_THAT(bodies, Contains("[ERR] ADXR: Can not parse default port x for active DAG: parsing "
                               "\"x\": invalid syntax\n"));
  EXPECT_THAT(bodies, Contains("[WRN] ADXR: Can't listen on " + taken + ": listen tcp4 " + taken +
                               ": bind: Address already in use\n"));
  // A pattern rather than a fixed text, because the kernel chose the port.
  EXPECT_THAT(bodies, Contains(testing::MatchesRegex(
                          "\\[WRN\\] ADXR: Skipping bound address 0\\.0\\.0\\.0:[0-9]+: "
                          "getifaddrs: denied\n")));
}

}  // namespace
}  // namespace infrastructure::network::addressmanager
