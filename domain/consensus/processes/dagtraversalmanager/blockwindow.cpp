#include "domain/consensus/processes/dagtraversalmanager/blockwindow.h"

#include <memory>
#include <optional>
#include <utility>

#include "domain/consensus/database/database.h"

namespace domain::consensus::processes::dagtraversalmanager {

namespace {

using model::BlockWindowEntry;
using model::DomainHash;
using model::StagingArea;
using model::externalapi::BlockGHOSTDAGDataPtr;
using util::errors::Result;

// A min-heap of at most `capacity` blocks: once full, a block enters only by
// pushing out the least one, so the heap ends as the greatest blocks offered.
// The sift rules are those of the block heaps (ties to the left child): every
// node builds the same array from the same pushes.
class sizedUpBlockHeap {
 public:
  sizedUpBlockHeap(const windowSources& sources, StagingArea& stagingArea, std::size_t capacity)
      : sources_(sources), stagingArea_(stagingArea), capacity_(capacity) {
    slice_.reserve(capacity);
  }

  // A heap over a copy of a cached slice, which already is a valid heap.
  sizedUpBlockHeap(const windowSources& sources, StagingArea& stagingArea, std::size_t capacity,
                   const std::vector<BlockWindowEntry>& slice)
      : sources_(sources), stagingArea_(stagingArea), capacity_(capacity) {
    QEL_CHECK(slice.size() <= capacity, "a cached window of %d blocks exceeds its size %d",
              slice.size(), capacity);
    slice_.reserve(capacity);
    slice_.insert(slice_.end(), slice.begin(), slice.end());
  }

  std::size_t len() const { return slice_.size(); }

  // Whether the block entered the heap. Reads its GHOSTDAG data (regular
  // form) first.
  Result<bool> tryPush(const DomainHash& blockHash) {
    QEL_ASSIGN_OR_RETURN(
        auto data, sources_.ghostdagStore.Get(sources_.dbContext, stagingArea_, blockHash, false));
    return tryPushWithGHOSTDAGData(blockHash, std::move(data));
  }

  // A block that enters takes its header's time and bits along, so that the
  // window's users read no headers; one that stays out is not read.
  Result<bool> tryPushWithGHOSTDAGData(const DomainHash& blockHash, BlockGHOSTDAGDataPtr data) {
    if (capacity_ == 0) return false;
    const bool full = slice_.size() == capacity_;
    if (full) {
      const auto& least = slice_.front();
      if (sources_.ghostdagManager.Less(blockHash, *data, least.Hash, *least.GHOSTDAGData)) {
        return false;
      }
    }
    QEL_ASSIGN_OR_RETURN(
        auto header, sources_.headerStore.BlockHeader(sources_.dbContext, stagingArea_, blockHash));
    if (full) pop();
    slice_.push_back(
        BlockWindowEntry{blockHash, std::move(data), header->TimeInMilliseconds(), header->Bits()});
    up(slice_.size() - 1);
    return true;
  }

  const std::vector<BlockWindowEntry>& slice() const { return slice_; }
  std::vector<BlockWindowEntry> takeSlice() && { return std::move(slice_); }

 private:
  void pop() {
    const std::size_t last = slice_.size() - 1;
    std::swap(slice_[0], slice_[last]);
    down(0, last);
    slice_.pop_back();
  }

  bool less(std::size_t i, std::size_t j) const {
    const auto& a = slice_[i];
    const auto& b = slice_[j];
    return sources_.ghostdagManager.Less(a.Hash, *a.GHOSTDAGData, b.Hash, *b.GHOSTDAGData);
  }

  void up(std::size_t j) {
    while (j > 0) {
      const std::size_t parent = (j - 1) / 2;
      if (!less(j, parent)) break;
      std::swap(slice_[parent], slice_[j]);
      j = parent;
    }
  }

  void down(std::size_t i, std::size_t n) {
    while (true) {
      const std::size_t left = 2 * i + 1;
      if (left >= n) break;
      std::size_t child = left;
      const std::size_t right = left + 1;
      if (right < n && less(right, left)) child = right;
      if (!less(child, i)) break;
      std::swap(slice_[i], slice_[child]);
      i = child;
    }
  }

  const windowSources& sources_;
  StagingArea& stagingArea_;
  std::size_t capacity_;
  std::vector<BlockWindowEntry> slice_;
};

class windowBuilder {
 public:
  windowBuilder(const windowSources& sources, StagingArea& stagingArea, std::size_t windowSize)
      : sources_(sources), stagingArea_(stagingArea), windowSize_(windowSize) {}

  Result<sizedUpBlockHeap> compute(const DomainHash& highHash) {
    sizedUpBlockHeap heap(sources_, stagingArea_, windowSize_);
    if (highHash == sources_.genesisHash || windowSize_ == 0) return heap;

    QEL_ASSIGN_OR_RETURN(auto highData, data(highHash));
    QEL_ASSIGN_OR_RETURN(bool highIsTrusted, hasTrustedWindow(highHash));
    if (!highIsTrusted && highData->SelectedParent()) {
      const DomainHash selectedParent = *highData->SelectedParent();
      auto cached = sources_.windowHeapSliceStore.Get(stagingArea_, selectedParent,
                                                      static_cast<std::int64_t>(windowSize_));
      if (cached.has_value()) {
        sizedUpBlockHeap fromParent(sources_, stagingArea_, windowSize_, **cached);
        if (!endsTheWalk(selectedParent)) {
          QEL_ASSIGN_OR_RETURN(auto selectedParentData, data(selectedParent));
          QEL_RETURN_IF_ERROR(
              pushMergeSet(fromParent, *highData, selectedParent, std::move(selectedParentData)));
        }
        return fromParent;
      }
      if (!database::IsNotFoundError(cached.error())) return cached.error();
    }

    DomainHash current = highHash;
    BlockGHOSTDAGDataPtr currentData = std::move(highData);
    bool currentIsTrusted = highIsTrusted;
    while (true) {
      if (!currentData->SelectedParent() ||
          *currentData->SelectedParent() == sources_.genesisHash) {
        break;
      }
      // Before the virtual genesis check: a block taken over with trusted
      // data has the virtual genesis in place of its pruned selected parent,
      // and its window is the trusted one.
      if (currentIsTrusted) {
        QEL_RETURN_IF_ERROR(pushTrustedWindow(heap, current));
        break;
      }
      if (*currentData->SelectedParent() == model::VirtualGenesisBlockHash()) break;
      const DomainHash selectedParent = *currentData->SelectedParent();
      QEL_ASSIGN_OR_RETURN(auto selectedParentData, data(selectedParent));
      QEL_ASSIGN_OR_RETURN(bool done,
                           pushMergeSet(heap, *currentData, selectedParent, selectedParentData));
      if (done) break;
      current = selectedParent;
      currentData = std::move(selectedParentData);
      QEL_ASSIGN_OR_RETURN(currentIsTrusted, hasTrustedWindow(current));
    }
    return heap;
  }

 private:
  // The walk never goes below the genesis, nor below the virtual genesis,
  // which has no header and so can never enter a window: a chain that ends
  // there without a trusted window stops as it would at the genesis.
  bool endsTheWalk(const DomainHash& selectedParent) const {
    return selectedParent == sources_.genesisHash ||
           selectedParent == model::VirtualGenesisBlockHash();
  }

  Result<BlockGHOSTDAGDataPtr> data(const DomainHash& blockHash) {
    return sources_.ghostdagStore.Get(sources_.dbContext, stagingArea_, blockHash, false);
  }

  Result<bool> hasTrustedWindow(const DomainHash& blockHash) {
    auto first =
        sources_.daaWindowStore.DAAWindowBlock(sources_.dbContext, stagingArea_, blockHash, 0);
    if (first.has_value()) return true;
    if (database::IsNotFoundError(first.error())) return false;
    return first.error();
  }

  // Every entry is offered: a trusted window is stored in no useful order.
  Result<void> pushTrustedWindow(sizedUpBlockHeap& heap, const DomainHash& blockHash) {
    for (std::uint64_t index = 0;; ++index) {
      auto entry = sources_.daaWindowStore.DAAWindowBlock(sources_.dbContext, stagingArea_,
                                                          blockHash, index);
      if (!entry.has_value()) {
        if (database::IsNotFoundError(entry.error())) return util::errors::Ok();
        return entry.error();
      }
      QEL_RETURN_IF_ERROR(heap.tryPushWithGHOSTDAGData(entry->Hash, entry->GHOSTDAGData));
    }
  }

  // Whether the walk is done: once the selected parent stays out, every
  // block further down orders before it and would stay out too. The blues
  // are kept in ascending order and so are the reds, so each list is offered
  // from its greatest and given up at its first refusal.
  Result<bool> pushMergeSet(sizedUpBlockHeap& heap, const model::BlockGHOSTDAGData& blockData,
                            const DomainHash& selectedParent,
                            BlockGHOSTDAGDataPtr selectedParentData) {
    QEL_ASSIGN_OR_RETURN(
        bool added, heap.tryPushWithGHOSTDAGData(selectedParent, std::move(selectedParentData)));
    if (!added) return true;
    const auto& blues = blockData.MergeSetBlues();
    for (std::size_t i = blues.size(); i > 1; --i) {
      QEL_ASSIGN_OR_RETURN(added, heap.tryPush(blues[i - 1]));
      if (!added) break;
    }
    const auto& reds = blockData.MergeSetReds();
    for (std::size_t i = reds.size(); i > 0; --i) {
      QEL_ASSIGN_OR_RETURN(added, heap.tryPush(reds[i - 1]));
      if (!added) break;
    }
    return false;
  }

  const windowSources& sources_;
  StagingArea& stagingArea_;
  std::size_t windowSize_;
};

}  // namespace

std::vector<DomainHash> HashesOf(const std::vector<BlockWindowEntry>& slice) {
  std::vector<DomainHash> hashes;
  hashes.reserve(slice.size());
  for (const auto& entry : slice) hashes.push_back(entry.Hash);
  return hashes;
}

Result<model::BlockWindowHeapSlice> blockWindow(const windowSources& sources,
                                                StagingArea& stagingArea,
                                                const DomainHash& highHash, int windowSize) {
  QEL_CHECK(windowSize >= 0, "negative window size %d", windowSize);
  const bool isVirtual = highHash == model::VirtualBlockHash();
  // The virtual's parents change without its hash changing, so a slice kept
  // for it would go stale.
  if (!isVirtual) {
    auto cached = sources.windowHeapSliceStore.Get(stagingArea, highHash, windowSize);
    if (cached.has_value()) return *cached;
    if (!database::IsNotFoundError(cached.error())) return cached.error();
  }
  windowBuilder builder(sources, stagingArea, static_cast<std::size_t>(windowSize));
  QEL_ASSIGN_OR_RETURN(auto heap, builder.compute(highHash));
  model::BlockWindowHeapSlice slice =
      std::make_shared<const std::vector<BlockWindowEntry>>(std::move(heap).takeSlice());
  if (!isVirtual) sources.windowHeapSliceStore.Stage(stagingArea, highHash, windowSize, slice);
  return slice;
}

}  // namespace domain::consensus::processes::dagtraversalmanager
