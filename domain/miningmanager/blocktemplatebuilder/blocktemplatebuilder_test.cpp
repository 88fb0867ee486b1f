/*
 * Tests the builder and the selection behind it against a fake mempool and consensus, with
 * scripted draws where the outcome of a pick has to be worked out by hand. Tests of the draw
 * mostly call SelectTransactions directly; those about refusals, subnetworks and errors go through
 * a BuilderFixture and count the builds and removals that the fakes saw. The last group builds a
 * template for one miner, modifies it for another and checks both what changed and what had to
 * stay.
 */
#include "domain/miningmanager/blocktemplatebuilder/blocktemplatebuilder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "domain/miningmanager/blocktemplatebuilder/selection.h"
#include "domain/miningmanager/testsupport/fakes.h"
#include "util/testutil/result_matchers.h"

namespace domain::miningmanager::blocktemplatebuilder {
namespace {

using namespace testsupport;  // NOLINT: test-only helpers
namespace subnetworks = consensus::utils::subnetworks;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;
using testing::UnorderedElementsAreArray;
using util::testutil::ErrorIs;
using util::testutil::ErrorText;
using util::testutil::IsOk;

// Far above the few thousand units of mass that the tests using it put together, so the limit does
// not cut their selections short.
constexpr std::uint64_t kMaxMass = 500'000;

// The builder holds a reference made from the address of slot_, so a fixture has to stay where it
// was constructed. builder_ is declared last and therefore destroyed first, before the slot it
// refers to.
class BuilderFixture {
 public:
  // Left at their defaults, both arguments reach the builder empty, which gives it its own
  // fixed-seed generator and the system clock.
  explicit BuilderFixture(UniformGenerator generator = {},
                          std::shared_ptr<const util::mstime::Clock> clock = nullptr)
      : consensus_(std::make_shared<TemplateConsensus>()),
        slot_(consensus_),
        mempool_(std::make_shared<FakeMempool>()) {
    builder_ = New(consensusreference::ConsensusReference(&slot_), mempool_, kMaxMass, 150,
                   Options{std::move(generator), std::move(clock)});
  }
  TemplateConsensus& consensus() { return *consensus_; }
  FakeMempool& mempool() { return *mempool_; }
  model::BlockTemplateBuilder& builder() { return *builder_; }

 private:
  std::shared_ptr<TemplateConsensus> consensus_;
  consensusreference::ConsensusSlot slot_;
  std::shared_ptr<FakeMempool> mempool_;
  std::unique_ptr<model::BlockTemplateBuilder> builder_;
};

// The draws come in by reference and are wrapped in a lambda, so the caller's object does the
// counting and can be asked for Calls() afterwards.
std::vector<std::uint32_t> selectedTags(const Transactions& candidates, std::uint64_t maxMass,
                                        ScriptedDraws& draws) {
  auto selection = SelectTransactions(candidates, maxMass, [&] { return draws(); });
  return tagsOf(selection.selectedTxs);
}

TEST(BlockTemplateBuilderTest, NoCandidatesGiveACoinbaseOnlyTemplate) {
  ScriptedDraws draws({});
  BuilderFixture f([&] { return draws(); });
  auto built = f.builder().BuildBlockTemplate(coinbaseData(0x11));
  ASSERT_THAT(built, IsOk());
  ASSERT_EQ(built->Block->Transactions.size(), 1u);
  EXPECT_TRUE(built->CoinbaseData->Equal(coinbaseData(0x11)));
  EXPECT_THAT(f.consensus().LastTransactions(), IsEmpty());
  // An empty mempool must end the selection before the generator is asked even once.
  EXPECT_EQ(draws.Calls(), 0);
}

TEST(BlockTemplateBuilderTest, ZeroFeesRebalanceBeforeEveryDrawAndStillFillByMass) {
  // Every weight is 0, so every draw lands on 0 and the search stops at the
  // middle of the live list; only a rebalance before each draw keeps it
  // from hitting the same selected candidate for ever.
  Transactions candidates;
  for (std::uint32_t i = 0; i < 10; ++i) candidates.push_back(candidate(i, 0, 100));
  // The value 0.7 has no influence: scaled by a total weight of 0, any draw gives 0.
  ScriptedDraws draws({}, 0.7);
  // Five candidates of 100 make 500; a sixth would make 600 and pass the limit of 550.
  auto selection = SelectTransactions(candidates, 550, [&] { return draws(); });
  EXPECT_EQ(selection.selectedTxs.size(), 5u);
  EXPECT_EQ(selection.totalMass, 500u);
  EXPECT_EQ(selection.totalFees, 0u);
  // Five picks and the sixth draw that no longer fits: no draw was wasted.
  EXPECT_EQ(draws.Calls(), 6);
  // These are the candidates at index (n - 1) / 2 of the n still live. Ten give 4, the nine left
  // give 5, the eight left give 3, then seven give 6 and six give 2.
  EXPECT_THAT(tagsOf(selection.selectedTxs), UnorderedElementsAre(4, 5, 3, 6, 2));
}

TEST(BlockTemplateBuilderTest, TheFirstDrawThatDoesNotFitEndsTheSelection) {
  // Candidates 0 and 2 weigh the same; 1 has twice their fee per mass and so
  // eight times their weight: the line is 0:[0,1] 1:[1,9] 2:[9,10] (in
  // units of the light weight).
  const Transactions candidates = {candidate(0, 100, 100), candidate(1, 1200, 600),
                                   candidate(2, 100, 100)};
  struct Case {
    const char* name;
    std::vector<double> draws;
    std::uint64_t maxMass;
    std::vector<std::uint32_t> selected;
  };
  // Scaled to the line of 10, a draw of 0.05 lands at 0.5 in candidate 0, 0.5 lands at 5 in
  // candidate 1, and 0.95 lands at 9.5 in candidate 2. With a maximum of 650, the second pick
  // would bring the mass to 100 + 600 = 700 and ends the selection, although candidate 2 would
  // still have fitted at 200.
  const Case cases[] = {
      {"light first, heavy overflows, the other light one is never tried",
       {0.05, 0.5, 0.95},
       650,
       {0}},
      {"a total equal to the maximum fits", {0.05, 0.5, 0.95}, 700, {0, 1}},
      {"everything fits", {0.05, 0.5, 0.95}, 800, {0, 1, 2}},
      {"heavy drawn first does not fit at all", {0.5, 0.05}, 599, {}},
      {"a draw on a selected candidate is drawn again", {0.05, 0.06, 0.95}, 200, {0, 2}},
  };
  for (const auto& c : cases) {
    // The 0.5 serves once the listed draws are used up. In the last case it points at candidate 1,
    // whose mass of 600 cannot fit into 200, so the selection ends instead of drawing taken
    // candidates for ever.
    ScriptedDraws draws(c.draws, 0.5);
    EXPECT_THAT(selectedTags(candidates, c.maxMass, draws), UnorderedElementsAreArray(c.selected))
        << c.name;
  }
}

// Candidate 0 fills the limit exactly. Adding the mass of 1 then wraps the 64-bit sum around to 0,
// which a bare comparison with the maximum would let through.
TEST(BlockTemplateBuilderTest, MassesThatOverflowStopTheSelection) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const Transactions candidates = {candidate(0, 1, kMax), candidate(1, 1, 1)};
  // A draw of 0.0 falls on the very start of the line and so on candidate 0, tiny as its weight
  // is; 0.99 falls on candidate 1, which owns nearly all of it.
  ScriptedDraws draws({0.0, 0.99});
  auto selection = SelectTransactions(candidates, kMax, [&] { return draws(); });
  EXPECT_THAT(tagsOf(selection.selectedTxs), ElementsAre(0));
  EXPECT_EQ(selection.totalMass, kMax);
}

TEST(BlockTemplateBuilderTest, TwiceTheFeePerMassWeighsEightTimes) {
  const auto light = candidate(0, 1000, 2000);
  const auto heavy = candidate(1, 2000, 2000);
  // Both figures are the fee per mass times the limit: 1000 / 2000 * 500,000 = 250,000, and twice
  // that for twice the fee.
  EXPECT_EQ(CalcTxValue(*light, kMaxMass), 250'000.0);
  EXPECT_EQ(CalcTxValue(*heavy, kMaxMass), 500'000.0);
  // The light one owns the first ninth of the line, the heavy one the rest.
  struct Case {
    double draw;
    std::uint32_t first;
  };
  // The border lies at 1/9, about 0.1111, so 0.11 still picks the light one and 0.112 already the
  // heavy one.
  for (const auto& c : {Case{0.0, 0}, Case{0.11, 0}, Case{0.112, 1}, Case{0.999, 1}}) {
    // Later draws go to the other candidate, so that none repeats for ever.
    ScriptedDraws draws({c.draw}, c.first == 0 ? 0.5 : 0.0);
    auto tags = selectedTags({light, heavy}, kMaxMass, draws);
    // Both fit the limit and are taken in the end, so only the first position tells which one the
    // tested draw hit.
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags.front(), c.first) << "draw " << c.draw;
  }
}

TEST(BlockTemplateBuilderTest, TransactionsAreHandedOverGroupedByAscendingSubnetwork) {
  BuilderFixture f;
  // The subnetworks are deliberately interleaved, so handing the candidates on in mempool order
  // would fail the check below.
  f.mempool().SetCandidates({
      candidate(0, 1000, 1000, subnetworks::SubnetworkIDRegistry),
      candidate(1, 5000, 1000, subnetworks::SubnetworkIDNative),
      candidate(2, 3000, 1000, subnetworks::SubnetworkIDCoinbase),
      candidate(3, 2000, 1000, subnetworks::SubnetworkIDNative),
      candidate(4, 4000, 1000, subnetworks::SubnetworkIDRegistry),
  });
  ASSERT_THAT(f.builder().BuildBlockTemplate(coinbaseData(0x11)), IsOk());
  auto handed = f.consensus().LastTransactions();
  ASSERT_EQ(handed.size(), 5u);
  for (std::size_t i = 1; i < handed.size(); ++i) {
    // Only neighbours are compared, and equal ones pass, since the order within a subnetwork is
    // not fixed.
    EXPECT_FALSE(subnetworks::Less(handed[i]->SubnetworkID, handed[i - 1]->SubnetworkID)) << i;
  }
}

TEST(BlockTemplateBuilderTest, AnotherSubnetworkFailsTheBuild) {
  BuilderFixture f;
  std::array<std::uint8_t, 20> other{};
  other[0] = 0x03;
  f.mempool().SetCandidates(
      {candidate(0, 1000, 1000), candidate(1, 1000, 1000, DomainSubnetworkID(other))});
  EXPECT_THAT(f.builder().BuildBlockTemplate(coinbaseData(0x11)),
              ErrorText("We currently don't support non native subnetworks"));
  // Candidate 0 is acceptable on its own, yet the consensus is not called at all: one foreign
  // candidate stops the build.
  EXPECT_EQ(f.consensus().Builds(), 0);
}

TEST(BlockTemplateBuilderTest, RefusedTransactionsAreRemovedAndTheBuildStartsAgain) {
  BuilderFixture f;
  f.mempool().SetCandidates(
      {candidate(0, 1000, 1000), candidate(1, 2000, 1000), candidate(2, 3000, 1000)});
  // The first build is refused because of candidate 1. Its removal leaves two, and the second
  // build succeeds with these and the coinbase, which makes the three transactions checked at the
  // end.
  f.consensus().RefuseTags({1});
  auto built = f.builder().BuildBlockTemplate(coinbaseData(0x11));
  ASSERT_THAT(built, IsOk());
  EXPECT_EQ(f.consensus().Builds(), 2);
  EXPECT_EQ(f.mempool().RemovalCalls(), 1);
  EXPECT_EQ(f.mempool().Size(), 2u);
  EXPECT_EQ(built->Block->Transactions.size(), 3u);
}

TEST(BlockTemplateBuilderTest, ARemovalThatKeepsFailingRestartsThreeTimes) {
  BuilderFixture f;
  f.mempool().SetCandidates({candidate(0, 1000, 1000), candidate(1, 2000, 1000)});
  f.consensus().RefuseTags({1});
  // With the removal failing, candidate 1 stays in the mempool and is refused again in every
  // round, until the bound ends the loop.
  f.mempool().SetRemovalError(util::errors::Error::New("disk on fire"));
  auto built = f.builder().BuildBlockTemplate(coinbaseData(0x11));
  ASSERT_FALSE(built.has_value());
  // The caller must get the consensus's refusal and not the removal's "disk on fire", which is
  // only logged.
  const auto* invalid = built.error().As<consensus::ruleerrors::ErrInvalidTransactionsInNewBlock>();
  ASSERT_NE(invalid, nullptr);
  ASSERT_EQ(invalid->InvalidTransactions.size(), 1u);
  EXPECT_EQ(tagOf(*invalid->InvalidTransactions[0].Transaction), 1u);
  EXPECT_THAT(built, ErrorText("failed to build block: ErrInvalidTransactionsInNewBlock: [(" +
                               idOf(*invalid->InvalidTransactions[0].Transaction).String() +
                               ": ErrScriptValidation)]"));
  EXPECT_EQ(f.consensus().Builds(), 1 + kMaxRestartsAfterInvalidTransactions);
  // As many removals as builds: the transactions refused by the last build are handed to the
  // mempool too, although no further round follows.
  EXPECT_EQ(f.mempool().RemovalCalls(), 1 + kMaxRestartsAfterInvalidTransactions);
}

TEST(BlockTemplateBuilderTest, OtherConsensusErrorsAreReturnedAsTheyCome) {
  BuilderFixture f;
  f.mempool().SetCandidates({candidate(0, 1000, 1000)});
  f.consensus().SetBuildError(util::errors::Error::New("virtual is not resolved"));
  EXPECT_THAT(f.builder().BuildBlockTemplate(coinbaseData(0x11)),
              ErrorText("virtual is not resolved"));
  EXPECT_EQ(f.consensus().Builds(), 1);
  // An error that names no transactions must neither restart the build nor cost the mempool
  // anything.
  EXPECT_EQ(f.mempool().RemovalCalls(), 0);
}

TEST(BlockTemplateBuilderTest, TheDefaultGeneratorIsTheSameInEveryInstance) {
  auto a = NewFixedSeedGenerator();
  auto b = NewFixedSeedGenerator();
  for (int i = 0; i < 1000; ++i) {
    const double x = a();
    // Calls alternate between the two, so if they shared one engine, b() would return the draw
    // after a()'s and this would fail.
    ASSERT_EQ(x, b());
    ASSERT_GE(x, 0.0);
    ASSERT_LT(x, 1.0);
  }
}

// ---- ModifyBlockTemplate ----

DomainBlockTemplate buildTemplate(BuilderFixture& f, bool redReward) {
  // Set ahead of the build, as the template records at that point whether its coinbase has a red
  // reward output.
  f.consensus().SetRedReward(redReward);
  f.mempool().SetCandidates({candidate(0, 1000, 1000), candidate(1, 2000, 1000)});
  // Built for 0x11, while the tests modify with 0x22, so anything left over from the first miner
  // shows up.
  auto built = f.builder().BuildBlockTemplate(coinbaseData(0x11));
  if (!built) ADD_FAILURE() << built.error().Message();
  return std::move(*built);
}

TEST(ModifyBlockTemplateTest, RewritesCoinbaseMerkleRootAndTime) {
  struct Case {
    const char* name;
    bool redReward;
    std::int64_t now;
    std::int64_t wantTime;
  };
  constexpr auto t0 = TemplateConsensus::kTemplateTime;
  // The three clock cases surround the template's time: later and equal take the clock's time,
  // earlier keeps the old one. The red reward case moves the clock by only 1, enough to see that
  // the time is still stamped.
  const Case cases[] = {
      {"clock ahead: now", false, t0 + 5000, t0 + 5000},
      {"clock equal", false, t0, t0},
      {"clock behind: the old time stays", false, t0 - 5000, t0},
      {"red reward follows the miner", true, t0 + 1, t0 + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<util::mstime::ManualClock>(c.now);
    BuilderFixture f({}, clock);
    DomainBlockTemplate original = buildTemplate(f, c.redReward);
    DomainBlockTemplate copy = original.Clone();
    // Taken before the change because it serves twice: the copy's ID must differ from it
    // afterwards, and the original's must still equal it.
    const auto oldCoinbaseID = idOf(*copy.Block->Transactions[0]);
    const auto data = coinbaseData(0x22, 20, {1, 2, 3});
    ASSERT_THAT(f.builder().ModifyBlockTemplate(data, copy), IsOk());

    const DomainTransaction& coinbase = *copy.Block->Transactions[0];
    // Derived from the original's payload with the same limit of 150 that the fixture gives the
    // builder.
    auto expectedPayload = consensus::processes::coinbasemanager::ModifyCoinbasePayload(
        original.Block->Transactions[0]->Payload, data, 150);
    ASSERT_THAT(expectedPayload, IsOk());
    EXPECT_EQ(coinbase.Payload, *expectedPayload);
    EXPECT_TRUE(copy.CoinbaseData->Equal(data));
    EXPECT_EQ(payloadScript(coinbase), data.ScriptPublicKey.Script);
    // The first output pays another miner and must keep its script in every case; only the last
    // one may change, and only with a red reward.
    EXPECT_EQ(coinbase.Outputs.front().ScriptPublicKey, TemplateConsensus::kMergedMinerScript());
    EXPECT_EQ(coinbase.Outputs.back().ScriptPublicKey,
              c.redReward ? data.ScriptPublicKey : TemplateConsensus::kMergedMinerScript());
    // The ID is the new coinbase's, not the one the copy carried.
    DomainTransaction fresh = coinbase.Clone();
    // Clearing the carried ID means that it has to be worked out from the content, so a stale ID
    // left in the modified coinbase would differ.
    fresh.ID.Clear();
    EXPECT_EQ(idOf(coinbase), idOf(fresh));
    EXPECT_NE(idOf(coinbase), oldCoinbaseID);
    EXPECT_EQ(copy.Block->Header->HashMerkleRoot(),
              consensus::utils::merkle::CalculateHashMerkleRoot(copy.Block->Transactions));
    EXPECT_NE(copy.Block->Header->HashMerkleRoot(), original.Block->Header->HashMerkleRoot());
    EXPECT_EQ(copy.Block->Header->TimeInMilliseconds(), c.wantTime);
    EXPECT_EQ(copy.Block->Header->Bits(), original.Block->Header->Bits());
    // The original is untouched.
    EXPECT_EQ(idOf(*original.Block->Transactions[0]), oldCoinbaseID);
    EXPECT_TRUE(original.CoinbaseData->Equal(coinbaseData(0x11)));
  }
}

TEST(ModifyBlockTemplateTest, AScriptTooLongFailsAndChangesNothing) {
  // A clock ahead of the template and a template with a red reward make a partial change visible:
  // a header that was already stamped or an output already redirected would fail the comparisons.
  auto clock = std::make_shared<util::mstime::ManualClock>(TemplateConsensus::kTemplateTime + 9);
  BuilderFixture f({}, clock);
  DomainBlockTemplate copy = buildTemplate(f, true);
  const DomainBlockTemplate before = copy.Clone();
  // A script of 151 bytes is just one over the fixture's limit of 150.
  auto modified = f.builder().ModifyBlockTemplate(coinbaseData(0x22, 151), copy);
  EXPECT_THAT(modified, ErrorIs(consensus::ruleerrors::ErrBadCoinbasePayloadLen()));
  EXPECT_THAT(modified, ErrorText("coinbase's payload script public key is longer than the max "
                                  "allowed length of 150: ErrBadCoinbasePayloadLen"));
  EXPECT_TRUE(copy.Block->Equal(*before.Block));
  // Compares the header pointers, which is stricter than Equal: the header must not even have been
  // replaced by an identical one.
  EXPECT_EQ(copy.Block->Header, before.Block->Header);
  EXPECT_TRUE(copy.CoinbaseData->Equal(*before.CoinbaseData));
}

TEST(ModifyBlockTemplateTest, ATemplateWithoutACoinbaseIsAnError) {
  BuilderFixture f;
  // A default template has no block at all, the first of the conditions under which the builder
  // reports a missing coinbase.
  DomainBlockTemplate empty;
  EXPECT_THAT(f.builder().ModifyBlockTemplate(coinbaseData(0x22), empty),
              ErrorText("block template has no coinbase transaction"));
  DomainBlockTemplate noOutputs = buildTemplate(f, true);
  noOutputs = noOutputs.Clone();
  // The red reward flag stays set while the outputs are gone, so there is no last output to
  // redirect and an error has to come back instead.
  noOutputs.Block->Transactions[0]->Outputs.clear();
  EXPECT_THAT(f.builder().ModifyBlockTemplate(coinbaseData(0x22), noOutputs),
              ErrorText("block template's coinbase has no red reward output"));
}

}  // namespace
}  // namespace domain::miningmanager::blocktemplatebuilder
