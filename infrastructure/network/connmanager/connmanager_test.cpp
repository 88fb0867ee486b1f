// The connection manager over a fake transport, a manual clock and a real
// address book in a temporary database: each pass is run by the test, so
// the retry schedule is checked to the second without waiting.

#include "infrastructure/network/connmanager/connmanager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "domain/dagconfig/params.h"
#include "infrastructure/db/database/testfixtures/testfixtures.h"
#include "infrastructure/logger/backend.h"
#include "infrastructure/logger/logger.h"
#include "infrastructure/network/addressmanager/test_support.h"
#include "infrastructure/network/connmanager/log.h"
#include "infrastructure/network/netadapter/router/route.h"
#include "util/network/network.h"
#include "util/testutil/result_matchers.h"

namespace infrastructure::network::connmanager {
namespace {

namespace server = netadapter::server;
using app::appmessage::NetAddress;
using testing::ElementsAre;
using testing::IsEmpty;
using util::testutil::ErrorIs;
using util::testutil::ErrorText;
using util::testutil::HasValue;
using util::testutil::IsOk;

// Start of the manual clock in Unix milliseconds. Expected times are written as offsets from it,
// for example kStart + 30'000 for a retry after 30 s.
constexpr std::int64_t kStart = 1'700'000'000'000;

util::network::TCPAddress tcp(const std::string& hostPort) {
  auto split = util::network::SplitHostPort(hostPort);
  if (!split) util::errors::Fatal("bad address in a test: " + hostPort);
  return {addressmanager::testsupport::ip(split->host),
          static_cast<std::uint16_t>(std::stoi(split->port)), ""};
}

// A transport with no socket behind it. Disconnect does nothing and IsConnected stays true, so the
// tests see a close through the connection's router, not through this class.
class fakeTransport final : public server::Connection {
 public:
  fakeTransport(util::network::TCPAddress address, bool outbound)
      : address_(std::move(address)), outbound_(outbound) {}
  const util::network::TCPAddress& Address() const override { return address_; }
  void Disconnect() override {}
  bool IsConnected() const override { return true; }
  bool IsOutbound() const override { return outbound_; }
  void SetOnDisconnectedHandler(server::OnDisconnectedHandler) override {}
  void SetOnInvalidMessageHandler(server::OnInvalidMessageHandler) override {}
  util::errors::Result<void> Start(std::shared_ptr<netadapter::router::Router>) override {
    return util::errors::Ok();
  }
  std::string String() const override { return address_.String(); }
  void WaitForTasks() override {}

 private:
  const util::network::TCPAddress address_;
  const bool outbound_;
};

// A dequeue with no wait fails both on an empty open route and on a closed one, so the error has
// to be checked to tell them apart. A queued message would be taken out by this call and the route
// reported as open.
bool routerClosed(const NetConnection& c) {
  auto r = c.Router()->OutgoingRoute()->DequeueWithTimeout(std::chrono::milliseconds(0));
  return !r && r.error().Is(netadapter::router::ErrRouteClosed());
}

// A transport whose peers are up or down as the test says. A dial of an up
// address makes an outbound connection whose remote address is the one the
// test gave for it; a closed router ends the connection.
class fakeNetwork final : public P2PNetwork {
 public:
  // `dialled` is the exact string passed to Connect and may hold a host name. `remote` must be an
  // IP and port, because tcp() parses it when the connection is made.
  void Up(const std::string& dialled, const std::string& remote) QEL_REQUIRES(!mu_) {
    util::sync::MutexLock lock(&mu_);
    up_[dialled] = remote;
  }
  void Up(const std::string& address) QEL_REQUIRES(!mu_) { Up(address, address); }
  // Affects later dials only: connections already made stay until Drop. Drop in turn leaves the
  // address up, so a peer that goes away for good needs both calls.
  void Down(const std::string& dialled) QEL_REQUIRES(!mu_) {
    util::sync::MutexLock lock(&mu_);
    up_.erase(dialled);
  }
  std::shared_ptr<NetConnection> AddInbound(const std::string& remote) QEL_REQUIRES(!mu_) {
    return add(remote, false);
  }
  // The peer at `remote` goes away.
  void Drop(const std::string& remote) QEL_REQUIRES(!mu_) {
    // Removes the connection from the listing without closing its router, as when the remote side
    // ends it. More than one connection with the same remote address goes at once.
    util::sync::MutexLock lock(&mu_);
    std::erase_if(conns_, [&](const auto& c) { return c->Address() == remote; });
  }
  std::vector<std::string> Dials() const QEL_REQUIRES(!mu_) {
    util::sync::MutexLock lock(&mu_);
    return dials_;
  }
  // How often Connections was called. The loop tests read it as a sign that a pass has run, since
  // they don't run the passes themselves.
  int Listings() const { return listings_.load(); }

  util::errors::Result<void> Connect(const std::string& address) override QEL_REQUIRES(!mu_) {
    std::string remote;
    {
      util::sync::MutexLock lock(&mu_);
      // Recorded before the lookup, so refused dials show up in Dials() too. The retry schedule is
      // checked from these entries.
      dials_.push_back(address);
      auto it = up_.find(address);
      if (it == up_.end()) {
        return util::errors::Error::Newf("dial tcp %s: connect: connection refused", address);
      }
      // Copied out so that the lock can be released first: add() takes mu_ itself and would
      // deadlock if called with it held.
      remote = it->second;
    }
    add(remote, true);
    return util::errors::Ok();
  }
  std::vector<std::shared_ptr<NetConnection>> Connections() const override QEL_REQUIRES(!mu_) {
    ++listings_;
    util::sync::MutexLock lock(&mu_);
    std::vector<std::shared_ptr<NetConnection>> live;
    // Connections whose router the manager closed are left out of the result but stay in conns_.
    // This is how a close by the manager becomes visible to its next pass.
    for (const auto& c : conns_) {
      if (!routerClosed(*c)) live.push_back(c);
    }
    return live;
  }

 private:
  std::shared_ptr<NetConnection> add(const std::string& remote, bool outbound) QEL_REQUIRES(!mu_) {
    // Built before the lock is taken, so mu_ covers no more than the append. The initializer does
    // nothing, as no messages are exchanged in these tests.
    auto c = netadapter::newNetConnection(
        std::make_shared<fakeTransport>(tcp(remote), outbound),
        [](std::shared_ptr<netadapter::router::Router>, std::shared_ptr<NetConnection>) {}, "fake");
    util::sync::MutexLock lock(&mu_);
    conns_.push_back(c);
    return c;
  }

  // Guards everything below.
  mutable util::sync::Mutex mu_;
  std::map<std::string, std::string> up_ QEL_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<NetConnection>> conns_ QEL_GUARDED_BY(mu_);
  std::vector<std::string> dials_ QEL_GUARDED_BY(mu_);
  mutable std::atomic<int> listings_{0};
};

// Needed where a loop or a seeding works in the background. Tests that call runPass themselves can
// check most results right after it returns.
template <typename F>
bool eventually(F pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// Everything a manager needs, with the database first so that it is destroyed last, after the book
// and the manager that use it. A test sets its flags, calls build(), then drives passes with
// passAt().
struct fixture {
  db::database::testfixtures::TempLevelDB tmp;
  std::shared_ptr<util::mstime::ManualClock> clock =
      std::make_shared<util::mstime::ManualClock>(kStart);
  std::shared_ptr<addressmanager::AddressManager> book;
  std::shared_ptr<fakeNetwork> net = std::make_shared<fakeNetwork>();
  infrastructure::config::Config cfg;
  // Host name to IPs; any other name fails to resolve.
  std::shared_ptr<std::map<std::string, std::vector<std::string>>> hosts =
      std::make_shared<std::map<std::string, std::vector<std::string>>>();
  std::shared_ptr<std::atomic<int>> seedings = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<ConnectionManager> cm;

  fixture() {
    auto built = addressmanager::New(addressmanager::testsupport::quietConfig(true), tmp.db,
                                     addressmanager::testsupport::quietEnvironment(clock));
    // A constructor cannot use the ASSERT macros, which return from the enclosing function, so a
    // failed setup ends the run here.
    if (!built) util::errors::Fatal(built.error().Message());
    book = std::move(*built);
    cfg.Flags = std::make_shared<infrastructure::config::Flags>();
    cfg.Flags->NetworkFlags.ActiveNetParams = &domain::dagconfig::SimnetParams();
    // The lookup shares the map instead of copying it, so a host added after build() resolves from
    // then on. UnresolvableHostIsAFailedAttempt depends on this.
    cfg.Lookup =
        [h = hosts](std::string_view host) -> util::errors::Result<std::vector<std::string>> {
      auto it = h->find(std::string(host));
      if (it == h->end())
        return util::errors::Error::New("lookup " + std::string(host) + ": no such host");
      return it->second;
    };
  }

  ConnectionManager& build() {
    Environment env;
    env.Clock = clock;
    // Counts the seedings and reports no addresses, so an empty book stays empty and no DNS query
    // is made.
    env.Seed = [s = seedings](const dnsseed::OnSeed&) { ++*s; };
    cm = New(cfg, net, book, env);
    return *cm;
  }
  // Sets the time as an offset from kStart instead of advancing it, so the numbers in the tests
  // are seconds since the start and not steps between passes.
  void at(std::int64_t seconds) { clock->Set(kStart + seconds * 1000); }
  void passAt(std::int64_t seconds) {
    at(seconds);
    cm->runPass();
  }
  // Puts addresses in the book, stamped with the manual clock's time. A failed ASSERT here leaves
  // this helper and not the test that called it.
  void know(const std::vector<std::string>& addresses) {
    std::vector<NetAddress> list;
    for (const auto& a : addresses) {
      const auto t = tcp(a);
      list.push_back(app::appmessage::NewNetAddressTimestamp(clock->Now(), t.IP, t.Port));
    }
    ASSERT_THAT(book->AddAddresses(list), IsOk());
  }
};

// A permanent peer's dial times over a run of passes one second apart,
// while the peer goes up, drops and comes back as the events say.
TEST(ConnectionManagerTest, PermanentRequestRetrySchedule) {
  const std::string peer = "10.0.0.9:16111";
  struct event {
    std::int64_t at;
    enum { kUp, kDown, kDrop } what;
  };
  struct testCase {
    std::string name;
    std::vector<event> events;
    std::int64_t until;
    std::vector<std::int64_t> dials;
  };
  // The waits after successive failures are 30, 60, 120, 240 and 480 s, and then 600 s because 960
  // is over the cap. Added up, they give dials at 0, 30, 90, 210, 450, 930, 1530 and 2130. In the
  // second case the peer is up from 100 but is first reached by the retry due at 210. The drop at
  // 500 brings a dial at once, which fails and starts again from 30 s: 530, 590, 710. The next
  // one, at 950, lies past the end of the run.
  const std::vector<testCase> cases = {
      {"down throughout: 30 s doubling to 600 s", {}, 2200, {0, 30, 90, 210, 450, 930, 1530, 2130}},
      {"a success and a drop start the delays from 30 s again",
       {{100, event::kUp}, {500, event::kDown}, {500, event::kDrop}},
       800,
       {0, 30, 90, 210, 500, 530, 590, 710}},
      {"up at once: one dial, kept while connected", {{0, event::kUp}}, 2000, {0}},
      {"a drop with the peer still up redials at once",
       {{0, event::kUp}, {40, event::kDrop}},
       400,
       {0, 40}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    f.cfg.Flags->ConnectPeers = {peer};
    f.cfg.Flags->TargetOutboundPeers = 0;
    f.build();
    std::vector<std::int64_t> dialTimes;
    // A pass runs for every second up to the end, so a dial that is early or late by one second
    // changes the recorded times.
    for (std::int64_t t = 0; t <= c.until; ++t) {
      for (const auto& e : c.events) {
        // Events take effect before the pass of the same second, so a drop at 500 is noticed by
        // the pass at 500.
        if (e.at != t) continue;
        if (e.what == event::kUp) f.net->Up(peer);
        if (e.what == event::kDown) f.net->Down(peer);
        if (e.what == event::kDrop) f.net->Drop(peer);
      }
      // A pass that added to the dial list is noted by its second. The number of dials within one
      // pass is not recorded here.
      const size_t before = f.net->Dials().size();
      f.passAt(t);
      if (f.net->Dials().size() != before) dialTimes.push_back(t);
    }
    EXPECT_EQ(dialTimes, c.dials);
  }
}

TEST(ConnectionManagerTest, OneShotRequestIsForgottenAfterAFailureOrADrop) {
  struct testCase {
    std::string name;
    bool up;
  };
  // Both ways for a one-shot request to end. With the peer down, the Drop below finds nothing to
  // remove and the first pass has already forgotten the request.
  for (const auto& c : std::vector<testCase>{{"failed attempt", false}, {"dropped", true}}) {
    SCOPED_TRACE(c.name);
    fixture f;
    f.cfg.Flags->TargetOutboundPeers = 0;
    auto& cm = f.build();
    const std::string peer = "10.0.0.3:16111";
    if (c.up) f.net->Up(peer);
    cm.addConnectionRequestNow(peer, false);
    f.passAt(0);
    EXPECT_EQ(cm.activeRequest(peer).has_value(), c.up);
    f.net->Drop(peer);
    f.passAt(1);
    // Later than the longest retry delay of 600 s, so a request wrongly kept for a retry would
    // have been dialled by now.
    f.passAt(1000);
    EXPECT_FALSE(cm.activeRequest(peer));
    EXPECT_FALSE(cm.pendingRequest(peer));
    EXPECT_THAT(f.net->Dials(), ElementsAre(peer));
  }
}

// Adding an address again has two outcomes. An active request keeps its state, including being
// permanent, while a pending one is replaced by the new request and loses its backoff.
TEST(ConnectionManagerTest, RepeatedRequestLeavesAnActiveOneAndMakesAPendingOneDue) {
  fixture f;
  f.cfg.Flags->TargetOutboundPeers = 0;
  auto& cm = f.build();
  const std::string active = "10.0.0.1:16111";
  const std::string pending = "10.0.0.2:16111";
  f.net->Up(active);
  cm.addConnectionRequestNow(active, true);
  cm.addConnectionRequestNow(pending, true);
  f.passAt(0);
  ASSERT_TRUE(cm.activeRequest(active));
  auto waiting = cm.pendingRequest(pending);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->nextAttempt.UnixMilliseconds(), kStart + 30'000);

  // Well before the retry due at 30 s, so a second dial of the pending peer at this time can only
  // come from the repeated request.
  f.at(5);
  cm.addConnectionRequestNow(active, false);
  cm.addConnectionRequestNow(pending, false);
  auto kept = cm.activeRequest(active);
  ASSERT_TRUE(kept);
  // The repeat asked for a one-shot request, and the active one has not been downgraded by it.
  EXPECT_TRUE(kept->isPermanent);
  EXPECT_FALSE(cm.pendingRequest(active));
  auto replaced = cm.pendingRequest(pending);
  ASSERT_TRUE(replaced);
  EXPECT_FALSE(replaced->isPermanent);
  // A zero time lies before any clock reading, so the next pass treats the request as due.
  EXPECT_TRUE(replaced->nextAttempt.IsZero());
  EXPECT_EQ(replaced->retryDuration.count(), 0);

  f.passAt(5);
  EXPECT_THAT(f.net->Dials(), ElementsAre(active, pending, pending));
  // The replacement was one-shot: its failure forgets it.
  EXPECT_FALSE(cm.pendingRequest(pending));
}

TEST(ConnectionManagerTest, PeerThatConnectedByItselfMakesItsRequestActiveWithoutADial) {
  struct testCase {
    std::string request;
    std::string remote;
  };
  // Requests match connections by resolved IP and port, not by text. The cases cover an equal
  // address, a host name, an IPv4-mapped IPv6 address and an IPv6 address in another spelling.
  const std::vector<testCase> cases = {
      {"10.0.0.5:16111", "10.0.0.5:16111"},
      {"peer.example:16111", "10.0.0.6:16111"},
      {"[::ffff:10.0.0.7]:16111", "10.0.0.7:16111"},
      {"[2001:DB8:0::1]:16111", "[2001:db8::1]:16111"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    fixture f;
    (*f.hosts)["peer.example"] = {"10.0.0.6"};
    f.cfg.Flags->TargetOutboundPeers = 0;
    // No incoming connection is allowed, so one that its request did not claim would be closed in
    // this pass. The open router checked at the end shows that requests are matched before the
    // limit is applied.
    f.cfg.Flags->MaxInboundPeers = 0;
    auto& cm = f.build();
    cm.addConnectionRequestNow(c.request, true);
    auto inbound = f.net->AddInbound(c.remote);
    f.passAt(0);
    EXPECT_TRUE(cm.activeRequest(c.request));
    EXPECT_THAT(f.net->Dials(), IsEmpty());
    // Accounted for by its request, it is not an excess incoming one.
    EXPECT_FALSE(routerClosed(*inbound));
  }
}

// The name resolves to two IPs while the connection has just one of them. A match on either must
// be enough, or the passes from 30 s on would dial again.
TEST(ConnectionManagerTest, LocalhostRequestStaysConnectedWithASingleDial) {
  fixture f;
  (*f.hosts)["localhost"] = {"127.0.0.1", "::1"};
  f.cfg.Flags->ConnectPeers = {"localhost:16111"};
  f.cfg.Flags->TargetOutboundPeers = 0;
  auto& cm = f.build();
  f.net->Up("localhost:16111", "127.0.0.1:16111");
  for (int pass = 0; pass < 5; ++pass) f.passAt(pass * 30);
  EXPECT_THAT(f.net->Dials(), ElementsAre("localhost:16111"));
  EXPECT_TRUE(cm.activeRequest("localhost:16111"));
}

TEST(ConnectionManagerTest, UnresolvableHostIsAFailedAttempt) {
  fixture f;
  f.cfg.Flags->ConnectPeers = {"gone.example:16111"};
  f.cfg.Flags->TargetOutboundPeers = 0;
  auto& cm = f.build();
  f.passAt(0);
  // The lookup fails before the transport is asked, so nothing is dialled. The attempt still
  // counts as failed and gets the usual 30 s wait.
  EXPECT_THAT(f.net->Dials(), IsEmpty());
  auto request = cm.pendingRequest("gone.example:16111");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->nextAttempt.UnixMilliseconds(), kStart + 30'000);
  // Resolvable at the retry: dialled then.
  (*f.hosts)["gone.example"] = {"10.0.0.8"};
  f.net->Up("gone.example:16111", "10.0.0.8:16111");
  f.passAt(30);
  f.passAt(60);
  EXPECT_THAT(f.net->Dials(), ElementsAre("gone.example:16111"));
  EXPECT_TRUE(cm.activeRequest("gone.example:16111"));
}

TEST(ConnectionManagerTest, IncomingConnectionsBeyondTheLimitAreClosed) {
  struct testCase {
    int inbound;
    int limit;
    int closed;
  };
  // One count over the limit, one exactly at it, and a limit of zero, which closes them all. For
  // 120 connections and a limit of 117, three must go.
  for (const auto& c : std::vector<testCase>{{120, 117, 3}, {117, 117, 0}, {4, 0, 4}}) {
    SCOPED_TRACE(c.inbound);
    fixture f;
    f.cfg.Flags->TargetOutboundPeers = 0;
    f.cfg.Flags->MaxInboundPeers = c.limit;
    auto& cm = f.build();
    std::vector<std::shared_ptr<NetConnection>> conns;
    for (int i = 0; i < c.inbound; ++i) {
      conns.push_back(f.net->AddInbound("10.1." + std::to_string(i / 200) + "." +
                                        std::to_string(i % 200 + 1) + ":40000"));
    }
    f.passAt(0);
    int closed = 0;
    for (const auto& conn : conns) closed += routerClosed(*conn) ? 1 : 0;
    EXPECT_EQ(closed, c.closed);
    // The first pass closed the excess routers, so the listing no longer returns those connections
    // and the second pass counts what is left, 117 of 120 in the first case.
    f.passAt(30);
    EXPECT_EQ(cm.ConnectionCount(), static_cast<size_t>(c.inbound - c.closed));
  }
}

TEST(ConnectionManagerTest, ConnectModeDrawsNothingAndNeverSeeds) {
  fixture f;
  // What the configuration makes of --connect.
  f.cfg.Flags->ConnectPeers = {"10.0.0.9:16111"};
  f.cfg.Flags->TargetOutboundPeers = 0;
  f.cfg.Flags->DisableDNSSeed = true;
  f.know({"10.0.1.1:16111", "10.0.1.2:16111"});
  // One known address would accept a dial, so its absence from the dials shows that the book was
  // not drawn from, and not that a draw failed.
  f.net->Up("10.0.1.1:16111");
  f.build();
  f.passAt(0);
  f.passAt(30);
  // The peer is down, so these are the first attempt at 0 s and its retry at 30 s.
  EXPECT_THAT(f.net->Dials(), ElementsAre("10.0.0.9:16111", "10.0.0.9:16111"));
  EXPECT_EQ(f.seedings->load(), 0);
}

TEST(ConnectionManagerTest, OutgoingTopUpAndWhenItSeeds) {
  struct testCase {
    std::string name;
    int target;
    int known;
    int up;  // the first `up` known addresses accept the dial
    bool noDNSSeed;
    int dials;
    int outgoing;
    int seedings;
  };
  // Seeding takes both a book that cannot fill the gap and no outgoing connection at all. With a
  // target of 8 and 3 known addresses it happens if all three are down, but one success is enough
  // to prevent it. With a target of 4 and 10 known addresses it does not happen even if all four
  // dials fail, because the draw itself was full.
  const std::vector<testCase> cases = {
      {"empty book", 8, 0, 0, false, 0, 0, 1},
      {"every address down", 8, 3, 0, false, 3, 0, 1},
      {"one outgoing connection", 8, 3, 1, false, 3, 1, 0},
      {"enough addresses", 4, 10, 10, false, 4, 4, 0},
      {"enough addresses, all down", 4, 10, 0, false, 4, 0, 0},
      {"--nodnsseed", 8, 0, 0, true, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    f.cfg.Flags->TargetOutboundPeers = c.target;
    f.cfg.Flags->DisableDNSSeed = c.noDNSSeed;
    std::vector<std::string> addresses;
    for (int i = 0; i < c.known; ++i)
      addresses.push_back("10.0.2." + std::to_string(i + 1) + ":16111");
    f.know(addresses);
    // Which addresses get drawn does not affect the counts: where just some of them are up, all
    // the known ones are dialled.
    for (int i = 0; i < c.up; ++i) f.net->Up(addresses[static_cast<size_t>(i)]);
    auto& cm = f.build();
    f.passAt(0);
    EXPECT_EQ(f.net->Dials().size(), static_cast<size_t>(c.dials));
    EXPECT_EQ(cm.activeOutgoing().size(), static_cast<size_t>(c.outgoing));
    EXPECT_EQ(f.seedings->load(), c.seedings);
  }
}

TEST(ConnectionManagerTest, SeedingFillsTheBookThroughTheConfiguredLookup) {
  fixture f;
  f.cfg.Flags->TargetOutboundPeers = 2;
  f.cfg.Flags->DNSSeed = "seed.example";
  auto names = std::make_shared<std::vector<std::string>>();
  // The lookup can run on the seeding's own thread while the test reads the names. Shared
  // ownership keeps the list and its lock alive for as long as the callback exists.
  auto namesLock = std::make_shared<util::sync::Mutex>();
  f.cfg.Lookup =
      [names, namesLock](std::string_view host) -> util::errors::Result<std::vector<std::string>> {
    util::sync::MutexLock lock(namesLock.get());
    names->emplace_back(host);
    return std::vector<std::string>{"10.9.9.1", "10.9.9.2"};
  };
  // The seeding of the configuration, not a stand-in.
  auto cm = New(f.cfg, f.net, f.book, Environment{f.clock, std::nullopt, nullptr});
  cm->runPass();
  // Seeding goes on after runPass has returned, so the book has to be polled. Two entries mean
  // that both IPs from the lookup have arrived.
  ASSERT_TRUE(eventually([&] { return f.book->Addresses().size() == 2; }));
  {
    util::sync::MutexLock lock(namesLock.get());
    // The name looked up is the configured seed with "n." in front of it, and it is looked up
    // once.
    EXPECT_THAT(*names, ElementsAre("n.seed.example"));
  }
  // A lookup returns IPs without ports, so the seeded entries must carry the default port of the
  // network.
  for (const auto& a : f.book->Addresses())
    EXPECT_EQ(std::to_string(a.Port), f.cfg.NetParams().DefaultPort) << a.String();
  // The seeded addresses are dialled at the next pass.
  const std::string first = "10.9.9.1:" + f.cfg.NetParams().DefaultPort;
  // With a target of 2 both seeded addresses are wanted, but only this one accepts the dial, so it
  // alone ends up in the outgoing set.
  f.net->Up(first);
  cm->runPass();
  EXPECT_THAT(cm->activeOutgoing(), ElementsAre(first));
}

TEST(ConnectionManagerTest, OutgoingDrawLeavesOutCurrentConnectionsAndMarksResults) {
  fixture f;
  f.cfg.Flags->TargetOutboundPeers = 8;
  f.know({"10.0.3.1:16111", "10.0.3.2:16111", "10.0.3.3:16111"});
  // The same address as an entry in the book. Being connected already, though incoming, it must be
  // left out of the draw.
  f.net->AddInbound("10.0.3.1:16111");
  f.net->Up("10.0.3.2:16111");
  auto& cm = f.build();
  f.passAt(0);
  EXPECT_THAT(f.net->Dials(), testing::UnorderedElementsAre("10.0.3.2:16111", "10.0.3.3:16111"));
  EXPECT_THAT(cm.activeOutgoing(), ElementsAre("10.0.3.2:16111"));
  // The failed one is dialled again next pass; the connected one is kept.
  f.passAt(30);
  EXPECT_THAT(f.net->Dials(),
              testing::UnorderedElementsAre("10.0.3.2:16111", "10.0.3.3:16111", "10.0.3.3:16111"));
  // Three failures in a row forget a new address.
  f.passAt(60);
  f.passAt(90);
  EXPECT_EQ(f.book->Addresses().size(), 2u);
  // A dropped outgoing connection leaves the set and is replaced.
  f.net->Drop("10.0.3.2:16111");
  f.passAt(120);
  EXPECT_THAT(cm.activeOutgoing(), ElementsAre("10.0.3.2:16111"));
  EXPECT_EQ(f.net->Dials().back(), "10.0.3.2:16111");
}

// Requests are served before the draw in a pass. The connection made for the request did not exist
// when the pass began, yet the draw must leave its address out, or the peer would be dialled
// twice.
TEST(ConnectionManagerTest, PeerDialledForARequestIsNotDrawnInTheSamePass) {
  fixture f;
  f.cfg.Flags->TargetOutboundPeers = 8;
  f.cfg.Flags->AddPeers = {"10.0.3.7:16111"};
  f.know({"10.0.3.7:16111"});
  f.net->Up("10.0.3.7:16111");
  auto& cm = f.build();
  f.passAt(0);
  EXPECT_THAT(f.net->Dials(), ElementsAre("10.0.3.7:16111"));
  // A connection that belongs to a request is not counted in the outgoing set, even though this
  // manager dialled it.
  EXPECT_THAT(cm.activeOutgoing(), IsEmpty());
}

TEST(ConnectionManagerTest, BansSparePermanentPeers) {
  fixture f;
  (*f.hosts)["perm.example"] = {"10.0.4.2"};
  f.cfg.Flags->TargetOutboundPeers = 0;
  // One permanent peer is given by IP and will be connected. The other is given by name and stays
  // down, which shows that protection does not depend on a live connection.
  f.cfg.Flags->AddPeers = {"10.0.4.1:16111", "perm.example:16111"};
  auto& cm = f.build();
  f.net->Up("10.0.4.1:16111");
  f.passAt(0);
  // The listing keeps the order in which connections were made, and the permanent peer's is the
  // only one so far.
  auto permanent = f.net->Connections().at(0);
  auto other = f.net->AddInbound("10.0.4.9:5000");

  const auto refused = cm.Ban(*permanent);
  EXPECT_THAT(refused, ErrorIs(ErrCannotBanPermanent()));
  EXPECT_THAT(refused, ErrorText("Cannot ban 10.0.4.1:16111 because it's a permanent "
                                 "connection: ErrCannotBanPermanent"));
  EXPECT_THAT(cm.BanByIP(addressmanager::testsupport::ip("10.0.4.2")),
              ErrorText("Cannot ban 10.0.4.2 because it's a permanent connection: "
                        "ErrCannotBanPermanent"));
  EXPECT_THAT(cm.BanByIP(addressmanager::testsupport::ip("::ffff:10.0.4.1")),
              ErrorIs(ErrCannotBanPermanent()));

  // Banned in the book, the permanent peer still is not banned here.
  ASSERT_THAT(f.book->Ban(permanent->NetAddress()), IsOk());
  EXPECT_THAT(cm.IsBanned(*permanent), HasValue(false));

  EXPECT_THAT(cm.Ban(*other), IsOk());
  EXPECT_THAT(cm.IsBanned(*other), HasValue(true));
  // Ban records the ban and leaves the connection open, unlike BanByIP, which closes the
  // connections of that IP itself.
  EXPECT_FALSE(routerClosed(*other)) << "the caller closes it";
}

TEST(ConnectionManagerTest, BanByIPClosesEveryConnectionOfTheIP) {
  fixture f;
  f.cfg.Flags->TargetOutboundPeers = 0;
  auto& cm = f.build();
  // Two ports of one IP. The ban goes by IP, so both must close while the neighbouring address
  // stays open.
  auto first = f.net->AddInbound("10.0.5.1:5000");
  auto second = f.net->AddInbound("10.0.5.1:5001");
  auto bystander = f.net->AddInbound("10.0.5.2:5000");
  EXPECT_THAT(cm.BanByIP(addressmanager::testsupport::ip("10.0.5.1")), IsOk());
  EXPECT_TRUE(routerClosed(*first));
  EXPECT_TRUE(routerClosed(*second));
  EXPECT_FALSE(routerClosed(*bystander));
  const auto bans = f.book->BannedAddresses();
  ASSERT_EQ(bans.size(), 1u);
  // One entry for the IP, with port 0, however many of its connections were closed.
  EXPECT_EQ(bans[0].String(), "10.0.5.1:0");
  EXPECT_EQ(bans[0].Timestamp.UnixMilliseconds(), kStart);
  EXPECT_THAT(cm.IsBanned(*first), HasValue(true));
}

// Without the IPs of its permanent hosts the manager cannot rule out that the IP to be banned is
// one of them. It returns the error and closes nothing, even for an IP that has no link to the
// failing request.
TEST(ConnectionManagerTest, BanByIPFailsWhenAPermanentHostCannotBeResolved) {
  struct testCase {
    std::string address;
    std::string error;
  };
  // The first address splits well but does not resolve. The second fails earlier, when the port is
  // split off, and so has a different error.
  const std::vector<testCase> cases = {
      {"gone.example:16111", "lookup gone.example: no such host"},
      {"no-port", "address no-port: missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    fixture f;
    f.cfg.Flags->TargetOutboundPeers = 0;
    auto& cm = f.build();
    cm.addConnectionRequestNow(c.address, true);
    auto conn = f.net->AddInbound("10.0.6.1:5000");
    EXPECT_THAT(cm.BanByIP(addressmanager::testsupport::ip("10.0.6.1")), ErrorText(c.error));
    EXPECT_FALSE(routerClosed(*conn));
  }
}

TEST(ConnectionManagerLoopTest, WakeUpRunsAPassAtOnceAndStopEndsTheLoop) {
  fixture f;
  f.cfg.Flags->TargetOutboundPeers = 0;
  Environment env;
  env.Clock = f.clock;
  // Far longer than the test runs, so after the first pass just a wake-up can bring another one in
  // time.
  env.LoopPeriod = std::chrono::hours(1);
  env.Seed = [](const dnsseed::OnSeed&) {};
  auto cm = New(f.cfg, f.net, f.book, env);
  f.net->Up("10.0.7.1:16111");
  cm->Start();
  // Waits for the first pass to begin before the request is added, so that the dial tests the
  // wake-up and not the pass made at the start.
  ASSERT_TRUE(eventually([&] { return f.net->Listings() >= 1; }));
  cm->AddConnectionRequest("10.0.7.1:16111", true);
  ASSERT_TRUE(eventually([&] { return f.net->Dials().size() == 1; }));
  const auto stopStarted = std::chrono::steady_clock::now();
  cm->Stop();
  // Stop has to interrupt the wait between passes. If it waited for the period to end, it would
  // take up to an hour.
  EXPECT_LT(std::chrono::steady_clock::now() - stopStarted, std::chrono::seconds(5));
  EXPECT_EQ(cm->ConnectionCount(), 0u);
  // After the stop a request is recorded and its wake-up is not waited for.
  cm->AddConnectionRequest("10.0.7.2:16111", true);
  ASSERT_TRUE(eventually([&] { return cm->pendingRequest("10.0.7.2:16111").has_value(); }));
  // A second Stop, with the loop already gone, must return as well.
  cm->Stop();
}

TEST(ConnectionManagerLoopTest, TickerRunsPassesEveryPeriod) {
  fixture f;
  f.cfg.Flags->TargetOutboundPeers = 0;
  Environment env;
  env.Clock = f.clock;
  // The loop waits in real time. The manual clock stands still in this test and the passes still
  // have to come.
  env.LoopPeriod = std::chrono::milliseconds(20);
  env.Seed = [](const dnsseed::OnSeed&) {};
  auto cm = New(f.cfg, f.net, f.book, env);
  cm->Start();
  EXPECT_TRUE(eventually([&] { return f.net->Listings() >= 5; }));
  cm->Stop();
}

TEST(ConnectionManagerLoopTest, PeriodThatIsNotPositiveIsTheDefaultOne) {
  fixture f;
  f.cfg.Flags->TargetOutboundPeers = 0;
  Environment env;
  env.Clock = f.clock;
  // Taken literally, a zero period would run passes without a pause. The test tells the two apart
  // by whether the listing count keeps growing.
  env.LoopPeriod = std::chrono::seconds(0);
  env.Seed = [](const dnsseed::OnSeed&) {};
  auto cm = New(f.cfg, f.net, f.book, env);
  cm->Start();
  ASSERT_TRUE(eventually([&] { return f.net->Listings() >= 1; }));
  // Gives the first pass time to finish, so the count read next is settled. The 100 ms after it
  // would be ample for more passes if the period were really zero.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int firstPass = f.net->Listings();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(f.net->Listings(), firstPass) << "one pass, then a wait of 30 s";
  cm->Stop();
}

TEST(ConnectionManagerLoopTest, StopWithoutALoopReturns) {
  fixture f;
  auto& cm = f.build();
  auto conn = f.net->AddInbound("10.0.8.1:5000");
  // Start was not called, so there is no loop to wait for. Stop must still close the open
  // connections.
  cm.Stop();
  EXPECT_TRUE(routerClosed(*conn));
}

}  // namespace
}  // namespace infrastructure::network::connmanager

namespace infrastructure::network::connmanager {
namespace {

// Keeps what the backend writes, behind a lock: the writer is the log's own
// task.
class lineCapture final : public infrastructure::logger::WriteCloser {
 public:
  // The backend takes ownership of the writer, so the test keeps its own shared handles to the
  // lock and the lines to read them afterwards.
  lineCapture(std::shared_ptr<util::sync::Mutex> mu,
              std::shared_ptr<std::vector<std::string>> lines)
      : mu_(std::move(mu)), lines_(std::move(lines)) {}
  util::errors::Result<std::size_t> Write(std::string_view bytes) override {
    util::sync::MutexLock lock(mu_.get());
    // Cuts the first 24 bytes, so that a kept line begins at the level tag, as the expected lines
    // do. The minimum guards against shorter input, for which substr would throw.
    lines_->emplace_back(bytes.substr(std::min<size_t>(24, bytes.size())));
    return bytes.size();
  }
  util::errors::Result<void> Close() override { return util::errors::Ok(); }

 private:
  std::shared_ptr<util::sync::Mutex> mu_;
  std::shared_ptr<std::vector<std::string>> lines_;
};

// The process-wide log runs once per process; ctest starts one per test.
TEST(ConnectionManagerLogTest, LinesOfOnePass) {
  static bool ran = false;
  if (ran) GTEST_SKIP() << "the process-wide log runs once per process";
  ran = true;
  auto mu = std::make_shared<util::sync::Mutex>();
  auto lines = std::make_shared<std::vector<std::string>>();
  auto& backend = infrastructure::logger::BackendLog();
  // The writer is added before Run, so it is in place when the backend starts and no line of the
  // pass is missed.
  ASSERT_TRUE(backend.AddLogWriter(std::make_unique<lineCapture>(mu, lines),
                                   infrastructure::logger::LevelDebug));
  ASSERT_TRUE(backend.Run());
  Log().SetLevel(infrastructure::logger::LevelDebug);

  fixture f;
  f.cfg.Flags->ConnectPeers = {"10.0.9.1:16111"};
  // The book holds one address for a target of 2. The draw falls one short and its dial fails,
  // which is what brings out the seeding line "Need 1 more".
  f.cfg.Flags->TargetOutboundPeers = 2;
  // Two incoming connections against a limit of one, so the pass logs one disconnection.
  f.cfg.Flags->MaxInboundPeers = 1;
  f.know({"10.0.9.2:16111"});
  f.net->AddInbound("10.0.9.3:5000");
  f.net->AddInbound("10.0.9.4:5000");
  f.build();
  f.passAt(0);
  // The retry after a first retry doubles; the cap prints in minutes.
  for (std::int64_t t : {30, 90, 210, 450, 930}) f.passAt(t);
  // Lines are written from the log's own task, so the backend is closed before they are checked.
  // The six failures at 0, 30, 90, 210, 450 and 930 s lead to waits of 30 s, 1, 2, 4, 8 and 10
  // minutes.
  backend.Close();
  Log().SetLevel(infrastructure::logger::LevelOff);

  util::sync::MutexLock lock(mu.get());
  const std::string refused = ": dial tcp 10.0.9.1:16111: connect: connection refused\n";
  for (const std::string& want : std::vector<std::string>{
           "[DBG] CMGR: Connecting to connection request 10.0.9.1:16111\n",
           "[INF] CMGR: Connecting to 10.0.9.1:16111\n",
           "[INF] CMGR: Couldn't connect to requested connection 10.0.9.1:16111" + refused,
           std::string("[DBG] CMGR: Retrying permanent connection to 10.0.9.1:16111 in 30s\n"),
           std::string("[DBG] CMGR: Retrying permanent connection to 10.0.9.1:16111 in 1m0s\n"),
           std::string("[DBG] CMGR: Retrying permanent connection to 10.0.9.1:16111 in 10m0s\n"),
           std::string("[DBG] CMGR: Have got 0 outgoing connections out of target 2, adding 2 "
                       "more\n"),
           std::string("[DBG] CMGR: Connecting to 10.0.9.2:16111 because we have 0 outgoing "
                       "connections and the target is 2\n"),
           std::string("[DBG] CMGR: Couldn't connect to 10.0.9.2:16111: dial tcp 10.0.9.2:16111: "
                       "connect: connection refused\n"),
           std::string("[DBG] CMGR: Need 1 more outgoing connections - seeding addresses from "
                       "DNS\n"),
           std::string("[DBG] CMGR: Got 2 incoming connections while only 1 are allowed. "
                       "Disconnecting 1\n"),
       }) {
    EXPECT_THAT(*lines, testing::Contains(want));
  }
  // Which of the two incoming connections is closed is not fixed, so the pattern accepts either
  // address. MatchesRegex has to match the whole line, hence the escapes and the newline at the
  // end.
  EXPECT_THAT(*lines, testing::Contains(testing::MatchesRegex(
                          "\\[DBG\\] CMGR: Disconnecting <<nil>: 10\\.0\\.9\\.[34]:5000> due to "
                          "exceeding incoming connections\n")));
  // A failed Contains is easier to trace with the full log, so the captured lines are added to the
  // report, but only when something has already failed.
  if (HasFailure()) {
    for (const auto& l : *lines) ADD_FAILURE() << l;
  }
}

}  // namespace
}  // namespace infrastructure::network::connmanager
