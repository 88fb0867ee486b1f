#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "domain/consensus/database/database.h"
#include "domain/consensus/datastructures/blockheaderstore/blockheaderstore.h"
#include "domain/consensus/datastructures/blockrelationstore/blockrelationstore.h"
#include "domain/consensus/datastructures/ghostdagdatastore/ghostdagdatastore.h"
#include "domain/consensus/datastructures/reachabilitydatastore/reachabilitydatastore.h"
#include "domain/consensus/processes/dagtopologymanager/dagtopologymanager.h"
#include "domain/consensus/processes/ghostdagmanager/ghostdagmanager.h"
#include "domain/consensus/processes/pruningproofmanager/pruningproofmanager_impl.h"
#include "domain/consensus/processes/reachabilitymanager/reachabilitymanager.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/pow/pow.h"

namespace domain::consensus::processes::pruningproofmanager {

namespace {

using model::externalapi::BlockLevelParents;

// The replay of a received proof: one DAG per level, staged in one area
// that is never committed. The stores live in a bucket of their own under
// which nothing is ever written, so a read of anything not staged finds
// nothing, and they have no caches for a staged record to leak into.
struct throwAwayDAG {
  std::shared_ptr<model::BlockHeaderStore> headerStore;
  std::vector<std::shared_ptr<model::BlockRelationStore>> relationStores;
  std::vector<std::shared_ptr<model::ReachabilityDataStore>> reachabilityDataStores;
  std::vector<std::shared_ptr<model::GHOSTDAGDataStore>> ghostdagDataStores;
  std::vector<std::shared_ptr<model::ReachabilityManager>> reachabilityManagers;
  std::vector<std::shared_ptr<model::DAGTopologyManager>> topologyManagers;
  std::vector<std::shared_ptr<model::GHOSTDAGManager>> ghostdagManagers;
};

Result<throwAwayDAG> dagStores(const std::shared_ptr<model::DBManager>& db, int maxLevel) {
  static constexpr std::string_view kBucketName = "pruningProofManager";
  const auto bucket = database::MakeBucket(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(kBucketName.data()), kBucketName.size()));
  throwAwayDAG dag;
  QEL_ASSIGN_OR_RETURN(dag.headerStore,
                       datastructures::blockheaderstore::New(db, *bucket, 0, false));
  for (int level = 0; level <= maxLevel; ++level) {
    dag.relationStores.push_back(datastructures::blockrelationstore::New(*bucket, 0, false));
    dag.reachabilityDataStores.push_back(
        datastructures::reachabilitydatastore::New(*bucket, 0, false));
    dag.ghostdagDataStores.push_back(datastructures::ghostdagdatastore::New(*bucket, 0, false));
  }
  return dag;
}

void dagProcesses(const std::shared_ptr<model::DBManager>& db, int maxLevel,
                  model::externalapi::KType k, const DomainHash& genesisHash, throwAwayDAG& dag) {
  for (std::size_t level = 0; level <= static_cast<std::size_t>(maxLevel); ++level) {
    dag.reachabilityManagers.push_back(reachabilitymanager::New(db, dag.ghostdagDataStores[level],
                                                                dag.reachabilityDataStores[level]));
    dag.topologyManagers.push_back(dagtopologymanager::New(db, dag.reachabilityManagers[level],
                                                           dag.relationStores[level],
                                                           dag.ghostdagDataStores[level]));
    dag.ghostdagManagers.push_back(ghostdagmanager::New(db, dag.topologyManagers[level],
                                                        dag.ghostdagDataStores[level],
                                                        dag.headerStore, k, genesisHash));
  }
}

// Whether the header's proof-of-work value is within its own target.
bool meetsItsTarget(const model::externalapi::BlockHeader& header) {
  auto copy = header.ToMutable();
  return utils::pow::NewState(*copy).CheckProofOfWork();
}

bool contains(const BlockLevelParents& parents, const DomainHash& hash) {
  return std::find(parents.begin(), parents.end(), hash) != parents.end();
}

}  // namespace

// The bound is checked before anything of the proof is read: the proof comes
// from a peer, and its replay holds every header in memory under the
// consensus lock.
Result<void> pruningProofManager::checkProofSize(const PruningPointProof& proof) const {
  if (proof.Headers.size() > levels()) {
    return ruleerrors::ErrPruningProofTooLarge().Wrapf(
        "proof has %d levels while at most %d are allowed", proof.Headers.size(), levels());
  }
  const std::uint64_t bound = MaxHeadersPerProofLevel(d_.pruningProofM, d_.mergeSetSizeLimit);
  for (std::size_t level = 0; level < proof.Headers.size(); ++level) {
    if (proof.Headers[level].size() > bound) {
      return ruleerrors::ErrPruningProofTooLarge().Wrapf(
          "proof level %d has %d headers while at most %d are allowed", level,
          proof.Headers[level].size(), bound);
    }
  }
  return {};
}

Result<void> pruningProofManager::ValidatePruningPointProof(const PruningPointProof& proof) {
  infrastructure::logger::ScopedExecutionTime timing(log(), "ValidatePruningPointProof");
  auto& db = *d_.databaseContext;
  StagingArea stagingArea;
  const std::uint64_t m = d_.pruningProofM;

  if (proof.Headers.empty()) {
    return ruleerrors::ErrPruningProofEmpty().Wrapf("pruning proof is empty");
  }
  QEL_RETURN_IF_ERROR(checkProofSize(proof));
  // The pruning point is the last header of level 0; without one there is
  // nothing to prove.
  if (proof.Headers[0].empty()) {
    return ruleerrors::ErrPruningProofEmpty().Wrapf("pruning proof has no headers at level 0");
  }

  const BlockHeaderPtr& pruningPointHeader = proof.Headers[0].back();
  const DomainHash pruningPoint = utils::consensushashing::HeaderHash(*pruningPointHeader);
  const int pruningPointLevel = pruningPointHeader->BlockLevel(d_.maxBlockLevel);
  const std::size_t parentLevels = d_.parentsManager->Parents(*pruningPointHeader).size();
  const int maxLevel = static_cast<int>(parentLevels) - 1;
  if (proof.Headers.size() <= static_cast<std::size_t>(maxLevel)) {
    return ruleerrors::ErrPruningProofEmpty().Wrapf(
        "proof has only %d levels while pruning point has parents from %d levels",
        proof.Headers.size(), parentLevels);
  }

  // Every header read is hashed once, here, and a level that lists one
  // header twice is refused before anything is replayed: the reachability
  // index takes each block once, and would otherwise fail on the repeat as
  // if its own data were broken.
  std::vector<std::vector<DomainHash>> levelHashes(static_cast<std::size_t>(maxLevel) + 1);
  for (std::size_t level = 0; level < levelHashes.size(); ++level) {
    const auto& headers = proof.Headers[level];
    auto& hashes = levelHashes[level];
    hashes.reserve(headers.size());
    std::unordered_set<DomainHash> seen;
    seen.reserve(headers.size());
    for (const auto& header : headers) {
      hashes.push_back(utils::consensushashing::HeaderHash(*header));
      if (!seen.insert(hashes.back()).second) {
        return ruleerrors::ErrPruningProofDuplicateHeader().Wrapf(
            "pruning point proof has duplicate header %s at level %d", hashes.back().String(),
            level);
      }
    }
  }

  QEL_ASSIGN_OR_RETURN(throwAwayDAG dag, dagStores(d_.databaseContext, maxLevel));
  dagProcesses(d_.databaseContext, maxLevel, d_.k, d_.genesisHash, dag);
  const auto virtualGenesisData =
      model::externalapi::NewBlockGHOSTDAGData(0, 0, std::nullopt, {}, {}, {});
  for (std::size_t level = 0; level <= static_cast<std::size_t>(maxLevel); ++level) {
    QEL_RETURN_IF_ERROR(dag.reachabilityManagers[level]->Init(stagingArea));
    QEL_RETURN_IF_ERROR(
        dag.topologyManagers[level]->SetParents(stagingArea, model::VirtualGenesisBlockHash(), {}));
    dag.ghostdagDataStores[level]->Stage(stagingArea, model::VirtualGenesisBlockHash(),
                                         virtualGenesisData, false);
  }

  std::vector<DomainHash> selectedTips(static_cast<std::size_t>(maxLevel) + 1);
  for (int level = maxLevel; level >= 0; --level) {
    log().Infof("Validating level %d from the pruning point proof", level);
    const auto index = static_cast<std::size_t>(level);
    auto& ghostdagStore = *dag.ghostdagDataStores[index];
    auto& topology = *dag.topologyManagers[index];
    auto& ghostdag = *dag.ghostdagManagers[index];
    auto& reachability = *dag.reachabilityManagers[index];
    const auto& headers = proof.Headers[index];

    std::optional<DomainHash> selectedTip;
    for (std::size_t i = 0; i < headers.size(); ++i) {
      const BlockHeaderPtr& header = headers[i];
      const DomainHash& blockHash = levelHashes[index][i];
      const int blockLevel = header->BlockLevel(d_.maxBlockLevel);
      if (blockLevel < level) {
        return ruleerrors::ErrPruningProofWrongBlockLevel().Wrapf(
            "block %s level is %d when it's expected to be at least %d", blockHash.String(),
            blockLevel, level);
      }
      // The blue work compared below comes from the headers' targets; a
      // target its own proof of work does not meet would let a peer claim
      // any amount of work. The genesis is this node's own and exempt.
      if (!d_.skipProofOfWork && blockHash != d_.genesisHash && !meetsItsTarget(*header)) {
        return ruleerrors::ErrInvalidPoW().Wrapf("proof header %s has invalid proof of work",
                                                 blockHash.String());
      }
      dag.headerStore->Stage(stagingArea, blockHash, header);

      std::vector<DomainHash> parents;
      for (const auto& parent : d_.parentsManager->ParentsAtLevel(*header, level)) {
        auto data = ghostdagStore.Get(db, stagingArea, parent, false);
        if (data.has_value()) {
          parents.push_back(parent);
        } else if (!database::IsNotFoundError(data.error())) {
          return data.error();
        }
      }
      if (parents.empty()) {
        if (i != 0) {
          return ruleerrors::ErrPruningProofHeaderWithNoKnownParents().Wrapf(
              "the proof header %s is missing known parents", blockHash.String());
        }
        parents.push_back(model::VirtualGenesisBlockHash());
      }
      QEL_RETURN_IF_ERROR(topology.SetParents(stagingArea, blockHash, parents));
      QEL_RETURN_IF_ERROR(ghostdag.GHOSTDAG(stagingArea, blockHash));

      if (!selectedTip.has_value()) {
        selectedTip = blockHash;
      } else {
        QEL_ASSIGN_OR_RETURN(selectedTip,
                             ghostdag.ChooseSelectedParent(stagingArea, {*selectedTip, blockHash}));
      }
      QEL_RETURN_IF_ERROR(reachability.AddBlock(stagingArea, blockHash));
      if (*selectedTip == blockHash) {
        QEL_RETURN_IF_ERROR(reachability.UpdateReindexRoot(stagingArea, blockHash));
      }
    }

    if (level < maxLevel) {
      QEL_ASSIGN_OR_RETURN(DomainHash upperAtDepthM,
                           blockAtDepth(db, stagingArea, *dag.ghostdagDataStores[index + 1],
                                        selectedTips[index + 1], m));
      QEL_ASSIGN_OR_RETURN(bool has,
                           dag.relationStores[index]->Has(db, stagingArea, upperAtDepthM));
      if (!has) {
        return ruleerrors::ErrPruningProofMissingBlockAtDepthMFromNextLevel().Wrapf(
            "proof level %d is missing the block at depth m in level %d", level, level + 1);
      }
    }

    // An empty level leaves no tip; it is printed as the zero hash.
    if (!selectedTip.has_value() ||
        (*selectedTip != pruningPoint &&
         !contains(d_.parentsManager->ParentsAtLevel(*pruningPointHeader, level), *selectedTip))) {
      return ruleerrors::ErrPruningProofMissesBlocksBelowPruningPoint().Wrapf(
          "the selected tip %s at level %d is not a parent of the pruning point",
          selectedTip.value_or(DomainHash()).String(), level);
    }
    selectedTips[index] = *selectedTip;
  }

  // This node's own DAG, as committed: the area below is never staged into.
  StagingArea own;
  QEL_ASSIGN_OR_RETURN(DomainHash currentPruningPoint, d_.pruningStore->PruningPoint(db, own));
  QEL_ASSIGN_OR_RETURN(auto currentPruningPointHeader,
                       d_.blockHeaderStore->BlockHeader(db, own, currentPruningPoint));

  for (int level = 0; level <= maxLevel; ++level) {
    const auto index = static_cast<std::size_t>(level);
    const DomainHash& selectedTip = selectedTips[index];
    if (level <= pruningPointLevel) {
      if (selectedTip != pruningPoint) {
        return ruleerrors::ErrPruningProofSelectedTipIsNotThePruningPoint().Wrapf(
            "the pruning proof selected tip %s at level %d is not the pruning point",
            selectedTip.String(), level);
      }
    } else if (!contains(d_.parentsManager->ParentsAtLevel(*pruningPointHeader, level),
                         selectedTip)) {
      return ruleerrors::ErrPruningProofSelectedTipNotParentOfPruningPoint().Wrapf(
          "the pruning proof selected tip %s at level %d is not a parent of the of the pruning "
          "point on the same level",
          selectedTip.String(), level);
    }

    auto& proofStore = *dag.ghostdagDataStores[index];
    auto& ownStore = *d_.ghostdagDataStores[index];
    QEL_ASSIGN_OR_RETURN(auto selectedTipData, proofStore.Get(db, stagingArea, selectedTip, false));
    if (selectedTipData->BlueScore() < 2 * m) continue;

    std::optional<DomainHash> common;
    model::BlockGHOSTDAGDataPtr commonOwnData;
    DomainHash current = selectedTip;
    while (true) {
      auto ownData = ownStore.Get(db, own, current, false);
      if (ownData.has_value()) {
        common = current;
        commonOwnData = *ownData;
        break;
      }
      if (!database::IsNotFoundError(ownData.error())) return ownData.error();
      QEL_ASSIGN_OR_RETURN(auto proofData, proofStore.Get(db, stagingArea, current, false));
      const auto& selectedParent = proofData->SelectedParent();
      if (!selectedParent.has_value() || *selectedParent == model::VirtualGenesisBlockHash()) {
        break;
      }
      current = *selectedParent;
    }
    if (!common.has_value()) continue;

    QEL_ASSIGN_OR_RETURN(auto commonProofData, proofStore.Get(db, stagingArea, *common, false));
    const util::bigint::BigInt proofGain =
        selectedTipData->BlueWork() - commonProofData->BlueWork();
    for (const auto& parent :
         d_.parentsManager->ParentsAtLevel(*currentPruningPointHeader, level)) {
      auto parentData = ownStore.Get(db, own, parent, false);
      if (!parentData.has_value()) {
        // A node that itself started from a proof holds only some parents
        // of its pruning point at a level; one it never stored shows no
        // work of its own DAG to weigh.
        if (database::IsNotFoundError(parentData.error())) continue;
        return parentData.error();
      }
      // A tie keeps the DAG this node already has.
      if ((*parentData)->BlueWork() - commonOwnData->BlueWork() >= proofGain) {
        return ruleerrors::ErrPruningProofInsufficientBlueWork().Wrapf(
            "the proof doesn't have sufficient blue work in order to replace the current DAG");
      }
    }
    return {};
  }

  // No level shares a block with this node's DAG. The proof still wins
  // where this node's own pruning point is shallow at some level.
  for (int level = maxLevel; level >= 0; --level) {
    const auto index = static_cast<std::size_t>(level);
    auto parents = d_.dagTopologyManagers[index]->Parents(own, currentPruningPoint);
    if (!parents.has_value()) {
      if (database::IsNotFoundError(parents.error())) return {};
      return parents.error();
    }
    for (const auto& parent : *parents) {
      auto parentData = d_.ghostdagDataStores[index]->Get(db, own, parent, false);
      if (!parentData.has_value()) {
        // As above: a parent this node never stored tells nothing.
        if (database::IsNotFoundError(parentData.error())) continue;
        return parentData.error();
      }
      if ((*parentData)->BlueScore() < 2 * m) return {};
    }
  }
  return ruleerrors::ErrPruningProofInsufficientBlueWork().Wrapf(
      "the pruning proof doesn't have any shared blocks with the known DAGs, but doesn't have "
      "enough headers from levels higher than the existing block levels.");
}

}  // namespace domain::consensus::processes::pruningproofmanager
