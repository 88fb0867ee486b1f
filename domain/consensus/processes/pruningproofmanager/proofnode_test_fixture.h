#pragma once

// Test-only, header only: the per-level stores and managers of one node over
// a test database, wired as the consensus factory wires them (one
// reachability index for every level), with the pruning proof manager on
// top; and a DAG builder whose headers carry real block levels, found by
// grinding the nonce (which also meets the header's target), and parents
// per level derived from the DAG.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "domain/consensus/datastructures/blockheaderstore/blockheaderstore.h"
#include "domain/consensus/datastructures/blockrelationstore/blockrelationstore.h"
#include "domain/consensus/datastructures/blockstatusstore/blockstatusstore.h"
#include "domain/consensus/datastructures/blockwindowheapslicestore/blockwindowheapslicestore.h"
#include "domain/consensus/datastructures/consensusstatestore/consensusstatestore.h"
#include "domain/consensus/datastructures/daawindowstore/daawindowstore.h"
#include "domain/consensus/datastructures/finalitystore/finalitystore.h"
#include "domain/consensus/datastructures/ghostdagdatastore/ghostdagdatastore.h"
#include "domain/consensus/datastructures/pruningstore/pruningstore.h"
#include "domain/consensus/datastructures/reachabilitydatastore/reachabilitydatastore.h"
#include "domain/consensus/processes/dagtopologymanager/dagtopologymanager.h"
#include "domain/consensus/processes/dagtraversalmanager/dagtraversalmanager.h"
#include "domain/consensus/processes/ghostdagmanager/ghostdagmanager.h"
#include "domain/consensus/processes/parentsmanager/parentsmanager.h"
#include "domain/consensus/processes/pruningproofmanager/pruningproofmanager.h"
#include "domain/consensus/processes/reachabilitymanager/reachabilitymanager.h"
#include "domain/consensus/processes/testfixtures/testdatabase.h"
#include "domain/consensus/utils/blockheader/blockheader.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/pow/pow.h"
#include "util/staging/staging.h"

namespace domain::consensus::processes::pruningproofmanager::prooftest {

using model::DomainHash;
using model::StagingArea;
using model::externalapi::BlockHeaderPtr;
using model::externalapi::BlockLevelParents;

inline constexpr std::uint32_t kEasyBits = 0x207fffff;

struct ProofNodeOptions {
  // 255 puts a random 256-bit proof-of-work value at level 0 three times in
  // four and at level l >= 1 with chance 2^-(l+1), so a few nonces reach
  // the levels a test wants.
  int maxBlockLevel = 255;
  std::uint64_t pruningProofM = 5;
  model::externalapi::KType k = 4;
  std::uint64_t mergeSetSizeLimit = 20;
  bool skipProofOfWork = false;
};

// The genesis of every node of these tests: no parents, so its level is the
// maximum and it is the root of every level.
inline BlockHeaderPtr GenesisHeader(std::int64_t time = 0) {
  return utils::blockheader::NewImmutableBlockHeader(
      1, {}, DomainHash(), DomainHash(), DomainHash(), time, kEasyBits, 0, 0, 0, 0, DomainHash());
}

class ProofNode {
 public:
  explicit ProofNode(ProofNodeOptions options = {}, BlockHeaderPtr genesis = GenesisHeader(),
                     testfixtures::Backing backing = testfixtures::Backing::kInMemory)
      : options_(options),
        genesisHeader_(std::move(genesis)),
        genesis_(utils::consensushashing::HeaderHash(*genesisHeader_)),
        db_(backing) {
    build();
    StagingArea init;
    const auto empty = model::externalapi::NewBlockGHOSTDAGData(0, 0, std::nullopt, {}, {}, {});
    check(reachabilityManager->Init(init));
    for (std::size_t level = 0; level < levels(); ++level) {
      check(dagTopologyManagers[level]->SetParents(init, model::VirtualGenesisBlockHash(), {}));
      ghostdagDataStores[level]->Stage(init, model::VirtualGenesisBlockHash(), empty, false);
    }
    consensusStateStore->StageTips(init, {model::VirtualGenesisBlockHash()});
    check(util::staging::CommitAllChanges(DB(), init));
  }

  // Inserts the genesis and makes it the pruning point.
  void AddGenesis() {
    Insert(genesisHeader_);
    SetPruningPoint(genesis_);
  }

  // Closes and opens the database again with new stores and managers.
  void Reopen() {
    manager.reset();
    db_.Reopen();
    build();
  }

  // Stores a header as a block the way the block processor does for the
  // DAG's shape: header, per-level parents and GHOSTDAG data up to its
  // level, reachability, the reindex root behind a new selected tip.
  DomainHash Insert(const BlockHeaderPtr& header) {
    const DomainHash hash = utils::consensushashing::HeaderHash(*header);
    StagingArea area;
    headerStore->Stage(area, hash, header);
    const int level = header->BlockLevel(options_.maxBlockLevel);
    for (int l = 0; l <= level; ++l) {
      const auto index = static_cast<std::size_t>(l);
      std::vector<DomainHash> parents;
      for (const auto& p : parentsManager->ParentsAtLevel(*header, l)) {
        if (ghostdagDataStores[index]->Get(DB(), area, p, false).has_value()) parents.push_back(p);
      }
      if (parents.empty()) parents.push_back(model::VirtualGenesisBlockHash());
      check(dagTopologyManagers[index]->SetParents(area, hash, parents));
      check(ghostdagManagers[index]->GHOSTDAG(area, hash));
    }
    check(reachabilityManager->AddBlock(area, hash));
    auto data = Data(area, hash, 0);
    if (!selectedTip_.has_value() ||
        ghostdagManagers[0]->Less(*selectedTip_, *Data(area, *selectedTip_, 0), hash, *data)) {
      selectedTip_ = hash;
      check(reachabilityManager->UpdateReindexRoot(area, hash));
    }
    check(util::staging::CommitAllChanges(DB(), area));
    return hash;
  }

  void SetPruningPoint(const DomainHash& hash) {
    StagingArea area;
    check(pruningStore->StagePruningPoint(DB(), area, hash));
    check(util::staging::CommitAllChanges(DB(), area));
  }

  model::BlockGHOSTDAGDataPtr Data(StagingArea& area, const DomainHash& hash, int level) {
    auto got = ghostdagDataStores[static_cast<std::size_t>(level)]->Get(DB(), area, hash, false);
    QEL_CHECK(got.has_value(), "no GHOSTDAG data for %s at level %d", hash.String(), level);
    return *got;
  }
  model::BlockGHOSTDAGDataPtr Data(const DomainHash& hash, int level) {
    StagingArea area;
    return Data(area, hash, level);
  }

  model::DBManager& DB() { return db_.Manager(); }
  testfixtures::TestDatabase& Database() { return db_; }
  const DomainHash& Genesis() const { return genesis_; }
  const BlockHeaderPtr& GenesisBlockHeader() const { return genesisHeader_; }
  const ProofNodeOptions& Options() const { return options_; }
  std::size_t levels() const { return static_cast<std::size_t>(options_.maxBlockLevel) + 1; }

  std::shared_ptr<model::BlockHeaderStore> headerStore;
  std::shared_ptr<model::BlockStatusStore> blockStatusStore;
  std::shared_ptr<model::FinalityStore> finalityStore;
  std::shared_ptr<model::ConsensusStateStore> consensusStateStore;
  std::shared_ptr<model::PruningStore> pruningStore;
  std::shared_ptr<model::ReachabilityDataStore> reachabilityDataStore;
  std::shared_ptr<model::ReachabilityManager> reachabilityManager;
  std::shared_ptr<model::ParentsManager> parentsManager;
  std::vector<std::shared_ptr<model::BlockRelationStore>> blockRelationStores;
  std::vector<std::shared_ptr<model::GHOSTDAGDataStore>> ghostdagDataStores;
  std::vector<std::shared_ptr<model::DAGTopologyManager>> dagTopologyManagers;
  std::vector<std::shared_ptr<model::GHOSTDAGManager>> ghostdagManagers;
  std::vector<std::shared_ptr<model::DAGTraversalManager>> dagTraversalManagers;
  std::shared_ptr<model::PruningProofManager> manager;

 private:
  template <typename R>
  static void check(const R& result) {
    QEL_CHECK(result.has_value(), "proof node: %s",
              result.has_value() ? "" : result.error().Message());
  }

  void build() {
    const auto& prefix = db_.Prefix();
    const auto& shared = db_.SharedManager();
    auto headers = datastructures::blockheaderstore::New(shared, prefix, 0, false);
    QEL_CHECK(headers.has_value(), "cannot make the header store");
    headerStore = std::move(headers).value();
    blockStatusStore = datastructures::blockstatusstore::New(prefix, 0, false);
    finalityStore = datastructures::finalitystore::New(prefix, 0, false);
    consensusStateStore = datastructures::consensusstatestore::New(prefix, 0, false);
    pruningStore = datastructures::pruningstore::New(prefix, 0, false);
    reachabilityDataStore = datastructures::reachabilitydatastore::New(prefix, 0, false);
    std::shared_ptr<model::BlocksWithTrustedDataDAAWindowStore> daaWindowStore =
        datastructures::daawindowstore::New(prefix, 0, false);
    std::shared_ptr<model::WindowHeapSliceStore> sliceStore =
        datastructures::blockwindowheapslicestore::New(0, false);
    parentsManager = parentsmanager::New(genesis_, options_.maxBlockLevel);

    blockRelationStores.clear();
    ghostdagDataStores.clear();
    dagTopologyManagers.clear();
    ghostdagManagers.clear();
    dagTraversalManagers.clear();
    for (std::size_t level = 0; level < levels(); ++level) {
      const std::uint8_t byte = static_cast<std::uint8_t>(level);
      auto bucket = prefix.Bucket(std::span<const std::uint8_t>(&byte, 1));
      blockRelationStores.push_back(datastructures::blockrelationstore::New(*bucket, 0, false));
      ghostdagDataStores.push_back(datastructures::ghostdagdatastore::New(*bucket, 0, false));
    }
    reachabilityManager =
        reachabilitymanager::New(shared, ghostdagDataStores[0], reachabilityDataStore);
    for (std::size_t level = 0; level < levels(); ++level) {
      dagTopologyManagers.push_back(dagtopologymanager::New(
          shared, reachabilityManager, blockRelationStores[level], ghostdagDataStores[level]));
      ghostdagManagers.push_back(ghostdagmanager::New(shared, dagTopologyManagers[level],
                                                      ghostdagDataStores[level], headerStore,
                                                      options_.k, genesis_));
      dagTraversalManagers.push_back(dagtraversalmanager::New(
          shared, dagTopologyManagers[level], ghostdagDataStores[level], reachabilityManager,
          ghostdagManagers[level], daaWindowStore, sliceStore, headerStore, genesis_, 2641));
    }

    Dependencies d;
    d.databaseContext = shared;
    d.dagTopologyManagers = dagTopologyManagers;
    d.ghostdagManagers = ghostdagManagers;
    d.reachabilityManager = reachabilityManager;
    d.dagTraversalManagers = dagTraversalManagers;
    d.parentsManager = parentsManager;
    d.ghostdagDataStores = ghostdagDataStores;
    d.pruningStore = pruningStore;
    d.blockHeaderStore = headerStore;
    d.blockStatusStore = blockStatusStore;
    d.finalityStore = finalityStore;
    d.consensusStateStore = consensusStateStore;
    d.blockRelationStore = blockRelationStores[0];
    d.reachabilityDataStore = reachabilityDataStore;
    d.genesisHash = genesis_;
    d.k = options_.k;
    d.pruningProofM = options_.pruningProofM;
    d.maxBlockLevel = options_.maxBlockLevel;
    d.mergeSetSizeLimit = options_.mergeSetSizeLimit;
    d.skipProofOfWork = options_.skipProofOfWork;
    manager = New(std::move(d));
  }

  ProofNodeOptions options_;
  BlockHeaderPtr genesisHeader_;
  DomainHash genesis_;
  testfixtures::TestDatabase db_;
  std::optional<DomainHash> selectedTip_;
};

// Blocks by name, made on one node (their headers then fit any node with
// the same genesis): level parents derived from the DAG, blue score and
// work from the node's colouring, the nonce ground until the proof of work
// gives the wanted level.
class ProofDAG {
 public:
  explicit ProofDAG(ProofNode& node) : node_(node) {
    node_.AddGenesis();
    names_["genesis"] = node_.Genesis();
    headers_.push_back(node_.GenesisBlockHeader());
  }

  const DomainHash& Add(const std::string& name, const std::vector<std::string>& parentNames,
                        int level) {
    QEL_CHECK(!names_.contains(name), "block %s added twice", name);
    std::vector<DomainHash> parents;
    for (const auto& p : parentNames) parents.push_back(Hash(p));

    // The colouring depends on the parents only; a stand-in hash gets it
    // before the header, which carries the score and work, exists.
    model::externalapi::HashArray standIn;
    standIn.fill(0xfd);
    const DomainHash provisional(standIn);
    StagingArea scratch;
    check(node_.dagTopologyManagers[0]->SetParents(scratch, provisional, parents));
    check(node_.ghostdagManagers[0]->GHOSTDAG(scratch, provisional));
    auto data = node_.Data(scratch, provisional, 0);

    std::int64_t time = 0;
    for (const auto& p : parents) time = std::max(time, headerOf(p)->TimeInMilliseconds() + 1000);
    auto levels = levelParents(parents);
    BlockHeaderPtr header;
    const int maxLevel = node_.Options().maxBlockLevel;
    auto base = utils::blockheader::NewImmutableBlockHeader(
        1, levels, DomainHash(), DomainHash(), DomainHash(), time, kEasyBits, 0, data->BlueScore(),
        data->BlueScore(), data->BlueWork(), DomainHash());
    auto mutableHeader = base->ToMutable();
    auto state = utils::pow::NewState(*mutableHeader);
    // Each block's nonces start apart, so equal parents give distinct
    // headers.
    for (std::uint64_t nonce = static_cast<std::uint64_t>(headers_.size()) << 32;; ++nonce) {
      state.Nonce = nonce;
      const auto value = state.CalculateProofOfWorkValue();
      if (value > state.Target) continue;
      const auto bits = static_cast<std::int64_t>(value.BitLen());
      const std::int64_t got = std::max<std::int64_t>(0, maxLevel - bits);
      if (got != level) continue;
      header = utils::blockheader::NewImmutableBlockHeader(
          1, levels, DomainHash(), DomainHash(), DomainHash(), time, kEasyBits, nonce,
          data->BlueScore(), data->BlueScore(), data->BlueWork(), DomainHash());
      break;
    }
    QEL_CHECK(header->BlockLevel(maxLevel) == level, "ground level mismatch for %s", name);
    const DomainHash hash = node_.Insert(header);
    names_[name] = hash;
    headerByHash_[hash] = header;
    headers_.push_back(header);
    return names_[name];
  }

  // A chain main1..mainN whose block i has level ctz(i) (capped at
  // `levelCap`), and every third one a level-0 sibling the next chain block
  // merges.
  void GrowChain(int from, int to, int levelCap = 6) {
    for (int i = from; i <= to; ++i) {
      std::vector<std::string> parents{i == 1 ? "genesis" : "main" + std::to_string(i - 1)};
      if (i > 1 && Has("side" + std::to_string(i - 1)))
        parents.push_back("side" + std::to_string(i - 1));
      Add("main" + std::to_string(i), parents,
          std::min(std::countr_zero(static_cast<unsigned>(i)), levelCap));
      if (i % 3 == 0) {
        Add("side" + std::to_string(i), {i == 1 ? "genesis" : "main" + std::to_string(i - 1)}, 0);
      }
    }
  }

  // Inserts every block made so far, genesis first, into another node.
  void CopyTo(ProofNode& other, std::size_t count = SIZE_MAX) const {
    other.AddGenesis();
    for (std::size_t i = 1; i < headers_.size() && i < count; ++i) other.Insert(headers_[i]);
  }

  const DomainHash& Hash(const std::string& name) const {
    auto it = names_.find(name);
    QEL_CHECK(it != names_.end(), "no block %s", name);
    return it->second;
  }
  bool Has(const std::string& name) const { return names_.contains(name); }
  const std::vector<BlockHeaderPtr>& Headers() const { return headers_; }
  std::size_t IndexOf(const std::string& name) const {
    const DomainHash& hash = Hash(name);
    for (std::size_t i = 0; i < headers_.size(); ++i) {
      if (utils::consensushashing::HeaderHash(*headers_[i]) == hash) return i;
    }
    return SIZE_MAX;
  }

 private:
  template <typename R>
  static void check(const R& result) {
    QEL_CHECK(result.has_value(), "proof DAG: %s",
              result.has_value() ? "" : result.error().Message());
  }

  BlockHeaderPtr headerOf(const DomainHash& hash) const {
    if (hash == node_.Genesis()) return node_.GenesisBlockHeader();
    return headerByHash_.at(hash);
  }

  // Level l's parents: the greatest blocks of level at least l in the past,
  // taken from each parent (itself when its level reaches l, else its own
  // parents at l) and cut down to an antichain. Levels are listed up to the
  // last one that is not the genesis alone.
  std::vector<BlockLevelParents> levelParents(const std::vector<DomainHash>& parents) {
    std::vector<BlockLevelParents> levels{BlockLevelParents(parents)};
    const int maxLevel = node_.Options().maxBlockLevel;
    StagingArea area;
    for (int l = 1; l <= maxLevel; ++l) {
      std::vector<DomainHash> candidates;
      auto addCandidate = [&](const DomainHash& h) {
        if (std::find(candidates.begin(), candidates.end(), h) == candidates.end()) {
          candidates.push_back(h);
        }
      };
      for (const auto& p : parents) {
        auto header = headerOf(p);
        if (header->BlockLevel(maxLevel) >= l) {
          addCandidate(p);
        } else {
          for (const auto& q : node_.parentsManager->ParentsAtLevel(*header, l)) addCandidate(q);
        }
      }
      std::vector<DomainHash> antichain;
      for (const auto& a : candidates) {
        bool below = false;
        for (const auto& b : candidates) {
          if (a == b) continue;
          auto isAncestor = node_.dagTopologyManagers[0]->IsAncestorOf(area, a, b);
          check(isAncestor);
          below = below || *isAncestor;
        }
        if (!below) antichain.push_back(a);
      }
      if (antichain.size() == 1 && antichain[0] == node_.Genesis()) break;
      levels.emplace_back(std::move(antichain));
    }
    return levels;
  }

  ProofNode& node_;
  std::unordered_map<std::string, DomainHash> names_;
  std::unordered_map<DomainHash, BlockHeaderPtr> headerByHash_;
  std::vector<BlockHeaderPtr> headers_;
};

}  // namespace domain::consensus::processes::pruningproofmanager::prooftest
