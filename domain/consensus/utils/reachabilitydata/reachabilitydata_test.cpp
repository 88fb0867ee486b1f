/*
 * Checks that a cloned reachability record can change without touching its source, that clones
 * share the interval object until one replaces it, and that equality goes by value and order.
 * Records come from New or EmptyReachabilityData and are altered only through the mutable
 * interface.
 */
#include "domain/consensus/utils/reachabilitydata/reachabilitydata.h"

#include <gtest/gtest.h>

#include <type_traits>
#include <utility>

namespace domain::consensus::utils::reachabilitydata {
namespace {

// Sets the first byte to b and leaves the rest zero.
DomainHash h(std::uint8_t b) { return DomainHash(model::externalapi::HashArray{b}); }

TEST(ReachabilityDataTest, CloneMutableIsIndependent) {
  auto interval = std::make_shared<ReachabilityInterval>(ReachabilityInterval{1, 10});
  auto original = New({h(1)}, h(9), interval, {h(2)});
  auto copy = original->CloneMutable();
  EXPECT_TRUE(copy->Equal(original.get()));
  // Alters a child list, interval and parent on the copy; each one is then looked up in the
  // original.
  copy->AddChild(h(3));
  copy->SetInterval(std::make_shared<ReachabilityInterval>(ReachabilityInterval{2, 5}));
  copy->SetParent(std::nullopt);
  EXPECT_EQ(original->Children().size(), 1u);
  EXPECT_EQ(original->Interval()->End, 10u);
  EXPECT_EQ(original->Parent(), h(9));
  EXPECT_FALSE(copy->Equal(original.get()));
}

// A cached record's interval cannot be changed through it: the only way to
// another interval is a new record, so a record shared with the store's
// cache keeps what was staged.
TEST(ReachabilityDataTest, IntervalIsImmutableAndSharedByClones) {
  // Checked at compile time: the interval reached through the getter must be a const type, so
  // assigning to its fields would not build.
  static_assert(
      std::is_const_v<
          std::remove_reference_t<decltype(*std::declval<const ReachabilityData&>().Interval())>>);
  auto data = EmptyReachabilityData();
  EXPECT_EQ(data->Interval(), nullptr);
  EXPECT_FALSE(data->Parent().has_value());
  data->SetInterval(std::make_shared<ReachabilityInterval>(ReachabilityInterval{1, 2}));
  std::shared_ptr<const ReachabilityData> shared = data;
  auto copy = shared->CloneMutable();
  // Compares addresses, not values: a deep copy of the interval would fail here.
  EXPECT_EQ(copy->Interval().get(), shared->Interval().get());
  copy->SetInterval(std::make_shared<ReachabilityInterval>(ReachabilityInterval{3, 4}));
  EXPECT_EQ(shared->Interval()->End, 2u);
  EXPECT_EQ(copy->Interval()->End, 4u);
}

TEST(ReachabilityDataTest, EqualComparesInOrder) {
  auto interval = std::make_shared<ReachabilityInterval>(ReachabilityInterval{1, 2});
  auto a = New({h(1), h(2)}, std::nullopt, interval, {});
  auto b = New({h(2), h(1)}, std::nullopt, interval, {});
  // The interval in c is a separate object with the same bounds as the one in a, so a comparison
  // by pointer would wrongly tell them apart.
  auto c = New({h(1), h(2)}, std::nullopt,
               std::make_shared<ReachabilityInterval>(ReachabilityInterval{1, 2}), {});
  EXPECT_FALSE(a->Equal(b.get()));
  EXPECT_TRUE(a->Equal(c.get()));
  EXPECT_FALSE(a->Equal(New({h(1), h(2)}, h(5), interval, {}).get()));
  // Covers a record with an interval against one without, which must give false and not
  // dereference null.
  EXPECT_FALSE(a->Equal(New({h(1), h(2)}, std::nullopt, nullptr, {}).get()));
  EXPECT_FALSE(a->Equal(nullptr));
}

}  // namespace
}  // namespace domain::consensus::utils::reachabilitydata
