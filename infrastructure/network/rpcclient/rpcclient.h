#pragma once
// The node's RPC service as typed operations, for programs that keep one
// connection open for long (the wallet daemon, the test miner).
//
// A request operation queues its request on the router's outgoing route and
// waits, at most the client's time-out, on the incoming route of the
// response's command. Responses carry no request identifier, so a lock per
// response command is held from the enqueue to the answer, and a request
// that timed out leaves a debt: the next request of that command first
// discards the late answer. The node answers one connection in order, so
// the pairing is exact.
//
// When the stream ends or fails, the client redials every 10 s until it
// succeeds. A reconnection brings a new router with no debt; the old
// router is closed, so requests and notification tasks waiting on it end
// with the route-closed error. The node forgets notification registrations
// with the old connection and the client does not repeat them.
//
// The three flags are atomic; the current connection and router are read
// and replaced under currentLock_.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/appmessage/rpc_messages.h"
#include "domain/consensus/model/externalapi/block.h"
#include "infrastructure/logger/logger.h"
#include "infrastructure/network/netadapter/router/router.h"
#include "infrastructure/network/rpcclient/grpcclient/grpcclient.h"
#include "util/errors/errors.h"
#include "util/mstime/duration.h"
#include "util/sync/oneshot.h"
#include "util/sync/sync.h"

namespace infrastructure::network::rpcclient {

namespace appmessage = app::appmessage;
namespace router = infrastructure::network::netadapter::router;
namespace externalapi = domain::consensus::model::externalapi;

// The sentinel every error reported by the node in a response wraps: the
// text reads "<node's message>: rpc error".
const util::errors::Error& ErrRPC();

// Replaces the package's logger with a new "RPCC" logger on `backend` at
// `level`, and rebuilds the spawn function from it. The client stream's own
// logger is not touched.
void SetLogger(infrastructure::logger::Backend& backend, infrastructure::logger::Level level);

// One incoming route per command, and the pairing state of each response
// command.
class rpcRouter {
 public:
  struct pairing {
    // Held from a request's enqueue to its answer.
    util::sync::Mutex lock;
    // Answers still due to requests that timed out.
    int debt QEL_GUARDED_BY(lock) = 0;
  };

  std::shared_ptr<router::Router> routerPtr;
  std::map<appmessage::MessageCommand, std::shared_ptr<router::Route>> routes;
  std::map<appmessage::MessageCommand, std::unique_ptr<pairing>> pairings;

  const std::shared_ptr<router::Route>& outgoingRoute() const { return routerPtr->OutgoingRoute(); }
};

class RPCClient : public std::enable_shared_from_this<RPCClient> {
 public:
  // A client of the node at `address` (host, colon, port), connected, with
  // the version checked (a mismatch is only a warning) and a time-out of
  // 30 s. Errors: "error connecting to address %s", "error creating the RPC
  // router", "error making GetInfo request", each wrapping its cause.
  static util::errors::Result<std::shared_ptr<RPCClient>> NewRPCClient(const std::string& address);

  // Closes the client unless it already was.
  ~RPCClient();
  RPCClient(const RPCClient&) = delete;
  RPCClient& operator=(const RPCClient&) = delete;

  // Disconnects if connected, then connects every 10 s until it succeeds.
  // Returns at once when another task is reconnecting. Error: "Cannot
  // reconnect from a closed client"; a close during the wait ends it
  // without an error.
  util::errors::Result<void> Reconnect();
  // Closes the router (waiting requests and notification tasks end with the
  // route-closed error) and the connection, for good. A second call fails
  // with "Cannot close a client that had already been closed".
  util::errors::Result<void> Close();
  void SetTimeout(util::mstime::Duration timeout);
  const std::string& Address() const { return rpcAddress_; }

  // Half-closes the current stream. The synchronous posts of the client
  // stream are not offered: the stream's receive task takes every answer.
  util::errors::Result<void> Disconnect();

  // Request operations. Each returns the response, or the router's errors
  // (route closed or full, time-out), or ErrRPC wrapped with the node's
  // message when the response carries an error.
  util::errors::Result<void> AddPeer(const std::string& address, bool isPermanent);
  util::errors::Result<std::shared_ptr<appmessage::BanResponseMessage>> Ban(const std::string& ip);
  util::errors::Result<std::shared_ptr<appmessage::EstimateNetworkHashesPerSecondResponseMessage>>
  EstimateNetworkHashesPerSecond(const std::string& startHash, std::uint32_t windowSize);
  util::errors::Result<std::shared_ptr<appmessage::GetBalanceByAddressResponseMessage>>
  GetBalanceByAddress(const std::string& address);
  util::errors::Result<std::shared_ptr<appmessage::GetBalancesByAddressesResponseMessage>>
  GetBalancesByAddresses(const std::vector<std::string>& addresses);
  util::errors::Result<std::shared_ptr<appmessage::GetBlockResponseMessage>> GetBlock(
      const std::string& hash, bool includeTransactions);
  util::errors::Result<std::shared_ptr<appmessage::GetBlockCountResponseMessage>> GetBlockCount();
  util::errors::Result<std::shared_ptr<appmessage::GetBlockDAGInfoResponseMessage>>
  GetBlockDAGInfo();
  util::errors::Result<std::shared_ptr<appmessage::GetBlockTemplateResponseMessage>>
  GetBlockTemplate(const std::string& miningAddress, const std::string& extraData);
  util::errors::Result<std::shared_ptr<appmessage::GetBlocksResponseMessage>> GetBlocks(
      const std::string& lowHash, bool includeBlocks, bool includeTransactions);
  util::errors::Result<std::shared_ptr<appmessage::GetCoinSupplyResponseMessage>> GetCoinSupply();
  util::errors::Result<std::shared_ptr<appmessage::GetConnectedPeerInfoResponseMessage>>
  GetConnectedPeerInfo();
  util::errors::Result<std::shared_ptr<appmessage::GetHeadersResponseMessage>> GetHeaders(
      const std::string& startHash, std::uint64_t limit, bool isAscending);
  util::errors::Result<std::shared_ptr<appmessage::GetInfoResponseMessage>> GetInfo();
  util::errors::Result<std::shared_ptr<appmessage::GetMempoolEntriesResponseMessage>>
  GetMempoolEntries(bool includeOrphanPool, bool filterTransactionPool);
  util::errors::Result<std::shared_ptr<appmessage::GetMempoolEntriesByAddressesResponseMessage>>
  GetMempoolEntriesByAddresses(const std::vector<std::string>& addresses, bool includeOrphanPool,
                               bool filterTransactionPool);
  util::errors::Result<std::shared_ptr<appmessage::GetMempoolEntryResponseMessage>> GetMempoolEntry(
      const std::string& txID, bool includeOrphanPool, bool filterTransactionPool);
  util::errors::Result<std::shared_ptr<appmessage::GetPeerAddressesResponseMessage>>
  GetPeerAddresses();
  util::errors::Result<std::shared_ptr<appmessage::GetSelectedTipHashResponseMessage>>
  GetSelectedTipHash();
  util::errors::Result<std::shared_ptr<appmessage::GetSubnetworkResponseMessage>> GetSubnetwork(
      const std::string& subnetworkID);
  util::errors::Result<std::shared_ptr<appmessage::GetUTXOsByAddressesResponseMessage>>
  GetUTXOsByAddresses(const std::vector<std::string>& addresses);
  util::errors::Result<
      std::shared_ptr<appmessage::GetVirtualSelectedParentBlueScoreResponseMessage>>
  GetVirtualSelectedParentBlueScore();
  util::errors::Result<
      std::shared_ptr<appmessage::GetVirtualSelectedParentChainFromBlockResponseMessage>>
  GetVirtualSelectedParentChainFromBlock(const std::string& startHash,
                                         bool includeAcceptedTransactionIDs);
  util::errors::Result<std::shared_ptr<appmessage::ResolveFinalityConflictResponseMessage>>
  ResolveFinalityConflict(const std::string& finalityBlockHash);
  // The reject reason is that of the response also when it carries an
  // error; RejectReasonNone on success.
  std::pair<appmessage::RejectReason, util::errors::Result<void>> SubmitBlock(
      const externalapi::DomainBlock& block);
  std::pair<appmessage::RejectReason, util::errors::Result<void>> SubmitBlockAlsoIfNonDAA(
      const externalapi::DomainBlock& block);
  util::errors::Result<std::shared_ptr<appmessage::SubmitTransactionResponseMessage>>
  SubmitTransaction(const appmessage::RPCTransaction& transaction, bool allowOrphan);
  util::errors::Result<std::shared_ptr<appmessage::UnbanResponseMessage>> Unban(
      const std::string& ip);
  util::errors::Result<void> UnregisterPruningPointUTXOSetNotifications();

  // Notification registrations: on success a task per notification command
  // calls the function with each notification, one at a time, until the
  // route it waits on is closed.
  util::errors::Result<void> RegisterForBlockAddedNotifications(
      std::function<void(const appmessage::BlockAddedNotificationMessage&)> onBlockAdded);
  util::errors::Result<void> RegisterForFinalityConflictsNotifications(
      std::function<void(const appmessage::FinalityConflictNotificationMessage&)>
          onFinalityConflict,
      std::function<void(const appmessage::FinalityConflictResolvedNotificationMessage&)>
          onFinalityConflictResolved);
  util::errors::Result<void> RegisterForNewBlockTemplateNotifications(
      std::function<void(const appmessage::NewBlockTemplateNotificationMessage&)> onNewTemplate);
  util::errors::Result<void> RegisterForUTXOsChangedNotifications(
      const std::vector<std::string>& addresses,
      std::function<void(const appmessage::UTXOsChangedNotificationMessage&)> onChanged);
  util::errors::Result<void> RegisterForVirtualDaaScoreChangedNotifications(
      std::function<void(const appmessage::VirtualDaaScoreChangedNotificationMessage&)> onChanged);
  util::errors::Result<void> RegisterForVirtualSelectedParentBlueScoreChangedNotifications(
      std::function<
          void(const appmessage::VirtualSelectedParentBlueScoreChangedNotificationMessage&)>
          onChanged);
  util::errors::Result<void> RegisterForVirtualSelectedParentChainChangedNotifications(
      bool includeAcceptedTransactionIDs,
      std::function<void(const appmessage::VirtualSelectedParentChainChangedNotificationMessage&)>
          onChanged);
  util::errors::Result<void> RegisterPruningPointUTXOSetNotifications(
      std::function<void()> onOverride);

 private:
  explicit RPCClient(std::string address);

  util::errors::Result<void> connect() QEL_EXCLUDES(currentLock_);
  util::errors::Result<void> disconnect() QEL_EXCLUDES(currentLock_);
  void handleClientDisconnected(const grpcclient::GRPCClient* from) QEL_EXCLUDES(currentLock_);
  void handleClientError(const grpcclient::GRPCClient* from, const util::errors::Error& err)
      QEL_EXCLUDES(currentLock_);
  // Makes `from` (the current connection when null) no longer current and
  // closes its router; false when `from` was not current.
  bool retire(const grpcclient::GRPCClient* from) QEL_EXCLUDES(currentLock_);
  std::shared_ptr<grpcclient::GRPCClient> currentClient() const QEL_EXCLUDES(currentLock_);
  std::shared_ptr<rpcRouter> currentRouter() const QEL_EXCLUDES(currentLock_);

  // The request procedure: `request` out, the message of `responseCommand`
  // back, paired as the header says.
  util::errors::Result<appmessage::MessagePtr> roundTrip(appmessage::MessagePtr request,
                                                         appmessage::MessageCommand responseCommand)
      QEL_EXCLUDES(currentLock_);
  template <typename Response>
  util::errors::Result<std::shared_ptr<Response>> request(appmessage::MessagePtr message)
      QEL_EXCLUDES(currentLock_);
  template <typename Notification>
  void listen(const std::string& taskName, appmessage::MessageCommand command,
              std::function<void(const Notification&)> onNotification);
  std::pair<appmessage::RejectReason, util::errors::Result<void>> submitBlock(
      const externalapi::DomainBlock& block, bool allowNonDAABlocks) QEL_EXCLUDES(currentLock_);

  const std::string rpcAddress_;
  std::atomic<std::uint32_t> isConnected_{0};
  std::atomic<std::uint32_t> isClosed_{0};
  std::atomic<std::uint32_t> isReconnecting_{0};
  std::atomic<std::int64_t> timeoutNanos_;
  // Fired by Close, so that a reconnection waiting between attempts ends.
  util::sync::OneShotSignal closed_;
  // Guards the current connection, its router and the last disconnection.
  mutable util::sync::Mutex currentLock_;
  std::shared_ptr<grpcclient::GRPCClient> client_ QEL_GUARDED_BY(currentLock_);
  std::shared_ptr<rpcRouter> rpcRouter_ QEL_GUARDED_BY(currentLock_);
  std::chrono::steady_clock::time_point lastDisconnectedTime_ QEL_GUARDED_BY(currentLock_);
};

// buildRPCRouter: a router named "RPC server" with one incoming route
// "rpc client" for each named RPC command and for the ShutDown response,
// whose answer must never break the stream.
util::errors::Result<std::shared_ptr<rpcRouter>> buildRPCRouter();

}  // namespace infrastructure::network::rpcclient
