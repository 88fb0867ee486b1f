/*
 * Checks both halves of the override path: JSON text is decoded into optional fields, and those
 * fields are applied to the development network's parameters. The tables pair an input with the
 * whole error message wanted, so a change of wording, echo limit or number format shows up here.
 * Each test builds its own configs, and those that apply them start from a fresh set of
 * development parameters, so no state passes between tests.
 */
#include "infrastructure/config/override_dag_params.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "infrastructure/config/echo.h"

namespace infrastructure::config {
namespace {

using namespace std::chrono_literals;

// The stream may end with this call, because the decoded config holds its own numbers and text.
util::errors::Result<overrideDAGParamsConfig> decode(const std::string& text) {
  std::istringstream in(text);
  return decodeOverrideDAGParams(in);
}

// Limits are tried on both sides where they matter most. For durations the limit comes from
// nanoseconds: 9223372036854 ms is 9223372036854000000 ns and stays below 2^63 - 1 =
// 9223372036854775807, while 9223372036855 ms is 9223372036855000000 ns and is refused.
TEST(OverrideDAGParamsTest, DecodeRangesByType) {
  struct Case {
    std::string json;
    std::string wantError;  // empty: decodes
  };
  // The outer object counts as one level, so 63 arrays inside it reach 64 and pass, while 64
  // arrays make 65 and fail. A long value is cut after 200 bytes, the opening quote and 199
  // letters; the 302 bytes reported are 300 letters and two quotes. 18446744073709551616 appears
  // as 1.8446744073709552e+19 because the library stores an integer beyond 64 bits as a double.
  const Case cases[] = {
      {R"({"k": 254})", ""},
      {R"({"k": 0})", ""},
      // The GHOSTDAG colouring counts k + 1 in 8 bits.
      {R"({"k": 255})",
       R"(invalid override DAG params: "k" must be an integer from 0 to 254, got 255)"},
      {R"({"k": 256})",
       R"(invalid override DAG params: "k" must be an integer from 0 to 254, got 256)"},
      {R"({"k": 300})",
       R"(invalid override DAG params: "k" must be an integer from 0 to 254, got 300)"},
      {R"({"k": -1})",
       R"(invalid override DAG params: "k" must be an integer from 0 to 254, got -1)"},
      {R"({"k": 1.5})",
       R"(invalid override DAG params: "k" must be an integer from 0 to 254, got 1.5)"},
      {R"({"k": "18"})",
       R"(invalid override DAG params: "k" must be an integer from 0 to 254, got "18")"},
      {R"({"maxBlockParents": 255})", ""},
      {R"({"maxBlockParents": 1000})",
       R"(invalid override DAG params: "maxBlockParents" must be an integer from 0 to 255, got 1000)"},
      {R"({"coinbasePayloadScriptPublicKeyMaxLength": 256})",
       R"(invalid override DAG params: "coinbasePayloadScriptPublicKeyMaxLength" must be an integer from 0 to 255, got 256)"},
      {R"({"maxBlockMass": 18446744073709551615})", ""},
      {R"({"maxBlockMass": 18446744073709551616})",
       R"(invalid override DAG params: "maxBlockMass" must be an unsigned 64-bit integer, got 1.8446744073709552e+19)"},
      {R"({"maxBlockMass": -5})",
       R"(invalid override DAG params: "maxBlockMass" must be an unsigned 64-bit integer, got -5)"},
      {R"({"timestampDeviationTolerance": -9223372036854775808})", ""},
      {R"({"timestampDeviationTolerance": 9223372036854775808})",
       R"(invalid override DAG params: "timestampDeviationTolerance" must be a signed 64-bit integer, got 9223372036854775808)"},
      {R"({"targetTimePerBlockInMilliSeconds": 0})",
       R"(invalid override DAG params: "targetTimePerBlockInMilliSeconds" must be a positive number of milliseconds, got 0)"},
      {R"({"targetTimePerBlockInMilliSeconds": -1000})",
       R"(invalid override DAG params: "targetTimePerBlockInMilliSeconds" must be a positive number of milliseconds, got -1000)"},
      {R"({"targetTimePerBlockInMilliSeconds": 9223372036855})",
       R"(invalid override DAG params: "targetTimePerBlockInMilliSeconds" of 9223372036855 milliseconds is too long a duration)"},
      {R"({"finalityDuration": 9223372036854})", ""},
      {R"({"finalityDuration": 0})",
       R"(invalid override DAG params: "finalityDuration" must be a positive number of milliseconds, got 0)"},
      {R"({"difficultyAdjustmentWindowSize": 0})",
       R"(invalid override DAG params: "difficultyAdjustmentWindowSize" must be a positive number of blocks, got 0)"},
      {R"({"difficultyAdjustmentWindowSize": -3})",
       R"(invalid override DAG params: "difficultyAdjustmentWindowSize" must be a positive number of blocks, got -3)"},
      {R"({"powMax": 5})", R"(invalid override DAG params: "powMax" must be a text, got 5)"},
      {R"({"relayNonStdTxs": 1})",
       R"(invalid override DAG params: "relayNonStdTxs" must be true or false, got 1)"},
      {R"({"subsidyPastRewardMultiplier": 0.5})", ""},
      {R"({"subsidyPastRewardMultiplier": "x"})",
       R"(invalid override DAG params: "subsidyPastRewardMultiplier" must be a number, got "x")"},
      {R"({"disableDifficultyAdjustment": null, "k": null})", ""},
      {R"({"hardForkOmitGenesisFromParentsDaaScore": -1})",
       R"(invalid override DAG params: "hardForkOmitGenesisFromParentsDaaScore" must be an unsigned 64-bit integer, got -1)"},
      {R"([1, 2])", "invalid override DAG params: expected a JSON object, got array"},
      {R"(null)", "invalid override DAG params: expected a JSON object, got null"},
      {R"({"unknown": {"nested": true}})", ""},
      {"{\"deep\": " + std::string(63, '[') + std::string(63, ']') + "}", ""},
      {"{\"deep\": " + std::string(64, '[') + std::string(64, ']') + "}",
       "invalid override DAG params: nested deeper than 64 levels"},
      {"\xEF\xBB\xBF{\"k\": 5}", ""},
      // A quoted value is cut and its control bytes escaped.
      {R"({"powMax": ")" + std::string(300, 'a') + R"("})", ""},
      {R"({"k": ")" + std::string(300, 'a') + R"("})",
       R"(invalid override DAG params: "k" must be an integer from 0 to 254, got ")" +
           std::string(199, 'a') + "... (302 bytes)"},
      {R"({"k": "a\u001b[2Jb"})",
       R"(invalid override DAG params: "k" must be an integer from 0 to 254, got "a\u001b[2Jb")"},
      {R"({"k": "\u00ff"})",
       R"(invalid override DAG params: "k" must be an integer from 0 to 254, got "\xc3\xbf")"},
      {R"({"k": 5} trailing text is not read)", ""},
  };
  for (const auto& c : cases) {
    // Names the failing input in the output, since all cases share the same checks.
    SCOPED_TRACE(c.json);
    auto got = decode(c.json);
    if (c.wantError.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a success.
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      // ASSERT leaves the whole test, which keeps the next line from reading an error out of a
      // result that holds a value.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.wantError);
    }
  }
}

// The inputs are empty, cut off, lacking a value, quoted with single quotes, and too large for a
// double. The library reports the last, 1e999, as out of range and not as a parse error, yet it
// must come out with the same prefix.
TEST(OverrideDAGParamsTest, SyntaxErrorIsADecodingError) {
  for (const char* json : {"", "{", R"({"k": })", "{'k': 1}", "{\"k\": 1e999}"}) {
    auto got = decode(json);
    ASSERT_FALSE(got) << json;
    // rfind from position 0 can match only at the start, so this pins the prefix and leaves the
    // library's wording free.
    EXPECT_EQ(got.error().Message().rfind("invalid override DAG params: ", 0), 0u) << json;
  }
  // The library's message quotes the number whole; the error shows its start.
  auto got = decode(R"({"k": 1e)" + std::string(100000, '9') + "}");
  ASSERT_FALSE(got);
  // This part is 61 bytes long. With 100000 nines and the closing quote the full message has 61 +
  // 100000 + 1 = 100062 bytes, the length reported after the cut.
  const std::string quoted = "[json.exception.out_of_range.406] number overflow parsing '1e";
  EXPECT_EQ(got.error().Message(), "invalid override DAG params: " + quoted +
                                       std::string(kMessageEchoLimit - quoted.size(), '9') +
                                       "... (100062 bytes)");
  // A control byte in a text is a syntax error, shown escaped.
  got = decode("{\"k\": \"a\x07\"}");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), ::testing::HasSubstr("syntax error"));
  // The raw byte must not reach the message, where it could act on a terminal that prints it.
  EXPECT_EQ(got.error().Message().find('\x07'), std::string::npos);
}

// The pruning depth is computed from the values after the override; values
// that would wrap it are refused before anything is set.
TEST(OverrideDAGParamsTest, DerivedDepthsMustFit) {
  struct Case {
    std::string json;
    std::string wantError;  // empty: applied
  };
  const std::string kMax = "18446744073709551615";
  // With k = 1 the fixed part is 2 x 86400 + 2 + 2 = 172804. A limit of 4611686018427344702 then
  // gives 18446744073709551612, which fits; one more adds 4 and gives exactly 2^64, which does
  // not. With k = 0 the limit drops out of the sum, so even the largest is accepted. In the last
  // case the finality depth is 9223372036854, and twice that is far below 2^64.
  const Case cases[] = {
      {R"({"mergeSetSizeLimit": 18446744073709551615})",
       "invalid override DAG params: the pruning depth (2 x finality depth 86400 + 4 x "
       "mergeSetSizeLimit 18446744073709551615 x k 18 + 2 x k + 2) does not fit 64 bits"},
      {R"({"mergeSetSizeLimit": 18446744073709551615, "k": 0})", ""},
      // The largest limit that fits with k = 1: 4 x m + 172800 + 4 <= 2^64 - 1.
      {R"({"k": 1, "mergeSetSizeLimit": 4611686018427344702})", ""},
      {R"({"k": 1, "mergeSetSizeLimit": 4611686018427344703})",
       "invalid override DAG params: the pruning depth (2 x finality depth 86400 + 4 x "
       "mergeSetSizeLimit 4611686018427344703 x k 1 + 2 x k + 2) does not fit 64 bits"},
      // The finality depth at its largest still leaves room.
      {R"({"targetTimePerBlockInMilliSeconds": 1, "finalityDuration": 9223372036854})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto config = decode(c.json);
    // Each value is within its own field's range, so decoding must succeed; only the combination
    // can be refused, and only on applying.
    ASSERT_TRUE(config) << config.error().Message();
    domain::dagconfig::Params p = domain::dagconfig::DevnetParams();
    auto applied = applyOverrideDAGParams(*config, p);
    if (c.wantError.empty()) {
      ASSERT_TRUE(applied) << applied.error().Message();
      // The plain 64-bit formula is enough here. For k = 0 the product 4 x limit wraps, but times
      // 0 it still leaves 172800 + 2 = 172802.
      EXPECT_EQ(p.PruningDepth(),
                2 * p.FinalityDepth() + 4 * p.MergeSetSizeLimit * p.K + 2 * std::uint64_t{p.K} + 2);
    } else {
      ASSERT_FALSE(applied);
      EXPECT_EQ(applied.error().Message(), c.wantError);
      // Unchanged fields show that the depth was checked before the first assignment. K is the
      // first field set, so in the failing case with k = 1 a late check would leave 1 here instead
      // of 18.
      EXPECT_EQ(p.MergeSetSizeLimit, domain::dagconfig::DevnetParams().MergeSetSizeLimit);
      EXPECT_EQ(p.K, domain::dagconfig::DevnetParams().K);
    }
  }
}

// Gives the twenty applied keys in one object and leaves out the four that are read but ignored.
// The numbers all differ, so two fields swapped while applying would fail an expectation.
TEST(OverrideDAGParamsTest, AppliesEveryKey) {
  auto config = decode(R"({
    "k": 10, "maxBlockParents": 5, "mergeSetSizeLimit": 50, "maxBlockMass": 1000,
    "maxCoinbasePayloadLength": 100, "massPerTxByte": 2, "massPerScriptPubKeyByte": 3,
    "massPerSigOp": 4, "coinbasePayloadScriptPublicKeyMaxLength": 60,
    "powMax": "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff00",
    "blockCoinbaseMaturity": 7, "subsidyGenesisReward": 8,
    "targetTimePerBlockInMilliSeconds": 250, "finalityDuration": 60000,
    "timestampDeviationTolerance": -3, "difficultyAdjustmentWindowSize": 9,
    "relayNonStdTxs": true, "acceptUnroutable": false, "enableNonNativeSubnetworks": true,
    "skipProofOfWork": true})");
  ASSERT_TRUE(config) << config.error().Message();
  domain::dagconfig::Params p = domain::dagconfig::DevnetParams();
  // Success also shows that this powMax is not below the genesis target and that the pruning depth
  // fits: 2 x 240 + 4 x 50 x 10 + 2 x 10 + 2 = 2502.
  ASSERT_TRUE(applyOverrideDAGParams(*config, p));
  EXPECT_EQ(p.K, 10);
  EXPECT_EQ(p.MaxBlockParents, 5);
  EXPECT_EQ(p.MergeSetSizeLimit, 50u);
  EXPECT_EQ(p.MaxBlockMass, 1000u);
  EXPECT_EQ(p.MaxCoinbasePayloadLength, 100u);
  EXPECT_EQ(p.MassPerTxByte, 2u);
  EXPECT_EQ(p.MassPerScriptPubKeyByte, 3u);
  EXPECT_EQ(p.MassPerSigOp, 4u);
  EXPECT_EQ(p.CoinbasePayloadScriptPublicKeyMaxLength, 60);
  EXPECT_EQ(p.PowMax.ToString(16),
            "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff00");
  EXPECT_EQ(p.BlockCoinbaseMaturity, 7u);
  EXPECT_EQ(p.SubsidyGenesisReward, 8u);
  EXPECT_EQ(p.TargetTimePerBlock, 250ms);
  EXPECT_EQ(p.FinalityDuration, 60s);
  EXPECT_EQ(p.TimestampDeviationTolerance, -3);
  EXPECT_EQ(p.DifficultyAdjustmentWindowSize, 9);
  EXPECT_TRUE(p.RelayNonStdTxs);
  EXPECT_FALSE(p.AcceptUnroutable);
  EXPECT_TRUE(p.EnableNonNativeSubnetworks);
  EXPECT_TRUE(p.SkipProofOfWork);
  // The finality depth has no key of its own: it follows from the two durations, 60000 ms / 250 ms
  // = 240 blocks, so both overrides must have reached it.
  EXPECT_EQ(p.FinalityDepth(), 240u);
}

}  // namespace
}  // namespace infrastructure::config
