/*
 * Checks the configuration file reader in two layers: parseINI and formatINI on text alone, then
 * parseConfigFile, which parses the same form and converts each setting into a Flags object. The
 * tests of the second layer start from defaultFlags, so a field that no line sets shows its
 * default. Rejected input is checked by its message, whose line number is part of what must hold.
 * Two tests take their input from elsewhere: the built-in sample configuration and the seed files
 * of the fuzz target.
 */
#include "infrastructure/config/ini.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "infrastructure/config/config.h"

// Declared outside the namespaces and with C linkage, to match the definition in the fuzz target,
// which has to be linked into this test program.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace infrastructure::config {
namespace {

using ::testing::ElementsAre;

TEST(INITest, SettingsCommentsAndSections) {
  auto items = parseINI(
      "; a comment = not a setting\n"
      "  # another\n"
      "top=before any section\n"
      "[Application Options]\n"
      "listen=a\n"
      "\n"
      "listen = b \r\n"
      "uacomment=x=y,z;w # kept\n"
      "[ Service Options ]\n"
      "service=install");
  ASSERT_TRUE(items) << items.error().Message();
  EXPECT_THAT(*items, ElementsAre(iniItem{"", "top", "before any section", 3},
                                  iniItem{"Application Options", "listen", "a", 5},
                                  iniItem{"Application Options", "listen", "b", 7},
                                  iniItem{"Application Options", "uacomment", "x=y,z;w # kept", 8},
                                  iniItem{"Service Options", "service", "install", 10}));
}

TEST(INITest, MalformedLines) {
  struct Case {
    const char* text;
    const char* error;
  };
  // "[]x" fails because a header must end in "]" once trimmed. " =1" trims to "=1", so the "=" is
  // found at position 0 and the name before it is empty.
  for (const Case& c : std::vector<Case>{
           {"ok=1\n[Application Options\n", "line 2: malformed section header"},
           {"[]x\n", "line 1: malformed section header"},
           {"\n\nnolisten\n", "line 3: missing '=' in setting"},
           {" =1\n", "line 1: empty option name"},
       }) {
    auto items = parseINI(c.text);
    ASSERT_FALSE(items) << c.text;
    EXPECT_EQ(items.error().Message(), c.error);
  }
}

TEST(INITest, FeedsTheOptionTable) {
  Flags f = defaultFlags("/home/u/.qel");
  // A repeated key acts by the option's policy: connect gathers both lines into one list, while
  // outpeers converts 2 and then 4 and keeps the last.
  auto parsed = parseConfigFile(
      "[Application Options]\n"
      "connect=10.0.0.1\n"
      "connect=10.0.0.2\n"
      "nolisten=1\n"
      "utxoindex=1\n"
      "outpeers=2\n"
      "outpeers=4\n"
      "uacomment=a=b,c;d\n"
      "banduration=11h30m15s\n"
      "minrelaytxfee=0.001\n"
      "testnet=1\n"
      "allow-submit-block-when-not-synced=1\n"
      "[Service Options]\n"
      "service=stop\n",
      f, "veltad");
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_THAT(f.ConnectPeers, ElementsAre("10.0.0.1", "10.0.0.2"));
  EXPECT_TRUE(f.DisableListen);
  EXPECT_TRUE(f.UTXOIndex);
  EXPECT_FALSE(f.Upnp);
  EXPECT_EQ(f.TargetOutboundPeers, 4);
  EXPECT_THAT(f.UserAgentComments, ElementsAre("a=b,c;d"));
  EXPECT_EQ(f.BanDuration,
            std::chrono::hours(11) + std::chrono::minutes(30) + std::chrono::seconds(15));
  EXPECT_DOUBLE_EQ(f.MinRelayTxFee, 0.001);
  EXPECT_TRUE(f.NetworkFlags.Testnet);
  EXPECT_TRUE(f.AllowSubmitBlockWhenNotSynced);
  EXPECT_EQ(f.ServiceOptions.ServiceCommand, "stop");
  EXPECT_FALSE(f.rpcTLSRequested);

  // A switch can be turned off again, and a later file replaces a list.
  parsed = parseConfigFile("nolisten=0\nconnect=10.0.0.3\nrpckey=/k\n", f, "veltad");
  // The same Flags object is parsed into twice, so this also shows what carries over. These lines
  // have no header and therefore count as application options.
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_FALSE(f.DisableListen);
  EXPECT_THAT(f.ConnectPeers, ElementsAre("10.0.0.3"));
  EXPECT_EQ(f.RPCKey, "/k");
  // False after the first text, which names no RPC key; the rpckey line turns it on.
  EXPECT_TRUE(f.rpcTLSRequested);
}

TEST(INITest, RejectedSettings) {
  struct Case {
    const char* text;
    const char* error;  // the start of the message
  };
  // A known option under the wrong header gets the same error as a name that does not exist.
  // 4294967296 is 2^32, one more than a uint32 holds.
  for (const Case& c : std::vector<Case>{
           {"[Application Options]\nnosuch=1\n", "line 2: unknown option: nosuch"},
           {"[Application Options]\nservice=install\n", "line 2: unknown option: service"},
           {"[Service Options]\nlisten=a\n", "line 2: unknown option: listen"},
           {"[Other]\nlisten=a\n", "line 2: unknown option: listen"},
           {"help=1\n", "line 1: unknown option: help"},
           {"args=x\n", "line 1: unknown option: args"},
           {"V=1\n", "line 1: unknown option: V"},
           {"outpeers=many\n",
            "line 1: invalid argument for flag `--outpeers' (expected an integer)"},
           {"banthreshold=-1\n",
            "line 1: invalid argument for flag `--banthreshold' (out of range for uint32): -1"},
           {"\nbanthreshold=4294967296\n",
            "line 2: invalid argument for flag `--banthreshold' (out of range for uint32)"},
           {"listen=a\nbanduration=1x\n",
            "line 2: invalid argument for flag `--banduration' (expected a duration)"},
           {"nolisten=perhaps\n", "line 1: Could not convert: --nolisten = perhaps"},
           {"listen=a\nrpccert=/x\ntestnet=maybe\n",
            "line 3: Could not convert: --testnet = maybe"},
       }) {
    // Fresh for each case, since settings ahead of the bad line may already have been applied when
    // the error returns.
    Flags f = defaultFlags("/home/u/.qel");
    auto parsed = parseConfigFile(c.text, f, "veltad");
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_THAT(parsed.error().Message(), ::testing::StartsWith(c.error)) << c.text;
  }
}

TEST(INITest, ByteOrderMarkIsSkipped) {
  auto items = parseINI("\xEF\xBB\xBFlisten=a\n");
  ASSERT_TRUE(items) << items.error().Message();
  EXPECT_THAT(*items, ElementsAre(iniItem{"", "listen", "a", 1}));
  // Only at the very start.
  items = parseINI("\n\xEF\xBB\xBFlisten=a\n");
  ASSERT_TRUE(items);
  // The mark's bytes are not among the blanks that trimming removes, so they stay part of the
  // name.
  EXPECT_EQ((*items)[0].name, "\xEF\xBB\xBFlisten");
}

TEST(INITest, TheSampleChangesNothing) {
  auto items = parseINI(sampleConfig);
  ASSERT_TRUE(items);
  // No items means that each line of the sample is blank, a comment or a section header.
  EXPECT_TRUE(items->empty());
  Flags f = defaultFlags("/home/u/.qel");
  ASSERT_TRUE(parseConfigFile(sampleConfig, f, "veltad"));
  EXPECT_EQ(f.LogLevel, "info");
  EXPECT_TRUE(f.Listeners.empty());
  // The sample's commented examples name real options.
  std::istringstream lines{std::string(sampleConfig)};
  std::string line;
  int examples = 0;
  while (std::getline(lines, line)) {
    const size_t eq = line.find('=');
    if (line.rfind(";", 0) != 0 || eq == std::string::npos) continue;
    // The line starts with ";", so eq is at least 1 here and eq - 1 cannot wrap.
    std::string name = line.substr(1, eq - 1);
    // With nothing but spaces the search gives npos, which erases the whole name; the next line
    // then skips it.
    name.erase(0, name.find_first_not_of(' '));
    // A space left inside the name marks prose that happens to contain "=", not an example.
    if (name.find(' ') != std::string::npos || name.empty()) continue;
    Flags g = defaultFlags("/home/u/.qel");
    // Drops the ";" and the spaces after it, so "; outpeers=8" is parsed as "outpeers=8".
    auto parsed = parseConfigFile(line.substr(line.find(name)), g, "veltad");
    if (!parsed) {
      // An empty example (listen=) only shows the form.
      EXPECT_EQ(line.back(), '=') << line << ": " << parsed.error().Message();
    }
    ++examples;
  }
  // Without a lower bound, the loop would pass even if its filters matched nothing.
  EXPECT_GT(examples, 40);
}

TEST(INITest, FormatReadsBack) {
  const std::vector<iniItem> items = {{"Application Options", "listen", "a;b", 0},
                                      {"Application Options", "listen", "c=d", 0},
                                      {"Service Options", "service", "start", 0}};
  auto again = parseINI(formatINI(items));
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 3u);
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ((*again)[i].section, items[i].section);
    EXPECT_EQ((*again)[i].value, items[i].value);
  }
}

// The fuzz target's seed corpus, replayed in every build.
TEST(INITest, FuzzSeedCorpus) {
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(QEL_CONFIG_FUZZ_CORPUS)) {
    // Binary mode hands the target the exact bytes of the seed.
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A failed round trip in the target calls abort, which ends the whole test program instead of
    // failing one expectation.
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    ++seeds;
  }
  // An empty corpus folder would otherwise count as success.
  EXPECT_GT(seeds, 0);
}

}  // namespace
}  // namespace infrastructure::config
