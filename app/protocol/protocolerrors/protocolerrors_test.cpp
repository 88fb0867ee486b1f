/*
 * Checks how protocol errors are built, found again and made from rule errors. The first test runs
 * a table over the constructors and compares text, ban flag and cause; the second finds a sentinel
 * under several wraps; the third covers the conversion of rule errors, for bare errors and for
 * results. Throughout, Is and As search down the chain of causes, so a caller can add context
 * without hiding the ban flag.
 */
#include "app/protocol/protocolerrors/protocolerrors.h"

#include <gtest/gtest.h>

#include "domain/consensus/ruleerrors/ruleerrors.h"

namespace app::protocol::protocolerrors {
namespace {

using util::errors::Error;

TEST(ProtocolErrorTest, ConstructorsTextAndBanFlag) {
  Error base = Error::New("bad thing");
  struct Case {
    const char* name;
    Error err;
    bool wantBan;
    const char* wantText;
  };
  const Case cases[] = {
      {"New", New(false, "timeout expired"), false, "timeout expired"},
      {"Errorf", Errorf(true, "peer sent %d hashes for '%s'", 3, "x"), true,
       "peer sent 3 hashes for 'x'"},
      {"Wrap", Wrap(true, base, "while reading"), true, "while reading: bad thing"},
      {"Wrapf", Wrapf(false, base, "block %d", 7), false, "block 7: bad thing"},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, since the checks below share the same lines for each
    // row.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Message(), c.wantText);
    const ProtocolError* pe = c.err.As<ProtocolError>();
    // Guards the dereferences below; a failure here leaves the whole test, so later rows don't
    // run.
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->ShouldBan, c.wantBan);
    EXPECT_EQ(pe->Error(), c.wantText);
    // The node wraps its cause, which reads the same.
    ASSERT_NE(c.err.Cause(), nullptr);
    EXPECT_TRUE(c.err.Cause()->SameAs(pe->Cause));
    EXPECT_EQ(c.err.Cause()->Message(), c.wantText);
  }
  // These pick rows by position (2 is Wrap over base, 0 is New), so reordering the table breaks
  // them.
  EXPECT_TRUE(cases[2].err.Is(base));
  EXPECT_FALSE(cases[0].err.Is(base));
}

TEST(ProtocolErrorTest, SentinelFoundThroughWrapping) {
  static const Error sentinel = FromCause(false, Error::New("route capacity has been reached"));
  Error routed = sentinel.Wrap("route 'x' reached capacity of 200");
  Error twice = routed.Wrap("flow").Wrap("peer");
  EXPECT_TRUE(twice.Is(sentinel));
  // The outermost context comes first, and the sentinel's own layer adds no text to that of its
  // cause.
  EXPECT_EQ(twice.Message(),
            "peer: flow: route 'x' reached capacity of 200: "
            "route capacity has been reached");
  const ProtocolError* pe = twice.As<ProtocolError>();
  ASSERT_NE(pe, nullptr);
  EXPECT_FALSE(pe->ShouldBan);
}

TEST(ProtocolErrorTest, ConvertToBanningProtocolErrorIfRuleError) {
  namespace re = domain::consensus::ruleerrors;

  // No rule error in the chain: the very same error comes back.
  Error plain = Error::New("database closed").Wrap("failed");
  Error same = ConvertToBanningProtocolErrorIfRuleError(plain, "block %s", "abc");
  EXPECT_TRUE(same.SameAs(plain));
  EXPECT_EQ(same.As<ProtocolError>(), nullptr);

  // A non-banning protocol error without a rule error also passes unchanged.
  Error nonBanning = New(false, "timeout expired");
  // Holding a protocol error is not enough to get banned: the flag stays false and the context "x"
  // is dropped.
  EXPECT_TRUE(ConvertToBanningProtocolErrorIfRuleError(nonBanning, "x").SameAs(nonBanning));

  // A rule error wrapped twice becomes a banning protocol error that still
  // reaches the rule error.
  Error rule = re::ErrInvalidPoW().Wrap("block has invalid proof of work").Wrap("validating");
  Error banning = ConvertToBanningProtocolErrorIfRuleError(rule, "invalid block %s", "ff");
  const ProtocolError* pe = banning.As<ProtocolError>();
  ASSERT_NE(pe, nullptr);
  EXPECT_TRUE(pe->ShouldBan);
  EXPECT_TRUE(banning.Is(re::ErrInvalidPoW()));
  // The cause is the whole wrapped chain, not just the rule error at its bottom, so both contexts
  // stay in the message.
  EXPECT_TRUE(pe->Cause.Is(rule));
  EXPECT_EQ(banning.Message(),
            "invalid block ff: validating: block has invalid proof of work: ErrInvalidPoW");

  // Results: success stays success, an error converts as above.
  EXPECT_TRUE(ConvertToBanningProtocolErrorIfRuleError(util::errors::Ok(), "x").has_value());
  // The same failing rule error, now carried by a Result, which goes through the conversion for
  // results.
  util::errors::Result<void> failed = rule;
  auto converted = ConvertToBanningProtocolErrorIfRuleError(failed, "x");
  ASSERT_FALSE(converted.has_value());
  ASSERT_NE(converted.error().As<ProtocolError>(), nullptr);
  EXPECT_TRUE(converted.error().As<ProtocolError>()->ShouldBan);
}

}  // namespace
}  // namespace app::protocol::protocolerrors
