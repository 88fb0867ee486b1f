#include "infrastructure/config/override_dag_params.h"

#include <gtest/gtest.h>

#include <sstream>

namespace infrastructure::config {
namespace {

using namespace std::chrono_literals;

util::errors::Result<overrideDAGParamsConfig> decode(const std::string& text) {
  std::istringstream in(text);
  return decodeOverrideDAGParams(in);
}

TEST(OverrideDAGParamsTest, DecodeRangesByType) {
  struct Case {
    std::string json;
    std::string wantError;  // empty: decodes
  };
  const Case cases[] = {
      {R"({"k": 255})", ""},
      {R"({"k": 0})", ""},
      {R"({"k": 256})",
       R"(invalid override DAG params: "k" must be an integer from 0 to 255, got 256)"},
      {R"({"k": 300})",
       R"(invalid override DAG params: "k" must be an integer from 0 to 255, got 300)"},
      {R"({"k": -1})",
       R"(invalid override DAG params: "k" must be an integer from 0 to 255, got -1)"},
      {R"({"k": 1.5})",
       R"(invalid override DAG params: "k" must be an integer from 0 to 255, got 1.5)"},
      {R"({"k": "18"})",
       R"(invalid override DAG params: "k" must be an integer from 0 to 255, got "18")"},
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
      {R"({"k": 5} trailing text is not read)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = decode(c.json);
    if (c.wantError.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.wantError);
    }
  }
}

TEST(OverrideDAGParamsTest, SyntaxErrorIsADecodingError) {
  for (const char* json : {"", "{", R"({"k": })", "{'k': 1}"}) {
    auto got = decode(json);
    ASSERT_FALSE(got) << json;
    EXPECT_EQ(got.error().Message().rfind("invalid override DAG params: ", 0), 0u) << json;
  }
}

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
  EXPECT_EQ(p.FinalityDepth(), 240u);
}

}  // namespace
}  // namespace infrastructure::config
