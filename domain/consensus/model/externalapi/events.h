#pragma once

// The two events a consensus publishes on its events channel.

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "domain/consensus/model/externalapi/block.h"
#include "domain/consensus/model/externalapi/hash.h"
#include "domain/consensus/model/externalapi/utxo.h"

namespace domain::consensus::model::externalapi {

// A change of the selected parent chain.
struct SelectedChainPath {
  std::vector<DomainHash> Added;
  std::vector<DomainHash> Removed;
};

// The block crosses to the task that consumes the event while the consensus
// may still hold it, so neither side may write it.
struct BlockAdded {
  std::shared_ptr<const DomainBlock> Block;
};

struct VirtualChangeSet {
  std::shared_ptr<SelectedChainPath> VirtualSelectedParentChainChanges;
  std::shared_ptr<const UTXODiff> VirtualUTXODiff;
  std::vector<DomainHash> VirtualParents;
  std::uint64_t VirtualSelectedParentBlueScore = 0;
  std::uint64_t VirtualDAAScore = 0;
};

using ConsensusEvent = std::variant<std::shared_ptr<BlockAdded>, std::shared_ptr<VirtualChangeSet>>;

}  // namespace domain::consensus::model::externalapi
