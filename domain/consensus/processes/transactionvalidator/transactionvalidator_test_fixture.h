/*
 * Builds small transactions and compares a validator's answer with an expected error down to its
 * text. A test takes a transaction from nativeTx or coinbaseTx, edits it, passes it to validator_
 * and hands the result to expectResult together with ok() or fails(). Tests that depend on a
 * block's DAA score commit it with stageDAAScore first, and the validator then reads it through
 * the store they share. Validators made within one test differ in their configuration but use the
 * same database, store and signature caches.
 */
#pragma once

// The shared set-up of the transaction validator's tests: a validator over
// a real temporary database whose DAA blocks store holds the points of
// view, and the expectation helpers of the case tables.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "domain/consensus/database/database.h"
#include "domain/consensus/datastructures/daablocksstore/daablocksstore.h"
#include "domain/consensus/processes/transactionvalidator/transactionvalidator.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "domain/consensus/utils/consensushashing/sighash.h"
#include "domain/consensus/utils/subnetworks/subnetworks.h"
#include "domain/consensus/utils/txscript/opcode.h"
#include "domain/consensus/utils/txscript/scriptbuilder.h"
#include "domain/consensus/utils/txscript/testutil.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "infrastructure/db/database/testfixtures/testfixtures.h"
#include "util/staging/staging.h"

namespace domain::consensus::processes::transactionvalidator::testhelpers {

namespace ext = model::externalapi;
namespace kv = infrastructure::db::database;
namespace rules = domain::consensus::ruleerrors;
namespace subnetworks = utils::subnetworks;
namespace txscript = utils::txscript;
using ext::DomainTransaction;
using model::DomainHash;
using model::StagingArea;
using util::errors::Error;
using util::errors::Result;

// Sets the first byte and leaves the others zero, so different arguments give different hashes.
inline DomainHash H(std::uint8_t b) { return DomainHash(ext::HashArray{b}); }

inline ext::DomainOutpoint outpoint(std::uint8_t b, std::uint32_t index = 0) {
  return {ext::DomainTransactionID(H(b)), index};
}

inline const ext::ScriptPublicKey kTrueScript{{txscript::OpTrue}, 0};

// What a case expects: success, or the rule error and its full text; with
// a suffix, the text begins with `text` and ends with `suffix` (the middle is
// the script engine's own error).
struct expected {
  // Points at the error given to fails(), which must outlive this object; a temporary would leave
  // it dangling.
  const Error* rule = nullptr;  // nullptr: success
  std::string text;
  std::string suffix;
};

inline expected ok() { return {}; }
inline expected fails(const Error& rule, std::string text, std::string suffix = "") {
  return {&rule, std::move(text), std::move(suffix)};
}

inline void expectResult(const Result<void>& r, const expected& want, const std::string& name) {
  if (want.rule == nullptr) {
    // GoogleTest evaluates the streamed message just on failure, so error() is not called on a
    // successful result.
    EXPECT_TRUE(r.has_value()) << name << ": " << r.error().Message();
    return;
  }
  // Leaves this helper but not the calling test, so a loop over cases goes on with the next one.
  ASSERT_FALSE(r.has_value()) << name;
  EXPECT_TRUE(r.error().Is(*want.rule)) << name << ": " << r.error().Message();
  EXPECT_NE(r.error().As<rules::RuleError>(), nullptr) << name;
  const std::string& got = r.error().Message();
  if (want.suffix.empty()) {
    EXPECT_EQ(got, want.text) << name;
    return;
  }
  // Searching backwards from position 0 can match at the start alone, which makes this a prefix
  // test.
  EXPECT_EQ(got.rfind(want.text, 0), 0u) << name << ": " << got;
  // Guards the subtraction below, which is unsigned and would wrap on a shorter text.
  ASSERT_GE(got.size(), want.suffix.size()) << name << ": " << got;
  EXPECT_EQ(got.substr(got.size() - want.suffix.size()), want.suffix) << name;
}

// The case tables test both sides of these limits, such as payloads of 204 and 205 bytes and
// scripts of 150 and 151, so a change here must be matched there.
inline Config testConfig() {
  Config c;
  c.BlockCoinbaseMaturity = 100;
  c.EnableNonNativeSubnetworks = false;
  c.MaxCoinbasePayloadLength = 204;
  c.GHOSTDAGK = 18;
  c.CoinbasePayloadScriptPublicKeyMaxLength = 150;
  return c;
}

class TransactionValidatorTest : public ::testing::Test {
 protected:
  // The body runs after the member initializers below, so the database, store and caches already
  // exist.
  TransactionValidatorTest() { validator_ = makeValidator(testConfig()); }

  std::unique_ptr<model::TransactionValidator> makeValidator(const Config& config) {
    return New(config, db_, daaStore_, sigCache_, sigCacheECDSA_,
               util::txmass::NewCalculator(1, 10, 1000));
  }

  // Commits the DAA score of a point-of-view block to the database.
  void stageDAAScore(const DomainHash& hash, std::uint64_t score) {
    StagingArea area;
    daaStore_->StageDAAScore(area, hash, score);
    // Committing makes the score visible to staging areas opened later, not just to this one.
    auto r = util::staging::CommitAllChanges(*db_, area);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }

  // Members are built in the order declared and destroyed in reverse: the database needs t_ and
  // the store needs prefix_, so keep this order.
  kv::testfixtures::TempLevelDB t_;
  std::shared_ptr<model::DBManager> db_ = database::New(t_.db);
  std::shared_ptr<const model::DBBucket> prefix_ =
      database::MakeBucket(std::vector<std::uint8_t>{0x00});
  std::shared_ptr<model::DAABlocksStore> daaStore_ =
      datastructures::daablocksstore::New(*prefix_, 10, 10, false);
  std::shared_ptr<txscript::SigCache> sigCache_ = txscript::NewSigCache(100);
  std::shared_ptr<txscript::SigCacheECDSA> sigCacheECDSA_ = txscript::NewSigCacheECDSA(100);
  std::unique_ptr<model::TransactionValidator> validator_;
};

// ---------------------------------------------------------------------------
// In isolation.

inline DomainTransaction nativeTx() {
  DomainTransaction tx;
  ext::DomainTransactionInput in;
  in.PreviousOutpoint = outpoint(1);
  tx.Inputs.push_back(in);
  tx.Outputs.push_back({1, kTrueScript});
  return tx;
}

inline DomainTransaction coinbaseTx() {
  DomainTransaction tx;
  tx.SubnetworkID = subnetworks::SubnetworkIDCoinbase;
  tx.Outputs.push_back({1, kTrueScript});
  // Zero bytes are enough for the checks in isolation, which accept this payload as it stands.
  tx.Payload.assign(19, 0);
  return tx;
}

inline std::vector<ext::DomainTransactionOutput> outputsOf(std::vector<std::uint64_t> values) {
  std::vector<ext::DomainTransactionOutput> outs;
  for (auto v : values) outs.push_back({v, kTrueScript});
  return outs;
}

}  // namespace domain::consensus::processes::transactionvalidator::testhelpers
