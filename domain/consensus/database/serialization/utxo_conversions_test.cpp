/*
 * Round-trip tests for the UTXO conversions: each builds a value, converts it to its message and
 * back, and compares the two. Most then alter the message, or build a bad one, to pin down the
 * exact error text or the rule for duplicates. One test looks at the stored form itself, because
 * equal diffs must give equal bytes. The two helpers below supply hashes and entries that differ
 * by one number, so a mixed-up value shows.
 */
#include <gtest/gtest.h>

#include "domain/consensus/database/serialization/utxo.h"
#include "domain/consensus/utils/multiset/multiset.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "util/testutil/result_matchers.h"

namespace domain::consensus::database::serialization {
namespace {

DomainHash h(std::uint8_t b) { return DomainHash(model::externalapi::HashArray{b}); }

// The coinbase flag follows the parity of the amount, so entry(4) is coinbase and entry(5) is not;
// tests using both carry each flag value through the conversion.
UTXOEntryPtr entry(std::uint64_t amount) {
  return utils::utxo::NewUTXOEntry(amount, ScriptPublicKey{{0xac}, 1}, amount % 2 == 0, 77);
}

TEST(UTXOConversionsTest, EntryRoundTripAndVersionRefusal) {
  auto e = entry(100);
  auto back = DBUTXOEntryToUTXOEntry(UTXOEntryToDBUTXOEntry(*e));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE((*back)->Equal(*e));
  auto db = UTXOEntryToDBUTXOEntry(*e);
  // 0x10000 is 65536, one above the largest uint16, so this is the smallest version that must be
  // refused.
  db.mutable_scriptpublickey()->set_version(0x10000);
  EXPECT_EQ(DBUTXOEntryToUTXOEntry(db).error().Message(),
            "The version on ScriptPublicKey is bigger then uint16.");
}

TEST(UTXOConversionsTest, DiffRoundTripAndLaterDuplicateWins) {
  utils::utxo::UTXOMap add{{DomainOutpoint{DomainTransactionID(h(1)), 0}, entry(1)},
                           {DomainOutpoint{DomainTransactionID(h(2)), 5}, entry(2)}};
  utils::utxo::UTXOMap remove{{DomainOutpoint{DomainTransactionID(h(3)), 1}, entry(3)}};
  auto diff = *utils::utxo::NewUTXODiffFromCollections(utils::utxo::NewUTXOCollection(add),
                                                       utils::utxo::NewUTXOCollection(remove));
  auto db = UTXODiffToDBUTXODiff(*diff);
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(db->toadd_size(), 2);
  EXPECT_EQ(db->toremove_size(), 1);
  auto back = DBUTXODiffToUTXODiff(*db);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)->ToAdd().Len(), 2);
  // Looking the entry up by its full outpoint checks that both the transaction ID and the index
  // survived.
  EXPECT_TRUE(
      (*back)->ToRemove().Get(DomainOutpoint{DomainTransactionID(h(3)), 1})->Equal(*entry(3)));

  // The same outpoint twice in toAdd: the later item stands.
  auto* dup = db->add_toadd();
  *dup->mutable_outpoint() =
      DomainOutpointToDbOutpoint(DomainOutpoint{DomainTransactionID(h(1)), 0});
  *dup->mutable_utxoentry() = UTXOEntryToDBUTXOEntry(*entry(9));
  auto withDup = DBUTXODiffToUTXODiff(*db);
  ASSERT_TRUE(withDup.has_value());
  // Three items are stored for two distinct outpoints, so the length stays 2 and the amount for
  // the repeated one changes from 1 to 9.
  EXPECT_EQ((*withDup)->ToAdd().Len(), 2);
  EXPECT_EQ((*withDup)->ToAdd().Get(DomainOutpoint{DomainTransactionID(h(1)), 0})->Amount(), 9u);
}

// Hash maps iterate in an order of their own, different between maps and
// runs; a stored diff must not depend on it.
TEST(UTXOConversionsTest, EqualDiffsAreStoredAsEqualBytesInOutpointOrder) {
  std::vector<DomainOutpoint> outpoints;
  for (std::uint8_t i = 0; i < 200; i++) {
    // Seven transaction IDs are shared by 200 outpoints, so the index has to settle many
    // comparisons. For example, i = 0 and i = 7 have the same ID with indexes 0 and 917. The
    // indexes all differ, so no outpoint repeats.
    outpoints.push_back(DomainOutpoint{DomainTransactionID(h(static_cast<std::uint8_t>(i % 7))),
                                       static_cast<std::uint32_t>(i) * 131u});
  }
  auto bytesOf = [&](bool reversed) {
    utils::utxo::UTXOMap add;
    // Different capacities and opposite insertion orders are meant to make the two maps iterate
    // differently while holding the same content.
    add.reserve(reversed ? 1000 : 10);
    for (std::size_t n = 0; n < outpoints.size(); n++) {
      const auto& o = reversed ? outpoints[outpoints.size() - 1 - n] : outpoints[n];
      // The amount is taken from the outpoint, not from n, so both maps pair each outpoint with an
      // equal entry.
      add.emplace(o, entry(o.Index));
    }
    auto diff = *utils::utxo::NewUTXODiffFromCollections(
        utils::utxo::NewUTXOCollection(std::move(add)),
        utils::utxo::NewUTXOCollection(utils::utxo::UTXOMap{}));
    auto db = UTXODiffToDBUTXODiff(*diff);
    EXPECT_TRUE(db.has_value());
    return db->SerializeAsString();
  };
  // Equal bytes show only that the order is repeatable; the part below checks that it is outpoint
  // order.
  EXPECT_EQ(bytesOf(false), bytesOf(true));

  utils::utxo::UTXOMap add;
  for (const auto& o : outpoints) add.emplace(o, entry(o.Index));
  auto diff = *utils::utxo::NewUTXODiffFromCollections(
      utils::utxo::NewUTXOCollection(std::move(add)),
      utils::utxo::NewUTXOCollection(utils::utxo::UTXOMap{}));
  auto db = *UTXODiffToDBUTXODiff(*diff);
  // An assertion, so that the loop is not run over a list of the wrong length.
  ASSERT_EQ(db.toadd_size(), 200);
  for (int i = 1; i < db.toadd_size(); i++) {
    auto previous = *DbOutpointToDomainOutpoint(db.toadd(i - 1).outpoint());
    auto current = *DbOutpointToDomainOutpoint(db.toadd(i).outpoint());
    // Strictly less, so a repeated outpoint would fail as well as a misplaced one.
    EXPECT_LT(previous, current);
  }
}

TEST(UTXOConversionsTest, MultisetRoundTripAndRefusal) {
  auto set = utils::multiset::New();
  std::vector<std::uint8_t> element{1, 2, 3};
  set->Add(element);
  auto back = DBMultisetToMultiset(MultisetToDBMultiset(*set));
  ASSERT_TRUE(back.has_value());
  // The sets are compared through their hashes, which stand for the content.
  EXPECT_EQ((*back)->Hash(), set->Hash());
  pb::DbMultiset bad;
  // One byte short of the expected length, the nearest size that is too small.
  bad.set_multiset(std::string(383, '\0'));
  EXPECT_THAT(
      DBMultisetToMultiset(bad),
      util::testutil::ErrorText("mutliset bytes expected to be in length of 384 but got 383"));
}

TEST(UTXOConversionsTest, AcceptanceDataPutsEntriesBackIntoInputs) {
  auto accepted = std::make_shared<model::externalapi::TransactionAcceptanceData>();
  accepted->Transaction = std::make_shared<model::externalapi::DomainTransaction>();
  accepted->Transaction->Inputs.resize(2);
  accepted->Transaction->Outputs = {{1, {{0xac}, 0}}};
  accepted->Fee = 10;
  accepted->IsAccepted = true;
  accepted->TransactionInputUTXOEntries = {entry(4), entry(5)};
  auto rejected = std::make_shared<model::externalapi::TransactionAcceptanceData>();
  rejected->Transaction = std::make_shared<model::externalapi::DomainTransaction>();
  // One input and no stored entries: the case of fewer entries than inputs, which must be
  // accepted.
  rejected->Transaction->Inputs.resize(1);
  auto block = std::make_shared<model::externalapi::BlockAcceptanceData>();
  block->BlockHash = h(7);
  block->TransactionAcceptanceData = {accepted, rejected};
  AcceptanceData data{block};

  auto db = DomainAcceptanceDataToDbAcceptanceData(data);
  auto back = DbAcceptanceDataToDomainAcceptanceData(db);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_TRUE(model::externalapi::AcceptanceDataEqual(*back, data));
  const auto& txBack = *(*back)[0]->TransactionAcceptanceData[0];
  // The inputs in `data` were never given entries, so these can only come from the decoder.
  // Amounts 4 and 5 differ, so swapped positions would fail.
  EXPECT_TRUE(txBack.Transaction->Inputs[0].UTXOEntry->Equal(*entry(4)));
  EXPECT_TRUE(txBack.Transaction->Inputs[1].UTXOEntry->Equal(*entry(5)));
  // With no stored entry for it, the input's pointer stays null.
  EXPECT_EQ((*back)[0]->TransactionAcceptanceData[1]->Transaction->Inputs[0].UTXOEntry, nullptr);

  // More stored entries than inputs is refused, never read past the inputs.
  *db.mutable_blockacceptancedata(0)
       ->mutable_transactionacceptancedata(1)
       ->add_transactioninpututxoentries() = UTXOEntryToDBUTXOEntry(*entry(1));
  *db.mutable_blockacceptancedata(0)
       ->mutable_transactionacceptancedata(1)
       ->add_transactioninpututxoentries() = UTXOEntryToDBUTXOEntry(*entry(1));
  // Two entries were added to the rejected transaction, which has one input. A single one would
  // have passed, since the check refuses only a count above the number of inputs.
  EXPECT_EQ(DbAcceptanceDataToDomainAcceptanceData(db).error().Message(),
            "stored transaction acceptance data has 2 UTXO entries for 1 inputs");
}

}  // namespace
}  // namespace domain::consensus::database::serialization
