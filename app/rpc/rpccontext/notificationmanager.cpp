/*
 * Keeps, for each RPC connection, which notifications it asked for, and delivers each event to the
 * connections that want it. A connection gets a listener through AddListener; callers then look it
 * up by router and switch subscriptions on, changing flags and filter under the manager's write
 * lock. Each Notify method takes the read lock, walks the listeners, picks or builds the message
 * and hands it to send, which enqueues it or cuts the client off. The conversions at the end turn
 * address texts into filter keys and index entries into message entries.
 */
#include "app/rpc/rpccontext/notificationmanager.h"

#include <cstdint>
#include <span>
#include <utility>

#include "app/rpc/rpccontext/log.h"
#include "domain/consensus/utils/txscript/standard.h"
#include "util/address.h"
#include "util/hex/hex.h"

namespace app::rpc::rpccontext {

namespace externalapi = domain::consensus::model::externalapi;
namespace txscript = domain::consensus::utils::txscript;
using domain::utxoindex::ScriptPublicKeyString;
using domain::utxoindex::UTXOChanges;

// ---- NotificationListener ----

NotificationListener::NotificationListener(NotificationManager* manager,
                                           const domain::dagconfig::Params* params,
                                           std::shared_ptr<router::Router> router,
                                           std::shared_ptr<netadapter::NetConnection> connection)
    : manager_(manager),
      params_(params),
      router_(std::move(router)),
      connection_(std::move(connection)) {}

// The pointer to member lets the single-flag setters share one locking step. The lock is the
// manager's, not one per listener, because the fan-outs read the flags under it: a change waits
// for running fan-outs and counts from the next one.
void NotificationListener::setFlag(bool NotificationListener::*flag, bool value) {
  util::sync::WriterMutexLock lock(&manager_->mu_);
  this->*flag = value;
}

// Asking twice changes nothing. No method here turns this flag off again; the subscription ends
// when the listener is removed or replaced.
void NotificationListener::PropagateBlockAddedNotifications() {
  setFlag(&NotificationListener::propagateBlockAddedNotifications, true);
}

// Sets both flags under one lock instead of calling setFlag twice, so that State can never see one
// on and the other off.
void NotificationListener::PropagateFinalityConflictNotifications() {
  util::sync::WriterMutexLock lock(&manager_->mu_);
  propagateFinalityConflictNotifications = true;
  propagateFinalityConflictResolvedNotifications = true;
}

void NotificationListener::PropagateNewBlockTemplateNotifications() {
  setFlag(&NotificationListener::propagateNewBlockTemplateNotifications, true);
}

void NotificationListener::PropagatePruningPointUTXOSetOverrideNotifications() {
  setFlag(&NotificationListener::propagatePruningPointUTXOSetOverrideNotifications, true);
}

// The one subscription flag here that can be switched back off; a fan-out that already holds the
// read lock still delivers.
void NotificationListener::StopPropagatingPruningPointUTXOSetOverrideNotifications() {
  setFlag(&NotificationListener::propagatePruningPointUTXOSetOverrideNotifications, false);
}

void NotificationListener::PropagateVirtualDaaScoreChangedNotifications() {
  setFlag(&NotificationListener::propagateVirtualDaaScoreChangedNotifications, true);
}

void NotificationListener::PropagateVirtualSelectedParentBlueScoreChangedNotifications() {
  setFlag(&NotificationListener::propagateVirtualSelectedParentBlueScoreChangedNotifications, true);
}

void NotificationListener::PropagateVirtualSelectedParentChainChangedNotifications(
    bool includeAcceptedTransactionIDs) {
  // Flag and choice change under the same lock, so a fan-out never pairs a new subscription with
  // an old choice. After a call with true and then one with false, later notifications come
  // without the IDs.
  util::sync::WriterMutexLock lock(&manager_->mu_);
  propagateVirtualSelectedParentChainChangedNotifications = true;
  includeAcceptedTransactionIDsInVirtualSelectedParentChainChangedNotifications =
      includeAcceptedTransactionIDs;
}

// Reads only the key and the network parameters, no guarded state. The empty string stands for "no
// address", and callers still send the entry with it.
std::string NotificationListener::scriptPubKeyStringToAddressString(
    const ScriptPublicKeyString& key) const {
  // Keys come from the index, which always writes the two version bytes; a
  // shorter one has no address rather than being read past its end.
  if (key.size() < 2) return "";
  const auto scriptPublicKey = externalapi::NewScriptPublicKeyFromString(key);
  auto extracted = txscript::ExtractScriptPubKeyAddress(scriptPublicKey, *params_);
  // A version-0 script the parser rejects may sit in any block's output: it
  // has no address, and that never fails a notification.
  if (!extracted || extracted->Class == txscript::NonStandardTy || !extracted->Address) return "";
  return extracted->Address->String();
}

std::shared_ptr<appmessage::UTXOsChangedNotificationMessage>
NotificationListener::convertUTXOChanges(const UTXOChanges& changes) const {
  auto notification = std::make_shared<appmessage::UTXOsChangedNotificationMessage>();
  const auto append = [](std::vector<appmessage::UTXOsByAddressesEntry>& out,
                         const std::string& address,
                         const domain::utxoindex::UTXOOutpointEntryPairs& pairs) {
    auto entries = ConvertUTXOOutpointEntryPairsToUTXOsByAddressesEntries(address, pairs);
    out.insert(out.end(), std::make_move_iterator(entries.begin()),
               std::make_move_iterator(entries.end()));
  };
  // A shared empty map lets filter be a plain reference in both cases, without copying the
  // listener's map. An absent filter is thereby treated like an empty one.
  static const std::unordered_map<ScriptPublicKeyString, UTXOsChangedNotificationAddress> kEmpty;
  const auto& filter = propagateUTXOsChangedNotificationAddresses
                           ? *propagateUTXOsChangedNotificationAddresses
                           : kEmpty;
  // Counts script keys, not single UTXOs; a key in both Added and Removed counts twice.
  const std::size_t changed = changes.Added.size() + changes.Removed.size();
  // Walk whichever side is smaller: a client following a few addresses
  // costs little on a block that changes many UTXOs, and the other way
  // round. All three walks give the same entries.
  if (filter.size() > changed) {
    // With 1000 followed addresses and 3 added plus 2 removed keys, 1000 > 5, so this does 5
    // lookups in the filter instead of up to 2000 in the changes.
    for (const auto& [key, pairs] : changes.Added) {
      if (auto it = filter.find(key); it != filter.end()) {
        append(notification->Added, it->second.Address, pairs);
      }
    }
    for (const auto& [key, pairs] : changes.Removed) {
      if (auto it = filter.find(key); it != filter.end()) {
        append(notification->Removed, it->second.Address, pairs);
      }
    }
  } else if (filter.empty()) {
    // An empty filter is never larger than the changes, so it always ends up here and lets
    // everything through. With no client text to echo, the address is derived from the script key.
    for (const auto& [key, pairs] : changes.Added) {
      append(notification->Added, scriptPubKeyStringToAddressString(key), pairs);
    }
    for (const auto& [key, pairs] : changes.Removed) {
      append(notification->Removed, scriptPubKeyStringToAddressString(key), pairs);
    }
  } else {
    // With 2 followed addresses and 5 changed keys, this takes 4 lookups. The two checks are
    // independent, because one address may gain and lose outputs in the same change.
    for (const auto& [key, address] : filter) {
      if (auto it = changes.Added.find(key); it != changes.Added.end()) {
        append(notification->Added, address.Address, it->second);
      }
      if (auto it = changes.Removed.find(key); it != changes.Removed.end()) {
        append(notification->Removed, address.Address, it->second);
      }
    }
  }
  return notification;
}

// ---- NotificationManager ----

NotificationManager::NotificationManager(const domain::dagconfig::Params* params)
    : params_(params) {}

void NotificationManager::AddListener(const std::shared_ptr<router::Router>& router,
                                      std::shared_ptr<netadapter::NetConnection> connection) {
  // Uses new because the constructor is private: this class is a friend, but std::make_shared is
  // not. The listener is built before the lock is taken, to keep the locked part short.
  std::shared_ptr<NotificationListener> listener(
      new NotificationListener(this, params_, router, std::move(connection)));
  util::sync::WriterMutexLock lock(&mu_);
  // The raw pointer is a sound key because the listener holds a shared_ptr to the same router: its
  // address cannot be reused while the entry exists. Code still holding a replaced listener
  // changes an object that no fan-out visits.
  listeners_.insert_or_assign(router.get(), std::move(listener));
}

void NotificationManager::RemoveListener(const std::shared_ptr<router::Router>& router) {
  util::sync::WriterMutexLock lock(&mu_);
  // Erasing an unknown router does nothing. A caller that still holds the listener keeps it alive,
  // but its setters go through the manager's lock, so the manager must outlive it.
  listeners_.erase(router.get());
}

util::errors::Result<std::shared_ptr<NotificationListener>> NotificationManager::Listener(
    const std::shared_ptr<router::Router>& router) const {
  util::sync::ReaderMutexLock lock(&mu_);
  auto it = listeners_.find(router.get());
  if (it == listeners_.end()) return util::errors::Error::New("listener not found");
  // Hands out shared ownership, so the listener stays valid after the lock is released even if it
  // is removed meanwhile.
  return it->second;
}

std::size_t NotificationManager::ListenerCount() const {
  util::sync::ReaderMutexLock lock(&mu_);
  return listeners_.size();
}

ListenerState NotificationManager::State(const NotificationListener& l) const {
  util::sync::ReaderMutexLock lock(&mu_);
  ListenerState s;
  s.BlockAdded = l.propagateBlockAddedNotifications;
  s.VirtualSelectedParentChainChanged = l.propagateVirtualSelectedParentChainChangedNotifications;
  s.FinalityConflict = l.propagateFinalityConflictNotifications;
  s.FinalityConflictResolved = l.propagateFinalityConflictResolvedNotifications;
  s.UTXOsChanged = l.propagateUTXOsChangedNotifications;
  s.VirtualSelectedParentBlueScoreChanged =
      l.propagateVirtualSelectedParentBlueScoreChangedNotifications;
  s.VirtualDaaScoreChanged = l.propagateVirtualDaaScoreChangedNotifications;
  s.PruningPointUTXOSetOverride = l.propagatePruningPointUTXOSetOverrideNotifications;
  s.NewBlockTemplate = l.propagateNewBlockTemplateNotifications;
  s.IncludeAcceptedTransactionIDs =
      l.includeAcceptedTransactionIDsInVirtualSelectedParentChainChangedNotifications;
  // Keeps absent and empty apart: absent means no UTXO subscription was ever made, empty means one
  // without an address filter.
  if (l.propagateUTXOsChangedNotificationAddresses) {
    s.Addresses.emplace();
    for (const auto& [key, address] : *l.propagateUTXOsChangedNotificationAddresses) {
      s.Addresses->emplace(key, address.Address);
    }
  }
  return s;
}

// The answer may be out of date once the lock is released. That does no harm to delivery, since
// NotifyBlockAdded checks each flag again.
bool NotificationManager::HasBlockAddedListeners() const {
  util::sync::ReaderMutexLock lock(&mu_);
  for (const auto& [_, listener] : listeners_) {
    if (listener->propagateBlockAddedNotifications) return true;
  }
  return false;
}

std::pair<bool, bool>
NotificationManager::HasListenersThatPropagateVirtualSelectedParentChainChanged() const {
  util::sync::ReaderMutexLock lock(&mu_);
  bool any = false;
  for (const auto& [_, listener] : listeners_) {
    if (!listener->propagateVirtualSelectedParentChainChangedNotifications) continue;
    any = true;
    if (listener->includeAcceptedTransactionIDsInVirtualSelectedParentChainChangedNotifications) {
      // Nothing further can change the answer, so the walk stops. One listener without IDs and one
      // with them give {true, true}; only the first gives {true, false}; none gives {false,
      // false}.
      return {true, true};
    }
  }
  return {any, false};
}

void NotificationManager::PropagateUTXOsChangedNotifications(
    NotificationListener& listener, const std::vector<UTXOsChangedNotificationAddress>& addrs) {
  util::sync::WriterMutexLock lock(&mu_);
  // Flag and filter are created together, so the filter exists whenever the flag is on and the
  // dereference below is valid. A first call without addresses follows everything; adding one
  // address later narrows that to the one.
  if (!listener.propagateUTXOsChangedNotifications) {
    listener.propagateUTXOsChangedNotifications = true;
    listener.propagateUTXOsChangedNotificationAddresses.emplace();
  }
  auto& filter = *listener.propagateUTXOsChangedNotificationAddresses;
  for (const auto& address : addrs) filter.insert_or_assign(address.ScriptPublicKeyString, address);
}

void NotificationManager::StopPropagatingUTXOsChangedNotifications(
    NotificationListener& listener, const std::vector<UTXOsChangedNotificationAddress>& addrs) {
  util::sync::WriterMutexLock lock(&mu_);
  // Without a subscription the filter may be absent, and dereferencing it would be undefined.
  if (!listener.propagateUTXOsChangedNotifications) return;
  auto& filter = *listener.propagateUTXOsChangedNotificationAddresses;
  // Entries go by script key, not by address text; a key that is not in the filter is ignored.
  for (const auto& address : addrs) filter.erase(address.ScriptPublicKeyString);
}

void NotificationManager::send(const NotificationListener& listener,
                               const appmessage::MessagePtr& message) {
  // Runs under the read lock of the calling Notify method. There are three outcomes: enqueued,
  // dropped on a route that fails for another reason than capacity, or a full route, where this
  // message is lost and the client is cut off.
  auto enqueued = listener.router_->OutgoingRoute()->Enqueue(message);
  if (enqueued) return;
  // A closed route: the connection is already going away.
  if (!enqueued.error().Is(router::ErrRouteCapacityReached())) return;
  // A listener without a connection has no peer name to log, so its route's name is used.
  const std::string name = listener.connection_ ? listener.connection_->String()
                                                : listener.router_->OutgoingRoute()->Name();
  Log().Warnf("RPC client %s does not read its responses. Disconnecting...", name);
  if (listener.connection_) {
    listener.connection_->Disconnect();
  } else {
    listener.router_->Close();
  }
}

void NotificationManager::NotifyBlockAdded(
    const std::shared_ptr<appmessage::BlockAddedNotificationMessage>& n) {
  util::sync::ReaderMutexLock lock(&mu_);
  for (const auto& [_, listener] : listeners_) {
    // Every subscriber gets the same pointer, so the message must not be changed after this call.
    if (listener->propagateBlockAddedNotifications) send(*listener, n);
  }
}

void NotificationManager::NotifyVirtualSelectedParentChainChanged(
    const std::shared_ptr<appmessage::VirtualSelectedParentChainChangedNotificationMessage>& n) {
  util::sync::ReaderMutexLock lock(&mu_);
  std::shared_ptr<appmessage::VirtualSelectedParentChainChangedNotificationMessage> withoutIDs;
  for (const auto& [_, listener] : listeners_) {
    if (!listener->propagateVirtualSelectedParentChainChangedNotifications) continue;
    if (listener->includeAcceptedTransactionIDsInVirtualSelectedParentChainChangedNotifications) {
      send(*listener, n);
      continue;
    }
    // Built at the first listener that needs it and reused for the others; never built when all
    // subscribers want the IDs. The message n itself stays untouched, as other clients share it.
    if (!withoutIDs) {
      withoutIDs = appmessage::NewVirtualSelectedParentChainChangedNotificationMessage(
          n->RemovedChainBlockHashes, n->AddedChainBlockHashes, {});
    }
    send(*listener, withoutIDs);
  }
}

void NotificationManager::NotifyUTXOsChanged(const UTXOChanges& changes) {
  util::sync::ReaderMutexLock lock(&mu_);
  for (const auto& [_, listener] : listeners_) {
    if (!listener->propagateUTXOsChangedNotifications) continue;
    // Built anew for each listener, because the filters and the address texts clients sent may
    // differ.
    auto notification = listener->convertUTXOChanges(changes);
    // A client following one address hears nothing about a change that does not touch it.
    if (notification->Added.empty() && notification->Removed.empty()) continue;
    send(*listener, notification);
  }
}

void NotificationManager::NotifyVirtualSelectedParentBlueScoreChanged(
    const std::shared_ptr<appmessage::VirtualSelectedParentBlueScoreChangedNotificationMessage>&
        n) {
  util::sync::ReaderMutexLock lock(&mu_);
  for (const auto& [_, listener] : listeners_) {
    if (listener->propagateVirtualSelectedParentBlueScoreChangedNotifications) send(*listener, n);
  }
}

void NotificationManager::NotifyVirtualDaaScoreChanged(
    const std::shared_ptr<appmessage::VirtualDaaScoreChangedNotificationMessage>& n) {
  util::sync::ReaderMutexLock lock(&mu_);
  for (const auto& [_, listener] : listeners_) {
    if (listener->propagateVirtualDaaScoreChangedNotifications) send(*listener, n);
  }
}

void NotificationManager::NotifyNewBlockTemplate(
    const std::shared_ptr<appmessage::NewBlockTemplateNotificationMessage>& n) {
  util::sync::ReaderMutexLock lock(&mu_);
  for (const auto& [_, listener] : listeners_) {
    if (listener->propagateNewBlockTemplateNotifications) send(*listener, n);
  }
}

void NotificationManager::NotifyPruningPointUTXOSetOverride() {
  util::sync::ReaderMutexLock lock(&mu_);
  for (const auto& [_, listener] : listeners_) {
    if (listener->propagatePruningPointUTXOSetOverrideNotifications) {
      // This notification carries no data from the caller, so each subscriber simply gets a
      // message of its own.
      send(*listener,
           std::make_shared<appmessage::PruningPointUTXOSetOverrideNotificationMessage>());
    }
  }
}

// ---- conversions ----

util::errors::Result<std::vector<UTXOsChangedNotificationAddress>>
ConvertAddressStringsToUTXOsChangedNotificationAddresses(const std::vector<std::string>& addresses,
                                                         const domain::dagconfig::Params& params) {
  std::vector<UTXOsChangedNotificationAddress> out;
  out.reserve(addresses.size());
  // Returning at the first failure discards the entries already converted, so a caller never gets
  // part of a list. Repeated addresses are kept here and merge only when they enter a filter.
  for (const auto& text : addresses) {
    auto decoded = util::DecodeAddress(text, params.Prefix);
    if (!decoded) {
      return util::errors::Error::Newf("Could not decode address '%s': %s", text,
                                       decoded.error().Message());
    }
    auto script = txscript::PayToAddrScript(decoded->get());
    if (!script) {
      return util::errors::Error::Newf("Could not create a scriptPublicKey for address '%s': %s",
                                       text, script.error().Message());
    }
    // The key is the script's string form, the same form the index uses for its changes, which is
    // what makes the filter lookups match.
    out.push_back({text, script->String()});
  }
  return out;
}

std::vector<appmessage::UTXOsByAddressesEntry>
ConvertUTXOOutpointEntryPairsToUTXOsByAddressesEntries(
    const std::string& address, const domain::utxoindex::UTXOOutpointEntryPairs& pairs) {
  std::vector<appmessage::UTXOsByAddressesEntry> out;
  out.reserve(pairs.size());
  for (const auto& [outpoint, entry] : pairs) {
    appmessage::UTXOsByAddressesEntry e;
    e.Address = address;
    e.Outpoint.TransactionID = outpoint.TransactionID.String();
    e.Outpoint.Index = outpoint.Index;
    // A pair without an entry still yields its outpoint, with UTXOEntry left unset, so a reader
    // must check it first.
    if (entry) {
      appmessage::RPCUTXOEntry u;
      u.Amount = entry->Amount();
      u.ScriptPublicKey.Version = entry->ScriptPublicKey().Version;
      // Script bytes travel as hex text, two digits per byte: 0x20 0x51 becomes "2051".
      u.ScriptPublicKey.Script = util::hex::Encode(entry->ScriptPublicKey().Script);
      u.BlockDAAScore = entry->BlockDAAScore();
      u.IsCoinbase = entry->IsCoinbase();
      e.UTXOEntry = std::move(u);
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace app::rpc::rpccontext
