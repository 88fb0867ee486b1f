/*
 * Sends transactions into the mempool and checks the text and code of a refusal, or the list that
 * an acceptance returns. Most limits are covered by a table: each row prepares a transaction on a
 * harness that validates for real or on a fake consensus, and one loop sends it and compares the
 * pool and orphan counts before and after. The tests below the table call
 * validateAndInsertTransaction() on the fake, for input entries, the count limit and orphans. The
 * mempool keeps the object it is given, so a test can read filled-in entries and fees through its
 * own pointer.
 */
#include "domain/miningmanager/mempool/validate_and_insert_transaction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "domain/consensus/utils/txscript/opcode.h"
#include "domain/consensus/utils/txscript/scriptbuilder.h"
#include "domain/miningmanager/mempool/harness_mempool.h"
#include "domain/miningmanager/mempool/pool_test_support.h"
#include "util/testutil/result_matchers.h"

namespace domain::miningmanager::mempool {
namespace {

using namespace testsupport;  // NOLINT: test-only helpers
using consensus::model::externalapi::DomainOutpoint;
using util::testutil::IsOk;
namespace txscript = consensus::utils::txscript;

// The spam rows count their fee in this unit, one for each extra output.
constexpr std::uint64_t kCoin = 100'000'000;
constexpr std::uint64_t kFee = 100'000;  // enough for any of these at 1 Teph per mass

// What a row hands to the loop. `tx` is not sent yet; `text` is compared only when the row's code
// is not 0, so a refusal needs both.
struct prepared {
  TxPtr tx;
  // Empty: accepted.
  std::string text = "";
  // Extra checks once the row ran.
  std::function<void()> verify = nullptr;
};

// Rows are filled by position, and a field left out at the end keeps its default. A row that stops
// after its function therefore expects acceptance with orphans allowed.
struct acceptanceCase {
  const char* name;
  // Exactly one of the two is set. The harness validates for real; the fake
  // stands in where the consensus would refuse the transaction first or
  // where its mass must be chosen.
  std::function<prepared(HarnessMempool&)> onHarness;
  std::function<prepared(PoolFixture&)> onFake;
  std::uint8_t code = 0;  // 0: accepted
  bool allowOrphan = true;
  // Applied before the fixture is built, so it already holds while the row prepares its
  // transaction.
  std::function<void(Config&)> tweak = nullptr;
};

std::string idText(const TxPtr& tx) { return idOf(tx).String(); }

// Wording of a refusal by the checks that look at the transaction alone, before its inputs are
// filled in.
std::string notStandard(const TxPtr& tx, const std::string& why) {
  return "transaction " + idText(tx) + " is not standard: " + why;
}
// Wording of a refusal by the checks that need the spent entries or the fee, which are known only
// later.
std::string inputsNotStandard(const TxPtr& tx, const std::string& why) {
  return "transaction inputs " + idText(tx) + " are not standard: " + why;
}
// Stands alone as the whole refusal in the rows with a fee of 0, and inside inputsNotStandard() in
// the other fee rows.
std::string underFee(const TxPtr& tx, std::uint64_t fee, std::uint64_t required) {
  return "transaction " + idText(tx) + " has " + std::to_string(fee) +
         " fees which is under the required amount of " + std::to_string(required);
}

// A spendable non-coinbase wallet output: a coinbase output split by a mined
// transaction.
OutpointAndEntry nonCoinbase(HarnessMempool& m) {
  // The split has to be mined before take(true) can find one of its outputs.
  auto split = m.spend({m.take()}, 2, kFee);
  auto mined = m.mine({split});
  QEL_CHECK(mined.has_value(), "%s", mined.error().Message());
  return m.take(true);
}

// A fake coin paid to `script`.
DomainOutpoint coinTo(PoolFixture& f, const ScriptPublicKey& script, std::uint64_t amount) {
  // The funding transaction is never sent. It only lends its ID to the outpoint, and the entry is
  // given to the fake consensus directly.
  auto funding = f.tx({}, {amount});
  DomainOutpoint outpoint{idOf(funding), 0};
  f.consensus().AddUTXO(outpoint, consensus::utils::utxo::NewUTXOEntry(amount, script, false, 1));
  return outpoint;
}

// Pays to the hash of a script (the hash itself plays no part here).
ScriptPublicKey payToScriptHash() {
  // Two opcodes and 32 filler bytes make 34, and the closing opcode brings the script to 35 bytes.
  std::vector<std::uint8_t> script{txscript::OpBlake3, txscript::OpData32};
  script.resize(34, 0x11);
  script.push_back(txscript::OpEqual);
  return ScriptPublicKey{script, 0};
}

// Spends a pay-to-script-hash coin with a redeem script of `sigOps`
// signature checks.
TxPtr spendScriptHash(PoolFixture& f, int sigOps) {
  auto tx = f.tx({coinTo(f, payToScriptHash(), 1'000'000)}, {900'000});
  // One byte per signature check, pushed as a single piece of data: 16 checks are a redeem script
  // of 16 bytes.
  std::vector<std::uint8_t> redeem(static_cast<std::size_t>(sigOps), txscript::OpCheckSig);
  tx->Inputs[0].SignatureScript = txscript::NewScriptBuilder().AddData(redeem).Script().value();
  return tx;
}

// The fake's fee is inputs less outputs; its mass is what the test says.
TxPtr withFeeAndMass(PoolFixture& f, std::uint64_t fee, std::uint64_t mass) {
  // The fee must not exceed 1,000,000, or the unsigned output value wraps.
  return f.tx({f.coin(1'000'000)}, {1'000'000 - fee}, mass);
}

std::vector<acceptanceCase> cases() {
  std::vector<acceptanceCase> c;
  c.push_back(
      {"sent twice",
       [](HarnessMempool& m) {
         auto first = m.spend({m.take()}, 1, kFee);
         // Cloned before the first is sent, since the mempool keeps that object and writes into
         // it. A second arrival has to be an object of its own.
         auto again = std::make_shared<DomainTransaction>(first->Clone());
         QEL_CHECK(m.pool().ValidateAndInsertTransaction(first, false, true).has_value(),
                   "first copy refused");
         return prepared{again, "transaction " + idText(again) + " is already in the mempool"};
       },
       nullptr, 18});
  c.push_back({"double spend",
               [](HarnessMempool& m) {
                 auto coin = m.take();
                 auto first = m.spend({coin}, 1, kFee);
                 const DomainTransactionID firstID = idOf(first);
                 QEL_CHECK(m.pool().ValidateAndInsertTransaction(first, false, true).has_value(),
                           "first spend refused");
                 // Two outputs instead of one make this a different transaction. An identical one
                 // would be refused as already in the mempool, before double spends are looked at.
                 auto second = m.spend({coin}, 2, kFee);
                 return prepared{second,
                                 "output " + coin.Outpoint.String() +
                                     " already spent by transaction " + firstID.String() +
                                     " in the memory pool",
                                 [&m, firstID] {
                                   auto found = m.pool().GetTransaction(firstID, true, false);
                                   EXPECT_TRUE(found.Found) << "the first spend stays";
                                 }};
               },
               nullptr, 18});
  c.push_back(
      {"output of 599 to 34 bytes is dust",
       [](HarnessMempool& m) {
         auto coin = m.take();
         // The fee is whatever leaves 2 * 599 = 1,198 for the two outputs, so that each gets 599.
         auto tx = m.spend({coin}, 2, coin.UTXOEntry->Amount() - 2 * 599);
         return prepared{tx, notStandard(tx, "transaction output 0: payment of 599 is dust")};
       },
       nullptr, 65});
  c.push_back({"output of 600 to 34 bytes is not",
               [](HarnessMempool& m) {
                 // One more for each output, 1,200 in all, and the same transaction passes.
                 auto coin = m.take();
                 return prepared{m.spend({coin}, 2, coin.UTXOEntry->Amount() - 2 * 600), ""};
               },
               nullptr});
  c.push_back({"spam: 3 extra outputs, 299,999,999 fee",
               [](HarnessMempool& m) {
                 // One input and four outputs make three extra outputs, each calling for a fee of
                 // 100,000,000, so 299,999,999 is one short. The input must not come from a
                 // coinbase, which the rule lets through.
                 auto tx = m.spend({nonCoinbase(m)}, 4, 3 * kCoin - 1);
                 return prepared{tx, "Rejected spam tx " + idText(tx) + " from mempool"};
               },
               nullptr, 101});
  c.push_back({"spam rule holds with AcceptNonStandard",
               [](HarnessMempool& m) {
                 // The setting skips the checks made on the transaction alone, but this rule is
                 // not among them: text and code are the same as in the row before.
                 auto tx = m.spend({nonCoinbase(m)}, 4, 3 * kCoin - 1);
                 return prepared{tx, "Rejected spam tx " + idText(tx) + " from mempool"};
               },
               nullptr, 101, true, [](Config& config) { config.AcceptNonStandard = true; }});
  c.push_back({"spam: 300,000,000 fee passes",
               [](HarnessMempool& m) {
                 return prepared{m.spend({nonCoinbase(m)}, 4, 3 * kCoin), ""};
               },
               nullptr});
  c.push_back({"spam: a coinbase input passes whatever the fee",
               [](HarnessMempool& m) {
                 // The fee of 100,000 is far below the 300,000,000 that three extra outputs would
                 // otherwise call for, so only the coinbase input can let this one through.
                 return prepared{m.spend({m.take()}, 4, kFee), ""};
               },
               nullptr});
  c.push_back({"orphan with allowOrphan false",
               [](HarnessMempool& m) {
                 // One orphan already waits, so "unchanged" means something.
                 auto waitingParent = m.spend({m.take()}, 1, kFee);
                 auto waiting = m.spend({HarnessMempool::outputOf(*waitingParent, 0)}, 1, kFee);
                 QEL_CHECK(m.pool().ValidateAndInsertTransaction(waiting, false, true).has_value(),
                           "orphan refused");
                 // This parent is never sent, so neither the pool nor the consensus knows the
                 // output that `tx` spends.
                 auto parent = m.spend({m.take()}, 1, kFee);
                 auto tx = m.spend({HarnessMempool::outputOf(*parent, 0)}, 1, kFee);
                 return prepared{
                     tx, "Transaction " + idText(tx) + " is an orphan, where allowOrphan = false",
                     [&m] { EXPECT_EQ(m.pool().TransactionCount(false, true), 1u); }};
               },
               nullptr, 100, false});
  c.push_back({"immature coinbase output",
               [](HarnessMempool& m) {
                 // Picks the wallet's coinbase output with the highest DAA score, the one that has
                 // had the least time to mature. Outputs to other scripts are passed over, as they
                 // are not the wallet's to spend.
                 auto utxos = m.harness().VirtualUTXOSet();
                 QEL_CHECK(utxos.has_value(), "%s", utxos.error().Message());
                 const std::pair<const DomainOutpoint, consensus::testharness::UTXOValue>* newest =
                     nullptr;
                 for (const auto& entry : *utxos) {
                   if (!entry.second.isCoinbase ||
                       !(entry.second.scriptPublicKey == m.harness().WalletScript())) {
                     continue;
                   }
                   // Strictly greater, so the first one met is kept among outputs of equal score.
                   if (!newest || entry.second.blockDAAScore > newest->second.blockDAAScore) {
                     newest = &entry;
                   }
                 }
                 QEL_CHECK(newest != nullptr, "no coinbase output");
                 OutpointAndEntry coin{
                     newest->first, consensus::utils::utxo::NewUTXOEntry(
                                        newest->second.amount, newest->second.scriptPublicKey, true,
                                        newest->second.blockDAAScore)};
                 return prepared{m.spend({coin}, 1, kFee),
                                 "one of the transaction inputs spends an immature UTXO"};
               },
               nullptr, 69});
  c.push_back({"arrives again while its orphan copy waits",
               [](HarnessMempool& m) {
                 // A chain in which b spends a and c spends b. b and c are sent first and wait as
                 // orphans until a arrives.
                 auto a = m.spend({m.take()}, 1, kFee);
                 auto b = m.spend({HarnessMempool::outputOf(*a, 0)}, 1, kFee);
                 auto cTx = m.spend({HarnessMempool::outputOf(*b, 0)}, 1, kFee);
                 auto again = std::make_shared<DomainTransaction>(cTx->Clone());
                 QEL_CHECK(m.pool().ValidateAndInsertTransaction(b, false, true).has_value(), "b");
                 QEL_CHECK(m.pool().ValidateAndInsertTransaction(cTx, false, true).has_value(),
                           "c");
                 // a unorphans b only: c spends b, not a.
                 auto fromA = m.pool().ValidateAndInsertTransaction(a, false, true);
                 // The two are a and b. c is left waiting although its parent b is now pooled,
                 // because only spenders of a itself were looked for.
                 QEL_CHECK(fromA.has_value() && fromA->size() == 2, "a");
                 const auto cID = idOf(again);
                 // Sent now, the copy finds b in the pool and is accepted. The waiting one must
                 // then go without an error, or the same ID would be in both pools.
                 return prepared{again, "", [&m, cID] {
                                   auto inPool = m.pool().GetTransaction(cID, true, false);
                                   auto asOrphan = m.pool().GetTransaction(cID, false, true);
                                   EXPECT_TRUE(inPool.Found);
                                   EXPECT_FALSE(asOrphan.Found) << "its orphan copy is dropped";
                                 }};
               },
               nullptr});

  // On the fake facade.
  c.push_back({"mass 100,000", nullptr, [](PoolFixture& f) {
                 // The largest mass allowed, with a fee that just covers it at 1 per mass.
                 return prepared{withFeeAndMass(f, 100'000, 100'000), ""};
               }});
  c.push_back({"mass 100,001", nullptr,
               [](PoolFixture& f) {
                 // The fee is well above the 100,001 that this mass would need, so the mass alone
                 // decides.
                 auto tx = withFeeAndMass(f, 200'000, 100'001);
                 return prepared{tx, notStandard(tx,
                                                 "transaction mass of 100001 is larger than max "
                                                 "allowed size of 100000")};
               },
               64});
  c.push_back({"mass 2,000 with 2,000 fee", nullptr, [](PoolFixture& f) {
                 return prepared{withFeeAndMass(f, 2000, 2000), ""};
               }});
  c.push_back({"mass 2,000 with 1,999 fee", nullptr,
               [](PoolFixture& f) {
                 // One below the 2,000 that the row before paid for the same mass.
                 auto tx = withFeeAndMass(f, 1999, 2000);
                 return prepared{tx, inputsNotStandard(tx, underFee(tx, 1999, 2000))};
               },
               66});
  c.push_back({"mass 999 with 999 fee", nullptr, [](PoolFixture& f) {
                 // Below a mass of 1,000 the fee still follows the mass: 999 is enough and is not
                 // rounded up to 1,000.
                 return prepared{withFeeAndMass(f, 999, 999), ""};
               }});
  c.push_back({"mass 999 with 998 fee", nullptr,
               [](PoolFixture& f) {
                 // One short of the 999 required, so a small mass brings no allowance either.
                 auto tx = withFeeAndMass(f, 998, 999);
                 return prepared{tx, inputsNotStandard(tx, underFee(tx, 998, 999))};
               },
               66});
  c.push_back({"signature script of 1,650 bytes", nullptr, [](PoolFixture& f) {
                 // A fee of 2,000 is twice what a mass of 1,000 needs, here and in the rows below,
                 // so that only the property under test can cause a refusal.
                 auto tx = withFeeAndMass(f, 2000, 1000);
                 tx->Inputs[0].SignatureScript.assign(1650, 0x51);
                 return prepared{tx, ""};
               }});
  c.push_back({"signature script of 1,651 bytes", nullptr,
               [](PoolFixture& f) {
                 auto tx = withFeeAndMass(f, 2000, 1000);
                 tx->Inputs[0].SignatureScript.assign(1651, 0x51);
                 return prepared{tx, notStandard(tx,
                                                 "transaction input 0: signature script size of "
                                                 "1651 bytes is larger than the maximum allowed "
                                                 "size of 1650 bytes")};
               },
               64});
  c.push_back({"pay-to-script-hash with 15 signature operations", nullptr, [](PoolFixture& f) {
                 // 15 is the highest count allowed. The coin of 1,000,000 pays 900,000 on, so the
                 // fee of 100,000 is not what decides.
                 return prepared{spendScriptHash(f, 15), ""};
               }});
  c.push_back({"pay-to-script-hash with 16 signature operations", nullptr,
               [](PoolFixture& f) {
                 // One check more than the row above, with everything else equal. The message
                 // counts inputs from 0.
                 auto tx = spendScriptHash(f, 16);
                 return prepared{tx, inputsNotStandard(tx,
                                                       "transaction input #0 has 16 signature "
                                                       "operations which is more than the "
                                                       "allowed max amount of 15")};
               },
               64});
  c.push_back({"version out of range", nullptr,
               [](PoolFixture& f) {
                 auto tx = withFeeAndMass(f, 2000, 1000);
                 // Changed before the expected text is built, since the ID in that text must be
                 // that of the transaction as it is sent.
                 tx->Version = 1;
                 return prepared{tx, notStandard(tx,
                                                 "transaction version 1 is not in the valid "
                                                 "range of 0-0")};
               },
               64});
  c.push_back({"output script version above 0", nullptr,
               [](PoolFixture& f) {
                 auto tx = withFeeAndMass(f, 2000, 1000);
                 // Only the version differs; the script bytes stay as built, so their form cannot
                 // be the cause.
                 tx->Outputs[0].ScriptPublicKey.Version = 1;
                 return prepared{tx, notStandard(tx,
                                                 "The version of the scriptPublicKey is higher "
                                                 "than the known version.")};
               },
               64});
  c.push_back(
      {"non-standard output script", nullptr,
       [](PoolFixture& f) {
         auto tx = withFeeAndMass(f, 2000, 1000);
         // The version stays as built and the bytes are replaced, the reverse of the row above.
         tx->Outputs[0].ScriptPublicKey.Script = {txscript::OpTrue};
         return prepared{tx, notStandard(tx, "transaction output 0: non-standard script form")};
       },
       64});
  c.push_back(
      {"spends a non-standard script", nullptr,
       [](PoolFixture& f) {
         // The odd script is on the coin being spent and not on an output, so it comes to light
         // only once the input's entry is filled in, and the wording is that for inputs.
         auto tx = f.tx({coinTo(f, ScriptPublicKey{{txscript::OpTrue}, 0}, 1'000'000)}, {900'000});
         return prepared{
             tx, inputsNotStandard(tx, "transaction input #0 has a non-standard script form")};
       },
       64});
  // The fee-rate order cannot hold a fee or mass of 0, whatever the
  // standardness settings.
  c.push_back({"fee 0 with AcceptNonStandard", nullptr,
               [](PoolFixture& f) {
                 // 1,000,000 goes in and comes out again. Accepting non-standard transactions does
                 // not lift the need for a fee of at least 1.
                 auto tx = withFeeAndMass(f, 0, 1000);
                 return prepared{tx, underFee(tx, 0, 1)};
               },
               66, true, [](Config& config) { config.AcceptNonStandard = true; }});
  c.push_back({"fee 0 with no minimum relay fee", nullptr,
               [](PoolFixture& f) {
                 // A relay fee of 0 would ask for nothing, so the 1 in the text is a floor that
                 // the setting cannot lower.
                 auto tx = withFeeAndMass(f, 0, 1000);
                 return prepared{tx, underFee(tx, 0, 1)};
               },
               66, true, [](Config& config) { config.MinimumRelayTransactionFee = 0; }});
  c.push_back({"mass 0", nullptr,
               [](PoolFixture& f) {
                 // The fee is 1,000 here, so the mass is the only thing left to refuse. A rate of
                 // fee per mass has no value at a mass of 0.
                 auto tx = withFeeAndMass(f, 1000, 0);
                 return prepared{tx, "transaction " + idText(tx) + " has a mass of 0"};
               },
               64, true, [](Config& config) { config.AcceptNonStandard = true; }});
  return c;
}

// Keeps the two counts apart, so that a transaction moving from one pool to the other is noticed
// although the sum would stay the same.
struct poolCounts {
  std::uint64_t pool;
  std::uint64_t orphans;
  friend bool operator==(const poolCounts&, const poolCounts&) = default;
};

// Goes by the row's code. A failing ASSERT leaves only this function, so the loop still runs the
// row's own checks and the consistency check.
void expectOutcome(const acceptanceCase& c, const prepared& p,
                   const util::errors::Result<std::vector<TxPtr>>& result, poolCounts before,
                   poolCounts after) {
  if (c.code == 0) {
    ASSERT_THAT(result, IsOk());
    ASSERT_FALSE(result->empty());
    // The transaction itself heads the list; orphans that it freed come after it.
    EXPECT_EQ(idOf(result->front()), idOf(p.tx));
    EXPECT_NE(result->front().get(), p.tx.get()) << "a copy, not the pooled object";
    return;
  }
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), p.text);
  EXPECT_NE(result.error().As<RuleError>(), nullptr);
  EXPECT_EQ(extractRejectCode(result.error()), std::pair(RejectCode(c.code), true));
  EXPECT_EQ(before, after) << "a refusal leaves both pools unchanged";
}

TEST(ValidateAndInsertTransactionTest, RefusalsAndAcceptances) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    if (c.onHarness) {
      HarnessMempool m(c.tweak);
      prepared p = c.onHarness(m);
      // Counted after the preparation, which may have sent transactions of its own, so that only
      // the send under test can make a difference.
      const poolCounts before{m.pool().TransactionCount(true, false),
                              m.pool().TransactionCount(false, true)};
      auto result = m.pool().ValidateAndInsertTransaction(p.tx, false, c.allowOrphan);
      const poolCounts after{m.pool().TransactionCount(true, false),
                             m.pool().TransactionCount(false, true)};
      expectOutcome(c, p, result, before, after);
      // Has to run while `m` is alive, since the rows' checks hold a reference to it.
      if (p.verify) p.verify();
      // The harness has a real virtual UTXO set, so its rows are also checked against that, on top
      // of the consistency check which the fake rows share.
      m.pool().InspectForTesting([&](MempoolState& state) {
        EXPECT_EQ(checkConsistency(state), "");
        auto utxos = m.harness().VirtualUTXOSet();
        ASSERT_THAT(utxos, IsOk());
        EXPECT_EQ(checkInputsResolvable(state, *utxos), "");
      });
      continue;
    }
    Config config = testConfig();
    if (c.tweak) c.tweak(config);
    PoolFixture f(config);
    prepared p = c.onFake(f);
    const poolCounts before{f.pool().transactionCount(), f.orphans().orphanTransactionCount()};
    // Fake rows call the function itself, while harness rows go through the mempool's public
    // method.
    auto result = validateAndInsertTransaction(f.state(), p.tx, false, c.allowOrphan);
    const poolCounts after{f.pool().transactionCount(), f.orphans().orphanTransactionCount()};
    expectOutcome(c, p, result, before, after);
    if (p.verify) p.verify();
    EXPECT_EQ(checkConsistency(f.state()), "");
  }
}

// An input spending a pool transaction's output gets an entry made from that
// output: its value and script, not coinbase, at the DAA score of no block.
// One naming an output past the parent's end gets none and is an orphan.
TEST(ValidateAndInsertTransactionTest, PoolParentEntries) {
  PoolFixture f;
  auto parent = f.tx({f.coin(1'000'000)}, {400'000, 500'000});
  ASSERT_THAT(validateAndInsertTransaction(f.state(), parent, false, true), IsOk());
  // Spends the second output: taking the wrong one would show as 400,000 instead of 500,000 below.
  auto child = f.tx({{idOf(parent), 1}}, {490'000});
  ASSERT_THAT(validateAndInsertTransaction(f.state(), child, false, true), IsOk());
  const auto& entry = child->Inputs[0].UTXOEntry;
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->Amount(), 500'000u);
  EXPECT_EQ(entry->ScriptPublicKey(), parent->Outputs[1].ScriptPublicKey);
  // Compares addresses, not contents: the entry has a script of its own and does not point into
  // the parent.
  EXPECT_NE(&entry->ScriptPublicKey().Script, &parent->Outputs[1].ScriptPublicKey.Script);
  EXPECT_FALSE(entry->IsCoinbase());
  EXPECT_EQ(entry->BlockDAAScore(), std::numeric_limits<std::uint64_t>::max());
  // The parent's 500,000 less the 490,000 paid on, so the fee was worked out from the entry made
  // here.
  EXPECT_EQ(child->Fee, 10'000u);

  // The parent has outputs 0 and 1 only, so index 2 gets no entry and the outpoint is reported
  // missing. The same object is sent twice: refused while orphans are not allowed, which leaves
  // nothing behind, then kept as an orphan.
  auto pastTheEnd = f.tx({{idOf(parent), 2}}, {1000});
  auto refused = validateAndInsertTransaction(f.state(), pastTheEnd, false, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(extractRejectCode(refused.error()), std::pair(RejectBadOrphan, true));
  ASSERT_THAT(validateAndInsertTransaction(f.state(), pastTheEnd, false, true), IsOk());
  EXPECT_TRUE(f.isOrphan(pastTheEnd));
  EXPECT_EQ(checkConsistency(f.state()), "");
}

// Entries handed in with the transaction are not trusted: the consensus
// would take them in place of the UTXO set.
TEST(ValidateAndInsertTransactionTest, EntriesHandedInAreReplaced) {
  PoolFixture f;
  auto tx = f.tx({f.coin(1'000'000)}, {900'000});
  // If this entry were kept, the fee would come to 50,000,000 - 900,000 = 49,100,000 instead of
  // the 100,000 checked below.
  tx->Inputs[0].UTXOEntry = consensus::utils::utxo::NewUTXOEntry(50'000'000, script(999), false, 1);
  ASSERT_THAT(validateAndInsertTransaction(f.state(), tx, false, true), IsOk());
  EXPECT_EQ(tx->Inputs[0].UTXOEntry->Amount(), 1'000'000u);
  EXPECT_EQ(tx->Fee, 100'000u);
}

// The list is what entered the pool, even when the count limit then takes
// some of it out again.
TEST(ValidateAndInsertTransactionTest, ListSurvivesTheCountLimit) {
  Config config = testConfig();
  config.MaximumTransactionCount = 1;
  PoolFixture f(config);
  auto rich = f.tx({f.coin(1'000'000)}, {900'000});
  ASSERT_THAT(validateAndInsertTransaction(f.state(), rich, false, true), IsOk());
  // Parent and orphan each pay 2,000, against 100,000 for `rich`. Once the orphan is freed the
  // pool holds three with a limit of one, and both of the cheap ones have to go, whichever is
  // taken first.
  auto parent = f.tx({f.coin(1'000'000)}, {998'000});
  auto orphan = f.tx({{idOf(parent), 0}}, {996'000});
  ASSERT_THAT(validateAndInsertTransaction(f.state(), orphan, false, true), IsOk());
  auto accepted = validateAndInsertTransaction(f.state(), parent, false, true);
  ASSERT_THAT(accepted, IsOk());
  // Both are listed although neither is in the pool any more, because the list is built before the
  // limit is applied.
  ASSERT_EQ(accepted->size(), 2u);
  EXPECT_EQ(idOf(accepted->at(0)), idOf(parent));
  EXPECT_EQ(idOf(accepted->at(1)), idOf(orphan));
  EXPECT_FALSE(f.inPool(parent)) << "evicted by the limit, with its child";
  EXPECT_FALSE(f.inPool(orphan));
  EXPECT_TRUE(f.inPool(rich));
  EXPECT_EQ(checkConsistency(f.state()), "");
}

// A kept orphan, or one the orphan pool drops because it takes none, gives
// an empty list and no error.
TEST(ValidateAndInsertTransactionTest, OrphansGiveAnEmptyList) {
  // Room for 50 orphans, then for none. The orphan is sent with high priority, and even so it is
  // not kept at a limit of 0.
  for (std::uint64_t limit : {50u, 0u}) {
    SCOPED_TRACE(limit);
    Config config = testConfig();
    config.MaximumOrphanTransactionCount = limit;
    PoolFixture f(config);
    // Built but never sent, so its output stays unknown and the child can only be an orphan.
    auto parent = f.tx({f.coin(1'000'000)}, {900'000});
    auto orphan = f.tx({{idOf(parent), 0}}, {800'000});
    auto result = validateAndInsertTransaction(f.state(), orphan, true, true);
    ASSERT_THAT(result, IsOk());
    EXPECT_TRUE(result->empty());
    EXPECT_EQ(f.isOrphan(orphan), limit != 0);
  }
}

}  // namespace
}  // namespace domain::miningmanager::mempool
