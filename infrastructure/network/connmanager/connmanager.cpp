/*
 * Works in passes over a snapshot of the live connections. The requested step and then the
 * outgoing step take what belongs to them out of one shared set, and whatever is left counts as
 * incoming. Requests move between a pending and an active map under one lock, while the set of
 * outgoing addresses needs none because it stays on the loop's task. Dial results go back to the
 * address book, which also supplies the next candidates. Bans look at the permanent requests first
 * and reach the book only if none matches.
 */
#include "infrastructure/network/connmanager/connmanager.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <utility>

#include "app/appmessage/p2p_records.h"
#include "infrastructure/config/dial.h"
#include "infrastructure/network/connmanager/log.h"
#include "util/network/network.h"
#include "util/network/tcpaddress.h"

namespace infrastructure::network::connmanager {

namespace errors = util::errors;

namespace {

class netAdapterNetwork final : public P2PNetwork {
 public:
  explicit netAdapterNetwork(netadapter::NetAdapter& adapter) : adapter_(adapter) {}
  errors::Result<void> Connect(const std::string& address) override {
    return adapter_.P2PConnect(address);
  }
  std::vector<std::shared_ptr<NetConnection>> Connections() const override {
    return adapter_.P2PConnections();
  }

 private:
  netadapter::NetAdapter& adapter_;
};

// IPv4 addresses in their IPv4-mapped form, so that both forms of one IP
// compare equal.
std::vector<std::uint8_t> to16(const std::vector<std::uint8_t>& ip) {
  if (ip.size() != 4) return ip;
  std::vector<std::uint8_t> out(16, 0);
  out[10] = 0xff;
  out[11] = 0xff;
  std::copy(ip.begin(), ip.end(), out.begin() + 12);
  return out;
}

// Accepts decimal digits that fill the whole text and fit 16 bits. "80x" stops before the end,
// "70000" is out of range and "-1" does not parse as unsigned, so all three fail; "0" passes.
errors::Result<std::uint16_t> parsePort(const std::string& address, const std::string& text) {
  std::uint16_t port = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, port);
  if (text.empty() || ec != std::errc() || ptr != end) {
    return errors::Error::Newf("address %s: invalid port", address);
  }
  return port;
}

// The IPs of `host`: the literal itself, or what the lookup finds.
errors::Result<std::vector<std::vector<std::uint8_t>>> hostIPs(
    const std::string& host, const infrastructure::config::LookupFunc& lookup) {
  // A literal never reaches the lookup, so it resolves without one.
  if (auto literal = util::network::ParseIP(host)) {
    return std::vector<std::vector<std::uint8_t>>{std::move(*literal)};
  }
  auto found = lookup ? lookup(host) : infrastructure::config::Lookup(host);
  if (!found) return found.error();
  std::vector<std::vector<std::uint8_t>> ips;
  // Texts that are not IPs are dropped without an error, so a successful result can be empty.
  for (const auto& text : *found) {
    if (auto ip = util::network::ParseIP(text)) ips.push_back(std::move(*ip));
  }
  return ips;
}

SeedFunc defaultSeed(const infrastructure::config::Config& cfg) {
  // The configuration is captured by value, so the function can be called at any time without
  // depending on the caller's object.
  return [cfg](const dnsseed::OnSeed& onSeed) {
    const auto& params = cfg.NetParams();
    dnsseed::SeedFromDNS(params, cfg.Flags->DNSSeed, false, std::nullopt, cfg.Lookup, onSeed);
    dnsseed::SeedFromGRPC(params, cfg.Flags->GRPCSeed, false, std::nullopt, onSeed);
  };
}

// A negative option counts as 0. Cast directly, -1 would become the largest std::size_t and lift
// the limit altogether.
std::size_t nonNegative(int n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

}  // namespace

const errors::Error& ErrCannotBanPermanent() {
  static const errors::Error err = errors::Error::New("ErrCannotBanPermanent");
  return err;
}

std::shared_ptr<P2PNetwork> NewP2PNetwork(netadapter::NetAdapter& adapter) {
  return std::make_shared<netAdapterNetwork>(adapter);
}

// Members are initialised in their declaration order, with cfg_ first. The later ones must read
// cfg_, not the cfg parameter, which has been moved from by then. A period that is not positive is
// replaced, because the loop advances its tick by adding the period and would never get past the
// present.
ConnectionManager::ConnectionManager(infrastructure::config::Config cfg,
                                     std::shared_ptr<P2PNetwork> network,
                                     std::shared_ptr<addressmanager::AddressManager> addressManager,
                                     Environment env)
    : cfg_(std::move(cfg)),
      network_(std::move(network)),
      addressManager_(std::move(addressManager)),
      clock_(env.Clock ? env.Clock : util::mstime::SystemClock()),
      loopPeriod_(env.LoopPeriod && env.LoopPeriod->count() > 0 ? *env.LoopPeriod : kLoopPeriod),
      seed_(env.Seed ? std::move(env.Seed) : defaultSeed(cfg_)),
      targetOutgoing_(nonNegative(cfg_.Flags->TargetOutboundPeers)),
      maxIncoming_(nonNegative(cfg_.Flags->MaxInboundPeers)),
      resetLoopChan_(util::channel::NewChannel<wakeUp>()) {}

// Releases request tasks still waiting in Send; they hold the channel but no longer the manager.
ConnectionManager::~ConnectionManager() { resetLoopChan_->Close(); }

std::shared_ptr<ConnectionManager> New(
    infrastructure::config::Config cfg, std::shared_ptr<P2PNetwork> network,
    std::shared_ptr<addressmanager::AddressManager> addressManager, Environment env) {
  // Copied before cfg is moved into the manager. A non-empty ConnectPeers replaces AddPeers; the
  // two are not merged.
  const std::vector<std::string> permanent =
      !cfg.Flags->ConnectPeers.empty() ? cfg.Flags->ConnectPeers : cfg.Flags->AddPeers;
  auto manager = std::make_shared<ConnectionManager>(std::move(cfg), std::move(network),
                                                     std::move(addressManager), std::move(env));
  // Runs on the calling task, so the requests are already pending when New returns, and a host
  // name costs a lookup here.
  for (const auto& address : permanent) manager->addConnectionRequestNow(address, true);
  return manager;
}

// Gives one ip:port text for each IP of the host, all with the same port. A host with two IPs and
// port 80 gives two texts. These are compared with the connections' addresses, so both must be
// written in the same form.
errors::Result<std::vector<std::string>> ConnectionManager::resolve(
    const std::string& address) const {
  auto split = util::network::SplitHostPort(address);
  if (!split) return split.error();
  auto port = parsePort(address, split->port);
  if (!port) return port.error();
  auto ips = hostIPs(split->host, cfg_.Lookup);
  if (!ips) return ips.error();
  std::vector<std::string> out;
  for (auto& ip : *ips) {
    out.push_back(util::network::TCPAddress{std::move(ip), *port, ""}.String());
  }
  return out;
}

void ConnectionManager::addConnectionRequestNow(const std::string& address, bool permanent) {
  // Resolved before the lock: a lookup may take long. A failure leaves the
  // request unresolved until its attempt, which resolves again.
  auto resolved = resolve(address);
  util::sync::WriterMutexLock lock(&connectionRequestsLock_);
  // Checked under the same lock that guards the insertion, so an address is not put into the
  // pending map while it is active.
  if (activeRequested_.count(address) != 0) return;
  connectionRequest request;
  request.address = address;
  request.isPermanent = permanent;
  if (resolved) request.resolved = std::move(*resolved);
  pendingRequested_[address] = std::move(request);
}

void ConnectionManager::AddConnectionRequest(const std::string& address, bool permanent) {
  Spawn()("ConnectionManager.AddConnectionRequest",
          [self = shared_from_this(), address, permanent]() mutable {
            // Recorded before the wake-up is sent, so the pass that the wake-up starts already
            // finds the request.
            self->addConnectionRequestNow(address, permanent);
            // Only the channel is kept for the wake-up: a manager that is
            // dropped meanwhile closes it, which ends the wait.
            auto wake = self->resetLoopChan_;
            self.reset();
            static_cast<void>(wake->Send(wakeUp{}));
          });
}

void ConnectionManager::Start() {
  // Set before the task is spawned, so a Stop that comes before the task first runs still waits
  // for the loop. The loop sets it again for callers that run it directly.
  loopStarted_.store(true);
  Spawn()("ConnectionManager.connectionsLoop",
          [self = shared_from_this()] { self->connectionsLoop(); });
}

void ConnectionManager::connectionsLoop() {
  loopStarted_.store(true);
  // The wait is measured on the steady clock, not on clock_, so a manual clock moves the retry
  // times but not the period.
  auto tick = std::chrono::steady_clock::now() + loopPeriod_;
  while (!stopped()) {
    runPass();
    if (stopped()) break;
    const auto now = std::chrono::steady_clock::now();
    // With time left, waits for a wake-up until the tick is due. After an overlong pass it only
    // picks up a wake-up that is already waiting. For a 30 s period and a 70 s pass, the tick due
    // at 30 moves on to 90 and the next pass starts at once.
    std::optional<wakeUp> woken =
        now < tick ? resetLoopChan_->ReceiveFor(tick - now) : resetLoopChan_->TryReceive();
    if (woken) {
      // A wake-up restarts the period.
      tick = std::chrono::steady_clock::now() + loopPeriod_;
    } else if (resetLoopChan_->IsClosed()) {
      break;
    } else {
      // A tick. After a pass longer than the period, one tick is taken at
      // once and the next falls on the period's schedule, as a ticker
      // drops the ticks nobody took.
      const auto after = std::chrono::steady_clock::now();
      while (tick <= after) tick += loopPeriod_;
    }
  }
  // Fired after the last pass, so once Stop has seen it the loop makes no more dials.
  loopDone_.Fire();
}

void ConnectionManager::Stop() {
  // The exchange lets one caller through. Another call returns at once, even while the first is
  // still waiting.
  if (stop_.exchange(1) != 0) return;
  for (const auto& c : network_->Connections()) c->Disconnect();
  // Closing the channel stops the period's wait and wakes the loop; request
  // tasks that wait to wake it are let go too.
  resetLoopChan_->Close();
  // Without the loopStarted_ check, stopping a manager whose loop never ran would take the full
  // timeout, as nothing would fire the signal.
  if (loopStarted_.load() && !loopDone_.WaitFor(kStopLoopWait)) {
    Log().Warnf("The connection loop did not end within %s",
                util::mstime::FormatDuration(std::chrono::seconds(kStopLoopWait)));
  }
  // A dial of the last pass may have finished after the first sweep.
  for (const auto& c : network_->Connections()) c->Disconnect();
}

// The order of the steps matters: the incoming check counts what the first two leave in the set,
// so run earlier it would close requested and outgoing peers. Connections dialled during the pass
// are not in the snapshot and so are not mistaken for incoming ones.
void ConnectionManager::runPass() {
  const auto connections = network_->Connections();
  connectionSet connSet;
  for (const auto& c : connections) connSet.emplace(c->Address(), c);
  checkRequestedConnections(connSet);
  checkOutgoingConnections(connSet);
  checkIncomingConnections(connSet);
}

namespace {

// Removes from the set, and reports, the connection of the request.
bool takeConnectionOf(std::unordered_map<std::string, std::shared_ptr<NetConnection>>& connSet,
                      const connectionRequest& request) {
  // Stops at the first match, so one request claims at most one connection. The address as
  // requested is tried last, which covers a request that has not been resolved.
  for (const auto& text : request.resolved) {
    if (connSet.erase(text) != 0) return true;
  }
  return connSet.erase(request.address) != 0;
}

}  // namespace

// Goes through the active requests first, so a permanent peer found missing becomes pending and is
// dialled again in this same pass. The pending loop then claims or dials whatever is due.
void ConnectionManager::checkRequestedConnections(connectionSet& connSet) {
  util::sync::WriterMutexLock lock(&connectionRequestsLock_);
  const util::mstime::Time now = clock_->Now();

  for (auto it = activeRequested_.begin(); it != activeRequested_.end();) {
    if (takeConnectionOf(connSet, it->second)) {
      ++it;
      continue;
    }
    // The key is copied and the request moved out before the erase destroys the map node they live
    // in.
    const std::string key = it->first;
    connectionRequest request = std::move(it->second);
    it = activeRequested_.erase(it);
    if (request.isPermanent) {
      // An attempt time equal to now counts as due, since the check below skips only later times.
      // The zero delay starts the backoff from the beginning.
      request.nextAttempt = now;
      request.retryDuration = util::mstime::Duration(0);
      pendingRequested_[key] = std::move(request);
    }
  }

  for (auto it = pendingRequested_.begin(); it != pendingRequested_.end();) {
    connectionRequest& request = it->second;
    // Once stopping, the remaining requests are passed over, so at most the dial in progress is
    // waited for.
    if (request.nextAttempt.After(now) || stopped()) {
      ++it;
      continue;
    }
    // The host is resolved again at every attempt; a failed lookup keeps
    // the last resolution for matching and counts as a failed attempt.
    auto resolved = resolve(request.address);
    if (resolved) request.resolved = std::move(*resolved);
    // A peer that is already connected is claimed without a dial, and its connection leaves the
    // set so that it does not count as incoming.
    if (takeConnectionOf(connSet, request)) {
      activeRequested_[it->first] = std::move(request);
      it = pendingRequested_.erase(it);
      continue;
    }
    Log().Debugf("Connecting to connection request %s", request.address);
    // A failed lookup becomes the result of the attempt, so it takes the same path as a failed
    // dial.
    errors::Result<void> result =
        resolved ? initiateConnection(request.address) : errors::Result<void>(resolved.error());
    // The new connection is matched against the request in the next pass, as this pass's set was
    // built before the dial.
    if (result) {
      activeRequested_[it->first] = std::move(request);
      it = pendingRequested_.erase(it);
      continue;
    }
    Log().Infof("Couldn't connect to requested connection %s: %s", request.address,
                result.error().Message());
    if (!request.isPermanent) {
      it = pendingRequested_.erase(it);
      continue;
    }
    // The delays run 30, 60, 120, 240, 480 and then 600 s, where doubling 480 to 960 meets the
    // cap.
    request.retryDuration = request.retryDuration < kFirstRetryDelay
                                ? kFirstRetryDelay
                                : std::min(request.retryDuration * 2, kMaxRetryDelay);
    // Counted from the start of this step, not from the end of the dial, so time spent dialling is
    // part of the delay.
    request.nextAttempt = now.Add(request.retryDuration);
    Log().Debugf("Retrying permanent connection to %s in %s", request.address,
                 util::mstime::FormatDuration(request.retryDuration));
    ++it;
  }
}

errors::Result<void> ConnectionManager::initiateConnection(const std::string& address) {
  Log().Infof("Connecting to %s", address);
  return network_->Connect(address);
}

void ConnectionManager::checkOutgoingConnections(connectionSet& connSet) {
  // Keeps the addresses that still have a connection and takes those connections out of the set;
  // the others are forgotten, which opens slots to fill below.
  for (auto it = activeOutgoing_.begin(); it != activeOutgoing_.end();) {
    if (connSet.erase(*it) != 0) {
      ++it;
    } else {
      it = activeOutgoing_.erase(it);
    }
  }
  // Also protects the unsigned subtraction below, which would wrap around if there were more
  // connections than the target.
  if (activeOutgoing_.size() >= targetOutgoing_) return;
  // Taken again rather than from the pass's start: a requested peer dialled
  // a moment ago is left out of the draw too.
  const auto current = network_->Connections();
  std::vector<app::appmessage::NetAddress> connected;
  connected.reserve(current.size());
  for (const auto& c : current) connected.push_back(c->NetAddress());
  const std::size_t missing = targetOutgoing_ - activeOutgoing_.size();
  Log().Debugf("Have got %d outgoing connections out of target %d, adding %d more",
               activeOutgoing_.size(), targetOutgoing_, missing);
  // The book may return fewer addresses than asked for. A failed dial is not replaced by another
  // draw in this pass, so its slot stays open until the next one.
  const auto addresses = addressManager_->RandomAddresses(missing, connected);
  for (const auto& netAddress : addresses) {
    if (stopped()) return;
    const std::string text = netAddress.String();
    Log().Debugf("Connecting to %s because we have %d outgoing connections and the target is %d",
                 text, activeOutgoing_.size(), targetOutgoing_);
    auto result = initiateConnection(text);
    if (!result) {
      Log().Debugf("Couldn't connect to %s: %s", text, result.error().Message());
      // The book's errors change nothing here: the address was drawn from
      // it a moment ago, and a failed write is retried at the next result.
      static_cast<void>(addressManager_->MarkConnectionFailure(netAddress));
      continue;
    }
    static_cast<void>(addressManager_->MarkConnectionSuccess(netAddress));
    // Stored as text and looked up by the connection's Address() in the next pass, so the two
    // texts must be equal for the slot to stay taken.
    activeOutgoing_.insert(text);
  }
  // Compares the addresses drawn, not the dials that succeeded. With 8 missing and 8 drawn, no
  // seeding follows even if all 8 fail; with 5 drawn, seedFromDNS is called.
  if (addresses.size() < missing) {
    Log().Debugf("Need %d more outgoing connections - seeding addresses from DNS",
                 missing - addresses.size());
    seedFromDNS();
  }
}

void ConnectionManager::seedFromDNS() {
  // Checked after this pass's dials, so a single outgoing connection is enough to prevent seeding,
  // however short of the target the node is.
  if (!activeOutgoing_.empty() || cfg_.Flags->DisableDNSSeed) return;
  // The seeders' tasks may outlive the manager; they keep the book alive.
  seed_([book = addressManager_](const std::vector<app::appmessage::NetAddress>& addresses) {
    static_cast<void>(book->AddAddresses(addresses));
  });
}

void ConnectionManager::checkIncomingConnections(connectionSet& connSet) {
  // Equality is within the limit, and returning here keeps the subtraction from wrapping. With 120
  // connections left and a limit of 117, 3 are closed.
  if (connSet.size() <= maxIncoming_) return;
  const std::size_t excess = connSet.size() - maxIncoming_;
  Log().Debugf("Got %d incoming connections while only %d are allowed. Disconnecting %d",
               connSet.size(), maxIncoming_, excess);
  std::size_t closed = 0;
  // The map is unordered, so which connections are closed is arbitrary and depends neither on
  // their age nor on their use.
  for (const auto& [address, connection] : connSet) {
    if (closed == excess) break;
    Log().Debugf("Disconnecting %s due to exceeding incoming connections", connection->String());
    connection->Disconnect();
    ++closed;
  }
}

// Compares whole address texts, port included, against the request and its last resolution,
// without a new lookup. Pending requests count as well, so a permanent peer is recognised while it
// is being retried.
bool ConnectionManager::isPermanent(const std::string& addressText) const {
  util::sync::ReaderMutexLock lock(&connectionRequestsLock_);
  auto matches = [&](const connectionRequest& r) {
    return r.address == addressText ||
           std::find(r.resolved.begin(), r.resolved.end(), addressText) != r.resolved.end();
  };
  for (const auto* requests : {&activeRequested_, &pendingRequested_}) {
    for (const auto& [key, request] : *requests) {
      if (request.isPermanent && matches(request)) return true;
    }
  }
  return false;
}

errors::Result<void> ConnectionManager::Ban(const NetConnection& connection) {
  const std::string address = connection.Address();
  if (isPermanent(address)) {
    return ErrCannotBanPermanent().Wrapf("Cannot ban %s because it's a permanent connection",
                                         address);
  }
  return addressManager_->Ban(connection.NetAddress());
}

errors::Result<void> ConnectionManager::BanByIP(const std::vector<std::uint8_t>& ip) {
  const auto wanted = to16(ip);
  {
    // Held for reading across the lookups, so a pass's requested step waits for them. The block
    // ends before the disconnects and the ban, which need no request data.
    util::sync::ReaderMutexLock lock(&connectionRequestsLock_);
    for (const auto* requests : {&activeRequested_, &pendingRequested_}) {
      for (const auto& [key, request] : *requests) {
        if (!request.isPermanent) continue;
        auto split = util::network::SplitHostPort(request.address);
        if (!split) return split.error();
        // Looked up afresh rather than taken from the stored resolution. The port is ignored,
        // since a ban covers the whole IP.
        auto ips = hostIPs(split->host, cfg_.Lookup);
        // Without the host's IPs a permanent peer cannot be ruled out, so the ban is refused
        // before anything is disconnected.
        if (!ips) return ips.error();
        for (const auto& candidate : *ips) {
          if (to16(candidate) == wanted) {
            return ErrCannotBanPermanent().Wrapf(
                "Cannot ban %s because it's a permanent connection", util::network::IPString(ip));
          }
        }
      }
    }
  }
  for (const auto& c : network_->Connections()) {
    if (to16(c->NetAddress().IP) == wanted) c->Disconnect();
  }
  return addressManager_->Ban(app::appmessage::NewNetAddressTimestamp(clock_->Now(), ip, 0));
}

errors::Result<bool> ConnectionManager::IsBanned(const NetConnection& connection) {
  if (isPermanent(connection.Address())) return false;
  return addressManager_->IsBanned(connection.NetAddress());
}

std::size_t ConnectionManager::ConnectionCount() const { return network_->Connections().size(); }

std::optional<connectionRequest> ConnectionManager::activeRequest(
    const std::string& address) const {
  util::sync::ReaderMutexLock lock(&connectionRequestsLock_);
  auto it = activeRequested_.find(address);
  if (it == activeRequested_.end()) return std::nullopt;
  // Returned by value, so the copy stays valid after the lock is released and the loop changes the
  // map.
  return it->second;
}

std::optional<connectionRequest> ConnectionManager::pendingRequest(
    const std::string& address) const {
  util::sync::ReaderMutexLock lock(&connectionRequestsLock_);
  auto it = pendingRequested_.find(address);
  if (it == pendingRequested_.end()) return std::nullopt;
  return it->second;
}

}  // namespace infrastructure::network::connmanager
