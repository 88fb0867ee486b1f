// The transaction ID queue on a clock moved by hand, alone and behind the
// flow context, and transactions submitted over RPC.

#include "app/protocol/flowcontext/propagation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/appmessage/p2p_messages.h"
#include "app/protocol/flowcontext/flowcontext.h"
#include "app/protocol/testsupport/fakedomain.h"
#include "domain/miningmanager/mempool/errors.h"
#include "util/testutil/result_matchers.h"

namespace app::protocol::flowcontext {
namespace {

namespace am = app::appmessage;
using namespace std::chrono_literals;
using testsupport::FakeDomainContext;
using testsupport::FakeTransaction;
using testsupport::IDOf;
using testsupport::Transactions;
using TransactionID = TransactionIDPropagation::TransactionID;
using util::errors::Error;
using util::testutil::ErrorText;
using util::testutil::IsOk;

// IDs numbered from `first`, so that the order they are sent in shows.
std::vector<TransactionID> numberedIDs(std::uint32_t first, std::size_t count) {
  std::vector<TransactionID> ids;
  ids.reserve(count);
  for (std::size_t i = 0; i < count; i++) {
    externalapi::HashArray bytes{};
    // The number goes into the first four bytes, lowest byte first, and the rest stay zero. 300000
    // is 0x000493E0 and gives E0 93 04 00, so different numbers give different IDs.
    const auto n = first + static_cast<std::uint32_t>(i);
    for (int b = 0; b < 4; b++)
      bytes[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(n >> (8 * b));
    ids.emplace_back(externalapi::DomainHash(bytes));
  }
  return ids;
}

// A queue whose sendings are recorded; the sending numbered `failAt` (from
// 0, counted over the queue's life) fails.
struct recordingQueue {
  // The callback captures `this`, so the object must stay where it was built. The other members
  // have their initial values by the time the queue is constructed, because they are declared
  // before it.
  recordingQueue()
      : queue(clock, [this](std::vector<TransactionID> ids) -> util::errors::Result<void> {
          // Counted before the failure is decided, so a failed attempt uses up its number and a
          // retry goes through under the next one.
          const std::size_t attempt = attempts++;
          if (failAt && *failAt == attempt) return Error::New("peers unreachable");
          sent.push_back(std::move(ids));
          return util::errors::Ok();
        }) {}

  std::shared_ptr<util::mstime::ManualClock> clock =
      std::make_shared<util::mstime::ManualClock>(1'700'000'000'000);
  std::optional<std::size_t> failAt;
  std::size_t attempts = 0;
  std::vector<std::vector<TransactionID>> sent;
  // Must stay below `clock`: members are initialised in order of declaration, and the queue's
  // constructor refuses a null clock and reads the time from it.
  TransactionIDPropagation queue;
};

TEST(TransactionIDPropagationTest, QueuedIDsGoWhenTheIntervalPassedOrAFullInventoryWaits) {
  struct step {
    // Added to the clock before the call. The steps of a case add up until a call sends or finds
    // the interval over, which starts the count again.
    std::chrono::milliseconds advance;
    std::size_t queued;
    // The sizes of the inventories this call sends.
    std::vector<std::size_t> sent;
  };
  struct kase {
    const char* name;
    std::vector<step> steps;
  };
  // In the first case 100, 100 and 300 ms reach exactly 500, and 3 + 2 + 1 IDs go as one inventory
  // of 6. In the full inventory case the sending at 1 ms restarts the count, so the single ID
  // waits at 1 and 499 ms and goes at 500. In the empty call case 600 ms pass with nothing queued,
  // yet the interval restarts: 300 and 199 ms make 499, and both IDs wait for one more.
  const kase cases[] = {
      {"within the interval IDs wait", {{100ms, 3, {}}, {100ms, 2, {}}, {300ms, 1, {6}}}},
      {"499 ms waits, 500 ms sends", {{499ms, 1, {}}, {1ms, 0, {1}}}},
      {"a full inventory goes at once",
       {{1ms, 131072, {131072}}, {1ms, 1, {}}, {498ms, 0, {}}, {1ms, 0, {1}}}},
      {"one short of full waits", {{1ms, 131071, {}}, {1ms, 1, {131072}}}},
      {"300000 at once", {{500ms, 300000, {131072, 131072, 37856}}}},
      {"an empty call after the interval restarts it",
       {{600ms, 0, {}}, {300ms, 1, {}}, {199ms, 1, {}}, {1ms, 0, {2}}}},
      {"two calls 100 ms apart after a sending",
       {{500ms, 1, {1}}, {100ms, 2, {}}, {100ms, 2, {}}, {300ms, 0, {4}}}},
      {"a late second call takes the first one's IDs along",
       {{500ms, 1, {1}}, {100ms, 2, {}}, {400ms, 2, {4}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recordingQueue q;
    // Runs on across the steps of a case, so no ID occurs twice and a repeated or swapped one
    // would show in the comparison below.
    std::uint32_t next = 0;
    std::vector<TransactionID> queued;
    for (std::size_t i = 0; i < c.steps.size(); i++) {
      SCOPED_TRACE(i);
      const auto& s = c.steps[i];
      q.clock->Advance(s.advance);
      auto ids = numberedIDs(next, s.queued);
      next += static_cast<std::uint32_t>(s.queued);
      queued.insert(queued.end(), ids.begin(), ids.end());
      // `sent` grows over the whole case; the inventories from this index on belong to this step.
      const std::size_t before = q.sent.size();
      ASSERT_THAT(q.queue.Enqueue(ids), IsOk());
      std::vector<std::size_t> sizes;
      for (std::size_t k = before; k < q.sent.size(); k++) sizes.push_back(q.sent[k].size());
      EXPECT_EQ(sizes, s.sent);
    }
    // Everything sent went in queue order, nothing twice.
    std::vector<TransactionID> all;
    for (const auto& inv : q.sent) all.insert(all.end(), inv.begin(), inv.end());
    // The comparison after this reads as many elements of `queued` as `all` has, so a longer `all`
    // must stop the test here.
    ASSERT_LE(all.size(), queued.size());
    EXPECT_TRUE(std::equal(all.begin(), all.end(), queued.begin()));
  }
}

TEST(TransactionIDPropagationTest, AFailedSendingLeavesItsIDsQueuedAndTheIntervalRunning) {
  recordingQueue q;
  // Attempts count from 0: the first inventory of 131072 goes out and the second fails, which
  // leaves 168928 IDs queued.
  q.failAt = 1;
  q.clock->Advance(kTransactionIDPropagationInterval);
  const auto ids = numberedIDs(0, 300000);
  EXPECT_THAT(q.queue.Enqueue(ids), ErrorText("peers unreachable"));
  ASSERT_EQ(q.sent.size(), 1u);
  EXPECT_EQ(q.sent[0], std::vector(ids.begin(), ids.begin() + 131072));

  // The interval was not restarted, so the next call, however soon, sends
  // the rest before the new IDs.
  q.clock->Advance(1ms);
  // The clock now stands 501 ms after the queue was built, and with these five 168933 IDs wait.
  // They go as 131072 and 37861, the second holding the 37856 old ones and then the new ones.
  const auto more = numberedIDs(300000, 5);
  ASSERT_THAT(q.queue.Enqueue(more), IsOk());
  ASSERT_EQ(q.sent.size(), 3u);
  EXPECT_EQ(q.sent[1], std::vector(ids.begin() + 131072, ids.begin() + 262144));
  auto last = std::vector(ids.begin() + 262144, ids.end());
  last.insert(last.end(), more.begin(), more.end());
  EXPECT_EQ(q.sent[2], last);

  // That sending restarted it.
  q.clock->Advance(1ms);
  // One ID, 1 ms after a completed sending, meets neither condition, so the number of sendings
  // stays at 3.
  ASSERT_THAT(q.queue.Enqueue(numberedIDs(400000, 1)), IsOk());
  EXPECT_EQ(q.sent.size(), 3u);
}

TEST(TransactionIDPropagationTest, EveryReadyPeerGetsTheInventoriesInQueueOrder) {
  FakeDomainContext f;
  auto first = f.AddPeer();
  auto second = f.AddPeer();
  // Makes the interval pass, so that the short third inventory goes out in the same call as the
  // two full ones.
  f.Clock().Advance(kTransactionIDPropagationInterval);
  const auto ids = numberedIDs(0, 300000);
  ASSERT_THAT(f.Context().EnqueueTransactionIDsForPropagation(ids), IsOk());
  for (const auto& p : {first, second}) {
    auto sent = FakeDomainContext::Sent(p);
    ASSERT_EQ(sent.size(), 3u);
    std::vector<TransactionID> all;
    std::vector<std::size_t> sizes;
    for (const auto& m : sent) {
      // The cast below is unchecked, so the command has to confirm the message type first.
      ASSERT_EQ(m->Command(), am::CmdInvTransaction);
      const auto& inv = static_cast<const am::MsgInvTransaction&>(*m).TxIDs;
      sizes.push_back(inv.size());
      all.insert(all.end(), inv.begin(), inv.end());
    }
    // The sizes show where the queue was cut, and the joined IDs show that no cut lost, repeated
    // or moved one. Both peers must see the same.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{131072, 131072, 37856}));
    EXPECT_EQ(all, ids);
  }
  EXPECT_TRUE(
      testsupport::WaitForLogLine("Transaction propagation: broadcasting 37856 transactions"));
}

// Each case scripts what the mempool returns for the one insertion and then reads from a peer what
// was announced. The announcement follows the mempool's list and not the submitted transaction:
// freed orphans are named too, and an empty list announces nothing although the call succeeds.
TEST(AddTransactionTest, WhatTheMempoolAcceptedIsQueuedAndARefusalReturnedUnchanged) {
  const auto tx = FakeTransaction(1);
  const auto freed1 = FakeTransaction(2);
  const auto freed2 = FakeTransaction(3);
  const Error refusal = domain::miningmanager::mempool::transactionRuleError(
      domain::miningmanager::mempool::RejectInsufficientFee, "fee too low");
  const Error internal = Error::New("mempool broke");
  struct kase {
    const char* name;
    bool allowOrphan;
    // Without a value the fake mempool keeps its default answer, which here accepts the submitted
    // transaction alone.
    std::optional<util::errors::Result<Transactions>> inserted;
    std::optional<Error> err;
    std::vector<TransactionID> announced;
  };
  const kase cases[] = {
      {"accepted alone", false, std::nullopt, std::nullopt, {IDOf(*tx)}},
      {"accepted with the orphans it freed",
       true,
       Transactions{tx, freed1, freed2},
       std::nullopt,
       {IDOf(*tx), IDOf(*freed1), IDOf(*freed2)}},
      {"kept as an orphan", true, Transactions{}, std::nullopt, {}},
      {"refused", false, refusal, refusal, {}},
      {"internal failure", false, internal, internal, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDomainContext f;
    auto peer = f.AddPeer();
    // With the interval already over, accepted IDs can go out within AddTransaction itself.
    f.Clock().Advance(kTransactionIDPropagationInterval);
    f.Domain().Mining().SetInsertResult(c.inserted);
    auto result = f.Context().AddTransaction(tx, c.allowOrphan);
    if (c.err) {
      ASSERT_FALSE(result.has_value());
      // The very same error must come back, not a wrapped one, for a rule error and an internal
      // failure alike.
      EXPECT_TRUE(result.error().SameAs(*c.err));
    } else {
      EXPECT_THAT(result, IsOk());
    }
    // One insertion in each case, so a failure is not tried again. The transaction goes in with
    // high priority, and the orphan flag is handed on as given.
    const auto insertions = f.Domain().Mining().Insertions();
    ASSERT_EQ(insertions.size(), 1u);
    EXPECT_EQ(insertions[0].ID, IDOf(*tx));
    EXPECT_TRUE(insertions[0].IsHighPriority);
    EXPECT_EQ(insertions[0].AllowOrphan, c.allowOrphan);

    // A call after the interval shows what is queued.
    f.Clock().Advance(kTransactionIDPropagationInterval);
    // An empty call adds no ID of its own but sends what is still waiting, so the peer has heard
    // everything queued before its messages are read.
    ASSERT_THAT(f.Context().EnqueueTransactionIDsForPropagation({}), IsOk());
    std::vector<TransactionID> announced;
    for (const auto& m : FakeDomainContext::Sent(peer)) {
      const auto& inv = static_cast<const am::MsgInvTransaction&>(*m).TxIDs;
      announced.insert(announced.end(), inv.begin(), inv.end());
    }
    EXPECT_EQ(announced, c.announced);
  }
}

}  // namespace
}  // namespace app::protocol::flowcontext
