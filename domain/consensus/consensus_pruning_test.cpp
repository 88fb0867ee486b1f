#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "domain/consensus/consensus_impl.h"
#include "domain/consensus/database/database.h"
#include "domain/consensus/model/model.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "domain/consensus/testharness/harness.h"
#include "domain/consensus/utils/blockheader/blockheader.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "infrastructure/db/database/testfixtures/testfixtures.h"
#include "util/testutil/result_matchers.h"

namespace domain::consensus {
namespace {

namespace externalapi = model::externalapi;
using externalapi::BlockStatus;
using testharness::Harness;
using testharness::HarnessOptions;
using util::testutil::ErrorIs;
using util::testutil::ErrorText;
using util::testutil::HasValue;
using util::testutil::IsOk;
namespace dbfixtures = infrastructure::db::database::testfixtures;

std::set<DomainHash> asSet(const std::vector<DomainHash>& hashes) {
  return {hashes.begin(), hashes.end()};
}

// The fast parameters with a smaller merge set limit, so that the pruning
// depth (2 x 40 + 4 x 10 x 5 + 12 = 292 blocks) is passed within a few
// hundred blocks.
dagconfig::Params movingPruningPointParams() {
  dagconfig::Params params = testharness::FastParams();
  params.MergeSetSizeLimit = 10;
  return params;
}

HarnessOptions sourceOptions() {
  HarnessOptions options;
  options.params = movingPruningPointParams();
  options.withEvents = false;
  return options;
}

HarnessOptions joiningOptions() {
  HarnessOptions options = sourceOptions();
  options.skipAddingGenesis = true;
  return options;
}

// The joining options with the database wrapped in a fault injector at every
// open; `faulty` is set to the current wrapper and must outlive the harness.
HarnessOptions faultyJoiningOptions(std::shared_ptr<dbfixtures::FaultyDatabase>& faulty) {
  HarnessOptions options = joiningOptions();
  options.wrapDatabase = [&faulty](std::shared_ptr<infrastructure::db::database::Database> inner) {
    faulty = std::make_shared<dbfixtures::FaultyDatabase>(std::move(inner));
    return faulty;
  };
  return options;
}

// A node that has mined past a few pruning points, with side blocks and
// spending transactions, so the pruning point has an anticone and a UTXO set
// that is more than coinbases.
class source {
 public:
  source() : h(sourceOptions()) {}

  // Mines until the pruning point has moved `moves` times, plus `extra`
  // blocks so that some blocks lie in the pruning point's anticone.
  void MineUntilThePruningPointMoved(std::uint64_t moves) {
    for (int step = 0; step < 2000; ++step) {
      auto headers = h.Consensus().PruningPointHeaders();
      ASSERT_THAT(headers, IsOk());
      if (headers->size() > moves) return;
      MineStep(step);
      if (testing::Test::HasFatalFailure()) return;
    }
    FAIL() << "the pruning point did not move";
  }

  void MineStep(int step) {
    std::vector<std::shared_ptr<DomainTransaction>> transactions;
    if (step % 4 == 0) {
      auto spendable = h.Spendable();
      ASSERT_THAT(spendable, IsOk());
      if (spendable->size() >= 2) {
        std::vector<externalapi::OutpointAndUTXOEntryPair> inputs(spendable->begin(),
                                                                  spendable->begin() + 2);
        transactions.push_back(std::make_shared<DomainTransaction>(h.Spend(inputs, 3, 1000)));
      }
    }
    if (step % 7 == 3) {
      // Two blocks on the same virtual: one of them is off the chain.
      auto wide = h.BuildWide({transactions, {}});
      ASSERT_THAT(wide, IsOk());
      for (const auto& block : *wide) ASSERT_THAT(h.Insert(block), IsOk());
      return;
    }
    ASSERT_THAT(h.MineAndInsert(transactions), IsOk());
  }

  Harness h;
};

// The joining side of the take-over, step by step, so that tests can stop
// or spoil any step.
struct takeOver {
  source& src;
  Harness& dst;
  DomainHash pruningPoint;
  std::vector<DomainHash> anticone;  // the pruning point first
  std::vector<DomainHash> above;

  takeOver(source& s, Harness& d) : src(s), dst(d) {
    // The joining node lives at the same time as the source.
    dst.Clock().Set(src.h.Clock().Now().UnixMilliseconds());
    auto& a = src.h.Consensus();
    pruningPoint = a.PruningPoint().value();
    anticone = a.PruningPointAndItsAnticone().value();
    const std::set<DomainHash> inAnticone = asSet(anticone);
    for (const auto& hash : testharness::HashesAbove(a, pruningPoint)) {
      if (!inAnticone.contains(hash)) above.push_back(hash);
    }
  }

  util::errors::Result<void> ImportPruningPointsAndHeaders() {
    auto& a = src.h.Consensus();
    auto& b = dst.Consensus();
    QEL_ASSIGN_OR_RETURN(auto pruningPointHeaders, a.PruningPointHeaders());
    QEL_RETURN_IF_ERROR(b.ImportPruningPoints(pruningPointHeaders));
    for (const auto& hash : anticone) {
      auto r =
          b.ValidateAndInsertBlockWithTrustedData(testharness::WithTrustedData(a, hash), false);
      if (!r.has_value()) return r.error().Wrapf("trusted %s", hash.String());
    }
    for (const auto& hash : above) {
      QEL_ASSIGN_OR_RETURN(auto header, a.GetBlockHeader(hash));
      auto headerOnly = std::make_shared<DomainBlock>();
      headerOnly->Header = header;
      auto r = b.ValidateAndInsertBlock(headerOnly, false);
      if (!r.has_value()) return r.error().Wrapf("header %s", hash.String());
    }
    return {};
  }

  util::errors::Result<void> AppendUTXOSet(std::int64_t pageSize = 7) {
    auto& a = src.h.Consensus();
    std::optional<externalapi::DomainOutpoint> from;
    for (;;) {
      QEL_ASSIGN_OR_RETURN(auto page, a.GetPruningPointUTXOs(pruningPoint, from, pageSize));
      if (!page.empty()) QEL_RETURN_IF_ERROR(dst.Consensus().AppendImportedPruningPointUTXOs(page));
      if (static_cast<std::int64_t>(page.size()) < pageSize) return {};
      from = page.back().Outpoint;
    }
  }

  util::errors::Result<void> InsertBodiesAndResolve() {
    auto& a = src.h.Consensus();
    auto& b = dst.Consensus();
    for (const auto& hash : above) {
      QEL_ASSIGN_OR_RETURN(auto block, a.GetBlock(hash));
      QEL_CHECK(block.has_value(), "the source has no body of %s", hash.String());
      QEL_RETURN_IF_ERROR(b.ValidateAndInsertBlock(
          std::make_shared<DomainBlock>(testharness::AsReceived(*block)), false));
    }
    return b.ResolveVirtual({});
  }
};

void expectSameVirtual(Harness& a, Harness& b) {
  auto aSet = a.VirtualUTXOSet();
  auto bSet = b.VirtualUTXOSet();
  ASSERT_THAT(aSet, IsOk());
  ASSERT_THAT(bSet, IsOk());
  EXPECT_EQ(bSet->size(), aSet->size());
  EXPECT_TRUE(*bSet == *aSet);
  auto aTips = a.Tips();
  auto bTips = b.Tips();
  ASSERT_THAT(aTips, IsOk());
  ASSERT_THAT(bTips, IsOk());
  EXPECT_EQ(asSet(*bTips), asSet(*aTips));
  auto aParents = a.VirtualParents();
  ASSERT_THAT(aParents, IsOk());
  EXPECT_THAT(b.VirtualParents(), HasValue(*aParents));
}

// Built once: mining past the pruning depth is the slow part.
class PruningPointTakeOverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    src_ = new source();
    src_->MineUntilThePruningPointMoved(2);
    // Blocks beside the chain right above the pruning point would leave it
    // without an anticone; a few wide steps on top make the later pruning
    // points' anticones non-empty more often, and the bodies above it many.
    for (int step = 0; step < 20 && !HasFatalFailure(); ++step) src_->MineStep(3);
  }
  static void TearDownTestSuite() {
    delete src_;
    src_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(src_, nullptr); }

  static source* src_;
};

source* PruningPointTakeOverTest::src_ = nullptr;

TEST_F(PruningPointTakeOverTest, ASecondNodeTakesOverThePruningPointAndReachesTheSameVirtual) {
  Harness& a = src_->h;
  ASSERT_THAT(a.Consensus().PruningPoint(), HasValue(testing::Ne(a.GenesisHash())));

  Harness b(joiningOptions());
  takeOver t(*src_, b);
  ASSERT_FALSE(t.above.empty());
  ASSERT_THAT(t.ImportPruningPointsAndHeaders(), IsOk());
  EXPECT_THAT(b.Consensus().PruningPoint(), HasValue(t.pruningPoint));
  EXPECT_THAT(b.Consensus().PruningPointHeaders(),
              HasValue(testing::SizeIs(a.Consensus().PruningPointHeaders()->size())));
  EXPECT_THAT(b.Consensus().IsValidPruningPoint(t.pruningPoint), HasValue(true));
  ASSERT_THAT(t.AppendUTXOSet(), IsOk());
  ASSERT_THAT(b.Consensus().ValidateAndInsertImportedPruningPoint(t.pruningPoint), IsOk());

  // The pruning point alone is the virtual's parent, with its UTXO set.
  EXPECT_THAT(b.VirtualParents(), HasValue(std::vector<DomainHash>{t.pruningPoint}));
  EXPECT_THAT(b.Status(t.pruningPoint), HasValue(BlockStatus::StatusUTXOValid));

  ASSERT_THAT(t.InsertBodiesAndResolve(), IsOk());
  expectSameVirtual(a, b);

  // The joined node answers the next one as the source does.
  EXPECT_THAT(b.Consensus().PruningPoint(), HasValue(a.Consensus().PruningPoint().value()));
  for (const auto& hash : t.anticone) {
    auto fromA = a.Consensus().TrustedGHOSTDAGData(hash);
    auto fromB = b.Consensus().TrustedGHOSTDAGData(hash);
    ASSERT_THAT(fromA, IsOk());
    ASSERT_THAT(fromB, IsOk());
    EXPECT_EQ((*fromB)->BlueWork(), (*fromA)->BlueWork());
    EXPECT_EQ((*fromB)->SelectedParent(), (*fromA)->SelectedParent());
  }
}

// The data a node keeps for its own use names only blocks it stores; the
// trusted-data copy keeps what the peer sent, to hand on to the next node.
TEST_F(PruningPointTakeOverTest, TrustedDataIsStoredWithoutThePrunedBlocksAndAsReceived) {
  Harness& a = src_->h;
  Harness b(joiningOptions());
  takeOver t(*src_, b);
  ASSERT_THAT(b.Consensus().ImportPruningPoints(*a.Consensus().PruningPointHeaders()), IsOk());
  const auto sent = testharness::WithTrustedData(a.Consensus(), t.pruningPoint);
  ASSERT_FALSE(sent.DAAWindow.empty());
  ASSERT_THAT(b.Consensus().ValidateAndInsertBlockWithTrustedData(sent, false), IsOk());

  StagingArea stagingArea;
  auto& ghostdag = *b.Parts().ghostdagDataStores[0];
  auto stored = ghostdag.Get(b.DB(), stagingArea, t.pruningPoint, false);
  ASSERT_THAT(stored, IsOk());
  const auto& received = *sent.GHOSTDAGData.front()->GHOSTDAGData;
  // Its selected parent lies below it: replaced, in the blues too, and the
  // other blues below it are gone.
  EXPECT_EQ((*stored)->SelectedParent(), model::VirtualGenesisBlockHash());
  EXPECT_EQ((*stored)->MergeSetBlues(), std::vector<DomainHash>{model::VirtualGenesisBlockHash()});
  EXPECT_TRUE((*stored)->MergeSetReds().empty());
  EXPECT_EQ((*stored)->BlueScore(), received.BlueScore());
  EXPECT_EQ((*stored)->BlueWork(), received.BlueWork());
  for (const auto& pair : sent.GHOSTDAGData) {
    auto trusted = ghostdag.Get(b.DB(), stagingArea, pair->Hash, true);
    ASSERT_THAT(trusted, IsOk());
    EXPECT_EQ((*trusted)->MergeSetBlues(), pair->GHOSTDAGData->MergeSetBlues());
    EXPECT_EQ((*trusted)->SelectedParent(), pair->GHOSTDAGData->SelectedParent());
  }
  EXPECT_THAT(b.Status(t.pruningPoint), HasValue(BlockStatus::StatusUTXOPendingVerification));

  // The window under indices 0 to n - 1, its headers known without a status.
  auto& window = *b.Parts().blocksWithTrustedDataDAAWindowStore;
  for (std::size_t i = 0; i < sent.DAAWindow.size(); ++i) {
    const DomainHash hash = utils::consensushashing::HeaderHash(*sent.DAAWindow[i]->Header);
    auto entry = window.DAAWindowBlock(b.DB(), stagingArea, t.pruningPoint, i);
    ASSERT_THAT(entry, IsOk());
    EXPECT_EQ(entry->Hash, hash);
    EXPECT_THAT(b.Parts().blockHeaderStore->HasBlockHeader(b.DB(), stagingArea, hash),
                HasValue(true));
    if (hash == t.pruningPoint) continue;
    EXPECT_THAT(b.Status(hash), ErrorIs(database::ErrNotFound()));
  }
  EXPECT_THAT(window.DAAWindowBlock(b.DB(), stagingArea, t.pruningPoint, sent.DAAWindow.size()),
              ErrorIs(database::ErrNotFound()));
}

// GHOSTDAG data that is not the block's own comes from a peer: a rule
// error, and nothing is written, so the right data is taken afterwards.
TEST_F(PruningPointTakeOverTest, TrustedDataOfAnotherBlockIsRefusedBeforeAnythingIsWritten) {
  Harness& a = src_->h;
  Harness b(joiningOptions());
  takeOver t(*src_, b);
  ASSERT_THAT(b.Consensus().ImportPruningPoints(*a.Consensus().PruningPointHeaders()), IsOk());
  const auto right = testharness::WithTrustedData(a.Consensus(), t.pruningPoint);
  ASSERT_GE(right.GHOSTDAGData.size(), 2u);
  const DomainHash other = right.GHOSTDAGData[1]->Hash;
  const std::string pp = t.pruningPoint.String();

  auto withoutData = right;
  withoutData.GHOSTDAGData.clear();
  auto ofAnother = right;
  std::swap(ofAnother.GHOSTDAGData[0], ofAnother.GHOSTDAGData[1]);
  struct {
    const char* name;
    const externalapi::BlockWithTrustedData& sent;
    std::string text;
  } cases[] = {
      {"no GHOSTDAG data", withoutData,
       "block " + pp +
           " came with trusted data but without its GHOSTDAG data: "
           "ErrUnexpectedTrustedGHOSTDAGData"},
      {"the first entry of another block", ofAnother,
       "the first trusted GHOSTDAG data entry of block " + pp + " is of block " + other.String() +
           ": ErrUnexpectedTrustedGHOSTDAGData"},
  };
  StagingArea stagingArea;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inserted = b.Consensus().ValidateAndInsertBlockWithTrustedData(c.sent, false);
    EXPECT_THAT(inserted, ErrorIs(ruleerrors::ErrUnexpectedTrustedGHOSTDAGData()));
    EXPECT_THAT(inserted, ErrorText(c.text));
    EXPECT_THAT(b.Status(t.pruningPoint), ErrorIs(database::ErrNotFound()));
    EXPECT_THAT(b.Parts().ghostdagDataStores[0]->Get(b.DB(), stagingArea, t.pruningPoint, true),
                ErrorIs(database::ErrNotFound()));
    EXPECT_THAT(b.Parts().blocksWithTrustedDataDAAWindowStore->DAAWindowBlock(b.DB(), stagingArea,
                                                                              t.pruningPoint, 0),
                ErrorIs(database::ErrNotFound()));
  }
  EXPECT_THAT(b.Consensus().ValidateAndInsertBlockWithTrustedData(right, false), IsOk());
}

// The import is refused before anything of it is written when the block is
// not the pruning point the headers expect, or when the UTXO set received
// is not the one the pruning point commits to; the right ones then pass.
TEST_F(PruningPointTakeOverTest, AWrongPruningPointOrUTXOSetIsRefusedBeforeTheImport) {
  Harness& a = src_->h;
  Harness b(joiningOptions());
  takeOver t(*src_, b);
  ASSERT_THAT(t.ImportPruningPointsAndHeaders(), IsOk());
  ASSERT_THAT(t.AppendUTXOSet(), IsOk());

  const DomainHash notPruningPoint = t.above.back();
  auto refused = b.Consensus().ValidateAndInsertImportedPruningPoint(notPruningPoint);
  EXPECT_THAT(refused, ErrorIs(ruleerrors::ErrUnexpectedPruningPoint()));
  EXPECT_THAT(refused, ErrorText(notPruningPoint.String() +
                                 " is not a valid pruning point: ErrUnexpectedPruningPoint"));
  EXPECT_THAT(b.VirtualParents(), ErrorIs(database::ErrNotFound()));

  // One UTXO short.
  ASSERT_THAT(b.Consensus().ClearImportedPruningPointData(), IsOk());
  auto all = a.Consensus().GetPruningPointUTXOs(t.pruningPoint, std::nullopt, 1'000'000);
  ASSERT_THAT(all, IsOk());
  ASSERT_GE(all->size(), 2u);
  auto short_ = *all;
  short_.erase(short_.begin() + 1);
  ASSERT_THAT(b.Consensus().AppendImportedPruningPointUTXOs(short_), IsOk());
  auto bad = b.Consensus().ValidateAndInsertImportedPruningPoint(t.pruningPoint);
  EXPECT_THAT(bad, ErrorIs(ruleerrors::ErrBadPruningPointUTXOSet()));
  EXPECT_THAT(bad, ErrorText(testing::StartsWith(
                       "the expected multiset hash of the pruning point UTXO set is ")));
  EXPECT_THAT(b.VirtualParents(), ErrorIs(database::ErrNotFound()));
  EXPECT_THAT(b.Status(t.pruningPoint), HasValue(BlockStatus::StatusUTXOPendingVerification));
  auto virtualSet = b.VirtualUTXOSet();
  ASSERT_THAT(virtualSet, IsOk());
  EXPECT_TRUE(virtualSet->empty());

  ASSERT_THAT(b.Consensus().ClearImportedPruningPointData(), IsOk());
  ASSERT_THAT(t.AppendUTXOSet(), IsOk());
  ASSERT_THAT(b.Consensus().ValidateAndInsertImportedPruningPoint(t.pruningPoint), IsOk());
  ASSERT_THAT(t.InsertBodiesAndResolve(), IsOk());
  expectSameVirtual(a, b);
}

// Pages are served only of the pruning point the caller pages through.
TEST_F(PruningPointTakeOverTest, UTXOPagesOfAnEarlierPruningPointAreRefused) {
  auto& a = src_->h.Consensus();
  auto headers = a.PruningPointHeaders();
  ASSERT_THAT(headers, IsOk());
  const DomainHash earlier = utils::consensushashing::HeaderHash(*(*headers)[headers->size() - 2]);
  const DomainHash current = a.PruningPoint().value();
  auto pages = a.GetPruningPointUTXOs(earlier, std::nullopt, 10);
  EXPECT_THAT(pages, ErrorIs(ruleerrors::ErrWrongPruningPointHash()));
  EXPECT_THAT(pages, ErrorText("expected pruning point " + earlier.String() + " but got " +
                               current.String() + ": ErrWrongPruningPointHash"));
}

// What a refused peer's input must leave as it was.
struct consensusState {
  std::string tips, virtualParents, pruningPoint, headersSelectedTip, virtualSet;
  friend bool operator==(const consensusState&, const consensusState&) = default;
};

template <typename T>
std::string describe(const util::errors::Result<T>& got) {
  if (!got.has_value()) return "error: " + got.error().Message();
  if constexpr (std::is_same_v<T, DomainHash>) {
    return got->String();
  } else {
    std::string out;
    for (const auto& hash : *got) out += hash.String() + " ";
    return out;
  }
}

consensusState stateOf(Harness& h) {
  consensusState state;
  state.tips = describe(h.Tips());
  state.virtualParents = describe(h.VirtualParents());
  state.pruningPoint = describe(h.Consensus().PruningPoint());
  state.headersSelectedTip = describe(h.Consensus().GetHeadersSelectedTip());
  auto set = h.VirtualUTXOSet();
  state.virtualSet = set.has_value() ? std::to_string(set->size()) : set.error().Message();
  return state;
}

std::shared_ptr<DomainBlock> headerOnly(externalapi::BlockHeaderPtr header) {
  auto block = std::make_shared<DomainBlock>();
  block->Header = std::move(header);
  return block;
}

// A copy of the header with another version or other direct parents.
externalapi::BlockHeaderPtr alteredHeader(const externalapi::BlockHeader& h,
                                          std::optional<std::uint16_t> version,
                                          std::optional<std::vector<DomainHash>> parents) {
  auto levels = h.Parents();
  if (parents) levels = {externalapi::BlockLevelParents(*parents)};
  return utils::blockheader::NewImmutableBlockHeader(
      version.value_or(h.Version()), levels, h.HashMerkleRoot(), h.AcceptedIDMerkleRoot(),
      h.UTXOCommitment(), h.TimeInMilliseconds(), h.Bits(), h.Nonce(), h.DAAScore(), h.BlueScore(),
      h.BlueWork(), h.PruningPoint());
}

// Every operation that takes what a peer sent (blocks, headers, blocks with
// trusted data, proofs, pruning points, UTXO set chunks), fed one crafted
// bad input each, on a node at the step of the take-over where a peer would
// send it: a rule error, which the flows hold against the peer, and the
// consensus as it was. Anything else would end the node.
TEST_F(PruningPointTakeOverTest, EveryPeerInputIsARuleErrorAndChangesNothing) {
  Harness& a = src_->h;
  model::externalapi::HashArray unknownBytes{};
  unknownBytes[0] = 0x77;
  const DomainHash unknown(unknownBytes);
  enum class step { kNone, kPruningPoints, kHeaders, kUTXOSet, kImported };
  struct row {
    const char* name;
    step setup;
    std::function<util::errors::Result<void>(takeOver&, Harness&)> send;
  };
  const std::vector<row> rows = {
      {"a header with an unknown parent", step::kHeaders,
       [&](takeOver& t, Harness& b) -> util::errors::Result<void> {
         auto header = a.Consensus().GetBlockHeader(t.above.back());
         QEL_CHECK(header.has_value(), "no header");
         return b.Consensus().ValidateAndInsertBlock(
             headerOnly(alteredHeader(**header, std::nullopt, std::vector<DomainHash>{unknown})),
             false);
       }},
      {"a header of another version", step::kHeaders,
       [&](takeOver& t, Harness& b) -> util::errors::Result<void> {
         auto header = a.Consensus().GetBlockHeader(t.above.back());
         QEL_CHECK(header.has_value(), "no header");
         return b.Consensus().ValidateAndInsertBlock(
             headerOnly(alteredHeader(**header, 7, std::nullopt)), false);
       }},
      {"a body that does not match its header", step::kImported,
       [&](takeOver& t, Harness& b) -> util::errors::Result<void> {
         auto block = a.Consensus().GetBlock(t.above.front());
         QEL_CHECK(block.has_value() && block->has_value(), "no block");
         auto sent = std::make_shared<DomainBlock>(testharness::AsReceived(**block));
         sent->Transactions.push_back(
             std::make_shared<DomainTransaction>(sent->Transactions.front()->Clone()));
         return b.Consensus().ValidateAndInsertBlock(sent, false);
       }},
      {"trusted data without its GHOSTDAG data", step::kPruningPoints,
       [&](takeOver& t, Harness& b) -> util::errors::Result<void> {
         auto sent = testharness::WithTrustedData(a.Consensus(), t.pruningPoint);
         sent.GHOSTDAGData.clear();
         return b.Consensus().ValidateAndInsertBlockWithTrustedData(sent, false);
       }},
      {"a proof that lists a header twice", step::kNone,
       [&](takeOver&, Harness&) -> util::errors::Result<void> {
         auto proof = a.Consensus().BuildPruningPointProof();
         QEL_CHECK(proof.has_value(), "no proof");
         auto sent = *proof;
         sent.Headers[0].push_back(sent.Headers[0].front());
         Harness fresh(sourceOptions());
         return fresh.Consensus().ValidatePruningPointProof(sent);
       }},
      {"an empty proof", step::kNone,
       [&](takeOver&, Harness&) -> util::errors::Result<void> {
         Harness fresh(sourceOptions());
         return fresh.Consensus().ValidatePruningPointProof(externalapi::PruningPointProof{});
       }},
      {"a pruning point that is not the expected one", step::kUTXOSet,
       [&](takeOver& t, Harness& b) -> util::errors::Result<void> {
         return b.Consensus().ValidateAndInsertImportedPruningPoint(t.above.back());
       }},
      {"a pruning point this node never heard of", step::kUTXOSet,
       [&](takeOver&, Harness& b) -> util::errors::Result<void> {
         return b.Consensus().ValidateAndInsertImportedPruningPoint(unknown);
       }},
      {"a UTXO set with an entry twice", step::kHeaders,
       [&](takeOver& t, Harness& b) -> util::errors::Result<void> {
         QEL_RETURN_IF_ERROR(t.AppendUTXOSet());
         auto first = a.Consensus().GetPruningPointUTXOs(t.pruningPoint, std::nullopt, 1);
         QEL_CHECK(first.has_value() && !first->empty(), "no UTXO");
         QEL_RETURN_IF_ERROR(b.Consensus().AppendImportedPruningPointUTXOs(*first));
         return b.Consensus().ValidateAndInsertImportedPruningPoint(t.pruningPoint);
       }},
      {"a UTXO set with an entry of another amount", step::kHeaders,
       [&](takeOver& t, Harness& b) -> util::errors::Result<void> {
         auto all = a.Consensus().GetPruningPointUTXOs(t.pruningPoint, std::nullopt, 1'000'000);
         QEL_CHECK(all.has_value() && !all->empty(), "no UTXO");
         auto changed = *all;
         const auto& e = *changed.front().UTXOEntry;
         changed.front().UTXOEntry = utils::utxo::NewUTXOEntry(e.Amount() + 1, e.ScriptPublicKey(),
                                                               e.IsCoinbase(), e.BlockDAAScore());
         QEL_RETURN_IF_ERROR(b.Consensus().AppendImportedPruningPointUTXOs(changed));
         return b.Consensus().ValidateAndInsertImportedPruningPoint(t.pruningPoint);
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Harness b(joiningOptions());
    takeOver t(*src_, b);
    if (r.setup == step::kPruningPoints) {
      ASSERT_THAT(b.Consensus().ImportPruningPoints(*a.Consensus().PruningPointHeaders()), IsOk());
    }
    if (r.setup >= step::kHeaders) {
      ASSERT_THAT(t.ImportPruningPointsAndHeaders(), IsOk());
    }
    if (r.setup == step::kUTXOSet || r.setup == step::kImported) {
      ASSERT_THAT(t.AppendUTXOSet(), IsOk());
    }
    if (r.setup == step::kImported) {
      ASSERT_THAT(b.Consensus().ValidateAndInsertImportedPruningPoint(t.pruningPoint), IsOk());
    }
    const consensusState before = stateOf(b);
    auto got = r.send(t, b);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().As<ruleerrors::RuleError>(), nullptr) << got.error().Message();
    EXPECT_EQ(stateOf(b), before);
  }
}

// A stop anywhere in the import, then a restart: the factory's start-up
// finishes an import whose start was committed (the imported set is still
// there for it), and one that never started leaves the node to receive the
// set again. Either way the node ends on the source's virtual.
TEST_F(PruningPointTakeOverTest, AStopInTheImportIsFinishedOrUndoneAtTheNextStart) {
  Harness& a = src_->h;

  // The writes of an uninterrupted import.
  int importWrites = 0;
  {
    std::shared_ptr<dbfixtures::FaultyDatabase> faulty;
    Harness b(faultyJoiningOptions(faulty));
    takeOver t(*src_, b);
    ASSERT_THAT(t.ImportPruningPointsAndHeaders(), IsOk());
    ASSERT_THAT(t.AppendUTXOSet(), IsOk());
    const int before = faulty->Writes();
    ASSERT_THAT(b.Consensus().ValidateAndInsertImportedPruningPoint(t.pruningPoint), IsOk());
    importWrites = faulty->Writes() - before;
  }
  ASSERT_GT(importWrites, 3);

  for (int n : {1, importWrites / 2, importWrites - 1, importWrites}) {
    SCOPED_TRACE("stop at write " + std::to_string(n) + " of " + std::to_string(importWrites));
    std::shared_ptr<dbfixtures::FaultyDatabase> faulty;
    Harness b(faultyJoiningOptions(faulty));
    takeOver t(*src_, b);
    ASSERT_THAT(t.ImportPruningPointsAndHeaders(), IsOk());
    ASSERT_THAT(t.AppendUTXOSet(), IsOk());
    faulty->FailNthWrite(n);
    EXPECT_THAT(b.Consensus().ValidateAndInsertImportedPruningPoint(t.pruningPoint),
                ErrorIs(dbfixtures::ErrInjectedFault()));
    faulty->FailNthWrite(0);

    ASSERT_THAT(b.Reopen(), IsOk());
    StagingArea stagingArea;
    // The start-up dropped the imported set in both cases: once finished,
    // it is no longer needed.
    EXPECT_THAT(b.Parts().pruningStore->ImportedPruningPointMultiset(b.DB()),
                ErrorIs(database::ErrNotFound()));
    EXPECT_THAT(b.Parts().consensusStateStore->HadStartedImportingPruningPointUTXOSet(b.DB()),
                HasValue(false));
    auto parents = b.VirtualParents();
    if (n == 1) {
      // Stopped before the start was committed: nothing of it is there.
      EXPECT_THAT(parents, ErrorIs(database::ErrNotFound()));
      ASSERT_THAT(t.AppendUTXOSet(), IsOk());
      ASSERT_THAT(b.Consensus().ValidateAndInsertImportedPruningPoint(t.pruningPoint), IsOk());
    } else {
      EXPECT_THAT(parents, HasValue(std::vector<DomainHash>{t.pruningPoint}));
      EXPECT_THAT(b.Status(t.pruningPoint), HasValue(BlockStatus::StatusUTXOValid));
    }
    auto pruningPointSet =
        b.Consensus().GetPruningPointUTXOs(t.pruningPoint, std::nullopt, 1'000'000);
    ASSERT_THAT(pruningPointSet, IsOk());
    EXPECT_EQ(pruningPointSet->size(),
              a.Consensus().GetPruningPointUTXOs(t.pruningPoint, std::nullopt, 1'000'000)->size());
    ASSERT_THAT(t.InsertBodiesAndResolve(), IsOk());
    expectSameVirtual(a, b);
  }
}

}  // namespace
}  // namespace domain::consensus
