/*
 * Answers which parents a header has at each block level, filling levels the header leaves out
 * with the genesis. The full listing is built from the single-level lookup, so both follow the
 * same rule.
 */
#include "domain/consensus/processes/parentsmanager/parentsmanager.h"

#include <vector>

namespace domain::consensus::processes::parentsmanager {

namespace {

using model::BlockLevelParents;
using model::externalapi::BlockHeader;
using model::externalapi::DomainHash;

class parentsManager final : public model::ParentsManager {
 public:
  parentsManager(const DomainHash& genesisHash, int maxBlockLevel)
      : genesisHash_(genesisHash), maxBlockLevel_(maxBlockLevel) {}

  std::vector<BlockLevelParents> Parents(const BlockHeader& header) const override {
    std::vector<BlockLevelParents> parents;
    // Levels run from 0 to the maximum inclusive, hence one more entry than the maximum.
    parents.reserve(static_cast<std::size_t>(maxBlockLevel_) + 1);
    for (int level = 0; level <= maxBlockLevel_; ++level) {
      parents.push_back(ParentsAtLevel(header, level));
    }
    return parents;
  }

  // Headers list only the levels up to their highest non-trivial one; every
  // level above reads as the genesis, the root of every level.
  BlockLevelParents ParentsAtLevel(const BlockHeader& header, int level) const override {
    BlockLevelParents parentsAtLevel;
    const auto& levels = header.Parents();
    // A level outside the listed range, negative ones included, leaves the set empty instead of
    // failing.
    if (level >= 0 && static_cast<std::size_t>(level) < levels.size()) {
      parentsAtLevel = levels[static_cast<std::size_t>(level)];
    }
    // With two listed levels, level 2 yields just the genesis. A header without direct parents
    // keeps the empty set, so it never gains a parent.
    if (parentsAtLevel.empty() && !header.DirectParents().empty()) {
      return BlockLevelParents(std::vector<DomainHash>{genesisHash_});
    }
    return parentsAtLevel;
  }

 private:
  DomainHash genesisHash_;
  int maxBlockLevel_;
};

}  // namespace

std::unique_ptr<model::ParentsManager> New(const DomainHash& genesisHash, int maxBlockLevel) {
  return std::make_unique<parentsManager>(genesisHash, maxBlockLevel);
}

}  // namespace domain::consensus::processes::parentsmanager
