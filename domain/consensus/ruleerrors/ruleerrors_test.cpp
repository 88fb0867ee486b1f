/*
 * Checks the identity, text and lookup of rule errors, from the bare named ones to those that
 * carry data. The tests build an error, usually wrap it, then read it back three ways: Message for
 * the full text, Is for identity, and As for the typed detail inside the chain. The errors with
 * data must answer As both for their own type and for RuleError, so callers can ask the general
 * question or the specific one.
 */
#include "domain/consensus/ruleerrors/ruleerrors.h"

#include <gtest/gtest.h>

#include <set>

namespace domain::consensus::ruleerrors {
namespace {

using model::externalapi::DomainHash;
using model::externalapi::DomainOutpoint;
using model::externalapi::DomainTransaction;
using model::externalapi::DomainTransactionID;
using model::externalapi::HashArray;
using util::errors::Error;

DomainHash filledHash(std::uint8_t value) {
  HashArray a;
  a.fill(value);
  return DomainHash(a);
}

TEST(RuleErrorsTest, NamedRuleErrorsAreDistinctAndReadAsTheirNames) {
  struct Named {
    const char* name;
    const Error& err;
  };
// Each name expands to its own text and a call of it, so ErrTimeTooOld becomes {"ErrTimeTooOld",
// ErrTimeTooOld()} and the expected text cannot drift from the function's name.
#define QEL_NAMED(name) {#name, name()},
  const Named all[] = {QEL_RULE_ERROR_NAMES(QEL_NAMED)};
#undef QEL_NAMED
  // A name added to or removed from the list must change this count too.
  EXPECT_EQ(std::size(all), 80u);
  std::set<std::string> texts;
  for (const auto& n : all) {
    SCOPED_TRACE(n.name);
    EXPECT_EQ(n.err.Message(), n.name);
    ASSERT_NE(n.err.As<RuleError>(), nullptr);
    EXPECT_EQ(n.err.As<RuleError>()->Message(), n.name);
    EXPECT_EQ(n.err.Cause(), nullptr);
    texts.insert(n.err.Message());
  }
  // The set drops duplicates, so equal sizes prove that no two names share a text.
  EXPECT_EQ(texts.size(), std::size(all));
  EXPECT_EQ(ErrTimeTooOld().Message(), "ErrTimeTooOld");
  EXPECT_TRUE(ErrTimeTooOld().SameAs(ErrTimeTooOld()));  // made once
}

TEST(RuleErrorsTest, LookupThroughWrapChain) {
  Error wrapped = ErrInvalidPoW()
                      .Wrap("block has invalid proof of work")
                      .Wrapf("failed to process block %s", "aa");
  // The wrap added last reads first, and the rule error's own text closes the line.
  EXPECT_EQ(wrapped.Message(),
            "failed to process block aa: block has invalid proof of work: "
            "ErrInvalidPoW");
  EXPECT_TRUE(wrapped.Is(ErrInvalidPoW()));
  EXPECT_FALSE(wrapped.Is(ErrBadMerkleRoot()));
  ASSERT_NE(wrapped.As<RuleError>(), nullptr);
  EXPECT_EQ(wrapped.As<RuleError>()->Message(), "ErrInvalidPoW");

  // An internal failure is no rule error.
  EXPECT_EQ(Error::New("database is closed").Wrap("context").As<RuleError>(), nullptr);

  // The same name with an inner error is a different rule error.
  Error inner = Error::New("inner");
  // The detail is a RuleError with the same name, but the error is built separately and has a
  // cause. Is must therefore say no while As still finds the detail: matching goes by more than
  // the name.
  Error sameNameWithInner = Error::WithDetail(
      "ErrInvalidPoW: inner", std::make_shared<const RuleError>("ErrInvalidPoW"), &inner);
  EXPECT_FALSE(sameNameWithInner.Is(ErrInvalidPoW()));
  EXPECT_NE(sameNameWithInner.As<RuleError>(), nullptr);
}

TEST(RuleErrorsTest, MissingParents) {
  DomainHash a = filledHash(0x0a);
  DomainHash b = filledHash(0xb0);
  Error err = NewErrMissingParents({a, b}).Wrap("failed to insert block");
  EXPECT_EQ(err.Message(),
            "failed to insert block: ErrMissingParents: missing the following "
            "parent hashes: [" +
                a.String() + " " + b.String() + "]");
  ASSERT_NE(err.As<RuleError>(), nullptr);
  EXPECT_EQ(err.As<RuleError>()->Message(), "ErrMissingParents");
  const auto* missing = err.As<ErrMissingParents>();
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->MissingParentHashes, (std::vector<DomainHash>{a, b}));
  // As matches the exact detail type, so another rule error with data is not found here.
  EXPECT_EQ(err.As<ErrMissingTxOut>(), nullptr);
  // Where it was made is this file, for %+v.
  EXPECT_NE(err.Verbose().find("ruleerrors_test.cpp"), std::string::npos);
}

TEST(RuleErrorsTest, MissingTxOut) {
  // An empty list still prints its brackets.
  EXPECT_EQ(NewErrMissingTxOut({}).Message(),
            "ErrMissingTxOut: missing the following outpoint: []");

  DomainOutpoint o1{DomainTransactionID(filledHash(0x01)), 3};
  DomainOutpoint o2{DomainTransactionID(filledHash(0x02)), 0};
  Error err = NewErrMissingTxOut({o1, o2}).Wrap("tx rejected");
  EXPECT_EQ(err.Message(), "tx rejected: ErrMissingTxOut: missing the following outpoint: [" +
                               o1.String() + " " + o2.String() + "]");
  const auto* missing = err.As<ErrMissingTxOut>();
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->MissingOutpoints, (std::vector<DomainOutpoint>{o1, o2}));
  EXPECT_NE(err.As<RuleError>(), nullptr);
}

TEST(RuleErrorsTest, InvalidTransactionsInNewBlock) {
  auto tx1 = std::make_shared<DomainTransaction>();
  // The ID is set by hand, so the expected message can be built from the filled hash.
  tx1->ID.Set(DomainTransactionID(filledHash(0x11)));
  auto tx2 = std::make_shared<DomainTransaction>();
  tx2->ID.Set(DomainTransactionID(filledHash(0x22)));
  Error err = NewErrInvalidTransactionsInNewBlock(
      {{tx1, ErrImmatureSpend()}, {tx2, ErrSpendTooHigh().Wrap("spends 5")}});
  EXPECT_EQ(err.Message(), "ErrInvalidTransactionsInNewBlock: [(" + filledHash(0x11).String() +
                               ": ErrImmatureSpend) (" + filledHash(0x22).String() +
                               ": spends 5: ErrSpendTooHigh)]");
  const auto* invalid = err.As<ErrInvalidTransactionsInNewBlock>();
  ASSERT_NE(invalid, nullptr);
  ASSERT_EQ(invalid->InvalidTransactions.size(), 2u);
  // Compares shared pointers: the error must hold the very transaction it was given.
  EXPECT_EQ(invalid->InvalidTransactions[0].Transaction, tx1);
  // The wrap "spends 5" stays in the entry's text and does not hide the rule error beneath it.
  EXPECT_TRUE(invalid->InvalidTransactions[1].Error.Is(ErrSpendTooHigh()));
}

}  // namespace
}  // namespace domain::consensus::ruleerrors
