/*
 * Works out the parents of a new block for each block level, starting from its direct parents.
 * BuildParents first enters the direct parents as candidates on the levels they reach, then goes
 * through the parents listed in their headers and uses reachability to decide which join or
 * replace candidates. Listed blocks that reachability cannot place are represented by children of
 * the virtual genesis. Order matters: a parent in the pruning point's future is moved to the front
 * before headers are fetched, because the first header to reach an unopened level fills it without
 * comparison.
 */
#include "domain/consensus/processes/blockparentbuilder/blockparentbuilder.h"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

namespace domain::consensus::processes::blockparentbuilder {

namespace {

using model::BlockLevelParents;
using model::StagingArea;
using model::externalapi::BlockHeaderPtr;
using model::externalapi::DomainHash;
using util::errors::Error;
using util::errors::Result;

// Candidate -> the blocks that stand for it in reachability questions.
using candidateMap = std::unordered_map<DomainHash, std::vector<DomainHash>>;

class blockParentBuilder final : public model::BlockParentBuilder {
 public:
  blockParentBuilder(std::shared_ptr<model::DBReader> databaseContext,
                     std::shared_ptr<model::BlockHeaderStore> blockHeaderStore,
                     std::shared_ptr<model::DAGTopologyManager> dagTopologyManager,
                     std::shared_ptr<model::ParentsManager> parentsManager,
                     std::shared_ptr<model::ReachabilityDataStore> reachabilityDataStore,
                     std::shared_ptr<model::PruningStore> pruningStore,
                     const DomainHash& genesisHash, int maxBlockLevel)
      : databaseContext_(std::move(databaseContext)),
        blockHeaderStore_(std::move(blockHeaderStore)),
        dagTopologyManager_(std::move(dagTopologyManager)),
        parentsManager_(std::move(parentsManager)),
        reachabilityDataStore_(std::move(reachabilityDataStore)),
        pruningStore_(std::move(pruningStore)),
        genesisHash_(genesisHash),
        maxBlockLevel_(maxBlockLevel) {}

  Result<std::vector<BlockLevelParents>> BuildParents(
      StagingArea& stagingArea, std::uint64_t /*daaScore*/,
      const std::vector<DomainHash>& directParentHashes) override {
    // A copy, so that the swap below leaves the caller's vector as it was. The headers are fetched
    // after the swap, which keeps both lists matched by index. An empty list finds no parent and
    // ends in the error below.
    std::vector<DomainHash> directParents = directParentHashes;
    QEL_ASSIGN_OR_RETURN(DomainHash pruningPoint,
                         pruningStore_->PruningPoint(*databaseContext_, stagingArea));

    // The first parent must be in the pruning point's future: its levels
    // are the ones the other parents' levels are reduced against.
    bool found = false;
    for (std::size_t i = 0; i < directParents.size(); ++i) {
      QEL_ASSIGN_OR_RETURN(bool inFuture, dagTopologyManager_->IsAncestorOf(
                                              stagingArea, pruningPoint, directParents[i]));
      if (inFuture) {
        std::swap(directParents[0], directParents[i]);
        found = true;
        break;
      }
    }
    if (!found) {
      return Error::New(
          "BuildParents should get at least one parent in the future of the "
          "pruning point");
    }

    QEL_ASSIGN_OR_RETURN(
        auto directParentHeaders,
        blockHeaderStore_->BlockHeaders(*databaseContext_, stagingArea, directParents));

    std::vector<candidateMap> candidatesByLevel;
    auto levelMap = [&](std::size_t level) -> candidateMap& {
      if (candidatesByLevel.size() <= level) candidatesByLevel.resize(level + 1);
      return candidatesByLevel[level];
    };
    std::vector<bool> levelOpened;
    // A direct parent of block level n is its own candidate on levels 0 to n. With two parents of
    // levels 0 and 2, level 0 starts with both, and levels 1 and 2 with the second alone. A
    // repeated hash gives a single entry.
    for (std::size_t i = 0; i < directParents.size(); ++i) {
      const int blockLevel = directParentHeaders[i]->BlockLevel(maxBlockLevel_);
      for (int level = 0; level <= blockLevel; ++level) {
        levelMap(static_cast<std::size_t>(level))[directParents[i]] = {directParents[i]};
      }
    }
    // Levels reached by a direct parent count as opened, so parents listed there by headers have
    // to be compared with the candidates already present.
    levelOpened.assign(candidatesByLevel.size(), true);

    QEL_ASSIGN_OR_RETURN(
        auto virtualGenesisChildren,
        dagTopologyManager_->Children(stagingArea, model::VirtualGenesisBlockHash()));
    QEL_ASSIGN_OR_RETURN(
        auto childHeaderList,
        blockHeaderStore_->BlockHeaders(*databaseContext_, stagingArea, virtualGenesisChildren));
    std::vector<std::pair<DomainHash, BlockHeaderPtr>> childHeaders;
    for (std::size_t i = 0; i < virtualGenesisChildren.size(); ++i) {
      childHeaders.emplace_back(virtualGenesisChildren[i], childHeaderList[i]);
    }

    for (const auto& header : directParentHeaders) {
      const auto levels = parentsManager_->Parents(*header);
      for (std::size_t level = 0; level < levels.size(); ++level) {
        // Settled once per header and level, before the loop over parents, so that all parents the
        // opening header lists on that level are taken together. Later headers find the level
        // opened and are compared with them.
        const bool isEmptyLevel = level >= levelOpened.size() || !levelOpened[level];
        if (isEmptyLevel) {
          levelMap(level);
          if (levelOpened.size() <= level) levelOpened.resize(level + 1, false);
          levelOpened[level] = true;
        }
        // Taken after levelMap, since resizing the vector can move the maps and would leave an
        // earlier reference dangling.
        candidateMap& candidates = candidatesByLevel[level];
        for (const DomainHash& parent : levels[level]) {
          QEL_ASSIGN_OR_RETURN(
              bool hasReachabilityData,
              reachabilityDataStore_->HasReachabilityData(*databaseContext_, stagingArea, parent));
          bool isInFutureOfVirtualGenesisChildren = false;
          // Without reachability data no query is made; the flag stays false and the parent gets
          // its references from the children's headers.
          if (hasReachabilityData) {
            QEL_ASSIGN_OR_RETURN(
                isInFutureOfVirtualGenesisChildren,
                dagTopologyManager_->IsAnyAncestorOf(stagingArea, virtualGenesisChildren, parent));
          }

          // A parent below the pruning point may be unknown to the
          // reachability index; the virtual genesis children that list it
          // at this level stand for it.
          std::vector<DomainHash> referenceBlocks;
          if (isInFutureOfVirtualGenesisChildren) {
            referenceBlocks.push_back(parent);
          } else {
            for (const auto& [childHash, childHeader] : childHeaders) {
              const auto childParents =
                  parentsManager_->ParentsAtLevel(*childHeader, static_cast<int>(level));
              if (std::find(childParents.begin(), childParents.end(), parent) !=
                  childParents.end()) {
                referenceBlocks.push_back(childHash);
              }
            }
          }

          if (isEmptyLevel) {
            candidates[parent] = std::move(referenceBlocks);
            continue;
          }
          // A parent outside this future can enter a level only through the header that opened it;
          // on an opened level it is passed over.
          if (!isInFutureOfVirtualGenesisChildren) continue;

          std::vector<DomainHash> toRemove;
          bool isAncestorOfAnyCandidate = false;
          // Removals are gathered first because erasing inside the loop would invalidate its
          // iterator. Once the parent is known to be an ancestor of some candidate that query is
          // not repeated, but the loop goes on, as later candidates may still have to be removed.
          for (const auto& [candidate, candidateReferences] : candidates) {
            QEL_ASSIGN_OR_RETURN(
                bool candidateBelow,
                dagTopologyManager_->IsAnyAncestorOf(stagingArea, candidateReferences, parent));
            if (candidateBelow) {
              toRemove.push_back(candidate);
              continue;
            }
            if (!isAncestorOfAnyCandidate) {
              QEL_ASSIGN_OR_RETURN(
                  isAncestorOfAnyCandidate,
                  dagTopologyManager_->IsAncestorOfAny(stagingArea, parent, candidateReferences));
            }
          }
          for (const DomainHash& removed : toRemove) candidates.erase(removed);
          // A parent that displaced a candidate takes its place even if it is also an ancestor of
          // another one. If it displaced none, it joins only when it is an ancestor of none: an
          // unrelated parent is added beside the rest, an older one is dropped.
          if (!isAncestorOfAnyCandidate || !toRemove.empty()) {
            candidates[parent] = std::move(referenceBlocks);
          }
        }
      }
    }

    std::vector<BlockLevelParents> parents;
    for (std::size_t level = 0; level < candidatesByLevel.size(); ++level) {
      const candidateMap& candidates = candidatesByLevel[level];
      // Ends the list instead of skipping a level, so everything above is left out too: candidates
      // {P}, {P}, {genesis}, {genesis} give two levels. Level 0 is exempt, so a block directly on
      // genesis still lists its parent.
      if (level > 0 && candidates.size() == 1 && candidates.contains(genesisHash_)) break;
      BlockLevelParents levelParents;
      levelParents.reserve(candidates.size());
      // The map has no defined order, so callers cannot rely on the order of hashes within a
      // level.
      for (const auto& entry : candidates) levelParents.push_back(entry.first);
      parents.push_back(std::move(levelParents));
    }
    return parents;
  }

 private:
  std::shared_ptr<model::DBReader> databaseContext_;
  std::shared_ptr<model::BlockHeaderStore> blockHeaderStore_;
  std::shared_ptr<model::DAGTopologyManager> dagTopologyManager_;
  std::shared_ptr<model::ParentsManager> parentsManager_;
  std::shared_ptr<model::ReachabilityDataStore> reachabilityDataStore_;
  std::shared_ptr<model::PruningStore> pruningStore_;
  DomainHash genesisHash_;
  int maxBlockLevel_;
};

}  // namespace

std::unique_ptr<model::BlockParentBuilder> New(
    std::shared_ptr<model::DBReader> databaseContext,
    std::shared_ptr<model::BlockHeaderStore> blockHeaderStore,
    std::shared_ptr<model::DAGTopologyManager> dagTopologyManager,
    std::shared_ptr<model::ParentsManager> parentsManager,
    std::shared_ptr<model::ReachabilityDataStore> reachabilityDataStore,
    std::shared_ptr<model::PruningStore> pruningStore, const DomainHash& genesisHash,
    int maxBlockLevel) {
  return std::make_unique<blockParentBuilder>(
      std::move(databaseContext), std::move(blockHeaderStore), std::move(dagTopologyManager),
      std::move(parentsManager), std::move(reachabilityDataStore), std::move(pruningStore),
      genesisHash, maxBlockLevel);
}

}  // namespace domain::consensus::processes::blockparentbuilder
