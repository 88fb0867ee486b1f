/*
 * Checks the parsing of ports and listen addresses, the filling of the table from external IPs or
 * listeners, and the choice of the address to advertise. Most table tests adjust a fixture's
 * configuration and environment, build a table from it and compare the entries as plain text, port
 * and score. Name lookups, interface lists and the clock are replaced by fixed values, while the
 * listener tests open real sockets on port 0 so that the kernel picks a free port. Tests that add
 * addresses by hand rely on the fixture's defaults giving an empty table.
 */
#include "infrastructure/network/addressmanager/local_addresses.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "infrastructure/network/addressmanager/test_support.h"
#include "util/testutil/result_matchers.h"

namespace infrastructure::network::addressmanager {
namespace {

using testing::UnorderedElementsAre;
using testsupport::ip;
using testsupport::na;
using util::errors::Error;
using util::errors::Result;
using util::testutil::ErrorText;
using util::testutil::IsOk;

using Texts = std::vector<std::string>;

// Lookups answered from a table; a name missing from it fails.
config::LookupFunc lookupFrom(std::map<std::string, Texts> table) {
  // The table is moved into the closure, so the returned function stays valid after this call. A
  // name mapped to an empty list succeeds with no addresses, which is a different case from a name
  // that is missing.
  return [table = std::move(table)](std::string_view host) -> Result<Texts> {
    auto it = table.find(std::string(host));
    if (it == table.end()) return Error::New("lookup " + std::string(host) + ": no such host");
    return it->second;
  };
}

// build copies `cfg` and `env`, so a test changes them first and then builds, and may build again
// from the same fixture after another change. The clock stands at 5000 ms, the timestamp expected
// on records made by the table itself.
struct tableFixture {
  std::shared_ptr<util::mstime::ManualClock> clock =
      std::make_shared<util::mstime::ManualClock>(5000);
  Config cfg = testsupport::quietConfig();
  Environment env = testsupport::quietEnvironment(clock);

  Result<std::unique_ptr<localAddressManager>> build() { return newLocalAddressManager(cfg, env); }
};

// (IP text, port, score) of each entry, for comparing tables.
struct entry {
  std::string ipText;
  std::uint16_t port;
  AddressPriority score;
  friend bool operator==(const entry&, const entry&) = default;
  friend std::ostream& operator<<(std::ostream& os, const entry& e) {
    return os << e.ipText << " port " << e.port << " score " << e.score;
  }
};

// The order follows the table's hash map, so callers compare without regard to order or look
// entries up by their text.
std::vector<entry> entriesOf(const localAddressManager& table) {
  std::vector<entry> out;
  for (const auto& local : table.localAddresses()) {
    out.push_back(
        {util::network::IPString(local.netAddress.IP), local.netAddress.Port, local.score});
  }
  return out;
}

// The two range errors come from different checks: 65536 parses as a number and then exceeds 16
// bits, while the 23-digit text already overflows during parsing. Signs and trailing blanks are
// syntax errors because the text must be digits to its end.
TEST(LocalAddressesTest, ParsePort) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> want;
    const char* error;
  };
  const Case cases[] = {
      {"0", 0, nullptr},
      {"17111", 17111, nullptr},
      {"65535", 65535, nullptr},
      {"65536", std::nullopt, "parsing \"65536\": value out of range"},
      {"99999999999999999999999", std::nullopt,
       "parsing \"99999999999999999999999\": value out of range"},
      {"", std::nullopt, "parsing \"\": invalid syntax"},
      {"abc", std::nullopt, "parsing \"abc\": invalid syntax"},
      {"-1", std::nullopt, "parsing \"-1\": invalid syntax"},
      {"+1", std::nullopt, "parsing \"+1\": invalid syntax"},
      {"1 ", std::nullopt, "parsing \"1 \": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto got = parsePort(c.text);
    if (c.want) {
      EXPECT_THAT(got, util::testutil::HasValue(*c.want)) << c.text;
    } else {
      EXPECT_THAT(got, ErrorText(c.error)) << c.text;
    }
  }
}

TEST(LocalAddressesTest, ParseListeners) {
  // "v4name" lists an IPv4 address before an IPv6 one, which shows that only the first result
  // decides the family. "junk" and "empty" cover a result that is no IP and a lookup that succeeds
  // with nothing.
  const auto resolve = lookupFrom({{"v4name", {"5.6.7.8", "2600::1"}},
                                   {"v6name", {"2600::1"}},
                                   {"junk", {"not-an-ip"}},
                                   {"empty", {}}});
  struct Case {
    Texts addrs;
    std::vector<simpleAddr> want;
    const char* error;  // nullptr: no error
  };
  const Case cases[] = {
      {{":17111"}, {{"tcp4", ":17111"}, {"tcp6", ":17111"}}, nullptr},
      {{"127.0.0.1:1", "[::1]:2"}, {{"tcp4", "127.0.0.1:1"}, {"tcp6", "[::1]:2"}}, nullptr},
      {{"[::ffff:1.2.3.4]:1"}, {{"tcp4", "[::ffff:1.2.3.4]:1"}}, nullptr},
      // The zone is cut for the parse and kept in the pair's text.
      {{"[fe80::1%eth0]:17111"}, {{"tcp6", "[fe80::1%eth0]:17111"}}, nullptr},
      {{"v4name:1", "v6name:1"}, {{"tcp4", "v4name:1"}, {"tcp6", "v6name:1"}}, nullptr},
      {{}, {}, nullptr},
      {{"127.0.0.1"}, {}, "address 127.0.0.1: missing port in address"},
      {{"127.0.0.1:1", "nosuch:1"}, {}, "lookup nosuch: no such host"},
      {{"junk:1"}, {}, "Cannot resolve IP address for host 'junk'"},
      {{"empty:1"}, {}, "Cannot resolve IP address for host 'empty'"},
      // A "%" at the very start is no zone: the whole host goes to the
      // resolver.
      {{"%eth0:1"}, {}, "lookup %eth0: no such host"},
  };
  for (const auto& c : cases) {
    auto got = parseListeners(c.addrs, resolve);
    const std::string name = c.addrs.empty() ? "(none)" : c.addrs.front();
    if (c.error != nullptr) {
      EXPECT_THAT(got, ErrorText(c.error)) << name;
    } else {
      ASSERT_THAT(got, IsOk()) << name;
      EXPECT_EQ(*got, c.want) << name;
    }
  }
}

TEST(LocalAddressesTest, ExternalIPs) {
  struct Case {
    Texts externalIPs;
    bool acceptUnroutable;
    std::vector<entry> want;
  };
  // A bare host takes the default port 17111, while a port in the entry replaces it. The case with
  // two bad ports accepts unroutable addresses, so the ports alone explain the empty table. An
  // entry that can't be used is dropped without hurting its neighbours, as "seed.example:1" beside
  // "nosuch.example" shows. The repeated IP keeps score 4, because a score is raised only by a
  // higher priority.
  const Case cases[] = {
      {{"5.6.7.8"}, false, {{"5.6.7.8", 17111, kManualPrio}}},
      {{"5.6.7.8:1234", "[2600::1]:99"},
       false,
       {{"5.6.7.8", 1234, kManualPrio}, {"2600::1", 99, kManualPrio}}},
      // A documentation address is no address to advertise, unless the
      // network accepts such addresses.
      {{"203.0.113.7"}, false, {}},
      {{"203.0.113.7"}, true, {{"203.0.113.7", 17111, kManualPrio}}},
      {{"198.51.100.1:abc", "5.6.7.8:70000"}, true, {}},
      {{"seed.example:1", "nosuch.example"}, false, {{"9.9.9.9", 1, kManualPrio}}},
      {{"empty.example"}, false, {}},
      {{"5.6.7.8", "5.6.7.8"}, false, {{"5.6.7.8", 17111, kManualPrio}}},
  };
  for (const auto& c : cases) {
    tableFixture f;
    f.cfg.AcceptUnroutable = c.acceptUnroutable;
    f.cfg.ExternalIPs = c.externalIPs;
    f.cfg.Listeners = {"127.0.0.1:0"};  // not used when external IPs are given
    f.cfg.Lookup = lookupFrom({{"seed.example", {"9.9.9.9"}}, {"empty.example", {}}});
    auto table = f.build();
    // The build must succeed in every case, even when each external entry was skipped.
    ASSERT_THAT(table, IsOk());
    EXPECT_THAT(entriesOf(**table), testing::UnorderedElementsAreArray(c.want))
        << c.externalIPs.front();
  }
}

TEST(LocalAddressesTest, UnparsableDefaultPortFailsOnlyWithExternalIPs) {
  tableFixture f;
  f.cfg.DefaultPort = "port";
  // Without external IPs the default port is never parsed, so the bad text goes unnoticed until
  // the second build.
  EXPECT_THAT(f.build(), IsOk());
  f.cfg.ExternalIPs = {"5.6.7.8"};
  EXPECT_THAT(f.build(), ErrorText("parsing \"port\": invalid syntax"));
}

TEST(LocalAddressesTest, NoListenersLeaveTheTableEmpty) {
  tableFixture f;
  f.cfg.Listeners = {};
  // A routable interface address is on offer, so an empty table proves that interfaces count only
  // through a listener bound to an unspecified address.
  f.env.InterfaceAddrs = []() -> Result<Texts> { return Texts{"5.6.7.8/24"}; };
  auto table = f.build();
  ASSERT_THAT(table, IsOk());
  EXPECT_TRUE(entriesOf(**table).empty());
  // With no entry to choose, the answer is the unspecified address of the remote's family, here
  // IPv4.
  EXPECT_EQ((*table)->bestLocalAddress(na("1.2.3.4", 1)).IP, ip("0.0.0.0"));
}

TEST(LocalAddressesTest, ListenerErrorsFailTheConstruction) {
  struct Case {
    Texts listeners;
    const char* error;
  };
  // A text that doesn't split and a host that doesn't resolve both stop the build, unlike a port
  // that can't be bound, which is merely skipped.
  const Case cases[] = {
      {{"nohost"}, "address nohost: missing port in address"},
      {{"nosuch:1"}, "lookup nosuch: no such host"},
  };
  for (const auto& c : cases) {
    tableFixture f;
    f.cfg.Listeners = c.listeners;
    EXPECT_THAT(f.build(), ErrorText(c.error)) << c.listeners.front();
  }
}

// The default listener binds 0.0.0.0 and ::; each stands for every
// interface address of its family.
TEST(LocalAddressesTest, UnspecifiedListenersTakeTheInterfaceAddresses) {
  tableFixture f;
  f.cfg.Listeners = {":0"};
  f.env.InterfaceAddrs = []() -> Result<Texts> {
    return Texts{"127.0.0.1/8", "5.6.7.8/24", "10.1.1.1/8",  "7.7.7.7/33",
                 "2600::1/64",  "fe80::1/64", "::1/128",     "junk",
                 "8.8.8.8",     "6.6.6.6/x",  "2600::2/129", "2a00::9/48"};
  };
  auto table = f.build();
  ASSERT_THAT(table, IsOk());
  auto entries = entriesOf(**table);
  std::vector<std::string> ips;
  for (const auto& e : entries) {
    ips.push_back(e.ipText);
    // The configured port 0 must have been replaced by the one the kernel gave the probe.
    EXPECT_NE(e.port, 0) << e;
    EXPECT_EQ(e.score, kInterfacePrio) << e;
  }
  // The two IPv6 entries need a machine on which an IPv6 socket can be bound; otherwise that probe
  // is skipped with a warning.
  EXPECT_THAT(ips, UnorderedElementsAre("5.6.7.8", "2600::1", "2a00::9"));
  // Each family's addresses take the port its probe bound.
  for (const auto& e : entries) {
    if (e.ipText == "2a00::9") {
      EXPECT_EQ(e.port, std::find_if(entries.begin(), entries.end(), [](const entry& x) {
                          return x.ipText == "2600::1";
                        })->port);
    }
  }
  // Interface entries are stamped from the injected clock, not from the system time.
  for (const auto& local : (*table)->localAddresses()) {
    EXPECT_EQ(local.netAddress.Timestamp, util::mstime::UnixMilliseconds(5000));
  }
}

TEST(LocalAddressesTest, AnIPv4MappedListenerListensAsIPv4) {
  tableFixture f;
  f.cfg.Listeners = {"[::ffff:0.0.0.0]:0"};
  f.env.InterfaceAddrs = []() -> Result<Texts> { return Texts{"5.6.7.8/24", "2600::1/64"}; };
  auto table = f.build();
  ASSERT_THAT(table, IsOk());
  auto entries = entriesOf(**table);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].ipText, "5.6.7.8");
}

TEST(LocalAddressesTest, AnInterfaceListFailureSkipsTheBoundAddress) {
  tableFixture f;
  f.cfg.Listeners = {"0.0.0.0:0"};
  f.env.InterfaceAddrs = []() -> Result<Texts> { return Error::New("getifaddrs: denied"); };
  // The bound address is skipped with a warning; the table stays empty.
  auto table = f.build();
  // addLocalAddress returns the interface error, but addFromListeners only logs it, so the
  // construction still succeeds.
  ASSERT_THAT(table, IsOk());
  EXPECT_TRUE(entriesOf(**table).empty());
}

TEST(LocalAddressesTest, ATakenPortIsSkipped) {
  // Occupies a port for real: bind takes port 0, and getsockname then reads the number the kernel
  // chose. The socket has to stay open and listening until the table is built, as otherwise the
  // probe could bind the port and the test would prove nothing.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  // The taken port gives no entry; the listener after it still counts.
  tableFixture f;
  // The taken port comes first, so the entry from the second listener shows that the loop goes on
  // after a failed probe.
  f.cfg.Listeners = {taken, "0.0.0.0:0"};
  f.env.InterfaceAddrs = []() -> Result<Texts> { return Texts{"5.6.7.8/24"}; };
  auto table = f.build();
  ::close(fd);
  ASSERT_THAT(table, IsOk());
  auto entries = entriesOf(**table);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].ipText, "5.6.7.8");
}

TEST(LocalAddressesTest, ABoundNamedHostIsLookedUp) {
  tableFixture f;
  f.cfg.Lookup = lookupFrom({{"localhost", {"5.6.7.8"}}});
  auto table = f.build();
  ASSERT_THAT(table, IsOk());
  // Called directly, because a probe reports its bound address as a numeric IP and so never brings
  // a host name here.
  ASSERT_THAT((*table)->addLocalAddress("localhost:17111"), IsOk());
  EXPECT_THAT(entriesOf(**table), UnorderedElementsAre(entry{"5.6.7.8", 17111, 1}));
  EXPECT_THAT((*table)->addLocalAddress("localhost"),
              ErrorText("address localhost: missing port in address"));
  // The port is parsed before the host is looked up, so the error names the port although
  // "localhost" would resolve.
  EXPECT_THAT((*table)->addLocalAddress("localhost:x"), ErrorText("parsing \"x\": invalid syntax"));
  EXPECT_THAT((*table)->addLocalAddress("other:1"), ErrorText("lookup other: no such host"));
}

TEST(LocalAddressesTest, Scores) {
  struct Case {
    AddressPriority first;
    AddressPriority second;
    AddressPriority want;
  };
  // A higher second priority wins and adds one: 1 then 4 gives 5, and 1 then 2 gives 3. An equal
  // or lower one changes nothing, so 4 then 1 and 4 then 4 both stay at 4.
  const Case cases[] = {
      {kInterfacePrio, kManualPrio, kManualPrio + 1},
      {kManualPrio, kInterfacePrio, kManualPrio},
      {kManualPrio, kManualPrio, kManualPrio},
      {kInterfacePrio, 2, 3},
  };
  for (const auto& c : cases) {
    tableFixture f;
    auto table = f.build();
    ASSERT_THAT(table, IsOk());
    ASSERT_THAT((*table)->addLocalNetAddress(na("5.6.7.8", 17111, 1), c.first), IsOk());
    // The same key held in 16 bytes, stamped later: the first stays stored.
    ASSERT_THAT((*table)->addLocalNetAddress(na("::ffff:5.6.7.8", 17111, 2), c.second), IsOk());
    auto locals = (*table)->localAddresses();
    // One entry means that the 4-byte and the mapped 16-byte form of the same IP and port share a
    // key.
    ASSERT_EQ(locals.size(), 1u);
    EXPECT_EQ(locals[0].score, c.want) << c.first << " then " << c.second;
    EXPECT_EQ(locals[0].netAddress.IP, ip("5.6.7.8"));
    EXPECT_EQ(locals[0].netAddress.Timestamp, util::mstime::UnixMilliseconds(1));
  }
  tableFixture f;
  auto table = f.build();
  ASSERT_THAT(table, IsOk());
  // Even the priority of a configured external IP does not get a private address past the
  // routability check.
  EXPECT_THAT((*table)->addLocalNetAddress(na("10.0.0.1", 1), kManualPrio),
              ErrorText("address 10.0.0.1 is not routable"));
}

TEST(LocalAddressesTest, BestLocalAddress) {
  struct local {
    const char* ipText;
    AddressPriority score;
  };
  struct Case {
    std::vector<local> locals;
    const char* remote;
    const char* want;
    std::uint16_t wantPort;
  };
  const Case cases[] = {
      {{{"2600::1", 4}, {"5.6.7.8", 1}}, "1.2.3.4", "5.6.7.8", 17111},
      {{{"2002::1", 1}, {"2600::1", 1}}, "2600::5", "2600::1", 17111},
      // Equal reachability: the higher score.
      {{{"5.6.7.8", 1}, {"5.6.7.9", 4}}, "1.2.3.4", "5.6.7.9", 17111},
      // Nothing reachable still answers with a local address.
      {{{"2600::1", 1}}, "1.2.3.4", "2600::1", 17111},
      {{}, "1.2.3.4", "0.0.0.0", 0},
      {{}, "::ffff:1.2.3.4", "0.0.0.0", 0},
      {{}, "2600::5", "::", 0},
  };
  for (const auto& c : cases) {
    tableFixture f;
    auto table = f.build();
    ASSERT_THAT(table, IsOk());
    for (const auto& l : c.locals) {
      ASSERT_THAT((*table)->addLocalNetAddress(na(l.ipText, 17111), l.score), IsOk());
    }
    const NetAddress best = (*table)->bestLocalAddress(na(c.remote, 1));
    EXPECT_EQ(best.IP, ip(c.want)) << c.remote;
    // Port 0 marks the fallback answer of an empty table; a stored entry keeps the 17111 it was
    // added with.
    EXPECT_EQ(best.Port, c.wantPort) << c.remote;
  }
}

TEST(LocalAddressesTest, HostToNetAddress) {
  tableFixture f;
  f.cfg.Lookup = lookupFrom({{"two.example", {"5.6.7.8", "2600::1"}},
                             {"empty.example", {}},
                             {"bad.example", {"nonsense"}}});
  auto table = f.build();
  ASSERT_THAT(table, IsOk());
  // A literal is parsed without asking the lookup, which has no entry for it and would fail.
  auto literal = (*table)->hostToNetAddress("2600::1", 7);
  ASSERT_THAT(literal, IsOk());
  EXPECT_EQ(literal->IP, ip("2600::1"));
  EXPECT_EQ(literal->Port, 7);
  EXPECT_EQ(literal->Timestamp, util::mstime::UnixMilliseconds(5000));
  auto named = (*table)->hostToNetAddress("two.example", 8);
  ASSERT_THAT(named, IsOk());
  // The first of the two addresses is taken, and the IPv6 one after it is ignored.
  EXPECT_EQ(named->IP, ip("5.6.7.8"));
  // Three failures stay distinct: a lookup that finds nothing, a first result that is no IP, and
  // an error of the lookup itself, which is passed on unchanged.
  EXPECT_THAT((*table)->hostToNetAddress("empty.example", 1),
              ErrorText("no addresses found for empty.example"));
  EXPECT_THAT((*table)->hostToNetAddress("bad.example", 1),
              ErrorText("Cannot resolve IP address for host 'bad.example'"));
  EXPECT_THAT((*table)->hostToNetAddress("nosuch", 1), ErrorText("lookup nosuch: no such host"));
}

}  // namespace
}  // namespace infrastructure::network::addressmanager
