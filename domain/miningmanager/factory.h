#pragma once

// Building the mining manager.

#include <memory>

#include "domain/consensusreference/consensusreference.h"
#include "domain/dagconfig/params.h"
#include "domain/miningmanager/blocktemplatebuilder/blocktemplatebuilder.h"
#include "domain/miningmanager/mempool/config.h"
#include "domain/miningmanager/miningmanager.h"
#include "util/mstime/clock.h"

namespace domain::miningmanager {

// What the manager's parts read besides the consensus; every field may be
// left empty for the node's defaults.
struct Options {
  // The builder's draws. Empty: the builder's own fixed-seed generator.
  blocktemplatebuilder::UniformGenerator generator;
  // The wall clock of the mempool's expiry scans and of rewritten templates'
  // times. Null: the system clock.
  std::shared_ptr<const util::mstime::Clock> clock;
  // The template cache's age. Null: SystemMonotonicClock().
  std::shared_ptr<MonotonicClock> monotonicClock;
};

// The node's mining manager: a mempool made with `mempoolConfig`, then a
// block template builder over it filling blocks up to the network's
// MaxBlockMass and accepting coinbase scripts up to its
// CoinbasePayloadScriptPublicKeyMaxLength; no template is cached yet.
std::unique_ptr<MiningManager> NewMiningManager(
    consensusreference::ConsensusReference consensusReference, const dagconfig::Params& params,
    const mempool::Config& mempoolConfig, Options options = {});

// A manager over a given mempool and builder (both not null); `clock` null:
// SystemMonotonicClock(). No template is cached yet.
std::unique_ptr<MiningManager> NewMiningManagerFromParts(
    consensusreference::ConsensusReference consensusReference,
    std::shared_ptr<model::Mempool> mempool,
    std::unique_ptr<model::BlockTemplateBuilder> blockTemplateBuilder,
    std::shared_ptr<MonotonicClock> clock = nullptr);

}  // namespace domain::miningmanager
