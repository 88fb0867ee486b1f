#pragma once

// Asking seeders for peer addresses when the node has run short of them:
// by a DNS lookup of a seeder's host name, or by the GetPeersList call of a
// gRPC seeder. Both are fire-and-forget: each seed gets a task of its own
// that hands what it found to the callback, so the callback must be safe to
// call from several tasks at once. A seeder that fails, hangs or answers
// garbage ends only its own task, with one log line.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/appmessage/p2p_records.h"
#include "domain/consensus/model/externalapi/subnetworkid.h"
#include "domain/dagconfig/params.h"
#include "infrastructure/config/config.h"
#include "util/mstime/clock.h"
#include "util/mstime/duration.h"

namespace infrastructure::network::dnsseed {

// Receives the addresses one seed delivered; called from the seed's task.
using OnSeed = std::function<void(const std::vector<app::appmessage::NetAddress>&)>;
using LookupFunc = infrastructure::config::LookupFunc;
using SubnetworkID = domain::consensus::model::externalapi::DomainSubnetworkID;

// Seeded addresses look between 3 days and 7 days less one second old, so
// that they rank below addresses the node learnt from its peers.
inline constexpr std::int64_t kSeededAgeMinSeconds = 3 * 24 * 60 * 60;
inline constexpr std::int64_t kSeededAgeSpreadSeconds = 4 * 24 * 60 * 60;

// A seeder that accepts the connection but never answers would otherwise
// leave one more stuck task behind on every pass of the connection loop.
inline constexpr util::mstime::Duration kGRPCDialTimeout = std::chrono::seconds(5);
inline constexpr util::mstime::Duration kGRPCRequestTimeout = std::chrono::seconds(30);

// What a seed task needs besides its seed; tests shorten the waits.
struct SeedOptions {
  // The time the delivered addresses are aged from.
  std::shared_ptr<util::mstime::Clock> Clock = util::mstime::SystemClock();
  util::mstime::Duration GRPCDialTimeout = kGRPCDialTimeout;
  util::mstime::Duration GRPCRequestTimeout = kGRPCRequestTimeout;
};

// The name a DNS seed is looked up under: the host itself when every
// subnetwork is wanted, "n" + the 40-digit subnetwork ID + "." + host for
// one subnetwork, otherwise "n." + host.
std::string dnsSeedName(const std::string& host, bool includeAllSubnetworks,
                        const std::optional<SubnetworkID>& subnetworkID);

// The network's default port as a number; 0 when the text is not one.
std::uint16_t defaultPortNumber(const std::string& text);

// Looks up, on one task per seed, each DNS seed of `params` (or
// `customSeed` alone when it is not empty) with `lookup`, and gives each
// seed's IPs, with the network's default port and aged 3 to 7 days, to
// `onSeed` in one call. Returns at once.
void SeedFromDNS(const domain::dagconfig::Params& params, const std::string& customSeed,
                 bool includeAllSubnetworks, const std::optional<SubnetworkID>& subnetworkID,
                 LookupFunc lookup, OnSeed onSeed, const SeedOptions& options = {});

// Asks, on one task per seed, each gRPC seeder of `params` (or `customSeed`
// alone when it is not empty) for its peers, over plaintext, within the dial
// and request deadlines of `options`. Returned IPs of neither 4 nor 16 bytes
// are skipped; ports and times of the answer are not used. Returns at once.
void SeedFromGRPC(const domain::dagconfig::Params& params, const std::string& customSeed,
                  bool includeAllSubnetworks, const std::optional<SubnetworkID>& subnetworkID,
                  OnSeed onSeed, const SeedOptions& options = {});

}  // namespace infrastructure::network::dnsseed
