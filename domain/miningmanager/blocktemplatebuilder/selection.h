#pragma once

// The builder's fee-weighted selection, on its own so that tests and
// benchmarks can drive it with a generator of their choosing.
//
// Each candidate weighs p = txValue^3 and owns the interval [start, end] of
// that length on the cumulative weight line; a draw uniform over the line
// picks the candidate whose interval holds it. Picked candidates stay on the
// line (a draw that hits one is repeated) until 95 % of the weight is used,
// and only then is the line rebuilt without them, so a build costs one
// binary search per draw rather than a rebuild per pick.

#include <cstdint>
#include <memory>
#include <vector>

#include "domain/miningmanager/blocktemplatebuilder/blocktemplatebuilder.h"

namespace domain::miningmanager::blocktemplatebuilder {

// What the selection chose, in block order (grouped by ascending subnetwork
// ID), with the mass and fee of each.
struct SelectedTransactions {
  std::vector<std::shared_ptr<model::DomainTransaction>> selectedTxs;
  std::vector<std::uint64_t> txMasses;
  std::vector<std::uint64_t> txFees;
  std::uint64_t totalMass = 0;
  std::uint64_t totalFees = 0;
};

// Fee / (Mass / maxBlockMass) in double precision: the fee per unit of mass
// scaled by the block's mass capacity.
double CalcTxValue(const model::DomainTransaction& transaction, std::uint64_t maxBlockMass);

// Picks from `candidates` (fee and mass set, taken in the order given) until
// the first drawn candidate whose mass would take the total past
// `maxBlockMass` (a total equal to it fits; the coinbase is not counted).
// `generator` must return doubles in [0, 1).
SelectedTransactions SelectTransactions(
    const std::vector<std::shared_ptr<model::DomainTransaction>>& candidates,
    std::uint64_t maxBlockMass, const UniformGenerator& generator);

}  // namespace domain::miningmanager::blocktemplatebuilder
