#pragma once

// Headers whose fields a test sets by hand, and a header store over a map,
// for the managers that read headers the DAG sketch cannot shape (hand-set
// block levels and level parents, a named pruning point, a given UTXO
// commitment). Test-only, header only.

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "domain/consensus/database/database.h"
#include "domain/consensus/model/blockstore.h"
#include "domain/consensus/model/externalapi/blockheader.h"

namespace domain::consensus::processes::testfixtures {

// `inner` but for the fields set on it.
class OverriddenHeader final : public model::externalapi::BlockHeader {
 public:
  using BlockLevelParents = model::externalapi::BlockLevelParents;
  using DomainHash = model::DomainHash;

  explicit OverriddenHeader(model::externalapi::BlockHeaderPtr inner) : inner_(std::move(inner)) {}

  // A hand-set block level (capped at the caller's maximum, as a real one
  // is) and level parents; the first level is the direct parents.
  OverriddenHeader& SetLevelAndParents(int level, std::vector<BlockLevelParents> parents) {
    level_ = level;
    parents_ = std::move(parents);
    return *this;
  }
  OverriddenHeader& SetPruningPoint(const DomainHash& pruningPoint) {
    pruningPoint_ = pruningPoint;
    return *this;
  }
  OverriddenHeader& SetUTXOCommitment(std::optional<DomainHash> commitment) {
    commitment_ = std::move(commitment);
    return *this;
  }

  std::uint16_t Version() const override { return inner_->Version(); }
  const std::vector<BlockLevelParents>& Parents() const override {
    return parents_.has_value() ? *parents_ : inner_->Parents();
  }
  const BlockLevelParents& DirectParents() const override {
    static const BlockLevelParents none;
    if (!parents_.has_value()) return inner_->DirectParents();
    return parents_->empty() ? none : (*parents_)[0];
  }
  const DomainHash& HashMerkleRoot() const override { return inner_->HashMerkleRoot(); }
  const DomainHash& AcceptedIDMerkleRoot() const override { return inner_->AcceptedIDMerkleRoot(); }
  const DomainHash& UTXOCommitment() const override {
    return commitment_.has_value() ? *commitment_ : inner_->UTXOCommitment();
  }
  std::int64_t TimeInMilliseconds() const override { return inner_->TimeInMilliseconds(); }
  std::uint32_t Bits() const override { return inner_->Bits(); }
  std::uint64_t Nonce() const override { return inner_->Nonce(); }
  std::uint64_t DAAScore() const override { return inner_->DAAScore(); }
  std::uint64_t BlueScore() const override { return inner_->BlueScore(); }
  const util::bigint::BigInt& BlueWork() const override { return inner_->BlueWork(); }
  const DomainHash& PruningPoint() const override {
    return pruningPoint_.has_value() ? *pruningPoint_ : inner_->PruningPoint();
  }
  int BlockLevel(int maxBlockLevel) const override {
    return level_.has_value() ? std::min(*level_, maxBlockLevel)
                              : inner_->BlockLevel(maxBlockLevel);
  }
  bool Equal(const BaseBlockHeader* other) const override { return other == this; }
  // Some fields come from the overrides, some from the inner header.
  const model::externalapi::BlockHeaderFields* Fields() const override { return nullptr; }
  std::unique_ptr<model::externalapi::MutableBlockHeader> ToMutable() const override {
    return inner_->ToMutable();
  }

 private:
  model::externalapi::BlockHeaderPtr inner_;
  std::optional<int> level_;
  std::optional<std::vector<BlockLevelParents>> parents_;
  std::optional<DomainHash> pruningPoint_;
  std::optional<DomainHash> commitment_;
};

// Headers by hash, with a count of reads so a test can see none was made.
class MapHeaderStore final : public model::BlockHeaderStore {
 public:
  using BlockHeaderPtr = model::externalapi::BlockHeaderPtr;
  using DomainHash = model::DomainHash;
  using StagingArea = model::StagingArea;
  template <typename T>
  using Result = util::errors::Result<T>;

  Result<BlockHeaderPtr> BlockHeader(model::DBReader&, StagingArea&,
                                     const DomainHash& blockHash) override {
    ++reads;
    auto it = headers.find(blockHash);
    if (it == headers.end()) return database::ErrNotFound().Wrap("no header");
    return it->second;
  }
  Result<std::vector<BlockHeaderPtr>> BlockHeaders(model::DBReader& db, StagingArea& area,
                                                   const std::vector<DomainHash>& hashes) override {
    std::vector<BlockHeaderPtr> out;
    for (const auto& hash : hashes) {
      QEL_ASSIGN_OR_RETURN(auto header, BlockHeader(db, area, hash));
      out.push_back(std::move(header));
    }
    return out;
  }
  Result<std::uint64_t> Count(StagingArea&) override { return headers.size(); }
  void Delete(StagingArea&, const DomainHash& blockHash) override { headers.erase(blockHash); }
  Result<bool> HasBlockHeader(model::DBReader&, StagingArea&, const DomainHash& hash) override {
    return headers.contains(hash);
  }
  bool IsStaged(StagingArea&) override { return false; }
  void Stage(StagingArea&, const DomainHash& hash, BlockHeaderPtr header) override {
    headers[hash] = std::move(header);
  }

  std::unordered_map<DomainHash, BlockHeaderPtr> headers;
  int reads = 0;
};

}  // namespace domain::consensus::processes::testfixtures
