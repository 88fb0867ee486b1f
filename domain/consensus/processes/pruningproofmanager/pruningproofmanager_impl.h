#pragma once

// The manager's class, shared by its three source files: building
// (pruningproofmanager.cpp), validation (validate.cpp) and application
// (apply.cpp). Not for use outside this module.

#include <memory>
#include <optional>
#include <vector>

#include "domain/consensus/processes/pruningproofmanager/pruningproofmanager.h"
#include "infrastructure/logger/logger.h"

namespace domain::consensus::processes::pruningproofmanager {

using model::DomainHash;
using model::StagingArea;
using model::externalapi::BlockHeaderPtr;
using model::externalapi::PruningPointProof;
using util::errors::Error;
using util::errors::Result;

infrastructure::logger::Logger& log();

class pruningProofManager final : public model::PruningProofManager {
 public:
  explicit pruningProofManager(Dependencies d);

  Result<void> ApplyPruningPointProof(const PruningPointProof& pruningPointProof) override;
  Result<std::shared_ptr<const PruningPointProof>> BuildPruningPointProof(
      StagingArea& stagingArea) override;
  Result<void> ValidatePruningPointProof(const PruningPointProof& pruningPointProof) override;

 private:
  Result<std::shared_ptr<const PruningPointProof>> buildPruningPointProof(StagingArea& stagingArea);
  Result<std::vector<BlockHeaderPtr>> buildLevel(StagingArea& stagingArea, int level,
                                                 const DomainHash& selectedTip,
                                                 const DomainHash& root);
  Result<DomainHash> chooseRoot(StagingArea& stagingArea, int level, const DomainHash& atDepth2M,
                                const DomainHash& upperAtDepthM);

  Result<void> checkProofSize(const PruningPointProof& proof) const;
  Result<void> populateProofReachabilityAndHeaders(
      const PruningPointProof& proof, const std::shared_ptr<model::ReachabilityDataStore>& target);

  std::size_t levels() const { return static_cast<std::size_t>(d_.maxBlockLevel) + 1; }

  Dependencies d_;
  // The last proof built and the pruning point it proves; guarded by the
  // consensus lock, like every call.
  std::optional<DomainHash> cachedPruningPoint_;
  std::shared_ptr<const PruningPointProof> cachedProof_;
};

// The block of `highHash`'s selected chain (in the given store's regular
// GHOSTDAG data) at `depth` blue score below it: the first chain block whose
// blue score is below the required one, or the lowest chain block when the
// chain ends first.
Result<DomainHash> blockAtDepth(model::DBReader& db, StagingArea& stagingArea,
                                model::GHOSTDAGDataStore& ghostdagDataStore,
                                const DomainHash& highHash, std::uint64_t depth);

}  // namespace domain::consensus::processes::pruningproofmanager
