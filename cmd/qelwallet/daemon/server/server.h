#pragma once

// The wallet daemon: it keeps the keys file open and locked, follows the
// wallet's addresses and UTXOs through the node's RPC service, and serves
// the wallet's command line over gRPC.
//
// All state sits under one reader-writer lock, held across the node calls
// made under it, so a slow node holds up every caller for up to the RPC
// time-out. The typed RPC client pairs a reply with a request by command
// alone, so every node call also passes nodeLock_: two read-locked methods
// asking the same command at once never take each other's replies.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cmd/qelwallet/keys/keys.h"
#include "cmd/qelwallet/libqelwallet/serialization/serialization.h"
#include "cmd/qelwallet/libqelwallet/transaction.h"
#include "domain/consensus/model/externalapi/transaction.h"
#include "domain/consensus/model/externalapi/utxo.h"
#include "domain/dagconfig/params.h"
#include "infrastructure/network/rpcclient/rpcclient.h"
#include "qelwalletd.grpc.pb.h"
#include "util/address.h"
#include "util/errors/errors.h"
#include "util/sync/oneshot.h"
#include "util/sync/sync.h"
#include "util/txmass/txmass.h"

namespace cmd::qelwallet::daemon::server {

namespace externalapi = domain::consensus::model::externalapi;

// Runs the daemon until an interrupt or a Shutdown call. `listen` must name
// a loopback address; `rpcServer` may omit the port; an empty
// `keysFilePath` selects the network's default; `profile` is a profiler
// port or empty; `timeout` is the node-call time-out in seconds, 0 keeping
// the RPC client's. Returns the start-up failures.
util::errors::Result<void> Start(const domain::dagconfig::Params& params, const std::string& listen,
                                 const std::string& rpcServer, const std::string& keysFilePath,
                                 const std::string& profile, std::uint32_t timeout);
// Start with the log files given: for test programs, which must not write
// into the user's own wallet folder.
util::errors::Result<void> StartWithLogFiles(
    const domain::dagconfig::Params& params, const std::string& listen,
    const std::string& rpcServer, const std::string& keysFilePath, const std::string& profile,
    std::uint32_t timeout, const std::string& logFile, const std::string& errLogFile);

// Refuses every listen address that is not "localhost" or a loopback IP:
// the daemon has no authentication and Send and Sign carry the password.
util::errors::Result<void> checkLoopbackListen(const std::string& listen);

inline constexpr std::uint8_t kExternalKeychain = 0;
inline constexpr std::uint8_t kInternalKeychain = 1;
// The chains discovery walks, in order.
inline constexpr std::uint8_t keyChains[] = {kExternalKeychain, kInternalKeychain};

struct walletAddress {
  std::uint32_t index = 0;
  std::uint32_t cosignerIndex = 0;
  std::uint8_t keyChain = 0;
  friend auto operator<=>(const walletAddress&, const walletAddress&) = default;
};

struct walletUTXO {
  externalapi::DomainOutpoint Outpoint;
  externalapi::UTXOEntryPtr UTXOEntry;
  walletAddress address;
};

struct balancesType {
  std::uint64_t available = 0;
  std::uint64_t pending = 0;
};

// "m/%d/%d" of key chain and index for a single key, "m/%d/%d/%d" with the
// cosigner index first for several.
std::string walletAddressPath(const walletAddress& address, std::size_t extendedPublicKeyCount);

// Not a coinbase, or a coinbase the virtual DAA score has passed by more
// than the maturity.
bool isUTXOSpendable(const externalapi::UTXOEntry& entry, std::uint64_t virtualDAAScore,
                     std::uint64_t coinbaseMaturity);

// The flat fee every input of the daemon's transactions pays, in Teph.
inline constexpr std::uint64_t kFeePerInput = 10000;
// A transaction estimated at this mass or more after signing is split: the
// node's mempool takes no heavier standard transaction.
inline constexpr std::uint64_t kMassLimit = 100000;
// How long an outpoint this daemon broadcast is not selected again.
inline constexpr std::chrono::seconds kOutpointReuseDelay{60};

// The wall clock of the reuse delay.
using Clock = std::function<std::chrono::system_clock::time_point()>;

using Bytes = std::vector<std::uint8_t>;

class server final : public ::qelwalletd::qelwalletd::Service {
 public:
  server(std::shared_ptr<infrastructure::network::rpcclient::RPCClient> rpcClient,
         const domain::dagconfig::Params& params, keys::File keysFile,
         Clock clock = std::chrono::system_clock::now);

  grpc::Status GetBalance(grpc::ServerContext* context,
                          const ::qelwalletd::GetBalanceRequest* request,
                          ::qelwalletd::GetBalanceResponse* response) override;
  grpc::Status GetExternalSpendableUTXOs(
      grpc::ServerContext* context, const ::qelwalletd::GetExternalSpendableUTXOsRequest* request,
      ::qelwalletd::GetExternalSpendableUTXOsResponse* response) override;
  grpc::Status CreateUnsignedTransactions(
      grpc::ServerContext* context, const ::qelwalletd::CreateUnsignedTransactionsRequest* request,
      ::qelwalletd::CreateUnsignedTransactionsResponse* response) override;
  grpc::Status ShowAddresses(grpc::ServerContext* context,
                             const ::qelwalletd::ShowAddressesRequest* request,
                             ::qelwalletd::ShowAddressesResponse* response) override;
  grpc::Status NewAddress(grpc::ServerContext* context,
                          const ::qelwalletd::NewAddressRequest* request,
                          ::qelwalletd::NewAddressResponse* response) override;
  grpc::Status Shutdown(grpc::ServerContext* context, const ::qelwalletd::ShutdownRequest* request,
                        ::qelwalletd::ShutdownResponse* response) override;
  grpc::Status Broadcast(grpc::ServerContext* context,
                         const ::qelwalletd::BroadcastRequest* request,
                         ::qelwalletd::BroadcastResponse* response) override;
  grpc::Status Send(grpc::ServerContext* context, const ::qelwalletd::SendRequest* request,
                    ::qelwalletd::SendResponse* response) override;
  grpc::Status Sign(grpc::ServerContext* context, const ::qelwalletd::SignRequest* request,
                    ::qelwalletd::SignResponse* response) override;

  // The operations behind the methods, for callers in this process.
  util::errors::Result<::qelwalletd::GetBalanceResponse> getBalance() QEL_EXCLUDES(lock_);
  util::errors::Result<::qelwalletd::GetExternalSpendableUTXOsResponse> getExternalSpendableUTXOs(
      const std::string& address) QEL_EXCLUDES(lock_);
  util::errors::Result<std::vector<std::string>> showAddresses() QEL_EXCLUDES(lock_);
  util::errors::Result<std::string> newAddress() QEL_EXCLUDES(lock_);

  // The transaction methods for callers in this process. Each holds the
  // write lock for the whole call, node calls and decryption included.
  //
  // The unsigned transactions paying `amount` (everything selectable with
  // `isSendAll`) to `address` from the `from` addresses (all when empty), in
  // broadcast order: one transaction, or split transactions gathering the
  // inputs at the change address followed by what pays the destination.
  // A new change address is recorded in the keys file only once the
  // transactions are handed out. Errors: the address decoder's, the
  // refresh's, "Specified from address %s does not exists", "couldn't find
  // funds to spend", "Insufficient funds for send: %f required, while only
  // %f available", "Insufficient funds for merge transaction", "an input of
  // mass %d does not fit into a split transaction of mass limit %d", those
  // of the wallet library and of saving the keys file.
  util::errors::Result<std::vector<Bytes>> createUnsignedTransactionsWithLock(
      const std::string& address, std::uint64_t amount, bool isSendAll,
      const std::vector<std::string>& from, bool useExistingChangeAddress) QEL_EXCLUDES(lock_);
  // This wallet's signatures added to each transaction, in order. Errors:
  // the keys file's (a wrong password) and the wallet library's.
  util::errors::Result<std::vector<Bytes>> signWithLock(const std::vector<Bytes>& transactions,
                                                        const std::string& password)
      QEL_EXCLUDES(lock_);
  // Submits each transaction in order (domain transactions with
  // `isDomain`, else fully signed partially signed ones) and answers the
  // node's transaction IDs. Every transaction is read before the first is
  // submitted; the ones submitted before a refusal stay submitted and
  // recorded. Errors: those of reading and extraction, "error submitting
  // transaction" wrapping the node's, the refresh's.
  util::errors::Result<std::vector<std::string>> broadcastWithLock(
      const std::vector<Bytes>& transactions, bool isDomain) QEL_EXCLUDES(lock_);
  struct sendResult {
    std::vector<std::string> txIDs;
    std::vector<Bytes> signedTransactions;
  };
  // Create, sign and broadcast in one call. A new change address is
  // recorded at the first successful submission, so a failure before it
  // leaves the keys file as it was.
  util::errors::Result<sendResult> sendWithLock(const std::string& toAddress, std::uint64_t amount,
                                                bool isSendAll,
                                                const std::vector<std::string>& from,
                                                bool useExistingChangeAddress,
                                                const std::string& password) QEL_EXCLUDES(lock_);

  // The mass `transaction` will have once signed: placeholder signatures
  // of the real size on a copy, extracted and weighed. Errors: those of
  // the extraction.
  util::errors::Result<std::uint64_t> estimateMassAfterSignatures(
      const libqelwallet::serialization::PartiallySignedTransaction& transaction) const;

  // The outpoints broadcast by this daemon and when, for tests.
  std::map<externalapi::DomainOutpoint, std::chrono::system_clock::time_point> usedOutpoints()
      QEL_EXCLUDES(lock_);

  // The change address of a new transaction and its place in the wallet;
  // the caller holds the write lock. A new address (not `useExisting`) is
  // the next internal index, which is not recorded here: the caller records
  // it once the address is handed out.
  util::errors::Result<std::pair<std::shared_ptr<const util::Address>, walletAddress>>
  changeAddress(bool useExisting, const std::vector<walletAddress>& fromAddresses)
      QEL_REQUIRES(lock_);

  // Fired by the first Shutdown call.
  util::sync::OneShotSignal& ShutdownSignal() { return shutdown_; }

  // The synchronisation loop: returns only with the error that ended it.
  util::errors::Error sync() QEL_EXCLUDES(lock_);

  // The steps of the loop, for tests and benchmarks in this process.
  util::errors::Result<void> collectRecentAddresses() QEL_EXCLUDES(lock_);
  util::errors::Result<void> collectFarAddresses() QEL_EXCLUDES(lock_);
  util::errors::Result<void> refreshExistingUTXOsWithLock() QEL_EXCLUDES(lock_);
  util::errors::Result<void> collectAddressesWithLock(std::uint32_t start, std::uint32_t end)
      QEL_EXCLUDES(lock_);
  // The addresses of [start, end) for every cosigner and chain.
  util::errors::Result<std::map<std::string, walletAddress>> addressesToQuery(
      std::uint32_t start, std::uint32_t end) const;
  std::uint32_t maxUsedIndexWithLock() QEL_EXCLUDES(lock_);
  std::uint32_t NextSyncStartIndex() QEL_EXCLUDES(lock_);

  // Replaces the UTXO list, for benchmarks.
  void setUTXOsForTesting(std::vector<walletUTXO> utxos, std::map<std::string, walletAddress> set)
      QEL_EXCLUDES(lock_);

 private:
  using psTransaction = libqelwallet::serialization::PartiallySignedTransaction;
  using outpointSet = std::set<externalapi::DomainOutpoint>;

  struct createdTransactions {
    std::vector<Bytes> transactions;
    // The internal index of a new change address, to be recorded once the
    // transactions leave the daemon.
    std::optional<std::uint32_t> newChangeIndex;
  };
  struct selectedUTXOs {
    std::vector<libqelwallet::UTXO> utxos;
    std::uint64_t amountToSend = 0;
    std::uint64_t change = 0;
  };
  // What a split or merge of one creation must know about the others.
  struct splitContext {
    std::shared_ptr<const util::Address> toAddress;
    std::shared_ptr<const util::Address> changeAddress;
    walletAddress changeWalletAddress;
    const std::vector<walletAddress>* fromAddresses = nullptr;
    bool isSendAll = false;
    // Every wallet outpoint an earlier transaction of this creation spends.
    outpointSet spent;
  };

  util::errors::Result<createdTransactions> createUnsignedTransactions(
      const std::string& address, std::uint64_t amount, bool isSendAll,
      const std::vector<std::string>& from, bool useExistingChangeAddress) QEL_REQUIRES(lock_);
  util::errors::Result<selectedUTXOs> selectUTXOs(std::uint64_t spendAmount, bool isSendAll,
                                                  std::uint64_t feePerInput,
                                                  const std::vector<walletAddress>& fromAddresses)
      QEL_REQUIRES(lock_);
  util::errors::Result<std::vector<psTransaction>> maybeSplitAndMergeTransaction(
      const psTransaction& transaction, splitContext& context) QEL_REQUIRES(lock_);
  util::errors::Result<std::pair<std::size_t, std::size_t>> splitAndInputPerSplitCounts(
      const psTransaction& transaction, std::uint64_t transactionMass,
      const std::shared_ptr<const util::Address>& changeAddress) const;
  util::errors::Result<psTransaction> createSplitTransaction(
      const psTransaction& transaction, const std::shared_ptr<const util::Address>& changeAddress,
      std::size_t startIndex, std::size_t endIndex) const;
  util::errors::Result<psTransaction> mergeTransaction(const std::vector<psTransaction>& splits,
                                                       const psTransaction& transaction,
                                                       splitContext& context) QEL_REQUIRES(lock_);
  util::errors::Result<std::pair<std::vector<libqelwallet::UTXO>, std::uint64_t>>
  moreUTXOsForMergeTransaction(const std::vector<libqelwallet::UTXO>& alreadySelectedUTXOs,
                               std::uint64_t requiredAmount, const splitContext& context)
      QEL_REQUIRES(lock_);
  util::errors::Result<std::vector<Bytes>> signTransactions(const std::vector<Bytes>& transactions,
                                                            const std::string& password)
      QEL_REQUIRES(lock_);
  util::errors::Result<std::vector<std::string>> broadcast(
      const std::vector<Bytes>& transactions, bool isDomain,
      const std::function<util::errors::Result<void>()>& onFirstSubmission) QEL_REQUIRES(lock_);
  util::errors::Result<std::string> sendTransaction(const externalapi::DomainTransaction& tx);
  util::errors::Result<void> recordChangeIndex(std::optional<std::uint32_t> index)
      QEL_REQUIRES(lock_);

  util::errors::Result<std::shared_ptr<const util::Address>> walletAddressOf(
      const walletAddress& address) const;
  util::errors::Result<std::string> walletAddressString(const walletAddress& address) const;
  // The addresses of [start, end) with the balances the node reports for
  // them. Holds no lock of the wallet state: it reads only the public keys.
  util::errors::Result<std::pair<std::map<std::string, walletAddress>,
                                 std::vector<app::appmessage::BalancesByAddressesEntry>>>
  queryAddressBalances(std::uint32_t start, std::uint32_t end) QEL_EXCLUDES(lock_);
  util::errors::Result<void> updateAddressesAndLastUsedIndexes(
      const std::map<std::string, walletAddress>& requested,
      const std::vector<app::appmessage::BalancesByAddressesEntry>& entries) QEL_REQUIRES(lock_);
  util::errors::Result<void> refreshUTXOs() QEL_REQUIRES(lock_);
  util::errors::Result<void> updateUTXOSet(
      const std::vector<app::appmessage::UTXOsByAddressesEntry>& entries,
      const std::vector<app::appmessage::MempoolEntryByAddress>& mempoolEntries)
      QEL_REQUIRES(lock_);
  void updateSyncingProgressLog(std::uint32_t currProcessedAddresses,
                                std::uint32_t currMaxUsedAddresses);
  util::errors::Result<std::uint64_t> virtualDAAScore();

  const std::shared_ptr<infrastructure::network::rpcclient::RPCClient> rpcClient_;
  const domain::dagconfig::Params& params_;
  // The keys in key order, read once: derivation sorts the list it is
  // given, so every derivation works on a copy of this one.
  std::vector<std::string> sortedPublicKeys_;
  std::uint32_t minimumSignatures_ = 0;
  std::uint32_t ownCosignerIndex_ = 0;
  bool ecdsa_ = false;

  util::sync::Mutex nodeLock_;
  util::sync::SharedMutex lock_;
  std::vector<walletUTXO> utxosSortedByAmount_ QEL_GUARDED_BY(lock_);
  std::uint32_t nextSyncStartIndex_ QEL_GUARDED_BY(lock_) = 0;
  keys::File keysFile_ QEL_GUARDED_BY(lock_);
  util::sync::OneShotSignal shutdown_;
  std::map<std::string, walletAddress> addressSet_ QEL_GUARDED_BY(lock_);
  // addressSet_ the other way round, so that answering a balance derives
  // no key.
  std::map<walletAddress, std::string> addressTexts_ QEL_GUARDED_BY(lock_);
  util::txmass::Calculator txMassCalculator_;
  const Clock clock_;
  std::map<externalapi::DomainOutpoint, std::chrono::system_clock::time_point> usedOutpoints_
      QEL_GUARDED_BY(lock_);

  // Read and written by the synchronisation task alone.
  bool isLogFinalProgressLineShown_ = false;
  std::uint32_t maxUsedAddressesForLog_ = 0;
  std::uint32_t maxProcessedAddressesForLog_ = 0;
};

}  // namespace cmd::qelwallet::daemon::server
