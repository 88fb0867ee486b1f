// Address discovery and the UTXO refresh. The node keeps no list of a
// wallet's addresses, so the daemon derives them index by index and asks for
// their balances: a recent pass from index 0 while discovery keeps raising
// the highest used index, and one distant batch further out every cycle.

#include <algorithm>
#include <set>
#include <thread>

#include "app/appmessage/rpc_domain_converters.h"
#include "cmd/qelwallet/daemon/server/log.h"
#include "cmd/qelwallet/daemon/server/server.h"
#include "infrastructure/network/netadapter/router/route.h"

namespace cmd::qelwallet::daemon::server {

namespace appmessage = app::appmessage;
namespace rpcclient = infrastructure::network::rpcclient;
namespace router = infrastructure::network::netadapter::router;
using util::errors::Error;
using util::errors::Result;

namespace {

constexpr std::uint32_t kRecentBatchSize = 1000;
constexpr std::uint32_t kFarBatchSize = 100;
constexpr std::chrono::seconds kSyncInterval{1};

// A node that is away for a moment: the client reconnects and the next
// cycle asks again. Anything the node answers, or a reply that lies, is
// not.
bool isTransient(const Error& err) {
  return !err.Is(rpcclient::ErrRPC()) &&
         (err.Is(router::ErrTimeout()) || err.Is(router::ErrRouteClosed()));
}

Error unrequested(const std::string& address) {
  return Error::Newf("Got result from address %s even though it wasn't requested", address);
}

}  // namespace

Error server::sync() {
  auto runCycle = [this](bool first) -> Result<void> {
    if (!first) {
      if (auto r = collectFarAddresses(); !r) {
        return r;
      }
    }
    if (auto r = collectRecentAddresses(); !r) {
      return r;
    }
    return refreshExistingUTXOsWithLock();
  };
  auto next = std::chrono::steady_clock::now() + kSyncInterval;
  for (bool first = true;; first = false) {
    if (auto r = runCycle(first); !r) {
      if (!isTransient(r.error())) {
        return r.error();
      }
      log().Warnf("The node did not answer, trying again: %s", r.error().Message());
    }
    // A ticker: ticks keep their phase, and at most one waits while a cycle
    // runs, so a slow cycle is followed by the next at once.
    const auto now = std::chrono::steady_clock::now();
    if (now < next) {
      std::this_thread::sleep_until(next);
      next += kSyncInterval;
    } else {
      while (next <= now) {
        next += kSyncInterval;
      }
    }
  }
}

Result<void> server::collectRecentAddresses() {
  std::uint32_t index = 0;
  std::uint32_t maxUsedIndex = 0;
  while (index < maxUsedIndex + kRecentBatchSize) {
    if (auto r = collectAddressesWithLock(index, index + kRecentBatchSize); !r) {
      return r;
    }
    maxUsedIndex = maxUsedIndexWithLock();
    updateSyncingProgressLog(index, maxUsedIndex);
    index += kRecentBatchSize;
  }
  util::sync::WriterMutexLock l(&lock_);
  if (nextSyncStartIndex_ < index) {
    nextSyncStartIndex_ = index;
  }
  return util::errors::Ok();
}

// Deriving a batch of addresses (several key derivations each for a
// multisig wallet) and asking the node about them takes seconds under load.
// Wallet calls must not wait behind that, so only the update of the address
// set takes the lock; the sync loop is the only writer of the far cursor.
Result<void> server::collectFarAddresses() {
  std::uint32_t start = 0;
  {
    util::sync::ReaderMutexLock l(&lock_);
    start = nextSyncStartIndex_;
  }
  auto queried = queryAddressBalances(start, start + kFarBatchSize);
  if (!queried) {
    return queried.error();
  }
  util::sync::WriterMutexLock l(&lock_);
  if (auto r = updateAddressesAndLastUsedIndexes(queried->first, queried->second); !r) {
    return r;
  }
  nextSyncStartIndex_ = std::max(nextSyncStartIndex_, start + kFarBatchSize);
  return util::errors::Ok();
}

std::uint32_t server::maxUsedIndexWithLock() {
  util::sync::ReaderMutexLock l(&lock_);
  return std::max(keysFile_.LastUsedExternalIndex(), keysFile_.LastUsedInternalIndex());
}

Result<void> server::collectAddressesWithLock(std::uint32_t start, std::uint32_t end) {
  auto queried = queryAddressBalances(start, end);
  if (!queried) {
    return queried.error();
  }
  util::sync::WriterMutexLock l(&lock_);
  return updateAddressesAndLastUsedIndexes(queried->first, queried->second);
}

Result<std::map<std::string, walletAddress>> server::addressesToQuery(std::uint32_t start,
                                                                      std::uint32_t end) const {
  std::map<std::string, walletAddress> addresses;
  const auto cosigners = static_cast<std::uint32_t>(sortedPublicKeys_.size());
  for (std::uint32_t index = start; index < end; ++index) {
    for (std::uint32_t cosignerIndex = 0; cosignerIndex < cosigners; ++cosignerIndex) {
      for (const std::uint8_t keyChain : keyChains) {
        const walletAddress address{index, cosignerIndex, keyChain};
        auto text = walletAddressString(address);
        if (!text) {
          return text.error();
        }
        addresses.emplace(std::move(*text), address);
      }
    }
  }
  return addresses;
}

Result<std::pair<std::map<std::string, walletAddress>,
                 std::vector<appmessage::BalancesByAddressesEntry>>>
server::queryAddressBalances(std::uint32_t start, std::uint32_t end) {
  auto addresses = addressesToQuery(start, end);
  if (!addresses) {
    return addresses.error();
  }
  std::vector<std::string> texts;
  texts.reserve(addresses->size());
  for (const auto& [text, address] : *addresses) {
    texts.push_back(text);
  }
  util::sync::MutexLock node(&nodeLock_);
  auto reply = rpcClient_->GetBalancesByAddresses(texts);
  if (!reply) {
    return reply.error();
  }
  return std::make_pair(std::move(*addresses), (*reply)->Entries);
}

Result<void> server::updateAddressesAndLastUsedIndexes(
    const std::map<std::string, walletAddress>& requested,
    const std::vector<appmessage::BalancesByAddressesEntry>& entries) {
  std::uint32_t lastUsedExternalIndex = keysFile_.LastUsedExternalIndex();
  std::uint32_t lastUsedInternalIndex = keysFile_.LastUsedInternalIndex();
  for (const auto& entry : entries) {
    const auto found = requested.find(entry.Address);
    if (found == requested.end()) {
      return unrequested(entry.Address);
    }
    if (entry.Balance == 0) {
      continue;
    }
    const walletAddress& address = found->second;
    addressSet_[entry.Address] = address;
    addressTexts_[address] = entry.Address;
    if (address.keyChain == kExternalKeychain) {
      lastUsedExternalIndex = std::max(lastUsedExternalIndex, address.index);
    } else {
      lastUsedInternalIndex = std::max(lastUsedInternalIndex, address.index);
    }
  }
  if (lastUsedExternalIndex != keysFile_.LastUsedExternalIndex()) {
    if (auto r = keysFile_.SetLastUsedExternalIndex(lastUsedExternalIndex); !r) {
      return r;
    }
  }
  if (lastUsedInternalIndex != keysFile_.LastUsedInternalIndex()) {
    if (auto r = keysFile_.SetLastUsedInternalIndex(lastUsedInternalIndex); !r) {
      return r;
    }
  }
  return util::errors::Ok();
}

Result<void> server::refreshExistingUTXOsWithLock() {
  util::sync::WriterMutexLock l(&lock_);
  return refreshUTXOs();
}

Result<void> server::refreshUTXOs() {
  std::vector<std::string> addresses;
  addresses.reserve(addressSet_.size());
  for (const auto& [text, address] : addressSet_) {
    addresses.push_back(text);
  }
  std::shared_ptr<appmessage::GetMempoolEntriesByAddressesResponseMessage> mempool;
  std::shared_ptr<appmessage::GetUTXOsByAddressesResponseMessage> utxos;
  {
    util::sync::MutexLock node(&nodeLock_);
    // Outputs spent in the transaction pool as well as in the orphan pool
    // are left out: selecting one would only have the node refuse a double
    // spend.
    auto mempoolReply = rpcClient_->GetMempoolEntriesByAddresses(addresses, true, false);
    if (!mempoolReply) {
      return mempoolReply.error();
    }
    mempool = *mempoolReply;
    auto utxosReply = rpcClient_->GetUTXOsByAddresses(addresses);
    if (!utxosReply) {
      return utxosReply.error();
    }
    utxos = *utxosReply;
  }
  return updateUTXOSet(utxos->Entries, mempool->Entries);
}

Result<void> server::updateUTXOSet(
    const std::vector<appmessage::UTXOsByAddressesEntry>& entries,
    const std::vector<appmessage::MempoolEntryByAddress>& mempoolEntries) {
  std::set<externalapi::DomainOutpoint> spentInMempool;
  for (const auto& byAddress : mempoolEntries) {
    for (const auto& sending : byAddress.Sending) {
      for (const auto& input : sending.Transaction.Inputs) {
        auto outpoint = appmessage::RPCOutpointToDomainOutpoint(input.PreviousOutpoint);
        if (!outpoint) {
          return outpoint.error();
        }
        spentInMempool.insert(*outpoint);
      }
    }
  }
  std::vector<walletUTXO> utxos;
  utxos.reserve(entries.size());
  // A node that names one outpoint twice must not count it twice.
  std::set<externalapi::DomainOutpoint> kept;
  for (const auto& entry : entries) {
    auto outpoint = appmessage::RPCOutpointToDomainOutpoint(entry.Outpoint);
    if (!outpoint) {
      return outpoint.error();
    }
    if (spentInMempool.contains(*outpoint) || kept.contains(*outpoint)) {
      continue;
    }
    if (!entry.UTXOEntry) {
      return Error::Newf("the node sent an outpoint of address %s without its UTXO", entry.Address);
    }
    auto utxoEntry = appmessage::RPCUTXOEntryToUTXOEntry(*entry.UTXOEntry);
    if (!utxoEntry) {
      return utxoEntry.error();
    }
    const auto address = addressSet_.find(entry.Address);
    if (address == addressSet_.end()) {
      return unrequested(entry.Address);
    }
    kept.insert(*outpoint);
    utxos.push_back(walletUTXO{*outpoint, *utxoEntry, address->second});
  }
  std::sort(utxos.begin(), utxos.end(), [](const walletUTXO& a, const walletUTXO& b) {
    return a.UTXOEntry->Amount() > b.UTXOEntry->Amount();
  });
  utxosSortedByAmount_ = std::move(utxos);
  return util::errors::Ok();
}

void server::updateSyncingProgressLog(std::uint32_t currProcessedAddresses,
                                      std::uint32_t currMaxUsedAddresses) {
  if (currMaxUsedAddresses > maxUsedAddressesForLog_) {
    maxUsedAddressesForLog_ = currMaxUsedAddresses;
    if (isLogFinalProgressLineShown_) {
      log().Info("An additional set of previously used addresses found, processing...");
      maxProcessedAddressesForLog_ = 0;
      isLogFinalProgressLineShown_ = false;
    }
  }
  if (currProcessedAddresses > maxProcessedAddressesForLog_) {
    maxProcessedAddressesForLog_ = currProcessedAddresses;
  }
  if (maxProcessedAddressesForLog_ < maxUsedAddressesForLog_) {
    log().Infof("%d addresses of %d processed (%.2f%%)...",
                std::uint64_t{maxProcessedAddressesForLog_}, std::uint64_t{maxUsedAddressesForLog_},
                static_cast<double>(maxProcessedAddressesForLog_) /
                    static_cast<double>(maxUsedAddressesForLog_) * 100.0);
  } else if (!isLogFinalProgressLineShown_) {
    log().Info("Wallet is synced, ready for queries");
    isLogFinalProgressLineShown_ = true;
  }
}

}  // namespace cmd::qelwallet::daemon::server
