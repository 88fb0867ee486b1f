#pragma once

// The pruning manager's answers about pruning points taken over from or
// handed to a peer: validity of a pruning point and of the stored history,
// finality of a peer's pruning points, the pruning point's anticone and the
// blocks whose GHOSTDAG data travels with a trusted block. For the pruning
// manager's own sources and tests only. Changes no stored data.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "domain/consensus/model/blockstore.h"
#include "domain/consensus/model/dagtopologymanager.h"
#include "domain/consensus/model/dagtraversalmanager.h"
#include "domain/consensus/model/database.h"
#include "domain/consensus/model/externalapi/blockheader.h"
#include "domain/consensus/model/externalapi/ghostdag.h"
#include "domain/consensus/model/finalitymanager.h"
#include "domain/consensus/model/ghostdagdatastore.h"
#include "domain/consensus/model/headersselectedstores.h"
#include "domain/consensus/model/pruningstore.h"

namespace domain::consensus::processes::pruningmanager {

// Everything the answers read; none may be null when one is asked.
struct validityDeps {
  std::shared_ptr<model::DBManager> databaseContext;
  std::shared_ptr<model::PruningStore> pruningStore;
  std::shared_ptr<model::HeaderSelectedTipStore> headersSelectedTipStore;
  std::shared_ptr<model::GHOSTDAGDataStore> ghostdagDataStore;
  std::shared_ptr<model::BlockHeaderStore> blockHeaderStore;
  std::shared_ptr<model::BlockStatusStore> blockStatusStore;
  std::shared_ptr<model::DAGTopologyManager> dagTopologyManager;
  std::shared_ptr<model::DAGTraversalManager> dagTraversalManager;
  std::shared_ptr<model::FinalityManager> finalityManager;
  model::DomainHash genesisHash;
  std::uint64_t pruningDepth = 0;
  model::externalapi::KType k = 0;
};

// Runs under the consensus lock, which also guards the anticone cache.
class pruningPointValidity {
 public:
  explicit pruningPointValidity(validityDeps deps) : deps_(std::move(deps)) {}

  util::errors::Result<bool> IsValidPruningPoint(model::StagingArea& stagingArea,
                                                 const model::DomainHash& blockHash);
  util::errors::Result<bool> ArePruningPointsInValidChain(model::StagingArea& stagingArea);
  util::errors::Result<bool> ArePruningPointsViolatingFinality(
      model::StagingArea& stagingArea,
      const std::vector<model::externalapi::BlockHeaderPtr>& pruningPoints);
  util::errors::Result<std::vector<model::DomainHash>> PruningPointAndItsAnticone();
  util::errors::Result<std::vector<model::DomainHash>>
  TrustedBlockAssociatedGHOSTDAGDataBlockHashes(model::StagingArea& stagingArea,
                                                const model::DomainHash& blockHash);

 private:
  // The deps the answers need, checked once they are asked for.
  const validityDeps& deps();

  validityDeps deps_;
  std::optional<model::DomainHash> cachedPruningPoint_;
  std::vector<model::DomainHash> cachedPruningPointAnticone_;
};

}  // namespace domain::consensus::processes::pruningmanager
