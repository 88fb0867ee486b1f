#include "domain/miningmanager/mempool/config.h"

#include <chrono>

namespace domain::miningmanager::mempool {

namespace {

// n seconds as a DAA score at the network's block rate. Divides by the rate
// (rather than multiplying by the block time) so that the figures stay the
// ones every node computes.
std::uint64_t scaledByBlockTime(std::uint64_t seconds,
                                std::chrono::nanoseconds targetTimePerBlock) {
  const auto count = targetTimePerBlock.count();
  const double blockSeconds =
      static_cast<double>(count / 1'000'000'000) + static_cast<double>(count % 1'000'000'000) / 1e9;
  const double blocksPerSecond = 1 / blockSeconds;
  return static_cast<std::uint64_t>(static_cast<double>(seconds) / blocksPerSecond);
}

}  // namespace

Config DefaultConfig(const dagconfig::Params& params) {
  Config c;
  c.MaximumTransactionCount = defaultMaximumTransactionCount;
  c.TransactionExpireIntervalDAAScore =
      scaledByBlockTime(defaultTransactionExpireIntervalSeconds, params.TargetTimePerBlock);
  c.TransactionExpireScanIntervalDAAScore =
      scaledByBlockTime(defaultTransactionExpireScanIntervalSeconds, params.TargetTimePerBlock);
  c.TransactionExpireScanIntervalSeconds = defaultTransactionExpireScanIntervalSeconds;
  c.OrphanExpireIntervalDAAScore =
      scaledByBlockTime(defaultOrphanExpireIntervalSeconds, params.TargetTimePerBlock);
  c.OrphanExpireScanIntervalDAAScore =
      scaledByBlockTime(defaultOrphanExpireScanIntervalSeconds, params.TargetTimePerBlock);
  c.MaximumOrphanTransactionMass = defaultMaximumOrphanTransactionMass;
  c.MaximumOrphanTransactionCount = defaultMaximumOrphanTransactionCount;
  c.AcceptNonStandard = params.RelayNonStdTxs;
  c.MinimumRelayTransactionFee = defaultMinimumRelayTransactionFee;
  c.MinimumStandardTransactionVersion = defaultMinimumStandardTransactionVersion;
  c.MaximumStandardTransactionVersion = defaultMaximumStandardTransactionVersion;
  return c;
}

}  // namespace domain::miningmanager::mempool
