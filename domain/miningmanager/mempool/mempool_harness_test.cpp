// The mempool over the real consensus: a seeded random mix of submissions,
// orphans, mined candidates and mined double spends with every invariant
// checked after each step, and threads that insert and query while blocks
// are mined and handed to the mempool (run under ThreadSanitizer too).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "domain/miningmanager/mempool/harness_mempool.h"
#include "domain/miningmanager/mempool/pool_test_support.h"
#include "util/testutil/result_matchers.h"

namespace domain::miningmanager::mempool {
namespace {

using namespace testsupport;  // NOLINT: test-only helpers
using util::testutil::IsOk;

constexpr std::uint64_t kFee = 100'000;

// Returns an empty string when all is well, else the findings of both checks joined, or the error
// that kept the UTXO set from being read. The set is fetched before the pools are inspected, so no
// block may be mined in between; call it with no other thread at work.
std::string problems(HarnessMempool& m) {
  auto utxos = m.harness().VirtualUTXOSet();
  if (!utxos.has_value()) return utxos.error().Message();
  std::string found;
  m.pool().InspectForTesting([&](MempoolState& state) {
    found = checkConsistency(state) + checkInputsResolvable(state, *utxos);
  });
  return found;
}

// A refusal is fine; anything else is not.
template <typename T>
void expectNoInternalFailure(const util::errors::Result<T>& result) {
  if (result.has_value()) return;
  EXPECT_NE(result.error().template As<RuleError>(), nullptr) << result.error().Verbose();
}

// Works like a user and a miner sharing one mempool: wallet spends, children, orphans and blocks
// follow each other in seeded order. An ASSERT in a step leaves only that method, so the test loop
// has to look at HasFailure itself.
class harnessMix {
 public:
  explicit harnessMix(std::uint64_t seed) : rng_(seed), m_(nullptr, 30) {}

  void step() {
    // Out of eight: two wallet spends, then one each for a child, an orphan, a pending parent, a
    // block of candidates, a double spend and a clock advance of 0 to 14 seconds.
    switch (pick(8)) {
      case 0:
      case 1:
        fromWallet();
        break;
      case 2:
        fromPool();
        break;
      case 3:
        orphan();
        break;
      case 4:
        sendPending();
        break;
      case 5:
        mineCandidates();
        break;
      case 6:
        mineDoubleSpend();
        break;
      default:
        m_.clock().Advance(std::chrono::seconds(pick(15)));
        lastStep = "clock";
        break;
    }
  }

  HarnessMempool& mempool() { return m_; }
  std::string lastStep;
  std::size_t mined = 0;

 private:
  std::uint64_t pick(std::uint64_t n) { return rng_() % n; }

  void submit(const TxPtr& tx) {
    // The mempool gets a clone, so whatever it does to its transaction leaves the caller's
    // untouched.
    expectNoInternalFailure(m_.pool().ValidateAndInsertTransaction(
        std::make_shared<DomainTransaction>(tx->Clone()), false, true));
  }

  void fromWallet() {
    auto spendable = m_.harness().Spendable();
    ASSERT_THAT(spendable, IsOk());
    if (spendable->empty()) return;
    // Possibly an output a pool transaction already spends: then refused.
    const auto& coin = (*spendable)[pick(spendable->size())];
    // One to three outputs, and a fee from 100,000 to 199,999, so that fee rates vary.
    auto tx = m_.spend({coin}, 1 + pick(3), kFee + pick(kFee));
    lastStep = "wallet " + idOf(tx).String();
    submit(tx);
  }

  void fromPool() {
    auto all = m_.pool().AllTransactions(true, false).TransactionPoolTransactions;
    if (all.empty()) return;
    const auto& parent = all[pick(all.size())];
    auto output =
        HarnessMempool::outputOf(*parent, static_cast<std::uint32_t>(pick(parent->Outputs.size())));
    // Passes over outputs below 300,000. From there on, a fee of 100,000 leaves at least 200,000
    // for the one or two new outputs.
    if (output.UTXOEntry->Amount() < 3 * kFee) return;
    auto tx = m_.spend({output}, 1 + pick(2), kFee);
    lastStep = "child " + idOf(tx).String();
    submit(tx);
  }

  void orphan() {
    auto spendable = m_.harness().Spendable();
    ASSERT_THAT(spendable, IsOk());
    if (spendable->empty()) return;
    // The parent gets two outputs, which makes both values of pick(2) below valid. It isn't
    // submitted here, and its coin may be spent by another step meanwhile; sendPending then sees a
    // refusal, which is accepted.
    auto parent = m_.spend({(*spendable)[pick(spendable->size())]}, 2, kFee);
    pending_.push_back(parent);
    auto tx =
        m_.spend({HarnessMempool::outputOf(*parent, static_cast<std::uint32_t>(pick(2)))}, 1, kFee);
    lastStep = "orphan " + idOf(tx).String();
    submit(tx);
  }

  void sendPending() {
    if (pending_.empty()) return;
    // The newest parent goes first, and it is removed before submission, so it is sent once
    // whatever the outcome.
    auto parent = pending_.back();
    pending_.pop_back();
    lastStep = "pending parent " + idOf(parent).String();
    submit(parent);
  }

  void mineCandidates() {
    lastStep = "mine candidates";
    auto unorphaned = m_.mineCandidates();
    ASSERT_THAT(unorphaned, IsOk());
    ++mined;
  }

  // A rival spend of a pool transaction's wallet input, mined without the
  // mempool's knowledge of it first.
  void mineDoubleSpend() {
    auto all = m_.pool().AllTransactions(true, false).TransactionPoolTransactions;
    auto utxos = m_.harness().VirtualUTXOSet();
    ASSERT_THAT(utxos, IsOk());
    // Looks for the first pool transaction whose first input is in the virtual UTXO set, meaning
    // it spends a mined output rather than another pool transaction's. Without a match no block is
    // mined and mined stays the same.
    for (const auto& tx : all) {
      const auto& input = tx->Inputs[0];
      auto it = utxos->find(input.PreviousOutpoint);
      // Coinbase outputs are left out, so the false given to NewUTXOEntry below is true of the
      // coin.
      if (it == utxos->end() || it->second.isCoinbase) continue;
      OutpointAndEntry coin{
          input.PreviousOutpoint,
          consensus::utils::utxo::NewUTXOEntry(it->second.amount, it->second.scriptPublicKey, false,
                                               it->second.blockDAAScore)};
      // A fee of 200,000 is above any that the submitting steps ask for (at most 199,999), so the
      // rival differs from the transaction it conflicts with.
      auto rival = m_.spend({coin}, 1, 2 * kFee);
      lastStep = "double spend of " + idOf(tx).String();
      ASSERT_THAT(m_.mine({rival}), IsOk());
      ++mined;
      return;
    }
  }

  std::mt19937_64 rng_;
  HarnessMempool m_;
  std::vector<TxPtr> pending_;
};

TEST(MempoolHarnessTest, RandomMixKeepsThePoolsSound) {
  for (std::uint64_t seed : {7u, 8u}) {
    SCOPED_TRACE(seed);
    harnessMix mix(seed);
    for (int i = 0; i < 120; ++i) {
      mix.step();
      ASSERT_EQ(problems(mix.mempool()), "") << "step " << i << ": " << mix.lastStep;
      if (HasFailure()) return;
    }
    // Two of the eight cases can mine, about 30 of 120 steps, so more than 5 leaves a wide margin.
    EXPECT_GT(mix.mined, 5u);
    EXPECT_GT(mix.mempool().pool().TransactionCount(true, true), 0u);
  }
}

TEST(MempoolHarnessTest, ThreadsInsertAndQueryWhileBlocksAreMined) {
  HarnessMempool m(nullptr, 16);
  // Independent transactions, signed before the threads start.
  std::vector<TxPtr> prepared;
  // Two mined splits of 30 outputs give the 60 coins that the check on prepared asks for. Each
  // prepared transaction spends a coin of its own, so none conflicts with another.
  for (int i = 0; i < 2; ++i) {
    auto split = m.spend({m.take()}, 30, kFee);
    ASSERT_THAT(m.mine({split}), IsOk());
  }
  auto spendable = m.harness().Spendable();
  ASSERT_THAT(spendable, IsOk());
  for (const auto& coin : *spendable) {
    if (coin.UTXOEntry->IsCoinbase()) continue;
    prepared.push_back(m.spend({coin}, 1, kFee));
  }
  ASSERT_GE(prepared.size(), 60u);

  std::atomic<bool> done{false};
  std::atomic<std::size_t> next{0};
  auto inserter = [&] {
    // The atomic increment hands each index to exactly one inserter. With 60 transactions the two
    // threads stop on 60 and 61.
    for (std::size_t i = next++; i < prepared.size(); i = next++) {
      auto result = m.pool().ValidateAndInsertTransaction(
          std::make_shared<DomainTransaction>(prepared[i]->Clone()), i % 3 == 0, true);
      expectNoInternalFailure(result);
    }
  };
  auto querier = [&] {
    while (!done.load()) {
      auto all = m.pool().AllTransactions(true, true);
      for (const auto& tx : all.TransactionPoolTransactions) {
        auto found = m.pool().GetTransaction(idOf(tx), true, true);
        // Not being found is no failure: a block may have taken the transaction out since the list
        // was fetched.
        if (found.Found) {
          EXPECT_EQ(idOf(found.Transaction), idOf(tx));
        }
      }
      (void)m.pool().TransactionCount(true, true);
      (void)m.pool().BlockCandidateTransactions();
      EXPECT_THAT(m.pool().GetTransactionsByAddresses(true, true), IsOk());
    }
  };
  {
    std::vector<std::jthread> inserters;
    // Declared after inserters, so destroyed first. The queriers end only when done is set, not on
    // the jthread's stop request, so done must be true before this scope closes or the join waits
    // forever.
    std::vector<std::jthread> queriers;
    inserters.emplace_back(inserter);
    inserters.emplace_back(inserter);
    queriers.emplace_back(querier);
    queriers.emplace_back(querier);
    for (int block = 0; block < 8; ++block) {
      // EXPECT rather than ASSERT: returning from here would skip setting done and leave the
      // queriers' join hanging.
      EXPECT_THAT(m.mineCandidates(), IsOk());
      expectNoInternalFailure(m.pool().RevalidateHighPriorityTransactions());
    }
    inserters.clear();  // joins
    done = true;
  }
  // What the inserters left is mined too.
  ASSERT_THAT(m.mineCandidates(), IsOk());
  EXPECT_EQ(problems(m), "");
}

}  // namespace
}  // namespace domain::miningmanager::mempool
