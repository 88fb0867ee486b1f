#pragma once

// What every RPC handler receives: the node's components that the RPC
// service may read or drive. Built once by the RPC manager and never changed
// afterwards, so any task may read it without a lock; the components guard
// themselves.

#include <memory>

#include "infrastructure/config/config.h"
#include "util/sync/oneshot.h"

namespace domain {
class Domain;
namespace utxoindex {
class UTXOIndex;
}  // namespace utxoindex
}  // namespace domain

namespace app::protocol {
class Manager;
}  // namespace app::protocol

namespace infrastructure::network::netadapter {
class NetAdapter;
}  // namespace infrastructure::network::netadapter

namespace infrastructure::network::addressmanager {
class AddressManager;
}  // namespace infrastructure::network::addressmanager

namespace infrastructure::network::connmanager {
class ConnectionManager;
}  // namespace infrastructure::network::connmanager

namespace app::rpc::rpccontext {

class NotificationManager;

struct Context {
  infrastructure::config::Config Config;
  // Its node ID is what GetInfo shows.
  infrastructure::network::netadapter::NetAdapter* NetAdapter = nullptr;
  // Asked for the active consensus at every query.
  domain::Domain* Domain = nullptr;
  app::protocol::Manager* ProtocolManager = nullptr;
  std::shared_ptr<infrastructure::network::connmanager::ConnectionManager> ConnectionManager;
  std::shared_ptr<infrastructure::network::addressmanager::AddressManager> AddressManager;
  // Null without --utxoindex, and then never touched.
  std::shared_ptr<domain::utxoindex::UTXOIndex> UTXOIndex;
  // Fired to ask the node to shut down; firing it again does nothing.
  std::shared_ptr<util::sync::OneShotSignal> ShutDownChan;
  std::shared_ptr<rpccontext::NotificationManager> NotificationManager;
};

}  // namespace app::rpc::rpccontext
