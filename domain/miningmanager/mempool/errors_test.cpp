#include "domain/miningmanager/mempool/errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "util/testutil/result_matchers.h"

namespace domain::miningmanager::mempool {
namespace {

namespace errors = util::errors;
namespace ruleerrors = consensus::ruleerrors;
using util::testutil::ErrorIs;
using util::testutil::ErrorText;

TEST(RejectCodeTest, NamesAndUnknownCodes) {
  struct tc {
    std::uint8_t code;
    const char* text;
  };
  const tc cases[] = {
      {1, "REJECT_MALFORMED"},
      {16, "REJECT_INVALID"},
      {17, "REJECT_OBSOLETE"},
      {18, "REJECT_DUPLICATE"},
      {19, "REJECT_NOT_REQUESTED"},
      {64, "REJECT_NON_STANDARD"},
      {65, "REJECT_DUST"},
      {66, "REJECT_INSUFFICIENT_FEE"},
      {67, "REJECT_FINALITY"},
      {68, "REJECT_DIFFICULTY"},
      {69, "REJECT_IMMATURE_SPEND"},
      {100, "REJECT_BAD_ORPHAN"},
      {101, "Unknown RejectCode (101)"},
      {2, "Unknown RejectCode (2)"},
      {0, "Unknown RejectCode (0)"},
      {255, "Unknown RejectCode (255)"},
  };
  for (const auto& c : cases) EXPECT_EQ(RejectCode(c.code).String(), c.text) << int(c.code);
}

TEST(RuleErrorTest, TextsAndExtractedCodes) {
  const errors::Error consensusRule = ruleerrors::ErrScriptValidation().Wrap("bad input");
  const errors::Error internal = errors::Error::New("database closed");
  struct tc {
    const char* name;
    errors::Error err;
    std::string text;
    std::uint8_t code;
    bool found;
  };
  const tc cases[] = {
      {"own refusal", transactionRuleError(RejectNonstandard, "too big"), "too big", 64, true},
      {"own refusal, wrapped", transactionRuleError(RejectDust, "dust").Wrap("outer"),
       "outer: dust", 65, true},
      {"consensus rule error", NewRuleError(consensusRule), "bad input: ErrScriptValidation", 16,
       false},
      {"empty", NewRuleError(std::nullopt), "<nil>", 16, false},
      {"not a refusal", internal, "database closed", 16, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Message(), c.text);
    auto [code, found] = extractRejectCode(c.err);
    EXPECT_EQ(code.Value(), c.code);
    EXPECT_EQ(found, c.found);
  }
  // The RuleError's cause is what it wraps.
  EXPECT_THAT(NewRuleError(consensusRule), ErrorIs(ruleerrors::ErrScriptValidation()));
}

TEST(RuleErrorTest, ConsensusValidationErrorsAreMapped) {
  // Immature spend: the consensus error is dropped for the mempool's own.
  errors::Error immature =
      mapConsensusTransactionError(ruleerrors::ErrImmatureSpend().Wrap("input 0"));
  EXPECT_THAT(immature, ErrorText("one of the transaction inputs spends an immature UTXO"));
  EXPECT_FALSE(immature.Is(ruleerrors::ErrImmatureSpend()));
  EXPECT_EQ(extractRejectCode(immature), std::pair(RejectImmatureSpend, true));

  // Another rule error: wrapped, no code.
  errors::Error rule = mapConsensusTransactionError(ruleerrors::ErrSpendTooHigh());
  ASSERT_NE(rule.As<RuleError>(), nullptr);
  EXPECT_THAT(rule, ErrorText("ErrSpendTooHigh"));
  EXPECT_EQ(extractRejectCode(rule), std::pair(RejectInvalid, false));

  // Anything else passes unchanged.
  errors::Error internal = errors::Error::New("disk full");
  errors::Error mapped = mapConsensusTransactionError(internal);
  EXPECT_TRUE(mapped.SameAs(internal));
  EXPECT_EQ(mapped.As<RuleError>(), nullptr);
}

}  // namespace
}  // namespace domain::miningmanager::mempool
