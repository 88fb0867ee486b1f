#include "domain/consensus/processes/ghostdagmanager/ghostdagmanager.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "util/difficulty/difficulty.h"

namespace domain::consensus::processes::ghostdagmanager {

namespace {

using model::BlockGHOSTDAGData;
using model::BlockGHOSTDAGDataPtr;
using model::DomainHash;
using model::StagingArea;
using model::externalapi::KType;
using util::bigint::BigInt;
using util::errors::Error;
using util::errors::Result;
using util::errors::SourceLocation;

using anticoneSizes = std::unordered_map<DomainHash, KType>;

// The data of the block being coloured, filled in step by step. The colouring
// of every candidate sees it as it stands after the candidates before.
struct blockGHOSTDAGData {
  std::optional<DomainHash> selectedParent;
  std::vector<DomainHash> mergeSetBlues;
  std::vector<DomainHash> mergeSetReds;
  anticoneSizes bluesAnticoneSizes;
};

// What the anticone-size walk and the chain walk look at: either the block
// being coloured (no hash, working data) or a stored block.
struct contextView {
  const std::optional<DomainHash>& selectedParent;
  const std::vector<DomainHash>& mergeSetBlues;
  const anticoneSizes& bluesAnticoneSizes;

  static contextView of(const blockGHOSTDAGData& d) {
    return {d.selectedParent, d.mergeSetBlues, d.bluesAnticoneSizes};
  }
  static contextView of(const BlockGHOSTDAGData& d) {
    return {d.SelectedParent(), d.MergeSetBlues(), d.BluesAnticoneSizes()};
  }
};

bool lessByData(const DomainHash& a, const BlockGHOSTDAGData& dataA, const DomainHash& b,
                const BlockGHOSTDAGData& dataB) {
  const auto order = dataA.BlueWork() <=> dataB.BlueWork();
  if (order != 0) return order < 0;
  return a.Less(b);
}

class ghostdagManager final : public model::GHOSTDAGManager {
 public:
  ghostdagManager(std::shared_ptr<model::DBReader> databaseContext,
                  std::shared_ptr<model::DAGTopologyManager> dagTopologyManager,
                  std::shared_ptr<model::GHOSTDAGDataStore> ghostdagDataStore,
                  std::shared_ptr<model::BlockHeaderStore> headerStore, KType k,
                  DomainHash genesisHash)
      : databaseContext_(std::move(databaseContext)),
        dagTopologyManager_(std::move(dagTopologyManager)),
        ghostdagDataStore_(std::move(ghostdagDataStore)),
        headerStore_(std::move(headerStore)),
        k_(k),
        genesisHash_(genesisHash) {}

  Result<DomainHash> ChooseSelectedParent(StagingArea& stagingArea,
                                          const std::vector<DomainHash>& blockHashes) override {
    QEL_CHECK(!blockHashes.empty(), "ChooseSelectedParent called without blocks");
    DomainHash selected = blockHashes.front();
    QEL_ASSIGN_OR_RETURN(BlockGHOSTDAGDataPtr selectedData, data(stagingArea, selected));
    for (const auto& hash : blockHashes) {
      QEL_ASSIGN_OR_RETURN(BlockGHOSTDAGDataPtr hashData, data(stagingArea, hash));
      if (lessByData(selected, *selectedData, hash, *hashData)) {
        selected = hash;
        selectedData = std::move(hashData);
      }
    }
    return selected;
  }

  Result<void> GHOSTDAG(StagingArea& stagingArea, const DomainHash& blockHash) override {
    blockGHOSTDAGData newBlockData;
    newBlockData.bluesAnticoneSizes.reserve(static_cast<size_t>(k_) + 1);
    QEL_ASSIGN_OR_RETURN(auto parents, dagTopologyManager_->Parents(stagingArea, blockHash));
    if (!parents.empty()) {
      QEL_ASSIGN_OR_RETURN(DomainHash selectedParent, ChooseSelectedParent(stagingArea, parents));
      newBlockData.selectedParent = selectedParent;
      newBlockData.mergeSetBlues.push_back(selectedParent);
      newBlockData.bluesAnticoneSizes[selectedParent] = 0;
    }

    QEL_ASSIGN_OR_RETURN(auto candidates, mergeSetWithoutSelectedParent(
                                              stagingArea, newBlockData.selectedParent, parents));
    for (const auto& candidate : candidates) {
      KType candidateAnticoneSize = 0;
      anticoneSizes candidateBluesAnticoneSizes;
      QEL_ASSIGN_OR_RETURN(bool isBlue,
                           checkBlueCandidate(stagingArea, newBlockData, candidate,
                                              candidateAnticoneSize, candidateBluesAnticoneSizes));
      if (!isBlue) {
        newBlockData.mergeSetReds.push_back(candidate);
        continue;
      }
      newBlockData.mergeSetBlues.push_back(candidate);
      newBlockData.bluesAnticoneSizes[candidate] = candidateAnticoneSize;
      for (const auto& [blue, size] : candidateBluesAnticoneSizes) {
        newBlockData.bluesAnticoneSizes[blue] = static_cast<KType>(size + 1);
      }
    }

    std::uint64_t blueScore = 0;
    BigInt blueWork;
    if (newBlockData.selectedParent) {
      QEL_ASSIGN_OR_RETURN(auto selectedParentData,
                           data(stagingArea, *newBlockData.selectedParent));
      blueScore = selectedParentData->BlueScore() + newBlockData.mergeSetBlues.size();
      blueWork = selectedParentData->BlueWork();
      for (const auto& blue : newBlockData.mergeSetBlues) {
        // The virtual genesis has no header and does no work.
        if (blue == model::VirtualGenesisBlockHash()) continue;
        QEL_ASSIGN_OR_RETURN(auto header,
                             headerStore_->BlockHeader(*databaseContext_, stagingArea, blue));
        blueWork += util::difficulty::CalcWork(header->Bits());
      }
    }

    ghostdagDataStore_->Stage(
        stagingArea, blockHash,
        model::externalapi::NewBlockGHOSTDAGData(
            blueScore, std::move(blueWork), newBlockData.selectedParent,
            std::move(newBlockData.mergeSetBlues), std::move(newBlockData.mergeSetReds),
            std::move(newBlockData.bluesAnticoneSizes)),
        false);
    return util::errors::Ok();
  }

  Result<std::vector<DomainHash>> GetSortedMergeSet(StagingArea& stagingArea,
                                                    const DomainHash& current) override {
    QEL_ASSIGN_OR_RETURN(auto currentData, data(stagingArea, current));
    const auto& blues = currentData->MergeSetBlues();
    const auto& reds = currentData->MergeSetReds();
    std::vector<DomainHash> sorted;
    if (blues.empty()) return sorted;
    sorted.reserve(blues.size() + reds.size());
    sorted.push_back(blues.front());

    // Both lists are already ascending; merge them.
    size_t i = 1;
    size_t j = 0;
    while (i < blues.size() && j < reds.size()) {
      QEL_ASSIGN_OR_RETURN(auto blueData, data(stagingArea, blues[i]));
      QEL_ASSIGN_OR_RETURN(auto redData, data(stagingArea, reds[j]));
      if (lessByData(blues[i], *blueData, reds[j], *redData)) {
        sorted.push_back(blues[i++]);
      } else {
        sorted.push_back(reds[j++]);
      }
    }
    sorted.insert(sorted.end(), blues.begin() + static_cast<std::ptrdiff_t>(i), blues.end());
    sorted.insert(sorted.end(), reds.begin() + static_cast<std::ptrdiff_t>(j), reds.end());
    return sorted;
  }

  bool Less(const DomainHash& blockHashA, const BlockGHOSTDAGData& ghostdagDataA,
            const DomainHash& blockHashB, const BlockGHOSTDAGData& ghostdagDataB) const override {
    return lessByData(blockHashA, ghostdagDataA, blockHashB, ghostdagDataB);
  }

 private:
  Result<BlockGHOSTDAGDataPtr> data(StagingArea& stagingArea, const DomainHash& blockHash,
                                    bool isTrustedData = false) {
    return ghostdagDataStore_->Get(*databaseContext_, stagingArea, blockHash, isTrustedData);
  }

  // Every block of the new block's past that is neither the selected parent
  // nor in its past, ascending by GHOSTDAG order. The walk stops at the first
  // block of each path that lies in the selected parent's past.
  Result<std::vector<DomainHash>> mergeSetWithoutSelectedParent(
      StagingArea& stagingArea, const std::optional<DomainHash>& selectedParent,
      const std::vector<DomainHash>& parents) {
    std::unordered_set<DomainHash> members;
    members.reserve(k_);
    std::vector<DomainHash> list;
    list.reserve(k_);
    std::unordered_set<DomainHash> selectedParentPast;
    std::deque<DomainHash> queue;

    for (const auto& parent : parents) {
      if (parent == selectedParent) continue;
      // A repeated parent is one member.
      if (!members.insert(parent).second) continue;
      list.push_back(parent);
      queue.push_back(parent);
    }
    while (!queue.empty()) {
      const DomainHash current = queue.front();
      queue.pop_front();
      QEL_ASSIGN_OR_RETURN(auto currentParents, dagTopologyManager_->Parents(stagingArea, current));
      for (const auto& parent : currentParents) {
        if (members.contains(parent) || selectedParentPast.contains(parent)) continue;
        QEL_ASSIGN_OR_RETURN(
            bool inPast, dagTopologyManager_->IsAncestorOf(stagingArea, parent, *selectedParent));
        if (inPast) {
          selectedParentPast.insert(parent);
          continue;
        }
        members.insert(parent);
        list.push_back(parent);
        queue.push_back(parent);
      }
    }

    // The order is total, so reading every member's data once before the sort
    // gives the same order as reading it inside each comparison.
    std::vector<std::pair<DomainHash, BlockGHOSTDAGDataPtr>> withData;
    withData.reserve(list.size());
    for (const auto& member : list) {
      QEL_ASSIGN_OR_RETURN(auto memberData, data(stagingArea, member));
      withData.emplace_back(member, std::move(memberData));
    }
    std::sort(withData.begin(), withData.end(), [](const auto& a, const auto& b) {
      return lessByData(a.first, *a.second, b.first, *b.second);
    });
    for (size_t i = 0; i < withData.size(); ++i) list[i] = withData[i].first;
    return list;
  }

  // Whether `candidate` may join the blues: walks down the new block's
  // selected chain, counting the blues of each chain block's merge set that
  // are in the candidate's anticone, until a chain block is an ancestor of
  // the candidate (blue) or a count reaches k (red).
  Result<bool> checkBlueCandidate(StagingArea& stagingArea, const blockGHOSTDAGData& newBlockData,
                                  const DomainHash& candidate, KType& candidateAnticoneSize,
                                  anticoneSizes& candidateBluesAnticoneSizes) {
    // Counted in 8 bits like the sizes themselves: at k = 255 this never
    // holds, which is why no network may use that k.
    if (static_cast<KType>(newBlockData.mergeSetBlues.size()) == static_cast<KType>(k_ + 1)) {
      return false;
    }
    candidateBluesAnticoneSizes.reserve(k_);
    candidateAnticoneSize = 0;

    std::optional<DomainHash> chainHash;
    BlockGHOSTDAGDataPtr chainData;  // null while looking at the new block itself
    while (true) {
      const contextView chain =
          chainData ? contextView::of(*chainData) : contextView::of(newBlockData);
      if (chainHash) {
        QEL_ASSIGN_OR_RETURN(bool isAncestor,
                             dagTopologyManager_->IsAncestorOf(stagingArea, *chainHash, candidate));
        // Every blue not yet examined lies in the chain block's past, and so
        // in the candidate's.
        if (isAncestor) return true;
      }
      for (const auto& blue : chain.mergeSetBlues) {
        QEL_ASSIGN_OR_RETURN(bool isAncestor,
                             dagTopologyManager_->IsAncestorOf(stagingArea, blue, candidate));
        if (isAncestor) continue;
        QEL_ASSIGN_OR_RETURN(KType blueAnticoneSize,
                             blueAnticoneSizeOf(stagingArea, blue, newBlockData));
        candidateBluesAnticoneSizes[blue] = blueAnticoneSize;
        candidateAnticoneSize = static_cast<KType>(candidateAnticoneSize + 1);
        if (candidateAnticoneSize > k_) return false;
        if (blueAnticoneSize == k_) return false;
        if (blueAnticoneSize > k_) return Error::New("found blue anticone size larger than k");
      }
      if (!chain.selectedParent) {
        // Only inconsistent stored data ends a selected chain below every
        // ancestor of the candidate: the root is an ancestor of all blocks.
        return Error::Newf(SourceLocation::current(), "block %s has no selected parent",
                           chainHash ? chainHash->String() : std::string("being coloured"));
      }
      const DomainHash next = *chain.selectedParent;
      QEL_ASSIGN_OR_RETURN(chainData, data(stagingArea, next));
      chainHash = next;
    }
  }

  // The anticone size of `blue` among the blues of the new block, found in
  // the nearest anticone-size map down the selected chain that holds it.
  // Below the blocks whose selected parent is the virtual genesis the chain
  // continues in the trusted data that came with them.
  Result<KType> blueAnticoneSizeOf(StagingArea& stagingArea, const DomainHash& blue,
                                   const blockGHOSTDAGData& newBlockData) {
    BlockGHOSTDAGDataPtr current;  // null while looking at the new block itself
    bool isTrustedData = false;
    while (true) {
      const contextView context =
          current ? contextView::of(*current) : contextView::of(newBlockData);
      auto found = context.bluesAnticoneSizes.find(blue);
      if (found != context.bluesAnticoneSizes.end()) return found->second;
      if (!context.selectedParent || *context.selectedParent == genesisHash_) {
        return Error::Newf(SourceLocation::current(),
                           "block %s is not in blue set of the given context", blue.String());
      }
      QEL_ASSIGN_OR_RETURN(auto next, data(stagingArea, *context.selectedParent, isTrustedData));
      if (next->SelectedParent() == model::VirtualGenesisBlockHash()) {
        isTrustedData = true;
        QEL_ASSIGN_OR_RETURN(next, data(stagingArea, model::VirtualGenesisBlockHash(), true));
      }
      current = std::move(next);
    }
  }

  std::shared_ptr<model::DBReader> databaseContext_;
  std::shared_ptr<model::DAGTopologyManager> dagTopologyManager_;
  std::shared_ptr<model::GHOSTDAGDataStore> ghostdagDataStore_;
  std::shared_ptr<model::BlockHeaderStore> headerStore_;
  KType k_;
  DomainHash genesisHash_;
};

}  // namespace

std::unique_ptr<model::GHOSTDAGManager> New(
    std::shared_ptr<model::DBReader> databaseContext,
    std::shared_ptr<model::DAGTopologyManager> dagTopologyManager,
    std::shared_ptr<model::GHOSTDAGDataStore> ghostdagDataStore,
    std::shared_ptr<model::BlockHeaderStore> headerStore, model::externalapi::KType k,
    model::DomainHash genesisHash) {
  return std::make_unique<ghostdagManager>(
      std::move(databaseContext), std::move(dagTopologyManager), std::move(ghostdagDataStore),
      std::move(headerStore), k, genesisHash);
}

}  // namespace domain::consensus::processes::ghostdagmanager
