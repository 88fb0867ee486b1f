#include "domain/consensus/processes/pruningproofmanager/pruningproofmanager.h"

#include <unordered_set>
#include <utility>

#include "domain/consensus/database/database.h"
#include "domain/consensus/processes/pruningproofmanager/pruningproofmanager_impl.h"

namespace domain::consensus::processes::pruningproofmanager {

infrastructure::logger::Logger& log() {
  static infrastructure::logger::Logger& logger = infrastructure::logger::RegisterSubSystem("PPMN");
  return logger;
}

// A level built here holds the blocks between its root R and its selected
// tip S. R is normally the chain block D that lies 2M blue score below S, so
// the stretch spans at most 2M + 1 chain blocks of S (each chain step raises
// the blue score by at least one), and every block of the stretch is either
// such a chain block or in the merge set of one, which holds at most
// mergeSetSizeLimit blocks besides the selected parent. Hence
// (2M + 1) x (mergeSetSizeLimit + 1). R can lie lower than D when the block M
// below the next level's tip does, but that one sits about 2M blue score deep
// on average as well, and honest DAGs merge far fewer blocks than the limit
// per chain block, which leaves ample room for it.
std::uint64_t MaxHeadersPerProofLevel(std::uint64_t pruningProofM,
                                      std::uint64_t mergeSetSizeLimit) {
  return (2 * pruningProofM + 1) * (mergeSetSizeLimit + 1);
}

pruningProofManager::pruningProofManager(Dependencies d) : d_(std::move(d)) {
  QEL_CHECK(d_.maxBlockLevel >= 0, "pruning proof manager: negative maximum block level");
  QEL_CHECK(d_.databaseContext && d_.parentsManager && d_.pruningStore && d_.blockHeaderStore &&
                d_.blockStatusStore && d_.finalityStore && d_.consensusStateStore &&
                d_.reachabilityDataStore,
            "pruning proof manager: a dependency is missing");
  QEL_CHECK(d_.dagTopologyManagers.size() >= levels() && d_.ghostdagManagers.size() >= levels() &&
                d_.dagTraversalManagers.size() >= levels() &&
                d_.ghostdagDataStores.size() >= levels(),
            "pruning proof manager: fewer per-level components than block levels");
  for (std::size_t i = 0; i < levels(); ++i) {
    QEL_CHECK(d_.dagTopologyManagers[i] && d_.ghostdagManagers[i] && d_.dagTraversalManagers[i] &&
                  d_.ghostdagDataStores[i],
              "pruning proof manager: a per-level component is missing at level %d", i);
  }
}

Result<DomainHash> blockAtDepth(model::DBReader& db, StagingArea& stagingArea,
                                model::GHOSTDAGDataStore& ghostdagDataStore,
                                const DomainHash& highHash, std::uint64_t depth) {
  DomainHash current = highHash;
  QEL_ASSIGN_OR_RETURN(auto data, ghostdagDataStore.Get(db, stagingArea, current, false));
  const std::uint64_t required = data->BlueScore() > depth ? data->BlueScore() - depth : 0;
  while (data->BlueScore() >= required) {
    const auto& selectedParent = data->SelectedParent();
    if (!selectedParent.has_value() || *selectedParent == model::VirtualGenesisBlockHash()) break;
    current = *selectedParent;
    QEL_ASSIGN_OR_RETURN(data, ghostdagDataStore.Get(db, stagingArea, current, false));
  }
  return current;
}

Result<std::shared_ptr<const PruningPointProof>> pruningProofManager::BuildPruningPointProof(
    StagingArea& stagingArea) {
  infrastructure::logger::ScopedExecutionTime timing(log(), "BuildPruningPointProof");
  QEL_ASSIGN_OR_RETURN(DomainHash pruningPoint,
                       d_.pruningStore->PruningPoint(*d_.databaseContext, stagingArea));
  if (cachedPruningPoint_.has_value() && *cachedPruningPoint_ == pruningPoint) return cachedProof_;
  QEL_ASSIGN_OR_RETURN(auto proof, buildPruningPointProof(stagingArea));
  cachedProof_ = proof;
  cachedPruningPoint_ = pruningPoint;
  return proof;
}

Result<std::shared_ptr<const PruningPointProof>> pruningProofManager::buildPruningPointProof(
    StagingArea& stagingArea) {
  infrastructure::logger::ScopedExecutionTime timing(log(), "buildPruningPointProof");
  auto& db = *d_.databaseContext;
  QEL_ASSIGN_OR_RETURN(DomainHash pruningPoint, d_.pruningStore->PruningPoint(db, stagingArea));
  auto proof = std::make_shared<PruningPointProof>();
  if (pruningPoint == d_.genesisHash) return std::shared_ptr<const PruningPointProof>(proof);

  QEL_ASSIGN_OR_RETURN(auto header,
                       d_.blockHeaderStore->BlockHeader(db, stagingArea, pruningPoint));
  // Always maxBlockLevel + 1: the parents manager fills the levels a header
  // does not list with the genesis.
  const int maxLevel = static_cast<int>(d_.parentsManager->Parents(*header).size()) - 1;
  const int pruningPointLevel = header->BlockLevel(d_.maxBlockLevel);

  const auto levelCount = static_cast<std::size_t>(maxLevel + 1);
  std::vector<DomainHash> selectedTips(levelCount);
  proof->Headers.resize(levelCount);
  for (int level = maxLevel; level >= 0; --level) {
    const auto index = static_cast<std::size_t>(level);
    auto& store = *d_.ghostdagDataStores[index];

    DomainHash selectedTip = pruningPoint;
    if (pruningPointLevel < level) {
      std::vector<DomainHash> candidates;
      for (const auto& parent : d_.parentsManager->ParentsAtLevel(*header, level)) {
        auto data = store.Get(db, stagingArea, parent, false);
        if (data.has_value()) {
          candidates.push_back(parent);
        } else if (!database::IsNotFoundError(data.error())) {
          return data.error();
        }
      }
      // Every parent a stored header names at a level was stored with its
      // data at that level, so only a damaged database gets here.
      if (candidates.empty()) {
        return Error::Newf("the pruning point %s has no known parents at level %d",
                           pruningPoint.String(), level);
      }
      QEL_ASSIGN_OR_RETURN(
          selectedTip, d_.ghostdagManagers[index]->ChooseSelectedParent(stagingArea, candidates));
    }
    selectedTips[index] = selectedTip;

    QEL_ASSIGN_OR_RETURN(DomainHash atDepth2M,
                         blockAtDepth(db, stagingArea, store, selectedTip, 2 * d_.pruningProofM));
    DomainHash root = atDepth2M;
    if (level != maxLevel) {
      QEL_ASSIGN_OR_RETURN(DomainHash upperAtDepthM,
                           blockAtDepth(db, stagingArea, *d_.ghostdagDataStores[index + 1],
                                        selectedTips[index + 1], d_.pruningProofM));
      QEL_ASSIGN_OR_RETURN(root, chooseRoot(stagingArea, level, atDepth2M, upperAtDepthM));
    }
    QEL_ASSIGN_OR_RETURN(proof->Headers[index], buildLevel(stagingArea, level, selectedTip, root));
  }
  return std::shared_ptr<const PruningPointProof>(proof);
}

// The lower of the two, when one is below the other; otherwise the first
// block of the upper one's chain that is below the block at depth 2M, so the
// level reaches down far enough for the next level's check.
Result<DomainHash> pruningProofManager::chooseRoot(StagingArea& stagingArea, int level,
                                                   const DomainHash& atDepth2M,
                                                   const DomainHash& upperAtDepthM) {
  const auto index = static_cast<std::size_t>(level);
  auto& topology = *d_.dagTopologyManagers[index];
  QEL_ASSIGN_OR_RETURN(bool upperBelow,
                       topology.IsAncestorOf(stagingArea, upperAtDepthM, atDepth2M));
  if (upperBelow) return upperAtDepthM;
  QEL_ASSIGN_OR_RETURN(bool lowerBelow,
                       topology.IsAncestorOf(stagingArea, atDepth2M, upperAtDepthM));
  if (lowerBelow) return atDepth2M;

  auto& store = *d_.ghostdagDataStores[index];
  DomainHash current = upperAtDepthM;
  while (true) {
    QEL_ASSIGN_OR_RETURN(auto data, store.Get(*d_.databaseContext, stagingArea, current, false));
    if (!data->SelectedParent().has_value() ||
        *data->SelectedParent() == model::VirtualGenesisBlockHash()) {
      return Error::Newf("No common ancestor between %s and %s at level %d", atDepth2M.String(),
                         upperAtDepthM.String(), level);
    }
    current = *data->SelectedParent();
    QEL_ASSIGN_OR_RETURN(bool isAncestor, topology.IsAncestorOf(stagingArea, current, atDepth2M));
    if (isAncestor) return current;
  }
}

// The blocks of the level between the root and the selected tip, both
// included, in ascending GHOSTDAG order. A block outside the tip's past is
// not followed: its children cannot be in that past either.
Result<std::vector<BlockHeaderPtr>> pruningProofManager::buildLevel(StagingArea& stagingArea,
                                                                    int level,
                                                                    const DomainHash& selectedTip,
                                                                    const DomainHash& root) {
  const auto index = static_cast<std::size_t>(level);
  auto& topology = *d_.dagTopologyManagers[index];
  std::vector<BlockHeaderPtr> headers;
  headers.reserve(static_cast<std::size_t>(2 * d_.pruningProofM));
  std::unordered_set<DomainHash> visited;
  auto queue = d_.dagTraversalManagers[index]->NewUpHeap(stagingArea);
  QEL_RETURN_IF_ERROR(queue->Push(root));
  while (queue->Len() > 0) {
    const DomainHash current = queue->Pop();
    if (!visited.insert(current).second) continue;
    QEL_ASSIGN_OR_RETURN(bool inPast, topology.IsAncestorOf(stagingArea, current, selectedTip));
    if (!inPast) continue;
    QEL_ASSIGN_OR_RETURN(
        auto header, d_.blockHeaderStore->BlockHeader(*d_.databaseContext, stagingArea, current));
    headers.push_back(std::move(header));
    QEL_ASSIGN_OR_RETURN(auto children, topology.Children(stagingArea, current));
    for (const auto& child : children) {
      if (child == model::VirtualBlockHash()) continue;
      QEL_RETURN_IF_ERROR(queue->Push(child));
    }
  }
  return headers;
}

std::unique_ptr<model::PruningProofManager> New(Dependencies dependencies) {
  return std::make_unique<pruningProofManager>(std::move(dependencies));
}

}  // namespace domain::consensus::processes::pruningproofmanager
