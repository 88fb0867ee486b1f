/*
 * Exercises the orphan pool through a fixture, partly by calling its methods directly and partly
 * by sending transactions through acceptance. An orphan is made by building a parent without
 * submitting it and spending one of its outputs; accepting that parent later sets off the
 * unorphaning. The cases cover the limits, refusals, eviction, expiry, removal with and without
 * redeemers, and failures on the way into the transactions pool. Many finish with a consistency
 * check over the whole state, where an empty string means that nothing was found wrong.
 */
#include "domain/miningmanager/mempool/orphans_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iterator>

#include "domain/miningmanager/mempool/pool_test_support.h"
#include "util/testutil/result_matchers.h"

namespace domain::miningmanager::mempool {
namespace {

using namespace testsupport;  // NOLINT: test-only helpers
using util::testutil::ErrorText;
using util::testutil::IsOk;

constexpr std::uint64_t kCoin = 1'000'000;

// A transaction that nobody has sent yet, with `outputs` outputs of `value`.
TxPtr missingParent(PoolFixture& f, std::size_t outputs = 1, std::uint64_t value = 100'000) {
  // The parent is only built here. A test that wants it to arrive must accept it itself. Each call
  // asks the fixture for a coin of its own, so several missing parents do not compete for one.
  return f.tx({f.coin(kCoin)}, std::vector<std::uint64_t>(outputs, value));
}

// An orphan spending output `index` of `parent`.
TxPtr orphanOf(PoolFixture& f, const TxPtr& parent, std::uint32_t index = 0,
               std::uint64_t mass = 1000) {
  // Leaves 2,000 of the parent's output as the fee: 100,000 becomes 98,000, and an orphan of that
  // orphan gets 96,000. An output below 2,000 would wrap around, as the amounts are unsigned. The
  // parent is read only for its ID and output value, so it may itself be an orphan.
  return f.tx({{idOf(parent), index}}, {parent->Outputs[index].Value - 2000}, mass);
}

TEST(OrphansPoolTest, LimitZeroDropsSilently) {
  Config config = testConfig();
  config.MaximumOrphanTransactionCount = 0;
  PoolFixture f(config);
  auto parent = missingParent(f);
  // Goes through acceptance, not a direct call, to show that the sender of a dropped orphan sees
  // success and an empty list.
  auto unorphaned = f.accept(orphanOf(f, parent));
  ASSERT_THAT(unorphaned, IsOk());
  EXPECT_TRUE(unorphaned->empty());
  EXPECT_EQ(f.orphans().orphanTransactionCount(), 0u);
}

TEST(OrphansPoolTest, MassLimitIsInclusive) {
  struct tc {
    std::uint64_t mass;
    bool kept;
  };
  // The two masses lie on either side of the limit of 100,000, so a change from "greater than" to
  // "at least" in the check would fail the first case.
  for (const auto& c : {tc{100'000, true}, tc{100'001, false}}) {
    SCOPED_TRACE(c.mass);
    PoolFixture f;
    auto orphan = orphanOf(f, missingParent(f), 0, c.mass);
    auto result = f.orphans().maybeAddOrphan(orphan, false);
    // Checked before the branch because it must hold for both cases, kept and refused.
    EXPECT_EQ(f.isOrphan(orphan), c.kept);
    if (c.kept) {
      EXPECT_THAT(result, IsOk());
      continue;
    }
    EXPECT_THAT(result, ErrorText("orphan transaction size of 100001 bytes is larger than max "
                                  "allowed size of 100000 bytes"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(extractRejectCode(result.error()), std::pair(RejectBadOrphan, true));
  }
}

TEST(OrphansPoolTest, DuplicatesAndDoubleSpendsAreRefusedWithCode18) {
  PoolFixture f;
  auto parent = missingParent(f);
  auto orphan = orphanOf(f, parent);
  ASSERT_THAT(f.orphans().maybeAddOrphan(orphan, false), IsOk());

  // The very same transaction also repeats its own outpoint, so the expected text shows that the
  // ID check comes before the double-spend check.
  auto again = f.orphans().maybeAddOrphan(orphan, false);
  EXPECT_THAT(again, ErrorText("Orphan transacion " + idOf(orphan).String() +
                               " is already in the orphan pool"));
  // Paying 1 where the orphan pays 98,000 gives the rival another ID, so it gets past the
  // duplicate check and is stopped by the shared outpoint.
  auto rival = f.tx({{idOf(parent), 0}}, {1});
  auto spent = f.orphans().maybeAddOrphan(rival, false);
  EXPECT_THAT(spent, ErrorText("Orphan transacion " + idOf(rival).String() +
                               " is double spending an input from already existing orphan " +
                               idOf(orphan).String()));
  for (const auto* r : {&again, &spent}) {
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(extractRejectCode(r->error()), std::pair(RejectDuplicate, true));
  }
  // Neither refusal may leave a trace, in the count or in the index.
  EXPECT_EQ(f.orphans().orphanTransactionCount(), 1u);
  EXPECT_EQ(checkConsistency(f.state()), "");
}

// The 51st orphan evicts one that is not high priority, chosen from a random
// start: the random source here points at the orphan the case wants taken.
TEST(OrphansPoolTest, TheFiftyFirstEvictsFromARandomStart) {
  struct tc {
    const char* name;
    int highPriorityOld;  // how many of the first 50 are high priority
    bool newHighPriority;
    bool startAtNew;      // else start at the first old orphan
    const char* evicted;  // "new", "old" or "none"
  };
  // In the third case the walk starts at an old orphan, finds all 50 old ones protected and must
  // take the new one, wherever the map has placed it. In the last case there is nobody to evict,
  // so the pool may exceed its limit.
  const tc cases[] = {
      {"the new one", 0, false, true, "new"},
      {"an old one", 0, false, false, "old"},
      {"old ones protected", 50, false, false, "new"},
      {"all high priority", 50, true, false, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PoolFixture f;
    std::vector<TxPtr> old;
    for (int i = 0; i < 50; ++i) {
      old.push_back(orphanOf(f, missingParent(f)));
      ASSERT_THAT(f.orphans().maybeAddOrphan(old.back(), i < c.highPriorityOld), IsOk());
    }
    auto fresh = orphanOf(f, missingParent(f));
    const DomainTransactionID target = c.startAtNew ? idOf(fresh) : idOf(old[0]);
    int calls = 0;
    // Installed after the first 50 additions, so `calls` counts only what the 51st causes. One
    // draw is expected even when nobody can be evicted, which shows that the loop stops and does
    // not try again.
    f.random = [&] {
      ++calls;
      const auto& all = f.orphans().allOrphans();
      // The position is worked out when the pool asks, not before, because adding the new orphan
      // can reorder the hash map. The new orphan is already in the map then, so it can be found
      // too. The distance is below 51, so the pool's modulo leaves it unchanged.
      return static_cast<std::uint64_t>(std::distance(all.begin(), all.find(target)));
    };
    ASSERT_THAT(f.orphans().maybeAddOrphan(fresh, c.newHighPriority), IsOk());
    EXPECT_EQ(calls, 1);
    const std::string evicted = c.evicted;
    EXPECT_EQ(f.orphans().orphanTransactionCount(), evicted == "none" ? 51u : 50u);
    EXPECT_EQ(f.isOrphan(fresh), evicted != "new");
    EXPECT_EQ(f.isOrphan(old[0]), evicted != "old");
    EXPECT_EQ(checkConsistency(f.state()), "");
  }
}

// The orphan lists the parent's outputs in the order 1, 0 while the pool walks them as 0, 1.
// Output 0 fills the second input and the orphan still waits; output 1 fills the first and
// completes it. It must be reported once, not once per output.
TEST(OrphansPoolTest, TwoOutputsOfOneParentUnorphanAtTheLaterOne) {
  PoolFixture f;
  auto parent = missingParent(f, 2);
  auto orphan = f.tx({{idOf(parent), 1}, {idOf(parent), 0}}, {150'000});
  ASSERT_THAT(f.accept(orphan, true), IsOk());
  ASSERT_TRUE(f.isOrphan(orphan));

  auto unorphaned = f.accept(parent);
  ASSERT_THAT(unorphaned, IsOk());
  EXPECT_EQ(*unorphaned, std::vector{idOf(orphan)});
  EXPECT_FALSE(f.isOrphan(orphan));
  ASSERT_TRUE(f.inPool(orphan));
  const auto& record = f.pool().allTransactions().at(idOf(orphan));
  EXPECT_FALSE(record->IsHighPriority());  // not carried over
  EXPECT_EQ(record->ParentTransactionsInPool().count(idOf(parent)), 1u);
  // Two inputs of 100,000 less one output of 150,000.
  EXPECT_EQ(record->Transaction()->Fee, 50'000u);
  // The entries can be read from the test's own object because the pool keeps the transaction it
  // was given, not a copy. The highest possible score marks an output the DAG has not accepted.
  for (const auto& input : orphan->Inputs) {
    ASSERT_NE(input.UTXOEntry, nullptr);
    EXPECT_EQ(input.UTXOEntry->BlockDAAScore(), ~std::uint64_t{0});
    EXPECT_FALSE(input.UTXOEntry->IsCoinbase());
  }
  EXPECT_EQ(checkConsistency(f.state()), "");
}

// Accepting the grandparent completes only the parent. The child spends an output of the parent,
// and a single call does not look at the outputs of what it has just unorphaned, so the child
// stays.
TEST(OrphansPoolTest, AnOrphanOfAnOrphanWaitsOneLevel) {
  PoolFixture f;
  auto grandparent = missingParent(f);
  auto parent = orphanOf(f, grandparent);
  auto child = orphanOf(f, parent);
  ASSERT_THAT(f.accept(parent), IsOk());
  ASSERT_THAT(f.accept(child), IsOk());
  ASSERT_EQ(f.orphans().orphanTransactionCount(), 2u);

  auto unorphaned = f.accept(grandparent);
  ASSERT_THAT(unorphaned, IsOk());
  EXPECT_EQ(*unorphaned, std::vector{idOf(parent)});
  EXPECT_TRUE(f.inPool(parent));
  EXPECT_TRUE(f.isOrphan(child));
  EXPECT_EQ(checkConsistency(f.state()), "");
}

// Removing the pool transaction alone keeps both orphans and only clears the entry it had
// supplied. With redeemers, the orphan goes and the grandchild follows, although it does not spend
// the removed transaction itself.
TEST(OrphansPoolTest, RemovingThePoolParentSendsOrphansBackOrTakesThem) {
  for (bool removeRedeemers : {false, true}) {
    SCOPED_TRACE(removeRedeemers ? "with redeemers" : "alone");
    PoolFixture f;
    auto inPool = f.tx({f.coin()}, {100'000});
    ASSERT_THAT(f.accept(inPool), IsOk());
    auto missing = missingParent(f);
    // Spends the pool transaction (filled) and a missing one: an orphan.
    auto orphan = f.tx({{idOf(inPool), 0}, {idOf(missing), 0}}, {150'000});
    ASSERT_THAT(f.accept(orphan), IsOk());
    auto grandchild = orphanOf(f, orphan);
    ASSERT_THAT(f.accept(grandchild), IsOk());
    // The entry has to be present first, or finding it null after the removal would prove nothing.
    ASSERT_NE(orphan->Inputs[0].UTXOEntry, nullptr);

    ASSERT_THAT(f.state().removeTransaction(idOf(inPool), removeRedeemers), IsOk());
    EXPECT_FALSE(f.inPool(inPool));
    EXPECT_EQ(f.isOrphan(orphan), !removeRedeemers);
    EXPECT_EQ(f.isOrphan(grandchild), !removeRedeemers);
    if (!removeRedeemers) {
      EXPECT_EQ(orphan->Inputs[0].UTXOEntry, nullptr);  // waits again
    }
    EXPECT_EQ(checkConsistency(f.state()), "");
  }
}

// The child is never named in the call and has to go because it spends the parent. The third
// orphan waits for an unrelated transaction and shows that the removal does not spread further.
TEST(OrphansPoolTest, RemovingAnOrphanByIDTakesItsOrphanRedeemers) {
  PoolFixture f;
  auto parent = orphanOf(f, missingParent(f));
  auto child = orphanOf(f, parent);
  auto other = orphanOf(f, missingParent(f));
  for (const auto& t : {parent, child, other}) ASSERT_THAT(f.accept(t), IsOk());
  // removeRedeemers false is overridden for an orphan.
  ASSERT_THAT(f.state().removeTransaction(idOf(parent), false), IsOk());
  EXPECT_FALSE(f.isOrphan(parent));
  EXPECT_FALSE(f.isOrphan(child));
  EXPECT_TRUE(f.isOrphan(other));
  // An unknown ID is accepted even when redeemers are asked for, since without the record there
  // are no outputs to follow.
  EXPECT_THAT(f.orphans().removeOrphan(idOf(parent), true), IsOk());  // gone: no error
  EXPECT_EQ(checkConsistency(f.state()), "");
}

// At 55 a scan runs, finds nothing old enough and sets the mark to 55. Scores 61 and 64 are only 6
// and 9 past the mark, so no scan happens and the ordinary orphan outlives its interval. At 65 the
// gap is 10, which is enough, and it goes.
TEST(OrphansPoolTest, ExpiryHasNoTimeConditionAndSparesHighPriority) {
  PoolFixture f;
  auto plain = orphanOf(f, missingParent(f));
  auto hp = orphanOf(f, missingParent(f));
  ASSERT_THAT(f.orphans().maybeAddOrphan(plain, false), IsOk());
  ASSERT_THAT(f.orphans().maybeAddOrphan(hp, true), IsOk());
  struct step {
    std::uint64_t daaScore;
    bool plainThere;
  };
  // Interval 60, scans at least 10 DAA apart; the clock never moves.
  for (const auto& s : {step{55, true}, step{61, true}, step{64, true}, step{65, false}}) {
    SCOPED_TRACE(s.daaScore);
    f.consensus().SetVirtualDAAScore(s.daaScore);
    ASSERT_THAT(f.orphans().expireOrphanTransactions(), IsOk());
    EXPECT_EQ(f.isOrphan(plain), s.plainThere);
    EXPECT_TRUE(f.isOrphan(hp));
  }
  // Far beyond both intervals, so a scan certainly runs and only the priority can explain why the
  // orphan is still there.
  f.consensus().SetVirtualDAAScore(10'000);
  ASSERT_THAT(f.orphans().expireOrphanTransactions(), IsOk());
  EXPECT_TRUE(f.isOrphan(hp));
}

// An orphan that fails while it is unorphaned is lost: a refusal is only
// logged, anything else ends the call.
TEST(OrphansPoolTest, FailedUnorphaningLosesTheOrphan) {
  struct tc {
    const char* name;
    std::function<void(PoolFixture&, const TxPtr&)> arrange;
    const char* error;  // nullptr: the acceptance of the parent succeeds
  };
  // The first three cases are refusals of the orphan, so accepting the parent succeeds with
  // nothing unorphaned. The last is no rule error and has to come back to the caller with its text
  // intact.
  const tc cases[] = {
      {"consensus rule error",
       [](PoolFixture& f, const TxPtr& o) {
         f.consensus().SetValidationError(idOf(o), consensus::ruleerrors::ErrScriptValidation());
       },
       nullptr},
      {"immature spend",
       [](PoolFixture& f, const TxPtr& o) {
         f.consensus().SetValidationError(idOf(o), consensus::ruleerrors::ErrImmatureSpend());
       },
       nullptr},
      {"in-context refusal",
       [](PoolFixture&, const TxPtr& o) {
         o->Mass = 10'000'000;  // now needs a fee of 10,000,000
       },
       nullptr},
      {"internal failure",
       [](PoolFixture& f, const TxPtr& o) {
         f.consensus().SetValidationError(idOf(o), errors::Error::New("disk gone"));
       },
       "disk gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PoolFixture f;
    auto parent = missingParent(f);
    auto orphan = orphanOf(f, parent);
    ASSERT_THAT(f.accept(orphan), IsOk());
    // Arranged after the orphan was taken in, so that the failure strikes only while it is
    // unorphaned. Changing the mass works because the pool shares this object; the orphan's fee of
    // 2,000 is then far too low.
    c.arrange(f, orphan);
    auto result = f.accept(parent);
    if (c.error) {
      EXPECT_THAT(result, ErrorText(c.error));
    } else {
      ASSERT_THAT(result, IsOk());
      EXPECT_TRUE(result->empty());
    }
    // The parent is in the pool even where the call returned an error, since its orphans are dealt
    // with only after it has been added.
    EXPECT_TRUE(f.inPool(parent));
    EXPECT_FALSE(f.isOrphan(orphan));
    EXPECT_FALSE(f.inPool(orphan));
    EXPECT_EQ(checkConsistency(f.state()), "");
  }
}

// The pool may take a transaction spending an orphan's outpoint while the
// orphan waits (acceptance checks the pool, not the orphans): the orphan must
// then not join the pool beside it.
TEST(OrphansPoolTest, AnOrphanDoubleSpendingThePoolIsNotUnorphaned) {
  // The orphan spends this coin together with a missing output. While it waits, the coin is not
  // reserved, so the rival can still spend it in the pool.
  PoolFixture f;
  const DomainOutpoint shared = f.coin();
  auto parent = missingParent(f);
  auto orphan = f.tx({{idOf(parent), 0}, shared}, {500'000});
  ASSERT_THAT(f.accept(orphan), IsOk());
  auto rival = f.tx({shared}, {kCoin - 5000});
  ASSERT_THAT(f.accept(rival), IsOk());

  auto unorphaned = f.accept(parent);
  // Success here also shows that the double spend counts as a refusal of the orphan and not as a
  // failure of accepting the parent.
  ASSERT_THAT(unorphaned, IsOk());
  EXPECT_TRUE(unorphaned->empty());
  EXPECT_FALSE(f.inPool(orphan));
  EXPECT_FALSE(f.isOrphan(orphan));
  EXPECT_TRUE(f.inPool(rival));
  // The pool's outpoint index must still name the rival; pooling the orphan as well would have
  // replaced it.
  EXPECT_EQ(f.state().utxoSet().transactionByPreviousOutpoint().at(shared)->TransactionID(),
            idOf(rival));
  EXPECT_EQ(checkConsistency(f.state()), "");
}

TEST(OrphansPoolTest, QueriesCopyAndSkipMissingEntries) {
  PoolFixture f;
  auto inPool = f.tx({f.coin()}, {100'000});
  ASSERT_THAT(f.accept(inPool), IsOk());
  auto missing = missingParent(f);
  auto orphan = f.tx({{idOf(inPool), 0}, {idOf(missing), 0}}, {150'000});
  ASSERT_THAT(f.accept(orphan), IsOk());

  auto maps = f.orphans().getOrphanTransactionsByAddresses();
  ASSERT_THAT(maps, IsOk());
  const auto& [sending, receiving] = *maps;
  // The orphan has two inputs, but only the one spending the pool transaction was given an entry.
  ASSERT_EQ(sending.size(), 1u);  // the missing input has no entry, no script
  EXPECT_EQ(sending.count(inPool->Outputs[0].ScriptPublicKey.String()), 1u);
  ASSERT_EQ(receiving.size(), 1u);
  EXPECT_EQ(idOf(receiving.at(orphan->Outputs[0].ScriptPublicKey.String())), idOf(orphan));

  auto [copy, found] = f.orphans().getOrphanTransaction(idOf(orphan));
  ASSERT_TRUE(found);
  // A different pointer with the same content: callers get a clone, never the object the pool
  // works on.
  EXPECT_NE(copy, orphan);
  // The missing parent is known only as part of an outpoint, which does not make it an orphan.
  EXPECT_FALSE(f.orphans().getOrphanTransaction(idOf(missing)).second);
  ASSERT_EQ(f.orphans().getAllOrphanTransactions().size(), 1u);
}

}  // namespace
}  // namespace domain::miningmanager::mempool
