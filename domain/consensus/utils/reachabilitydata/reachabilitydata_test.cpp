#include "domain/consensus/utils/reachabilitydata/reachabilitydata.h"

#include <gtest/gtest.h>

namespace domain::consensus::utils::reachabilitydata {
namespace {

DomainHash h(std::uint8_t b) { return DomainHash(model::externalapi::HashArray{b}); }

TEST(ReachabilityDataTest, CloneMutableIsIndependent) {
  auto interval = std::make_shared<ReachabilityInterval>(ReachabilityInterval{1, 10});
  auto original = New({h(1)}, h(9), interval, {h(2)});
  auto copy = original->CloneMutable();
  EXPECT_TRUE(copy->Equal(original.get()));
  copy->AddChild(h(3));
  copy->SetInterval(std::make_shared<ReachabilityInterval>(ReachabilityInterval{2, 5}));
  copy->Interval()->End = 4;
  copy->SetParent(std::nullopt);
  EXPECT_EQ(original->Children().size(), 1u);
  EXPECT_EQ(original->Interval()->End, 10u);
  EXPECT_EQ(original->Parent(), h(9));
  EXPECT_FALSE(copy->Equal(original.get()));
}

TEST(ReachabilityDataTest, SetIntervalKeepsTheGivenObject) {
  auto data = EmptyReachabilityData();
  EXPECT_EQ(data->Interval(), nullptr);
  EXPECT_FALSE(data->Parent().has_value());
  auto interval = std::make_shared<ReachabilityInterval>(ReachabilityInterval{1, 2});
  data->SetInterval(interval);
  interval->End = 7;
  EXPECT_EQ(data->Interval()->End, 7u);
}

TEST(ReachabilityDataTest, EqualComparesInOrder) {
  auto interval = std::make_shared<ReachabilityInterval>(ReachabilityInterval{1, 2});
  auto a = New({h(1), h(2)}, std::nullopt, interval, {});
  auto b = New({h(2), h(1)}, std::nullopt, interval, {});
  auto c = New({h(1), h(2)}, std::nullopt,
               std::make_shared<ReachabilityInterval>(ReachabilityInterval{1, 2}), {});
  EXPECT_FALSE(a->Equal(b.get()));
  EXPECT_TRUE(a->Equal(c.get()));
  EXPECT_FALSE(a->Equal(New({h(1), h(2)}, h(5), interval, {}).get()));
  EXPECT_FALSE(a->Equal(New({h(1), h(2)}, std::nullopt, nullptr, {}).get()));
  EXPECT_FALSE(a->Equal(nullptr));
}

}  // namespace
}  // namespace domain::consensus::utils::reachabilitydata
