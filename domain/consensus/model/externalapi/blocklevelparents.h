#pragma once

#include <cstdint>
#include <vector>

#include "domain/consensus/model/externalapi/hash.h"

namespace domain::consensus::model::externalapi {

// The type of the GHOSTDAG parameter K and of anticone sizes.
using KType = std::uint8_t;

// The parent hashes of one block level; level 0 holds the direct parents.
//
// Equality is deliberately not operator==: two levels are Equal when every
// hash of this level is found in the other one (same length, order free, one
// direction only), which is not what a vector comparison does.
class BlockLevelParents : public std::vector<DomainHash> {
 public:
  using std::vector<DomainHash>::vector;
  BlockLevelParents() = default;
  explicit BlockLevelParents(std::vector<DomainHash> hashes)
      : std::vector<DomainHash>(std::move(hashes)) {}

  bool Contains(const DomainHash& hash) const;
  bool Equal(const BlockLevelParents& other) const;
  BlockLevelParents Clone() const { return *this; }

  bool operator==(const BlockLevelParents&) const = delete;
};

// Same number of levels, and each level Equal to the level at the same index.
bool ParentsEqual(const std::vector<BlockLevelParents>& a, const std::vector<BlockLevelParents>& b);
std::vector<BlockLevelParents> CloneParents(const std::vector<BlockLevelParents>& parents);

// Block hashes used to find a common point with a peer.
using BlockLocator = std::vector<DomainHash>;

}  // namespace domain::consensus::model::externalapi
