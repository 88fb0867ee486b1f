/*
 * Stands in for the mempool, the consensus, the clock and the random draws around the block
 * template builder and the mining manager. A tag ties the pieces together: candidate() writes it
 * into a transaction's payload, and TemplateConsensus reads it back to decide which transactions
 * to refuse. The refusal lists those transactions, and FakeMempool erases them by ID when the list
 * is handed to RemoveInvalidTransactions, so a following build no longer sees them. In both fakes
 * a mutex guards the lists and errors, while the counters are atomics that tests read without it.
 */
#pragma once

// Test support for the block template builder and the mining manager: a
// mempool that hands out a settable list of candidates and records the
// removals asked of it; a consensus that builds a plausible template around
// whatever transactions it is given (or refuses them as told); a monotonic
// clock that moves only when told to; and a scripted generator. All of them
// may be used from several tasks at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "domain/consensus/processes/coinbasemanager/coinbasemanager.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "domain/consensus/utils/blockheader/blockheader.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/merkle/merkle.h"
#include "domain/consensus/utils/subnetworks/subnetworks.h"
#include "domain/consensusreference/testfixtures/fake_consensus.h"
#include "domain/miningmanager/miningmanager.h"
#include "domain/miningmanager/model/interface_mempool.h"
#include "util/sync/sync.h"

namespace domain::miningmanager::testsupport {

namespace externalapi = consensus::model::externalapi;
using externalapi::DomainBlock;
using externalapi::DomainBlockTemplate;
using externalapi::DomainCoinbaseData;
using externalapi::DomainSubnetworkID;
using externalapi::DomainTransaction;
using externalapi::DomainTransactionID;
using externalapi::ScriptPublicKey;
using TxPtr = std::shared_ptr<DomainTransaction>;
using Transactions = std::vector<TxPtr>;

// A clone has the same ID as its original, so a transaction can be found or erased in the pool
// through a copy of it.
inline DomainTransactionID idOf(const DomainTransaction& tx) {
  return consensus::utils::consensushashing::TransactionID(tx);
}

// A transaction told apart from others by `tag` (in its payload), with the
// given fee, mass and subnetwork.
inline TxPtr candidate(
    std::uint32_t tag, std::uint64_t fee, std::uint64_t mass,
    DomainSubnetworkID subnetwork = consensus::utils::subnetworks::SubnetworkIDNative) {
  auto tx = std::make_shared<DomainTransaction>();
  tx->Version = 0;
  externalapi::DomainTransactionInput input;
  // Each tag spends a different outpoint, so two candidates with different tags do not double
  // spend each other.
  input.PreviousOutpoint.Index = tag;
  tx->Inputs.push_back(input);
  tx->Outputs.push_back({1000, ScriptPublicKey{{0x51}, 0}});
  tx->SubnetworkID = subnetwork;
  // Lowest byte first: tag 1000 (0x3e8) becomes e8 03 00 00. tagOf relies on this order and on the
  // length of four.
  tx->Payload = {static_cast<std::uint8_t>(tag), static_cast<std::uint8_t>(tag >> 8),
                 static_cast<std::uint8_t>(tag >> 16), static_cast<std::uint8_t>(tag >> 24)};
  // Fee and mass are set as given, with no relation to the input and output above, so a test can
  // choose any fee rate.
  tx->Fee = fee;
  tx->Mass = mass;
  return tx;
}

inline std::uint32_t tagOf(const DomainTransaction& tx) {
  // A payload of another length, such as a coinbase's, gives the largest 32-bit value, so tests
  // should not use that value as a tag.
  if (tx.Payload.size() != 4) return ~0u;
  return static_cast<std::uint32_t>(tx.Payload[0]) |
         static_cast<std::uint32_t>(tx.Payload[1]) << 8 |
         static_cast<std::uint32_t>(tx.Payload[2]) << 16 |
         static_cast<std::uint32_t>(tx.Payload[3]) << 24;
}

// Keeps the order of the transactions, so a test can check order as well as choice.
inline std::vector<std::uint32_t> tagsOf(const Transactions& txs) {
  std::vector<std::uint32_t> tags;
  for (const auto& tx : txs) tags.push_back(tagOf(*tx));
  return tags;
}

// The script a coinbase payload names (after the 19-byte fixed part).
inline std::vector<std::uint8_t> payloadScript(const DomainTransaction& coinbase) {
  // Byte 18 holds the script length and the script starts at byte 19. A length byte of 34
  // therefore needs at least 19 + 34 = 53 bytes. A payload that is too short gives an empty script
  // instead of a read past its end.
  if (coinbase.Payload.size() < 19) return {};
  const std::size_t length = coinbase.Payload[18];
  if (coinbase.Payload.size() < 19 + length) return {};
  return {coinbase.Payload.begin() + 19,
          coinbase.Payload.begin() + 19 + static_cast<std::ptrdiff_t>(length)};
}

// The script is one byte repeated, so different bytes stand for different miners. The length is
// free so that tests can go past the limit of 150 that TemplateConsensus applies.
inline DomainCoinbaseData coinbaseData(std::uint8_t scriptByte, std::size_t scriptLength = 34,
                                       std::vector<std::uint8_t> extra = {}) {
  return DomainCoinbaseData{ScriptPublicKey{std::vector<std::uint8_t>(scriptLength, scriptByte), 0},
                            std::move(extra)};
}

// One list plays the transaction pool. Nothing is validated, and there is no orphan pool, so the
// flags for it have next to no effect. Reads hand out clones, as the interface promises, so
// callers may change what they get without touching the pool.
class FakeMempool final : public model::Mempool {
 public:
  void SetCandidates(Transactions candidates) QEL_EXCLUDES(mu_) {
    util::sync::MutexLock lock(&mu_);
    candidates_ = std::move(candidates);
  }
  // Makes RemoveInvalidTransactions fail with `err` and remove nothing
  // (none: remove the refused transactions and succeed).
  void SetRemovalError(std::optional<util::errors::Error> err) QEL_EXCLUDES(mu_) {
    util::sync::MutexLock lock(&mu_);
    removalError_ = std::move(err);
  }
  // Counts calls, not successes: a removal that fails through SetRemovalError is included.
  int RemovalCalls() const { return removalCalls_.load(); }
  int CandidateCalls() const { return candidateCalls_.load(); }
  std::size_t Size() QEL_EXCLUDES(mu_) {
    util::sync::MutexLock lock(&mu_);
    return candidates_.size();
  }

  AllTransactionsResult AllTransactions(bool includeTransactionPool, bool) override
      QEL_EXCLUDES(mu_) {
    util::sync::MutexLock lock(&mu_);
    AllTransactionsResult r;
    if (includeTransactionPool) r.TransactionPoolTransactions = copies();
    return r;
  }
  Transactions BlockCandidateTransactions() override QEL_EXCLUDES(mu_) {
    // The counter is atomic and so needs no lock, which lets CandidateCalls() stay const and
    // lock-free.
    ++candidateCalls_;
    util::sync::MutexLock lock(&mu_);
    return copies();
  }
  GetTransactionResult GetTransaction(const DomainTransactionID& id, bool includeTransactionPool,
                                      bool includeOrphanPool) override QEL_EXCLUDES(mu_) {
    util::sync::MutexLock lock(&mu_);
    GetTransactionResult r;
    // A miss reports whether orphans were asked for, and a hit below resets this to false because
    // it came from the transaction pool.
    r.IsOrphan = includeOrphanPool;
    if (!includeTransactionPool) return r;
    for (const auto& tx : candidates_) {
      if (idOf(*tx) == id) {
        r.Transaction = std::make_shared<DomainTransaction>(tx->Clone());
        r.Found = true;
        r.IsOrphan = false;
      }
    }
    return r;
  }
  Result<TransactionsByAddressesResult> GetTransactionsByAddresses(bool, bool) override {
    return TransactionsByAddressesResult{};
  }
  Result<Transactions> HandleNewBlockTransactions(const Transactions& block) override
      QEL_EXCLUDES(mu_) {
    util::sync::MutexLock lock(&mu_);
    // Starts at 1 because the first transaction is the coinbase. An empty block or one with only a
    // coinbase erases nothing.
    for (std::size_t i = 1; i < block.size(); ++i) eraseID(idOf(*block[i]));
    return Transactions{};
  }
  bool IsTransactionOutputDust(const externalapi::DomainTransactionOutput&) const override {
    return false;
  }
  Result<void> RemoveInvalidTransactions(
      const consensus::ruleerrors::ErrInvalidTransactionsInNewBlock& err) override
      QEL_EXCLUDES(mu_) {
    ++removalCalls_;
    util::sync::MutexLock lock(&mu_);
    // Checked before anything is erased, so a failing removal leaves the pool whole and the next
    // build meets the same refused transactions.
    if (removalError_) return *removalError_;
    for (const auto& invalid : err.InvalidTransactions) eraseID(idOf(*invalid.Transaction));
    return util::errors::Ok();
  }
  Result<Transactions> RevalidateHighPriorityTransactions() override { return Transactions{}; }
  std::uint64_t TransactionCount(bool includeTransactionPool, bool) override QEL_EXCLUDES(mu_) {
    util::sync::MutexLock lock(&mu_);
    return includeTransactionPool ? candidates_.size() : 0;
  }
  Result<Transactions> ValidateAndInsertTransaction(TxPtr transaction, bool, bool) override
      QEL_EXCLUDES(mu_) {
    util::sync::MutexLock lock(&mu_);
    // Stores the caller's own object without cloning it or looking for duplicates. The pointer is
    // copied here because the next line moves it into the result.
    candidates_.push_back(transaction);
    return Transactions{std::move(transaction)};
  }

 private:
  // The caller holds mu_ for the whole loop, so the clones show the pool at a single moment.
  Transactions copies() QEL_REQUIRES(mu_) {
    Transactions out;
    for (const auto& tx : candidates_)
      out.push_back(std::make_shared<DomainTransaction>(tx->Clone()));
    return out;
  }
  // Removes each entry with this ID, duplicates too, and does nothing when there is none.
  void eraseID(const DomainTransactionID& id) QEL_REQUIRES(mu_) {
    std::erase_if(candidates_, [&](const TxPtr& tx) { return idOf(*tx) == id; });
  }

  util::sync::Mutex mu_;
  Transactions candidates_ QEL_GUARDED_BY(mu_);
  std::optional<util::errors::Error> removalError_ QEL_GUARDED_BY(mu_);
  std::atomic<int> removalCalls_{0};
  std::atomic<int> candidateCalls_{0};
};

// Builds a template of a coinbase (its payload as the coinbase manager
// writes one, one output to the miner of a merged block and, when told, a
// red-reward output to the template's own miner after it) followed by the
// given transactions.
class TemplateConsensus final : public consensusreference::testfixtures::FakeConsensus {
 public:
  // Milliseconds, like the header field it fills. It is public so that a test can set its wall
  // clock relative to it.
  static constexpr std::int64_t kTemplateTime = 1'700'000'000'000;
  static constexpr std::uint32_t kBits = 0x1e7fffff;
  // Two different bytes, which no script from coinbaseData can equal, so the merged miner's output
  // is never mistaken for the requester's. It is a function because the script lives in a vector
  // and cannot be a constexpr constant.
  static ScriptPublicKey kMergedMinerScript() { return ScriptPublicKey{{0x51, 0x52}, 0}; }

  // Change this between builds only: a build reads the flag once for the output and once for
  // CoinbaseHasRedReward, and the two must agree.
  void SetRedReward(bool on) { redReward_.store(on); }
  // Refuses, in each build, the given transactions it is handed (by tag).
  void RefuseTags(std::vector<std::uint32_t> tags) QEL_EXCLUDES(mu_) {
    util::sync::MutexLock lock(&mu_);
    refused_ = std::move(tags);
  }
  // Makes every build fail with `err` (none: build again).
  void SetBuildError(std::optional<util::errors::Error> err) QEL_EXCLUDES(mu_) {
    util::sync::MutexLock lock(&mu_);
    buildError_ = std::move(err);
  }
  int Builds() const { return builds_.load(); }
  Transactions LastTransactions() QEL_EXCLUDES(mu_) {
    util::sync::MutexLock lock(&mu_);
    return last_;
  }

  Result<DomainBlockTemplate> BuildBlockTemplate(const DomainCoinbaseData& data,
                                                 const Transactions& transactions) override
      QEL_EXCLUDES(mu_) {
    // Counted before any check, so refused and failed builds count as well. Tests use this to
    // count restarts.
    ++builds_;
    util::sync::MutexLock lock(&mu_);
    // Recorded before the error checks, so LastTransactions() also shows what a failed build was
    // given.
    last_ = transactions;
    if (buildError_) return *buildError_;
    std::vector<consensus::ruleerrors::InvalidTransaction> invalid;
    for (const auto& tx : transactions) {
      // Collects every refused transaction before failing, so one removal can clear them all and a
      // single restart is enough.
      if (std::find(refused_.begin(), refused_.end(), tagOf(*tx)) != refused_.end()) {
        invalid.push_back({tx, consensus::ruleerrors::ErrScriptValidation()});
      }
    }
    if (!invalid.empty()) {
      // The wrapping adds context around the typed error, so callers have to look for the type
      // with As rather than compare the outer error.
      return consensus::ruleerrors::NewErrInvalidTransactionsInNewBlock(std::move(invalid))
          .Wrap("failed to build block");
    }
    auto coinbase = std::make_shared<DomainTransaction>();
    coinbase->SubnetworkID = consensus::utils::subnetworks::SubnetworkIDCoinbase;
    // Starts from a 19-byte filler and writes the miner's data into it. A script over 150 bytes
    // fails here, before a block exists.
    auto payload = consensus::processes::coinbasemanager::ModifyCoinbasePayload(
        std::vector<std::uint8_t>(19, 0x07), data, 150);
    if (!payload) return payload.error();
    coinbase->Payload = std::move(*payload);
    coinbase->Outputs.push_back({5000, kMergedMinerScript()});
    // Comes after the merged miner's output, so when present it is the last one. It is also the
    // only output that depends on the requester's script.
    if (redReward_.load()) coinbase->Outputs.push_back({700, data.ScriptPublicKey});
    auto block = std::make_shared<DomainBlock>();
    block->Transactions.push_back(coinbase);
    for (const auto& tx : transactions) block->Transactions.push_back(tx);
    // The root covers the coinbase and all transactions, so it can be computed only once the list
    // is complete.
    block->Header = consensus::utils::blockheader::NewImmutableBlockHeader(
        1, {}, consensus::utils::merkle::CalculateHashMerkleRoot(block->Transactions), {}, {},
        kTemplateTime, kBits, 0, 10, 10, util::bigint::BigInt(1), {});
    DomainBlockTemplate t;
    t.Block = std::move(block);
    // The template keeps its own copy, because `data` is a reference that may not outlive the
    // call.
    t.CoinbaseData = std::make_shared<DomainCoinbaseData>(data);
    t.CoinbaseHasRedReward = redReward_.load();
    t.IsNearlySynced = true;
    return t;
  }

 private:
  util::sync::Mutex mu_;
  std::vector<std::uint32_t> refused_ QEL_GUARDED_BY(mu_);
  std::optional<util::errors::Error> buildError_ QEL_GUARDED_BY(mu_);
  Transactions last_ QEL_GUARDED_BY(mu_);
  std::atomic<bool> redReward_{false};
  std::atomic<int> builds_{0};
};

class ManualMonotonicClock final : public MonotonicClock {
 public:
  std::chrono::nanoseconds Now() const override { return std::chrono::nanoseconds(ns_.load()); }
  // Nanosecond steps let a test stop exactly at a time limit and then go one tick past it. The
  // atomic add keeps advances from several threads from being lost.
  void Advance(std::chrono::nanoseconds d) { ns_.fetch_add(d.count()); }

 private:
  // Starts well past zero, as a steady clock does.
  std::atomic<std::int64_t> ns_{1'000'000'000'000};
};

// Returns the scripted draws in order, then `fallback` for ever; counts
// every call.
class ScriptedDraws {
 public:
  // With draws {0.5} and the default fallback, three calls give 0.5, 0.0 and 0.0, and Calls() is
  // 3. The state lives in the object, so a copy draws and counts on its own; pass it by reference
  // to read the count afterwards.
  explicit ScriptedDraws(std::vector<double> draws, double fallback = 0.0)
      : draws_(draws.begin(), draws.end()), fallback_(fallback) {}
  double operator()() {
    ++calls_;
    if (draws_.empty()) return fallback_;
    double d = draws_.front();
    draws_.pop_front();
    return d;
  }
  int Calls() const { return calls_; }

 private:
  std::deque<double> draws_;
  double fallback_;
  int calls_ = 0;
};

}  // namespace domain::miningmanager::testsupport
