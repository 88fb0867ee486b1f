#pragma once
// The P2P and RPC gRPC servers, each serving one bidirectional stream method
// of envelopes on every address of its list, and the P2P dial. Plaintext
// gRPC over TCP; the message limits hold on both ends of every stream.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "infrastructure/config/dial.h"
#include "infrastructure/network/netadapter/server/server.h"
#include "util/errors/errors.h"

namespace infrastructure::network::netadapter::server::grpcserver {

// Initial block download messages rely on these limits; peers must agree.
inline constexpr int p2pMaxMessageSize = 1073741824;
inline constexpr int p2pMaxInboundConnections = 0;
inline constexpr int RPCMaxMessageSize = 1073741824;

// Which service a server registers.
enum class ServiceKind { P2P, RPC };

// A server of `kind` named `name` ("P2P" or "RPC") with the given receive
// and send limit. `maxInboundConnections` of 0 or less means no limit.
// `dial`, when set, is used by Connect instead of a direct connection (the
// proxy); the stream then runs over the socket it returns.
std::unique_ptr<P2PServer> newGRPCServer(ServiceKind kind,
                                         std::vector<std::string> listeningAddresses,
                                         int maxMessageSize, int maxInboundConnections,
                                         std::string name,
                                         infrastructure::config::DialFunc dial = nullptr);

// Never fail.
util::errors::Result<std::unique_ptr<P2PServer>> NewP2PServer(
    std::vector<std::string> listeningAddresses,
    infrastructure::config::DialFunc proxyDial = nullptr);
util::errors::Result<std::unique_ptr<Server>> NewRPCServer(
    std::vector<std::string> listeningAddresses, int maxInboundConnections);

// The TCP address of a gRPC peer text ("ipv4:127.0.0.1:16111",
// "ipv6:%5B::1%5D:16111", a zone as %25); false for any other form.
bool ParsePeerAddress(const std::string& peer, util::network::TCPAddress& out);

}  // namespace infrastructure::network::netadapter::server::grpcserver
