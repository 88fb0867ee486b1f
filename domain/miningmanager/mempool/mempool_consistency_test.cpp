// A seeded random mix of everything that changes the pools, with every
// cross-index invariant checked after each step.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "domain/miningmanager/mempool/pool_test_support.h"

namespace domain::miningmanager::mempool {
namespace {

using namespace testsupport;  // NOLINT: test-only helpers

// Drives a PoolFixture with one random step at a time. Every choice, and the pools' own random
// source, comes from rng_, so a seed repeats the same run and a failing step can be replayed.
// Adding, dropping or reordering a draw changes all later steps of that seed.
class randomMix {
 public:
  explicit randomMix(std::uint64_t seed) : rng_(seed), f_(config()) {
    // The lambda keeps a pointer to this object, so a randomMix must stay where it was built; a
    // copy's fixture would still draw from the first object's rng_.
    f_.random = [this] { return rng_(); };
  }

  static Config config() {
    Config c = testConfig();
    // Small limits, so that a run of 1500 steps hits both of them. The test's closing checks use
    // the same 25 and 6, so change them together.
    c.MaximumTransactionCount = 25;
    c.MaximumOrphanTransactionCount = 6;
    return c;
  }

  // One random step; a refusal is fine, any other error is not.
  void step() {
    // Weights out of ten: four new transactions, two orphans, and one each for a pending parent, a
    // pool removal, an orphan removal and an expiry. Adding outweighs removing, which lets the
    // pools fill up.
    switch (pick(10)) {
      case 0:
      case 1:
      case 2:
      case 3:
        acceptNew();
        break;
      case 4:
      case 5:
        addOrphan();
        break;
      case 6:
        sendPendingParent();
        break;
      case 7:
        removeFromPool();
        break;
      case 8:
        removeOrphan();
        break;
      default:
        expire();
        break;
    }
  }

  PoolFixture& fixture() { return f_; }
  std::string lastStep;
  std::size_t unorphaned = 0;

 private:
  // Gives 0 to n - 1. n must not be 0, as the remainder would be undefined; callers return early
  // on an empty pool or list.
  std::uint64_t pick(std::uint64_t n) { return rng_() % n; }

  void expectNoInternalFailure(const errors::Result<void>& result) {
    if (result.has_value()) return;
    EXPECT_NE(result.error().As<RuleError>(), nullptr) << result.error().Message();
  }
  template <typename T>
  void expectNoInternalFailure(const errors::Result<T>& result) {
    if (result.has_value()) return;
    const errors::Error& err = result.error();
    EXPECT_NE(err.As<RuleError>(), nullptr) << err.Message();
  }

  // An outpoint and its value: a new coin, or an output of a pool
  // transaction (possibly spent already, then the acceptance refuses).
  std::pair<DomainOutpoint, std::uint64_t> someOutput() {
    const auto& all = f_.pool().allTransactions();
    // A new coin one time in three even when the pool has transactions, so chains and independent
    // transactions both occur.
    if (all.empty() || pick(3) == 0) return {f_.coin(1'000'000), 1'000'000};
    auto it = std::next(all.begin(), static_cast<std::ptrdiff_t>(pick(all.size())));
    const auto& outputs = it->second->Transaction()->Outputs;
    const std::uint32_t index = static_cast<std::uint32_t>(pick(outputs.size()));
    return {{it->first, index}, outputs[index].Value};
  }

  TxPtr spending(std::vector<std::pair<DomainOutpoint, std::uint64_t>> inputs) {
    std::vector<DomainOutpoint> outpoints;
    std::uint64_t total = 0;
    for (const auto& [o, v] : inputs) {
      outpoints.push_back(o);
      total += v;
    }
    // The fee is 1 to 5000 and stays below the total, so something is left for the outputs; the
    // total must be at least 2. The division's remainder adds to the fee: 1,000,000 in, fee 2 and
    // 3 outputs give 333,332 each, so 4 is really paid.
    const std::uint64_t fee = 1 + pick(std::min<std::uint64_t>(total - 1, 5000));
    const std::size_t outputs = 1 + pick(3);
    std::vector<std::uint64_t> values(outputs, (total - fee) / outputs);
    return f_.tx(outpoints, values, 100 + pick(2000));
  }

  void acceptNew() {
    std::vector<std::pair<DomainOutpoint, std::uint64_t>> inputs{someOutput()};
    if (pick(2) == 0) inputs.push_back(someOutput());
    // Both picks can land on the same output. The second is dropped, because a transaction
    // spending one outpoint twice would be malformed rather than a double spend between
    // transactions.
    if (inputs.size() == 2 && inputs[0].first == inputs[1].first) inputs.pop_back();
    auto t = spending(inputs);
    lastStep = "accept " + idOf(t).String();
    expectNoInternalFailure(f_.accept(t, pick(5) == 0));
  }

  void addOrphan() {
    std::vector<std::pair<DomainOutpoint, std::uint64_t>> inputs;
    const auto& orphans = f_.orphans().allOrphans();
    if (!orphans.empty() && pick(3) == 0) {
      // An orphan of an orphan.
      auto it = std::next(orphans.begin(), static_cast<std::ptrdiff_t>(pick(orphans.size())));
      const auto& outputs = it->second->Transaction()->Outputs;
      const std::uint32_t index = static_cast<std::uint32_t>(pick(outputs.size()));
      inputs.push_back({{it->first, index}, outputs[index].Value});
    } else {
      // This parent is built but held back in pending_, which is what makes its child an orphan
      // until sendPendingParent delivers it.
      auto parent = f_.tx({f_.coin(1'000'000)}, {400'000, 400'000});
      pending_.push_back(parent);
      const std::uint32_t index = static_cast<std::uint32_t>(pick(2));
      inputs.push_back({{idOf(parent), index}, 400'000});
    }
    if (pick(2) == 0) inputs.push_back(someOutput());
    auto t = spending(inputs);
    // One in ten is marked to fail script validation, so completing such an orphan exercises the
    // refusal path too.
    if (pick(10) == 0) {
      f_.consensus().SetValidationError(idOf(t), consensus::ruleerrors::ErrScriptValidation());
    }
    lastStep = "orphan " + idOf(t).String();
    expectNoInternalFailure(f_.accept(t, pick(5) == 0));
  }

  void sendPendingParent() {
    if (pending_.empty()) return;
    const std::size_t i = pick(pending_.size());
    auto parent = pending_[i];
    // Taken off the list before it is sent, so a parent is tried once even if it is refused.
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
    lastStep = "parent " + idOf(parent).String();
    auto result = f_.accept(parent, pick(5) == 0);
    expectNoInternalFailure(result);
    if (result.has_value()) unorphaned += result->size();
  }

  void removeFromPool() {
    const auto& all = f_.pool().allTransactions();
    if (all.empty()) return;
    // The ID is copied, not referenced: the removal erases the map entry it comes from.
    auto id = std::next(all.begin(), static_cast<std::ptrdiff_t>(pick(all.size())))->first;
    const bool redeemers = pick(2) == 0;
    lastStep = "remove " + id.String() + (redeemers ? " with redeemers" : "");
    EXPECT_TRUE(f_.state().removeTransaction(id, redeemers).has_value());
  }

  void removeOrphan() {
    const auto& orphans = f_.orphans().allOrphans();
    if (orphans.empty()) return;
    auto id = std::next(orphans.begin(), static_cast<std::ptrdiff_t>(pick(orphans.size())))->first;
    lastStep = "remove orphan " + id.String();
    // The flag is drawn at random, but for an orphan removeTransaction ignores it and takes the
    // orphan's redeemers along.
    EXPECT_TRUE(f_.state().removeTransaction(id, pick(2) == 0).has_value());
  }

  void expire() {
    auto daa = f_.consensus().GetVirtualDAAScore();
    // Both measures of age move before the scans: the DAA score by 0 to 20 and the clock by 0 to
    // 14,999 ms.
    f_.consensus().SetVirtualDAAScore(*daa + pick(21));
    f_.clock().Set(f_.clock().Now().UnixMilliseconds() + static_cast<std::int64_t>(pick(15'000)));
    lastStep = "expire";
    EXPECT_TRUE(f_.pool().expireOldTransactions().has_value());
    EXPECT_TRUE(f_.orphans().expireOrphanTransactions().has_value());
  }

  std::mt19937_64 rng_;
  PoolFixture f_;
  std::vector<TxPtr> pending_;
};

TEST(MempoolConsistencyTest, RandomMixKeepsEveryIndexConsistent) {
  for (std::uint64_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    randomMix mix(seed);
    std::size_t maxPool = 0;
    std::size_t maxOrphans = 0;
    for (int i = 0; i < 1500; ++i) {
      mix.step();
      // Stops at the first step that breaks an invariant. A step that found nothing to act on
      // leaves lastStep as it was, so the text may name an earlier step.
      ASSERT_EQ(checkConsistency(mix.fixture().state()), "")
          << "step " << i << ": " << mix.lastStep;
      maxPool = std::max(maxPool, mix.fixture().pool().transactionCount());
      maxOrphans = std::max(maxOrphans, mix.fixture().orphans().orphanTransactionCount());
      // The EXPECT checks inside a step don't end the run by themselves; this does.
      if (HasFailure()) return;
    }
    // The mix reached the limits, so eviction ran.
    EXPECT_GE(maxPool, 25u);
    EXPECT_GE(maxOrphans, 6u);
    EXPECT_GT(mix.unorphaned, 0u);
  }
}

}  // namespace
}  // namespace domain::miningmanager::mempool
