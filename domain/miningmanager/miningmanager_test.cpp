/*
 * Exercises the mining manager's template cache: a template is reused for up to one second, copied
 * and rewritten for other coinbase data, and built anew after it expires or is cleared.
 * ManagerFixture joins the manager and its builder to a fake consensus, a fake mempool and clocks
 * that are moved by hand. The consensus' build counter tells a cached answer from a fresh build,
 * so most checks pair a block comparison with a count. The last test runs miners, clears and
 * mempool writes in parallel and bounds the builds by the number of clears.
 */
#include "domain/miningmanager/miningmanager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "domain/miningmanager/blocktemplatebuilder/blocktemplatebuilder.h"
#include "domain/miningmanager/factory.h"
#include "domain/miningmanager/testsupport/fakes.h"
#include "util/testutil/result_matchers.h"

namespace domain::miningmanager {
namespace {

using namespace testsupport;  // NOLINT: test-only helpers
using namespace std::chrono_literals;
using util::testutil::ErrorIs;
using util::testutil::ErrorText;
using util::testutil::IsOk;

// Members are built in declaration order and destroyed in reverse. slot_ needs consensus_, and the
// manager works through a reference made from the address of slot_, so manager_ stays last and
// goes first. For the same reason the fixture must not be moved once built.
class ManagerFixture {
 public:
  ManagerFixture()
      : consensus_(std::make_shared<TemplateConsensus>()),
        slot_(consensus_),
        mempool_(std::make_shared<FakeMempool>()),
        clock_(std::make_shared<ManualMonotonicClock>()),
        wallClock_(std::make_shared<util::mstime::ManualClock>(TemplateConsensus::kTemplateTime)) {
    consensusreference::ConsensusReference reference(&slot_);
    // The manager and the builder share one mempool and one consensus reference but use different
    // clocks: clock_ ages the cached template, while wallClock_ gives the header time of a
    // rewritten one. The 150 is the longest script accepted, which is why a test below asks for
    // 151.
    manager_ = NewMiningManagerFromParts(
        reference, mempool_,
        blocktemplatebuilder::New(reference, mempool_, 500'000, 150, {{}, wallClock_}), clock_);
    mempool_->SetCandidates({candidate(0, 1000, 1000), candidate(1, 2000, 1000)});
  }
  TemplateConsensus& consensus() { return *consensus_; }
  FakeMempool& mempool() { return *mempool_; }
  ManualMonotonicClock& clock() { return *clock_; }
  util::mstime::ManualClock& wallClock() { return *wallClock_; }
  MiningManager& manager() { return *manager_; }

  std::shared_ptr<const DomainBlock> get(const DomainCoinbaseData& data) {
    auto r = manager_->GetBlockTemplate(data);
    if (!r.has_value()) {
      // An error fails the running test at once but does not stop it, so a caller that
      // dereferences the block must first check for null.
      ADD_FAILURE() << r.error().Message();
      return nullptr;
    }
    return r->Block;
  }

 private:
  std::shared_ptr<TemplateConsensus> consensus_;
  consensusreference::ConsensusSlot slot_;
  std::shared_ptr<FakeMempool> mempool_;
  std::shared_ptr<ManualMonotonicClock> clock_;
  std::shared_ptr<util::mstime::ManualClock> wallClock_;
  std::unique_ptr<MiningManager> manager_;
};

TEST(MiningManagerTest, HalfASecondLaterTheSameDataGetsTheSameBlock) {
  ManagerFixture f;
  auto first = f.get(coinbaseData(0x11));
  f.clock().Advance(500ms);
  auto second = f.get(coinbaseData(0x11));
  // Compares pointers, not contents: the cached block itself has to come back.
  EXPECT_EQ(first, second);
  EXPECT_EQ(f.consensus().Builds(), 1);
}

TEST(MiningManagerTest, OtherCoinbaseDataGetsAModifiedCopyThatIsNotCached) {
  ManagerFixture f;
  auto first = f.get(coinbaseData(0x11));
  ASSERT_NE(first, nullptr);
  const auto firstHeader = first->Header;
  // The payload is copied because `first` points at the cached block. If the rewrite edited that
  // block in place, comparing it with itself later would show nothing.
  const auto firstPayload = first->Transactions[0]->Payload;
  f.clock().Advance(500ms);
  // Moves only the header time. The age of the cache depends on the other clock, so the two are
  // advanced separately.
  f.wallClock().Set(TemplateConsensus::kTemplateTime + 500);

  auto other = f.get(coinbaseData(0x22));
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, first);
  // The expected payload is derived from the first block's payload, so whatever the rewrite has to
  // carry over from it is checked along with the new script.
  auto expectedPayload = consensus::processes::coinbasemanager::ModifyCoinbasePayload(
      firstPayload, coinbaseData(0x22), 150);
  ASSERT_THAT(expectedPayload, IsOk());
  EXPECT_EQ(other->Transactions[0]->Payload, *expectedPayload);
  EXPECT_EQ(other->Header->HashMerkleRoot(),
            consensus::utils::merkle::CalculateHashMerkleRoot(other->Transactions));
  // The coinbase is a leaf of the merkle tree, so a new payload must change the root. An equal
  // root would mean the header was not brought up to date.
  EXPECT_NE(other->Header->HashMerkleRoot(), firstHeader->HashMerkleRoot());
  EXPECT_EQ(other->Header->TimeInMilliseconds(), TemplateConsensus::kTemplateTime + 500);

  // The cached block is still the first one, untouched, and the caching
  // time did not move: 0.6 s later it has expired.
  auto again = f.get(coinbaseData(0x11));
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->Header, firstHeader);
  EXPECT_EQ(again->Transactions[0]->Payload, firstPayload);
  EXPECT_EQ(f.consensus().Builds(), 1);
  // The template is now 500 + 600 = 1100 ms old. Had the request for 0x22 restarted the period,
  // its age would be only 600 ms and the first block would come back.
  f.clock().Advance(600ms);
  EXPECT_NE(f.get(coinbaseData(0x11)), first);
  EXPECT_EQ(f.consensus().Builds(), 2);
}

TEST(MiningManagerTest, ExactlyOneSecondIsReusedAndLaterIsRebuilt) {
  ManagerFixture f;
  auto first = f.get(coinbaseData(0x11));
  f.clock().Advance(1s);
  EXPECT_EQ(f.get(coinbaseData(0x11)), first);
  EXPECT_EQ(f.consensus().Builds(), 1);
  // One nanosecond past the limit is enough: an age of exactly 1 s is still reused, 1 s + 1 ns is
  // not.
  f.clock().Advance(1ns);
  auto rebuilt = f.get(coinbaseData(0x11));
  EXPECT_NE(rebuilt, first);
  EXPECT_EQ(f.consensus().Builds(), 2);
  // The new template is cached from the time of its build.
  f.clock().Advance(1s);
  EXPECT_EQ(f.get(coinbaseData(0x11)), rebuilt);
}

TEST(MiningManagerTest, ClearThenGetAlwaysBuilds) {
  ManagerFixture f;
  auto first = f.get(coinbaseData(0x11));
  f.manager().ClearBlockTemplate();
  auto second = f.get(coinbaseData(0x11));
  EXPECT_NE(second, first);
  EXPECT_EQ(f.consensus().Builds(), 2);
  // With other coinbase data too: a build, not a copy of a cleared one.
  f.manager().ClearBlockTemplate();
  ASSERT_NE(f.get(coinbaseData(0x22)), nullptr);
  EXPECT_EQ(f.consensus().Builds(), 3);
  // The build for 0x22 has filled the cache again, so this request is answered from it and the
  // count stays at 3.
  EXPECT_NE(f.get(coinbaseData(0x22)), nullptr);
  EXPECT_EQ(f.consensus().Builds(), 3);
}

TEST(MiningManagerTest, AFailedBuildLeavesTheCacheEmpty) {
  ManagerFixture f;
  f.consensus().SetBuildError(util::errors::Error::New("virtual is not resolved"));
  EXPECT_THAT(f.manager().GetBlockTemplate(coinbaseData(0x11)),
              ErrorText("virtual is not resolved"));
  f.consensus().SetBuildError(std::nullopt);
  ASSERT_NE(f.get(coinbaseData(0x11)), nullptr);
  // The fake counts attempts, failed ones included: one failure plus one success. A cached failure
  // would have left the count at 1.
  EXPECT_EQ(f.consensus().Builds(), 2);
}

TEST(MiningManagerTest, RestartsThatKeepFailingReturnTheErrorAndCacheNothing) {
  ManagerFixture f;
  f.consensus().RefuseTags({1});
  // With removal failing, the refused transaction stays in the pool and every new attempt meets it
  // again.
  f.mempool().SetRemovalError(util::errors::Error::New("disk on fire"));
  auto r = f.manager().GetBlockTemplate(coinbaseData(0x11));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().As<consensus::ruleerrors::ErrInvalidTransactionsInNewBlock>(), nullptr);
  // Four attempts in total before the manager's caller gets the consensus' error, not the
  // mempool's "disk on fire".
  EXPECT_EQ(f.consensus().Builds(), 4);
  f.mempool().SetRemovalError(std::nullopt);
  ASSERT_NE(f.get(coinbaseData(0x11)), nullptr);
  // Two more builds: the fifth is refused and now really removes transaction 1, and the sixth
  // succeeds with transaction 0 alone.
  EXPECT_EQ(f.consensus().Builds(), 6);
}

TEST(MiningManagerTest, AFailedModificationLeavesTheCacheAsItWas) {
  ManagerFixture f;
  auto first = f.get(coinbaseData(0x11));
  // A script of 151 bytes is one over the limit of 150. The request finds a cached template, so it
  // fails while rewriting a copy and no build is counted.
  EXPECT_THAT(f.manager().GetBlockTemplate(coinbaseData(0x22, 151)),
              ErrorIs(consensus::ruleerrors::ErrBadCoinbasePayloadLen()));
  auto again = f.get(coinbaseData(0x11));
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->Transactions[0]->Payload, first->Transactions[0]->Payload);
  EXPECT_EQ(f.consensus().Builds(), 1);
}

TEST(MiningManagerTest, IsNearlySyncedComesWithTheBlock) {
  ManagerFixture f;
  auto cached = f.manager().GetBlockTemplate(coinbaseData(0x11));
  ASSERT_THAT(cached, IsOk());
  EXPECT_TRUE(cached->IsNearlySynced);
  // Other data takes the copy-and-rewrite path, which has to carry the flag over from the cached
  // template.
  auto modified = f.manager().GetBlockTemplate(coinbaseData(0x22));
  ASSERT_THAT(modified, IsOk());
  EXPECT_TRUE(modified->IsNearlySynced);
}

TEST(MiningManagerTest, TheOtherOperationsForwardToTheMempool) {
  ManagerFixture f;
  auto& m = f.manager();
  EXPECT_EQ(m.TransactionCount(true, false), 2u);
  auto extra = candidate(7, 100, 100);
  ASSERT_THAT(m.ValidateAndInsertTransaction(extra, true, false), IsOk());
  // The fake mempool has no orphans, so asking for them too adds nothing to the 2 + 1
  // transactions.
  EXPECT_EQ(m.TransactionCount(true, true), 3u);
  EXPECT_EQ(m.AllTransactions(true, false).TransactionPoolTransactions.size(), 3u);
  auto found = m.GetTransaction(idOf(*extra), true, false);
  EXPECT_TRUE(found.Found);
  ASSERT_NE(found.Transaction, nullptr);
  EXPECT_EQ(tagOf(*found.Transaction), 7u);
  // The first entry stands in the coinbase's place and is skipped. Only `extra` is taken out of
  // the pool, which brings the count back to 2.
  ASSERT_THAT(m.HandleNewBlockTransactions({candidate(99, 0, 1), extra}), IsOk());
  EXPECT_EQ(m.TransactionCount(true, false), 2u);
  EXPECT_THAT(m.RevalidateHighPriorityTransactions(), IsOk());
  EXPECT_THAT(m.GetTransactionsByAddresses(true, true), IsOk());
  // None of the forwarded calls may ask for block candidates. The builder, called directly below,
  // asks once because nothing is refused.
  EXPECT_EQ(f.mempool().CandidateCalls(), 0);
  ASSERT_THAT(m.GetBlockTemplateBuilder().BuildBlockTemplate(coinbaseData(0x11)), IsOk());
  EXPECT_EQ(f.mempool().CandidateCalls(), 1);
}

// Eight miners with two coinbase datas, a task clearing the cache and two
// mempool writers at once. Run under ThreadSanitizer as well.
TEST(MiningManagerConcurrencyTest, MinersShareOneBuildPerCachePeriod) {
  ManagerFixture f;
  constexpr int kMiners = 8;
  constexpr int kRequests = 150;
  std::atomic<int> clears{0};
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};

  auto miner = [&](int id) {
    // Even ids use 0x11 and odd ids 0x22, so whichever data the cached template was built for,
    // half of the miners need a rewritten copy.
    const auto data = coinbaseData(id % 2 == 0 ? 0x11 : 0x22);
    for (int i = 0; i < kRequests; ++i) {
      auto r = f.manager().GetBlockTemplate(data);
      if (!r.has_value() || r->Block == nullptr) {
        if (!r.has_value()) ADD_FAILURE() << r.error().Message();
        ++wrong;
        continue;
      }
      // The coinbase pays this miner, whichever path the block came by.
      if (payloadScript(*r->Block->Transactions[0]) != data.ScriptPublicKey.Script) ++wrong;
    }
  };

  {
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      while (!stop.load()) {
        f.manager().ClearBlockTemplate();
        // Counted after the clear, but read only once this thread is joined, so the final number
        // covers each clear made.
        ++clears;
        std::this_thread::yield();
      }
    });
    for (int w = 0; w < 2; ++w) {
      threads.emplace_back([&, w] {
        // Each writer keeps at most one transaction of its own in the pool.
        for (std::uint32_t i = 0; !stop.load(); ++i) {
          // Tags start at 1000 for one writer and at 101000 for the other, which keeps their
          // transactions apart for the first 100000 rounds.
          auto tx = candidate(1000 + static_cast<std::uint32_t>(w) * 100000 + i, 500, 1000);
          (void)f.manager().ValidateAndInsertTransaction(tx, false, false);
          std::this_thread::yield();
          (void)f.manager().HandleNewBlockTransactions({candidate(99, 0, 1), tx});
        }
      });
    }
    std::vector<std::thread> miners;
    for (int m = 0; m < kMiners; ++m) miners.emplace_back(miner, m);
    for (auto& t : miners) t.join();
    // Set only after the miners are joined, so clears and pool writes go on for as long as
    // templates are requested.
    stop.store(true);
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  // Every build after the first follows a clear.
  EXPECT_LE(f.consensus().Builds(), clears.load() + 1);

  // Without clears and within one period: exactly one build for everyone.
  f.manager().ClearBlockTemplate();
  // Read after the clear and with no thread running, so the difference below belongs to these
  // miners alone. Their 8 * 150 = 1200 requests must share one build.
  const int before = f.consensus().Builds();
  {
    std::vector<std::thread> miners;
    for (int m = 0; m < kMiners; ++m) miners.emplace_back(miner, m);
    for (auto& t : miners) t.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(f.consensus().Builds(), before + 1);
}

}  // namespace
}  // namespace domain::miningmanager
