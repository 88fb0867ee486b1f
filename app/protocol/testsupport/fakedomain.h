#pragma once

// Test-only: a domain whose consensus knows blocks by hash and status only
// and whose mining manager records what it is told and answers as scripted,
// and a flow context over it on a clock that moves only when told to, for
// the handling of blocks and transactions without a real DAG. All of them
// are safe to use from several tasks at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/appmessage/message.h"
#include "app/protocol/flowcontext/flowcontext.h"
#include "app/protocol/peer/peer.h"
#include "app/protocol/testsupport/testsupport.h"
#include "domain/consensus/model/externalapi/block.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "domain/consensus/utils/blockheader/blockheader.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensusreference/testfixtures/fake_consensus.h"
#include "domain/dagconfig/params.h"
#include "domain/domain.h"
#include "domain/miningmanager/miningmanager.h"
#include "infrastructure/config/config.h"
#include "infrastructure/network/netadapter/netadapter.h"
#include "util/mstime/clock.h"
#include "util/sync/sync.h"

namespace app::protocol::testsupport {

namespace externalapi = domain::consensus::model::externalapi;
using BlockPtr = std::shared_ptr<const externalapi::DomainBlock>;
using TransactionPtr = std::shared_ptr<externalapi::DomainTransaction>;
using Transactions = std::vector<TransactionPtr>;

// A transaction told apart from others by `tag` (its payload).
inline TransactionPtr FakeTransaction(std::uint32_t tag) {
  auto tx = std::make_shared<externalapi::DomainTransaction>();
  tx->Payload = {static_cast<std::uint8_t>(tag), static_cast<std::uint8_t>(tag >> 8),
                 static_cast<std::uint8_t>(tag >> 16), static_cast<std::uint8_t>(tag >> 24)};
  tx->Outputs.push_back({1000, externalapi::ScriptPublicKey{{0x51}, 0}});
  return tx;
}

inline externalapi::DomainTransactionID IDOf(const externalapi::DomainTransaction& tx) {
  return domain::consensus::utils::consensushashing::TransactionID(tx);
}

inline externalapi::DomainHash HashOf(const externalapi::DomainBlock& block) {
  return domain::consensus::utils::consensushashing::BlockHash(block);
}

// A hash no block has, told apart by `tag`.
inline externalapi::DomainHash FakeHash(std::uint8_t tag) {
  externalapi::HashArray bytes{};
  bytes[0] = 0xee;
  bytes[1] = tag;
  return externalapi::DomainHash(bytes);
}

// A block over `parents` (its direct parents) whose hash `tag` sets apart,
// with `transactionCount` transactions (0: a bare header); the first one is
// FakeTransaction(tag).
inline BlockPtr FakeBlock(std::vector<externalapi::DomainHash> parents, std::uint32_t tag,
                          std::size_t transactionCount = 1) {
  auto block = std::make_shared<externalapi::DomainBlock>();
  block->Header = domain::consensus::utils::blockheader::NewImmutableBlockHeader(
      1, {externalapi::BlockLevelParents(std::move(parents))}, {}, {}, {}, 0, 0, tag, 0, 0, 0, {});
  for (std::size_t i = 0; i < transactionCount; i++) {
    block->Transactions.push_back(FakeTransaction(tag + static_cast<std::uint32_t>(i) * 100000));
  }
  return block;
}

// Blocks by hash and status. Inserting a block fails with the missing
// parents rule error when a direct parent is unknown or known by header
// only, or with the error chosen for its hash; otherwise it becomes known
// with a body, a bare header as header-only.
class FakeBlockConsensus final : public domain::consensusreference::testfixtures::FakeConsensus {
 public:
  void Know(const DomainHash& hash,
            externalapi::BlockStatus status = externalapi::BlockStatus::StatusUTXOValid)
      QEL_EXCLUDES(mu_) {
    util::sync::MutexLock lock(&mu_);
    known_.insert_or_assign(hash, status);
  }
  // ValidateAndInsertBlock of `hash` fails with `err` (none: as usual).
  void RefuseBlock(const DomainHash& hash, std::optional<util::errors::Error> err)
      QEL_EXCLUDES(mu_) {
    util::sync::MutexLock lock(&mu_);
    if (err) {
      refused_.insert_or_assign(hash, *err);
    } else {
      refused_.erase(hash);
    }
  }
  // GetBlockInfo fails with `err` (none: answers again).
  void FailBlockInfo(std::optional<util::errors::Error> err) QEL_EXCLUDES(mu_) {
    util::sync::MutexLock lock(&mu_);
    blockInfoError_ = std::move(err);
  }
  void SetNearlySynced(bool nearlySynced) QEL_EXCLUDES(mu_) {
    util::sync::MutexLock lock(&mu_);
    nearlySynced_ = nearlySynced;
  }
  // The blocks inserted so far, in order.
  std::vector<DomainHash> Inserted() const QEL_EXCLUDES(mu_) {
    util::sync::MutexLock lock(&mu_);
    return inserted_;
  }
  int InsertCalls() const QEL_EXCLUDES(mu_) {
    util::sync::MutexLock lock(&mu_);
    return insertCalls_;
  }

  Result<BlockInfo> GetBlockInfo(const DomainHash& hash) override QEL_EXCLUDES(mu_) {
    util::sync::MutexLock lock(&mu_);
    if (blockInfoError_) return *blockInfoError_;
    BlockInfo info;
    auto it = known_.find(hash);
    if (it != known_.end()) {
      info.Exists = true;
      info.BlockStatus = it->second;
    }
    return info;
  }

  Result<void> ValidateAndInsertBlock(std::shared_ptr<const DomainBlock> block, bool) override
      QEL_EXCLUDES(mu_) {
    const DomainHash hash = HashOf(*block);
    util::sync::MutexLock lock(&mu_);
    ++insertCalls_;
    if (auto it = refused_.find(hash); it != refused_.end()) return it->second;
    std::vector<DomainHash> missing;
    for (const auto& parent : block->Header->DirectParents()) {
      auto it = known_.find(parent);
      if (it == known_.end() || it->second == externalapi::BlockStatus::StatusHeaderOnly) {
        missing.push_back(parent);
      }
    }
    if (!missing.empty()) {
      return domain::consensus::ruleerrors::NewErrMissingParents(std::move(missing));
    }
    known_.insert_or_assign(hash, block->Transactions.empty()
                                      ? externalapi::BlockStatus::StatusHeaderOnly
                                      : externalapi::BlockStatus::StatusUTXOValid);
    inserted_.push_back(hash);
    return util::errors::Ok();
  }

  Result<bool> IsNearlySynced() override QEL_EXCLUDES(mu_) {
    util::sync::MutexLock lock(&mu_);
    return nearlySynced_;
  }

 private:
  mutable util::sync::Mutex mu_;
  std::unordered_map<DomainHash, externalapi::BlockStatus> known_ QEL_GUARDED_BY(mu_);
  std::unordered_map<DomainHash, util::errors::Error> refused_ QEL_GUARDED_BY(mu_);
  std::optional<util::errors::Error> blockInfoError_ QEL_GUARDED_BY(mu_);
  std::vector<DomainHash> inserted_ QEL_GUARDED_BY(mu_);
  int insertCalls_ QEL_GUARDED_BY(mu_) = 0;
  bool nearlySynced_ QEL_GUARDED_BY(mu_) = true;
};

// Records the new blocks' transaction lists, revalidations, template drops
// and inserted transactions; answers each as scripted. What it is not told
// about it answers with nothing.
class FakeMiningManager final : public domain::miningmanager::MiningManager {
 public:
  using DomainTransactionID = externalapi::DomainTransactionID;

  // HandleNewBlockTransactions of a list whose first transaction is `first`
  // returns `acceptable`.
  void SetAcceptableAfter(const DomainTransactionID& first, Transactions acceptable)
      QEL_EXCLUDES(mu_) {
    util::sync::MutexLock lock(&mu_);
    acceptableAfter_.insert_or_assign(first, std::move(acceptable));
  }
  void SetHandleError(std::optional<util::errors::Error> err) QEL_EXCLUDES(mu_) {
    util::sync::MutexLock lock(&mu_);
    handleError_ = std::move(err);
  }
  void SetRevalidated(Result<Transactions> revalidated) QEL_EXCLUDES(mu_) {
    util::sync::MutexLock lock(&mu_);
    revalidated_ = std::move(revalidated);
  }
  // What ValidateAndInsertTransaction returns (by default the transaction
  // alone).
  void SetInsertResult(std::optional<Result<Transactions>> result) QEL_EXCLUDES(mu_) {
    util::sync::MutexLock lock(&mu_);
    insertResult_ = std::move(result);
  }

  // The first transaction of each list handed to HandleNewBlockTransactions.
  std::vector<DomainTransactionID> HandledBlocks() const QEL_EXCLUDES(mu_) {
    util::sync::MutexLock lock(&mu_);
    return handled_;
  }
  int RevalidationCalls() const QEL_EXCLUDES(mu_) {
    util::sync::MutexLock lock(&mu_);
    return revalidations_;
  }
  int TemplateClears() const QEL_EXCLUDES(mu_) {
    util::sync::MutexLock lock(&mu_);
    return templateClears_;
  }
  struct Insertion {
    DomainTransactionID ID;
    bool IsHighPriority;
    bool AllowOrphan;
  };
  std::vector<Insertion> Insertions() const QEL_EXCLUDES(mu_) {
    util::sync::MutexLock lock(&mu_);
    return insertions_;
  }

  domain::miningmanager::model::Mempool::AllTransactionsResult AllTransactions(bool,
                                                                               bool) override {
    return {};
  }
  void ClearBlockTemplate() override QEL_EXCLUDES(mu_) {
    util::sync::MutexLock lock(&mu_);
    ++templateClears_;
  }
  Result<BlockTemplateResult> GetBlockTemplate(
      const domain::miningmanager::model::DomainCoinbaseData&) override {
    return util::errors::Error::New("FakeMiningManager does not build templates");
  }
  domain::miningmanager::model::BlockTemplateBuilder& GetBlockTemplateBuilder() override {
    util::errors::Fatal("FakeMiningManager has no template builder");
  }
  domain::miningmanager::model::Mempool::GetTransactionResult GetTransaction(
      const DomainTransactionID&, bool, bool) override {
    return {};
  }
  Result<domain::miningmanager::model::Mempool::TransactionsByAddressesResult>
  GetTransactionsByAddresses(bool, bool) override {
    return domain::miningmanager::model::Mempool::TransactionsByAddressesResult{};
  }
  Result<Transactions> HandleNewBlockTransactions(const Transactions& blockTransactions) override
      QEL_EXCLUDES(mu_) {
    util::sync::MutexLock lock(&mu_);
    if (handleError_) return *handleError_;
    if (blockTransactions.empty()) return Transactions{};
    const DomainTransactionID first = IDOf(*blockTransactions[0]);
    handled_.push_back(first);
    auto it = acceptableAfter_.find(first);
    return it == acceptableAfter_.end() ? Transactions{} : it->second;
  }
  Result<Transactions> RevalidateHighPriorityTransactions() override QEL_EXCLUDES(mu_) {
    util::sync::MutexLock lock(&mu_);
    ++revalidations_;
    return revalidated_;
  }
  std::uint64_t TransactionCount(bool, bool) override { return 0; }
  Result<Transactions> ValidateAndInsertTransaction(TransactionPtr transaction, bool isHighPriority,
                                                    bool allowOrphan) override QEL_EXCLUDES(mu_) {
    util::sync::MutexLock lock(&mu_);
    insertions_.push_back({IDOf(*transaction), isHighPriority, allowOrphan});
    if (insertResult_) return *insertResult_;
    return Transactions{std::move(transaction)};
  }

 private:
  mutable util::sync::Mutex mu_;
  std::unordered_map<DomainTransactionID, Transactions> acceptableAfter_ QEL_GUARDED_BY(mu_);
  std::optional<util::errors::Error> handleError_ QEL_GUARDED_BY(mu_);
  Result<Transactions> revalidated_ QEL_GUARDED_BY(mu_) = Transactions{};
  std::optional<Result<Transactions>> insertResult_ QEL_GUARDED_BY(mu_);
  std::vector<DomainTransactionID> handled_ QEL_GUARDED_BY(mu_);
  int revalidations_ QEL_GUARDED_BY(mu_) = 0;
  int templateClears_ QEL_GUARDED_BY(mu_) = 0;
  std::vector<Insertion> insertions_ QEL_GUARDED_BY(mu_);
};

// A domain of one FakeBlockConsensus and one FakeMiningManager; no staging
// consensus, no events channel.
class FakeDomain final : public domain::Domain {
 public:
  FakeBlockConsensus& Blocks() { return *consensus_; }
  FakeMiningManager& Mining() { return mining_; }

  util::errors::Result<void> CommitStagingConsensus() override { return unsupported(); }
  ConsensusPtr Consensus() override { return consensus_; }
  std::shared_ptr<externalapi::ConsensusEventsChannel> ConsensusEventsChannel() override {
    return nullptr;
  }
  util::errors::Result<void> DeleteStagingConsensus() override { return unsupported(); }
  util::errors::Result<void> InitStagingConsensusWithoutGenesis() override { return unsupported(); }
  domain::miningmanager::MiningManager& MiningManager() override { return mining_; }
  ConsensusPtr StagingConsensus() override {
    util::errors::Fatal("FakeDomain has no staging consensus");
  }
  domain::consensusreference::ConsensusReference ConsensusReference() override {
    util::errors::Fatal("FakeDomain has no consensus reference");
  }

 private:
  static util::errors::Error unsupported() {
    return util::errors::Error::New("FakeDomain has no staging consensus");
  }

  std::shared_ptr<FakeBlockConsensus> consensus_ = std::make_shared<FakeBlockConsensus>();
  FakeMiningManager mining_;
};

// A flow context over a FakeDomain and a transport that listens nowhere,
// its clock a ManualClock; ready peers are records over fake connections
// whose outgoing routes the test reads.
class FakeDomainContext {
 public:
  FakeDomainContext() {
    StartLogCapture();
    infrastructure::config::Config cfg;
    cfg.Flags = std::make_shared<infrastructure::config::Flags>();
    cfg.Flags->NetworkFlags.ActiveNetParams = &domain::dagconfig::SimnetParams();
    cfg.Flags->RPCMaxClients = 0;
    auto made = netadapter::NewNetAdapter(cfg);
    QEL_CHECK(made.has_value(), "no net adapter");
    adapter_ = std::move(*made);
    context_ = std::make_unique<flowcontext::FlowContext>(cfg, &domain_, nullptr, adapter_.get(),
                                                          nullptr, FastTiming(), clock_);
  }

  flowcontext::FlowContext& Context() { return *context_; }
  FakeDomain& Domain() { return domain_; }
  util::mstime::ManualClock& Clock() { return *clock_; }

  // A ready peer with an ID of its own.
  std::shared_ptr<peer::Peer> AddPeer() {
    auto p = std::make_shared<peer::Peer>(FakeNetConnection());
    std::array<std::uint8_t, netadapter::id::IDLength> bytes{};
    bytes[0] = ++peers_;
    p->Connection()->SetID(netadapter::id::ID(bytes));
    QEL_CHECK(context_->AddToPeers(p).has_value(), "peer not added");
    return p;
  }

  // Every message waiting on `p`'s outgoing route, oldest first (each wait
  // at most `limit`).
  static std::vector<am::MessagePtr> Sent(
      const std::shared_ptr<peer::Peer>& p,
      std::chrono::milliseconds limit = std::chrono::milliseconds(20)) {
    std::vector<am::MessagePtr> out;
    for (;;) {
      auto next = p->Connection()->Router()->OutgoingRoute()->DequeueWithTimeout(limit);
      if (!next.has_value()) return out;
      out.push_back(std::move(*next));
    }
  }

 private:
  FakeDomain domain_;
  std::shared_ptr<util::mstime::ManualClock> clock_ =
      std::make_shared<util::mstime::ManualClock>(1'700'000'000'000);
  std::unique_ptr<netadapter::NetAdapter> adapter_;
  std::unique_ptr<flowcontext::FlowContext> context_;
  std::uint8_t peers_ = 0;
};

}  // namespace app::protocol::testsupport
