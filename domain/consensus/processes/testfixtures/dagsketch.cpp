/*
 * Builds small block DAGs from named parent lists, commits each block to a TestConsensus and keeps
 * an in-memory copy that answers ancestry questions by walking parents. Add resolves names to
 * indexes, colours the block in a throwaway area, builds and hashes its header, then stages and
 * commits the real data. The block is recorded in memory only after that commit. The name, hash
 * and node tables share one index per block, its insertion order, and the ancestry walk depends on
 * that numbering.
 */
#include "domain/consensus/processes/testfixtures/dagsketch.h"

#include <algorithm>
#include <deque>

#include "domain/consensus/utils/blockheader/blockheader.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "util/staging/staging.h"

namespace domain::consensus::processes::testfixtures {

using model::externalapi::BlockGHOSTDAGDataPtr;
using model::externalapi::BlockLevelParents;
using util::errors::Error;
using util::errors::Result;

// The reference points into hashes_, which a later Add may reallocate, so copy the hash if it must
// outlive the next block.
const DomainHash& DAGSketch::Hash(const std::string& name) const {
  auto it = byName_.find(name);
  QEL_CHECK(it != byName_.end(), "the sketch has no block %s", name);
  return hashes_[it->second];
}

const std::string& DAGSketch::Name(const DomainHash& hash) const {
  static const std::string virtualGenesis = "virtual-genesis";
  // The virtual genesis has no index in the sketch, yet it is the selected parent of a parentless
  // block, so it gets a name of its own here.
  if (hash == model::VirtualGenesisBlockHash()) return virtualGenesis;
  auto index = indexOf(hash);
  QEL_CHECK(index.has_value(), "the sketch has no block %s", hash.String());
  return names_[*index];
}

BlockGHOSTDAGDataPtr DAGSketch::GHOSTDAGData(const DomainHash& hash) const {
  auto index = indexOf(hash);
  QEL_CHECK(index.has_value(), "the sketch has no block %s", hash.String());
  return nodes_[*index].ghostdag;
}

std::optional<std::size_t> DAGSketch::indexOf(const DomainHash& hash) const {
  auto it = byHash_.find(hash);
  if (it == byHash_.end()) return std::nullopt;
  return it->second;
}

// Blocks are numbered in the order added, which is topological: an ancestor
// of `b` other than `b` has a smaller number, so the walk skips every block
// numbered below `a`.
bool DAGSketch::isAncestorIndex(std::size_t a, std::size_t b) const {
  if (a == b) return true;
  if (a > b) return false;
  if (visited_.size() < nodes_.size()) visited_.resize(nodes_.size(), 0);
  // A new stamp makes all marks of earlier walks stale at once, with no clearing. Stamps start at
  // 1, so the 0 that resize fills in means not visited. These writes happen in a const method, so
  // concurrent queries on one sketch need a lock outside.
  const std::uint64_t stamp = ++stamp_;
  std::deque<std::size_t> queue{b};
  visited_[b] = stamp;
  while (!queue.empty()) {
    const std::size_t current = queue.front();
    queue.pop_front();
    for (std::size_t p : nodes_[current].parents) {
      if (p == a) return true;
      // With g=0, a=1, b=2, c=3, d=4, asking whether a is an ancestor of d queues 2 and 3 from d,
      // then finds 1 among the parents of 2. Asking about c and d ends at d's own parents.
      if (p < a || visited_[p] == stamp) continue;
      visited_[p] = stamp;
      queue.push_back(p);
    }
  }
  return false;
}

bool DAGSketch::IsDAGAncestorOf(const DomainHash& a, const DomainHash& b) const {
  if (a == model::VirtualGenesisBlockHash()) return true;
  if (b == model::VirtualGenesisBlockHash()) return false;
  auto ai = indexOf(a);
  auto bi = indexOf(b);
  QEL_CHECK(ai.has_value() && bi.has_value(), "the oracle is asked about an unknown block");
  return isAncestorIndex(*ai, *bi);
}

// Follows one selected parent at a time, so a merged block that is not on the chain gives false.
// The virtual genesis is compared with `a` before the walk stops there, which makes it a chain
// ancestor of every sketch block. An unknown `b` fails the check in GHOSTDAGData.
bool DAGSketch::IsSelectedChainAncestorOf(const DomainHash& a, const DomainHash& b) const {
  std::optional<DomainHash> current = b;
  while (current.has_value()) {
    if (*current == a) return true;
    if (*current == model::VirtualGenesisBlockHash()) return false;
    current = GHOSTDAGData(*current)->SelectedParent();
  }
  return false;
}

// Stops at the first failing Add and leaves the blocks before it in the sketch. A length of 0 adds
// nothing and returns `from`; prefix "easy" with length 3 adds easy0 to easy2 and returns "easy2".
Result<std::string> DAGSketch::AddChain(const std::string& prefix, const std::string& from,
                                        std::size_t length) {
  std::string previous = from;
  for (std::size_t i = 0; i < length; ++i) {
    std::string name = prefix + std::to_string(i);
    SketchBlock block;
    if (!previous.empty()) block.parents = {previous};
    QEL_RETURN_IF_ERROR(Add(name, block));
    previous = std::move(name);
  }
  return previous;
}

Result<DomainHash> DAGSketch::Add(const std::string& name, const SketchBlock& block) {
  if (byName_.contains(name)) {
    return Error::New(util::errors::Sprintf("block %s is already in the sketch", name));
  }
  node added;
  added.level = block.level;
  added.bits = block.bits;
  std::vector<DomainHash> parentHashes;
  // Chosen so that a block without parents gets -1000 + 1000 = 0 as its default time.
  std::int64_t latestParentTime = -1000;
  for (const std::string& parentName : block.parents) {
    auto it = byName_.find(parentName);
    if (it == byName_.end()) {
      return Error::New(util::errors::Sprintf("unknown parent %s of block %s", parentName, name));
    }
    // A parent named twice counts once, in the place of its first mention, in the header as well
    // as in the relations.
    if (std::find(added.parents.begin(), added.parents.end(), it->second) != added.parents.end()) {
      continue;
    }
    added.parents.push_back(it->second);
    parentHashes.push_back(hashes_[it->second]);
    latestParentTime = std::max(latestParentTime, nodes_[it->second].timeInMilliseconds);
  }
  added.timeInMilliseconds = block.timeInMilliseconds.value_or(latestParentTime + 1000);

  // The colouring depends on the parents only, so it is computed in a
  // scratch area under a stand-in hash, before the header (which carries
  // the blue score and work) and so the block's hash exist.
  std::vector<DomainHash> relationParents = parentHashes;
  if (relationParents.empty()) relationParents.push_back(model::VirtualGenesisBlockHash());
  {
    model::externalapi::HashArray standIn;
    standIn.fill(0xfd);
    const DomainHash provisional(standIn);
    // Never committed, so the same provisional hash can serve for each block. SetParents has to
    // come first, because GHOSTDAG is given only the hash and finds the parents through the
    // topology manager.
    model::StagingArea scratch;
    QEL_RETURN_IF_ERROR_WRAPF(
        consensus_.dagTopologyManager->SetParents(scratch, provisional, relationParents),
        "sketch block %s", name);
    QEL_RETURN_IF_ERROR_WRAPF(consensus_.ghostdagManager->GHOSTDAG(scratch, provisional),
                              "sketch block %s", name);
    QEL_ASSIGN_OR_RETURN(added.ghostdag, consensus_.ghostdagDataStore->Get(consensus_.DB(), scratch,
                                                                           provisional, false));
  }
  const std::uint64_t blueScore = added.ghostdag->BlueScore();
  const util::bigint::BigInt& blueWork = added.ghostdag->BlueWork();

  std::vector<BlockLevelParents> levels;
  if (!parentHashes.empty()) {
    levels.emplace_back(parentHashes);
    // For a level 2 block with parents p (level 2) and q (level 0), levels 1 and 2 both hold just
    // p. Once a level has fallen back to the virtual genesis, indexOf finds nothing there and the
    // levels above fall back too.
    for (std::uint8_t level = 1; level <= block.level; ++level) {
      BlockLevelParents above;
      for (const DomainHash& p : levels.back()) {
        auto index = indexOf(p);
        if (index.has_value() && nodes_[*index].level >= level) above.push_back(p);
      }
      if (above.empty()) above.push_back(model::VirtualGenesisBlockHash());
      levels.push_back(std::move(above));
    }
  }
  std::pair<DomainHash, DomainHash> commitments;
  if (commitments_) commitments = commitments_(name, *added.ghostdag);
  auto header = utils::blockheader::NewImmutableBlockHeader(
      1, std::move(levels), DomainHash(), commitments.first, commitments.second,
      added.timeInMilliseconds, block.bits, static_cast<std::uint64_t>(nodes_.size()), blueScore,
      blueScore, blueWork, DomainHash());
  const DomainHash hash = utils::consensushashing::HeaderHash(*header);

  // The GHOSTDAG data must be staged before AddBlock, which gets only the hash and works over the
  // GHOSTDAG store.
  model::StagingArea area;
  auto& db = consensus_.DB();
  consensus_.headerStore->Stage(area, hash, header);
  consensus_.ghostdagDataStore->Stage(area, hash, added.ghostdag, false);
  QEL_RETURN_IF_ERROR_WRAPF(consensus_.dagTopologyManager->SetParents(area, hash, relationParents),
                            "sketch block %s", name);
  QEL_RETURN_IF_ERROR_WRAPF(consensus_.reachabilityManager->AddBlock(area, hash), "sketch block %s",
                            name);
  // The first block is the tip without a comparison, and the short circuit keeps the empty
  // selectedTip_ from being read.
  const bool isNewTip = !selectedTip_.has_value() ||
                        consensus_.ghostdagManager->Less(
                            *selectedTip_, *GHOSTDAGData(*selectedTip_), hash, *added.ghostdag);
  if (isNewTip && updateReindexRoot_) {
    QEL_RETURN_IF_ERROR_WRAPF(consensus_.reachabilityManager->UpdateReindexRoot(area, hash),
                              "sketch block %s", name);
  }
  QEL_RETURN_IF_ERROR(util::staging::CommitAllChanges(db, area));

  // Nothing in memory changes before this point, so a failed commit leaves no trace here. Both
  // maps take nodes_.size() before the push, which is the index the new entries get in the three
  // vectors.
  byName_[name] = nodes_.size();
  byHash_[hash] = nodes_.size();
  nodes_.push_back(std::move(added));
  hashes_.push_back(hash);
  names_.push_back(name);
  if (isNewTip) selectedTip_ = hash;
  return hash;
}

}  // namespace domain::consensus::processes::testfixtures
