#pragma once

// The block template builder: picks the mempool's candidates by a draw
// weighted by the cube of each one's fee per unit of mass, so that every
// candidate has a chance that grows steeply with its fee rate, and has the
// active consensus build the block with its coinbase on the virtual.

#include <cstdint>
#include <functional>
#include <memory>

#include "domain/consensusreference/consensusreference.h"
#include "domain/miningmanager/model/interface_blocktemplatebuilder.h"
#include "domain/miningmanager/model/interface_mempool.h"
#include "util/mstime/clock.h"

namespace domain::miningmanager::blocktemplatebuilder {

// Uniform doubles in [0, 1). Called only under the caller's serialisation
// of builds (the mining manager's template cache mutex).
using UniformGenerator = std::function<double()>;

// A generator with a fixed seed: the same sequence of draws in every run and
// in every instance. Not of cryptographic quality, which the draw does not
// need.
UniformGenerator NewFixedSeedGenerator();

// How many times a build starts again after the consensus refused some of
// the selected transactions. Each restart removes the refused ones from the
// mempool first; the bound keeps a mempool that fails to remove them from
// spinning for ever under the template cache mutex.
inline constexpr int kMaxRestartsAfterInvalidTransactions = 3;

struct Options {
  // Empty: a generator of this builder's own from NewFixedSeedGenerator.
  UniformGenerator generator;
  // The time a modified template is stamped with. Null: the system clock.
  std::shared_ptr<const util::mstime::Clock> clock;
};

// A builder reading the consensus through `consensusReference` and the
// candidates from `mempool` (not null), filling blocks up to `maxBlockMass`
// (the coinbase not counted) and accepting coinbase scripts of at most
// `coinbasePayloadScriptPublicKeyMaxLength` bytes when modifying templates.
std::unique_ptr<model::BlockTemplateBuilder> New(
    consensusreference::ConsensusReference consensusReference,
    std::shared_ptr<model::Mempool> mempool, std::uint64_t maxBlockMass,
    std::uint8_t coinbasePayloadScriptPublicKeyMaxLength, Options options = {});

}  // namespace domain::miningmanager::blocktemplatebuilder
