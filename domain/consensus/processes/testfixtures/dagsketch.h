#pragma once

// A DAG written down as parent lists, staged block by block through a
// TestConsensus: headers, relations and GHOSTDAG data, then the reachability
// manager; plus a breadth-first ancestry oracle over the same parents.
//
// Blocks are coloured by the consensus's own GHOSTDAG manager (with the
// TestConsensus's k); the parents are the named ones, or the virtual genesis
// for none.
// The header holds the parents per level (level 0 the direct parents; level
// l those of level l - 1 whose own level is at least l, or the virtual
// genesis), time, bits, blue score and work, and the block's sequence number
// as its nonce, so that equal parent lists still give distinct hashes.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "domain/consensus/model/externalapi/ghostdag.h"
#include "domain/consensus/processes/testfixtures/testconsensus.h"

namespace domain::consensus::processes::testfixtures {

using model::DomainHash;

// The easiest target: every header's proof of work is irrelevant here.
inline constexpr std::uint32_t kSketchBits = 0x207fffff;

struct SketchBlock {
  // Names of blocks added before; none for a child of the virtual genesis.
  std::vector<std::string> parents{};
  std::uint8_t level = 0;
  // Default: the greatest parent time plus one second (0 without parents).
  std::optional<std::int64_t> timeInMilliseconds{};
  std::uint32_t bits = kSketchBits;
};

// The accepted ID merkle root and the UTXO commitment (in this order) of a
// block's header, from its name and colouring.
using SketchCommitments = std::function<std::pair<DomainHash, DomainHash>(
    const std::string& name, const model::externalapi::BlockGHOSTDAGData& ghostdag)>;

class DAGSketch {
 public:
  explicit DAGSketch(TestConsensus& consensus) : consensus_(consensus) {}

  // Stages the block (and, when it is the new greatest tip, the reindex
  // root's update) in an area of its own and commits it. Fails on an unknown
  // parent or a name used twice; on any failure the sketch forgets the
  // block, whatever reached the database.
  util::errors::Result<DomainHash> Add(const std::string& name, const SketchBlock& block = {});
  // A chain of `length` blocks named prefix0, prefix1, ... under `from` (a
  // child of the virtual genesis when empty); returns the last one's name.
  util::errors::Result<std::string> AddChain(const std::string& prefix, const std::string& from,
                                             std::size_t length);

  const DomainHash& Hash(const std::string& name) const;
  const std::string& Name(const DomainHash& hash) const;
  bool Has(const std::string& name) const { return byName_.contains(name); }
  // Every block in the order added.
  const std::vector<DomainHash>& Blocks() const { return hashes_; }
  // The greatest block in GHOSTDAG order so far: the headers selected tip.
  const std::optional<DomainHash>& SelectedTip() const { return selectedTip_; }
  model::externalapi::BlockGHOSTDAGDataPtr GHOSTDAGData(const DomainHash& hash) const;

  // The oracle: whether `a` is in the past of `b` or is `b`, by a
  // breadth-first walk over the parents. The virtual genesis is an ancestor
  // of every block.
  bool IsDAGAncestorOf(const DomainHash& a, const DomainHash& b) const;
  // Whether `a` lies on the chain of selected parents from `b` up.
  bool IsSelectedChainAncestorOf(const DomainHash& a, const DomainHash& b) const;

  // Whether Add updates the reindex root when the tip changes (on by
  // default).
  void SetUpdateReindexRoot(bool update) { updateReindexRoot_ = update; }
  // Gives the headers of the blocks added from now on their commitments
  // (both zero without).
  void SetCommitments(SketchCommitments commitments) { commitments_ = std::move(commitments); }

 private:
  struct node {
    std::vector<std::size_t> parents;
    std::uint8_t level;
    std::int64_t timeInMilliseconds;
    std::uint32_t bits;
    model::externalapi::BlockGHOSTDAGDataPtr ghostdag;
  };
  bool isAncestorIndex(std::size_t a, std::size_t b) const;
  std::optional<std::size_t> indexOf(const DomainHash& hash) const;

  TestConsensus& consensus_;
  std::vector<node> nodes_;
  std::vector<DomainHash> hashes_;
  std::vector<std::string> names_;
  std::unordered_map<std::string, std::size_t> byName_;
  std::unordered_map<DomainHash, std::size_t> byHash_;
  std::optional<DomainHash> selectedTip_;
  bool updateReindexRoot_ = true;
  SketchCommitments commitments_;
  // Scratch of the oracle's walks: a stamp per block instead of a fresh set.
  mutable std::vector<std::uint64_t> visited_;
  mutable std::uint64_t stamp_ = 0;
};

}  // namespace domain::consensus::processes::testfixtures
