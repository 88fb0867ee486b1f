/*
 * Drives NetworkFlags the way a program does: register the options, parse arguments, resolve the
 * network, then look at the parameters or the error. Overrides are written as JSON files into a
 * temporary directory and named on the command line, so file reading, decoding and applying are
 * exercised together. Since the devnet parameters are shared by the whole process, the fixture
 * saves and restores them around each test.
 */
#include "infrastructure/config/network_flags.h"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "util/testutil/result_matchers.h"
#include "util/testutil/temp_dir.h"

namespace infrastructure::config {
namespace {

using namespace std::chrono_literals;
using domain::dagconfig::DevnetParams;
using domain::dagconfig::Params;

// Overrides write the development network's parameters in place; every test
// starts from, and leaves behind, the built-in values.
class NetworkFlagsTest : public ::testing::Test {
 protected:
  // The copy is taken before a test body can change anything, and the destructor writes it back
  // through the reference that DevnetParams returns, also when an assertion ended the test early.
  NetworkFlagsTest() : savedDevnet_(DevnetParams()) {}
  ~NetworkFlagsTest() override { DevnetParams() = savedDevnet_; }

  // Parses `args` into flags_ through a parser with the network options.
  void parse(std::vector<std::string> args) {
    // Call this once per test: CLI11 refuses to add an option name twice to one parser. Tests that
    // loop over cases therefore build their own parser and flags.
    flags_.AddOptions(app_);
    // CLI11 takes a vector of arguments in reverse order and consumes it from the back.
    std::reverse(args.begin(), args.end());
    app_.parse(args);
  }

  // The counter gives each call its own file name. The stream is a temporary that closes at the
  // end of its statement, so the content is on disk before the path is returned.
  std::string writeFile(const std::string& content) {
    auto path = dir_.Dir() / ("override-" + std::to_string(files_++) + ".json");
    std::ofstream(path) << content;
    return path.string();
  }

  // The result is returned unchecked, so a test can expect success or failure; it shares the
  // once-per-test limit of parse.
  util::errors::Result<void> resolveDevnetWith(const std::string& json) {
    parse({"--devnet", "--override-dag-params-file", writeFile(json)});
    return flags_.ResolveNetwork(app_);
  }

  Params savedDevnet_;
  CLI::App app_{"test program"};
  NetworkFlags flags_;
  util::testutil::TempDir dir_{"qel-override"};
  int files_ = 0;
};

TEST_F(NetworkFlagsTest, ChoosesTheNetwork) {
  struct Case {
    std::vector<std::string> args;
    const char* name;
  };
  const Case cases[] = {
      {{}, "qel-mainnet"},
      {{"--testnet"}, "velta-testnet-10"},
      {{"--simnet"}, "velta-simnet"},
      {{"--devnet"}, "velta-devnet"},
  };
  for (const auto& c : cases) {
    CLI::App app("test program");
    NetworkFlags flags;
    flags.AddOptions(app);
    // A copy, because the case is const while reversing and parsing both change the vector.
    auto args = c.args;
    std::reverse(args.begin(), args.end());
    app.parse(args);
    ASSERT_TRUE(flags.ResolveNetwork(app));
    EXPECT_EQ(flags.NetParams().Name, c.name);
    EXPECT_EQ(flags.ActiveNetParams, &flags.NetParams());
  }
}

TEST_F(NetworkFlagsTest, MultipleNetworks) {
  parse({"--testnet", "--devnet"});
  std::ostringstream captured;
  // The buffer of std::cerr is swapped for the duration of one call and put back before the
  // assertions: a failing ASSERT leaves the function, and the stream would then point at a
  // destroyed buffer.
  auto* old = std::cerr.rdbuf(captured.rdbuf());
  auto result = flags_.ResolveNetwork(app_);
  std::cerr.rdbuf(old);
  const std::string message =
      "Multiple networks parameters (testnet, simnet, devnet, etc.) cannot be usedtogether. "
      "Please choose only one network";
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), message);
  EXPECT_EQ(captured.str(), message + "\n" + app_.help());
  // Shows that the help text really lists the registered options and is not just an empty string
  // equal to itself.
  EXPECT_NE(captured.str().find("--override-dag-params-file"), std::string::npos);
}

TEST_F(NetworkFlagsTest, OverrideOnlyOnDevnet) {
  // The override "{}" is a valid one, so the failure can only come from the choice of network.
  parse({"--testnet", "--override-dag-params-file", writeFile("{}")});
  auto result = flags_.ResolveNetwork(app_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "override-dag-params-file is allowed only when using devnet");
}

TEST_F(NetworkFlagsTest, MissingFile) {
  parse({"--devnet", "--override-dag-params-file", "/nonexistent/override.json"});
  auto result = flags_.ResolveNetwork(app_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "open /nonexistent/override.json: No such file or directory");
}

TEST_F(NetworkFlagsTest, DepthsFollowTheOverride) {
  ASSERT_TRUE(resolveDevnetWith(R"({"targetTimePerBlockInMilliSeconds": 100})"));
  EXPECT_EQ(&flags_.NetParams(), &DevnetParams());
  EXPECT_EQ(DevnetParams().TargetTimePerBlock, 100ms);
  // The built-in finality of 86,400 s divided by 0.1 s per block gives 864000 blocks. The pruning
  // depth then follows as 1728000 + 12960 + 36 + 2 = 1740998, with a merge set limit of 180 and k
  // = 18.
  EXPECT_EQ(DevnetParams().FinalityDepth(), 864000u);
  EXPECT_EQ(DevnetParams().PruningDepth(), 2 * 864000u + 4 * 180 * 18 + 2 * 18 + 2);
}

TEST_F(NetworkFlagsTest, FinalityDurationOverride) {
  ASSERT_TRUE(resolveDevnetWith(R"({"finalityDuration": 3600000, "k": 10})"));
  EXPECT_EQ(DevnetParams().FinalityDuration, 1h);
  // 3,600,000 ms at the built-in one block per second gives 3600 blocks; with k lowered to 10 the
  // pruning depth is 7200 + 7200 + 20 + 2 = 14422.
  EXPECT_EQ(DevnetParams().FinalityDepth(), 3600u);
  EXPECT_EQ(DevnetParams().PruningDepth(), 2 * 3600u + 4 * 180 * 10 + 2 * 10 + 2);
}

TEST_F(NetworkFlagsTest, PowMax) {
  // The development genesis bits 0x1f4ee5fb expand to 0x4ee5fb << 224.
  const std::string genesisTarget = "4ee5fb" + std::string(56, '0');
  struct Case {
    std::string powMax;
    std::string wantError;  // empty: taken
  };
  // After two texts that are not hexadecimal numbers come the two sides of the boundary: 4ee5fa
  // followed by 56 f digits is exactly one below the genesis target and fails, while the target
  // itself is accepted.
  const Case cases[] = {
      {"zz", "couldn't convert zz to big int"},
      {"", "couldn't convert  to big int"},
      {"4ee5fa" + std::string(56, 'f'), "powMax (4ee5fa" + std::string(56, 'f') +
                                            ") is smaller than genesis's target (" + genesisTarget +
                                            ")"},
      {genesisTarget, ""},
      {"7" + std::string(63, 'F'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.powMax);
    // An earlier case may have left its block mass and powMax in the shared parameters, so each
    // one starts again from the saved values.
    DevnetParams() = savedDevnet_;
    CLI::App app("test program");
    NetworkFlags flags;
    flags.AddOptions(app);
    // Written back to front already, as CLI11 expects: the path comes before the option it belongs
    // to.
    std::vector<std::string> args{
        writeFile(R"({"maxBlockMass": 7, "powMax": ")" + c.powMax + R"("})"),
        "--override-dag-params-file", "--devnet"};
    app.parse(args);
    auto result = flags.ResolveNetwork(app);
    // Keys before "powMax" are applied either way.
    EXPECT_EQ(DevnetParams().MaxBlockMass, 7u);
    if (c.wantError.empty()) {
      ASSERT_TRUE(result) << result.error().Message();
      // Both sides go through BigInt, so the upper-case digits of the last case do not matter.
      EXPECT_EQ(DevnetParams().PowMax.ToString(16),
                util::bigint::BigInt::FromString(c.powMax, 16)->ToString(16));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().Message(), c.wantError);
      EXPECT_EQ(DevnetParams().PowMax, savedDevnet_.PowMax);
    }
  }
}

TEST_F(NetworkFlagsTest, DecodingErrorAppliesNothing) {
  struct Case {
    const char* json;
    ::testing::Matcher<const std::string&> wantError;
  };
  // Every row starts with maxBlockMass 7, a valid value that would show up in the parameters if
  // anything were applied before the error. In the last row 4 x 23058430092136939 x 200 is
  // 18446744073709551200, which still fits 64 bits by 415; the remaining 172800 + 400 + 2 push the
  // sum over.
  const Case cases[] = {
      {R"({"maxBlockMass": 7, "k": 300})",
       R"(invalid override DAG params: "k" must be an integer from 0 to 254, got 300)"},
      {R"({"maxBlockMass": 7, "targetTimePerBlockInMilliSeconds": 0})",
       R"(invalid override DAG params: "targetTimePerBlockInMilliSeconds" must be a positive number of milliseconds, got 0)"},
      {R"({"maxBlockMass": 7, "finalityDuration": -1})",
       R"(invalid override DAG params: "finalityDuration" must be a positive number of milliseconds, got -1)"},
      {R"({"maxBlockMass": 7, "difficultyAdjustmentWindowSize": 0})",
       R"(invalid override DAG params: "difficultyAdjustmentWindowSize" must be a positive number of blocks, got 0)"},
      {R"({"maxBlockMass": 7, "skipProofOfWork": "yes"})",
       R"(invalid override DAG params: "skipProofOfWork" must be true or false, got "yes")"},
      {R"({"maxBlockMass": 7,)",
       "invalid override DAG params: [json.exception.parse_error.101] parse error at line 1, "
       "column 20: syntax error while parsing object key - unexpected end of input; expected "
       "string literal"},
      {R"({"maxBlockMass": 7, "k": 255})",
       R"(invalid override DAG params: "k" must be an integer from 0 to 254, got 255)"},
      {R"({"maxBlockMass": 7, "mergeSetSizeLimit": 18446744073709551615})",
       "invalid override DAG params: the pruning depth (2 x finality depth 86400 + 4 x "
       "mergeSetSizeLimit 18446744073709551615 x k 18 + 2 x k + 2) does not fit 64 bits"},
      {R"({"maxBlockMass": 7, "k": 200, "mergeSetSizeLimit": 23058430092136939})",
       "invalid override DAG params: the pruning depth (2 x finality depth 86400 + 4 x "
       "mergeSetSizeLimit 23058430092136939 x k 200 + 2 x k + 2) does not fit 64 bits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    CLI::App app("test program");
    NetworkFlags flags;
    flags.AddOptions(app);
    std::vector<std::string> args{writeFile(c.json), "--override-dag-params-file", "--devnet"};
    app.parse(args);
    EXPECT_THAT(flags.ResolveNetwork(app), util::testutil::ErrorText(c.wantError));
    EXPECT_EQ(DevnetParams().MaxBlockMass, savedDevnet_.MaxBlockMass);
  }
}

// The first four keys are decoded but not copied to the parameters, and the fifth is not looked up
// at all, so neither kind makes the file fail.
TEST_F(NetworkFlagsTest, IgnoredKeysChangeNothing) {
  ASSERT_TRUE(resolveDevnetWith(
      R"({"disableDifficultyAdjustment": true, "subsidyPastRewardMultiplier": 0.5,
          "subsidyMergeSetRewardMultiplier": 2, "hardForkOmitGenesisFromParentsDaaScore": 5,
          "someOtherKey": [1, 2]})"));
  EXPECT_FALSE(DevnetParams().DisableDifficultyAdjustment);
  EXPECT_EQ(DevnetParams().FinalityDepth(), savedDevnet_.FinalityDepth());
}

}  // namespace
}  // namespace infrastructure::config
