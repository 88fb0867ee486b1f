/*
 * Drives the transaction pool and the orphan pool in tests and then verifies that their
 * bookkeeping still agrees. PoolFixture owns everything the MempoolState depends on and hands out
 * references to it. The usual path is to make spendable outpoints with coin, build spenders with
 * tx, submit them through accept, and run checkConsistency on state(). Building a transaction puts
 * nothing in a pool; accept is the step that does. checkInputsResolvable adds a separate question
 * the indexes cannot answer: whether each pool input still has an output to spend.
 */
#pragma once

// Test support for the mempool's pools: a MempoolState over a fake
// consensus, a manual clock and a steerable random source; a transaction
// builder; an
// acceptance good enough to drive the pools (the real one checks far more);
// and a checker of every cross-index invariant.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "domain/consensus/model/externalapi/utxo.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "domain/consensusreference/testfixtures/fake_consensus.h"
#include "domain/miningmanager/mempool/errors.h"
#include "domain/miningmanager/mempool/mempool_state.h"
#include "domain/miningmanager/mempool/mempool_utxo_set.h"
#include "domain/miningmanager/mempool/orphans_pool.h"
#include "domain/miningmanager/mempool/transactions_pool.h"
#include "util/mstime/clock.h"

namespace domain::miningmanager::mempool::testsupport {

namespace errors = util::errors;
using consensus::model::externalapi::DomainTransactionInput;
using consensus::model::externalapi::DomainTransactionOutput;
using consensus::model::externalapi::ScriptPublicKey;
using consensusreference::testfixtures::FakeConsensus;
using TxPtr = std::shared_ptr<DomainTransaction>;

inline DomainTransactionID idOf(const DomainTransaction& tx) {
  return consensus::utils::consensushashing::TransactionID(tx);
}
// Dereferences the pointer, so it must not be null.
inline DomainTransactionID idOf(const TxPtr& tx) { return idOf(*tx); }

// Limits small enough for a test to cross, except the transaction count, which is high enough that
// limitTransactionCount stays idle until a test lowers it. To vary one limit, change a copy and
// pass it to the PoolFixture constructor.
inline Config testConfig() {
  Config c;
  c.MaximumTransactionCount = 1'000'000;
  c.TransactionExpireIntervalDAAScore = 60;
  // The transaction scan needs both this score interval and the interval in seconds to have
  // passed, so a test must move the virtual DAA score and the manual clock before
  // expireOldTransactions does anything.
  c.TransactionExpireScanIntervalDAAScore = 10;
  c.TransactionExpireScanIntervalSeconds = 10;
  c.OrphanExpireIntervalDAAScore = 60;
  c.OrphanExpireScanIntervalDAAScore = 10;
  c.MaximumOrphanTransactionMass = 100'000;
  c.MaximumOrphanTransactionCount = 50;
  c.MinimumRelayTransactionFee = 1000;
  return c;
}

// A script public key that tells outputs apart in the by-address maps.
// It has the standard pay-to-public-key form (a 32-byte push, then
// OP_CHECKSIG), 34 bytes long.
inline ScriptPublicKey script(std::uint32_t n) {
  std::vector<std::uint8_t> bytes(34, 0);
  bytes[0] = 0x20;
  // The low three bytes of n go in lowest first: n = 258 gives bytes 2, 1, 0. The top byte is
  // dropped, so scripts differ only for n below 2^24.
  bytes[1] = static_cast<std::uint8_t>(n);
  bytes[2] = static_cast<std::uint8_t>(n >> 8);
  bytes[3] = static_cast<std::uint8_t>(n >> 16);
  bytes[33] = 0xac;
  return ScriptPublicKey{bytes, 0};
}

// Owns the mempool and its surroundings. The state keeps the address of slot_ and a callback that
// captures this, so a fixture must stay where it was constructed for as long as it is used.
class PoolFixture {
 public:
  explicit PoolFixture(Config config = testConfig())
      : consensus_(std::make_shared<FakeConsensus>()),
        slot_(consensus_),
        clock_(std::make_shared<util::mstime::ManualClock>(1'700'000'000'000)) {
    // The callback looks at the random member on each draw instead of copying it now, so a test
    // can install or replace the source after construction. While none is installed, each draw
    // yields 0.
    state_ = std::make_unique<MempoolState>(config, consensusreference::ConsensusReference(&slot_),
                                            clock_, [this] { return random ? random() : 0; });
  }

  MempoolState& state() { return *state_; }
  transactionsPool& pool() { return state_->pool(); }
  orphansPool& orphans() { return state_->orphans(); }
  FakeConsensus& consensus() { return *consensus_; }
  util::mstime::ManualClock& clock() { return *clock_; }

  // A transaction spending `spends` with one output per value, of `mass`;
  // `seed` keeps otherwise equal transactions apart.
  TxPtr tx(std::vector<DomainOutpoint> spends, std::vector<std::uint64_t> values,
           std::uint64_t mass = 1000) {
    // Inputs leave here without a UTXO entry and the fee is not set. accept later fills in the
    // entries of inputs that spend pool transactions.
    auto t = std::make_shared<DomainTransaction>();
    for (const auto& outpoint : spends) {
      DomainTransactionInput in;
      in.PreviousOutpoint = outpoint;
      t->Inputs.push_back(in);
    }
    for (auto value : values) {
      // Each output takes a fresh script number, so outputs of different transactions do not
      // collide under one key in getTransactionsByAddresses.
      t->Outputs.push_back(DomainTransactionOutput{value, script(nextScript_++)});
    }
    // The scripts already set apart transactions that have outputs; the payload does it for those
    // without any. Seed 258 becomes the bytes 2, 1, 0, 0.
    const std::uint32_t seed = nextSeed_++;
    t->Payload = {static_cast<std::uint8_t>(seed), static_cast<std::uint8_t>(seed >> 8),
                  static_cast<std::uint8_t>(seed >> 16), static_cast<std::uint8_t>(seed >> 24)};
    // Taken as given, not computed from the contents. Keep it above zero, because the fee rate is
    // the fee divided by this value.
    t->Mass = mass;
    return t;
  }

  // A new outpoint of the virtual UTXO set worth `amount`.
  DomainOutpoint coin(std::uint64_t amount = 1'000'000) {
    // The funding transaction is never submitted; it only lends its ID and output script. The coin
    // is therefore found in the consensus UTXO set and not through a pool parent. Each call also
    // uses up one seed and one script number.
    auto funding = tx({}, {amount});
    DomainOutpoint outpoint{idOf(funding), 0};
    consensus_->AddUTXO(outpoint, consensus::utils::utxo::NewUTXOEntry(
                                      amount, funding->Outputs[0].ScriptPublicKey, false, 1));
    return outpoint;
  }

  // Roughly what acceptance does with the pools: the pool double-spend
  // check, entries from pool parents, the consensus (missing outpoints make
  // an orphan), the in-context check, the pool, unorphaning, the limit.
  // Returns the unorphaned transactions' IDs.
  errors::Result<std::vector<DomainTransactionID>> accept(const TxPtr& t,
                                                          bool isHighPriority = false) {
    // Comes first, so a transaction that conflicts with the pool is refused before any of its
    // inputs are filled in and before it could be kept as an orphan.
    QEL_RETURN_IF_ERROR(state_->utxoSet().checkDoubleSpends(*t));
    auto parents = pool().getParentTransactionsInPool(*t);
    for (auto& input : t->Inputs) {
      auto it = parents.find(input.PreviousOutpoint.TransactionID);
      if (it == parents.end()) continue;
      const auto& outputs = it->second->Transaction()->Outputs;
      // An index past the parent's last output leaves the entry unset, so the consensus check
      // below has to judge that input. With two outputs, indexes 0 and 1 pass and 2 is skipped.
      if (input.PreviousOutpoint.Index >= outputs.size()) continue;
      const auto& out = outputs[input.PreviousOutpoint.Index];
      // The parent is still in the pool, so its output is described from the parent transaction
      // itself and not looked up in the virtual UTXO set.
      input.UTXOEntry = consensus::utils::utxo::NewUTXOEntry(out.Value, out.ScriptPublicKey, false,
                                                             ~std::uint64_t{0});
    }
    auto validated = state_->validateTransactionWithConsensus(*t);
    if (!validated.has_value()) {
      // Only this error leads to the orphan pool. The result is then a success with an empty list,
      // so success alone does not mean the transaction is in the pool; ask inPool or isOrphan.
      if (validated.error().As<consensus::ruleerrors::ErrMissingTxOut>() != nullptr) {
        QEL_RETURN_IF_ERROR(orphans().maybeAddOrphan(t, isHighPriority));
        return std::vector<DomainTransactionID>{};
      }
      return mapConsensusTransactionError(validated.error());
    }
    QEL_RETURN_IF_ERROR(state_->validateTransactionInContext(*t));
    // The parents map is moved into the new record and must not be read after this. Insertion
    // precedes the orphan step so that waiting children find their parent already in the pool.
    QEL_RETURN_IF_ERROR(pool().addTransaction(t, std::move(parents), isHighPriority));
    QEL_ASSIGN_OR_RETURN(auto unorphaned, orphans().processOrphansAfterAcceptedTransaction(*t));
    std::vector<DomainTransactionID> ids;
    for (const auto& u : unorphaned) ids.push_back(idOf(u));
    // Runs after the IDs were gathered, so a returned ID, or the submitted transaction itself, may
    // already have been evicted when accept returns.
    QEL_RETURN_IF_ERROR(pool().limitTransactionCount());
    return ids;
  }

  // Looks up by ID, so a separate copy with the same contents counts as present too.
  bool inPool(const TxPtr& t) { return pool().allTransactions().count(idOf(t)) != 0; }
  bool isOrphan(const TxPtr& t) { return orphans().allOrphans().count(idOf(t)) != 0; }

  // May be left empty; see the callback in the constructor.
  std::function<std::uint64_t()> random;

 private:
  // The declaration order matters: slot_ is built from consensus_, and state_ refers to slot_.
  // Members are destroyed in reverse, so the state goes before what it points to.
  std::shared_ptr<FakeConsensus> consensus_;
  consensusreference::ConsensusSlot slot_;
  std::shared_ptr<util::mstime::ManualClock> clock_;
  std::unique_ptr<MempoolState> state_;
  std::uint32_t nextSeed_ = 1;
  std::uint32_t nextScript_ = 1;
};

// Every invariant that ties the indexes together; the problems found, one
// per line (empty when consistent).
inline std::string checkConsistency(MempoolState& state) {
  std::string problems;
  // Problems are collected without stopping at the first, so one broken update shows all the
  // indexes it left out of step.
  auto fail = [&](const std::string& what) { problems += what + "\n"; };
  const transactionsPool& pool = state.pool();
  const orphansPool& orphans = state.orphans();
  const auto& all = pool.allTransactions();
  const auto& order = pool.transactionsOrderedByFeeRate().Elements();
  const auto& spent = state.utxoSet().transactionByPreviousOutpoint();

  // Together with the membership test and the once-per-record count below, equal sizes prove that
  // the order and the ID map hold exactly the same records.
  if (order.size() != all.size()) {
    fail("fee order holds " + std::to_string(order.size()) + " of " + std::to_string(all.size()));
  }
  // Keyed by address, so two records that share an ID are still told apart.
  std::unordered_map<const model::MempoolTransaction*, int> inOrder;
  for (std::size_t i = 0; i < order.size(); ++i) {
    ++inOrder[order[i].get()];
    if (!pool.contains(*order[i])) fail("fee order holds a record not in the pool");
    if (i == 0) continue;
    const auto& a = *order[i - 1]->Transaction();
    const auto& b = *order[i]->Transaction();
    const double ra = static_cast<double>(a.Fee) / static_cast<double>(a.Mass);
    const double rb = static_cast<double>(b.Fee) / static_cast<double>(b.Mass);
    // The order must rise by fee per mass, with ties in ascending ID order. Fee 1000 at mass 1000
    // gives 1.0 and must precede fee 3000 at mass 2000, which gives 1.5.
    if (ra > rb || (ra == rb && order[i]->TransactionID() < order[i - 1]->TransactionID())) {
      fail("fee order unsorted at " + std::to_string(i));
    }
  }
  std::size_t inputCount = 0;
  for (const auto& [id, record] : all) {
    const std::string name = id.String().substr(0, 8);
    if (record->TransactionID() != id) fail(name + " stored under another ID");
    // For a record absent from the order, the lookup inserts a zero, which is then reported as 0
    // times.
    if (inOrder[record.get()] != 1)
      fail(name + " in the fee order " + std::to_string(inOrder[record.get()]) + " times");
    auto hp = pool.highPriorityTransactions().find(id);
    const bool inHP = hp != pool.highPriorityTransactions().end() && hp->second == record;
    // Checked both ways: a high-priority record must be indexed as this very object, and a normal
    // one must not be.
    if (inHP != record->IsHighPriority()) fail(name + " high-priority index wrong");
    for (const auto& input : record->Transaction()->Inputs) {
      ++inputCount;
      auto s = spent.find(input.PreviousOutpoint);
      if (s == spent.end() || s->second != record) fail(name + " input not indexed to it");
    }
    for (const auto& [parentID, parent] : record->ParentTransactionsInPool()) {
      // The parent must still be pooled as the same object, so a removal has to take the parent
      // out of its children's maps as well.
      auto p = all.find(parentID);
      if (p == all.end() || p->second != parent) {
        fail(name + " lists a parent that left");
        continue;
      }
      auto children = pool.chainedTransactionsByParentID().find(parentID);
      // Checked from child to parent only. A list may still name a child that has left, because
      // getRedeemers skips such entries.
      if (children == pool.chainedTransactionsByParentID().end() ||
          std::find(children->second.begin(), children->second.end(), record) ==
              children->second.end()) {
        fail(name + " missing from its parent's children");
      }
    }
    if (orphans.allOrphans().count(id) != 0) fail(name + " in both pools");
  }
  for (const auto& [id, record] : pool.highPriorityTransactions()) {
    if (all.count(id) == 0) fail("high-priority index holds a transaction not in the pool");
  }
  for (const auto& [id, children] : pool.chainedTransactionsByParentID()) {
    if (all.count(id) == 0) fail("children list of a transaction not in the pool");
  }
  // Each input was found in the index above, so a differing count means leftover entries or two
  // inputs sharing an outpoint. Transactions with two inputs and one input need three entries.
  if (spent.size() != inputCount) {
    fail("outpoint index holds " + std::to_string(spent.size()) + " for " +
         std::to_string(inputCount) + " inputs");
  }
  for (const auto& [outpoint, record] : spent) {
    if (!pool.contains(*record)) fail("outpoint index names a record not in the pool");
  }
  // The same two-way comparison for orphans: each input must be indexed to its orphan, the sizes
  // must match, and each entry must name a stored orphan.
  std::size_t orphanInputs = 0;
  for (const auto& [id, orphan] : orphans.allOrphans()) {
    if (orphan->TransactionID() != id) fail("orphan stored under another ID");
    for (const auto& input : orphan->Transaction()->Inputs) {
      ++orphanInputs;
      auto o = orphans.orphansByPreviousOutpoint().find(input.PreviousOutpoint);
      if (o == orphans.orphansByPreviousOutpoint().end() || o->second != orphan) {
        fail("orphan input not indexed to it");
      }
    }
  }
  if (orphans.orphansByPreviousOutpoint().size() != orphanInputs) {
    fail("orphan outpoint index holds " +
         std::to_string(orphans.orphansByPreviousOutpoint().size()) + " for " +
         std::to_string(orphanInputs) + " inputs");
  }
  for (const auto& [outpoint, orphan] : orphans.orphansByPreviousOutpoint()) {
    auto o = orphans.allOrphans().find(orphan->TransactionID());
    if (o == orphans.allOrphans().end() || o->second != orphan) {
      fail("orphan outpoint index names an orphan that left");
    }
  }
  return problems;
}

}  // namespace domain::miningmanager::mempool::testsupport

namespace domain::miningmanager::mempool::testsupport {

// Pool inputs that are neither in `virtualUTXOSet` nor outputs of a pool
// transaction, one per line.
template <typename UTXOSet>
std::string checkInputsResolvable(MempoolState& state, const UTXOSet& virtualUTXOSet) {
  // Works with any set or map keyed by outpoint that offers count. Being an entry in the outpoint
  // index says nothing about whether the output exists, hence this separate check.
  std::string problems;
  const auto& all = state.pool().allTransactions();
  for (const auto& [id, record] : all) {
    for (const auto& input : record->Transaction()->Inputs) {
      const auto& outpoint = input.PreviousOutpoint;
      if (virtualUTXOSet.count(outpoint) != 0) continue;
      auto parent = all.find(outpoint.TransactionID);
      // The parent being pooled is not enough; the index must also fall within its outputs.
      if (parent != all.end() && outpoint.Index < parent->second->Transaction()->Outputs.size()) {
        continue;
      }
      problems +=
          id.String().substr(0, 8) + " spends " + outpoint.String() + ", which is nowhere\n";
    }
  }
  return problems;
}

}  // namespace domain::miningmanager::mempool::testsupport
