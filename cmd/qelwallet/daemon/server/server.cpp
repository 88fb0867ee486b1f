/*
 * Runs the wallet's gRPC service on a loopback address until an interrupt or a Shutdown call, and
 * answers the calls about balances, UTXOs and addresses. Startup checks the listen address and
 * reaches the node before it reads and locks the keys file; then a background task syncs the
 * wallet while gRPC threads serve calls. The balance, UTXO and address handlers pass their work to
 * lower-case methods and turn errors into statuses. lock_ guards the wallet state and nodeLock_
 * the calls to the node; where both are needed, lock_ is taken first.
 */
#include "cmd/qelwallet/daemon/server/server.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "cmd/qelwallet/daemon/server/log.h"
#include "cmd/qelwallet/libqelwallet/address.h"
#include "infrastructure/os/signal/signal.h"
#include "util/address.h"
#include "util/mstime/duration.h"
#include "util/profiling/profiling.h"

namespace cmd::qelwallet::daemon::server {

namespace rpcclient = infrastructure::network::rpcclient;
using util::errors::Error;
using util::errors::Result;

namespace {

// In bytes, and for replies only; the limit on received messages is left at gRPC's default.
constexpr int kMaxSentMessageSize = 100'000'000;
// Used twice: as the deadline for running calls, and, with one second added, as the longest wait
// for the stop task.
constexpr std::chrono::seconds kGracefulStopTimeout{2};
constexpr std::chrono::milliseconds kShutdownCallGrace{500};
// A coinbase output this small is not worth spending for someone else.
constexpr std::uint64_t kMinExternalCoinbaseAmount = 10000;

grpc::Status toStatus(const Error& err) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
}

// Host and port of "host:port" or "[v6]:port".
Result<std::pair<std::string, std::string>> splitHostPort(const std::string& address) {
  // The last colon separates the port, so an IPv6 host keeps its own colons: "[::1]:8082" gives
  // "::1" and "8082".
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    return Error::Newf("address %s: missing port in address", address);
  }
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // "localhost:" has a colon but no port, and gets the same error as a missing colon.
  if (port.empty()) {
    return Error::Newf("address %s: missing port in address", address);
  }
  return std::make_pair(host, port);
}

// Decides from the text alone and resolves no names: "localhost" in lower case, an IPv4 or an IPv6
// literal. Another host name is refused even if it would resolve to a loopback address, and so is
// an empty host.
bool isLoopbackHost(const std::string& host) {
  if (host == "localhost") {
    return true;
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6) != 0;
  }
  return false;
}

// Binds `listen` once, so that a taken port or a bad address is refused
// before the node is dialled; the gRPC server binds it again when it starts.
Result<void> tryListen(const std::string& listen) {
  auto hostPort = splitHostPort(listen);
  if (!hostPort) {
    return hostPort.error();
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port must be a number; service names such as "http" are not looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(hostPort->first.c_str(), hostPort->second.c_str(), &hints, &found);
  if (rc != 0) {
    return Error::Newf("listen tcp %s: %s", listen, ::gai_strerror(rc));
  }
  // Starts as a failure, so an empty list is an error. Each failed attempt replaces the message,
  // and the first successful bind ends the loop. If a name resolves to two addresses and only the
  // second can be bound, the result is success.
  Result<void> result = Error::Newf("listen tcp %s: no address", listen);
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      result = Error::Newf("listen tcp %s: socket: %s", listen, std::strerror(errno));
      continue;
    }
    // Lets the bind succeed while old connections on the port are still in TIME_WAIT, as after a
    // quick restart.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
      // The message is built before close, which may change errno.
      result = Error::Newf("listen tcp %s: bind: %s", listen, std::strerror(errno));
      ::close(fd);
      continue;
    }
    ::close(fd);
    result = util::errors::Ok();
    break;
  }
  ::freeaddrinfo(found);
  return result;
}

// Compares before adding, so the sum cannot wrap. With sum at UINT64_MAX - 5, an amount of 5 is
// added and reaches the maximum, while 6 returns true and leaves sum unchanged.
bool addOverflows(std::uint64_t& sum, std::uint64_t amount) {
  if (sum > UINT64_MAX - amount) {
    return true;
  }
  sum += amount;
  return false;
}

}  // namespace

// The gRPC server is started without TLS, and Sign and Send requests carry the wallet password, so
// this check has to pass before anything is served.
Result<void> checkLoopbackListen(const std::string& listen) {
  auto hostPort = splitHostPort(listen);
  // An address without a port is refused by the listen that follows.
  if (hostPort && !isLoopbackHost(hostPort->first)) {
    return Error::Newf("the wallet daemon listens only on loopback addresses: %s", listen);
  }
  return util::errors::Ok();
}

// The cosigner level exists only in wallets with two or more public keys. For cosigner 2, keychain
// 1 and index 7, a single-key wallet gives "m/1/7" and a shared one "m/2/1/7". Changing the format
// would change which addresses the wallet derives.
std::string walletAddressPath(const walletAddress& address, std::size_t extendedPublicKeyCount) {
  if (extendedPublicKeyCount < 2) {
    return util::errors::Sprintf("m/%d/%d", std::uint64_t{address.keyChain},
                                 std::uint64_t{address.index});
  }
  // Widened: the printf-style %d would show an index above 2^31 as negative.
  return util::errors::Sprintf("m/%d/%d/%d", std::uint64_t{address.cosignerIndex},
                               std::uint64_t{address.keyChain}, std::uint64_t{address.index});
}

// Outputs that are not coinbase pass at once; the others must be buried deeper than the maturity.
// With maturity 100 and block score 50, a virtual score of 150 is still refused (50 > 50 is false)
// and 151 is accepted.
bool isUTXOSpendable(const externalapi::UTXOEntry& entry, std::uint64_t virtualDAAScore,
                     std::uint64_t coinbaseMaturity) {
  if (!entry.IsCoinbase()) {
    return true;
  }
  // virtualDAAScore > blockDAAScore + maturity, without the sum overflowing.
  return virtualDAAScore > coinbaseMaturity &&
         virtualDAAScore - coinbaseMaturity > entry.BlockDAAScore();
}

// Members initialise in the order the class declares them, not the order listed here. Those that
// read keysFile must therefore be declared before keysFile_, which moves it away.
server::server(std::shared_ptr<rpcclient::RPCClient> rpcClient,
               const domain::dagconfig::Params& params, keys::File keysFile, Clock clock)
    : rpcClient_(std::move(rpcClient)),
      params_(params),
      sortedPublicKeys_(keysFile.ExtendedPublicKeys),
      minimumSignatures_(keysFile.MinimumSignatures),
      ownCosignerIndex_(keysFile.CosignerIndex),
      ecdsa_(keysFile.ECDSA),
      keysFile_(std::move(keysFile)),
      txMassCalculator_(params.MassPerTxByte, params.MassPerScriptPubKeyByte, params.MassPerSigOp),
      clock_(std::move(clock)) {
  // Only this copy is sorted; keysFile_ keeps the keys in the order of the file.
  libqelwallet::sortPublicKeys(sortedPublicKeys_);
}

Result<std::shared_ptr<const util::Address>> server::walletAddressOf(
    const walletAddress& address) const {
  // Works on a copy, so the shared sorted list cannot change under this const method.
  std::vector<std::string> publicKeys = sortedPublicKeys_;
  return libqelwallet::Address(params_, publicKeys, minimumSignatures_,
                               walletAddressPath(address, sortedPublicKeys_.size()), ecdsa_);
}

Result<std::string> server::walletAddressString(const walletAddress& address) const {
  auto derived = walletAddressOf(address);
  if (!derived) {
    return derived.error();
  }
  return (*derived)->String();
}

// Takes nodeLock_ itself, so callers must not hold it already.
Result<std::uint64_t> server::virtualDAAScore() {
  util::sync::MutexLock node(&nodeLock_);
  auto info = rpcClient_->GetBlockDAGInfo();
  if (!info) {
    return info.error();
  }
  return (*info)->VirtualDAAScore;
}

// Adds up the UTXO list in one pass, per address and in total. An amount counts as available or,
// for an immature coinbase output, as pending, but not as both. The score is asked for once, so
// all outputs are judged against the same value. Addresses without a UTXO do not appear in the
// response.
Result<::qelwalletd::GetBalanceResponse> server::getBalance() {
  util::sync::ReaderMutexLock l(&lock_);
  auto daaScore = virtualDAAScore();
  if (!daaScore) {
    return daaScore.error();
  }
  std::map<walletAddress, balancesType> perAddress;
  ::qelwalletd::GetBalanceResponse response;
  std::uint64_t available = 0;
  std::uint64_t pending = 0;
  for (const auto& utxo : utxosSortedByAmount_) {
    auto& balances = perAddress[utxo.address];
    const std::uint64_t amount = utxo.UTXOEntry->Amount();
    const bool spendable =
        isUTXOSpendable(*utxo.UTXOEntry, *daaScore, params_.BlockCoinbaseMaturity);
    // The conditional picks a variable, not a value: addOverflows receives a reference to the
    // chosen sum and updates it in place.
    if (addOverflows(spendable ? balances.available : balances.pending, amount) ||
        addOverflows(spendable ? available : pending, amount)) {
      return Error::New("the wallet's balance exceeds the largest amount");
    }
  }
  for (const auto& [address, balances] : perAddress) {
    std::string text;
    // Looking up the known text saves deriving the address again. A text derived here is not
    // stored, because only the read lock is held.
    if (const auto known = addressTexts_.find(address); known != addressTexts_.end()) {
      text = known->second;
    } else {
      auto derived = walletAddressString(address);
      if (!derived) {
        return derived.error();
      }
      text = std::move(*derived);
    }
    auto* entry = response.add_addressbalances();
    entry->set_address(std::move(text));
    entry->set_available(balances.available);
    entry->set_pending(balances.pending);
  }
  response.set_available(available);
  response.set_pending(pending);
  return response;
}

Result<::qelwalletd::GetExternalSpendableUTXOsResponse> server::getExternalSpendableUTXOs(
    const std::string& address) {
  util::sync::ReaderMutexLock l(&lock_);
  // The decoded value is not used further; decoding serves to refuse a malformed address before
  // the node is asked.
  auto decoded = util::DecodeAddress(address, params_.Prefix);
  if (!decoded) {
    return decoded.error();
  }
  std::shared_ptr<app::appmessage::GetUTXOsByAddressesResponseMessage> utxos;
  {
    // The inner scope ends before virtualDAAScore is called, since that method locks nodeLock_
    // again. The shared pointer keeps the reply alive beyond the scope.
    util::sync::MutexLock node(&nodeLock_);
    auto reply = rpcClient_->GetUTXOsByAddresses({address});
    if (!reply) {
      return reply.error();
    }
    utxos = *reply;
  }
  auto daaScore = virtualDAAScore();
  if (!daaScore) {
    return daaScore.error();
  }
  ::qelwalletd::GetExternalSpendableUTXOsResponse response;
  const std::uint64_t maturity = params_.BlockCoinbaseMaturity;
  for (const auto& entry : utxos->Entries) {
    // One entry without its UTXO fails the whole call; no partial list is returned.
    if (!entry.UTXOEntry) {
      return Error::Newf("the node sent an outpoint of address %s without its UTXO", entry.Address);
    }
    const auto& utxo = *entry.UTXOEntry;
    if (utxo.IsCoinbase) {
      // The same test as isUTXOSpendable, written out for the node's message type.
      const bool mature = *daaScore > maturity && *daaScore - maturity > utxo.BlockDAAScore;
      // The minimum applies to coinbase outputs only: one of exactly 10000 is skipped and 10001
      // passes if mature, while other outputs are listed whatever their amount.
      if (utxo.Amount <= kMinExternalCoinbaseAmount || !mature) {
        continue;
      }
    }
    auto* out = response.add_entries();
    out->mutable_outpoint()->set_transactionid(entry.Outpoint.TransactionID);
    out->mutable_outpoint()->set_index(entry.Outpoint.Index);
    auto* outEntry = out->mutable_utxoentry();
    outEntry->set_amount(utxo.Amount);
    outEntry->mutable_scriptpublickey()->set_version(utxo.ScriptPublicKey.Version);
    outEntry->mutable_scriptpublickey()->set_scriptpublickey(utxo.ScriptPublicKey.Script);
    outEntry->set_blockdaascore(utxo.BlockDAAScore);
    outEntry->set_iscoinbase(utxo.IsCoinbase);
  }
  return response;
}

Result<std::vector<std::string>> server::showAddresses() {
  util::sync::WriterMutexLock l(&lock_);
  std::vector<std::string> addresses;
  const std::uint32_t last = keysFile_.LastUsedExternalIndex();
  // Handed-out indexes start at 1, as newAddress uses the stored index plus one. The test against
  // 0 stops the loop when last is UINT32_MAX: the increment wraps to 0, and 0 <= last would keep
  // it running forever.
  for (std::uint32_t index = 1; index != 0 && index <= last; ++index) {
    auto text = walletAddressString({index, ownCosignerIndex_, kExternalKeychain});
    if (!text) {
      return text.error();
    }
    addresses.push_back(std::move(*text));
  }
  return addresses;
}

Result<std::string> server::newAddress() {
  util::sync::WriterMutexLock l(&lock_);
  const std::uint32_t last = keysFile_.LastUsedExternalIndex();
  if (last == UINT32_MAX) {
    return Error::New("the wallet has handed out every external address");
  }
  // Saved before the address is derived or returned. If saving fails, no address is given out; if
  // deriving fails afterwards, the index is skipped rather than handed out twice.
  if (auto saved = keysFile_.SetLastUsedExternalIndex(last + 1); !saved) {
    return saved.error();
  }
  return walletAddressString({last + 1, ownCosignerIndex_, kExternalKeychain});
}

// Picks the change address in three ways: the first of the given source addresses, index 0 of the
// internal keychain when none is given, or the next unused internal index. The new index is only
// proposed here, not saved; until recordChangeIndex stores it, a later call proposes the same one.
Result<std::pair<std::shared_ptr<const util::Address>, walletAddress>> server::changeAddress(
    bool useExisting, const std::vector<walletAddress>& fromAddresses) {
  walletAddress address;
  if (useExisting && !fromAddresses.empty()) {
    address = fromAddresses.front();
  } else if (useExisting) {
    address = walletAddress{0, ownCosignerIndex_, kInternalKeychain};
  } else {
    const std::uint32_t last = keysFile_.LastUsedInternalIndex();
    if (last == UINT32_MAX) {
      return Error::New("the wallet has handed out every change address");
    }
    address = walletAddress{last + 1, ownCosignerIndex_, kInternalKeychain};
  }
  auto derived = walletAddressOf(address);
  if (!derived) {
    return derived.error();
  }
  return std::make_pair(std::move(*derived), address);
}

grpc::Status server::GetBalance(grpc::ServerContext*, const ::qelwalletd::GetBalanceRequest*,
                                ::qelwalletd::GetBalanceResponse* response) {
  // On failure the response stays untouched and only the status carries the error.
  auto result = getBalance();
  if (!result) {
    return toStatus(result.error());
  }
  *response = std::move(*result);
  return grpc::Status::OK;
}

grpc::Status server::GetExternalSpendableUTXOs(
    grpc::ServerContext*, const ::qelwalletd::GetExternalSpendableUTXOsRequest* request,
    ::qelwalletd::GetExternalSpendableUTXOsResponse* response) {
  auto result = getExternalSpendableUTXOs(request->address());
  if (!result) {
    return toStatus(result.error());
  }
  *response = std::move(*result);
  return grpc::Status::OK;
}

grpc::Status server::ShowAddresses(grpc::ServerContext*, const ::qelwalletd::ShowAddressesRequest*,
                                   ::qelwalletd::ShowAddressesResponse* response) {
  auto result = showAddresses();
  if (!result) {
    return toStatus(result.error());
  }
  for (auto& address : *result) {
    response->add_address(std::move(address));
  }
  return grpc::Status::OK;
}

grpc::Status server::NewAddress(grpc::ServerContext*, const ::qelwalletd::NewAddressRequest*,
                                ::qelwalletd::NewAddressResponse* response) {
  auto result = newAddress();
  if (!result) {
    return toStatus(result.error());
  }
  response->set_address(std::move(*result));
  return grpc::Status::OK;
}

grpc::Status server::Shutdown(grpc::ServerContext*, const ::qelwalletd::ShutdownRequest*,
                              ::qelwalletd::ShutdownResponse*) {
  util::sync::WriterMutexLock l(&lock_);
  // Only raises the signal; the waiting loop in StartWithLogFiles does the actual stop. The write
  // lock makes this call wait for those that hold lock_.
  shutdown_.Fire();
  return grpc::Status::OK;
}

std::uint32_t server::NextSyncStartIndex() {
  util::sync::ReaderMutexLock l(&lock_);
  return nextSyncStartIndex_;
}

void server::setUTXOsForTesting(std::vector<walletUTXO> utxos,
                                std::map<std::string, walletAddress> set) {
  util::sync::WriterMutexLock l(&lock_);
  // Stored as given, without sorting, so the caller must pass the list already ordered by amount.
  utxosSortedByAmount_ = std::move(utxos);
  addressSet_ = std::move(set);
  // Rebuilt as the reverse of addressSet_. Left as it was, getBalance could show texts that belong
  // to the previous set.
  addressTexts_.clear();
  for (const auto& [text, address] : addressSet_) {
    addressTexts_[address] = text;
  }
}

Result<void> Start(const domain::dagconfig::Params& params, const std::string& listen,
                   const std::string& rpcServer, const std::string& keysFilePath,
                   const std::string& profile, std::uint32_t timeout) {
  return StartWithLogFiles(params, listen, rpcServer, keysFilePath, profile, timeout,
                           defaultLogFile(), defaultErrLogFile());
}

Result<void> StartWithLogFiles(const domain::dagconfig::Params& params, const std::string& listen,
                               const std::string& rpcServer, const std::string& keysFilePath,
                               const std::string& profile, std::uint32_t timeout,
                               const std::string& logFile, const std::string& errLogFile) {
  // Comes first because the steps below log, as does the catch block. A failure here ends the
  // process instead of returning an error.
  initLog(logFile, errLogFile);
  try {
    auto interrupt = infrastructure::os::signal::InterruptListener();
    if (!interrupt) {
      return interrupt.error();
    }
    if (!profile.empty()) {
      util::profiling::Start(profile, log());
    }

    if (auto loopback = checkLoopbackListen(listen); !loopback) {
      return loopback.error();
    }
    if (auto listening = tryListen(listen); !listening) {
      return listening.error().Wrapf("Error listening to TCP on %s", listen);
    }
    log().Infof("Listening to TCP on %s", listen);

    log().Infof("Connecting to a node at %s...", rpcServer);
    auto rpcAddress = params.NormalizeRPCServerAddress(rpcServer);
    if (!rpcAddress) {
      return rpcAddress.error().Wrapf("Error connecting to RPC server %s", rpcServer);
    }
    auto rpcClient = rpcclient::RPCClient::NewRPCClient(*rpcAddress);
    if (!rpcClient) {
      return rpcClient.error().Wrapf("Error connecting to RPC server %s", rpcServer);
    }
    // Zero keeps the client's own timeout; other values are seconds.
    if (timeout != 0) {
      (*rpcClient)->SetTimeout(std::chrono::seconds(timeout));
    }

    log().Infof("Connected, reading keys file %s...", keysFilePath);
    auto keysFile = keys::ReadKeysFile(params, keysFilePath);
    if (!keysFile) {
      return keysFile.error().Wrapf("Error reading keys file %s", keysFilePath);
    }
    // Locked before the server exists, so a keys file that cannot be locked ends the start before
    // any sync or call touches it.
    if (auto locked = keysFile->TryLock(); !locked) {
      return locked.error();
    }

    // Never destroyed: the synchronisation task and the calls in progress
    // may outlive Start, until the process ends.
    auto* serverInstance = new server(*rpcClient, params, std::move(*keysFile));

    log().Info("Read, syncing the wallet...");
    // Whenever sync returns, it does so with an error, and that ends the whole process with exit
    // code 1, including calls in progress.
    spawn("serverInstance.sync", [serverInstance]() {
      const Error err = serverInstance->sync();
      printErrorAndExit(err.Wrap("error syncing the wallet"));
    });

    grpc::ServerBuilder builder;
    builder.SetMaxSendMessageSize(kMaxSentMessageSize);
    int boundPort = 0;
    builder.AddListeningPort(listen, grpc::InsecureServerCredentials(), &boundPort);
    builder.RegisterService(serverInstance);
    std::shared_ptr<grpc::Server> grpcServer = builder.BuildAndStart();
    // tryListen released its socket, so the port may have been taken since. gRPC reports a failed
    // bind by leaving the port at 0, hence both checks.
    if (!grpcServer || boundPort == 0) {
      printErrorAndExit(Error::Newf("cannot serve on %s", listen).Wrap("Error serving gRPC"));
    }
    spawn("grpcServer.Serve", [grpcServer]() { grpcServer->Wait(); });

    util::sync::OneShotSignal& shutdown = serverInstance->ShutdownSignal();
    auto& interrupted = **interrupt;
    // Waits on two signals with one thread by giving each 50 ms in turn, so either one is noticed
    // within about 100 ms.
    while (!interrupted.Fired() && !shutdown.Fired()) {
      if (interrupted.WaitFor(std::chrono::milliseconds(50))) {
        break;
      }
      shutdown.WaitFor(std::chrono::milliseconds(50));
    }
    if (shutdown.Fired()) {
      // The Shutdown call fired the signal before its answer went out: the
      // program ends when Start returns, so the answer and any call that
      // follows within a moment (a second Shutdown) are let through first.
      std::this_thread::sleep_for(kShutdownCallGrace);
    }
    // Shared with the stop task, which may still fire it after the wait below has timed out and
    // this function has returned.
    auto stopped = std::make_shared<util::sync::OneShotSignal>();
    const auto begin = std::chrono::steady_clock::now();
    // Shutdown blocks until the running handlers have finished, so it runs in its own task and a
    // handler that ignores cancellation cannot hold up the exit.
    spawn("gRPCServer.Stop", [grpcServer, stopped]() {
      // Calls still running after the grace period are cancelled.
      grpcServer->Shutdown(std::chrono::system_clock::now() + kGracefulStopTimeout);
      stopped->Fire();
    });
    // Waits 3 seconds at most: the 2 of the grace period and 1 more for cancelled calls to return.
    // The warning below appears once 2 seconds have passed, even if the stop then completed.
    stopped->WaitFor(kGracefulStopTimeout + std::chrono::seconds(1));
    if (std::chrono::steady_clock::now() - begin >= kGracefulStopTimeout) {
      log().Warnf("Could not gracefully stop: timed out after %s",
                  util::mstime::FormatDuration(kGracefulStopTimeout));
    }
    // Closed after the last log line, so that the lines reach their files before the caller ends
    // the process.
    backendLog().Close();
    return util::errors::Ok();
  } catch (...) {
    util::panics::HandlePanic(log(), "MAIN");
    throw;
  }
}

}  // namespace cmd::qelwallet::daemon::server
