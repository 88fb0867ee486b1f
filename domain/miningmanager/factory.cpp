/*
 * Assembles a mining manager from its settings: it settles the clock, makes the mempool, puts the
 * template builder over that same mempool, and passes both to NewMiningManagerFromParts.
 */
#include "domain/miningmanager/factory.h"

#include "domain/miningmanager/mempool/mempool.h"

namespace domain::miningmanager {

std::unique_ptr<MiningManager> NewMiningManager(
    consensusreference::ConsensusReference consensusReference, const dagconfig::Params& params,
    const mempool::Config& mempoolConfig, Options options) {
  // One clock serves both mempool and builder, so they share a single time source.
  std::shared_ptr<const util::mstime::Clock> clock =
      options.clock ? options.clock : util::mstime::SystemClock();
  std::shared_ptr<model::Mempool> pool = mempool::New(mempoolConfig, consensusReference, clock);
  auto builder = blocktemplatebuilder::New(
      consensusReference, pool, params.MaxBlockMass, params.CoinbasePayloadScriptPublicKeyMaxLength,
      blocktemplatebuilder::Options{std::move(options.generator), clock});
  // The pool is moved only now, after the builder has received it.
  return NewMiningManagerFromParts(consensusReference, std::move(pool), std::move(builder),
                                   std::move(options.monotonicClock));
}

}  // namespace domain::miningmanager
