#include "domain/consensusreference/consensusreference.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "domain/consensusreference/testfixtures/fake_consensus.h"

namespace domain::consensusreference {
namespace {

using testfixtures::FakeConsensus;

TEST(ConsensusReferenceTest, CopiesFollowTheSlotAcrossASwap) {
  auto first = std::make_shared<FakeConsensus>();
  auto second = std::make_shared<FakeConsensus>();
  ConsensusSlot slot(first);
  ConsensusReference reference(&slot);
  ConsensusReference copy = reference;
  EXPECT_EQ(reference.Consensus(), first);
  EXPECT_EQ(copy.Consensus(), first);

  std::shared_ptr<consensus::model::externalapi::Consensus> held = reference.Consensus();
  slot.Store(second);
  // The first call after the commit already gives the new consensus.
  EXPECT_EQ(reference.Consensus(), second);
  EXPECT_EQ(copy.Consensus(), second);
  // What was obtained before the swap stays usable.
  first->SetVirtualDAAScore(7);
  first.reset();
  EXPECT_EQ(*held->GetVirtualDAAScore(), 7u);
}

// Tasks call Consensus() while the slot is swapped between instances: each
// sees one of the stored instances, whole. Meant to run under the thread
// sanitizer as well.
TEST(ConsensusReferenceTest, ConcurrentCallsDuringSwaps) {
  std::vector<std::shared_ptr<FakeConsensus>> instances;
  for (int i = 0; i < 4; ++i) {
    instances.push_back(std::make_shared<FakeConsensus>());
    instances.back()->SetVirtualDAAScore(static_cast<std::uint64_t>(i));
  }
  ConsensusSlot slot(instances[0]);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&, reference = ConsensusReference(&slot)] {
      while (!done.load()) {
        auto consensus = reference.Consensus();
        auto score = consensus->GetVirtualDAAScore();
        if (!score.has_value() || *score >= instances.size()) bad.fetch_add(1);
      }
    });
  }
  for (std::size_t swap = 1; swap <= 1000; ++swap) slot.Store(instances[swap % instances.size()]);
  done.store(true);
  for (auto& t : callers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(ConsensusReference(&slot).Consensus(), instances[std::size_t{1000} % instances.size()]);
}

}  // namespace
}  // namespace domain::consensusreference
