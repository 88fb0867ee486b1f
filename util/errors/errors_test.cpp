/*
 * Exercises errors and results: chains of wrapped errors, the source place each one records, the
 * propagation macros, the fatal misuse of a result, and its copies, moves and assignments. Small
 * helpers feed the cases: one shared error to be found by identity, one typed detail to be found
 * by type, and functions that hand a failure from parsePositive up through the macros. The live
 * count in counted is static, so the test using it has to bring it back to zero.
 */
#include "util/errors/errors.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

namespace util::errors {
namespace {

// The payload that As must recover by type; the flag shows that the stored object itself came
// back.
struct BanDetail : ErrorDetail {
  explicit BanDetail(bool b) : ban(b) {}
  bool ban;
};

// The static local is built once, so each call hands back the same error; a fresh one per call
// would fail the identity checks.
const Error& sentinel() {
  static const Error e = Error::New("not found");
  return e;
}

// Both returns convert implicitly to the result: zero and negatives become the error, 1 and up the
// value.
Result<int> parsePositive(int v) {
  if (v <= 0) return Error::Newf("value %d is not positive", v);
  return v;
}

// On failure the macro returns before x is used, passing the error on with its text unchanged.
Result<int> doubled(int v) {
  QEL_ASSIGN_OR_RETURN(int x, parsePositive(v));
  return 2 * x;
}

// Drops the number and keeps only success or failure; a failure gains the formatted prefix.
Result<void> wrapped(int v) {
  QEL_RETURN_IF_ERROR_WRAPF(parsePositive(v), "failed to process %s", "block");
  return Ok();
}

TEST(ErrorTest, WrapReadsOutermostFirst) {
  Error inner = Error::New("inner");
  Error outer = inner.Wrap("middle").Wrap("outer");
  EXPECT_EQ(outer.Message(), "outer: middle: inner");
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Message(), "middle: inner");
}

TEST(ErrorTest, SentinelFoundByIdentityThroughChainNotByText) {
  Error wrapped = sentinel().Wrap("key abc not found");
  EXPECT_TRUE(wrapped.Is(sentinel()));
  // The sentinel is two links down here: first the wrapped error, then its own cause.
  EXPECT_TRUE(Error::WithCause("lookup failed", wrapped).Is(sentinel()));
  // Same text, different value: not the sentinel.
  EXPECT_FALSE(Error::New("not found").Is(sentinel()));
}

TEST(ErrorTest, TypedDetailFoundThroughChain) {
  Error base = Error::WithDetail("peer misbehaved", std::make_shared<BanDetail>(true));
  Error outer = base.Wrap("flow failed").Wrap("connection closed");
  // The detail sits on the innermost error, two wraps below, so As has to walk the chain; a chain
  // without one gives null.
  const BanDetail* d = outer.As<BanDetail>();
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->ban);
  EXPECT_EQ(Error::New("plain").Wrap("x").As<BanDetail>(), nullptr);
}

TEST(ErrorTest, WithCauseKeepsTextVerbatim) {
  Error e = Error::WithCause("couldn't find a way to write type int8", sentinel());
  EXPECT_EQ(e.Message(), "couldn't find a way to write type int8");
  EXPECT_TRUE(e.Is(sentinel()));
}

TEST(ErrorTest, VerboseNamesEveryPlace) {
  Error e = Error::New("inner").Wrap("outer");
  std::string v = e.Verbose();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(v.rfind("outer: inner", 0), 0u);
  EXPECT_NE(v.find("errors_test.cpp"), std::string::npos);
}

TEST(ErrorTest, FormattedErrorsRecordThePlaceOfTheCall) {
  // Names the line of the next statement, so the call must stay directly below, with nothing in
  // between.
  const unsigned newLine = __LINE__ + 1;
  const Error made = Error::Newf("value %d is not positive", -3);
  const unsigned wrapLine = __LINE__ + 1;
  const Error outer = made.Wrapf("failed to process %s", std::string("block"));
  EXPECT_EQ(outer.Message(), "failed to process block: value -3 is not positive");
  for (const auto& [e, line] : {std::pair{&made, newLine}, std::pair{&outer, wrapLine}}) {
    EXPECT_EQ(e->Where().line(), line);
    EXPECT_NE(std::string(e->Where().file_name()).find("errors_test.cpp"), std::string::npos);
  }
  // An explicitly given place still wins.
  const SourceLocation there = SourceLocation::current("elsewhere.cpp", 7, "f");
  EXPECT_EQ(Error::Newf(there, "n %d", 1).Where().line(), 7u);
  EXPECT_EQ(made.Wrapf(there, "n %d", 1).Where().file_name(), std::string("elsewhere.cpp"));
  // A format that does not fit its arguments is reported in the text.
  EXPECT_EQ(Error::Newf("value %d").Message().rfind("value %d %!(", 0), 0u);
}

TEST(ResultTest, PropagationMacros) {
  EXPECT_EQ(*doubled(4), 8);
  Result<int> bad = doubled(-1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "value -1 is not positive");
  EXPECT_TRUE(wrapped(3).has_value());
  EXPECT_EQ(wrapped(0).error().Message(), "failed to process block: value 0 is not positive");
}

// Asking for the side a result does not hold throws instead of returning an error, for
// Result<void> too.
TEST(ResultTest, MisuseIsFatal) {
  Result<int> bad = Error::New("boom");
  EXPECT_THROW((void)bad.value(), FatalError);
  Result<int> good = 1;
  EXPECT_THROW((void)good.error(), FatalError);
  Result<void> ok = Ok();
  EXPECT_THROW((void)ok.error(), FatalError);
}

// Counts the values alive, so that a copy, a move or an assignment between a
// value and an error that loses or doubles one shows.
struct counted {
  // Constructors add one and the destructor takes one away; assignment leaves the count alone, as
  // it neither creates nor ends an object.
  static inline int alive = 0;
  explicit counted(int value) : v(value) { ++alive; }
  counted(const counted& o) : v(o.v) { ++alive; }
  // A moved-from object lives on until its destructor runs, so a move adds one just as a copy
  // does.
  counted(counted&& o) noexcept : v(o.v) { ++alive; }
  counted& operator=(const counted&) = default;
  ~counted() { --alive; }
  int v;
};

// Every way a result is copied, moved and assigned, between every pair of
// states: the value or the error arrives, nothing leaks or is freed twice.
TEST(ResultTest, CopiesMovesAndAssignmentsKeepTheirContents) {
  {
    const Result<counted> value = counted(7);
    const Result<counted> error = Error::New("no");
    // The temporary counted(7) is gone by now, which leaves one live value; the error result holds
    // none.
    EXPECT_EQ(counted::alive, 1);
    for (const Result<counted>* from : {&value, &error}) {
      // Four pairs in all: `to` sets the state being overwritten, `from` the state arriving.
      for (const Result<counted>* to : {&value, &error}) {
        Result<counted> copy = *to;
        copy = *from;  // copy assignment
        EXPECT_EQ(copy.has_value(), from->has_value());
        Result<counted> moved = *to;
        // Moves from a temporary copy, so the two originals stay intact for the next pair.
        moved = Result<counted>(*from);  // move assignment
        EXPECT_EQ(moved.has_value(), from->has_value());
        if (from->has_value()) {
          EXPECT_EQ(copy->v, 7);
          EXPECT_EQ(moved->v, 7);
        } else {
          EXPECT_EQ(copy.error().Message(), "no");
          EXPECT_EQ(moved.error().Message(), "no");
        }
        Result<counted> constructed(std::move(moved));  // move construction
        EXPECT_EQ(constructed.has_value(), from->has_value());
      }
    }
    Result<counted> self = counted(3);
    auto& alias = self;
    // Self-assignment through the alias: destroying the old value before copying would lose the 3.
    self = alias;
    EXPECT_EQ(self->v, 3);
    // The 7 in value and the 3 in self; the results made in the loops are already destroyed.
    EXPECT_EQ(counted::alive, 2);
  }
  EXPECT_EQ(counted::alive, 0);

  // A value that can only move.
  Result<std::unique_ptr<int>> owned = std::make_unique<int>(5);
  Result<std::unique_ptr<int>> taken = std::move(owned);
  EXPECT_EQ(**taken, 5);
  // value() on an rvalue lets the pointer move out, since a unique_ptr cannot be copied.
  std::unique_ptr<int> out = std::move(taken).value();
  EXPECT_EQ(*out, 5);
  taken = Error::New("gone");
  EXPECT_EQ(taken.error().Message(), "gone");
}

TEST(ResultTest, AValueMadeInPlace) {
  // The arguments after std::in_place build the pair inside the result.
  Result<std::pair<std::string, std::unique_ptr<int>>> made(std::in_place, "seven",
                                                            std::make_unique<int>(7));
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->first, "seven");
  EXPECT_EQ(*made->second, 7);
}

TEST(SprintfTest, MismatchedFormatsDoNotThrow) {
  EXPECT_EQ(Sprintf("value %d of %s", 3, "x"), "value 3 of x");
  // A format that does not fit is kept as it stands, with the reason appended in %!(...).
  EXPECT_EQ(Sprintf("value %d", std::string("abc")), "value %d %!(invalid type specifier)");
  EXPECT_EQ(Sprintf("%s and %s", 1).rfind("%s and %s %!(", 0), 0u);
}

TEST(FatalErrorTest, CheckCarriesTextAndStack) {
  try {
    QEL_CHECK(1 + 1 == 3, "arithmetic broke: %d", 2);
    // Reached only if the false condition did not throw.
    FAIL() << "QEL_CHECK did not throw";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.Message(), "arithmetic broke: 2");
    EXPECT_FALSE(e.Stack().empty());
  }
}

}  // namespace
}  // namespace util::errors
