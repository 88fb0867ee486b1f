/*
 * Turns a list of seeds into spawned tasks, each of which calls the delivery callback at most
 * once. The two entry points work out the port and the seed list before they return, then copy
 * what a task needs into its closure, so a task may outlive the call that started it. A task
 * gathers raw IP bytes by lookup or by RPC, logs how many it kept, and has a common helper stamp
 * the port and a random past time on each. Tasks meet only in the logger and in whatever the
 * copied callback, lookup and clock pointer refer to.
 */
#include "infrastructure/network/dnsseed/dnsseed.h"

#include <grpcpp/grpcpp.h>

#include <charconv>
#include <chrono>
#include <memory>
#include <random>
#include <utility>

#include "infrastructure/network/dnsseed/log.h"
#include "infrastructure/network/netadapter/server/grpcserver/status_names.h"
#include "peer_service.grpc.pb.h"
#include "util/errors/errors.h"
#include "util/network/network.h"

namespace infrastructure::network::dnsseed {

namespace {

using app::appmessage::NetAddress;

// The seeds to ask: the caller's own seed replaces the network's list.
std::vector<std::string> seedsOf(const std::vector<std::string>& networkSeeds,
                                 const std::string& customSeed) {
  // A custom seed is taken whole as a single entry, and the network's list is no fallback when it
  // fails.
  if (!customSeed.empty()) return {customSeed};
  return networkSeeds;
}

// One generator per task, seeded from the time when the task starts: the
// tasks run at once and share nothing.
std::mt19937_64 taskGenerator() {
  const auto nanos = std::chrono::system_clock::now().time_since_epoch();
  return std::mt19937_64(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(nanos).count()));
}

std::vector<NetAddress> seededAddresses(const std::vector<std::vector<std::uint8_t>>& ips,
                                        std::uint16_t port, util::mstime::Time now,
                                        std::mt19937_64& generator) {
  // Both bounds are inclusive, hence the -1: the largest age is 259200 + 345599 = 604799 seconds,
  // one second short of 7 days.
  std::uniform_int_distribution<std::int64_t> spread(0, kSeededAgeSpreadSeconds - 1);
  std::vector<NetAddress> out;
  out.reserve(ips.size());
  for (const auto& ip : ips) {
    // Drawn anew for each address, so one batch doesn't end up with a single shared timestamp.
    const std::int64_t ageSeconds = kSeededAgeMinSeconds + spread(generator);
    out.push_back(app::appmessage::NewNetAddressTimestamp(
        util::mstime::UnixMilliseconds(now.UnixMilliseconds() - ageSeconds * 1000), ip, port));
  }
  return out;
}

// The result is a fixed point in time, so it has to be computed right before the wait it limits.
std::chrono::system_clock::time_point deadlineIn(util::mstime::Duration d) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

void seedFromGRPCTask(const std::string& address, std::uint16_t port, bool includeAllSubnetworks,
                      const std::optional<SubnetworkID>& subnetworkID, const OnSeed& onSeed,
                      const SeedOptions& options) {
  auto generator = taskGenerator();
  auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  // Creating a channel does not connect it; this wait starts the connection and blocks until it is
  // ready or the deadline passes. A malformed target also ends here.
  if (!channel || !channel->WaitForConnected(deadlineIn(options.GRPCDialTimeout))) {
    Log().Warnf("Failed to connect to gRPC server: %s", address);
    return;
  }
  auto stub = PeerService::NewStub(channel);
  GetPeersListRequest request;
  // The request carries the raw ID bytes, not the hex text used in DNS names; without an ID the
  // field stays empty.
  if (subnetworkID) {
    const auto bytes = subnetworkID->Bytes();
    request.set_subnetworkid(std::string(bytes.begin(), bytes.end()));
  }
  request.set_includeallsubnetworks(includeAllSubnetworks);
  GetPeersListResponse response;
  grpc::ClientContext context;
  // Counted from here, not from the dial: with the defaults a task can wait up to 5 + 30 seconds
  // in all.
  context.set_deadline(deadlineIn(options.GRPCRequestTimeout));
  const grpc::Status status = stub->GetPeersList(&context, request, &response);
  if (!status.ok()) {
    Log().Infof("gRPC request to get peers failed (host=%s): %s", address,
                util::errors::Sprintf(
                    "rpc error: code = %s desc = %s",
                    infrastructure::network::netadapter::server::grpcserver::StatusCodeName(
                        static_cast<int>(status.error_code())),
                    status.error_message()));
    return;
  }
  std::vector<std::vector<std::uint8_t>> ips;
  for (const auto& a : response.addresses()) {
    // A peer's IP is 4 or 16 bytes; anything else would be dialled as
    // nonsense and pollute the address book.
    if (a.ip().size() != 4 && a.ip().size() != 16) continue;
    ips.emplace_back(a.ip().begin(), a.ip().end());
  }
  Log().Infof("%d addresses found from DNS seed %s", ips.size(), address);
  // The zero count has been logged by now; the callback is never given an empty list.
  if (ips.empty()) return;
  onSeed(seededAddresses(ips, port, options.Clock->Now(), generator));
}

void seedFromDNSTask(const std::string& name, std::uint16_t port, const LookupFunc& lookup,
                     const OnSeed& onSeed, const SeedOptions& options) {
  auto generator = taskGenerator();
  auto found = lookup(name);
  if (!found) {
    Log().Infof("DNS discovery failed on seed %s: %s", name, found.error().Message());
    return;
  }
  std::vector<std::vector<std::uint8_t>> ips;
  for (const auto& text : *found) {
    // Text that does not parse as an IP is dropped and is not part of the count logged below.
    if (auto ip = util::network::ParseIP(text)) ips.push_back(std::move(*ip));
  }
  Log().Infof("%d addresses found from DNS seed %s", ips.size(), name);
  if (ips.empty()) return;
  onSeed(seededAddresses(ips, port, options.Clock->Now(), generator));
}

}  // namespace

std::string dnsSeedName(const std::string& host, bool includeAllSubnetworks,
                        const std::optional<SubnetworkID>& subnetworkID) {
  // This check comes first, so a subnetwork ID is ignored when all subnetworks are wanted.
  if (includeAllSubnetworks) return host;
  if (subnetworkID) return "n" + subnetworkID->String() + "." + host;
  return "n." + host;
}

std::uint16_t defaultPortNumber(const std::string& text) {
  std::uint16_t port = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, port);
  // "65536" fails with a range error, while "161 " parses 161 but stops before the end; both give
  // 0, as does a literal "0".
  if (ec != std::errc() || ptr != end || text.empty()) return 0;
  return port;
}

void SeedFromDNS(const domain::dagconfig::Params& params, const std::string& customSeed,
                 bool includeAllSubnetworks, const std::optional<SubnetworkID>& subnetworkID,
                 LookupFunc lookup, OnSeed onSeed, const SeedOptions& options) {
  const std::uint16_t port = defaultPortNumber(params.DefaultPort);
  for (const auto& host : seedsOf(params.DNSSeeds, customSeed)) {
    // Everything is captured by value because the parameters are references that may be gone when
    // the task runs; copied options still point to the same clock.
    Spawn()("SeedFromDNS",
            [name = dnsSeedName(host, includeAllSubnetworks, subnetworkID), port, lookup, onSeed,
             options] { seedFromDNSTask(name, port, lookup, onSeed, options); });
  }
}

void SeedFromGRPC(const domain::dagconfig::Params& params, const std::string& customSeed,
                  bool includeAllSubnetworks, const std::optional<SubnetworkID>& subnetworkID,
                  OnSeed onSeed, const SeedOptions& options) {
  const std::uint16_t port = defaultPortNumber(params.DefaultPort);
  for (const auto& address : seedsOf(params.GRPCSeeds, customSeed)) {
    // The flag and the ID travel separately, as the request has a field for each, where the DNS
    // path has already folded them into the name.
    Spawn()("SeedFromGRPC", [address, port, includeAllSubnetworks, subnetworkID, onSeed, options] {
      seedFromGRPCTask(address, port, includeAllSubnetworks, subnetworkID, onSeed, options);
    });
  }
}

}  // namespace infrastructure::network::dnsseed
