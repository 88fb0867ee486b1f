#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "domain/consensus/model/acceptancedatastore.h"
#include "domain/consensus/model/blockstore.h"
#include "domain/consensus/model/coinbasemanager.h"
#include "domain/consensus/model/daablocksstore.h"
#include "domain/consensus/model/database.h"
#include "domain/consensus/model/externalapi/blocktemplate.h"
#include "domain/consensus/model/ghostdagdatastore.h"

namespace domain::consensus::processes::coinbasemanager {

// The DAA score units of one month of the deflationary phase (30.4375 days
// of one-second blocks).
inline constexpr std::uint64_t DAAScoreUnitsPerMonth = 2'629'800;

// The fixed part of a coinbase payload: blue score (8), subsidy (8), script
// version (2) and script length (1).
inline constexpr std::size_t CoinbasePayloadMinLength = 19;

// The subsidy of each month of the deflationary phase: entry m is the
// integer part of 1,400,000,000 / 2^(m/12). Consensus-critical.
std::span<const std::uint64_t, 366> SubsidyByDeflationaryMonthTable();

// The network parameters the rules read.
struct Config {
  std::uint64_t SubsidyGenesisReward = 0;
  std::uint64_t PreDeflationaryPhaseBaseSubsidy = 0;
  std::uint8_t CoinbasePayloadScriptPublicKeyMaxLength = 0;
  model::DomainHash GenesisHash;
  std::uint64_t DeflationaryPhaseDaaScore = 0;
};

// A manager reading the level-0 GHOSTDAG data, the acceptance data, the DAA
// scores and added blocks and the merged blocks' coinbases through
// databaseContext. None of the pointers may be null.
std::unique_ptr<model::CoinbaseManager> New(
    const Config& config, std::shared_ptr<model::DBReader> databaseContext,
    std::shared_ptr<model::GHOSTDAGDataStore> ghostdagDataStore,
    std::shared_ptr<model::AcceptanceDataStore> acceptanceDataStore,
    std::shared_ptr<model::DAABlocksStore> daaBlocksStore,
    std::shared_ptr<model::BlockStore> blockStore);

// A coinbase payload rewritten for other coinbase data: bytes 0 to 15 (blue
// score and subsidy) are kept, the script and extra data replaced. Rewrites
// `payload` in place when the length does not change. Fails with
// ErrBadCoinbasePayloadLen when the new script is longer than
// scriptPublicKeyMaxLength or the payload is shorter than the fixed part.
util::errors::Result<std::vector<std::uint8_t>> ModifyCoinbasePayload(
    std::vector<std::uint8_t> payload, const model::externalapi::DomainCoinbaseData& coinbaseData,
    std::uint8_t scriptPublicKeyMaxLength);

}  // namespace domain::consensus::processes::coinbasemanager
