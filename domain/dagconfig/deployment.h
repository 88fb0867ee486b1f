#pragma once

// The values of this deployment that no consensus rule fixes, kept together:
// the free extra data at the end of each genesis coinbase payload, the nonce
// of the mainnet genesis header and the DNS seeder host names.
//
// The extra data and the nonce go into the genesis hashes: changing one of
// them makes a different network, which no existing node will talk to.
// genesis_test.cpp freezes the resulting hashes. The extra data is a plain
// ASCII phrase padded with zero bytes to the length each network's payload
// leaves for it.

#include <array>
#include <cstdint>
#include <string_view>

namespace domain::dagconfig::deployment {

inline constexpr std::string_view kMainnetGenesisPhrase =
    "qel-mainnet genesis: a block DAG where every honest block counts, "
    "ordered by GHOSTDAG, counted in Teph";
inline constexpr size_t kMainnetGenesisExtraDataLength = 184;

inline constexpr std::string_view kTestnetGenesisPhrase = "velta-testnet";  // 13 bytes
inline constexpr size_t kTestnetGenesisExtraDataLength = 13;
inline constexpr std::string_view kSimnetGenesisPhrase = "velta-simnet";  // 12 bytes
inline constexpr size_t kSimnetGenesisExtraDataLength = 12;
inline constexpr std::string_view kDevnetGenesisPhrase = "velta-devnet";  // 12 bytes
inline constexpr size_t kDevnetGenesisExtraDataLength = 12;

inline constexpr std::uint64_t kMainnetGenesisNonce = 20231211;

// Peers are looked up as "n." followed by each name.
inline constexpr std::array<std::string_view, 4> kMainnetDNSSeeds = {
    "seed1.mainnet.qel-dag.org",
    "seed2.mainnet.qel-dag.org",
    "seed3.mainnet.qel-dag.org",
    "seed4.mainnet.qel-dag.org",
};
inline constexpr std::array<std::string_view, 1> kTestnetDNSSeeds = {
    "seed1.testnet-10.qel-dag.org",
};

}  // namespace domain::dagconfig::deployment
