/*
 * Exercises the fee-rate order: ties broken by ID, duplicates, removal after a key change, zero
 * fee or mass, and indexes out of bounds. Transactions are told apart by a payload made from a
 * seed, and the tests rely on different seeds giving different IDs. Where an error is expected,
 * the list is checked again afterwards to show that nothing changed.
 */
#include "domain/miningmanager/mempool/model/transactions_ordered_by_fee_rate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/testutil/result_matchers.h"

namespace domain::miningmanager::mempool::model {
namespace {

using util::testutil::ErrorIs;
using util::testutil::ErrorText;
using util::testutil::IsOk;

std::shared_ptr<MempoolTransaction> record(std::uint32_t seed, std::uint64_t fee,
                                           std::uint64_t mass) {
  auto tx = std::make_shared<DomainTransaction>();
  // Only the low three bytes of the seed are used, lowest first: seed 1 gives 1, 0, 0. Seeds that
  // differ only above those bytes would give equal payloads.
  tx->Payload = {static_cast<std::uint8_t>(seed), static_cast<std::uint8_t>(seed >> 8),
                 static_cast<std::uint8_t>(seed >> 16)};
  tx->Fee = fee;
  tx->Mass = mass;
  // The empty parent map, the priority flag and the score play no part in the sort key.
  return NewMempoolTransaction(tx, {}, false, 0);
}

std::vector<DomainTransactionID> ids(const TransactionsOrderedByFeeRate& order) {
  std::vector<DomainTransactionID> out;
  for (const auto& e : order.Elements()) out.push_back(e->TransactionID());
  return out;
}

// Two records of one fee rate, returned smaller ID first.
std::pair<std::shared_ptr<MempoolTransaction>, std::shared_ptr<MempoolTransaction>> sameRate(
    std::uint64_t feeA, std::uint64_t massA, std::uint64_t feeB, std::uint64_t massB) {
  auto a = record(1, feeA, massA);
  auto b = record(2, feeB, massB);
  // Which seed yields the smaller ID depends on the hash, so it is settled at run time rather than
  // assumed.
  if (b->TransactionID() < a->TransactionID()) {
    // Keep each fee/mass with its own record: swap the whole records.
    std::swap(a, b);
  }
  return {a, b};
}

TEST(TransactionsOrderedByFeeRateTest, EqualRatesAreOrderedByIDInEitherPushOrder) {
  struct tc {
    const char* name;
    std::uint64_t feeA, massA, feeB, massB;
  };
  // In both cases the two rates are exactly 2.0, the second time from different fees and masses,
  // so only the ID can decide the order.
  const tc cases[] = {
      {"same fee and mass", 10, 5, 10, 5},
      {"200/100 against 2/1", 200, 100, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [low, high] = sameRate(c.feeA, c.massA, c.feeB, c.massB);
    // Each round starts from an empty list, so the result must come from the key and not from the
    // order of insertion.
    for (bool lowFirst : {true, false}) {
      TransactionsOrderedByFeeRate order;
      ASSERT_THAT(order.Push(lowFirst ? low : high), IsOk());
      ASSERT_THAT(order.Push(lowFirst ? high : low), IsOk());
      EXPECT_EQ(ids(order), (std::vector{low->TransactionID(), high->TransactionID()}));
    }
  }
}

TEST(TransactionsOrderedByFeeRateTest, LowestRateFirstAndDuplicatesKept) {
  TransactionsOrderedByFeeRate order;
  auto r3 = record(3, 300, 100);
  auto r1 = record(1, 100, 100);
  auto r2 = record(2, 2000, 1000);
  // The rates pushed are 3, 1, 2 and 1 again. r2 has the largest fee but only the middle rate, so
  // sorting by fee alone would fail the checks below.
  for (const auto& r : {r3, r1, r2, r1}) ASSERT_THAT(order.Push(r), IsOk());
  ASSERT_EQ(order.Len(), 4u);
  EXPECT_EQ(order.GetByIndex(0), r1);
  EXPECT_EQ(order.GetByIndex(1), r1);  // pushed twice, stored twice
  EXPECT_EQ(order.GetByIndex(2), r2);
  EXPECT_EQ(order.GetByIndex(3), r3);

  // One call removes a single copy, so the record pushed twice has to be removed twice.
  ASSERT_THAT(order.Remove(r1), IsOk());
  ASSERT_THAT(order.Remove(r1), IsOk());
  EXPECT_EQ(ids(order), (std::vector{r2->TransactionID(), r3->TransactionID()}));
}

TEST(TransactionsOrderedByFeeRateTest, RemoveFindsOnlyWhatWasPushedUnchanged) {
  TransactionsOrderedByFeeRate order;
  auto kept = record(1, 100, 10);
  auto changed = record(2, 300, 10);
  ASSERT_THAT(order.Push(kept), IsOk());
  ASSERT_THAT(order.Push(changed), IsOk());
  const auto before = ids(order);

  // Rate 20 falls between the stored 10 and 30, so the search stops at index 1, finds the ID of
  // `changed` there and reports the transaction as not found.
  auto never = record(3, 200, 10);
  auto result = order.Remove(never);
  EXPECT_THAT(result, ErrorIs(ErrTransactionNotFound()));
  EXPECT_THAT(result, ErrorText("Couldn't find " + never->TransactionID().String() +
                                " in mp.orderedTransactionsByFeeRate: Couldn't find transaction "
                                "in mp.orderedTransactionsByFeeRate"));
  EXPECT_EQ(ids(order), before);

  // The stored record shares this transaction, so its rate drops from 30 to 5 without the element
  // moving. The search now stops at index 0, where `kept` has rate 10 and another ID, and Remove
  // fails although the record is still in the list.
  changed->Transaction()->Fee = 50;  // its key moved below `kept`
  EXPECT_THAT(order.Remove(changed), ErrorIs(ErrTransactionNotFound()));
  EXPECT_EQ(ids(order), before);
}

TEST(TransactionsOrderedByFeeRateTest, ZeroFeeOrMassIsRefusedAndChangesNothing) {
  const std::string text = "findTransactionIndex expects a transaction with populated fee and mass";
  TransactionsOrderedByFeeRate order;
  auto present = record(1, 5, 5);
  ASSERT_THAT(order.Push(present), IsOk());
  // The first two pairs test each zero alone. Remove gives the same text as Push, not the
  // not-found error, because the zero check runs before the search.
  for (auto [fee, mass] : {std::pair<std::uint64_t, std::uint64_t>{0, 10}, {10, 0}, {0, 0}}) {
    SCOPED_TRACE(testing::Message() << "fee " << fee << " mass " << mass);
    auto bad = record(2, fee, mass);
    EXPECT_THAT(order.Push(bad), ErrorText(text));
    EXPECT_THAT(order.Remove(bad), ErrorText(text));
    EXPECT_EQ(ids(order), (std::vector{present->TransactionID()}));
  }
}

TEST(TransactionsOrderedByFeeRateTest, RemoveAtIndexOutOfBoundChangesNothing) {
  TransactionsOrderedByFeeRate order;
  auto a = record(1, 1, 1);
  auto b = record(2, 2, 1);
  ASSERT_THAT(order.Push(a), IsOk());
  ASSERT_THAT(order.Push(b), IsOk());
  // With two elements the valid indexes are 0 and 1, so -1 and 2 are the nearest ones outside on
  // either side.
  for (std::int64_t index : {std::int64_t{-1}, std::int64_t{2}}) {
    EXPECT_THAT(order.RemoveAtIndex(index),
                ErrorText("Index " + std::to_string(index) +
                          " is out of bound of this TransactionsOrderedByFeeRate"));
    EXPECT_EQ(order.Len(), 2u);
  }
  // Index 0 holds `a`, whose rate 1 is below the rate 2 of `b`, so only `b` is left.
  ASSERT_THAT(order.RemoveAtIndex(0), IsOk());
  EXPECT_EQ(ids(order), (std::vector{b->TransactionID()}));
}

}  // namespace
}  // namespace domain::miningmanager::mempool::model
