/*
 * Checks that a captured stack names its calling functions, and that the stack carried by a fatal
 * error turns into text with function and file names.
 */
#include "util/stacktrace/stacktrace.h"

#include <gtest/gtest.h>

#include "util/errors/errors.h"

namespace util::stacktrace {
namespace {

// Kept out of line so that it has a stack frame of its own, whose name the first test looks for.
[[gnu::noinline]] std::string traceFromHere() { return Current(); }

TEST(StacktraceTest, CurrentNamesTheCallers) {
  const std::string trace = traceFromHere();
  EXPECT_NE(trace.find("#0 "), std::string::npos) << trace;
  EXPECT_NE(trace.find("traceFromHere"), std::string::npos) << trace;
}

TEST(StacktraceTest, SymbolizesTheStackOfAFatalError) {
  try {
    QEL_FATAL("broken %d", 1);
  } catch (const errors::FatalError& e) {
    const std::string trace = Symbolize(e.Stack());
    // Builds with line tables only name functions without their scope.
    EXPECT_NE(trace.find("FatalError"), std::string::npos) << trace;
    EXPECT_NE(trace.find("errors.cpp:"), std::string::npos) << trace;
    EXPECT_NE(trace.find("stacktrace_test.cpp:"), std::string::npos) << trace;
  }
  EXPECT_EQ(Symbolize({}), "");
}

}  // namespace
}  // namespace util::stacktrace
