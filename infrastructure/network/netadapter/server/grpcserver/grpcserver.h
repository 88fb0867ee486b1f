#pragma once
// The P2P and RPC gRPC servers, each serving one bidirectional stream method
// of envelopes on every address of its list, and the P2P dial. Plaintext
// gRPC over TCP; the message limits hold on both ends of every stream.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "infrastructure/config/dial.h"
#include "infrastructure/network/netadapter/server/grpcserver/grpc_connection.h"
#include "infrastructure/network/netadapter/server/server.h"
#include "util/errors/errors.h"

namespace infrastructure::network::netadapter::server::grpcserver {

// Initial block download messages rely on these limits; peers must agree.
inline constexpr int p2pMaxMessageSize = 1073741824;
inline constexpr int RPCMaxMessageSize = 1073741824;

// Which service a server registers.
enum class ServiceKind { P2P, RPC };

// What one server lets a remote side hold. Every limit is checked before
// the stream gets a task of its own.
struct TransportLimits {
  // Streams one TCP connection may hold at once; 0 means no limit.
  int maxStreamsPerConnection = 0;
  // Threads of the transport library for the whole server (every listening
  // address): the handlers of the streams it serves and its pollers. A
  // stream beyond them is refused by the library itself.
  int maxThreads = 0;
  // A TCP connection must finish its HTTP/2 preface and settings within
  // this, and is closed once it has held no stream for idleConnection.
  std::chrono::milliseconds handshake{10000};
  std::chrono::milliseconds idleConnection{60000};
  // An inbound stream must deliver its first message within firstMessage
  // and each later one within nextMessage of the one before; 0 means no
  // limit.
  std::chrono::milliseconds firstMessage{0};
  std::chrono::milliseconds nextMessage{0};
  // The time a dialled stream may take to open once its TCP connection is
  // up; 0 means no limit.
  std::chrono::milliseconds openStream{1000};
  // The time every connection, inbound or dialled, gives the messages
  // queued before its router closed; 0 means no limit.
  std::chrono::milliseconds drain{kDrainTimeout};
};

// The limits the node runs `kind` with, for the given inbound limit (0 or
// less: none). P2P peers use one stream per connection and talk at least
// every two minutes (pings); RPC clients may be silent listeners.
TransportLimits DefaultTransportLimits(ServiceKind kind, int maxInboundConnections);

// A server of `kind` named `name` ("P2P" or "RPC") with the given receive
// and send limit. `maxInboundConnections` of 0 or less means no limit.
// `dial`, when set, is used by Connect instead of a direct connection (the
// proxy); the stream then runs over the socket it returns.
// `limits`, when not given, are DefaultTransportLimits of the kind.
std::unique_ptr<P2PServer> newGRPCServer(ServiceKind kind,
                                         std::vector<std::string> listeningAddresses,
                                         int maxMessageSize, int maxInboundConnections,
                                         std::string name,
                                         infrastructure::config::DialFunc dial = nullptr,
                                         std::optional<TransportLimits> limits = std::nullopt);

// Never fail. `maxInboundConnections` of the P2P server is the peer limit
// (the connection manager's `--maxinpeers`); a stream past it is refused
// before it takes any task.
util::errors::Result<std::unique_ptr<P2PServer>> NewP2PServer(
    std::vector<std::string> listeningAddresses, int maxInboundConnections,
    infrastructure::config::DialFunc proxyDial = nullptr);
util::errors::Result<std::unique_ptr<Server>> NewRPCServer(
    std::vector<std::string> listeningAddresses, int maxInboundConnections);

// The TCP address of a gRPC peer text ("ipv4:127.0.0.1:16111",
// "ipv6:%5B::1%5D:16111", a zone as %25); false for any other form.
bool ParsePeerAddress(const std::string& peer, util::network::TCPAddress& out);

}  // namespace infrastructure::network::netadapter::server::grpcserver
