#pragma once

// Keeps the node's P2P connections in shape. Every 30 s, or at once when
// woken by a new connection request, one loop (1) keeps the requested peers
// connected, retrying permanent ones with a delay growing from 30 s to
// 600 s, (2) tops the outgoing connections up to the target from the address
// book, seeding the book when the node has no outgoing connection at all,
// and (3) closes incoming connections beyond the limit. It is also the
// node's authority on bans: permanent peers cannot be banned.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "infrastructure/config/config.h"
#include "infrastructure/network/addressmanager/addressmanager.h"
#include "infrastructure/network/dnsseed/dnsseed.h"
#include "infrastructure/network/netadapter/netadapter.h"
#include "infrastructure/network/netadapter/netconnection.h"
#include "util/channel/channel.h"
#include "util/errors/errors.h"
#include "util/mstime/clock.h"
#include "util/mstime/duration.h"
#include "util/sync/oneshot.h"
#include "util/sync/sync.h"

namespace infrastructure::network::connmanager {

using netadapter::NetConnection;

// "ErrCannotBanPermanent": wrapped by the errors of Ban and BanByIP for a
// permanent peer; callers test for it with Is.
const util::errors::Error& ErrCannotBanPermanent();

inline constexpr util::mstime::Duration kLoopPeriod = std::chrono::seconds(30);
inline constexpr util::mstime::Duration kFirstRetryDelay = std::chrono::seconds(30);
inline constexpr util::mstime::Duration kMaxRetryDelay = std::chrono::seconds(600);
// How long Stop waits for a running pass to finish its current dial.
inline constexpr std::chrono::seconds kStopLoopWait{10};

// What the manager needs of the transport: the live P2P connections and a
// dial. NewP2PNetwork gives the net adapter's.
class P2PNetwork {
 public:
  virtual ~P2PNetwork() = default;
  // Dials `address` (host:port); on success the connection is among
  // Connections() and has reached the router initializer.
  virtual util::errors::Result<void> Connect(const std::string& address) = 0;
  virtual std::vector<std::shared_ptr<NetConnection>> Connections() const = 0;
};

// The net adapter as a P2PNetwork; `adapter` must outlive it.
std::shared_ptr<P2PNetwork> NewP2PNetwork(netadapter::NetAdapter& adapter);

// Starts seeding; the seeders' tasks give what they find to the callback.
using SeedFunc = std::function<void(const dnsseed::OnSeed&)>;

// Every member left empty takes the real one.
struct Environment {
  // Now for the retry delays and the time of bans.
  std::shared_ptr<util::mstime::Clock> Clock;
  // The loop's period (30 s, also for a period that is not positive).
  std::optional<util::mstime::Duration> LoopPeriod;
  // By default, DNS seeding and then gRPC seeding with the network's seeds
  // or the --dnsseed and --grpcseed options.
  SeedFunc Seed;
};

// A requested peer, keyed by its address as requested.
struct connectionRequest {
  std::string address;
  // Reconnected whenever its connection is missing; a one-shot request is
  // forgotten after one failure or once its connection ends.
  bool isPermanent = false;
  // Zero for a new request: due at once.
  util::mstime::Time nextAttempt;
  util::mstime::Duration retryDuration{0};
  // The canonical ip:port texts the address last resolved to; a connection
  // whose address is one of them is this request's.
  std::vector<std::string> resolved;
};

class ConnectionManager : public std::enable_shared_from_this<ConnectionManager> {
 public:
  // Use New: the request and loop tasks keep the manager alive through
  // shared_from_this.
  ConnectionManager(infrastructure::config::Config cfg, std::shared_ptr<P2PNetwork> network,
                    std::shared_ptr<addressmanager::AddressManager> addressManager,
                    Environment env);
  ~ConnectionManager();
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  // Spawns connectionsLoop as "ConnectionManager.connectionsLoop".
  void Start();
  // The loop: one pass, then a wait for the period or a wake-up, until Stop.
  void connectionsLoop() QEL_EXCLUDES(connectionRequestsLock_);
  // Ends the loop (waiting for a running pass to finish its current dial,
  // at most kStopLoopWait) and closes every P2P connection. Later calls do
  // nothing.
  void Stop();

  // Records the request on a task of its own and wakes the loop; returns at
  // once. An address with an active request is left as it is; a pending
  // one is replaced and due at once.
  void AddConnectionRequest(const std::string& address, bool isPermanent);

  // Bans the connection's IP in the address book; the caller closes the
  // connection. Fails, wrapping ErrCannotBanPermanent, with "Cannot ban %s
  // because it's a permanent connection" for a permanent peer.
  util::errors::Result<void> Ban(const NetConnection& connection)
      QEL_EXCLUDES(connectionRequestsLock_);
  // Refuses an IP that a permanent request's host is or resolves to (the
  // same error, with the IP); fails with the split or lookup error of a
  // permanent request's address; otherwise closes every connection of the
  // IP and bans it (port 0, now). The address book's error is returned.
  util::errors::Result<void> BanByIP(const std::vector<std::uint8_t>& ip)
      QEL_EXCLUDES(connectionRequestsLock_);
  // False for a permanent peer; otherwise the address book's answer.
  util::errors::Result<bool> IsBanned(const NetConnection& connection)
      QEL_EXCLUDES(connectionRequestsLock_);
  // The number of live P2P connections.
  std::size_t ConnectionCount() const;

  // One pass of the loop: requested, outgoing, then incoming connections.
  // Only the loop's task (or a test without a loop) calls it.
  void runPass() QEL_EXCLUDES(connectionRequestsLock_);
  // The recording half of AddConnectionRequest, on the calling task.
  void addConnectionRequestNow(const std::string& address, bool isPermanent)
      QEL_EXCLUDES(connectionRequestsLock_);
  // For inspection: the active or pending request of `address`.
  std::optional<connectionRequest> activeRequest(const std::string& address) const
      QEL_EXCLUDES(connectionRequestsLock_);
  std::optional<connectionRequest> pendingRequest(const std::string& address) const
      QEL_EXCLUDES(connectionRequestsLock_);
  // The loop's outgoing connections; only while no loop runs.
  const std::set<std::string>& activeOutgoing() const { return activeOutgoing_; }

 private:
  using connectionSet = std::unordered_map<std::string, std::shared_ptr<NetConnection>>;

  void checkRequestedConnections(connectionSet& connSet) QEL_EXCLUDES(connectionRequestsLock_);
  void checkOutgoingConnections(connectionSet& connSet);
  void checkIncomingConnections(connectionSet& connSet);
  void seedFromDNS();
  util::errors::Result<void> initiateConnection(const std::string& address);
  // The canonical texts `address` resolves to, through the lookup for a
  // host name.
  util::errors::Result<std::vector<std::string>> resolve(const std::string& address) const;
  bool isPermanent(const std::string& addressText) const QEL_EXCLUDES(connectionRequestsLock_);
  bool stopped() const { return stop_.load() != 0; }

  const infrastructure::config::Config cfg_;
  const std::shared_ptr<P2PNetwork> network_;
  const std::shared_ptr<addressmanager::AddressManager> addressManager_;
  const std::shared_ptr<util::mstime::Clock> clock_;
  const util::mstime::Duration loopPeriod_;
  const SeedFunc seed_;
  const std::size_t targetOutgoing_;
  const std::size_t maxIncoming_;

  // Guards the two request maps. The requested step holds it for writing
  // across its dials, so bans wait for them; nothing else is locked under
  // it but the lookup's and the transport's own locks.
  mutable util::sync::SharedMutex connectionRequestsLock_;
  std::map<std::string, connectionRequest> activeRequested_ QEL_GUARDED_BY(connectionRequestsLock_);
  std::map<std::string, connectionRequest> pendingRequested_
      QEL_GUARDED_BY(connectionRequestsLock_);
  // Touched by the loop's task only.
  std::set<std::string> activeOutgoing_;

  struct wakeUp {};
  // Unbuffered: a wake-up waits until the loop takes it. Closed by Stop, so
  // no request task waits for a loop that has ended.
  const std::shared_ptr<util::channel::Channel<wakeUp>> resetLoopChan_;
  std::atomic<std::uint32_t> stop_{0};
  std::atomic<bool> loopStarted_{false};
  util::sync::OneShotSignal loopDone_;
};

// Reads --outpeers, --maxinpeers and the permanent requests: the --connect
// addresses, or else the --addpeer ones. Does not start the loop.
std::shared_ptr<ConnectionManager> New(
    infrastructure::config::Config cfg, std::shared_ptr<P2PNetwork> network,
    std::shared_ptr<addressmanager::AddressManager> addressManager, Environment env = {});

}  // namespace infrastructure::network::connmanager
