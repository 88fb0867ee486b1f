// The flows that serve a syncing peer, run directly over routes: what they
// answer, how they pace long answers, and how each misbehaving requester
// ends (ban, disconnect without ban, or nothing). Long ranges come from a
// fake chain; anticones, locators and trusted data from a real consensus.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/appmessage/domain_converters.h"
#include "app/protocol/flows/v5/ibd_testing.h"
#include "domain/consensus/model/model.h"
#include "domain/consensus/testharness/harness.h"
#include "domain/consensus/utils/blockheader/blockheader.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "domain/consensusreference/testfixtures/fake_consensus.h"
#include "util/testutil/result_matchers.h"

namespace app::protocol::flows::v5 {
namespace {

using namespace ibdtesting;
namespace testharness = domain::consensus::testharness;
namespace ruleerrors = domain::consensus::ruleerrors;
using externalapi::BlockStatus;
using externalapi::DomainBlock;
using externalapi::DomainHash;
using util::testutil::IsOk;

// Writes kind into byte 0 and the low 24 bits of i into bytes 1 to 3, low byte first. Hashes of
// different kinds cannot collide, and those of one kind stay unique while i is below 2^24. For i =
// 2500 (0x09C4), bytes 1 to 3 are 0xC4, 0x09 and 0x00. GetPruningPointUTXOs reads the index back
// out of this layout, so the two must change together.
DomainHash syntheticHash(std::uint8_t kind, std::size_t i) {
  externalapi::HashArray bytes{};
  bytes[0] = kind;
  bytes[1] = static_cast<std::uint8_t>(i);
  bytes[2] = static_cast<std::uint8_t>(i >> 8);
  bytes[3] = static_cast<std::uint8_t>(i >> 16);
  return DomainHash(bytes);
}

// Repeats n in several fields, the DAA score among them, so a test can tell from a received header
// which height it was made for.
externalapi::BlockHeaderPtr syntheticHeader(std::uint64_t n) {
  return domain::consensus::utils::blockheader::NewImmutableBlockHeader(
      1, {}, {}, {}, {}, 0, 0, n, n, n, util::bigint::BigInt(n), {});
}

// A selected chain of blocks with their bodies (hash i at height i), a
// pruning point UTXO set of a chosen size, and a pruning point anticone
// whose DAA windows and GHOSTDAG data overlap from block to block; the
// trusted-data queries are counted.
class servingFake final : public domain::consensusreference::testfixtures::FakeConsensus {
 public:
  // The kinds must differ from each other and from 0xdd, which the tests use for hashes that no
  // fake chain contains.
  static constexpr std::uint8_t kChain = 0xc0, kWindow = 0xc1, kGhostdag = 0xc2, kUTXO = 0xc3;
  // The anticone test computes its expected window counts and indices from this value.
  static constexpr std::size_t kWindowSize = 5;

  // The two sizes only bound the answers: UTXOs and window entries are not stored but computed
  // from their index on request.
  explicit servingFake(std::size_t chainLength, std::size_t utxoCount = 0,
                       std::size_t anticoneSize = 1)
      : utxoCount_(utxoCount),
        anticoneSize_(anticoneSize),
        pruningPoint_(syntheticHash(kChain, 0)) {
    // The bound is inclusive, so a chainLength of 10 gives heights 0 to 10. Taking the larger of
    // the two sizes keeps the anticone blocks resolvable when the chain length is 0, as in the
    // anticone tests.
    for (std::size_t i = 0; i <= std::max(chainLength, anticoneSize); i++) {
      index_.emplace(syntheticHash(kChain, i), i);
    }
  }
  DomainHash At(std::size_t i) const { return syntheticHash(kChain, i); }
  // Takes the mutex that GetPruningPointUTXOs holds for its comparison, so a test can move the
  // point while a flow is running.
  void MovePruningPoint(const DomainHash& hash) {
    std::lock_guard<std::mutex> lock(mu_);
    pruningPoint_ = hash;
  }
  int DAAHeaderFetches() const { return daaHeaderFetches_.load(); }
  int GHOSTDAGFetches() const { return ghostdagFetches_.load(); }

  // An unknown hash yields a default BlockInfo and no error, unlike the queries that go through
  // heightOf. The flow has to look at Exists and word its own refusal.
  Result<BlockInfo> GetBlockInfo(const DomainHash& hash) override {
    BlockInfo info;
    auto it = index_.find(hash);
    if (it == index_.end()) return info;
    info.Exists = true;
    info.BlockStatus = BlockStatus::StatusUTXOValid;
    info.BlueScore = it->second;
    info.BlueWork = util::bigint::BigInt(it->second);
    return info;
  }
  // The fake chain has no branches, so ancestry is a comparison of heights. A block counts as
  // being on its own chain, which makes a request from a block to itself valid.
  Result<bool> IsInSelectedParentChainOf(const DomainHash& a, const DomainHash& b) override {
    QEL_ASSIGN_OR_RETURN(std::size_t ia, heightOf(a));
    QEL_ASSIGN_OR_RETURN(std::size_t ib, heightOf(b));
    return ia <= ib;
  }
  // Low is excluded and high included. With low 0, high 2500 and maxBlocks 1024 it returns heights
  // 1 to 1024 and an ActualHighHash at 1024. Going on from there gives 1025 to 2048, then the 452
  // that are left.
  Result<HashesBetween> GetHashesBetween(const DomainHash& low, const DomainHash& high,
                                         std::uint64_t maxBlocks) override {
    QEL_ASSIGN_OR_RETURN(std::size_t il, heightOf(low));
    QEL_ASSIGN_OR_RETURN(std::size_t ih, heightOf(high));
    HashesBetween between;
    for (std::size_t i = il + 1; i <= ih && between.Hashes.size() < maxBlocks; i++) {
      between.Hashes.push_back(At(i));
    }
    // An empty range leaves the caller at low; calling back() on the empty vector would be
    // undefined.
    between.ActualHighHash = between.Hashes.empty() ? low : between.Hashes.back();
    return between;
  }
  Result<BlockHeaderPtr> GetBlockHeader(const DomainHash& hash) override {
    QEL_ASSIGN_OR_RETURN(std::size_t i, heightOf(hash));
    return syntheticHeader(i);
  }
  // A missing block is an empty optional, not an error, so a caller can tell "not there" from a
  // failed query.
  Result<std::optional<DomainBlock>> GetBlock(const DomainHash& hash) override {
    auto it = index_.find(hash);
    if (it == index_.end()) return std::optional<DomainBlock>();
    return std::optional<DomainBlock>(
        DomainBlock{syntheticHeader(it->second),
                    {testsupport::FakeTransaction(static_cast<std::uint32_t>(it->second))}});
  }

  // Serves the page that follows `from`, with at most `limit` entries, and an empty page once the
  // start reaches utxoCount_. The expected hash is compared on each call, so a pruning point that
  // moves between two pages makes the next page fail.
  Result<UTXOPairs> GetPruningPointUTXOs(const DomainHash& expected,
                                         const std::optional<DomainOutpoint>& from,
                                         std::int64_t limit) override {
    {
      // Held only for the comparison and its error text; the page below depends on the arguments
      // and on constant fields.
      std::lock_guard<std::mutex> lock(mu_);
      if (expected != pruningPoint_) {
        return ruleerrors::ErrWrongPruningPointHash().Wrapf(
            "expected pruning point %s but got %s", expected.String(), pruningPoint_.String());
      }
    }
    std::size_t start = 0;
    if (from) {
      const auto& b = from->TransactionID.ByteArray();
      // Rebuilds the index from bytes 1 to 3 of the transaction ID and steps past it. Index 999 is
      // 0x03E7, so b[1] = 0xE7 and b[2] = 0x03 give 999 and the page starts at 1000.
      start = (static_cast<std::size_t>(b[1]) | static_cast<std::size_t>(b[2]) << 8 |
               static_cast<std::size_t>(b[3]) << 16) +
              1;
    }
    UTXOPairs page;
    for (std::size_t i = start; i < utxoCount_ && static_cast<std::int64_t>(page.size()) < limit;
         i++) {
      DomainOutpoint outpoint{externalapi::DomainTransactionID(syntheticHash(kUTXO, i).ByteArray()),
                              0};
      page.push_back({outpoint, domain::consensus::utils::utxo::NewUTXOEntry(1000 + i, {{0x51}, 0},
                                                                             false, i)});
    }
    return page;
  }

  // readAnticoneExchange expects exactly these two headers.
  Result<std::vector<BlockHeaderPtr>> PruningPointHeaders() override {
    return std::vector<BlockHeaderPtr>{syntheticHeader(0), syntheticHeader(1)};
  }
  // Begins with height 0, the initial pruning point, so anticoneSize counts the pruning point
  // itself and the default of 1 means that nothing else is in the list.
  Result<Hashes> PruningPointAndItsAnticone() override {
    Hashes out;
    for (std::size_t i = 0; i < anticoneSize_; i++) out.push_back(At(i));
    return out;
  }
  // Block i's window is window entries i .. i+4: each block shares four
  // with the one before it.
  Result<Hashes> BlockDAAWindowHashes(const DomainHash& hash) override {
    QEL_ASSIGN_OR_RETURN(std::size_t i, heightOf(hash));
    Hashes window;
    // Window hashes are not in index_, so heightOf would fail on them; TrustedDataDataDAAHeader
    // takes them without a lookup.
    for (std::size_t k = 0; k < kWindowSize; k++) window.push_back(syntheticHash(kWindow, i + k));
    return window;
  }
  Result<externalapi::TrustedDataDataDAAHeader> TrustedDataDataDAAHeader(
      const DomainHash&, const DomainHash& daaBlockHash, std::uint64_t) override {
    // Counted so that a test can show that an entry shared by several windows is fetched once.
    ++daaHeaderFetches_;
    // Byte 1 is the low byte of the window position. It holds the whole position for the sizes
    // used here, which reach 153 at most (block 149 plus 4).
    return externalapi::TrustedDataDataDAAHeader{
        syntheticHeader(daaBlockHash.ByteArray()[1]),
        externalapi::NewBlockGHOSTDAGData(1, util::bigint::BigInt(1), std::nullopt, {}, {}, {})};
  }
  Result<Hashes> TrustedBlockAssociatedGHOSTDAGDataBlockHashes(const DomainHash& hash) override {
    QEL_ASSIGN_OR_RETURN(std::size_t i, heightOf(hash));
    // Neighbouring blocks share one hash: block 0 names 0 and 1, block 1 names 1 and 2. So n
    // blocks need n + 1 distinct entries.
    return Hashes{syntheticHash(kGhostdag, i), syntheticHash(kGhostdag, i + 1)};
  }
  Result<BlockGHOSTDAGDataPtr> TrustedGHOSTDAGData(const DomainHash&) override {
    ++ghostdagFetches_;
    return externalapi::NewBlockGHOSTDAGData(2, util::bigint::BigInt(2), std::nullopt, {}, {}, {});
  }

 private:
  // Turns a hash into its height. An unknown hash becomes an error, which the overrides calling
  // this through QEL_ASSIGN_OR_RETURN hand on as their own result.
  Result<std::size_t> heightOf(const DomainHash& hash) const {
    auto it = index_.find(hash);
    if (it == index_.end())
      return util::errors::Error::Newf("block %s does not exist", hash.String());
    return it->second;
  }

  // Filled in the constructor and only read afterwards, so it is used without the lock.
  std::unordered_map<DomainHash, std::size_t> index_;
  const std::size_t utxoCount_;
  const std::size_t anticoneSize_;
  // Guards pruningPoint_ alone, the one field besides the atomic counters that changes after
  // construction.
  std::mutex mu_;
  DomainHash pruningPoint_;
  // The counters are atomic because the flow increments them while the test body may read them.
  std::atomic<int> daaHeaderFetches_{0};
  std::atomic<int> ghostdagFetches_{0};
};

// A serving flow over a fake consensus.
struct fakeServing {
  explicit fakeServing(std::shared_ptr<servingFake> fake, common::Timing timing = slowTiming())
      : consensus(std::move(fake)),
        domain(consensus),
        context(&domain, testharness::FastParams(), timing) {}
  // Raises FlowWait to 20 s, so that the pauses of 150 ms with which the tests check for silence
  // do not run into the flow's own timeout. Tests about silent peers pass a shorter timing.
  static common::Timing slowTiming() {
    common::Timing t = testsupport::FastTiming();
    t.FlowWait = 20s;
    return t;
  }
  // The order of these members matters, as they are built from top to bottom: domain from the
  // consensus member, context from the address of domain. With consensus below domain, domain
  // would be built from a pointer that does not exist yet.
  std::shared_ptr<servingFake> consensus;
  consensusDomain domain;
  testContext context;
};

using flowBody = Result<void> (*)(blockrelay::SyncServingContext&, const std::shared_ptr<Route>&,
                                  const std::shared_ptr<Route>&,
                                  const std::shared_ptr<peer::Peer>&);

// The context is captured by reference and must outlive the run. The tests ensure this by
// declaring it before the runner, since locals are destroyed in reverse order.
void runFlow(flowRunner& runner, blockrelay::SyncServingContext& context, flowBody body) {
  runner.run([&context, body](const auto& in, const auto& out, const auto& p) {
    return body(context, in, out, p);
  });
}

// ---- Header ranges ----

TEST(RequestHeadersTest, ALongRangeGoesInAcknowledgedChunksThenDone) {
  fakeServing s(std::make_shared<servingFake>(2500));
  flowRunner runner;
  runFlow(runner, s.context, blockrelay::HandleRequestHeaders);
  ASSERT_TRUE(runner.send(am::NewMsgRequstHeaders(s.consensus->At(0), s.consensus->At(2500))));
  // Carried on from chunk to chunk, so a gap or repeat at a chunk border fails as well. It starts
  // at 1 because the low hash is not part of the answer.
  std::uint64_t nextHeight = 1;
  // 1024 + 1024 + 452 = 2500, which covers heights 1 to 2500.
  for (std::size_t expected : {1024u, 1024u, 452u}) {
    auto chunk = runner.expect<am::BlockHeadersMessage>(am::CmdBlockHeaders);
    ASSERT_NE(chunk, nullptr);
    ASSERT_EQ(chunk->BlockHeaders.size(), expected);
    for (const auto& header : chunk->BlockHeaders) EXPECT_EQ(header.DAAScore, nextHeight++);
    // Nothing more until the peer acknowledges.
    EXPECT_EQ(runner.next(150ms), nullptr);
    // The short last chunk is acknowledged too; Done is read only after the third acknowledgement.
    ASSERT_TRUE(runner.send(am::NewMsgRequestNextHeaders()));
  }
  runner.expect<am::MsgDoneHeaders>(am::CmdDoneHeaders);
  // The flow takes the next request.
  ASSERT_TRUE(runner.send(am::NewMsgRequstHeaders(s.consensus->At(7), s.consensus->At(7))));
  // A range from a block to itself passes the chain check (7 <= 7) and holds no headers, so Done
  // comes without a chunk before it.
  runner.expect<am::MsgDoneHeaders>(am::CmdDoneHeaders);
  EXPECT_EQ(runner.next(100ms), nullptr);
  EXPECT_FALSE(runner.ended());
}

// Each case gets a new fake and a new flow, because the error it provokes ends the flow. Of these
// five, only the stray acknowledgement goes without a ban.
TEST(RequestHeadersTest, BadRequestsEndTheFlow) {
  struct testCase {
    const char* name;
    // A function rather than a ready list, because the messages take their hashes from the fake
    // that the loop creates for the case.
    std::function<std::vector<am::MessagePtr>(servingFake&)> script;
    std::string error;
    bool ban;
  };
  // servingFake indexes only hashes of kind kChain, so this one stays unknown whatever the chain
  // length.
  const DomainHash unknown = syntheticHash(0xdd, 1);
  const std::vector<testCase> cases = {
      {"unknown low hash",
       [&](servingFake& f) {
         return std::vector<am::MessagePtr>{am::NewMsgRequstHeaders(unknown, f.At(3))};
       },
       "Block " + unknown.String() + " does not exist", true},
      {"unknown high hash",
       [&](servingFake& f) {
         return std::vector<am::MessagePtr>{am::NewMsgRequstHeaders(f.At(3), unknown)};
       },
       "Block " + unknown.String() + " does not exist", true},
      {"low above high",
       [](servingFake& f) {
         // Both blocks exist and only their order is wrong: 9 <= 4 is false in
         // IsInSelectedParentChainOf.
         return std::vector<am::MessagePtr>{am::NewMsgRequstHeaders(f.At(9), f.At(4))};
       },
       "Expected " + syntheticHash(servingFake::kChain, 9).String() +
           " to be on the selected chain of " + syntheticHash(servingFake::kChain, 4).String(),
       true},
      {"an acknowledgement outside an exchange",
       [](servingFake&) { return std::vector<am::MessagePtr>{am::NewMsgRequestNextHeaders()}; },
       "unexpected RequestNextHeaders outside of a headers exchange", false},
      {"a new request in place of the acknowledgement",
       [](servingFake& f) {
         // 2000 headers do not fit in one chunk of 1024, so the flow stops for an acknowledgement
         // and finds the second request in its place.
         return std::vector<am::MessagePtr>{am::NewMsgRequstHeaders(f.At(0), f.At(2000)),
                                            am::NewMsgRequstHeaders(f.At(0), f.At(5))};
       },
       "received unexpected message type. expected: RequestNextHeaders [code 18], got: "
       "CmdRequestHeaders [code 4]",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Long enough to contain At(2000), which the last case asks for.
    fakeServing s(std::make_shared<servingFake>(2100));
    flowRunner runner;
    runFlow(runner, s.context, blockrelay::HandleRequestHeaders);
    for (const auto& m : c.script(*s.consensus)) ASSERT_TRUE(runner.send(m));
    expectProtocolError(runner.wait(), c.error, c.ban);
  }
}

// ---- IBD blocks ----

TEST(IBDBlockRequestsTest, BlocksInOrderUntilAMissingOne) {
  fakeServing s(std::make_shared<servingFake>(10));
  flowRunner runner;
  // Wrapped in a lambda because this handler takes no peer and so does not fit flowBody.
  runner.run([&](const auto& in, const auto& out, const auto&) {
    return blockrelay::HandleIBDBlockRequests(s.context, in, out);
  });
  ASSERT_TRUE(runner.send(am::NewMsgRequestIBDBlocks({s.consensus->At(1), s.consensus->At(2)})));
  // The fake's headers carry the height as DAA score, which shows that the blocks come in the
  // order requested.
  for (std::uint64_t h : {1u, 2u}) {
    auto block = runner.expect<am::MsgIBDBlock>(am::CmdIBDBlock);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->MsgBlock.Header.DAAScore, h);
  }
  const DomainHash missing = syntheticHash(0xdd, 2);
  ASSERT_TRUE(
      runner.send(am::NewMsgRequestIBDBlocks({s.consensus->At(3), missing, s.consensus->At(4)})));
  // Block 3 stands before the missing hash and is still sent; the request is not refused as a
  // whole.
  runner.expect<am::MsgIBDBlock>(am::CmdIBDBlock);
  expectProtocolError(runner.wait(), "IBD block " + missing.String() + " not found", false);
  // At(4) follows the missing hash in the request, so it is not served any more.
  EXPECT_EQ(runner.next(50ms), nullptr);
}

// The request holds one hash more than the cap, 1025 in all. That hash is known and merely
// repeated, so the refusal can only come from the count, and duplicates add to it.
TEST(IBDBlockRequestsTest, ARequestOverTheCapIsRefusedWithoutBan) {
  fakeServing s(std::make_shared<servingFake>(10));
  flowRunner runner;
  runner.run([&](const auto& in, const auto& out, const auto&) {
    return blockrelay::HandleIBDBlockRequests(s.context, in, out);
  });
  ASSERT_TRUE(runner.send(am::NewMsgRequestIBDBlocks(
      std::vector<DomainHash>(blockrelay::kMaxIBDBlocksPerRequest + 1, s.consensus->At(1)))));
  expectProtocolError(runner.wait(), "too many IBD blocks requested: 1025", false);
  // No block goes out at all, so the count is checked before serving begins.
  EXPECT_EQ(runner.next(50ms), nullptr);
}

// ---- Pruning point UTXO set ----

TEST(PruningPointUTXOSetTest, PagesByUTXOCount) {
  struct testCase {
    std::size_t utxos;
    // Page sizes before Done; -1 marks the wait for an acknowledgement.
    std::vector<int> pages;
  };
  // A page holds up to 1000 entries and an acknowledgement is due after 99 pages, so 99000 UTXOs
  // exactly fill the pages before the first wait.
  std::vector<int> full99(99, 1000);
  std::vector<int> big = full99;
  // In these cases a page under 1000 entries is the last one, unless it is the first page or the
  // first after an acknowledgement; then one more page follows. So 500 UTXOs give pages of 500 and
  // 0, 2500 end with the third page of 500, and here two empty pages come after the wait.
  big.push_back(-1);
  big.push_back(0);
  big.push_back(0);
  const std::vector<testCase> cases = {
      {0, {0, 0}}, {500, {500, 0}}, {1000, {1000, 0}}, {2500, {1000, 1000, 500}}, {99000, big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utxos);
    fakeServing s(std::make_shared<servingFake>(2, c.utxos));
    flowRunner runner;
    runFlow(runner, s.context, blockrelay::HandleRequestPruningPointUTXOSet);
    ASSERT_TRUE(runner.send(am::NewMsgRequestPruningPointUTXOSet(s.consensus->At(0))));
    std::size_t seen = 0;
    std::optional<externalapi::DomainTransactionID> last;
    for (int page : c.pages) {
      if (page < 0) {
        EXPECT_EQ(runner.next(150ms), nullptr) << "sent past the acknowledgement point";
        ASSERT_TRUE(runner.send(am::NewMsgRequestNextPruningPointUTXOSetChunk()));
        continue;
      }
      auto chunk = runner.expect<am::MsgPruningPointUTXOSetChunk>(am::CmdPruningPointUTXOSetChunk);
      ASSERT_NE(chunk, nullptr);
      ASSERT_EQ(chunk->OutpointAndUTXOEntryPairs.size(), static_cast<std::size_t>(page));
      seen += chunk->OutpointAndUTXOEntryPairs.size();
    }
    (void)last;
    runner.expect<am::MsgDonePruningPointUTXOSetChunks>(am::CmdDonePruningPointUTXOSetChunks);
    EXPECT_EQ(seen, c.utxos);
    EXPECT_EQ(runner.next(50ms), nullptr);
    // After Done the flow stays up to take another request.
    EXPECT_FALSE(runner.ended());
  }
}

// The fake starts with height 0 as its pruning point, so a request for height 1 meets
// ErrWrongPruningPointHash. The flow turns that into a message to the peer and keeps running
// instead of ending with an error.
TEST(PruningPointUTXOSetTest, AMovedPruningPointIsToldAndTheNextRequestServed) {
  fakeServing s(std::make_shared<servingFake>(3, 10));
  flowRunner runner;
  runFlow(runner, s.context, blockrelay::HandleRequestPruningPointUTXOSet);
  ASSERT_TRUE(runner.send(am::NewMsgRequestPruningPointUTXOSet(s.consensus->At(1))));
  runner.expect<am::MsgUnexpectedPruningPoint>(am::CmdUnexpectedPruningPoint);
  // Moved only after the first answer was read, so the first request is certain to meet the old
  // pruning point.
  s.consensus->MovePruningPoint(s.consensus->At(1));
  ASSERT_TRUE(runner.send(am::NewMsgRequestPruningPointUTXOSet(s.consensus->At(1))));
  auto chunk = runner.expect<am::MsgPruningPointUTXOSetChunk>(am::CmdPruningPointUTXOSetChunk);
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(chunk->OutpointAndUTXOEntryPairs.size(), 10u);
  // All 10 entries fit in the first page, and a short first page is followed by an empty one
  // before Done.
  runner.expect<am::MsgPruningPointUTXOSetChunk>(am::CmdPruningPointUTXOSetChunk);
  runner.expect<am::MsgDonePruningPointUTXOSetChunks>(am::CmdDonePruningPointUTXOSetChunks);
}

// Three ways to break the exchange, each with a flow of its own. None of them bans, whereas the
// headers flow does ban for a wrong message in place of an acknowledgement.
TEST(PruningPointUTXOSetTest, BadRequestersAreDisconnectedWithoutBan) {
  const std::string expectedRequest =
      "received unexpected message type. expected: RequestPruningPointUTXOSet [code 19], got: "
      "RequestNextPruningPointUTXOSetChunk [code 26]";
  {
    SCOPED_TRACE("an acknowledgement as the first message");
    fakeServing s(std::make_shared<servingFake>(2, 10));
    flowRunner runner;
    runFlow(runner, s.context, blockrelay::HandleRequestPruningPointUTXOSet);
    ASSERT_TRUE(runner.send(am::NewMsgRequestNextPruningPointUTXOSetChunk()));
    expectProtocolError(runner.wait(), expectedRequest, false);
  }
  {
    SCOPED_TRACE("a new request at the acknowledgement point");
    fakeServing s(std::make_shared<servingFake>(2, 99000));
    flowRunner runner;
    runFlow(runner, s.context, blockrelay::HandleRequestPruningPointUTXOSet);
    ASSERT_TRUE(runner.send(am::NewMsgRequestPruningPointUTXOSet(s.consensus->At(0))));
    // 99000 UTXOs make 99 full pages. Once they are read the flow stands at its acknowledgement
    // point, so the request below arrives where the acknowledgement is due.
    for (int i = 0; i < 99; i++) ASSERT_NE(runner.next(), nullptr);
    ASSERT_TRUE(runner.send(am::NewMsgRequestPruningPointUTXOSet(s.consensus->At(0))));
    expectProtocolError(runner.wait(),
                        "received unexpected message type. expected: "
                        "RequestNextPruningPointUTXOSetChunk [code 26], got: "
                        "RequestPruningPointUTXOSet [code 19]",
                        false);
  }
  {
    SCOPED_TRACE("silence at the acknowledgement point");
    common::Timing quick = testsupport::FastTiming();
    // Replaces the 20 s default, so that the silence ends the flow soon.
    quick.FlowWait = 300ms;
    fakeServing s(std::make_shared<servingFake>(2, 99000), quick);
    flowRunner runner;
    runFlow(runner, s.context, blockrelay::HandleRequestPruningPointUTXOSet);
    ASSERT_TRUE(runner.send(am::NewMsgRequestPruningPointUTXOSet(s.consensus->At(0))));
    // The pages are left unread, as only the missing acknowledgement matters here.
    auto ended = runner.wait();
    ASSERT_TRUE(ended.has_value());
    // There are two layers: the outer one tells whether the flow ended, the inner Result whether
    // it ended with an error.
    ASSERT_FALSE(ended->has_value());
    // The same error has to pass both checks: it is recognisable as the route's timeout, and it is
    // a ProtocolError that carries the decision on the ban.
    EXPECT_TRUE(ended->error().Is(router::ErrTimeout())) << ended->error().Message();
    const auto* protocolError = ended->error().As<protocolerrors::ProtocolError>();
    ASSERT_NE(protocolError, nullptr);
    EXPECT_FALSE(protocolError->ShouldBan);
  }
}

// ---- Pruning point and its anticone ----

// Reads one exchange's answer: the pruning points, the trusted data, then
// `blocks` blocks, acknowledging after every 99th, then Done.
void readAnticoneExchange(
    flowRunner& runner, std::size_t blocks,
    std::shared_ptr<const am::MsgTrustedData>* trusted = nullptr,
    std::vector<std::shared_ptr<const am::MsgBlockWithTrustedDataV4>>* got = nullptr) {
  // A failing ASSERT_ returns from this helper only, not from the test that called it, so callers
  // have to check the outputs before they use them.
  auto points = runner.expect<am::MsgPruningPoints>(am::CmdPruningPoints);
  ASSERT_NE(points, nullptr);
  EXPECT_EQ(points->Headers.size(), 2u);
  auto data = runner.expect<am::MsgTrustedData>(am::CmdTrustedData);
  ASSERT_NE(data, nullptr);
  if (trusted) *trusted = data;
  for (std::size_t i = 1; i <= blocks; i++) {
    auto block = runner.expect<am::MsgBlockWithTrustedDataV4>(am::CmdBlockWithTrustedDataV4);
    ASSERT_NE(block, nullptr) << "block " << i;
    if (got) got->push_back(block);
    // The acknowledgement is due even when the 99th block is the last. With 99 blocks Done comes
    // after it; with 150 there is one wait and then 51 more blocks.
    if (i % 99 == 0) {
      EXPECT_EQ(runner.next(150ms), nullptr) << "sent past block " << i << " unacknowledged";
      ASSERT_TRUE(runner.send(am::NewMsgRequestNextPruningPointAndItsAnticoneBlocks()));
    }
  }
  runner.expect<am::MsgDoneBlocksWithTrustedData>(am::CmdDoneBlocksWithTrustedData);
}

TEST(PruningPointAndItsAnticoneTest, BlocksArePacedAndTrustedDataSharedByPosition) {
  // One block stays below the first acknowledgement point, 99 end exactly on it and 150 go past
  // it.
  for (std::size_t blocks : {1u, 99u, 150u}) {
    SCOPED_TRACE(blocks);
    fakeServing s(std::make_shared<servingFake>(0, 0, blocks));
    flowRunner runner;
    runFlow(runner, s.context, blockrelay::HandlePruningPointAndItsAnticoneRequests);
    ASSERT_TRUE(runner.send(am::NewMsgRequestPruningPointAndItsAnticone()));
    std::shared_ptr<const am::MsgTrustedData> trusted;
    std::vector<std::shared_ptr<const am::MsgBlockWithTrustedDataV4>> got;
    readAnticoneExchange(runner, blocks, &trusted, &got);
    ASSERT_NE(trusted, nullptr);
    // Each window entry and datum once, fetched once.
    const std::size_t windowEntries = blocks + servingFake::kWindowSize - 1;
    // Neighbouring windows share four of their five entries, so n blocks have n + 4 distinct ones:
    // 154 for 150 blocks, against 750 references.
    EXPECT_EQ(trusted->DAAWindow.size(), windowEntries);
    EXPECT_EQ(trusted->GHOSTDAGData.size(), blocks + 1);
    EXPECT_EQ(s.consensus->DAAHeaderFetches(), static_cast<int>(windowEntries));
    EXPECT_EQ(s.consensus->GHOSTDAGFetches(), static_cast<int>(blocks + 1));
    ASSERT_EQ(got.size(), blocks);
    for (std::size_t i = 0; i < blocks; i++) {
      std::vector<std::uint64_t> window;
      // The indices are positions in trusted->DAAWindow, which is filled in order of first use.
      // Block 0 brings entries 0 to 4 and block 1 adds only entry 5, so block 1 refers to 1 to 5.
      for (std::size_t k = 0; k < servingFake::kWindowSize; k++) window.push_back(i + k);
      EXPECT_EQ(got[i]->DAAWindowIndices, window);
      // Block i shares datum i with the block before it and brings datum i + 1.
      EXPECT_EQ(got[i]->GHOSTDAGDataIndices, (std::vector<std::uint64_t>{i, i + 1}));
    }
    // Polled, because Done can be read before the flow has lowered the flag.
    EXPECT_TRUE(
        testsupport::Eventually([&] { return s.context.PruningPointAnticoneBusy().load() == 0; }));
    // The next exchange is served the same way.
    ASSERT_TRUE(runner.send(am::NewMsgRequestPruningPointAndItsAnticone()));
    readAnticoneExchange(runner, blocks);
  }
}

// The busy flag belongs to the context that these flows share, so one peer's exchange shuts out
// the others until it ends. The peer that is turned away is disconnected but not banned.
TEST(PruningPointAndItsAnticoneTest, OneExchangeAtATimeNodeWide) {
  common::Timing quick = testsupport::FastTiming();
  // Long enough for the second requester to be refused while the first is still waiting, and short
  // enough for the first to time out within the test.
  quick.FlowWait = 2s;
  fakeServing s(std::make_shared<servingFake>(0, 0, 150), quick);
  // The first requester stops at the first acknowledgement point.
  flowRunner first;
  runFlow(first, s.context, blockrelay::HandlePruningPointAndItsAnticoneRequests);
  ASSERT_TRUE(first.send(am::NewMsgRequestPruningPointAndItsAnticone()));
  // Two leading messages, the pruning points and the trusted data, and then 99 blocks. Having read
  // them all, the test knows that the first flow is in the middle of its exchange and holds the
  // flag.
  for (int i = 0; i < 2 + 99; i++) ASSERT_NE(first.next(), nullptr);
  {
    flowRunner second;
    runFlow(second, s.context, blockrelay::HandlePruningPointAndItsAnticoneRequests);
    ASSERT_TRUE(second.send(am::NewMsgRequestPruningPointAndItsAnticone()));
    expectProtocolError(second.wait(), "node is busy with other pruning point anticone requests",
                        false);
  }
  // The first one's silence times out, without ban, and frees the flag.
  auto ended = first.wait();
  ASSERT_TRUE(ended.has_value());
  ASSERT_FALSE(ended->has_value());
  EXPECT_TRUE(ended->error().Is(router::ErrTimeout())) << ended->error().Message();
  // Checked without polling, because wait has shown that the flow is over, and the flag has to be
  // down by then.
  EXPECT_EQ(s.context.PruningPointAnticoneBusy().load(), 0u);
  {
    flowRunner third;
    runFlow(third, s.context, blockrelay::HandlePruningPointAndItsAnticoneRequests);
    ASSERT_TRUE(third.send(am::NewMsgRequestPruningPointAndItsAnticone()));
    readAnticoneExchange(third, 150);
    // A requester that ends its exchange cleanly frees the flag too.
    EXPECT_TRUE(
        testsupport::Eventually([&] { return s.context.PruningPointAnticoneBusy().load() == 0; }));
    // The third flow is still alive here, so the flag belongs to an exchange and not to a
    // connection that stays open.
    flowRunner fourth;
    runFlow(fourth, s.context, blockrelay::HandlePruningPointAndItsAnticoneRequests);
    ASSERT_TRUE(fourth.send(am::NewMsgRequestPruningPointAndItsAnticone()));
    readAnticoneExchange(fourth, 150);
  }
}

// A wrong message at this acknowledgement point bans, unlike in the UTXO set flow. The error path
// has to lower the flag too, or later requesters would find the node busy for good.
TEST(PruningPointAndItsAnticoneTest, AWrongAcknowledgementBansAndFreesTheFlag) {
  // With 100 blocks one is still to be sent after the 99th, so the wrong message arrives in the
  // middle of the exchange.
  fakeServing s(std::make_shared<servingFake>(0, 0, 100));
  flowRunner runner;
  runFlow(runner, s.context, blockrelay::HandlePruningPointAndItsAnticoneRequests);
  ASSERT_TRUE(runner.send(am::NewMsgRequestPruningPointAndItsAnticone()));
  for (int i = 0; i < 2 + 99; i++) ASSERT_NE(runner.next(), nullptr);
  ASSERT_TRUE(runner.send(am::NewMsgRequestPruningPointAndItsAnticone()));
  expectProtocolError(runner.wait(),
                      "received unexpected message type. expected: "
                      "RequestNextPruningPointAndItsAnticoneBlocks [code 39], got: "
                      "RequestPruningPointAndItsAnticoneHeaders [code 30]",
                      true);
  EXPECT_EQ(s.context.PruningPointAnticoneBusy().load(), 0u);
}

// ---- Over a real consensus ----

struct harnessServing {
  explicit harnessServing(domain::dagconfig::Params params = testharness::FastParams())
      : domain(consensusDomain::Borrow(h.Consensus())), context(domain.get(), params) {}
  DomainHash mine() {
    auto block = h.MineAndInsert();
    // QEL_CHECK is used because gtest's ASSERT_ macros work only in functions that return void.
    QEL_CHECK(block.has_value(), "cannot mine");
    return domain::consensus::utils::consensushashing::BlockHash(*block);
  }
  // The harness comes first because domain borrows its consensus and context holds a pointer into
  // domain. Destruction runs the other way round, so the harness outlives both.
  testharness::Harness h;
  std::unique_ptr<consensusDomain> domain;
  testContext context;
};

DomainHash hashOf(const DomainBlock& block) {
  return domain::consensus::utils::consensushashing::BlockHash(block);
}

// The first hash names the block whose anticone is wanted, the second the context whose past
// limits it. Six siblings below one merging block make the answer known in advance: the anticone
// of one sibling is the other five.
TEST(RequestAnticoneTest, ThePastOfTheContextInTheAnticoneByBlueWork) {
  auto params = testharness::FastParams();
  harnessServing s(params);
  s.mine();
  auto wide = s.h.BuildWide({{}, {}, {}, {}, {}, {}});
  ASSERT_THAT(wide, IsOk());
  for (const auto& b : *wide) ASSERT_THAT(s.h.Insert(b), IsOk());
  // Mined once the six are inserted, so that its past holds the whole layer.
  const DomainHash merging = s.mine();
  const DomainHash block = hashOf((*wide)[0]);

  flowRunner runner;
  runFlow(runner, s.context, blockrelay::HandleRequestAnticone);
  ASSERT_TRUE(runner.send(am::NewMsgRequestAnticone(block, merging)));
  auto chunk = runner.expect<am::BlockHeadersMessage>(am::CmdBlockHeaders);
  ASSERT_NE(chunk, nullptr);
  // The five other blocks of the wide layer; the merging block is in the
  // block's future.
  ASSERT_EQ(chunk->BlockHeaders.size(), 5u);
  std::vector<DomainHash> got;
  for (std::size_t i = 0; i < chunk->BlockHeaders.size(); i++) {
    if (i > 0) {
      // Siblings may have equal blue work, hence "less or equal" here and a comparison of the
      // hashes without regard to order below.
      EXPECT_LE(chunk->BlockHeaders[i - 1].BlueWork, chunk->BlockHeaders[i].BlueWork);
    }
    got.push_back(chunk->BlockHeaders[i].BlockHash());
  }
  std::vector<DomainHash> others;
  for (std::size_t i = 1; i < wide->size(); i++) others.push_back(hashOf((*wide)[i]));
  EXPECT_THAT(got, testing::UnorderedElementsAreArray(others));
  runner.expect<am::MsgDoneHeaders>(am::CmdDoneHeaders);

  // A context in the past of the block: all of it lies in the block's past,
  // so the request makes no sense.
  ASSERT_TRUE(runner.send(am::NewMsgRequestAnticone(merging, s.h.GenesisHash())));
  // This error ends the flow, which is why the next part starts a runner of its own.
  expectProtocolError(runner.wait(), "Failed querying anticone: ", true);

  // More than twice the merge set limit.
  auto small = params;
  // Twice this limit is 4 and the anticone holds 5 blocks, so the same query that succeeded above
  // now fails.
  small.MergeSetSizeLimit = 2;
  // A second context over the same domain, so the two runs differ in their parameters only.
  testContext tight(s.domain.get(), small);
  flowRunner limited;
  runFlow(limited, tight, blockrelay::HandleRequestAnticone);
  ASSERT_TRUE(limited.send(am::NewMsgRequestAnticone(block, merging)));
  expectProtocolError(limited.wait(), "Failed querying anticone: ", true);
}

// The locator is taken in the order given, and the first hash that has its body and lies on the
// target's chain is the answer. Hashes that do not qualify are passed over without an error.
TEST(IBDBlockLocatorTest, TheFirstHashWithItsBodyOnTheTargetsChain) {
  harnessServing s;
  std::vector<DomainHash> chain;
  for (int i = 0; i < 6; i++) chain.push_back(s.mine());
  // A block known by its header only.
  auto headerOnly = s.h.BuildBlock({});
  ASSERT_THAT(headerOnly, IsOk());
  // Inserted with an empty transaction list, which leaves the block known without its body.
  ASSERT_THAT(s.h.Consensus().ValidateAndInsertBlock(
                  std::make_shared<const DomainBlock>(DomainBlock{headerOnly->Header, {}}), false),
              IsOk());
  const DomainHash unknown = syntheticHash(0xdd, 3);

  flowRunner runner;
  runFlow(runner, s.context, blockrelay::HandleIBDBlockLocator);
  auto locator = [](DomainHash target, std::vector<DomainHash> hashes) {
    auto m = std::make_shared<am::MsgIBDBlockLocator>();
    m->TargetHash = target;
    m->BlockLocatorHashes = std::move(hashes);
    return m;
  };
  // The first two hashes are passed over and chain[3] is taken. chain[1] would qualify as well but
  // comes later in the list.
  ASSERT_TRUE(runner.send(locator(chain[5], {unknown, hashOf(*headerOnly), chain[3], chain[1]})));
  auto found = runner.expect<am::MsgIBDBlockLocatorHighestHash>(am::CmdIBDBlockLocatorHighestHash);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->HighestHash, chain[3]);
  // Nothing usable: not found, and the flow goes on.
  ASSERT_TRUE(runner.send(locator(chain[2], {unknown, hashOf(*headerOnly), chain[4]})));
  // chain[4] has its body but lies above chain[2], so it is not on this target's chain.
  runner.expect<am::MsgIBDBlockLocatorHighestHashNotFound>(
      am::CmdIBDBlockLocatorHighestHashNotFound);
  // Unknown hashes are tolerated in the locator but not as the target: without the target there is
  // no chain to compare with, and the peer is banned.
  ASSERT_TRUE(runner.send(locator(unknown, {chain[1]})));
  expectProtocolError(runner.wait(),
                      "received IBDBlockLocator with an unknown targetHash " + unknown.String(),
                      true);
}

// The request gives the high bound first and the low bound second. No bounds ask for the whole
// chain, a low hash off the chain gets an empty locator, and bounds in the wrong order end the
// flow with a ban.
TEST(IBDChainBlockLocatorTest, WholeChainBoundedOrEmptyOnceTheLowHashLeftIt) {
  harnessServing s;
  for (int i = 0; i < 20; i++) s.mine();
  auto wide = s.h.BuildWide({{}, {}});
  ASSERT_THAT(wide, IsOk());
  for (const auto& b : *wide) ASSERT_THAT(s.h.Insert(b), IsOk());
  // Mined above the two siblings, so the tip's selected chain runs past them and leaves at least
  // one of them aside.
  for (int i = 0; i < 3; i++) s.mine();
  auto& c = s.h.Consensus();
  const DomainHash tip = *c.GetHeadersSelectedTip();
  DomainHash offChain = hashOf((*wide)[0]);
  // Which sibling the chain went through is not fixed in advance, so consensus is asked. Two
  // siblings cannot both be on one selected chain, so the other one is off it.
  if (*c.IsInSelectedParentChainOf(offChain, tip)) offChain = hashOf((*wide)[1]);

  flowRunner runner;
  runFlow(runner, s.context, blockrelay::HandleRequestIBDChainBlockLocator);
  ASSERT_TRUE(runner.send(am::NewMsgIBDRequestChainBlockLocator(std::nullopt, std::nullopt)));
  auto full = runner.expect<am::MsgIBDChainBlockLocator>(am::CmdIBDChainBlockLocator);
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->BlockLocatorHashes, *c.CreateFullHeadersSelectedChainBlockLocator());
  // Locators run from the high end downwards, so the tip comes first.
  EXPECT_EQ(full->BlockLocatorHashes.front(), tip);

  ASSERT_TRUE(runner.send(am::NewMsgIBDRequestChainBlockLocator(tip, s.h.GenesisHash())));
  auto bounded = runner.expect<am::MsgIBDChainBlockLocator>(am::CmdIBDChainBlockLocator);
  ASSERT_NE(bounded, nullptr);
  // Both bounds are part of the locator, high in front and low at the end.
  EXPECT_EQ(bounded->BlockLocatorHashes.front(), tip);
  EXPECT_EQ(bounded->BlockLocatorHashes.back(), s.h.GenesisHash());

  ASSERT_TRUE(runner.send(am::NewMsgIBDRequestChainBlockLocator(tip, offChain)));
  auto left = runner.expect<am::MsgIBDChainBlockLocator>(am::CmdIBDChainBlockLocator);
  ASSERT_NE(left, nullptr);
  // An empty locator is an ordinary answer, so the flow goes on to the next request.
  EXPECT_TRUE(left->BlockLocatorHashes.empty());

  // A low hash the node never saw is off its chain as well.
  const DomainHash unknown = syntheticHash(0xdd, 4);
  ASSERT_TRUE(runner.send(am::NewMsgIBDRequestChainBlockLocator(tip, unknown)));
  auto unseen = runner.expect<am::MsgIBDChainBlockLocator>(am::CmdIBDChainBlockLocator);
  ASSERT_NE(unseen, nullptr);
  EXPECT_TRUE(unseen->BlockLocatorHashes.empty());

  // Bounds the wrong way round.
  ASSERT_TRUE(runner.send(am::NewMsgIBDRequestChainBlockLocator(s.h.GenesisHash(), tip)));
  // Both hashes are on the chain, so the empty answer does not apply; the low bound is simply
  // above the high one. The text names the low bound first.
  expectProtocolError(runner.wait(),
                      "couldn't build a block locator between " + tip.String() + " and " +
                          s.h.GenesisHash().String(),
                      true);
}

TEST(PruningPointProofRequestsTest, TheProofOfTheGenesisPruningPointHasNoLevels) {
  harnessServing s;
  s.mine();
  flowRunner runner;
  runFlow(runner, s.context, blockrelay::HandlePruningPointProofRequests);
  // Asked twice to show that the flow takes another request after it has answered one.
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(runner.send(am::NewMsgRequestPruningPointProof()));
    auto proof = runner.expect<am::MsgPruningPointProof>(am::CmdPruningPointProof);
    ASSERT_NE(proof, nullptr);
    EXPECT_TRUE(proof->Headers.empty());
  }
}

}  // namespace
}  // namespace app::protocol::flows::v5
