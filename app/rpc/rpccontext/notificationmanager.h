#pragma once

// Which notifications each RPC connection subscribed to, and the fan-out of
// every notification to the connections that want it.
//
// One reader-writer lock guards the listener map, every listener's flags and
// every address filter. Subscriptions change them under the write lock; the
// notification operations hold the read lock while they build and enqueue
// their messages, so that several producers may fan out at once. Nothing but
// the routes' own locks (and a router's close) is taken under it, and no
// enqueue waits.
//
// Every fan-out enqueues on the connection's outgoing route. A closed route
// is skipped (the connection is going away); a full one means the client does
// not read what it is sent: it is disconnected and the others still get the
// message. So no notification fails its caller, and a slow client never holds
// back the consensus-events task or a P2P flow.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/appmessage/rpc_messages.h"
#include "domain/dagconfig/params.h"
#include "domain/utxoindex/model.h"
#include "infrastructure/network/netadapter/netconnection.h"
#include "infrastructure/network/netadapter/router/router.h"
#include "util/errors/errors.h"
#include "util/sync/sync.h"

namespace app::rpc::rpccontext {

namespace router = infrastructure::network::netadapter::router;
namespace netadapter = infrastructure::network::netadapter;

// An address a client follows: its text exactly as the client sent it, and
// the index key of its script public key.
struct UTXOsChangedNotificationAddress {
  std::string Address;
  domain::utxoindex::ScriptPublicKeyString ScriptPublicKeyString;
};

class NotificationManager;

// The subscriptions of one RPC connection. Every flag starts off. The
// setters take the manager's write lock; read the state only through the
// manager.
class NotificationListener {
 public:
  NotificationListener(const NotificationListener&) = delete;
  NotificationListener& operator=(const NotificationListener&) = delete;

  void PropagateBlockAddedNotifications();
  // Both finality flags; nothing in the node produces those notifications.
  void PropagateFinalityConflictNotifications();
  void PropagateNewBlockTemplateNotifications();
  void PropagatePruningPointUTXOSetOverrideNotifications();
  void StopPropagatingPruningPointUTXOSetOverrideNotifications();
  void PropagateVirtualDaaScoreChangedNotifications();
  void PropagateVirtualSelectedParentBlueScoreChangedNotifications();
  // Turns the flag on and sets whether accepted transaction IDs come along
  // (a later request replaces the choice).
  void PropagateVirtualSelectedParentChainChangedNotifications(bool includeAcceptedTransactionIDs);

 private:
  friend class NotificationManager;
  NotificationListener(NotificationManager* manager, const domain::dagconfig::Params* params,
                       std::shared_ptr<router::Router> router,
                       std::shared_ptr<netadapter::NetConnection> connection);
  void setFlag(bool NotificationListener::*flag, bool value);

  // The notification built for this listener from `changes`, by the filter.
  // REQUIRES: the manager's lock, held for reading.
  std::shared_ptr<appmessage::UTXOsChangedNotificationMessage> convertUTXOChanges(
      const domain::utxoindex::UTXOChanges& changes) const;
  // The address text of an index key, empty when none can be derived.
  std::string scriptPubKeyStringToAddressString(
      const domain::utxoindex::ScriptPublicKeyString& key) const;

  NotificationManager* const manager_;
  const domain::dagconfig::Params* const params_;
  const std::shared_ptr<router::Router> router_;
  // Null for a listener registered without its connection (in tests): a
  // client that does not read is then cut off by closing its router.
  const std::shared_ptr<netadapter::NetConnection> connection_;

  // Guarded by the manager's lock.
  bool propagateBlockAddedNotifications = false;
  bool propagateVirtualSelectedParentChainChangedNotifications = false;
  bool propagateFinalityConflictNotifications = false;
  bool propagateFinalityConflictResolvedNotifications = false;
  bool propagateUTXOsChangedNotifications = false;
  bool propagateVirtualSelectedParentBlueScoreChangedNotifications = false;
  bool propagateVirtualDaaScoreChangedNotifications = false;
  bool propagatePruningPointUTXOSetOverrideNotifications = false;
  bool propagateNewBlockTemplateNotifications = false;
  // Absent until the first UTXO subscription; while the UTXO flag is on, an
  // empty filter means every address.
  std::optional<
      std::unordered_map<domain::utxoindex::ScriptPublicKeyString, UTXOsChangedNotificationAddress>>
      propagateUTXOsChangedNotificationAddresses;
  bool includeAcceptedTransactionIDsInVirtualSelectedParentChainChangedNotifications = false;
};

// What a test (or a handler) may read of a listener, copied under the lock.
struct ListenerState {
  bool BlockAdded = false;
  bool VirtualSelectedParentChainChanged = false;
  bool FinalityConflict = false;
  bool FinalityConflictResolved = false;
  bool UTXOsChanged = false;
  bool VirtualSelectedParentBlueScoreChanged = false;
  bool VirtualDaaScoreChanged = false;
  bool PruningPointUTXOSetOverride = false;
  bool NewBlockTemplate = false;
  bool IncludeAcceptedTransactionIDs = false;
  // Absent until the first UTXO subscription; key to address text.
  std::optional<std::unordered_map<std::string, std::string>> Addresses;
};

class NotificationManager {
 public:
  // `params` (the active network's) must outlive the manager.
  explicit NotificationManager(const domain::dagconfig::Params* params);
  NotificationManager(const NotificationManager&) = delete;
  NotificationManager& operator=(const NotificationManager&) = delete;

  // A new listener with every flag off for `router`, replacing an earlier
  // one. `connection` is what a client that does not read gets disconnected
  // through (its router is closed when it is null).
  void AddListener(const std::shared_ptr<router::Router>& router,
                   std::shared_ptr<netadapter::NetConnection> connection = nullptr)
      QEL_EXCLUDES(mu_);
  void RemoveListener(const std::shared_ptr<router::Router>& router) QEL_EXCLUDES(mu_);
  // Error "listener not found" for a router without one.
  util::errors::Result<std::shared_ptr<NotificationListener>> Listener(
      const std::shared_ptr<router::Router>& router) const QEL_EXCLUDES(mu_);
  std::size_t ListenerCount() const QEL_EXCLUDES(mu_);
  ListenerState State(const NotificationListener& listener) const QEL_EXCLUDES(mu_);

  bool HasBlockAddedListeners() const QEL_EXCLUDES(mu_);
  // Whether any listener wants chain changes, and whether any such listener
  // also wants accepted transaction IDs.
  std::pair<bool, bool> HasListenersThatPropagateVirtualSelectedParentChainChanged() const
      QEL_EXCLUDES(mu_);

  // Turns the listener's UTXO subscription on (with an empty filter when it
  // was off) and adds the addresses; a later address with the same key
  // replaces the earlier one.
  void PropagateUTXOsChangedNotifications(NotificationListener& listener,
                                          const std::vector<UTXOsChangedNotificationAddress>& addrs)
      QEL_EXCLUDES(mu_);
  // Removes the addresses from the filter of a listener whose UTXO
  // subscription is on (it stays on); nothing otherwise.
  void StopPropagatingUTXOsChangedNotifications(
      NotificationListener& listener, const std::vector<UTXOsChangedNotificationAddress>& addrs)
      QEL_EXCLUDES(mu_);

  // The fan-outs. The given message goes to every subscribed connection as
  // one shared value that nobody changes afterwards.
  void NotifyBlockAdded(const std::shared_ptr<appmessage::BlockAddedNotificationMessage>& n)
      QEL_EXCLUDES(mu_);
  // Listeners that did not ask for accepted transaction IDs get one shared
  // copy without them.
  void NotifyVirtualSelectedParentChainChanged(
      const std::shared_ptr<appmessage::VirtualSelectedParentChainChangedNotificationMessage>& n)
      QEL_EXCLUDES(mu_);
  // Each listener gets the changes its filter lets through, nothing when
  // none does.
  void NotifyUTXOsChanged(const domain::utxoindex::UTXOChanges& changes) QEL_EXCLUDES(mu_);
  void NotifyVirtualSelectedParentBlueScoreChanged(
      const std::shared_ptr<appmessage::VirtualSelectedParentBlueScoreChangedNotificationMessage>&
          n) QEL_EXCLUDES(mu_);
  void NotifyVirtualDaaScoreChanged(
      const std::shared_ptr<appmessage::VirtualDaaScoreChangedNotificationMessage>& n)
      QEL_EXCLUDES(mu_);
  void NotifyNewBlockTemplate(
      const std::shared_ptr<appmessage::NewBlockTemplateNotificationMessage>& n) QEL_EXCLUDES(mu_);
  void NotifyPruningPointUTXOSetOverride() QEL_EXCLUDES(mu_);

 private:
  friend class NotificationListener;
  // Enqueues on the listener's outgoing route; a full route disconnects the
  // client, a closed one is skipped.
  static void send(const NotificationListener& listener, const appmessage::MessagePtr& message);

  const domain::dagconfig::Params* const params_;
  // Guards the map, every listener's flags and every filter.
  mutable util::sync::SharedMutex mu_;
  std::unordered_map<router::Router*, std::shared_ptr<NotificationListener>> listeners_
      QEL_GUARDED_BY(mu_);
};

// The address texts as filter entries, in order, decoded for `params`'
// network. The first bad one fails the whole list: "Could not decode address
// '%s': %s", "Could not create a scriptPublicKey for address '%s': %s".
util::errors::Result<std::vector<UTXOsChangedNotificationAddress>>
ConvertAddressStringsToUTXOsChangedNotificationAddresses(const std::vector<std::string>& addresses,
                                                         const domain::dagconfig::Params& params);

// One entry per outpoint of `pairs`, each under `address`, in the map's
// order.
std::vector<appmessage::UTXOsByAddressesEntry>
ConvertUTXOOutpointEntryPairsToUTXOsByAddressesEntries(
    const std::string& address, const domain::utxoindex::UTXOOutpointEntryPairs& pairs);

}  // namespace app::rpc::rpccontext
