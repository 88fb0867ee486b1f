#pragma once

// The handle through which the mining manager, the block template builder and
// the mempool reach the consensus that is active at the moment of each call.

#include <memory>

#include "domain/consensusreference/cell_slot.h"

namespace domain::consensus::model::externalapi {
class Consensus;
}  // namespace domain::consensus::model::externalapi

namespace domain::consensusreference {

// The domain's slot of the active consensus; the domain replaces its cell
// when it commits a staging consensus.
using ConsensusSlot = CellSlot<consensus::model::externalapi::Consensus>;

// A cheap value referring to a slot it does not own; copies refer to the same
// slot. The slot must outlive every reference (the domain's lives as long as
// the node application).
class ConsensusReference {
 public:
  explicit ConsensusReference(const ConsensusSlot* slot);

  // The consensus the slot holds now, loaded anew on every call and never
  // cached, so a holder switches at its next call after a swap; the result
  // stays usable by its holder after a swap. Takes no lock.
  std::shared_ptr<consensus::model::externalapi::Consensus> Consensus() const;

 private:
  const ConsensusSlot* consensus_;
};

}  // namespace domain::consensusreference
