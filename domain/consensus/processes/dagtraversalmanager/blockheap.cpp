/*
 * Keeps blocks in a binary heap ordered by the GHOSTDAG manager, with the least or the greatest on
 * top depending on the direction. Push reads a block's GHOSTDAG data once and stores it beside the
 * hash, so later comparisons need no store access. The children of entry i sit at 2i+1 and 2i+2;
 * up restores the order after a push and down after a pop.
 */
#include "domain/consensus/processes/dagtraversalmanager/blockheap.h"

#include <utility>
#include <vector>

namespace domain::consensus::processes::dagtraversalmanager {

namespace {

using model::DomainHash;
using model::externalapi::BlockGHOSTDAGDataHashPair;
using util::errors::Result;

// An array-based binary heap. The sift rules are fixed (ties go to the left
// child) so that equal entries pushed twice leave in the same order on
// every node.
class blockHeap final : public model::BlockHeap {
 public:
  blockHeap(heapDirection direction, const model::GHOSTDAGManager& ghostdagManager,
            model::GHOSTDAGDataStore& ghostdagStore, model::DBReader& dbContext,
            model::StagingArea& stagingArea)
      : direction_(direction),
        ghostdagManager_(ghostdagManager),
        ghostdagStore_(ghostdagStore),
        dbContext_(dbContext),
        stagingArea_(stagingArea) {}

  int Len() const override { return static_cast<int>(slice_.size()); }

  DomainHash Pop() override {
    QEL_CHECK(!slice_.empty(), "Pop called on an empty block heap");
    const size_t last = slice_.size() - 1;
    // Moves the top to the back and sifts within the first `last` entries only, so it stays there
    // to be taken. In an up heap [1, 3, 2] becomes [2, 3, 1], and 1 leaves.
    std::swap(slice_[0], slice_[last]);
    down(0, last);
    DomainHash top = slice_.back().Hash;
    slice_.pop_back();
    return top;
  }

  Result<void> Push(const DomainHash& blockHash) override {
    // Read before the heap is touched, so a failed read leaves it unchanged. A block pushed twice
    // is held twice.
    QEL_ASSIGN_OR_RETURN(auto data, ghostdagStore_.Get(dbContext_, stagingArea_, blockHash, false));
    slice_.push_back(BlockGHOSTDAGDataHashPair{blockHash, std::move(data)});
    up(slice_.size() - 1);
    return util::errors::Ok();
  }

  Result<void> PushSlice(const std::vector<DomainHash>& blockHashes) override {
    // Stops at the first error, with the hashes before it already in the heap.
    for (const auto& hash : blockHashes) QEL_RETURN_IF_ERROR(Push(hash));
    return util::errors::Ok();
  }

  // Empties the heap: the hashes come out in popping order, top first.
  std::vector<DomainHash> ToSlice() override {
    std::vector<DomainHash> hashes;
    hashes.reserve(slice_.size());
    while (!slice_.empty()) hashes.push_back(Pop());
    return hashes;
  }

 private:
  // Whether entry i belongs nearer the top than entry j.
  bool less(size_t i, size_t j) const {
    const auto& a = slice_[i];
    const auto& b = slice_[j];
    const bool aBeforeB = ghostdagManager_.Less(a.Hash, *a.GHOSTDAGData, b.Hash, *b.GHOSTDAGData);
    return direction_ == heapDirection::kUp ? aBeforeB : !aBeforeB;
  }

  // Lifts entry j until its parent is no longer behind it; entry 4, for example, is compared with
  // entry 1, then with entry 0.
  void up(size_t j) {
    while (j > 0) {
      const size_t parent = (j - 1) / 2;
      if (!less(j, parent)) break;
      std::swap(slice_[parent], slice_[j]);
      j = parent;
    }
  }

  // Sinks entry i among the first n entries. It must trade places with the child that belongs
  // nearer the top, or that child would end up below its sibling.
  void down(size_t i, size_t n) {
    while (true) {
      const size_t left = 2 * i + 1;
      if (left >= n) break;
      size_t child = left;
      const size_t right = left + 1;
      if (right < n && less(right, left)) child = right;
      if (!less(child, i)) break;
      std::swap(slice_[i], slice_[child]);
      i = child;
    }
  }

  heapDirection direction_;
  const model::GHOSTDAGManager& ghostdagManager_;
  model::GHOSTDAGDataStore& ghostdagStore_;
  model::DBReader& dbContext_;
  model::StagingArea& stagingArea_;
  std::vector<BlockGHOSTDAGDataHashPair> slice_;
};

}  // namespace

std::unique_ptr<model::BlockHeap> newBlockHeap(heapDirection direction,
                                               const model::GHOSTDAGManager& ghostdagManager,
                                               model::GHOSTDAGDataStore& ghostdagStore,
                                               model::DBReader& dbContext,
                                               model::StagingArea& stagingArea) {
  return std::make_unique<blockHeap>(direction, ghostdagManager, ghostdagStore, dbContext,
                                     stagingArea);
}

}  // namespace domain::consensus::processes::dagtraversalmanager
