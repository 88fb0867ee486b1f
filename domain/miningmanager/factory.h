#pragma once

// Building the mining manager.

#include <memory>

#include "domain/consensusreference/consensusreference.h"
#include "domain/miningmanager/blocktemplatebuilder/blocktemplatebuilder.h"
#include "domain/miningmanager/miningmanager.h"

namespace domain::miningmanager {

// A manager over a given mempool and builder (both not null); `clock` null:
// SystemMonotonicClock(). No template is cached yet.
std::unique_ptr<MiningManager> NewMiningManagerFromParts(
    consensusreference::ConsensusReference consensusReference,
    std::shared_ptr<model::Mempool> mempool,
    std::unique_ptr<model::BlockTemplateBuilder> blockTemplateBuilder,
    std::shared_ptr<MonotonicClock> clock = nullptr);

}  // namespace domain::miningmanager
