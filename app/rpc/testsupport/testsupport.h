#pragma once

// Test-only: a node's components in this process with its RPC service on a
// free loopback port, over real gRPC, for the service's tests and
// benchmarks.

#include <memory>
#include <optional>
#include <string>

#include "app/protocol/manager.h"
#include "app/rpc/manager.h"
#include "domain/dagconfig/params.h"
#include "domain/domain.h"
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
  // Keeps the index of UTXOs by address, as --utxoindex does.
  bool UTXOIndex = false;
  // The network of the node and of its consensus alike. Absent: simnet made
  // fast (FastSimnetParams).
  std::optional<domain::dagconfig::Params> Params = std::nullopt;
  // The protocol's waits. Absent: waits of a few hundred milliseconds.
  std::optional<app::protocol::common::Timing> Timing = std::nullopt;
};

// Simnet with the test consensus's small windows and depths (K 5, merge set
// limit 50, DAA window 30, coinbase maturity 10), the proof of work checked
// (simnet's target lets about every second nonce pass).
domain::dagconfig::Params FastSimnetParams();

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
  // The network the node and its consensus run.
  const domain::dagconfig::Params& Params() const;
  domain::Domain& Domain();
  // Null without NodeOptions::UTXOIndex.
  const std::shared_ptr<domain::utxoindex::UTXOIndex>& UTXOIndex() const;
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
