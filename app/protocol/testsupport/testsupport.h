#pragma once

// Test-only: the protocol layer's log kept in memory, in-process nodes on
// loopback over real gRPC, and a scripted peer that sends whatever envelope
// a test gives it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/appmessage/message.h"
#include "app/appmessage/p2p_messages.h"
#include "app/protocol/common/common.h"
#include "app/protocol/manager.h"
#include "domain/dagconfig/params.h"
#include "domain/domain.h"
#include "infrastructure/config/config.h"
#include "infrastructure/network/addressmanager/addressmanager.h"
#include "infrastructure/network/connmanager/connmanager.h"
#include "infrastructure/network/netadapter/netadapter.h"
#include "infrastructure/network/netadapter/server/server.h"
#include "util/network/tcpaddress.h"

namespace protowire {
class OxapadMessage;
}

namespace app::protocol::testsupport {

namespace am = app::appmessage;
namespace netadapter = infrastructure::network::netadapter;

// Starts the process-wide log once, keeping every line at trace level and
// above of the protocol layer in memory.
void StartLogCapture();
std::vector<std::string> LogLines();
// Waits (at most `limit`) until some line contains `text`.
bool WaitForLogLine(const std::string& text,
                    std::chrono::milliseconds limit = std::chrono::seconds(10));
std::size_t CountLogLines(const std::string& text);

// Stalls the log as a slow disk would: HoldLog writes one line of its own
// and returns once the log writer is stuck on it, so every later line of any
// task waits where it is logged until ReleaseLog. The test's own thread must
// not log in between.
void HoldLog();
void ReleaseLog();

// Polls `pred` every 5 ms for at most `limit`.
bool Eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// Waits of a few hundred milliseconds, so that a silent peer costs little.
common::Timing FastTiming();

// A transport connection that goes nowhere: for records and flows tested
// without a network.
class fakeConnection final : public netadapter::server::Connection {
 public:
  explicit fakeConnection(bool outbound = false) : outbound_(outbound) {}
  const util::network::TCPAddress& Address() const override { return addr_; }
  void Disconnect() override {}
  bool IsConnected() const override { return true; }
  bool IsOutbound() const override { return outbound_; }
  void SetOnDisconnectedHandler(netadapter::server::OnDisconnectedHandler) override {}
  void SetOnInvalidMessageHandler(netadapter::server::OnInvalidMessageHandler) override {}
  util::errors::Result<void> Start(std::shared_ptr<netadapter::router::Router>) override {
    return util::errors::Ok();
  }
  std::string String() const override { return addr_.String(); }
  void WaitForTasks() override {}

 private:
  bool outbound_;
  util::network::TCPAddress addr_{{10, 0, 0, 1}, 16111, ""};
};

// A NetConnection over a fakeConnection, with its own router.
std::shared_ptr<netadapter::NetConnection> FakeNetConnection(bool outbound = false);

struct NodeOptions {
  // The network of the node and its consensus: the test consensus's fast
  // parameters unless a test gives others.
  std::optional<domain::dagconfig::Params> Params;
  bool EnableBanning = false;
  bool Listen = true;
  std::vector<std::string> UserAgentComments;
  int MaxInboundPeers = 117;
  // The transport's own inbound limit; 0 takes MaxInboundPeers, as the node
  // does.
  int TransportMaxInboundPeers = 0;
  common::Timing Timing = FastTiming();
};

// A node's protocol stack in this process: domain, net adapter listening on
// a free loopback port, address book, connection manager (no loop) and
// protocol manager. Torn down in the node's order: adapter, manager.
class Node {
 public:
  explicit Node(NodeOptions options = {});
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // "127.0.0.1:<port>", empty without a listener.
  const std::string& Address() const;
  infrastructure::config::Config& Config();
  Manager& ProtocolManager();
  domain::Domain& Domain();
  netadapter::NetAdapter& Adapter();
  infrastructure::network::addressmanager::AddressManager& Book();
  infrastructure::network::connmanager::ConnectionManager& Connections();
  // Dials another node.
  util::errors::Result<void> Connect(const std::string& address);

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// Fills the outgoing route of `p`, whose peer stopped reading, with copies
// of one large message until the route refuses more, and keeps it full: true
// once the route stayed full for a while with the connection's send task
// stuck behind the stalled peer.
bool FillOutgoingRoute(const std::shared_ptr<peer::Peer>& p,
                       std::chrono::milliseconds limit = std::chrono::seconds(20));

// A peer that speaks the wire directly: each envelope a test gives it is
// sent as it is, and every envelope the node sends is kept in order.
class ScriptedPeer {
 public:
  // Opens the P2P stream to `address`. A peer that `answers` replies to
  // the node's pings and address requests on its own.
  explicit ScriptedPeer(const std::string& address, bool answers = true);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  bool Send(const am::Message& message);
  bool SendRaw(const ::protowire::OxapadMessage& envelope);
  // The first message the node sent whose command is `command` and that no
  // earlier call took, within `limit`; the others stay for later calls.
  am::MessagePtr Expect(am::MessageCommand command,
                        std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The first message the node sent that no earlier call took, whatever
  // its command, within `limit`; null when none came.
  am::MessagePtr Next(std::chrono::milliseconds limit);
  // Every command received so far.
  std::vector<am::MessageCommand> Received();
  // Stops taking what the node sends (the message being read still comes
  // in), so that the node's sends back up as behind a peer that stalls.
  void StopReading();
  void ResumeReading();
  // True once the node ended the stream (within `limit`).
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // A Version of `node`'s network from a fresh ID.
  static std::shared_ptr<am::MsgVersion> VersionFor(Node& node);
  // The whole exchange as a well-behaved peer: Version, VerAck, Ready.
  bool Handshake(const std::shared_ptr<am::MsgVersion>& version);

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace app::protocol::testsupport
