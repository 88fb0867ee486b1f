#pragma once

// The mempool's settings, read-only once the mempool is made.

#include <cstdint>

#include "domain/dagconfig/params.h"

namespace domain::miningmanager::mempool {

struct Config {
  std::uint64_t MaximumTransactionCount = 0;
  // A pool transaction expires once the virtual DAA score moved past its
  // entry score by more than this.
  std::uint64_t TransactionExpireIntervalDAAScore = 0;
  // An expiry scan of the pool runs only when both scan intervals have
  // passed since the last one.
  std::uint64_t TransactionExpireScanIntervalDAAScore = 0;
  std::uint64_t TransactionExpireScanIntervalSeconds = 0;
  std::uint64_t OrphanExpireIntervalDAAScore = 0;
  std::uint64_t OrphanExpireScanIntervalDAAScore = 0;
  std::uint64_t MaximumOrphanTransactionMass = 0;
  // 0: orphans are dropped without error.
  std::uint64_t MaximumOrphanTransactionCount = 0;
  bool AcceptNonStandard = false;
  // In Teph per 1000 units of mass.
  std::uint64_t MinimumRelayTransactionFee = 0;
  std::uint16_t MinimumStandardTransactionVersion = 0;
  std::uint16_t MaximumStandardTransactionVersion = 0;
};

inline constexpr std::uint64_t defaultMaximumTransactionCount = 1'000'000;
inline constexpr std::uint64_t defaultTransactionExpireIntervalSeconds = 60;
inline constexpr std::uint64_t defaultTransactionExpireScanIntervalSeconds = 10;
inline constexpr std::uint64_t defaultOrphanExpireIntervalSeconds = 60;
inline constexpr std::uint64_t defaultOrphanExpireScanIntervalSeconds = 10;
inline constexpr std::uint64_t defaultMaximumOrphanTransactionMass = 100'000;
inline constexpr std::uint64_t defaultMaximumOrphanTransactionCount = 50;
inline constexpr std::uint64_t defaultMinimumRelayTransactionFee = 1000;
inline constexpr std::uint16_t defaultMinimumStandardTransactionVersion = 0;
inline constexpr std::uint16_t defaultMaximumStandardTransactionVersion = 0;

// The defaults for `params`' network. The intervals given in seconds become
// DAA scores by the target time per block, truncated: at 1 ms per block they
// are 0, so the DAA side of a scan always holds.
Config DefaultConfig(const dagconfig::Params& params);

}  // namespace domain::miningmanager::mempool
