// The handlers of peers and connections: GetConnectedPeerInfo,
// GetPeerAddresses, AddPeer, Ban and Unban.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/appmessage/rpc_messages.h"
#include "app/protocol/manager.h"
#include "app/rpc/rpchandlers/rpchandlers.h"
#include "app/rpc/rpchandlers/saferpc.h"
#include "infrastructure/network/addressmanager/addressmanager.h"
#include "infrastructure/network/connmanager/connmanager.h"
#include "util/mstime/mstime.h"
#include "util/network/network.h"
#include "util/network/tcpaddress.h"

namespace app::rpc::rpchandlers {

namespace {

// For example, 1999 microseconds give 1 and -1999 give -1, so a difference of less than a
// millisecond in either direction reads as 0. The sign matters for time offsets, which can be
// negative.
std::int64_t wholeMilliseconds(util::mstime::Duration d) {
  // duration_cast truncates towards zero.
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Joins IP and port into text that can be split again. A colon in the IP text marks it as IPv6,
// which needs brackets to keep its own colons apart from the one before the port: ::1 with port 80
// becomes [::1]:80.
std::string addressText(const appmessage::NetAddress& address) {
  const std::string ip = util::network::IPString(address.IP);
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(address.Port);
  return ip + ":" + std::to_string(address.Port);
}

// Keeps the order and the number of addresses, and an empty list stays empty.
std::vector<appmessage::GetPeerAddressesKnownAddressMessage> addressTexts(
    const std::vector<appmessage::NetAddress>& addresses) {
  std::vector<appmessage::GetPeerAddressesKnownAddressMessage> out;
  out.reserve(addresses.size());
  for (const auto& address : addresses) out.push_back({addressText(address)});
  return out;
}

// A bare IPv4 or IPv6 address, or the error text the client gets.
std::optional<std::vector<std::uint8_t>> parseBareIP(const std::string& text,
                                                     appmessage::RPCError& error) {
  // On success `error` is left alone. Callers may read it only when the result is empty.
  auto ip = util::network::ParseIP(text);
  if (ip) return ip;
  // Users often paste an IPv6 address in the bracketed form of host:port.
  const char* hint = !text.empty() && text.front() == '['
                         ? " (try to remove \u201c[\u201d and \u201c]\u201d symbols)"
                         : "";
  // The hint is empty unless the text starts with a bracket, so the message reads either "Could
  // not parse IP: ..." or has the advice before the colon. The client's text is repeated unchanged
  // at the end.
  error = appmessage::RPCErrorf("Could not parse IP%s: %s", hint, text);
  return std::nullopt;
}

}  // namespace

// Describes the connected peers, one entry each, in the order the protocol manager gives them.
// Durations and offsets are sent as whole milliseconds.
HandlerResult HandleGetConnectedPeerInfo(rpccontext::Context& context,
                                         const std::shared_ptr<router::Router>&,
                                         const appmessage::MessagePtr&) {
  const auto peers = context.ProtocolManager->Peers();
  // Fetched once and separately from the peer list. If the sync peer changes between the two
  // calls, it may be absent from the list, and then no entry is marked.
  const auto ibdPeer = context.ProtocolManager->IBDPeer();
  std::vector<appmessage::GetConnectedPeerInfoMessage> infos;
  infos.reserve(peers.size());
  for (const auto& peer : peers) {
    appmessage::GetConnectedPeerInfoMessage info;
    // A peer may have no ID to give. It is still listed, with the ID field at its default.
    if (auto id = peer->ID()) info.ID = id->String();
    info.Address = peer->Address();
    info.LastPingDuration = wholeMilliseconds(peer->LastPingDuration());
    info.IsOutbound = peer->IsOutbound();
    info.TimeOffset = wholeMilliseconds(peer->TimeOffset());
    info.UserAgent = peer->UserAgent();
    info.AdvertisedProtocolVersion = peer->AdvertisedProtocolVersion();
    info.TimeConnected = wholeMilliseconds(peer->TimeConnected());
    // Compares the peer objects themselves, not their IDs, so a peer without an ID is matched
    // correctly too.
    info.IsIBDPeer = peer == ibdPeer;
    infos.push_back(std::move(info));
  }
  return appmessage::MessagePtr(
      appmessage::NewGetConnectedPeerInfoResponseMessage(std::move(infos)));
}

// Known and banned addresses come from two separate calls to the address manager. The answer is
// thus not one snapshot, and a ban made in between can show up in one list and not the other.
HandlerResult HandleGetPeerAddresses(rpccontext::Context& context,
                                     const std::shared_ptr<router::Router>&,
                                     const appmessage::MessagePtr&) {
  return appmessage::MessagePtr(appmessage::NewGetPeerAddressesResponseMessage(
      addressTexts(context.AddressManager->Addresses()),
      addressTexts(context.AddressManager->BannedAddresses())));
}

// Queues a connection to the given address. Safe RPC mode is checked before the request is read,
// here and in the ban handlers, so a refused client learns nothing about whether its address was
// valid.
HandlerResult HandleAddPeer(rpccontext::Context& context, const std::shared_ptr<router::Router>&,
                            const appmessage::MessagePtr& request) {
  if (auto refused = refuseInSafeRPCMode<appmessage::AddPeerResponseMessage>(context, "AddPeer")) {
    return refused;
  }
  const auto& req = static_cast<const appmessage::AddPeerRequestMessage&>(*request);
  auto address =
      util::network::NormalizeAddress(req.Address, context.Config.NetParams().DefaultPort);
  if (!address) {
    auto response = appmessage::NewAddPeerResponseMessage();
    response->Error =
        appmessage::RPCErrorf("Could not parse address: %s", address.error().Message());
    return appmessage::MessagePtr(std::move(response));
  }
  // The connection manager's loop dials later; the answer does not wait.
  context.ConnectionManager->AddConnectionRequest(*address, req.IsPermanent);
  // Success means that the address was parsed and queued. It does not tell the client that the
  // peer was reached.
  return appmessage::MessagePtr(appmessage::NewAddPeerResponseMessage());
}

// Bans by IP alone, with no port in the request. A parse failure and a failed ban are both
// reported in the response, so the handler itself does not fail on either.
HandlerResult HandleBan(rpccontext::Context& context, const std::shared_ptr<router::Router>&,
                        const appmessage::MessagePtr& request) {
  if (auto refused = refuseInSafeRPCMode<appmessage::BanResponseMessage>(context, "Ban")) {
    return refused;
  }
  const auto& req = static_cast<const appmessage::BanRequestMessage&>(*request);
  auto response = appmessage::NewBanResponseMessage();
  appmessage::RPCError error;
  auto ip = parseBareIP(req.IP, error);
  if (!ip) {
    response->Error = std::move(error);
    return appmessage::MessagePtr(std::move(response));
  }
  // On failure only the Error field is filled in, and the same response is returned below. A
  // response without an error therefore means that the ban was made.
  if (auto banned = context.ConnectionManager->BanByIP(*ip); !banned) {
    response->Error = appmessage::RPCErrorf("Could not ban IP: %s", banned.error().Message());
  }
  return appmessage::MessagePtr(std::move(response));
}

// Mirrors HandleBan in its checks and answers, but calls the address manager directly, where a ban
// goes through the connection manager.
HandlerResult HandleUnban(rpccontext::Context& context, const std::shared_ptr<router::Router>&,
                          const appmessage::MessagePtr& request) {
  if (auto refused = refuseInSafeRPCMode<appmessage::UnbanResponseMessage>(context, "Unban")) {
    return refused;
  }
  const auto& req = static_cast<const appmessage::UnbanRequestMessage&>(*request);
  auto response = appmessage::NewUnbanResponseMessage();
  appmessage::RPCError error;
  auto ip = parseBareIP(req.IP, error);
  if (!ip) {
    response->Error = std::move(error);
    return appmessage::MessagePtr(std::move(response));
  }
  // Unban takes a full network address while the request holds only an IP, so the present time and
  // port 0 fill the other fields. The IP is moved here and must not be used afterwards.
  const auto address = appmessage::NewNetAddressTimestamp(util::mstime::Now(), std::move(*ip), 0);
  if (auto unbanned = context.AddressManager->Unban(address); !unbanned) {
    response->Error = appmessage::RPCErrorf("Could not unban IP: %s", unbanned.error().Message());
  }
  return appmessage::MessagePtr(std::move(response));
}

}  // namespace app::rpc::rpchandlers
