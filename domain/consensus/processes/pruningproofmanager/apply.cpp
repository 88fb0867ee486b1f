/*
 * Fills the consensus stores from a pruning point proof, which holds one list of headers per
 * level. The steps depend on their order: the headers are committed, all proof blocks enter the
 * reachability index through a temporary DAG, each level is replayed through its own topology and
 * GHOSTDAG managers, and the pruning point becomes the only tip. The replay needs the finished
 * index, since its ancestry questions are answered from there. Steps hand over their results
 * through commits, as each works in staging areas of its own.
 */
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "domain/consensus/database/database.h"
#include "domain/consensus/datastructures/blockrelationstore/blockrelationstore.h"
#include "domain/consensus/datastructures/ghostdagdatastore/ghostdagdatastore.h"
#include "domain/consensus/processes/dagtopologymanager/dagtopologymanager.h"
#include "domain/consensus/processes/dagtraversalmanager/dagtraversalmanager.h"
#include "domain/consensus/processes/ghostdagmanager/ghostdagmanager.h"
#include "domain/consensus/processes/pruningproofmanager/pruningproofmanager_impl.h"
#include "domain/consensus/processes/reachabilitymanager/reachabilitymanager.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "util/staging/staging.h"

namespace domain::consensus::processes::pruningproofmanager {

namespace {

// Views the characters as unsigned bytes, without a terminator.
std::shared_ptr<const model::DBBucket> bucketNamed(std::string_view name) {
  return database::MakeBucket(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
}

}  // namespace

// Commits in several steps, so an error part way leaves everything committed before it in the
// stores.
Result<void> pruningProofManager::ApplyPruningPointProof(const PruningPointProof& proof) {
  infrastructure::logger::ScopedExecutionTime timing(log(), "ApplyPruningPointProof");
  auto& db = *d_.databaseContext;
  // The tips are the pruning point, the last header of level 0.
  if (proof.Headers.empty() || proof.Headers[0].empty()) {
    return ruleerrors::ErrPruningProofEmpty().Wrapf("pruning proof is empty");
  }

  {
    StagingArea stagingArea;
    // A header listed in several levels is staged again under the same hash, which changes
    // nothing.
    for (const auto& level : proof.Headers) {
      for (const auto& header : level) {
        d_.blockHeaderStore->Stage(stagingArea, utils::consensushashing::HeaderHash(*header),
                                   header);
      }
    }
    QEL_RETURN_IF_ERROR(util::staging::CommitAllChanges(db, stagingArea));
  }

  QEL_RETURN_IF_ERROR(populateProofReachabilityAndHeaders(proof, d_.reachabilityDataStore));

  for (std::size_t level = 0; level < proof.Headers.size(); ++level) {
    log().Infof("Applying level %d from the pruning point proof", level);
    const auto& headers = proof.Headers[level];
    for (std::size_t i = 0; i < headers.size(); ++i) {
      // Logged before header i is handled, so i is the number already applied: 0, 1000, 2000 and
      // so on.
      if (i % 1000 == 0) {
        log().Infof("Applying level %d from the pruning point proof - applied %d headers out of %d",
                    level, i, headers.size());
      }
      StagingArea stagingArea;
      const BlockHeaderPtr& header = headers[i];
      const DomainHash blockHash = utils::consensushashing::HeaderHash(*header);
      // A header belongs to each level up to its own: one of level 2 may be listed in levels 0, 1
      // and 2, but in the list of level 3 it is rejected.
      const int blockLevel = header->BlockLevel(d_.maxBlockLevel);
      // Also keeps a level beyond maxBlockLevel away from the per-level
      // components: no header's level exceeds it.
      if (blockLevel < 0 || static_cast<std::size_t>(blockLevel) < level) {
        return ruleerrors::ErrPruningProofWrongBlockLevel().Wrapf(
            "block %s level is %d when it's expected to be at least %d", blockHash.String(),
            blockLevel, level);
      }
      d_.blockHeaderStore->Stage(stagingArea, blockHash, header);

      std::vector<DomainHash> parents;
      // Keeps the parents this level has already replayed. If of p, q and r only p and r have
      // data, the block gets {p, r}. Headers must therefore come parents first, as a parent listed
      // later counts as unknown here. Only a not-found error means unknown; others end the call.
      for (const auto& parent :
           d_.parentsManager->ParentsAtLevel(*header, static_cast<int>(level))) {
        auto data = d_.ghostdagDataStores[level]->Get(db, stagingArea, parent, false);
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
        // Only the first header of a level gets here. The virtual genesis stands in for its real
        // parents and becomes the root of the level.
        parents.push_back(model::VirtualGenesisBlockHash());
      }
      // The parents must be staged before GHOSTDAG runs, which starts from them to choose the
      // selected parent and the merge set.
      QEL_RETURN_IF_ERROR(
          d_.dagTopologyManagers[level]->SetParents(stagingArea, blockHash, parents));
      QEL_RETURN_IF_ERROR(d_.ghostdagManagers[level]->GHOSTDAG(stagingArea, blockHash));

      if (level == 0) {
        // Over the truncated DAG the computed score and work are too low;
        // the header carries the real ones, which later blocks build on.
        QEL_ASSIGN_OR_RETURN(auto computed,
                             d_.ghostdagDataStores[0]->Get(db, stagingArea, blockHash, false));
        // Replaces the score and work GHOSTDAG has just staged and keeps the selected parent and
        // merge set. It must come before the commit, so that the next header is computed from the
        // replaced values.
        d_.ghostdagDataStores[0]->Stage(
            stagingArea, blockHash,
            model::externalapi::NewBlockGHOSTDAGData(
                header->BlueScore(), header->BlueWork(), computed->SelectedParent(),
                computed->MergeSetBlues(), computed->MergeSetReds(),
                computed->BluesAnticoneSizes()),
            false);
        d_.finalityStore->StageFinalityPoint(stagingArea, blockHash,
                                             model::VirtualGenesisBlockHash());
        d_.blockStatusStore->Stage(stagingArea, blockHash,
                                   model::externalapi::BlockStatus::StatusHeaderOnly);
      }
      // One commit per header, because the next header looks up its parents in a new staging area.
      QEL_RETURN_IF_ERROR(util::staging::CommitAllChanges(db, stagingArea));
    }
  }

  StagingArea stagingArea;
  // The check at the top guarantees that level 0 has a last header.
  const DomainHash pruningPoint = utils::consensushashing::HeaderHash(*proof.Headers[0].back());
  d_.consensusStateStore->StageTips(stagingArea, {pruningPoint});
  return util::staging::CommitAllChanges(db, stagingArea);
}

// Places every proof block in the target reachability index at once, so that
// the per-level replay can ask ancestry questions about any of them. The
// scaffold DAG gives each block as parents the highest of its proof parents
// at any level, which keeps every ancestry of the real DAG among proof
// blocks; only the reachability records and the reindex root are committed.
Result<void> pruningProofManager::populateProofReachabilityAndHeaders(
    const PruningPointProof& proof, const std::shared_ptr<model::ReachabilityDataStore>& target) {
  const auto& db = d_.databaseContext;
  const auto bucket = bucketNamed("TMP");
  std::shared_ptr<model::GHOSTDAGDataStore> scaffoldData =
      datastructures::ghostdagdatastore::New(*bucket, 0, false);
  std::shared_ptr<model::BlockRelationStore> scaffoldRelations =
      datastructures::blockrelationstore::New(*bucket, 0, false);
  // Kept apart from scaffoldData: this one holds the score and work stated in the headers, which
  // order the heaps, while the other holds what GHOSTDAG computes over the scaffold.
  std::shared_ptr<model::GHOSTDAGDataStore> orderingData =
      datastructures::ghostdagdatastore::New(*bucket, 0, false);
  std::shared_ptr<model::ReachabilityManager> reachability =
      reachabilitymanager::New(db, scaffoldData, target);
  // Ancestry questions go to the reachability index, so this one manager
  // also answers them.
  std::shared_ptr<model::DAGTopologyManager> topology =
      dagtopologymanager::New(db, reachability, scaffoldRelations, scaffoldData);
  std::shared_ptr<model::GHOSTDAGManager> ghostdag =
      ghostdagmanager::New(db, topology, scaffoldData, d_.blockHeaderStore, 0, DomainHash());
  // Only its heaps are used; they order by the headers' own blue work.
  auto traversal = dagtraversalmanager::New(db, topology, orderingData, reachability, ghostdag,
                                            nullptr, nullptr, nullptr, DomainHash(), 0);

  StagingArea stagingArea;
  // Holds only the ordering data and is never committed.
  StagingArea scratch;
  // The root must be in place before the loop, since blocks without a parent in the proof are
  // attached to it.
  scaffoldData->Stage(stagingArea, model::VirtualGenesisBlockHash(),
                      model::externalapi::NewBlockGHOSTDAGData(0, 0, std::nullopt, {}, {}, {}),
                      false);
  QEL_RETURN_IF_ERROR(topology->SetParents(stagingArea, model::VirtualGenesisBlockHash(), {}));

  std::unordered_map<DomainHash, std::unordered_set<DomainHash>> parentsByBlock;
  auto upHeap = traversal->NewUpHeap(scratch);
  for (const auto& level : proof.Headers) {
    for (const auto& header : level) {
      const DomainHash blockHash = utils::consensushashing::HeaderHash(*header);
      // A header listed in several levels is handled once; its parents from all levels are
      // gathered at that first sight.
      if (parentsByBlock.contains(blockHash)) continue;
      std::unordered_set<DomainHash> parents;
      for (const auto& levelParents : d_.parentsManager->Parents(*header)) {
        // Levels can share parents, so the set merges them: {a, b} and {b, c} become {a, b, c}.
        parents.insert(levelParents.begin(), levelParents.end());
      }
      parentsByBlock.emplace(blockHash, std::move(parents));
      orderingData->Stage(scratch, blockHash,
                          model::externalapi::NewBlockGHOSTDAGData(
                              header->BlueScore(), header->BlueWork(), std::nullopt, {}, {}, {}),
                          false);
      QEL_RETURN_IF_ERROR(upHeap->Push(blockHash));
    }
  }

  std::optional<DomainHash> selectedTip;
  while (upHeap->Len() > 0) {
    // The lowest blue work comes first. A block has more blue work than its parents, so these are
    // already in the index when it is popped.
    const DomainHash blockHash = upHeap->Pop();
    auto downHeap = traversal->NewDownHeap(scratch);
    for (const auto& parent : parentsByBlock.at(blockHash)) {
      if (parentsByBlock.contains(parent)) QEL_RETURN_IF_ERROR(downHeap->Push(parent));
    }
    std::vector<DomainHash> fakeParents;
    while (downHeap->Len() > 0) {
      // Highest blue work first, so a descendant is met before its ancestors. Given a, b and c in
      // that order, with b an ancestor of a and c of neither, a is kept, b is covered by a, and c
      // is kept. In the reverse order b would be kept needlessly.
      const DomainHash parent = downHeap->Pop();
      QEL_ASSIGN_OR_RETURN(bool covered,
                           topology->IsAncestorOfAny(stagingArea, parent, fakeParents));
      if (!covered) fakeParents.push_back(parent);
    }
    if (fakeParents.empty()) fakeParents.push_back(model::VirtualGenesisBlockHash());

    QEL_RETURN_IF_ERROR(topology->SetParents(stagingArea, blockHash, fakeParents));
    QEL_RETURN_IF_ERROR(ghostdag->GHOSTDAG(stagingArea, blockHash));
    // Comes after GHOSTDAG, because the index places a block by its selected parent and merge set.
    QEL_RETURN_IF_ERROR(reachability->AddBlock(stagingArea, blockHash));

    if (!selectedTip.has_value()) {
      selectedTip = blockHash;
    } else {
      QEL_ASSIGN_OR_RETURN(selectedTip,
                           ghostdag->ChooseSelectedParent(stagingArea, {*selectedTip, blockHash}));
    }
    // The reindex root follows the selected tip, so a block that loses the comparison does not
    // move it.
    if (*selectedTip == blockHash) {
      QEL_RETURN_IF_ERROR(reachability->UpdateReindexRoot(stagingArea, blockHash));
    }
  }

  // Must wait until the loop is done, which reads both stores through this area. The commit after
  // it is the only one here, so an earlier error leaves the target index unchanged.
  scaffoldData->UnstageAll(stagingArea);
  scaffoldRelations->UnstageAll(stagingArea);
  return util::staging::CommitAllChanges(*db, stagingArea);
}

}  // namespace domain::consensus::processes::pruningproofmanager
