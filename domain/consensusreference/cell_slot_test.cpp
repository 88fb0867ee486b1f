#include "domain/consensusreference/cell_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace domain::consensusreference {
namespace {

// A value that knows whether it is still alive, to catch a reader handed a
// freed value.
struct tracked {
  explicit tracked(std::uint64_t n, std::atomic<int>* live) : number(n), live_(live) {
    live_->fetch_add(1);
  }
  ~tracked() { live_->fetch_sub(1); }
  tracked(const tracked&) = delete;
  tracked& operator=(const tracked&) = delete;
  const std::uint64_t number;
  const std::uint64_t check = 0x5eed;

 private:
  std::atomic<int>* live_;
};

TEST(CellSlotTest, LoadGivesTheLastStoredValueAndHoldersKeepTheirs) {
  std::atomic<int> live{0};
  CellSlot<tracked> slot(std::make_shared<tracked>(1, &live));
  std::shared_ptr<tracked> first = slot.Load();
  slot.Store(std::make_shared<tracked>(2, &live));
  EXPECT_EQ(slot.Load()->number, 2u);
  EXPECT_EQ(first->number, 1u);  // still usable after the swap
  EXPECT_EQ(live.load(), 2);
  first.reset();
  EXPECT_EQ(live.load(), 1);  // the replaced value went with its last holder
}

// Readers load while a writer swaps the slot: each reader sees only values
// that were stored, in the order stored, and never a freed one. Run under
// the thread sanitizer this also checks the loads against the frees.
TEST(CellSlotTest, ReadersDuringSwapsSeeWholeValuesInOrder) {
  std::atomic<int> live{0};
  CellSlot<tracked> slot(std::make_shared<tracked>(0, &live));
  constexpr std::uint64_t kSwaps = 2000;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      std::uint64_t last = 0;
      while (!done.load()) {
        std::shared_ptr<tracked> value = slot.Load();
        if (value->check != 0x5eed || value->number < last) failures.fetch_add(1);
        last = value->number;
      }
    });
  }
  for (std::uint64_t i = 1; i <= kSwaps; ++i) slot.Store(std::make_shared<tracked>(i, &live));
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(slot.Load()->number, kSwaps);
  EXPECT_EQ(live.load(), 1);  // no replaced value leaked
}

}  // namespace
}  // namespace domain::consensusreference
