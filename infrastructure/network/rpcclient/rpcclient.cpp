/*
 * Turns a message stream to an RPC server into blocking calls. Request methods fill a message and
 * pass it to request or roundTrip, which queue it on the outgoing route and wait on the route kept
 * for that kind of response. Registration methods do the same and then start a task that feeds
 * notifications to a callback. connect makes a client and a router for each connection and
 * publishes both under currentLock_. When a connection breaks, its handlers retire the pair and
 * Reconnect tries again until it succeeds or Close is called.
 */
#include "infrastructure/network/rpcclient/rpcclient.h"

#include <mutex>
#include <utility>

#include "app/appmessage/rpc_domain_converters.h"
#include "util/panics/panics.h"
#include "version/version.h"

namespace infrastructure::network::rpcclient {

namespace errors = util::errors;
using infrastructure::logger::Logger;

namespace {

// Used twice in Reconnect: as the age the last disconnection must exceed before an attempt, and as
// the pause between passes of the loop.
constexpr auto kReconnectInterval = std::chrono::seconds(10);
constexpr auto kDefaultTimeout = std::chrono::seconds(30);

// The package's logger and spawn function. Replaced loggers stay alive:
// tasks started through an earlier spawn function still report to them.
struct packageLog {
  Logger* log;
  util::panics::SpawnFunc spawn;
};

std::mutex& packageLogLock() {
  static std::mutex mu;
  return mu;
}

// Use the reference only with packageLogLock held, as current and SetLogger do, since SetLogger
// replaces the pointer behind it.
std::shared_ptr<const packageLog>& packageLogSlot() {
  static std::shared_ptr<const packageLog> slot = [] {
    Logger& log = infrastructure::logger::RegisterSubSystem("RPCC");
    return std::make_shared<const packageLog>(packageLog{&log, util::panics::TaskWrapperFunc(log)});
  }();
  return slot;
}

// Hands out a counted copy, so the caller's entry stays alive while another thread swaps the slot.
std::shared_ptr<const packageLog> current() {
  std::lock_guard<std::mutex> lock(packageLogLock());
  return packageLogSlot();
}

Logger& Log() { return *current()->log; }

void spawn(std::string name, std::function<void()> task) {
  current()->spawn(std::move(name), std::move(task));
}

}  // namespace

// typed and submitBlock wrap this around the text of an answer that carries an error. Timeouts,
// closed routes and unexpected response types are reported without it.
const errors::Error& ErrRPC() {
  static const errors::Error err = errors::Error::New("rpc error");
  return err;
}

void SetLogger(infrastructure::logger::Backend& backend, infrastructure::logger::Level level) {
  // Allocated and never deleted, so the loggers are not torn down at exit while tasks may still
  // write to them.
  static std::vector<std::unique_ptr<Logger>>* kept = new std::vector<std::unique_ptr<Logger>>();
  auto log = std::make_unique<Logger>("RPCC", backend);
  log->SetLevel(level);
  auto replacement = std::make_shared<const packageLog>(
      packageLog{log.get(), util::panics::TaskWrapperFunc(*log)});
  std::lock_guard<std::mutex> lock(packageLogLock());
  kept->push_back(std::move(log));
  packageLogSlot() = std::move(replacement);
}

// Gives each command its own incoming route and pairing, so roundTrip can match answers by kind
// alone. The maps are filled before connect publishes the router and are read without a lock
// afterwards. The first route that cannot be added ends the build with its error.
errors::Result<std::shared_ptr<rpcRouter>> buildRPCRouter() {
  auto r = std::make_shared<rpcRouter>();
  r->routerPtr = router::NewRouter("RPC server");
  std::vector<appmessage::MessageCommand> commands;
  for (const auto& [command, name] : appmessage::RPCMessageCommandToString()) {
    commands.push_back(command);
  }
  commands.push_back(appmessage::CmdShutDownResponseMessage);
  for (const auto command : commands) {
    QEL_ASSIGN_OR_RETURN(auto route, r->routerPtr->AddIncomingRoute("rpc client", {command}));
    r->routes[command] = std::move(route);
    r->pairings[command] = std::make_unique<rpcRouter::pairing>();
  }
  return r;
}

// Does not connect: the handlers need weak_from_this, which is empty until a shared_ptr owns the
// object, as it does in NewRPCClient.
RPCClient::RPCClient(std::string address)
    : rpcAddress_(std::move(address)),
      timeoutNanos_(std::chrono::duration_cast<util::mstime::Duration>(kDefaultTimeout).count()) {}

RPCClient::~RPCClient() {
  // Close returns an error on a second call, so it is skipped when the owner has closed the client
  // already.
  if (isClosed_.load() == 0) (void)Close();
}

errors::Result<std::shared_ptr<RPCClient>> RPCClient::NewRPCClient(const std::string& address) {
  std::shared_ptr<RPCClient> client(new RPCClient(address));
  auto connected = client->connect();
  if (!connected) {
    // A failure of the first connection reported meanwhile by its tasks
    // must not start a reconnection nobody waits for.
    (void)client->Close();
    return connected.error();
  }
  return client;
}

// The counted copy stays usable after the lock is released, even if retire clears client_
// meanwhile. It is null between connections.
std::shared_ptr<grpcclient::GRPCClient> RPCClient::currentClient() const {
  util::sync::MutexLock lock(&currentLock_);
  return client_;
}

// Unlike the client, the router is left in place by retire, so between connections this gives the
// old, closed router and not null.
std::shared_ptr<rpcRouter> RPCClient::currentRouter() const {
  util::sync::MutexLock lock(&currentLock_);
  return rpcRouter_;
}

// Makes a single attempt, in a fixed order: install the handlers, build and attach the router,
// publish the pair, then prove the connection with GetInfo. A failure before publishing closes the
// new client; a failed GetInfo also retires the pair.
errors::Result<void> RPCClient::connect() {
  auto connected = grpcclient::GRPCClient::Connect(rpcAddress_);
  if (!connected) return connected.error().Wrapf("error connecting to address %s", rpcAddress_);
  std::shared_ptr<grpcclient::GRPCClient> client = std::move(*connected);
  // The handlers name their connection, so that a late report of a
  // connection already replaced cannot break the current one.
  const grpcclient::GRPCClient* self = client.get();
  // A strong pointer in the handlers would form a cycle, since this object owns the client that
  // holds them, and the destructor would never run.
  std::weak_ptr<RPCClient> weak = weak_from_this();
  client->SetOnDisconnectedHandler([weak, self] {
    if (auto c = weak.lock()) c->handleClientDisconnected(self);
  });
  client->SetOnErrorHandler([weak, self](const errors::Error& err) {
    if (auto c = weak.lock()) c->handleClientError(self, err);
  });

  auto built = buildRPCRouter();
  if (!built) {
    (void)client->Close();
    return built.error().Wrap("error creating the RPC router");
  }
  std::shared_ptr<rpcRouter> r = std::move(*built);

  // Stored before the router is attached, so that it cannot overwrite the 0 of a disconnection
  // reported right afterwards.
  isConnected_.store(1);
  client->AttachRouter(r->routerPtr);
  {
    // Both pointers change in one locked step, so retire, which checks the client and then closes
    // the router, cannot mix two connections.
    util::sync::MutexLock lock(&currentLock_);
    client_ = client;
    rpcRouter_ = r;
  }
  Log().Infof("Connected to %s", rpcAddress_);

  // The request travels through currentRouter, so it has to follow the publishing above. It waits
  // up to the timeout in force, 30 s unless SetTimeout changed it.
  auto info = GetInfo();
  if (!info) {
    // Nothing may go on over a connection that cannot answer.
    isConnected_.store(0);
    (void)retire(self);
    (void)client->Close();
    return info.error().Wrap("error making GetInfo request");
  }
  if ((*info)->ServerVersion != version::Version()) {
    Log().Warnf(
        "version mismatch, client: %s, server: %s - expected responses and requests may deviate",
        version::Version(), (*info)->ServerVersion);
  }
  return errors::Ok();
}

// Leaves client_, the router and isConnected_ to its callers. Having no client counts as success
// here, while the public Disconnect reports it as an error.
errors::Result<void> RPCClient::disconnect() {
  auto client = currentClient();
  if (client) QEL_RETURN_IF_ERROR(client->Disconnect());
  Log().Infof("Disconnected from %s", rpcAddress_);
  return errors::Ok();
}

// Takes the current client out of use and closes its router, without calling Disconnect or Close
// on the client itself. A null `from` matches whichever client is current. The result is false,
// and nothing changes, when there is no client or `from` is no longer the current one.
bool RPCClient::retire(const grpcclient::GRPCClient* from) {
  std::shared_ptr<rpcRouter> old;
  {
    util::sync::MutexLock lock(&currentLock_);
    if (client_ == nullptr || (from != nullptr && client_.get() != from)) return false;
    client_.reset();
    // Copied but not reset, because roundTrip and listen use the current router without a null
    // check.
    old = rpcRouter_;
  }
  if (old) old->routerPtr->Close();
  return true;
}

// Blocks until a connection is made or the client is closed; failed attempts are logged and
// retried, not returned. Ok does not prove a connection: it is also the result when another thread
// is already reconnecting and when Close ends the loop.
errors::Result<void> RPCClient::Reconnect() {
  if (isClosed_.load() == 1) return errors::Error::New("Cannot reconnect from a closed client");
  std::uint32_t expected = 0;
  // Lets one caller through. If a connection breaks while connect is still testing it, its handler
  // is turned away here and the loop already running makes the next attempt.
  if (!isReconnecting_.compare_exchange_strong(expected, 1)) return errors::Ok();
  // Clears the flag on every way out, including the return hidden in QEL_RETURN_IF_ERROR. A flag
  // left at 1 would make all later calls return without doing anything.
  struct release {
    std::atomic<std::uint32_t>& flag;
    ~release() { flag.store(0); }
  } releaseOnExit{isReconnecting_};

  Log().Warnf("Attempting to reconnect to %s", rpcAddress_);
  // Taken when a new connection is asked for while the old one is up. After a loss,
  // handleClientDisconnected has already done these steps and stored 0.
  if (isConnected_.load() == 1) {
    // Must come before retire, since disconnect finds the client through currentClient.
    QEL_RETURN_IF_ERROR(disconnect());
    isConnected_.store(0);
    (void)retire(nullptr);
    // Locked only after retire returns, because retire takes currentLock_ itself.
    util::sync::MutexLock lock(&currentLock_);
    lastDisconnectedTime_ = std::chrono::steady_clock::now();
  }
  for (;;) {
    if (isClosed_.load() == 1) return errors::Ok();
    std::chrono::steady_clock::time_point last;
    {
      util::sync::MutexLock lock(&currentLock_);
      last = lastDisconnectedTime_;
    }
    // After a disconnection at 0 s, the first pass sees an age near 0 and waits 10 s; the second
    // sees slightly more than 10 s and connects. If the last disconnection is already older than
    // that, the first pass connects at once.
    if (std::chrono::steady_clock::now() - last > kReconnectInterval) {
      auto connected = connect();
      if (connected) {
        // A close that came while connecting must not leave this connection
        // open behind it.
        if (isClosed_.load() == 1) (void)retire(nullptr);
        return errors::Ok();
      }
      Log().Warnf("Could not automatically reconnect to %s: %s", rpcAddress_, connected.error());
      Log().Warnf("Retrying in %s", util::mstime::FormatDuration(kReconnectInterval));
    }
    // Waiting on closed_ lets Close end the loop at once, where a plain sleep could hold it up for
    // 10 s.
    if (closed_.WaitFor(kReconnectInterval)) return errors::Ok();
  }
}

// Runs the whole recovery: disconnect, retire, note the time, reconnect. It returns only when
// Reconnect does, so the calling thread is held for as long as the server stays away.
void RPCClient::handleClientDisconnected(const grpcclient::GRPCClient* from) {
  {
    util::sync::MutexLock lock(&currentLock_);
    // `from` is compared and never dereferenced, so the client it names may already be gone. Once
    // retire has cleared client_, a second report about the same connection also stops here.
    if (client_.get() != from) return;
  }
  isConnected_.store(0);
  if (isClosed_.load() != 0) return;
  auto disconnected = disconnect();
  if (!disconnected) errors::Fatal(disconnected.error().Message());
  (void)retire(from);
  {
    util::sync::MutexLock lock(&currentLock_);
    lastDisconnectedTime_ = std::chrono::steady_clock::now();
  }
  auto reconnected = Reconnect();
  // A close that came after the check above is no failure.
  if (!reconnected && isClosed_.load() == 0) errors::Fatal(reconnected.error().Message());
}

// Treats any stream error as the loss of the connection. Both checks precede the warning, so
// errors after a close or from a replaced connection are not logged; handleClientDisconnected
// repeats them because the state can change in between.
void RPCClient::handleClientError(const grpcclient::GRPCClient* from, const errors::Error& err) {
  if (isClosed_.load() == 1) return;
  {
    util::sync::MutexLock lock(&currentLock_);
    if (client_.get() != from) return;
  }
  Log().Warnf("Received error from client: %s", err);
  handleClientDisconnected(from);
}

errors::Result<void> RPCClient::Close() {
  std::uint32_t expected = 0;
  // The exchange admits one caller. Nothing sets isClosed_ back, so a closed client stays closed
  // and Reconnect refuses it.
  if (!isClosed_.compare_exchange_strong(expected, 1)) {
    return errors::Error::New("Cannot close a client that had already been closed");
  }
  // Fired after isClosed_ is set; it wakes a Reconnect that is waiting between attempts.
  closed_.Fire();
  std::shared_ptr<grpcclient::GRPCClient> client;
  std::shared_ptr<rpcRouter> r;
  {
    util::sync::MutexLock lock(&currentLock_);
    // Copied under the lock and closed outside it, as closing may set off handlers that take
    // currentLock_ themselves.
    client = client_;
    r = rpcRouter_;
  }
  // The router goes first, to end the waits on its routes before the connection under them is
  // closed. During a reconnection there may be no client, which counts as success.
  if (r) r->routerPtr->Close();
  if (client) return client->Close();
  return errors::Ok();
}

// roundTrip reads the value once per request, so a request already waiting for its answer keeps
// the old limit.
void RPCClient::SetTimeout(util::mstime::Duration timeout) { timeoutNanos_.store(timeout.count()); }

errors::Result<void> RPCClient::Disconnect() {
  auto client = currentClient();
  if (!client) return errors::Error::New("the client is not connected");
  return client->Disconnect();
}

// Sends a message and waits for an answer of the given kind. Answers are paired by kind and order,
// not by a number, so the pairing's lock allows one request per response kind at a time, while
// other kinds proceed alongside. The router copy keeps the routes alive if a reconnection replaces
// the router during the wait.
errors::Result<appmessage::MessagePtr> RPCClient::roundTrip(
    appmessage::MessagePtr message, appmessage::MessageCommand responseCommand) {
  auto r = currentRouter();
  const auto routeIt = r->routes.find(responseCommand);
  const auto pairingIt = r->pairings.find(responseCommand);
  // The routes depend on the command table and not on the connection, so a miss is a programming
  // error and is fatal.
  if (routeIt == r->routes.end() || pairingIt == r->pairings.end()) {
    errors::Fatal(errors::Sprintf("no route for %s", responseCommand.String()));
  }
  rpcRouter::pairing& p = *pairingIt->second;
  util::sync::MutexLock lock(&p.lock);
  // A failed enqueue returns before debt is touched, since no late answer can follow from it.
  QEL_RETURN_IF_ERROR(r->outgoingRoute()->Enqueue(std::move(message)));
  // The clock starts once the lock is held and the message is queued, so time spent behind another
  // request of the same kind does not count.
  const util::mstime::Duration timeout(timeoutNanos_.load());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  util::mstime::Duration wait = timeout;
  for (;;) {
    auto response = routeIt->second->DequeueWithTimeout(wait);
    if (!response) {
      // A timed-out answer may still arrive and must then be thrown away. If request A times out,
      // debt is 1; request B takes A's late answer, lowers debt to 0 and loops, and the next
      // message is B's own. If B times out before either answer comes, debt is 2.
      if (response.error().Is(router::ErrTimeout())) p.debt++;
      return response.error();
    }
    if (p.debt == 0) return response;
    // The late answer of an earlier request that timed out.
    p.debt--;
    // Late answers must not stretch the limit: with 30 s allowed and one dropped after 12 s, the
    // next wait is 18 s. The clamp turns a deadline already passed into a wait of 0.
    const auto left = deadline - std::chrono::steady_clock::now();
    wait = std::max<util::mstime::Duration>(
        util::mstime::Duration(0), std::chrono::duration_cast<std::chrono::milliseconds>(left));
  }
}

namespace {

// Passes on an error from roundTrip, reports an answer of the wrong type, and turns an answer with
// Error set into ErrRPC with the server's text. A response that is returned therefore has no
// Error, and the other fields of a failed one are lost to the caller.
template <typename Response>
errors::Result<std::shared_ptr<Response>> typed(errors::Result<appmessage::MessagePtr> message) {
  QEL_ASSIGN_OR_RETURN(auto m, std::move(message));
  auto response = std::dynamic_pointer_cast<Response>(m);
  if (!response) {
    return errors::Error::Newf("unexpected response %s", m->Command().String());
  }
  if (response->Error) return ErrRPC().Wrap(response->Error->Message);
  return response;
}

}  // namespace

template <typename Response>
errors::Result<std::shared_ptr<Response>> RPCClient::request(appmessage::MessagePtr message) {
  // A default-built Response serves only to learn its command, which selects the route to wait on.
  const appmessage::MessageCommand responseCommand = Response().Command();
  return typed<Response>(roundTrip(std::move(message), responseCommand));
}

// Starts a task that calls the callback for one notification after another, so a slow callback
// delays those behind it. Two listeners for one command draw from the same route, and a
// notification then reaches just one of them. The task ends when its route is closed or the client
// is gone.
template <typename Notification>
void RPCClient::listen(const std::string& taskName, appmessage::MessageCommand command,
                       std::function<void(const Notification&)> onNotification) {
  std::weak_ptr<RPCClient> weak = weak_from_this();
  spawn(taskName, [weak, command, onNotification = std::move(onNotification)] {
    for (;;) {
      // Only the route outlives the inner block. Holding the client across the blocking Dequeue
      // would keep an abandoned client alive while no notification comes.
      std::shared_ptr<router::Route> route;
      {
        auto client = weak.lock();
        if (!client) return;
        auto r = client->currentRouter();
        route = r->routes.at(command);
      }
      auto message = route->Dequeue();
      if (!message) {
        if (message.error().Is(router::ErrRouteClosed())) return;
        errors::Fatal(message.error().Message());
      }
      auto notification = std::dynamic_pointer_cast<Notification>(*message);
      if (!notification) errors::Fatal("a notification route carried another message");
      onNotification(*notification);
    }
  });
}

errors::Result<void> RPCClient::AddPeer(const std::string& address, bool isPermanent) {
  auto m = std::make_shared<appmessage::AddPeerRequestMessage>();
  m->Address = address;
  m->IsPermanent = isPermanent;
  // The answer's content is dropped; the caller learns only whether the request succeeded.
  QEL_RETURN_IF_ERROR(request<appmessage::AddPeerResponseMessage>(m));
  return errors::Ok();
}

errors::Result<std::shared_ptr<appmessage::BanResponseMessage>> RPCClient::Ban(
    const std::string& ip) {
  auto m = std::make_shared<appmessage::BanRequestMessage>();
  m->IP = ip;
  return request<appmessage::BanResponseMessage>(m);
}

errors::Result<std::shared_ptr<appmessage::EstimateNetworkHashesPerSecondResponseMessage>>
RPCClient::EstimateNetworkHashesPerSecond(const std::string& startHash, std::uint32_t windowSize) {
  auto m = std::make_shared<appmessage::EstimateNetworkHashesPerSecondRequestMessage>();
  m->StartHash = startHash;
  m->WindowSize = windowSize;
  return request<appmessage::EstimateNetworkHashesPerSecondResponseMessage>(m);
}

errors::Result<std::shared_ptr<appmessage::GetBalanceByAddressResponseMessage>>
RPCClient::GetBalanceByAddress(const std::string& address) {
  auto m = std::make_shared<appmessage::GetBalanceByAddressRequestMessage>();
  m->Address = address;
  return request<appmessage::GetBalanceByAddressResponseMessage>(m);
}

errors::Result<std::shared_ptr<appmessage::GetBalancesByAddressesResponseMessage>>
RPCClient::GetBalancesByAddresses(const std::vector<std::string>& addresses) {
  auto m = std::make_shared<appmessage::GetBalancesByAddressesRequestMessage>();
  m->Addresses = addresses;
  return request<appmessage::GetBalancesByAddressesResponseMessage>(m);
}

errors::Result<std::shared_ptr<appmessage::GetBlockResponseMessage>> RPCClient::GetBlock(
    const std::string& hash, bool includeTransactions) {
  auto m = std::make_shared<appmessage::GetBlockRequestMessage>();
  m->Hash = hash;
  m->IncludeTransactions = includeTransactions;
  return request<appmessage::GetBlockResponseMessage>(m);
}

errors::Result<std::shared_ptr<appmessage::GetBlockCountResponseMessage>>
RPCClient::GetBlockCount() {
  return request<appmessage::GetBlockCountResponseMessage>(
      std::make_shared<appmessage::GetBlockCountRequestMessage>());
}

errors::Result<std::shared_ptr<appmessage::GetBlockDAGInfoResponseMessage>>
RPCClient::GetBlockDAGInfo() {
  return request<appmessage::GetBlockDAGInfoResponseMessage>(
      std::make_shared<appmessage::GetBlockDAGInfoRequestMessage>());
}

errors::Result<std::shared_ptr<appmessage::GetBlockTemplateResponseMessage>>
RPCClient::GetBlockTemplate(const std::string& miningAddress, const std::string& extraData) {
  auto m = std::make_shared<appmessage::GetBlockTemplateRequestMessage>();
  m->PayAddress = miningAddress;
  m->ExtraData = extraData;
  return request<appmessage::GetBlockTemplateResponseMessage>(m);
}

errors::Result<std::shared_ptr<appmessage::GetBlocksResponseMessage>> RPCClient::GetBlocks(
    const std::string& lowHash, bool includeBlocks, bool includeTransactions) {
  auto m = std::make_shared<appmessage::GetBlocksRequestMessage>();
  m->LowHash = lowHash;
  m->IncludeBlocks = includeBlocks;
  m->IncludeTransactions = includeTransactions;
  return request<appmessage::GetBlocksResponseMessage>(m);
}

errors::Result<std::shared_ptr<appmessage::GetCoinSupplyResponseMessage>>
RPCClient::GetCoinSupply() {
  return request<appmessage::GetCoinSupplyResponseMessage>(
      std::make_shared<appmessage::GetCoinSupplyRequestMessage>());
}

errors::Result<std::shared_ptr<appmessage::GetConnectedPeerInfoResponseMessage>>
RPCClient::GetConnectedPeerInfo() {
  return request<appmessage::GetConnectedPeerInfoResponseMessage>(
      std::make_shared<appmessage::GetConnectedPeerInfoRequestMessage>());
}

errors::Result<std::shared_ptr<appmessage::GetHeadersResponseMessage>> RPCClient::GetHeaders(
    const std::string& startHash, std::uint64_t limit, bool isAscending) {
  auto m = std::make_shared<appmessage::GetHeadersRequestMessage>();
  m->StartHash = startHash;
  m->Limit = limit;
  m->IsAscending = isAscending;
  return request<appmessage::GetHeadersResponseMessage>(m);
}

// connect also calls this to test a new connection, so it runs before NewRPCClient has returned
// the client.
errors::Result<std::shared_ptr<appmessage::GetInfoResponseMessage>> RPCClient::GetInfo() {
  return request<appmessage::GetInfoResponseMessage>(
      std::make_shared<appmessage::GetInfoRequestMessage>());
}

errors::Result<std::shared_ptr<appmessage::GetMempoolEntriesResponseMessage>>
RPCClient::GetMempoolEntries(bool includeOrphanPool, bool filterTransactionPool) {
  auto m = std::make_shared<appmessage::GetMempoolEntriesRequestMessage>();
  m->IncludeOrphanPool = includeOrphanPool;
  m->FilterTransactionPool = filterTransactionPool;
  return request<appmessage::GetMempoolEntriesResponseMessage>(m);
}

errors::Result<std::shared_ptr<appmessage::GetMempoolEntriesByAddressesResponseMessage>>
RPCClient::GetMempoolEntriesByAddresses(const std::vector<std::string>& addresses,
                                        bool includeOrphanPool, bool filterTransactionPool) {
  auto m = std::make_shared<appmessage::GetMempoolEntriesByAddressesRequestMessage>();
  m->Addresses = addresses;
  m->IncludeOrphanPool = includeOrphanPool;
  m->FilterTransactionPool = filterTransactionPool;
  return request<appmessage::GetMempoolEntriesByAddressesResponseMessage>(m);
}

errors::Result<std::shared_ptr<appmessage::GetMempoolEntryResponseMessage>>
RPCClient::GetMempoolEntry(const std::string& txID, bool includeOrphanPool,
                           bool filterTransactionPool) {
  auto m = std::make_shared<appmessage::GetMempoolEntryRequestMessage>();
  m->TxID = txID;
  m->IncludeOrphanPool = includeOrphanPool;
  m->FilterTransactionPool = filterTransactionPool;
  return request<appmessage::GetMempoolEntryResponseMessage>(m);
}

errors::Result<std::shared_ptr<appmessage::GetPeerAddressesResponseMessage>>
RPCClient::GetPeerAddresses() {
  return request<appmessage::GetPeerAddressesResponseMessage>(
      std::make_shared<appmessage::GetPeerAddressesRequestMessage>());
}

errors::Result<std::shared_ptr<appmessage::GetSelectedTipHashResponseMessage>>
RPCClient::GetSelectedTipHash() {
  return request<appmessage::GetSelectedTipHashResponseMessage>(
      std::make_shared<appmessage::GetSelectedTipHashRequestMessage>());
}

errors::Result<std::shared_ptr<appmessage::GetSubnetworkResponseMessage>> RPCClient::GetSubnetwork(
    const std::string& subnetworkID) {
  auto m = std::make_shared<appmessage::GetSubnetworkRequestMessage>();
  m->SubnetworkID = subnetworkID;
  return request<appmessage::GetSubnetworkResponseMessage>(m);
}

errors::Result<std::shared_ptr<appmessage::GetUTXOsByAddressesResponseMessage>>
RPCClient::GetUTXOsByAddresses(const std::vector<std::string>& addresses) {
  auto m = std::make_shared<appmessage::GetUTXOsByAddressesRequestMessage>();
  m->Addresses = addresses;
  return request<appmessage::GetUTXOsByAddressesResponseMessage>(m);
}

errors::Result<std::shared_ptr<appmessage::GetVirtualSelectedParentBlueScoreResponseMessage>>
RPCClient::GetVirtualSelectedParentBlueScore() {
  return request<appmessage::GetVirtualSelectedParentBlueScoreResponseMessage>(
      std::make_shared<appmessage::GetVirtualSelectedParentBlueScoreRequestMessage>());
}

errors::Result<std::shared_ptr<appmessage::GetVirtualSelectedParentChainFromBlockResponseMessage>>
RPCClient::GetVirtualSelectedParentChainFromBlock(const std::string& startHash,
                                                  bool includeAcceptedTransactionIDs) {
  auto m = std::make_shared<appmessage::GetVirtualSelectedParentChainFromBlockRequestMessage>();
  m->StartHash = startHash;
  m->IncludeAcceptedTransactionIDs = includeAcceptedTransactionIDs;
  return request<appmessage::GetVirtualSelectedParentChainFromBlockResponseMessage>(m);
}

errors::Result<std::shared_ptr<appmessage::ResolveFinalityConflictResponseMessage>>
RPCClient::ResolveFinalityConflict(const std::string& finalityBlockHash) {
  auto m = std::make_shared<appmessage::ResolveFinalityConflictRequestMessage>();
  m->FinalityBlockHash = finalityBlockHash;
  return request<appmessage::ResolveFinalityConflictResponseMessage>(m);
}

// Uses roundTrip directly, because request reduces an answer with Error set to a plain error and
// would lose the RejectReason beside it.
std::pair<appmessage::RejectReason, errors::Result<void>> RPCClient::submitBlock(
    const externalapi::DomainBlock& block, bool allowNonDAABlocks) {
  auto m = std::make_shared<appmessage::SubmitBlockRequestMessage>();
  m->Block = appmessage::DomainBlockToRPCBlock(block);
  m->AllowNonDAABlocks = allowNonDAABlocks;
  auto response = roundTrip(m, appmessage::CmdSubmitBlockResponseMessage);
  // The default reason is a placeholder. The returned reason comes from the server only when the
  // answer carries an Error, so check the result before reading it.
  if (!response) return {appmessage::RejectReason(), response.error()};
  auto submitted = std::dynamic_pointer_cast<appmessage::SubmitBlockResponseMessage>(*response);
  if (!submitted) {
    return {appmessage::RejectReason(),
            errors::Error::Newf("unexpected response %s", (*response)->Command().String())};
  }
  if (submitted->Error) {
    return {submitted->RejectReason, ErrRPC().Wrap(submitted->Error->Message)};
  }
  return {appmessage::RejectReason(), errors::Ok()};
}

std::pair<appmessage::RejectReason, errors::Result<void>> RPCClient::SubmitBlock(
    const externalapi::DomainBlock& block) {
  return submitBlock(block, false);
}

std::pair<appmessage::RejectReason, errors::Result<void>> RPCClient::SubmitBlockAlsoIfNonDAA(
    const externalapi::DomainBlock& block) {
  return submitBlock(block, true);
}

errors::Result<std::shared_ptr<appmessage::SubmitTransactionResponseMessage>>
RPCClient::SubmitTransaction(const appmessage::RPCTransaction& transaction, bool allowOrphan) {
  auto m = std::make_shared<appmessage::SubmitTransactionRequestMessage>();
  m->Transaction = transaction;
  m->AllowOrphan = allowOrphan;
  return request<appmessage::SubmitTransactionResponseMessage>(m);
}

errors::Result<std::shared_ptr<appmessage::UnbanResponseMessage>> RPCClient::Unban(
    const std::string& ip) {
  auto m = std::make_shared<appmessage::UnbanRequestMessage>();
  m->IP = ip;
  return request<appmessage::UnbanResponseMessage>(m);
}

// Tells the server to stop, and nothing more: a task started by
// RegisterPruningPointUTXOSetNotifications stays on its route until that is closed.
errors::Result<void> RPCClient::UnregisterPruningPointUTXOSetNotifications() {
  QEL_RETURN_IF_ERROR(request<appmessage::StopNotifyingPruningPointUTXOSetOverrideResponseMessage>(
      std::make_shared<appmessage::StopNotifyingPruningPointUTXOSetOverrideRequestMessage>()));
  return errors::Ok();
}

// Like the other registrations, asks the server first and starts the listener only on success, so
// a refusal leaves no task behind. The route has existed since connect, so notifications arriving
// between the answer and the listener's start wait there.
errors::Result<void> RPCClient::RegisterForBlockAddedNotifications(
    std::function<void(const appmessage::BlockAddedNotificationMessage&)> onBlockAdded) {
  QEL_RETURN_IF_ERROR(request<appmessage::NotifyBlockAddedResponseMessage>(
      std::make_shared<appmessage::NotifyBlockAddedRequestMessage>()));
  listen<appmessage::BlockAddedNotificationMessage>("RegisterForBlockAddedNotifications",
                                                    appmessage::CmdBlockAddedNotificationMessage,
                                                    std::move(onBlockAdded));
  return errors::Ok();
}

// One request covers two kinds of notification, each with its own route and task. The callbacks
// can therefore run at the same time, and a resolution may be handled before its conflict; state
// they share needs its own lock.
errors::Result<void> RPCClient::RegisterForFinalityConflictsNotifications(
    std::function<void(const appmessage::FinalityConflictNotificationMessage&)> onFinalityConflict,
    std::function<void(const appmessage::FinalityConflictResolvedNotificationMessage&)>
        onFinalityConflictResolved) {
  QEL_RETURN_IF_ERROR(request<appmessage::NotifyFinalityConflictsResponseMessage>(
      std::make_shared<appmessage::NotifyFinalityConflictsRequestMessage>()));
  listen<appmessage::FinalityConflictNotificationMessage>(
      "RegisterForFinalityConflictsNotifications-finalityConflict",
      appmessage::CmdFinalityConflictNotificationMessage, std::move(onFinalityConflict));
  listen<appmessage::FinalityConflictResolvedNotificationMessage>(
      "RegisterForFinalityConflictsNotifications-finalityConflictResolved",
      appmessage::CmdFinalityConflictResolvedNotificationMessage,
      std::move(onFinalityConflictResolved));
  return errors::Ok();
}

errors::Result<void> RPCClient::RegisterForNewBlockTemplateNotifications(
    std::function<void(const appmessage::NewBlockTemplateNotificationMessage&)> onNewTemplate) {
  QEL_RETURN_IF_ERROR(request<appmessage::NotifyNewBlockTemplateResponseMessage>(
      std::make_shared<appmessage::NotifyNewBlockTemplateRequestMessage>()));
  listen<appmessage::NewBlockTemplateNotificationMessage>(
      "RegisterForNewBlockTemplateNotifications",
      appmessage::CmdNewBlockTemplateNotificationMessage, std::move(onNewTemplate));
  return errors::Ok();
}

errors::Result<void> RPCClient::RegisterForUTXOsChangedNotifications(
    const std::vector<std::string>& addresses,
    std::function<void(const appmessage::UTXOsChangedNotificationMessage&)> onChanged) {
  auto m = std::make_shared<appmessage::NotifyUTXOsChangedRequestMessage>();
  m->Addresses = addresses;
  QEL_RETURN_IF_ERROR(request<appmessage::NotifyUTXOsChangedResponseMessage>(m));
  // The addresses went to the server with the request; the listener does no filtering and passes
  // on whatever arrives.
  listen<appmessage::UTXOsChangedNotificationMessage>(
      "RegisterForUTXOsChangedNotifications", appmessage::CmdUTXOsChangedNotificationMessage,
      std::move(onChanged));
  return errors::Ok();
}

errors::Result<void> RPCClient::RegisterForVirtualDaaScoreChangedNotifications(
    std::function<void(const appmessage::VirtualDaaScoreChangedNotificationMessage&)> onChanged) {
  QEL_RETURN_IF_ERROR(request<appmessage::NotifyVirtualDaaScoreChangedResponseMessage>(
      std::make_shared<appmessage::NotifyVirtualDaaScoreChangedRequestMessage>()));
  listen<appmessage::VirtualDaaScoreChangedNotificationMessage>(
      "RegisterForVirtualDaaScoreChangedNotifications",
      appmessage::CmdVirtualDaaScoreChangedNotificationMessage, std::move(onChanged));
  return errors::Ok();
}

errors::Result<void> RPCClient::RegisterForVirtualSelectedParentBlueScoreChangedNotifications(
    std::function<void(const appmessage::VirtualSelectedParentBlueScoreChangedNotificationMessage&)>
        onChanged) {
  QEL_RETURN_IF_ERROR(request<
                      appmessage::NotifyVirtualSelectedParentBlueScoreChangedResponseMessage>(
      std::make_shared<appmessage::NotifyVirtualSelectedParentBlueScoreChangedRequestMessage>()));
  listen<appmessage::VirtualSelectedParentBlueScoreChangedNotificationMessage>(
      "RegisterForVirtualSelectedParentBlueScoreChangedNotifications",
      appmessage::CmdVirtualSelectedParentBlueScoreChangedNotificationMessage,
      std::move(onChanged));
  return errors::Ok();
}

errors::Result<void> RPCClient::RegisterForVirtualSelectedParentChainChangedNotifications(
    bool includeAcceptedTransactionIDs,
    std::function<void(const appmessage::VirtualSelectedParentChainChangedNotificationMessage&)>
        onChanged) {
  auto m = std::make_shared<appmessage::NotifyVirtualSelectedParentChainChangedRequestMessage>();
  m->IncludeAcceptedTransactionIDs = includeAcceptedTransactionIDs;
  QEL_RETURN_IF_ERROR(
      request<appmessage::NotifyVirtualSelectedParentChainChangedResponseMessage>(m));
  listen<appmessage::VirtualSelectedParentChainChangedNotificationMessage>(
      "RegisterForVirtualSelectedParentChainChangedNotifications",
      appmessage::CmdVirtualSelectedParentChainChangedNotificationMessage, std::move(onChanged));
  return errors::Ok();
}

errors::Result<void> RPCClient::RegisterPruningPointUTXOSetNotifications(
    std::function<void()> onOverride) {
  QEL_RETURN_IF_ERROR(request<appmessage::NotifyPruningPointUTXOSetOverrideResponseMessage>(
      std::make_shared<appmessage::NotifyPruningPointUTXOSetOverrideRequestMessage>()));
  // The lambda fits a callback without arguments to listen, which hands over the notification; the
  // caller learns only that one came.
  listen<appmessage::PruningPointUTXOSetOverrideNotificationMessage>(
      "RegisterPruningPointUTXOSetNotifications",
      appmessage::CmdPruningPointUTXOSetOverrideNotificationMessage,
      [onOverride = std::move(onOverride)](
          const appmessage::PruningPointUTXOSetOverrideNotificationMessage&) { onOverride(); });
  return errors::Ok();
}

}  // namespace infrastructure::network::rpcclient
