// The coinbase manager: the subsidy schedule against exact integer
// arithmetic, the payload format byte by byte, and the expected coinbase of a
// hand-made merge set staged through the real stores on a temporary
// database.

#include "domain/consensus/processes/coinbasemanager/coinbasemanager.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "domain/consensus/database/database.h"
#include "domain/consensus/datastructures/acceptancedatastore/acceptancedatastore.h"
#include "domain/consensus/datastructures/blockstore/blockstore.h"
#include "domain/consensus/datastructures/daablocksstore/daablocksstore.h"
#include "domain/consensus/datastructures/ghostdagdatastore/ghostdagdatastore.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "domain/consensus/utils/blockheader/blockheader.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/subnetworks/subnetworks.h"
#include "infrastructure/db/database/testfixtures/testfixtures.h"
#include "util/bigint/bigint.h"
#include "util/staging/staging.h"

namespace domain::consensus::processes::coinbasemanager {
namespace {

namespace ext = model::externalapi;
namespace kv = infrastructure::db::database;
namespace rules = domain::consensus::ruleerrors;
using Bytes = std::vector<std::uint8_t>;
using ext::DomainCoinbaseData;
using ext::DomainTransaction;
using model::DomainHash;
using model::StagingArea;
using util::bigint::BigInt;
using util::errors::Error;
using util::errors::Result;

// Makes a hash from a single byte, so tests can name blocks by small numbers. Different bytes give
// different blocks.
DomainHash H(std::uint8_t b) { return DomainHash(ext::HashArray{b}); }

// The schedule test places its cases around this score, and one merge set test uses it to land
// exactly on month 0.
constexpr std::uint64_t kDeflationaryPhaseDaaScore = 15'519'600;

// The script limit of 150 is the reason the tests below try scripts of 150 and 151 bytes.
Config mainConfig() {
  Config c;
  // Differs from the base subsidy and from every table entry, so a genesis result cannot be
  // mistaken for one taken from the schedule.
  c.SubsidyGenesisReward = 100'000'000;
  c.PreDeflationaryPhaseBaseSubsidy = 1'500'000'000;
  c.CoinbasePayloadScriptPublicKeyMaxLength = 150;
  c.GenesisHash = H(0x01);
  c.DeflationaryPhaseDaaScore = kDeflationaryPhaseDaaScore;
  return c;
}

// A payload written out field by field, independent of the manager's writer.
Bytes payloadOf(std::uint64_t blueScore, std::uint64_t subsidy, std::uint16_t version,
                const Bytes& script, const Bytes& extra) {
  Bytes p;
  for (int i = 0; i < 8; ++i) p.push_back(static_cast<std::uint8_t>(blueScore >> (8 * i)));
  for (int i = 0; i < 8; ++i) p.push_back(static_cast<std::uint8_t>(subsidy >> (8 * i)));
  p.push_back(static_cast<std::uint8_t>(version));
  p.push_back(static_cast<std::uint8_t>(version >> 8));
  // The cast keeps only the low byte, so scripts passed here must stay within 255 bytes.
  p.push_back(static_cast<std::uint8_t>(script.size()));
  p.insert(p.end(), script.begin(), script.end());
  p.insert(p.end(), extra.begin(), extra.end());
  return p;
}

// Compares the kind of error and its full text, so a different message under the same rule also
// fails. The ASSERT leaves only this helper, not the test that called it.
void expectRuleError(const Result<void>& r, const Error& rule, const std::string& text) {
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(rule)) << r.error().Message();
  EXPECT_EQ(r.error().Message(), text);
}

// Drops the value and keeps the error, so that expectRuleError can take a result of any type.
template <typename T>
Result<void> asVoid(const Result<T>& r) {
  if (r.has_value()) return util::errors::Ok();
  return r.error();
}

// ---------------------------------------------------------------------------
// The subsidy schedule.

// Entry m must be the largest x with x <= 1,400,000,000 / 2^(m/12), that is
// x^12 * 2^m <= 1,400,000,000^12 < (x + 1)^12 * 2^m.
TEST(SubsidyTableTest, EveryEntryIsTheExactIntegerPart) {
  // The powers need big integers: 1,400,000,000 to the 12th takes 365 bits.
  auto pow12 = [](const BigInt& x) {
    BigInt r(1u);
    for (int i = 0; i < 12; ++i) r = r * x;
    return r;
  };
  const BigInt base12 = pow12(BigInt(1'400'000'000u));
  const auto table = SubsidyByDeflationaryMonthTable();
  // Both bounds are needed. The first shows that the entry is not too large, the second that the
  // next integer would be, so together they allow exactly one value for each month.
  for (std::uint64_t m = 0; m < table.size(); ++m) {
    const BigInt x(table[m]);
    EXPECT_LE(pow12(x) << m, base12) << "month " << m;
    EXPECT_GT(pow12(x + BigInt(1u)) << m, base12) << "month " << m;
  }
  EXPECT_EQ(table[0], 1'400'000'000u);
  EXPECT_EQ(table[1], 1'321'424'037u);
  EXPECT_EQ(table[12], 700'000'000u);
  // The schedule ends in a run of ones. 2^364 is still below 1,400,000,000^12 and 2^365 is above
  // it, so month 364 pays 1 and month 365 is the first to pay 0.
  EXPECT_EQ(table[362], 1u);
  EXPECT_EQ(table[364], 1u);
  EXPECT_EQ(table[365], 0u);
}

// ---------------------------------------------------------------------------
// Stores and a manager over a temporary database.

class CoinbaseManagerTest : public ::testing::Test {
 protected:
  // Writes what was staged in area_ to the database. Tests that read through a new StagingArea
  // afterwards depend on it, since that area holds none of the staged records.
  void commit() {
    auto r = util::staging::CommitAllChanges(*db_, area_);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }

  // A stored block whose coinbase declares `subsidy` and pays `script`.
  void storeMergedBlock(const DomainHash& hash, std::uint64_t subsidy, const Bytes& script) {
    ext::DomainBlock block;
    // The header is a filler: the manager reads only the transactions of a merged block.
    block.Header = utils::blockheader::NewImmutableBlockHeader(1, {}, H(0), H(0), H(0), 0, 0, 0, 0,
                                                               0, BigInt(0u), H(0));
    auto coinbase = std::make_shared<DomainTransaction>();
    coinbase->SubnetworkID = utils::subnetworks::SubnetworkIDCoinbase;
    // The blue score of 3 and the extra byte belong to the merged block and must not turn up in
    // the coinbase under test.
    coinbase->Payload = payloadOf(3, subsidy, 0, script, {0xEE});
    block.Transactions = {coinbase};
    blockStore_->Stage(area_, hash, block);
  }

  // The acceptance entry of a merged block: its coinbase, then one accepted
  // transaction per fee and one rejected transaction whose fee must not
  // count.
  std::shared_ptr<ext::BlockAcceptanceData> acceptanceEntry(const DomainHash& hash,
                                                            std::uint64_t subsidy,
                                                            const Bytes& script,
                                                            std::vector<std::uint64_t> fees) {
    auto entry = std::make_shared<ext::BlockAcceptanceData>();
    entry->BlockHash = hash;
    auto coinbase = std::make_shared<ext::TransactionAcceptanceData>();
    coinbase->Transaction = std::make_shared<DomainTransaction>();
    coinbase->Transaction->SubnetworkID = utils::subnetworks::SubnetworkIDCoinbase;
    // Repeats the payload of the stored block, because the manager takes the subsidy from the
    // stored body and the script from this entry.
    coinbase->Transaction->Payload = payloadOf(3, subsidy, 0, script, {0xEE});
    coinbase->IsAccepted = true;
    // Must be pushed first: the manager takes the transaction at index 0 as the coinbase.
    entry->TransactionAcceptanceData.push_back(coinbase);
    for (auto fee : fees) {
      auto tx = std::make_shared<ext::TransactionAcceptanceData>();
      tx->Transaction = std::make_shared<DomainTransaction>();
      // Gives transactions with different fees different contents.
      tx->Transaction->Payload = {static_cast<std::uint8_t>(fee)};
      tx->Fee = fee;
      tx->IsAccepted = true;
      entry->TransactionAcceptanceData.push_back(tx);
    }
    auto rejected = std::make_shared<ext::TransactionAcceptanceData>();
    rejected->Transaction = std::make_shared<DomainTransaction>();
    // Far larger than the other amounts in the merge sets, so counting it by mistake would spoil
    // every expected total.
    rejected->Fee = 1'000'000;
    rejected->IsAccepted = false;
    entry->TransactionAcceptanceData.push_back(rejected);
    return entry;
  }

  // Declared first because the members below are built from it in order and destroyed in reverse,
  // so the database outlives the stores and the manager.
  kv::testfixtures::TempLevelDB t_;
  std::shared_ptr<model::DBManager> db_ = database::New(t_.db);
  std::shared_ptr<const model::DBBucket> prefix_ =
      database::MakeBucket(std::vector<std::uint8_t>{0x00});
  std::shared_ptr<model::GHOSTDAGDataStore> ghostdagStore_ =
      datastructures::ghostdagdatastore::New(*prefix_, 10, false);
  std::shared_ptr<model::AcceptanceDataStore> acceptanceStore_ =
      datastructures::acceptancedatastore::New(*prefix_, 10, false);
  std::shared_ptr<model::DAABlocksStore> daaStore_ =
      datastructures::daablocksstore::New(*prefix_, 10, 10, false);
  // The block store alone is handed the database when it is created and can fail then, hence the
  // value() on its result.
  std::shared_ptr<model::BlockStore> blockStore_ =
      std::move(datastructures::blockstore::New(db_, *prefix_, 10, false)).value();
  // Uses the same store objects as the tests, so whatever they stage through the stores is what
  // the manager reads.
  std::unique_ptr<model::CoinbaseManager> manager_ =
      New(mainConfig(), db_, ghostdagStore_, acceptanceStore_, daaStore_, blockStore_);
  // The default area for staging. Tests either read through it directly or commit it and read
  // through a new one.
  StagingArea area_;
};

// Each step of the schedule is tested on both sides, since an off-by-one in the comparison or the
// division would only show there.
TEST_F(CoinbaseManagerTest, SubsidyBySchedule) {
  constexpr std::uint64_t kD = kDeflationaryPhaseDaaScore;
  constexpr std::uint64_t kMonth = DAAScoreUnitsPerMonth;
  struct testCase {
    std::uint64_t daaScore;
    std::uint64_t subsidy;
  };
  // The cases cover the last score before the phase and the first in it, the last score of month 0
  // and the first of month 1, the halving after 12 months, the change from 1 to 0, and scores
  // beyond the table, where the index must stop at the last entry.
  const std::vector<testCase> cases = {
      {0, 1'500'000'000},
      {kD - 1, 1'500'000'000},
      {kD, 1'400'000'000},
      {kD + kMonth - 1, 1'400'000'000},
      {kD + kMonth, 1'321'424'037},
      {kD + 12 * kMonth, 700'000'000},
      {kD + 364 * kMonth, 1},
      {kD + 365 * kMonth - 1, 1},
      {kD + 365 * kMonth, 0},
      {kD + 366 * kMonth, 0},
      {UINT64_MAX, 0},
  };
  // Case i belongs to block 0x80 + i, which keeps clear of the genesis 0x01 and of the unknown
  // block 0x7F.
  for (std::uint8_t i = 0; i < cases.size(); ++i) {
    daaStore_->StageDAAScore(area_, H(static_cast<std::uint8_t>(0x80 + i)), cases[i].daaScore);
  }
  // The genesis is due its reward whatever its DAA score.
  daaStore_->StageDAAScore(area_, H(0x01), kD + kMonth);
  commit();
  // An empty area, so the scores read below come from the database.
  StagingArea fresh;
  for (std::uint8_t i = 0; i < cases.size(); ++i) {
    auto r = manager_->CalcBlockSubsidy(fresh, H(static_cast<std::uint8_t>(0x80 + i)));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, cases[i].subsidy) << "DAA score " << cases[i].daaScore;
  }
  auto genesis = manager_->CalcBlockSubsidy(fresh, H(0x01));
  ASSERT_TRUE(genesis.has_value());
  // From its stored score the genesis would get 1,321,424,037, so this value shows that the hash
  // is tested before the score.
  EXPECT_EQ(*genesis, 100'000'000u);
  // An unknown block is the store's not-found error, unchanged.
  auto unknown = manager_->CalcBlockSubsidy(fresh, H(0x7F));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(database::IsNotFoundError(unknown.error())) << unknown.error().Message();
}

// ---------------------------------------------------------------------------
// The payload.

TEST_F(CoinbaseManagerTest, PayloadReadingInOrder) {
  // Every failing payload is built so that one particular check stops it, and the message shows
  // which one did.
  const Bytes script10(10, 0x51);
  struct testCase {
    std::string name;
    Bytes payload;
    const Error* rule;  // nullptr: success
    std::string text;
  };
  // 19 + 150 + 10 = 179 bytes, while a script of 151 needs only 170. With the length byte raised
  // to 151 there are enough bytes, so only the limit can reject it.
  Bytes tooLong = payloadOf(1, 2, 0, Bytes(150, 0x51), Bytes(10, 0));
  tooLong[18] = 151;
  // A complete payload would have 29 bytes; removing one leaves 28, one too few for the announced
  // script of 10.
  Bytes short10 = payloadOf(1, 2, 0, script10, {});
  short10.pop_back();
  const std::vector<testCase> cases = {
      {"18 bytes", Bytes(18, 0), &rules::ErrBadCoinbasePayloadLen(),
       "coinbase payload is less than the minimum length of 19: ErrBadCoinbasePayloadLen"},
      {"empty",
       {},
       &rules::ErrBadCoinbasePayloadLen(),
       "coinbase payload is less than the minimum length of 19: ErrBadCoinbasePayloadLen"},
      {"length byte 151 with enough bytes", tooLong, &rules::ErrBadCoinbasePayloadLen(),
       "coinbase's payload script public key is longer than the max allowed length of 150: "
       "ErrBadCoinbasePayloadLen"},
      {"one byte short of its script", short10, &rules::ErrBadCoinbasePayloadLen(),
       "coinbase payload doesn't have enough bytes to contain a script public key of 10 bytes: "
       "ErrBadCoinbasePayloadLen"},
      {"19 bytes with length 0", payloadOf(7, 8, 0, {}, {}), nullptr, ""},
      {"script of 150 bytes and extra data", payloadOf(7, 8, 1, Bytes(150, 0x52), {1, 2}), nullptr,
       ""},
  };
  for (const auto& c : cases) {
    DomainTransaction tx;
    tx.Payload = c.payload;
    auto r = manager_->ExtractCoinbaseDataBlueScoreAndSubsidy(tx);
    if (c.rule != nullptr) {
      // The helper reports a failure without the name of the case, so the message text has to tell
      // which one it was.
      expectRuleError(asVoid(r), *c.rule, c.text);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->BlueScore, 7u) << c.name;
    EXPECT_EQ(r->Subsidy, 8u) << c.name;
    // Taken from the test's own bytes, so the expected script and extra data do not depend on what
    // the manager read.
    const std::size_t scriptLength = c.payload[18];
    EXPECT_EQ(r->CoinbaseData->ScriptPublicKey.Script,
              Bytes(c.payload.begin() + 19,
                    c.payload.begin() + 19 + static_cast<std::ptrdiff_t>(scriptLength)))
        << c.name;
    EXPECT_EQ(
        r->CoinbaseData->ExtraData,
        Bytes(c.payload.begin() + 19 + static_cast<std::ptrdiff_t>(scriptLength), c.payload.end()))
        << c.name;
  }
}

TEST(ModifyCoinbasePayloadTest, KeepsBlueScoreAndSubsidy) {
  // The bytes of the blue score and the subsidy are all different, so a byte that was moved,
  // swapped or lost during a rewrite would show.
  const Bytes original =
      payloadOf(0x0102030405060708ULL, 0x1112131415161718ULL, 0, Bytes(20, 0x51), {9, 9, 9});
  struct testCase {
    std::string name;
    DomainCoinbaseData data;
  };
  // The original has 19 + 20 + 3 = 42 bytes. The cases produce 42, 64, 19 and 169 bytes, which
  // covers the reused buffer as well as growing and shrinking.
  const std::vector<testCase> cases = {
      {"same length, rewritten in place", {{Bytes(20, 0x77), 3}, {1, 2, 3}}},
      {"longer", {{Bytes(40, 0x78), 0}, {1, 2, 3, 4, 5}}},
      {"shorter, empty script and extra data", {{{}, 0}, {}}},
      {"script at the limit", {{Bytes(150, 0x79), 0xABCD}, {}}},
  };
  for (const auto& c : cases) {
    // The payload parameter is taken by value, so original stays as it was and each case starts
    // from the same bytes.
    auto r = ModifyCoinbasePayload(original, c.data, 150);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(
        *r, payloadOf(0x0102030405060708ULL, 0x1112131415161718ULL, c.data.ScriptPublicKey.Version,
                      c.data.ScriptPublicKey.Script, c.data.ExtraData))
        << c.name;
  }
  // One byte over the limit, with a payload that is itself valid, so only the script check can
  // fail.
  auto tooLong = ModifyCoinbasePayload(original, {{Bytes(151, 0x51), 0}, {}}, 150);
  expectRuleError(asVoid(tooLong), rules::ErrBadCoinbasePayloadLen(),
                  "coinbase's payload script public key is longer than the max allowed length of "
                  "150: ErrBadCoinbasePayloadLen");
  // Too short to hold the bytes it keeps: an error, never a read past the end.
  auto truncated = ModifyCoinbasePayload(Bytes(10, 0), {{Bytes(1, 0x51), 0}, {}}, 150);
  // The one-byte script is within the limit, so this error comes from the length of the payload.
  expectRuleError(asVoid(truncated), rules::ErrBadCoinbasePayloadLen(),
                  "coinbase payload is less than the minimum length of 19: "
                  "ErrBadCoinbasePayloadLen");
}

// ---------------------------------------------------------------------------
// The expected coinbase.

// Merging block M merges, in the GHOSTDAG data's order, blues B1 (its
// selected parent), B2, B3 (declares subsidy 0 and has no fees) and B4 (out
// of M's DAA window), and reds R1, R2 (out of the window) and R3. The
// acceptance data follows the sorted merge set, with a red before a blue.
class ExpectedCoinbaseTest : public CoinbaseManagerTest {
 protected:
  const DomainHash M = H(0x50), B1 = H(0x61), B2 = H(0x62), B3 = H(0x63), B4 = H(0x64),
                   R1 = H(0x71), R2 = H(0x72), R3 = H(0x73);
  // Every script differs, so an output paid to the wrong block is noticed. The reds share spkR,
  // which must not appear in any expected output because their rewards go to the miner.
  const Bytes spkB1{0xB1, 0xAC}, spkB2{0xB2, 0xB2, 0xAC}, spkB3{0xB3}, spkB4{0xB4}, spkR{0xCC};
  // The two bytes of the version differ, so writing them in the wrong order would change the
  // payload.
  const DomainCoinbaseData miner{{{0x20, 0xAA, 0xBB, 0xAC}, 0x0102}, {0xDE, 0xAD}};

  // Stages everything one coinbase needs into area_. The caller chooses which kind of GHOSTDAG
  // record is written and which acceptance entries exist, and in what order; at() throws for a
  // hash that is not in the map.
  void stageMergeSet(bool trusted, std::vector<DomainHash> acceptanceOrder) {
    auto ghostdag =
        ext::NewBlockGHOSTDAGData(77, BigInt(5000u), B1, {B1, B2, B3, B4}, {R1, R2, R3}, {});
    ghostdagStore_->Stage(area_, M, ghostdag, trusted);
    std::unordered_map<DomainHash, std::shared_ptr<ext::BlockAcceptanceData>> entries = {
        {B1, acceptanceEntry(B1, 1000, spkB1, {5, 6})}, {B2, acceptanceEntry(B2, 2000, spkB2, {})},
        {B3, acceptanceEntry(B3, 0, spkB3, {})},        {B4, acceptanceEntry(B4, 4000, spkB4, {7})},
        {R1, acceptanceEntry(R1, 300, spkR, {1})},      {R2, acceptanceEntry(R2, 400, spkR, {})},
        {R3, acceptanceEntry(R3, 500, spkR, {2})},
    };
    ext::AcceptanceData acceptance;
    for (const auto& h : acceptanceOrder) acceptance.push_back(entries.at(h));
    acceptanceStore_->Stage(area_, M, acceptance);
    // B4 and R2 are left out although they have entries and stored bodies, so only the window can
    // keep their 4007 and 400 out of the result.
    daaStore_->StageBlockDAAAddedBlocks(area_, M, {B1, B2, B3, R1, R3});
    // Far below the start of the deflationary phase, so the payload must declare the base subsidy
    // of 1,500,000,000.
    daaStore_->StageDAAScore(area_, M, 1000);
    // Each merged block's own coinbase declares the subsidy it is paid
    // (not the schedule's): what the stored block says is what counts.
    storeMergedBlock(B1, 1000, spkB1);
    storeMergedBlock(B2, 2000, spkB2);
    storeMergedBlock(B3, 0, spkB3);
    storeMergedBlock(B4, 4000, spkB4);
    storeMergedBlock(R1, 300, spkR);
    storeMergedBlock(R2, 400, spkR);
    storeMergedBlock(R3, 500, spkR);
  }

  // R1 stands between two blues here, so pairing entries with blues by position instead of by hash
  // would pick the wrong one.
  std::vector<DomainHash> sortedMergeSet() const { return {B1, R1, B2, B3, R3, B4, R2}; }

  // B1 gets 1000 + 5 + 6 = 1011 and B2 gets 2000. B3 earns 0 and so has no output, and B4 is
  // outside the window. R1 with 301 and R3 with 502 make the miner's 803.
  DomainTransaction expectedByHand() const {
    DomainTransaction tx;
    tx.Version = 0;
    tx.Outputs = {
        {1000 + 5 + 6, {spkB1, 0}}, {2000, {spkB2, 0}}, {300 + 1 + 500 + 2, miner.ScriptPublicKey}};
    tx.LockTime = 0;
    tx.SubnetworkID = utils::subnetworks::SubnetworkIDCoinbase;
    tx.Gas = 0;
    // Written as literal bytes, so an error common to payloadOf and the manager's writer would
    // still be found.
    tx.Payload = {77,   0,    0,    0,    0,    0,    0,    0,     // blue score
                  0x00, 0x2F, 0x68, 0x59, 0x00, 0x00, 0x00, 0x00,  // 1,500,000,000
                  0x02, 0x01,                                      // version 0x0102
                  4,    0x20, 0xAA, 0xBB, 0xAC,                    // script
                  0xDE, 0xAD};                                     // extra data
    return tx;
  }

  // The counts are asserted before the loop, because it indexes both output lists.
  void expectMatchesByHand(const Result<model::ExpectedCoinbase>& r) {
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    const DomainTransaction want = expectedByHand();
    const DomainTransaction& got = *r->ExpectedTransaction;
    EXPECT_TRUE(r->HasRedReward);
    EXPECT_TRUE(got.Inputs.empty());
    ASSERT_EQ(got.Outputs.size(), want.Outputs.size());
    for (size_t i = 0; i < want.Outputs.size(); ++i) {
      EXPECT_EQ(got.Outputs[i].Value, want.Outputs[i].Value) << "output " << i;
      EXPECT_EQ(got.Outputs[i].ScriptPublicKey, want.Outputs[i].ScriptPublicKey) << "output " << i;
    }
    EXPECT_EQ(got.Payload, want.Payload);
    // Compares the two transactions as a whole, in addition to the fields picked out above.
    EXPECT_EQ(utils::consensushashing::TransactionHash(got),
              utils::consensushashing::TransactionHash(want));
    EXPECT_EQ(got.Fee, 0u);
    EXPECT_EQ(got.Mass, 0u);
  }
};

TEST_F(ExpectedCoinbaseTest, PaysBluesThenRedsToTheByte) {
  // Ordinary GHOSTDAG data only, so the manager has to get past the not-found answer for the
  // trusted record.
  stageMergeSet(false, sortedMergeSet());
  commit();
  StagingArea fresh;
  expectMatchesByHand(manager_->ExpectedCoinbaseTransaction(fresh, M, miner));
}

TEST_F(ExpectedCoinbaseTest, ReadsStagedDataAndPrefersTrustedGHOSTDAGData) {
  // Nothing is committed in this test: the manager is given area_ itself and must find the records
  // that are still staged.
  stageMergeSet(true, sortedMergeSet());
  // The ordinary record says otherwise; a block with trusted data is judged
  // by it.
  ghostdagStore_->Stage(area_, M, ext::NewBlockGHOSTDAGData(1, BigInt(1u), B1, {B1}, {}, {}),
                        false);
  // Had the ordinary record been used, the payload would carry blue score 1 and there would be a
  // single output, for B1.
  expectMatchesByHand(manager_->ExpectedCoinbaseTransaction(area_, M, miner));
}

TEST_F(ExpectedCoinbaseTest, WithoutRedRewardsTheLastOutputPaysABlue) {
  // R2 is the only red and lies outside the window staged below, so the red total is 0 and the
  // miner gets no output.
  auto ghostdag = ext::NewBlockGHOSTDAGData(9, BigInt(1u), B1, {B1, B2}, {R2}, {});
  ghostdagStore_->Stage(area_, M, ghostdag, false);
  acceptanceStore_->Stage(area_, M,
                          {acceptanceEntry(B1, 1000, spkB1, {}), acceptanceEntry(R2, 400, spkR, {}),
                           acceptanceEntry(B2, 2000, spkB2, {3})});
  // R2 has no stored body in this test. Building the coinbase succeeds anyway, because the body of
  // a block outside the window is not loaded.
  daaStore_->StageBlockDAAAddedBlocks(area_, M, {B1, B2});
  // Exactly the first score of the deflationary phase, so the payload declares the table's month 0
  // entry.
  daaStore_->StageDAAScore(area_, M, kDeflationaryPhaseDaaScore);
  storeMergedBlock(B1, 1000, spkB1);
  storeMergedBlock(B2, 2000, spkB2);
  auto r = manager_->ExpectedCoinbaseTransaction(area_, M, miner);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_FALSE(r->HasRedReward);
  ASSERT_EQ(r->ExpectedTransaction->Outputs.size(), 2u);
  // The declared 2000 plus the one accepted fee of 3.
  EXPECT_EQ(r->ExpectedTransaction->Outputs[1].Value, 2003u);
  EXPECT_EQ(r->ExpectedTransaction->Outputs[1].ScriptPublicKey, (ext::ScriptPublicKey{spkB2, 0}));
  // The payload reads back as written: M's blue score, its subsidy and the
  // miner's data.
  auto back = manager_->ExtractCoinbaseDataBlueScoreAndSubsidy(*r->ExpectedTransaction);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->BlueScore, 9u);
  EXPECT_EQ(back->Subsidy, 1'400'000'000u);
  // The miner's script and extra data are in the payload even though no output pays the miner.
  EXPECT_TRUE(back->CoinbaseData->Equal(miner));
}

TEST_F(ExpectedCoinbaseTest, FailuresAndTheirKinds) {
  // No entry for a merged block: the stores disagree, a plain error.
  stageMergeSet(false, {B1, R1, B2, R3, B4, R2});
  // The acceptance order staged above leaves out B3, which is still listed among the blues.
  commit();
  StagingArea committed;
  auto missing = manager_->ExpectedCoinbaseTransaction(committed, M, miner);
  ASSERT_FALSE(missing.has_value());
  // A null here means the error is not a rule error, so the block itself is not blamed for stores
  // that disagree.
  EXPECT_EQ(missing.error().As<rules::RuleError>(), nullptr);
  EXPECT_EQ(missing.error().Message(),
            "blockAcceptanceData.BlockHash is expected to be " + B3.String() + " but got none");

  // The entry of a merged block that is out of the window is still
  // required: its absence means the stores disagree.
  StagingArea withoutR2;
  // Overrides the committed acceptance data of M within this area only. The bodies of the merged
  // blocks still come from the database.
  acceptanceStore_->Stage(
      withoutR2, M,
      {acceptanceEntry(B1, 1000, spkB1, {}), acceptanceEntry(R1, 300, spkR, {}),
       acceptanceEntry(B2, 2000, spkB2, {}), acceptanceEntry(B3, 0, spkB3, {}),
       acceptanceEntry(R3, 500, spkR, {}), acceptanceEntry(B4, 4000, spkB4, {})});
  ghostdagStore_->Stage(
      withoutR2, M,
      ext::NewBlockGHOSTDAGData(77, BigInt(5000u), B1, {B1, B2, B3, B4}, {R1, R2, R3}, {}), false);
  // R2 is left out of the window as well, so its reward would have been 0. The error shows that
  // the entry is looked for before the window is.
  daaStore_->StageBlockDAAAddedBlocks(withoutR2, M, {B1, B2, B3, R1, R3});
  auto missingRed = manager_->ExpectedCoinbaseTransaction(withoutR2, M, miner);
  ASSERT_FALSE(missingRed.has_value());
  EXPECT_EQ(missingRed.error().Message(),
            "blockAcceptanceData.BlockHash is expected to be " + R2.String() + " but got none");

  // A block without GHOSTDAG data: the store's not-found, unchanged.
  StagingArea empty;
  auto unknown = manager_->ExpectedCoinbaseTransaction(empty, H(0x99), miner);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(database::IsNotFoundError(unknown.error())) << unknown.error().Message();
}

// Stored data that cannot be right is an error, never a crash: a merged
// block in the window without its body, a stored block without a coinbase,
// an acceptance entry without one.
TEST_F(ExpectedCoinbaseTest, DamagedStoredDataIsAnError) {
  // One blue block is enough here: each part below breaks a single record of it and leaves the
  // rest in order.
  auto ghostdag = ext::NewBlockGHOSTDAGData(9, BigInt(1u), B1, {B1}, {}, {});
  ghostdagStore_->Stage(area_, M, ghostdag, false);
  daaStore_->StageBlockDAAAddedBlocks(area_, M, {B1});
  daaStore_->StageDAAScore(area_, M, 1000);
  acceptanceStore_->Stage(area_, M, {acceptanceEntry(B1, 1000, spkB1, {})});
  {
    // No body has been staged for B1, and since it is in the window the manager has to load it.
    auto noBody = manager_->ExpectedCoinbaseTransaction(area_, M, miner);
    ASSERT_FALSE(noBody.has_value());
    EXPECT_TRUE(database::IsNotFoundError(noBody.error())) << noBody.error().Message();
  }
  {
    // Has a header but no transactions, so the block is found and the failure moves on to its
    // missing coinbase.
    ext::DomainBlock empty;
    empty.Header = utils::blockheader::NewImmutableBlockHeader(1, {}, H(0), H(0), H(0), 0, 0, 0, 0,
                                                               0, BigInt(0u), H(0));
    // A separate area keeps the block without a coinbase out of area_, which the last part uses
    // again.
    StagingArea area;
    blockStore_->Stage(area, B1, empty);
    ghostdagStore_->Stage(area, M, ghostdag, false);
    daaStore_->StageBlockDAAAddedBlocks(area, M, {B1});
    daaStore_->StageDAAScore(area, M, 1000);
    acceptanceStore_->Stage(area, M, {acceptanceEntry(B1, 1000, spkB1, {})});
    auto noCoinbase = manager_->ExpectedCoinbaseTransaction(area, M, miner);
    ASSERT_FALSE(noCoinbase.has_value());
    EXPECT_EQ(noCoinbase.error().As<rules::RuleError>(), nullptr);
    EXPECT_EQ(noCoinbase.error().Message(),
              "block " + B1.String() + " has no coinbase transaction");
  }
  {
    // With a proper body in place the reward is 1000. It must not be 0, because the manager looks
    // at the entry's coinbase only when there is something to pay.
    storeMergedBlock(B1, 1000, spkB1);
    auto entry = acceptanceEntry(B1, 1000, spkB1, {});
    entry->TransactionAcceptanceData.clear();
    // Staged over the complete entry from above, so the hash still matches and only the list of
    // transactions is empty.
    acceptanceStore_->Stage(area_, M, {entry});
    auto noEntryCoinbase = manager_->ExpectedCoinbaseTransaction(area_, M, miner);
    ASSERT_FALSE(noEntryCoinbase.has_value());
    EXPECT_EQ(noEntryCoinbase.error().Message(),
              "acceptance data of block " + B1.String() + " has no coinbase transaction");
  }
}

// All stored data is in order and the script is one byte over the limit of 150, so the error can
// only come from writing the payload, after the rewards were computed.
TEST_F(ExpectedCoinbaseTest, MinerScriptTooLongForThePayload) {
  stageMergeSet(false, sortedMergeSet());
  DomainCoinbaseData longScript = miner;
  longScript.ScriptPublicKey.Script.assign(151, 0x51);
  expectRuleError(asVoid(manager_->ExpectedCoinbaseTransaction(area_, M, longScript)),
                  rules::ErrBadCoinbasePayloadLen(),
                  "coinbase's payload script public key is longer than the max allowed length of "
                  "150: ErrBadCoinbasePayloadLen");
}

}  // namespace
}  // namespace domain::consensus::processes::coinbasemanager
