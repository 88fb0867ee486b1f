#pragma once

// Test-only: a node's components in this process with its RPC service on a
// free loopback port, over real gRPC, for the service's tests and
// benchmarks.

#include <memory>
#include <string>

#include "app/protocol/manager.h"
#include "app/rpc/manager.h"
#include "infrastructure/config/config.h"
#include "infrastructure/network/addressmanager/addressmanager.h"
#include "infrastructure/network/connmanager/connmanager.h"
#include "infrastructure/network/netadapter/netadapter.h"
#include "util/sync/oneshot.h"

namespace app::rpc::testsupport {

struct NodeOptions {
  bool SafeRPC = false;
  int RPCMaxClients = infrastructure::config::DefaultMaxRPCClients;
  // Runs the connection manager's loop, so that AddPeer dials.
  bool RunConnectionLoop = false;
};

// Domain (in memory), net adapter listening for peers and RPC clients on
// loopback, address book, connection manager, protocol manager and RPC
// manager, wired as the node application wires them. Torn down in the
// node's order: connections, adapter, protocol manager, events, RPC tasks.
class Node {
 public:
  explicit Node(NodeOptions options = {});
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // "127.0.0.1:<port>" of the P2P and of the RPC service.
  const std::string& P2PAddress() const;
  const std::string& RPCAddress() const;
  infrastructure::config::Config& Config();
  app::protocol::Manager& ProtocolManager();
  Manager& RPCManager();
  infrastructure::network::netadapter::NetAdapter& Adapter();
  infrastructure::network::addressmanager::AddressManager& Book();
  util::sync::OneShotSignal& ShutDownSignal();

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace app::rpc::testsupport
