// New blocks, the orphan pool and blocks submitted over RPC, over a domain
// that knows blocks by hash and status and a clock moved by hand.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "app/appmessage/p2p_messages.h"
#include "app/protocol/flowcontext/flowcontext.h"
#include "app/protocol/protocolerrors/protocolerrors.h"
#include "app/protocol/testsupport/fakedomain.h"
#include "app/protocol/testsupport/testsupport.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "util/testutil/result_matchers.h"

namespace app::protocol::flowcontext {
namespace {

namespace am = app::appmessage;
namespace ruleerrors = domain::consensus::ruleerrors;
using namespace std::chrono_literals;
using testsupport::BlockPtr;
using testsupport::CountLogLines;
using testsupport::FakeBlock;
using testsupport::FakeDomainContext;
using testsupport::FakeHash;
using testsupport::FakeTransaction;
using testsupport::HashOf;
using testsupport::IDOf;
using testsupport::Transactions;
using util::errors::Error;
using util::testutil::ErrorIs;
using util::testutil::ErrorText;
using util::testutil::IsOk;

// Keeps the order of the transactions, so comparing with an inventory also checks the order of
// announcement.
std::vector<externalapi::DomainTransactionID> idsOf(const Transactions& txs) {
  std::vector<externalapi::DomainTransactionID> ids;
  for (const auto& tx : txs) ids.push_back(IDOf(*tx));
  return ids;
}

// The IDs of every transaction inventory among `messages`, one list each.
std::vector<std::vector<externalapi::DomainTransactionID>> inventories(
    const std::vector<am::MessagePtr>& messages) {
  std::vector<std::vector<externalapi::DomainTransactionID>> out;
  for (const auto& m : messages) {
    // The command has to match before the static_cast, which checks nothing at run time.
    if (m->Command() == am::CmdInvTransaction) {
      out.push_back(static_cast<const am::MsgInvTransaction&>(*m).TxIDs);
    }
  }
  return out;
}

// Asks the pool about each block in turn, so a test sees which of its own blocks survived and not
// just how many entries there are.
std::size_t orphansAmong(FlowContext& context, const std::vector<BlockPtr>& blocks) {
  std::size_t n = 0;
  for (const auto& b : blocks) {
    if (context.IsOrphan(HashOf(*b))) ++n;
  }
  return n;
}

// Waits for the asynchronous log writer to have written `n` lines holding
// `text`.
bool logged(const std::string& text, std::size_t n = 1) {
  // Counts "at least", as the log gathers lines from the whole test program. A test that needs its
  // own lines takes the count beforehand and asks for that many more.
  return testsupport::Eventually([&] { return CountLogLines(text) >= n; });
}

// Fills the pool to its cap, repeats one block, then adds a hundred more and watches the pool stay
// at the cap.
TEST(OrphanPoolTest, EachOrphanPastSixHundredEvictsOneAtRandom) {
  FakeDomainContext f;
  auto& context = f.Context();
  const auto missing = FakeHash(1);
  std::vector<BlockPtr> blocks;
  for (std::uint32_t i = 0; i < kMaxOrphanBlocks; i++) {
    // The tag makes each block's hash its own: 1000 to 1599 here, and 5000 to 5099 for the later
    // ones. All name a parent nobody has, so none can leave except by eviction.
    blocks.push_back(FakeBlock({missing}, 1000 + i));
    context.AddOrphan(blocks.back());
  }
  EXPECT_EQ(orphansAmong(context, blocks), kMaxOrphanBlocks);
  // The same block again replaces its entry.
  const std::size_t evictionsBefore = CountLogLines("Evicted ");
  // Same parent and same tag as blocks[0], hence the same hash.
  context.AddOrphan(FakeBlock({missing}, 1000));
  EXPECT_EQ(orphansAmong(context, blocks), kMaxOrphanBlocks);

  for (std::uint32_t i = 0; i < 100; i++) {
    blocks.push_back(FakeBlock({missing}, 5000 + i));
    context.AddOrphan(blocks.back());
    // Checked after every addition: 601 entries less one evicted is the cap again, whether an
    // older block or the new one went.
    ASSERT_EQ(orphansAmong(context, blocks), kMaxOrphanBlocks) << "after orphan " << 601 + i;
  }
  EXPECT_TRUE(logged("Evicted ", evictionsBefore + 100));
  EXPECT_TRUE(logged("Orphan collection size exceeded. Evicting a random orphan", 100));
  // Not the oldest first: a hundred evictions among 601 entries each take
  // an older one far more often than not, and not always the oldest.
  std::size_t oldGone = 0;
  std::size_t firstHundredGone = 0;
  for (std::size_t i = 0; i < kMaxOrphanBlocks; i++) {
    if (context.IsOrphan(HashOf(*blocks[i]))) continue;
    ++oldGone;
    if (i < 100) ++firstHundredGone;
  }
  EXPECT_GT(oldGone, 0u);
  // Evicting the oldest first would give exactly 100 here, since blocks 0 to 99 were the first
  // ones in.
  EXPECT_LT(firstHundredGone, 100u);
}

// P is missing; A and B wait for it, C for both, X for C and D for A and X.
struct orphanFamily {
  // The members below are built before this body runs. The orphans are added with D, C and X ahead
  // of A and B, so the order of arrival does not already match the order of insertion.
  explicit orphanFamily(FakeDomainContext& f) {
    f.Domain().Blocks().Know(genesis);
    for (const auto& orphan : {d, c, x, a, b}) f.Context().AddOrphan(orphan);
  }
  // Members are initialised in the order they are declared, and each block hashes the ones above
  // it, so a block must stay below its parents.
  externalapi::DomainHash genesis = FakeHash(0);
  BlockPtr p = FakeBlock({genesis}, 1);
  BlockPtr a = FakeBlock({HashOf(*p)}, 2);
  BlockPtr b = FakeBlock({HashOf(*p)}, 3);
  BlockPtr c = FakeBlock({HashOf(*a), HashOf(*b)}, 4);
  BlockPtr x = FakeBlock({HashOf(*c)}, 5);
  BlockPtr d = FakeBlock({HashOf(*a), HashOf(*x)}, 6);
};

// Follows the five orphans from P's arrival to their insertion, through the public OnNewBlock.
TEST(UnorphanTest, AParentArrivingInsertsEveryOrphanAfterAllItsParents) {
  FakeDomainContext f;
  orphanFamily fam(f);
  // OnNewBlock expects its block in the consensus, so the test inserts P itself. That is why P
  // heads the list of insertions below.
  ASSERT_THAT(f.Domain().Blocks().ValidateAndInsertBlock(fam.p, true), IsOk());
  f.Clock().Advance(1s);
  ASSERT_THAT(f.Context().OnNewBlock(fam.p), IsOk());

  const auto inserted = f.Domain().Blocks().Inserted();
  ASSERT_EQ(inserted.size(), 6u);
  EXPECT_EQ(inserted[0], HashOf(*fam.p));
  // A and B in either order, then C, X and D: D was considered after A
  // while X was still missing, and again once X went in.
  EXPECT_THAT((std::vector<externalapi::DomainHash>{inserted[1], inserted[2]}),
              ::testing::UnorderedElementsAre(HashOf(*fam.a), HashOf(*fam.b)));
  // From here the order is fixed. C needs A and B, X needs C, and D needs X. If D is taken up
  // early it drops out of the queue and returns when X goes in.
  EXPECT_EQ(inserted[3], HashOf(*fam.c));
  EXPECT_EQ(inserted[4], HashOf(*fam.x));
  EXPECT_EQ(inserted[5], HashOf(*fam.d));
  for (const auto& b : {fam.a, fam.b, fam.c, fam.x, fam.d}) {
    EXPECT_FALSE(f.Context().IsOrphan(HashOf(*b)));
  }
  // The mempool heard of the new block first, then of each unorphaned
  // block in the order it went in.
  std::vector<externalapi::DomainTransactionID> expected;
  // The expected transactions are built from the real insertion order, because A and B may go in
  // either way round.
  for (const auto& hash : inserted) {
    for (const auto& b : {fam.p, fam.a, fam.b, fam.c, fam.x, fam.d}) {
      if (HashOf(*b) == hash) expected.push_back(IDOf(*b->Transactions[0]));
    }
  }
  EXPECT_EQ(f.Domain().Mining().HandledBlocks(), expected);
  EXPECT_TRUE(logged("Unorphaned block " + HashOf(*fam.d).String()));
}

// A goes in and its children C and D are considered, but C still lacks B and D still lacks X. Only
// A is returned, and the refusal of B does not fail the call.
TEST(UnorphanTest, UnorphanBlocksReturnsWhatItInsertedInOrderAndLeavesTheRest) {
  FakeDomainContext f;
  orphanFamily fam(f);
  // With B refused by rule, C and everything over it must wait.
  f.Domain().Blocks().RefuseBlock(HashOf(*fam.b),
                                  ruleerrors::ErrInvalidPoW().Wrap("block has invalid proof"));
  ASSERT_THAT(f.Domain().Blocks().ValidateAndInsertBlock(fam.p, true), IsOk());
  auto unorphaned = f.Context().UnorphanBlocks(fam.p);
  ASSERT_THAT(unorphaned, IsOk());
  ASSERT_EQ(unorphaned->size(), 1u);
  // Compares pointers: the result holds the very object that was given to AddOrphan.
  EXPECT_EQ((*unorphaned)[0], fam.a);
  // The refused block is gone, its children stay orphans.
  EXPECT_FALSE(f.Context().IsOrphan(HashOf(*fam.b)));
  for (const auto& b : {fam.c, fam.x, fam.d}) EXPECT_TRUE(f.Context().IsOrphan(HashOf(*b)));
  EXPECT_TRUE(logged("Validation failed for orphan block " + HashOf(*fam.b).String() +
                     ": block has invalid proof: ErrInvalidPoW"));
  // Nothing waits for the block with no orphan children.
  auto none = f.Context().UnorphanBlocks(FakeBlock({fam.genesis}, 99));
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none->empty());
}

// An error that is no rule error ends OnNewBlock at whichever stage it arises, and the caller gets
// that same error.
TEST(UnorphanTest, InternalFailuresAreReturned) {
  const Error internal = Error::New("disk on fire");
  struct kase {
    const char* name;
    // A plain function pointer: the lambdas below capture nothing and receive the error as an
    // argument.
    void (*provoke)(FakeDomainContext&, orphanFamily&, const Error&);
    // Whether A is still an orphan afterwards.
    bool aStays;
  };
  const kase cases[] = {
      {"block info",
       [](FakeDomainContext& f, orphanFamily&, const Error& e) {
         f.Domain().Blocks().FailBlockInfo(e);
       },
       true},
      {"insertion",
       [](FakeDomainContext& f, orphanFamily& fam, const Error& e) {
         f.Domain().Blocks().RefuseBlock(HashOf(*fam.a), e);
         f.Domain().Blocks().RefuseBlock(HashOf(*fam.b), e);
       },
       false},
      {"mempool",
       [](FakeDomainContext& f, orphanFamily&, const Error& e) {
         f.Domain().Mining().SetHandleError(e);
       },
       false},
      {"revalidation",
       [](FakeDomainContext& f, orphanFamily&, const Error& e) {
         f.Domain().Mining().SetRevalidated(e);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDomainContext f;
    orphanFamily fam(f);
    ASSERT_THAT(f.Domain().Blocks().ValidateAndInsertBlock(fam.p, true), IsOk());
    // Set up only after P went in, so the failure strikes OnNewBlock and not the preparation.
    c.provoke(f, fam, internal);
    auto result = f.Context().OnNewBlock(fam.p);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().Is(internal));
    EXPECT_EQ(f.Context().IsOrphan(HashOf(*fam.a)), c.aStays);
  }
}

// Checks both the roots and their order, which follows the breadth-first walk.
TEST(OrphanRootsTest, BreadthFirstOverThePoolToWhatTheConsensusLacks) {
  FakeDomainContext f;
  auto& blocks = f.Domain().Blocks();
  const auto known = FakeHash(1);
  const auto headerOnly = FakeHash(2);
  const auto missing1 = FakeHash(3);
  const auto missing2 = FakeHash(4);
  blocks.Know(known);
  // The consensus knows this block but lacks its body, so it must still count as a root.
  blocks.Know(headerOnly, externalapi::BlockStatus::StatusHeaderOnly);
  // inner waits for missing2; outer for missing1, the known block, inner
  // and missing2 again; overHeader for a header-only block.
  const auto inner = FakeBlock({missing2}, 10);
  // missing2 is reachable twice, directly and through inner, yet must be listed once.
  const auto outer = FakeBlock({missing1, known, HashOf(*inner), missing2}, 11);
  // From top the queue is outer, inner. Outer adds missing1, known and missing2, and inner then
  // adds nothing new. Of the three that are left known is skipped, which gives missing1, missing2.
  const auto top = FakeBlock({HashOf(*outer), HashOf(*inner)}, 12);
  const auto overHeader = FakeBlock({headerOnly}, 13);
  for (const auto& b : {inner, outer, top, overHeader}) f.Context().AddOrphan(b);

  struct kase {
    const char* name;
    externalapi::DomainHash orphan;
    bool found;
    std::vector<externalapi::DomainHash> roots;
  };
  const kase cases[] = {
      {"not an orphan", FakeHash(9), false, {}},
      {"a known block is no orphan either", known, false, {}},
      {"parent known by header only", HashOf(*overHeader), true, {headerOnly}},
      {"one orphan, one missing parent", HashOf(*inner), true, {missing2}},
      {"known parents skipped, each root once", HashOf(*outer), true, {missing1, missing2}},
      {"two levels of orphans", HashOf(*top), true, {missing1, missing2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto roots = f.Context().GetOrphanRoots(c.orphan);
    ASSERT_THAT(roots, IsOk());
    EXPECT_EQ(roots->Found, c.found);
    // Vector equality, so the order of the roots counts as well.
    EXPECT_EQ(roots->Roots, c.roots);
  }
  EXPECT_TRUE(logged("Block " + known.String() +
                     " was skipped when checking for orphan roots: exists: true, status: Valid"));

  blocks.FailBlockInfo(Error::New("store unreadable"));
  // inner is in the pool, but its parent missing2 is not, so the walk has to ask the failing
  // consensus.
  EXPECT_THAT(f.Context().GetOrphanRoots(HashOf(*inner)), ErrorText("store unreadable"));
  EXPECT_THAT(f.Context().GetOrphanRoots(FakeHash(9)), IsOk()) << "no consensus call needed";
}

// One call gathers IDs from three places: P's transactions, those of the unorphaned A, and the
// revalidated high-priority ones.
TEST(NewBlockTest, WhatTheBlocksFreedIsAnnouncedThenTheStillValidHighPriorityOnes) {
  FakeDomainContext f;
  orphanFamily fam(f);
  auto peer = f.AddPeer();
  auto& mining = f.Domain().Mining();
  const Transactions afterP = {FakeTransaction(70), FakeTransaction(71)};
  const Transactions afterA = {FakeTransaction(72)};
  const Transactions revalidated = {FakeTransaction(80)};
  // The fake mempool is keyed by a block's first transaction and answers with these when that
  // block is handed over.
  mining.SetAcceptableAfter(IDOf(*fam.p->Transactions[0]), afterP);
  mining.SetAcceptableAfter(IDOf(*fam.a->Transactions[0]), afterA);
  mining.SetRevalidated(revalidated);
  // B is refused so that only A is unorphaned.
  f.Domain().Blocks().RefuseBlock(HashOf(*fam.b), ruleerrors::ErrBadMerkleRoot());

  ASSERT_THAT(f.Domain().Blocks().ValidateAndInsertBlock(fam.p, true), IsOk());
  // Queued IDs are held back until the propagation interval has passed. With the clock moved that
  // far, the single queueing call sends them at once.
  f.Clock().Advance(kTransactionIDPropagationInterval);
  ASSERT_THAT(f.Context().OnNewBlock(fam.p), IsOk());
  auto invs = inventories(FakeDomainContext::Sent(peer));
  ASSERT_EQ(invs.size(), 1u);
  // Insertion order first, P before A, with the revalidated transaction at the end.
  EXPECT_EQ(invs[0], idsOf({afterP[0], afterP[1], afterA[0], revalidated[0]}));
  EXPECT_EQ(mining.RevalidationCalls(), 1);
}

TEST(NewBlockTest, HighPriorityTransactionsAreRevalidatedOnlyAfterMoreThanThirtySeconds) {
  FakeDomainContext f;
  auto peer = f.AddPeer();
  auto& mining = f.Domain().Mining();
  const Transactions revalidated = {FakeTransaction(80)};
  mining.SetRevalidated(revalidated);
  // `advance` is added to the clock before the block, and `revalidations` is the total so far. The
  // blocks come at 0.6 s, 10.6 s, 30.6 s, 30.601 s, 60.601 s and 60.602 s. At 30.6 s exactly 30 s
  // have passed and nothing happens; 1 ms later the second revalidation runs, and the next limit
  // is counted from there.
  struct step {
    const char* name;
    std::chrono::milliseconds advance;
    int revalidations;
  };
  // The first block after start revalidates: the last time is the zero time.
  const step steps[] = {
      {"first block", 600ms, 1},           {"10 s later", 10s, 1},
      {"30 s after it", 20s, 1},           {"just over 30 s", 1ms, 2},
      {"exactly 30 s after that", 30s, 2}, {"and 1 ms more", 1ms, 3},
  };
  std::uint32_t tag = 100;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    f.Clock().Advance(s.advance);
    ASSERT_THAT(f.Context().OnNewBlock(FakeBlock({FakeHash(0)}, tag++)), IsOk());
    EXPECT_EQ(mining.RevalidationCalls(), s.revalidations);
  }
  // Each revalidation's IDs were queued, and nothing else was.
  f.Clock().Advance(kTransactionIDPropagationInterval);
  // An empty list queues nothing new, but the call sends what is still waiting.
  ASSERT_THAT(f.Context().EnqueueTransactionIDsForPropagation({}), IsOk());
  std::vector<externalapi::DomainTransactionID> announced;
  // Joined into one list, because the IDs may have gone out in several inventories on the way.
  for (const auto& inv : inventories(FakeDomainContext::Sent(peer))) {
    announced.insert(announced.end(), inv.begin(), inv.end());
  }
  // One ID for each of the three revalidations; the blocks themselves freed nothing.
  EXPECT_EQ(announced, std::vector(3, IDOf(*revalidated[0])));
}

// The clock does not move between the two blocks, so the second revalidates only because the first
// failure left the last time unset.
TEST(NewBlockTest, AFailedRevalidationIsRetriedWithTheNextBlock) {
  FakeDomainContext f;
  auto& mining = f.Domain().Mining();
  mining.SetRevalidated(Error::New("mempool broke"));
  EXPECT_THAT(f.Context().OnNewBlock(FakeBlock({FakeHash(0)}, 1)), ErrorText("mempool broke"));
  mining.SetRevalidated(Transactions{});
  ASSERT_THAT(f.Context().OnNewBlock(FakeBlock({FakeHash(0)}, 2)), IsOk());
  // The failed call counts too: one for each block.
  EXPECT_EQ(mining.RevalidationCalls(), 2);
}

TEST(NewBlockTest, DuringADownloadTheMempoolHearsOfBlocksButNothingIsAnnounced) {
  FakeDomainContext f;
  auto peer = f.AddPeer();
  auto& mining = f.Domain().Mining();
  const auto block = FakeBlock({FakeHash(0)}, 1);
  mining.SetAcceptableAfter(IDOf(*block->Transactions[0]), {FakeTransaction(70)});
  mining.SetRevalidated(Transactions{FakeTransaction(80)});
  // Marks a download from this peer as running, which is what broadcastTransactionsAfterBlockAdded
  // looks at.
  ASSERT_TRUE(f.Context().TrySetIBDRunning(peer));
  f.Clock().Advance(1s);

  ASSERT_THAT(f.Context().OnNewBlock(block), IsOk());
  EXPECT_EQ(mining.HandledBlocks().size(), 1u);
  // The method returns before the time check during a download, so the high-priority transactions
  // are not even looked at.
  EXPECT_EQ(mining.RevalidationCalls(), 0);
  EXPECT_TRUE(FakeDomainContext::Sent(peer).empty());

  // A transaction submitted during the download is still announced, alone.
  const auto submitted = FakeTransaction(90);
  ASSERT_THAT(f.Context().AddTransaction(submitted, false), IsOk());
  auto invs = inventories(FakeDomainContext::Sent(peer));
  ASSERT_EQ(invs.size(), 1u);
  // Neither 70, freed by the block, nor 80, from the revalidation, was kept in the queue;
  // otherwise they would be sent along here.
  EXPECT_EQ(invs[0], idsOf({submitted}));
}

// Checks the order of AddBlock's steps by what each of them leaves behind, with an orphan that
// waits for the submitted block.
TEST(AddBlockTest, ASubmittedBlockIsInsertedThenTheTemplateDroppedThenItIsAnnounced) {
  FakeDomainContext f;
  auto peer = f.AddPeer();
  auto& blocks = f.Domain().Blocks();
  auto& mining = f.Domain().Mining();
  blocks.Know(FakeHash(0));
  int hookCalls = 0;
  // Captures by reference, so the handler can compare the mempool's count of dropped templates
  // with its own count of calls at the moment it runs.
  f.Context().SetOnNewBlockTemplateHandler([&]() -> util::errors::Result<void> {
    ++hookCalls;
    // The template is already dropped when the RPC layer hears of it.
    EXPECT_EQ(mining.TemplateClears(), hookCalls);
    return util::errors::Ok();
  });
  // The inner FakeBlock has the same arguments as `block` below, so it has the same hash and the
  // orphan really waits for that block.
  const auto orphan = FakeBlock({FakeHash(0), HashOf(*FakeBlock({FakeHash(0)}, 1, 3))}, 2);
  f.Context().AddOrphan(orphan);
  const auto block = FakeBlock({FakeHash(0)}, 1, 3);

  ASSERT_THAT(f.Context().AddBlock(block), IsOk());
  // The orphan goes in within the same AddBlock call, after its parent.
  EXPECT_EQ(blocks.Inserted(), (std::vector{HashOf(*block), HashOf(*orphan)}));
  EXPECT_EQ(hookCalls, 1);
  EXPECT_EQ(mining.HandledBlocks(),
            (std::vector{IDOf(*block->Transactions[0]), IDOf(*orphan->Transactions[0])}));
  auto sent = FakeDomainContext::Sent(peer);
  ASSERT_EQ(sent.size(), 1u) << "no transaction IDs within 500 ms of the start";
  // Confirms the type of the message before the cast below relies on it.
  ASSERT_EQ(sent[0]->Command(), am::CmdInvRelayBlock);
  EXPECT_EQ(static_cast<const am::MsgInvRelayBlock&>(*sent[0]).Hash, HashOf(*block));
}

// Whatever the reason for the refusal, AddBlock must stop before the template, the mempool and the
// peers hear of the block.
TEST(AddBlockTest, RefusedBlocksAreNeitherAnnouncedNorDropTheTemplate) {
  const Error internal = Error::New("disk on fire");
  const Error badPoW = ruleerrors::ErrInvalidPoW().Wrap("block has invalid proof of work");
  struct kase {
    const char* name;
    BlockPtr block;
    // Empty when the refusal needs no help from the test: AddBlock or the fake consensus then
    // refuses the block by itself.
    std::optional<Error> refusal;
    // What the error is, and its text.
    std::function<bool(const Error&)> is;
    std::string text;
    bool warned;
    // Zero for the header-only block, which is turned away before the consensus is asked, and one
    // for the others.
    int insertCalls;
  };
  // A transaction count of 0 gives a block without a body, which is how AddBlock recognises a
  // header.
  const BlockPtr header = FakeBlock({FakeHash(0)}, 1, 0);
  const BlockPtr bad = FakeBlock({FakeHash(0)}, 2);
  const BlockPtr broken = FakeBlock({FakeHash(0)}, 3);
  // Only FakeHash(0) is known in each case, so the parent FakeHash(7) is missing and is named in
  // the error.
  const BlockPtr orphan = FakeBlock({FakeHash(7)}, 4);
  const kase cases[] = {
      {"header only", header, std::nullopt,
       [](const Error& e) {
         const auto* p = e.As<protocolerrors::ProtocolError>();
         return p != nullptr && !p->ShouldBan;
       },
       "cannot add header only block", false, 0},
      {"invalid proof of work", bad, badPoW,
       [](const Error& e) { return e.Is(ruleerrors::ErrInvalidPoW()); },
       "block has invalid proof of work: ErrInvalidPoW", true, 1},
      {"missing parents", orphan, std::nullopt,
       [](const Error& e) { return e.As<ruleerrors::ErrMissingParents>() != nullptr; },
       "ErrMissingParents: missing the following parent hashes: [" + FakeHash(7).String() + "]",
       true, 1},
      {"internal failure", broken, internal, [&](const Error& e) { return e.Is(internal); },
       "disk on fire", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDomainContext f;
    auto peer = f.AddPeer();
    f.Domain().Blocks().Know(FakeHash(0));
    if (c.refusal) f.Domain().Blocks().RefuseBlock(HashOf(*c.block), c.refusal);
    f.Clock().Advance(1s);
    // Taken before the call, so the check at the end needs one line more than there was and cannot
    // be satisfied by an older one.
    const std::size_t warnings =
        CountLogLines("Validation failed for block " + HashOf(*c.block).String());
    auto result = f.Context().AddBlock(c.block);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(c.is(result.error()));
    EXPECT_EQ(result.error().Message(), c.text);
    EXPECT_EQ(f.Domain().Blocks().InsertCalls(), c.insertCalls);
    // The template stays, because the tip it was built on has not changed.
    EXPECT_EQ(f.Domain().Mining().TemplateClears(), 0);
    EXPECT_TRUE(f.Domain().Mining().HandledBlocks().empty());
    EXPECT_TRUE(FakeDomainContext::Sent(peer).empty());
    if (c.warned) {
      EXPECT_TRUE(logged("Validation failed for block " + HashOf(*c.block).String() + ": " + c.text,
                         warnings + 1));
    }
  }
}

// The handler runs between the insertion and the announcement, so its error leaves the block in
// the consensus while the peer hears nothing.
TEST(AddBlockTest, AFailingTemplateHookIsReturnedAfterTheBlockWentIn) {
  FakeDomainContext f;
  auto peer = f.AddPeer();
  f.Domain().Blocks().Know(FakeHash(0));
  f.Context().SetOnNewBlockTemplateHandler(
      []() -> util::errors::Result<void> { return Error::New("notification failed"); });
  const auto block = FakeBlock({FakeHash(0)}, 1);
  EXPECT_THAT(f.Context().AddBlock(block), ErrorText("notification failed"));
  EXPECT_EQ(f.Domain().Blocks().Inserted(), std::vector{HashOf(*block)});
  EXPECT_TRUE(FakeDomainContext::Sent(peer).empty());
}

TEST(HooksTest, AbsentHooksSucceedAndSetHooksGiveTheirErrors) {
  FakeDomainContext f;
  EXPECT_THAT(f.Context().OnNewBlockTemplate(), IsOk());
  EXPECT_EQ(f.Domain().Mining().TemplateClears(), 1);
  EXPECT_THAT(f.Context().OnPruningPointUTXOSetOverride(), IsOk());
  // This hook returns nothing, so with no handler set it is enough that the call comes back.
  f.Context().OnTransactionAddedToMempool();

  int added = 0;
  f.Context().SetOnNewBlockTemplateHandler(
      []() -> util::errors::Result<void> { return Error::New("template hook"); });
  f.Context().SetOnPruningPointUTXOSetOverrideHandler(
      []() -> util::errors::Result<void> { return Error::New("override hook"); });
  f.Context().SetOnTransactionAddedToMempoolHandler([&] { ++added; });
  EXPECT_THAT(f.Context().OnNewBlockTemplate(), ErrorText("template hook"));
  // Counted although the handler failed, since the template is dropped before the handler is
  // called.
  EXPECT_EQ(f.Domain().Mining().TemplateClears(), 2);
  EXPECT_THAT(f.Context().OnPruningPointUTXOSetOverride(), ErrorText("override hook"));
  f.Context().OnTransactionAddedToMempool();
  EXPECT_EQ(added, 1);
}

// Relay flows of several peers, downloads and RPC submissions share the
// orphan pool and the ID queue; run under the thread sanitizer this shows
// their locks.
TEST(FlowContextConcurrencyTest, OrphansNewBlocksAndQueuedIDsFromManyTasks) {
  FakeDomainContext f;
  auto peer = f.AddPeer();
  f.Domain().Blocks().Know(FakeHash(0));
  constexpr int kTasks = 4;
  // Four chains of 30 make 120 blocks. At most 4 * 29 = 116 of them wait in the pool at once,
  // which is below the cap, so no eviction can break a chain.
  constexpr std::uint32_t kChain = 30;
  std::atomic<std::uint32_t> submitted{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; t++) {
    // `t` is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the tasks, which are joined below.
    tasks.emplace_back([&, t] {
      // A chain whose blocks arrive children first, then its root.
      const std::uint32_t base = 10000 * static_cast<std::uint32_t>(t + 1);
      std::vector<BlockPtr> chain{FakeBlock({FakeHash(0)}, base)};
      for (std::uint32_t i = 1; i < kChain; i++) {
        chain.push_back(FakeBlock({HashOf(*chain.back())}, base + i));
      }
      // Runs from the last block down to the second. The root is left out, so the whole chain
      // stays in the pool.
      for (std::uint32_t i = kChain - 1; i > 0; i--) {
        f.Context().AddOrphan(chain[i]);
        auto roots = f.Context().GetOrphanRoots(HashOf(*chain[i]));
        EXPECT_THAT(roots, IsOk());
        (void)f.Context().IsOrphan(HashOf(*chain[i - 1]));
        EXPECT_THAT(f.Context().AddTransaction(FakeTransaction(base + 500 + i), true), IsOk());
        submitted.fetch_add(1);
        // All the tasks move the one clock, so the propagation interval runs out at changing
        // points and some IDs are sent while others are being queued.
        f.Clock().Advance(100ms);
      }
      // The root's arrival releases the other 29 blocks of its chain one after another, within
      // this one call.
      EXPECT_THAT(f.Context().AddBlock(chain[0]), IsOk());
    });
  }
  for (auto& t : tasks) t.join();
  // Falls short if any block was lost between one task's AddOrphan and another task's walk through
  // the pool.
  EXPECT_EQ(f.Domain().Blocks().Inserted().size(), kTasks * kChain);
  // One more queueing call after the interval sends whatever still waits.
  f.Clock().Advance(kTransactionIDPropagationInterval);
  ASSERT_THAT(f.Context().EnqueueTransactionIDsForPropagation({}), IsOk());
  std::size_t announced = 0;
  // Collects the IDs over all the inventories, so a transaction sent in two different messages is
  // noticed as well.
  std::unordered_set<externalapi::DomainTransactionID> seen;
  for (const auto& inv : inventories(FakeDomainContext::Sent(peer))) {
    for (const auto& id : inv) {
      EXPECT_TRUE(seen.insert(id).second) << "announced twice";
      ++announced;
    }
  }
  // 4 * 29 = 116 transactions: together with the check for repeats, this shows that each one was
  // announced exactly once.
  EXPECT_EQ(announced, submitted.load());
}

}  // namespace
}  // namespace app::protocol::flowcontext
