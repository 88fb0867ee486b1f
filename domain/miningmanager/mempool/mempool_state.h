#pragma once

// What the mempool's parts share: the configuration, the consensus
// reference, the injected clock and random source, and the
// three parts themselves (outpoint index, transactions pool, orphan pool),
// each of which reaches the others through this object. It also holds the
// mempool's removal of a transaction, which keeps all three consistent.
//
// No lock of its own: every call runs under the mempool's reader-writer lock
// (write side for changes), which the owner takes.

#include <cstdint>
#include <functional>
#include <memory>

#include "domain/consensus/model/externalapi/transaction.h"
#include "domain/consensusreference/consensusreference.h"
#include "domain/miningmanager/mempool/config.h"
#include "domain/miningmanager/mempool/model/mempool_transaction.h"
#include "util/errors/errors.h"
#include "util/mstime/clock.h"

namespace domain::miningmanager::mempool {

using consensus::model::externalapi::DomainOutpoint;
using consensus::model::externalapi::DomainTransaction;
using consensus::model::externalapi::DomainTransactionID;

class mempoolUTXOSet;
class transactionsPool;
class orphansPool;

// A random number, for where the orphan pool's eviction walk starts.
using RandomFunc = std::function<std::uint64_t()>;

class MempoolState {
 public:
  // Empty pools and outpoint index; the transactions pool's last expiry scan
  // at DAA score 0 and at the clock's current time, the orphan pool's at DAA
  // score 0.
  MempoolState(Config config, consensusreference::ConsensusReference consensusReference,
               std::shared_ptr<const util::mstime::Clock> clock, RandomFunc random);
  ~MempoolState();
  MempoolState(const MempoolState&) = delete;
  MempoolState& operator=(const MempoolState&) = delete;

  const Config& config() const { return config_; }
  const consensusreference::ConsensusReference& consensusReference() const {
    return consensusReference_;
  }
  util::mstime::Time now() const { return clock_->Now(); }
  std::uint64_t random() { return random_(); }

  // The active consensus' virtual DAA score; its error is returned unchanged.
  util::errors::Result<std::uint64_t> virtualDAAScore() const;
  // Has the active consensus compute and store the transaction's mass.
  void populateMass(DomainTransaction& tx) const;
  // Has the active consensus validate the transaction and fill in its
  // missing entries and fee; its error is returned unchanged.
  util::errors::Result<void> validateTransactionWithConsensus(DomainTransaction& tx) const;
  // The checks that need every input's entry (spam rule, standardness in
  // context, fee and mass above 0); a refusal is a RuleError.
  util::errors::Result<void> validateTransactionInContext(const DomainTransaction& tx) const;

  mempoolUTXOSet& utxoSet() { return *utxoSet_; }
  const mempoolUTXOSet& utxoSet() const { return *utxoSet_; }
  transactionsPool& pool() { return *transactionsPool_; }
  const transactionsPool& pool() const { return *transactionsPool_; }
  orphansPool& orphans() { return *orphansPool_; }
  const orphansPool& orphans() const { return *orphansPool_; }

  // The one way transactions leave the transactions pool. An orphan of that
  // ID is removed with its orphan redeemers instead (whatever the flag); an
  // ID in neither pool is no error. With `removeRedeemers` the
  // transaction's descendants in the pool and the orphans spending any of
  // them go too; without it its children stay, no longer counting it as a
  // parent, and orphans spending it wait for it again. The first error stops
  // the removal; what was removed stays removed.
  util::errors::Result<void> removeTransaction(const DomainTransactionID& id, bool removeRedeemers);

 private:
  const Config config_;
  const consensusreference::ConsensusReference consensusReference_;
  const std::shared_ptr<const util::mstime::Clock> clock_;
  RandomFunc random_;
  std::unique_ptr<mempoolUTXOSet> utxoSet_;
  std::unique_ptr<transactionsPool> transactionsPool_;
  std::unique_ptr<orphansPool> orphansPool_;
};

}  // namespace domain::miningmanager::mempool
