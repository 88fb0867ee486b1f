/*
 * Checks the stack through its public methods, comparing whole contents after each operation and
 * exact messages after each failure. The operation table starts every row from the same four
 * items, 1 at the bottom and 4 on top, so the expected lists can be read against each other.
 * Separate tests cover partial failure and the dump format.
 */
#include "domain/consensus/utils/txscript/stack.h"

#include <gtest/gtest.h>

#include "domain/consensus/utils/txscript/error.h"

namespace domain::consensus::utils::txscript {
namespace {

using item = std::vector<std::uint8_t>;

// The last item listed ends up on top.
stack of(std::initializer_list<item> items) {
  stack s;
  for (const auto& i : items) s.PushByteArray(i);
  return s;
}

TEST(StackTest, AsBool) {
  struct row {
    item v;
    bool want;
  } rows[] = {
      {{}, false},    {{0x00}, false},      {{0x80}, false},      {{0x00, 0x00, 0x80}, false},
      {{0x01}, true}, {{0x80, 0x00}, true}, {{0x00, 0x01}, true}, {{0x81}, true},
  };
  for (const auto& r : rows) EXPECT_EQ(asBool(r.v), r.want);
}

TEST(StackTest, PushAndPop) {
  stack s;
  s.PushInt(0);
  EXPECT_EQ(s.PeekByteArray(0).value().size(), 0u);
  // This pop removes the empty item that PushInt(0) left, so zero reads as false. Below, true
  // reads as the number 1 in the same way, and the stack is then empty for the failing pop.
  EXPECT_FALSE(s.PopBool().value());
  s.PushBool(true);
  EXPECT_EQ(s.PopInt().value(), 1);
  auto err = s.PopByteArray();
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), "index 0 is invalid for stack size 0");
  auto neg = of({{1}}).PeekByteArray(-1);
  ASSERT_FALSE(neg.has_value());
  EXPECT_EQ(neg.error().Message(), "index -1 is invalid for stack size 1");
  EXPECT_TRUE(IsErrorCode(neg.error(), ErrInvalidStackOperation));
}

TEST(StackTest, Operations) {
  struct row {
    const char* name;
    std::function<util::errors::Result<void>(stack&)> op;
    std::vector<item> want;  // bottom first
  } rows[] = {
      {"nip 1", [](stack& s) { return s.NipN(1); }, {{1}, {2}, {4}}},
      {"tuck", [](stack& s) { return s.Tuck(); }, {{1}, {2}, {4}, {3}, {4}}},
      {"drop 2", [](stack& s) { return s.DropN(2); }, {{1}, {2}}},
      {"dup 2", [](stack& s) { return s.DupN(2); }, {{1}, {2}, {3}, {4}, {3}, {4}}},
      {"rot 1", [](stack& s) { return s.RotN(1); }, {{1}, {3}, {4}, {2}}},
      {"swap 2", [](stack& s) { return s.SwapN(2); }, {{3}, {4}, {1}, {2}}},
      {"over 2", [](stack& s) { return s.OverN(2); }, {{1}, {2}, {3}, {4}, {1}, {2}}},
      {"pick 3", [](stack& s) { return s.PickN(3); }, {{1}, {2}, {3}, {4}, {1}}},
      {"roll 3", [](stack& s) { return s.RollN(3); }, {{2}, {3}, {4}, {1}}},
      {"roll 0", [](stack& s) { return s.RollN(0); }, {{1}, {2}, {3}, {4}}},
  };
  for (const auto& r : rows) {
    // Built anew for each row, since every operation changes the stack it is given.
    auto s = of({{1}, {2}, {3}, {4}});
    ASSERT_TRUE(r.op(s).has_value()) << r.name;
    EXPECT_EQ(s.Items(), r.want) << r.name;
  }
}

TEST(StackTest, FailuresPartWayKeepWhatMoved) {
  // RotN(2) needs six items; with four the first move already fails.
  auto s = of({{1}, {2}, {3}, {4}});
  // The entry is 3 * 2 - 1 = 5, one past what four items allow plus one more, so nothing has moved
  // yet.
  auto r = s.RotN(2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "index 5 is invalid for stack size 4");
  // DropN(3) on two items drops both, then fails.
  auto t = of({{1}, {2}});
  EXPECT_FALSE(t.DropN(3).has_value());
  EXPECT_EQ(t.Depth(), 0);
  auto big = of({{1}});
  // 3 * 2147483647 - 1 is 6442450940, beyond 32 bits; the message shows the index held at the
  // largest 32-bit value.
  EXPECT_EQ(big.RotN(maxInt32).error().Message(), "index 2147483647 is invalid for stack size 1");
}

TEST(StackTest, String) {
  // Seventeen bytes fill one line and leave one byte for a second, whose offset is hexadecimal 10.
  auto s = of({{}, item(17, 0x41)});
  EXPECT_EQ(s.String(),
            "00000000  <empty>\n"
            "00000000  41 41 41 41 41 41 41 41  41 41 41 41 41 41 41 41  |AAAAAAAAAAAAAAAA|\n"
            "00000010  41                                                |A|\n");
}

}  // namespace
}  // namespace domain::consensus::utils::txscript
