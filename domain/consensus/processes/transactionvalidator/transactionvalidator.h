#pragma once

#include <cstdint>
#include <memory>

#include "domain/consensus/model/daablocksstore.h"
#include "domain/consensus/model/database.h"
#include "domain/consensus/model/externalapi/blocklevelparents.h"
#include "domain/consensus/model/externalapi/transaction.h"
#include "domain/consensus/model/transactionvalidator.h"
#include "domain/consensus/utils/txscript/sigcache.h"
#include "util/sync/worker_pool.h"
#include "util/txmass/txmass.h"

namespace domain::consensus::processes::transactionvalidator {

// The largest amount in Teph (1,000,000,000 coins): no output value, output
// total or input total may exceed it.
inline constexpr std::uint64_t MaxAmount = 100'000'000'000'000'000ULL;

// A lock time below this is a DAA score, from it upwards a time in
// milliseconds since the Unix epoch.
inline constexpr std::uint64_t LockTimeThreshold = 500'000'000'000ULL;

// An input whose sequence is this has no relative lock and does not hold a
// lock time back.
inline constexpr std::uint64_t MaxTxInSequenceNum = UINT64_MAX;

// Set in an input's sequence, the input has no relative lock; clear, the low
// 32 bits are its relative lock in DAA score units.
inline constexpr std::uint64_t SequenceLockTimeDisabled = std::uint64_t{1} << 63;
inline constexpr std::uint64_t SequenceLockTimeMask = 0xFFFFFFFFULL;

// The network parameters the rules read.
struct Config {
  std::uint64_t BlockCoinbaseMaturity = 0;
  bool EnableNonNativeSubnetworks = false;
  std::uint64_t MaxCoinbasePayloadLength = 0;
  model::externalapi::KType GHOSTDAGK = 0;
  std::uint8_t CoinbasePayloadScriptPublicKeyMaxLength = 0;
};

// A validator reading DAA scores through databaseContext and daaBlocksStore
// and checking scripts with the two signature caches (the consensus's own,
// safe for concurrent use). None of these pointers may be null.
// scriptCheckPool, when set, spreads the checks of several transactions over
// its threads; unset, or of size 1, they run in order on the caller.
std::unique_ptr<model::TransactionValidator> New(
    const Config& config, std::shared_ptr<model::DBReader> databaseContext,
    std::shared_ptr<model::DAABlocksStore> daaBlocksStore,
    std::shared_ptr<utils::txscript::SigCache> sigCache,
    std::shared_ptr<utils::txscript::SigCacheECDSA> sigCacheECDSA,
    util::txmass::Calculator txMassCalculator,
    std::shared_ptr<util::sync::WorkerPool> scriptCheckPool = nullptr);

// True when the transaction is final at the given DAA score and time
// (milliseconds): a lock time of 0, a lock time below the value it is
// compared with, or every input at MaxTxInSequenceNum. Reads no store.
bool IsFinalizedTransaction(const model::externalapi::DomainTransaction& tx,
                            std::uint64_t blockDAAScore, std::int64_t blockTime);

}  // namespace domain::consensus::processes::transactionvalidator
