/*
 * Carries the result of colouring one block: its score and work, its selected parent, and its
 * merge set split into blues and reds. Everything is passed in at construction and there are no
 * setters, so a pointer to const can be handed around without copying the lists. Most accessors
 * return references into the object, so a caller must hold the pointer for as long as it uses
 * them.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "domain/consensus/model/externalapi/blocklevelparents.h"
#include "domain/consensus/model/externalapi/hash.h"
#include "util/bigint/bigint.h"

namespace domain::consensus::model::externalapi {

// A block's GHOSTDAG colouring. Immutable once made and shared by reference.
class BlockGHOSTDAGData {
 public:
  // Stores the arguments as given without checking them against each other, so the caller must
  // keep the keys of bluesAnticoneSizes in line with mergeSetBlues. selectedParent is copied,
  // since moving a 32-byte array saves nothing.
  BlockGHOSTDAGData(std::uint64_t blueScore, util::bigint::BigInt blueWork,
                    std::optional<DomainHash> selectedParent, std::vector<DomainHash> mergeSetBlues,
                    std::vector<DomainHash> mergeSetReds,
                    std::unordered_map<DomainHash, KType> bluesAnticoneSizes)
      : blueScore_(blueScore),
        blueWork_(std::move(blueWork)),
        selectedParent_(selectedParent),
        mergeSetBlues_(std::move(mergeSetBlues)),
        mergeSetReds_(std::move(mergeSetReds)),
        bluesAnticoneSizes_(std::move(bluesAnticoneSizes)) {}

  std::uint64_t BlueScore() const { return blueScore_; }
  const util::bigint::BigInt& BlueWork() const { return blueWork_; }
  // Absent for a block without a selected parent.
  const std::optional<DomainHash>& SelectedParent() const { return selectedParent_; }
  const std::vector<DomainHash>& MergeSetBlues() const { return mergeSetBlues_; }
  const std::vector<DomainHash>& MergeSetReds() const { return mergeSetReds_; }
  // The anticone size of each blue block of the merge set.
  const std::unordered_map<DomainHash, KType>& BluesAnticoneSizes() const {
    return bluesAnticoneSizes_;
  }

 private:
  std::uint64_t blueScore_;
  util::bigint::BigInt blueWork_;
  std::optional<DomainHash> selectedParent_;
  std::vector<DomainHash> mergeSetBlues_;
  std::vector<DomainHash> mergeSetReds_;
  // Iteration order is unspecified; a result that must be the same on every node cannot depend on
  // it.
  std::unordered_map<DomainHash, KType> bluesAnticoneSizes_;
};

using BlockGHOSTDAGDataPtr = std::shared_ptr<const BlockGHOSTDAGData>;

// Moves the number and the containers on to the constructor, so a caller that passes temporaries
// pays for no element copies.
inline BlockGHOSTDAGDataPtr NewBlockGHOSTDAGData(
    std::uint64_t blueScore, util::bigint::BigInt blueWork,
    std::optional<DomainHash> selectedParent, std::vector<DomainHash> mergeSetBlues,
    std::vector<DomainHash> mergeSetReds,
    std::unordered_map<DomainHash, KType> bluesAnticoneSizes) {
  return std::make_shared<const BlockGHOSTDAGData>(
      blueScore, std::move(blueWork), selectedParent, std::move(mergeSetBlues),
      std::move(mergeSetReds), std::move(bluesAnticoneSizes));
}

// Pairs the data with the block it belongs to, because BlockGHOSTDAGData does not hold its own
// block's hash. GHOSTDAGData is null until set.
struct BlockGHOSTDAGDataHashPair {
  DomainHash Hash;
  BlockGHOSTDAGDataPtr GHOSTDAGData;
};

}  // namespace domain::consensus::model::externalapi
