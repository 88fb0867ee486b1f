// Seeding through a fake lookup and against a test seeder on 127.0.0.1. The
// tasks run on their own, so every check waits, with a deadline, for the
// callback or for the task's last log line.

#include "infrastructure/network/dnsseed/dnsseed.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "infrastructure/logger/backend.h"
#include "infrastructure/logger/logger.h"
#include "infrastructure/network/dnsseed/log.h"
#include "peer_service.grpc.pb.h"
#include "util/network/network.h"
#include "util/sync/oneshot.h"
#include "util/sync/sync.h"
#include "util/testutil/process.h"

namespace infrastructure::network::dnsseed {
namespace {

using app::appmessage::NetAddress;
using testing::ElementsAre;

// A whole number of seconds, which the check for whole-second ages in expectSeeded relies on.
constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kDayMs = 24 * 60 * 60 * 1000;
// An upper limit, not a fixed pause: a check that succeeds returns within a few milliseconds of
// its condition coming true.
constexpr auto kWait = std::chrono::seconds(10);

// Polls the predicate on the test's own thread, so the predicate must do its own locking against
// the tasks.
template <typename F>
bool eventually(F pred) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last try, for a change that came during the final sleep.
  return pred();
}

// Every delivery and every name looked up, from any task.
struct recorder {
  util::sync::Mutex mu;
  std::vector<std::vector<NetAddress>> deliveries QEL_GUARDED_BY(mu);
  std::vector<std::string> names QEL_GUARDED_BY(mu);

  // Returns a copy made under the lock, so a test can go through it while tasks still append.
  std::vector<std::vector<NetAddress>> Deliveries() QEL_REQUIRES(!mu) {
    util::sync::MutexLock lock(&mu);
    return deliveries;
  }
  std::vector<std::string> Names() QEL_REQUIRES(!mu) {
    util::sync::MutexLock lock(&mu);
    return names;
  }
};

// The callback holds a shared pointer, so a task that finishes after its test has returned still
// has a live recorder to write to.
OnSeed onSeedOf(const std::shared_ptr<recorder>& r) {
  return [r](const std::vector<NetAddress>& addresses) {
    util::sync::MutexLock lock(&r->mu);
    r->deliveries.push_back(addresses);
  };
}

// Gives the same IPs for whatever name is asked. The name is stored before the result is returned,
// so a test that has seen a delivery can rely on finding its name too.
LookupFunc lookupOf(const std::shared_ptr<recorder>& r, std::vector<std::string> ips) {
  return [r, ips](std::string_view name) -> util::errors::Result<std::vector<std::string>> {
    util::sync::MutexLock lock(&r->mu);
    r->names.emplace_back(name);
    return ips;
  };
}

// Pins the time so that timestamps can be compared with constants; the dial and request timeouts
// keep their defaults.
SeedOptions fixedClock() {
  SeedOptions options;
  options.Clock = std::make_shared<util::mstime::ManualClock>(kNow);
  return options;
}

domain::dagconfig::Params params(std::vector<std::string> dnsSeeds = {},
                                 std::vector<std::string> grpcSeeds = {}) {
  domain::dagconfig::Params p;
  // Has to agree with the port number expectSeeded compares against.
  p.DefaultPort = "16111";
  p.DNSSeeds = std::move(dnsSeeds);
  p.GRPCSeeds = std::move(grpcSeeds);
  return p;
}

// Dereferences the parse result unchecked, so it is only for literals known to be valid IPs.
std::vector<std::uint8_t> ip(std::string_view text) { return *util::network::ParseIP(text); }

// Seeded addresses carry the network's port and look 3 to 7 days old.
void expectSeeded(const std::vector<NetAddress>& got, const std::vector<std::string>& ips) {
  // Must be fatal: the loop indexes both lists by the same position. It leaves only this helper,
  // not the calling test.
  ASSERT_EQ(got.size(), ips.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].IP, ip(ips[i]));
    EXPECT_EQ(got[i].Port, 16111);
    const std::int64_t ts = got[i].Timestamp.UnixMilliseconds();
    // Inclusive here and strict below, because an age of exactly 3 days can be drawn but the
    // largest is 7 days less one second.
    EXPECT_LE(ts, kNow - 3 * kDayMs) << i;
    EXPECT_GT(ts, kNow - 7 * kDayMs) << i;
    EXPECT_EQ(ts % 1000, 0) << "whole seconds of age";
  }
}

TEST(DNSSeedTest, NameLookedUpPerSeedAndSubnetworkChoice) {
  // The 18 bytes not given are zero, so the ID prints as "ab01" followed by 36 zeros.
  SubnetworkID sub(std::array<std::uint8_t, 20>{0xab, 1});
  struct testCase {
    std::string host;
    bool includeAll;
    std::optional<SubnetworkID> subnetwork;
    std::string want;
  };
  // The third case sets both the flag and an ID, and expects the flag to win with the bare host.
  const std::vector<testCase> cases = {
      {"seed.example", false, std::nullopt, "n.seed.example"},
      {"seed.example", true, std::nullopt, "seed.example"},
      {"seed.example", true, sub, "seed.example"},
      {"seed.example", false, sub, "nab01000000000000000000000000000000000000.seed.example"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dnsSeedName(c.host, c.includeAll, c.subnetwork), c.want) << c.host;
  }
}

TEST(DNSSeedTest, DefaultPortParsedOrZero) {
  // 65535 and 65536 sit on either side of the 16-bit limit; "161 " shows that a valid prefix alone
  // is not accepted.
  const std::vector<std::pair<std::string, std::uint16_t>> cases = {
      {"16111", 16111}, {"0", 0}, {"65535", 65535}, {"65536", 0},
      {"", 0},          {"x", 0}, {"-1", 0},        {"161 ", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(defaultPortNumber(text), want) << text;
}

TEST(DNSSeedTest, CustomSeedAloneIsLookedUpAndDeliveredOnce) {
  auto r = std::make_shared<recorder>();
  const std::vector<std::string> ips = {"1.2.3.4", "5.6.7.8", "2001:db8::1"};
  SeedFromDNS(params({"a.example", "b.example"}), "custom.example", false, std::nullopt,
              lookupOf(r, ips), onSeedOf(r), fixedClock());
  ASSERT_TRUE(eventually([&] { return r->Deliveries().size() == 1; }));
  // Exactly one name means that neither a.example nor b.example was looked up beside the custom
  // seed.
  EXPECT_THAT(r->Names(), ElementsAre("n.custom.example"));
  expectSeeded(r->Deliveries()[0], ips);
}

TEST(DNSSeedTest, EveryNetworkSeedGetsItsOwnTaskAndDelivery) {
  auto r = std::make_shared<recorder>();
  SeedFromDNS(params({"a.example", "b.example"}), "", false, std::nullopt, lookupOf(r, {"9.9.9.9"}),
              onSeedOf(r), fixedClock());
  ASSERT_TRUE(eventually([&] { return r->Deliveries().size() == 2; }));
  // Unordered, since the two tasks run at once and either may get to its lookup first.
  EXPECT_THAT(r->Names(), testing::UnorderedElementsAre("n.a.example", "n.b.example"));
  for (const auto& d : r->Deliveries()) expectSeeded(d, {"9.9.9.9"});
}

TEST(DNSSeedTest, NoSeedsStartNothing) {
  auto r = std::make_shared<recorder>();
  SeedFromDNS(params(), "", false, std::nullopt, lookupOf(r, {"1.1.1.1"}), onSeedOf(r));
  SeedFromGRPC(params(), "", false, std::nullopt, onSeedOf(r));
  // There is no event to wait for when nothing should happen, so a short fixed pause gives a
  // wrongly started task time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(r->Names().empty());
  EXPECT_TRUE(r->Deliveries().empty());
}

// A seeder with a fixed answer, or one that never answers until the test
// ends.
class testSeeder final : public PeerService::Service {
 public:
  explicit testSeeder(bool hang = false) : hang_(hang) {}
  // The order matters: firing the signal first lets a hanging handler return at once, where
  // shutdown would otherwise wait out its 2 seconds before cancelling the call. The server pointer
  // is null if Start was never called.
  ~testSeeder() override {
    release_.Fire();
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    // The shutdown waited for the calls; the lock makes their writes visible
    // to the checker, which does not see gRPC's own synchronisation.
    util::sync::MutexLock lock(&mu_);
  }

  // Starts listening on 127.0.0.1 at a port the system picks.
  std::string Start() {
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
    // The chosen port is written during BuildAndStart, so it can't be read any earlier.
    EXPECT_GT(port, 0);
    return "127.0.0.1:" + std::to_string(port);
  }

  // Takes raw bytes rather than IP text so that tests can add addresses of impossible lengths.
  void Add(const std::vector<std::uint8_t>& ipBytes, std::uint32_t port) QEL_REQUIRES(!mu_) {
    util::sync::MutexLock lock(&mu_);
    auto* a = answer_.add_addresses();
    a->set_ip(std::string(ipBytes.begin(), ipBytes.end()));
    a->set_port(port);
    // Far outside the 3 to 7 day window around kNow, so a client that passed on the seeder's time
    // would fail expectSeeded.
    a->set_timestamp(12345);
  }

  std::vector<GetPeersListRequest> Requests() QEL_REQUIRES(!mu_) {
    util::sync::MutexLock lock(&mu_);
    return requests_;
  }

  grpc::Status GetPeersList(grpc::ServerContext* ctx, const GetPeersListRequest* request,
                            GetPeersListResponse* response) override QEL_REQUIRES(!mu_) {
    {
      // The lock is confined to this block; held through the wait below, it would block Requests
      // and other calls for as long as the handler hangs.
      util::sync::MutexLock lock(&mu_);
      requests_.push_back(*request);
      *response = answer_;
    }
    if (hang_) {
      // Ends when the client's deadline cancels the call or when the destructor fires the signal,
      // checking both about every 10 ms.
      while (!ctx->IsCancelled() && !release_.WaitFor(std::chrono::milliseconds(10))) {
      }
    }
    return grpc::Status::OK;
  }

 private:
  const bool hang_;
  util::sync::OneShotSignal release_;
  std::unique_ptr<grpc::Server> server_;
  // Guards the answer and the requests seen.
  util::sync::Mutex mu_;
  GetPeersListResponse answer_ QEL_GUARDED_BY(mu_);
  std::vector<GetPeersListRequest> requests_ QEL_GUARDED_BY(mu_);
};

TEST(GRPCSeedTest, AnswerTakesTheDefaultPortAndSkipsOddIPLengths) {
  testSeeder seeder;
  // The five entries have IPs of 4, 5, 16, 0 and 17 bytes, of which only the first and third may
  // be delivered. Their ports 1 to 5 all differ from the network's, so a copied port would be
  // noticed.
  seeder.Add(ip("1.2.3.4"), 1);
  seeder.Add({1, 2, 3, 4, 5}, 2);
  seeder.Add(ip("2001:db8::7"), 3);
  seeder.Add({}, 4);
  seeder.Add(std::vector<std::uint8_t>(17, 1), 5);
  const std::string address = seeder.Start();

  auto r = std::make_shared<recorder>();
  // The listed seed at port 1 should not be used at all, as the custom address replaces the list.
  SeedFromGRPC(params({}, {"127.0.0.1:1"}), address, false, std::nullopt, onSeedOf(r),
               fixedClock());
  ASSERT_TRUE(eventually([&] { return r->Deliveries().size() == 1; }));
  expectSeeded(r->Deliveries()[0], {"1.2.3.4", "2001:db8::7"});
  const auto requests = seeder.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].includeallsubnetworks());
  EXPECT_TRUE(requests[0].subnetworkid().empty());
}

TEST(GRPCSeedTest, RequestCarriesTheSubnetworkAndTheIncludeAllFlag) {
  testSeeder seeder;
  seeder.Add(ip("8.8.4.4"), 1);
  const std::string address = seeder.Start();
  SubnetworkID sub(std::array<std::uint8_t, 20>{7, 0, 9});
  auto r = std::make_shared<recorder>();
  // The custom seed is empty, so this one takes its address from the network's list. Flag and ID
  // are both set and both must arrive, unlike in a DNS name, where the flag hides the ID.
  SeedFromGRPC(params({}, {address}), "", true, sub, onSeedOf(r), fixedClock());
  ASSERT_TRUE(eventually([&] { return r->Deliveries().size() == 1; }));
  const auto requests = seeder.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].includeallsubnetworks());
  const auto want = sub.Bytes();
  // Building the string from iterators keeps the zero bytes of the ID, the first of them at its
  // second position; a C string would end there.
  EXPECT_EQ(requests[0].subnetworkid(), std::string(want.begin(), want.end()));
}

// The process-wide log runs once per process; ctest starts one per test.
class lineCapture final : public infrastructure::logger::WriteCloser {
 public:
  explicit lineCapture(std::shared_ptr<recorder> r) : r_(std::move(r)) {}
  util::errors::Result<std::size_t> Write(std::string_view bytes) override {
    util::sync::MutexLock lock(&r_->mu);
    // Cuts the first 24 bytes so that the stored text begins at the level tag, as the wanted lines
    // do. The min keeps substr from throwing on a shorter write.
    r_->names.emplace_back(bytes.substr(std::min<size_t>(24, bytes.size())));
    // Reports the full length although only a part was stored, so the caller sees a complete
    // write.
    return bytes.size();
  }
  util::errors::Result<void> Close() override { return util::errors::Ok(); }

 private:
  std::shared_ptr<recorder> r_;
};

TEST(SeedLogTest, EachFailingSeedEndsItsTaskWithOneLine) {
  static bool ran = false;
  if (ran) GTEST_SKIP() << "the process-wide log runs once per process";
  ran = true;
  // A second recorder holds log lines in its names, apart from the one below that watches for
  // deliveries.
  auto lines = std::make_shared<recorder>();
  auto& backend = infrastructure::logger::BackendLog();
  ASSERT_TRUE(backend.AddLogWriter(std::make_unique<lineCapture>(lines),
                                   infrastructure::logger::LevelDebug));
  ASSERT_TRUE(backend.Run());
  Log().SetLevel(infrastructure::logger::LevelDebug);
  // Matches a whole line, newline included, anywhere in the capture, so the order in which the
  // tasks finish does not matter.
  auto hasLine = [&](const std::string& want) {
    return eventually([&] {
      // Kept in a variable because each call returns a new copy, and both iterators must come from
      // the same one.
      auto got = lines->Names();
      return std::find(got.begin(), got.end(), want) != got.end();
    });
  };

  auto r = std::make_shared<recorder>();
  // A seeder that accepts the call and never answers.
  testSeeder hung(true);
  const std::string hungAddress = hung.Start();
  SeedOptions shortWaits = fixedClock();
  // Both waits are cut to 300 ms, so the failing seeds are done long before the 10 second limit of
  // each line check.
  shortWaits.GRPCDialTimeout = std::chrono::milliseconds(300);
  shortWaits.GRPCRequestTimeout = std::chrono::milliseconds(300);
  // The dial succeeds here and only the request runs into its deadline, which is why a
  // DeadlineExceeded line is expected instead of a failed connection.
  SeedFromGRPC(params(), hungAddress, false, std::nullopt, onSeedOf(r), shortWaits);
  // Nothing listens on a port that was just free.
  const std::string closedAddress =
      "127.0.0.1:" + std::to_string(util::testutil::FreeLoopbackPort());
  SeedFromGRPC(params(), closedAddress, false, std::nullopt, onSeedOf(r), shortWaits);
  // A seed that is no gRPC target at all.
  SeedFromGRPC(params(), "[::1", false, std::nullopt, onSeedOf(r), shortWaits);
  // A seeder with nothing but odd IP lengths.
  testSeeder odd;
  odd.Add({1, 2, 3}, 1);
  const std::string oddAddress = odd.Start();
  SeedFromGRPC(params(), oddAddress, false, std::nullopt, onSeedOf(r), shortWaits);
  // Lookups that fail or find nothing.
  SeedFromDNS(
      params(), "gone.example", false, std::nullopt,
      [](std::string_view name) -> util::errors::Result<std::vector<std::string>> {
        // The name in the message is the one passed to the lookup, so the expected line has
        // "n.gone.example" twice.
        return util::errors::Error::New("lookup " + std::string(name) + ": no such host");
      },
      onSeedOf(r), shortWaits);
  SeedFromDNS(params(), "empty.example", false, std::nullopt, lookupOf(r, {}), onSeedOf(r),
              shortWaits);

  EXPECT_TRUE(hasLine("[INF] CMGR: gRPC request to get peers failed (host=" + hungAddress +
                      "): rpc error: code = DeadlineExceeded desc = Deadline Exceeded\n"));
  EXPECT_TRUE(hasLine("[WRN] CMGR: Failed to connect to gRPC server: " + closedAddress + "\n"));
  EXPECT_TRUE(hasLine("[INF] CMGR: 0 addresses found from DNS seed " + oddAddress + "\n"));
  EXPECT_TRUE(hasLine("[WRN] CMGR: Failed to connect to gRPC server: [::1\n"));
  EXPECT_TRUE(
      hasLine("[INF] CMGR: DNS discovery failed on seed n.gone.example: lookup n.gone.example: no "
              "such host\n"));
  EXPECT_TRUE(hasLine("[INF] CMGR: 0 addresses found from DNS seed n.empty.example\n"));
  // Checked after all six lines have been seen, as an empty list would prove little while the
  // tasks were still at work.
  EXPECT_TRUE(r->Deliveries().empty());
  backend.Close();
  Log().SetLevel(infrastructure::logger::LevelOff);
  if (HasFailure()) {
    // A missing line shows up above only as a false condition, so the captured log is printed to
    // tell what was written instead.
    for (const auto& l : lines->Names()) ADD_FAILURE() << l;
  }
}

}  // namespace
}  // namespace infrastructure::network::dnsseed
