// The command table read from the request schema, and the conversion of
// parameters into request fields.

#include "cmd/qelctl/commands.h"

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <sstream>

#include "messages.pb.h"
#include "util/testutil/result_matchers.h"

namespace cmd::qelctl {
namespace {

using util::testutil::ErrorText;
using util::testutil::IsOk;

// The first and last lines and the count pin the ends of the table; the lines between are matched
// whole but in any position. getline removes the line ends, so the expected texts have none.
TEST(QelctlCommandsTest, TheListShowsEveryCommandWithItsParametersInFieldOrder) {
  std::vector<std::string> lines;
  std::istringstream in(ListCommands());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 26u);
  EXPECT_EQ(lines.front(), "\tAddPeer [Address] [IsPermanent]");
  EXPECT_THAT(lines,
              testing::Contains("\tEstimateNetworkHashesPerSecond [WindowSize] [StartHash]"));
  EXPECT_THAT(lines, testing::Contains("\tGetBlockDagInfo"));
  EXPECT_THAT(lines, testing::Contains("\tGetUtxosByAddresses [Addresses]"));
  EXPECT_THAT(lines, testing::Contains("\tGetMempoolEntry [TxId] [IncludeOrphanPool] "
                                       "[FilterTransactionPool]"));
  EXPECT_THAT(lines, testing::Contains("\tSubmitBlock [Block] [AllowNonDAABlocks]"));
  EXPECT_EQ(lines.back(), "\tUnban [Ip]");
}

// Runs parseCommand from end to end, covering lookup, argument count and conversion in one table.
TEST(QelctlCommandsTest, ParsingBuildsTheRequestEnvelope) {
  struct Case {
    std::vector<std::string> args;
    std::string wantText;  // the envelope in the text format, or the error
    bool ok;
  };
  // The list cases separate "", which gives no addresses, from "a,,b,", which gives four, two of
  // them empty. The "false" of SubmitTransaction does not appear in the expected text because a
  // field at its default value is not printed. Number cases sit on the edges: 18446744073709551615
  // is the largest 64-bit value and the next one fails, while 4294967296 is one too many for 32
  // bits. "-1" and " 1" are forms strtoull would take by itself, so they guard the digit check
  // before it.
  const std::vector<Case> cases = {
      {{"GetInfo"}, "getInfoRequest {\n}\n", true},
      {{"GetMempoolEntries", "-", "true"},
       "getMempoolEntriesRequest {\n  filterTransactionPool: true\n}\n",
       true},
      {{"GetUtxosByAddresses", "a,b"},
       "getUtxosByAddressesRequest {\n  addresses: \"a\"\n  addresses: \"b\"\n}\n",
       true},
      {{"GetUtxosByAddresses", ""}, "getUtxosByAddressesRequest {\n}\n", true},
      {{"GetUtxosByAddresses", "a,,b,"},
       "getUtxosByAddressesRequest {\n  addresses: \"a\"\n  addresses: \"\"\n  addresses: \"b\"\n"
       "  addresses: \"\"\n}\n",
       true},
      {{"EstimateNetworkHashesPerSecond", "1000", "ab"},
       "estimateNetworkHashesPerSecondRequest {\n  windowSize: 1000\n  startHash: \"ab\"\n}\n",
       true},
      {{"GetHeaders", "h", "18446744073709551615", "T"},
       "getHeadersRequest {\n  startHash: \"h\"\n  limit: 18446744073709551615\n  isAscending: "
       "true\n}\n",
       true},
      {{"SubmitTransaction", R"({"version":1,"payload":"00"})", "false"},
       "submitTransactionRequest {\n  transaction {\n    version: 1\n    payload: \"00\"\n  }\n}\n",
       true},
      {{"SubmitBlock", "-", "1"}, "submitBlockRequest {\n  allowNonDAABlocks: true\n}\n", true},
      {{"getinfo"}, "unknown command: getinfo. Use --list-commands to list all commands", false},
      {{}, "unknown command: . Use --list-commands to list all commands", false},
      {{"GetBlock", "abc"}, "command 'GetBlock' expects 2 parameters but got 1", false},
      {{"GetInfo", "x"}, "command 'GetInfo' expects 0 parameters but got 1", false},
      {{"GetBlock", "abc", "yes"}, "strconv.ParseBool: parsing \"yes\": invalid syntax", false},
      {{"EstimateNetworkHashesPerSecond", "4294967296", "ab"},
       "strconv.ParseUint: parsing \"4294967296\": value out of range",
       false},
      {{"EstimateNetworkHashesPerSecond", "-1", "ab"},
       "strconv.ParseUint: parsing \"-1\": invalid syntax",
       false},
      {{"GetHeaders", "h", "18446744073709551616", "true"},
       "strconv.ParseUint: parsing \"18446744073709551616\": value out of range",
       false},
      {{"GetHeaders", "h", " 1", "true"},
       "strconv.ParseUint: parsing \" 1\": invalid syntax",
       false},
  };
  for (const Case& c : cases) {
    // Prints the arguments with a failure, since all cases share the same assertions.
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto envelope = parseCommand(c.args);
    if (c.ok) {
      // Must be an ASSERT: the next line dereferences the result.
      ASSERT_THAT(envelope, IsOk());
      // Compares the whole envelope, so a wrong member or an extra field set by mistake fails as
      // well.
      EXPECT_EQ((*envelope)->DebugString(), c.wantText);
    } else {
      EXPECT_THAT(envelope, ErrorText(c.wantText));
    }
  }
}

// Calls stringToValue directly. It works from the descriptor alone, so any message in the schema
// can lend a field of the type needed.
TEST(QelctlCommandsTest, ConversionFollowsTheFieldType) {
  // Fields of other messages stand in for the types no command has.
  auto field = [](const google::protobuf::Descriptor* d, const char* name) {
    // Keeps the schema's own spelling as the parameter name, because buildCommands is not
    // involved; errors therefore say 'blocks', not 'Blocks'. A missing field gives a null pointer,
    // which the loop checks before use.
    return parameterDescription{name, d->FindFieldByName(name)};
  };
  const auto* dagInfo = ::protowire::GetBlockDagInfoResponseMessage::descriptor();
  const auto* dagInfoPastMedianTime = dagInfo->FindFieldByName("pastMedianTime");
  ASSERT_NE(dagInfoPastMedianTime, nullptr);
  struct Case {
    parameterDescription parameter;
    std::string text;
    // "*" accepts any error; it is used for broken JSON, whose message this test does not fix.
    std::string error;  // empty: success
  };
  // pastMedianTime takes the lowest 64-bit value, -9223372036854775808, and refuses the first one
  // above the highest. "1.5x" fails on its trailing letter, "1e999" on overflow. tipHashes shows
  // that "-" succeeds on a list, blocks that a list of messages is refused, and rejectReason that
  // an enum is refused under its full schema name.
  const std::vector<Case> cases = {
      {field(dagInfo, "difficulty"), "1.5", ""},
      {field(dagInfo, "difficulty"), "1.5x",
       "strconv.ParseFloat: parsing \"1.5x\": invalid syntax"},
      {field(dagInfo, "difficulty"), "1e999",
       "strconv.ParseFloat: parsing \"1e999\": value out of range"},
      {field(dagInfo, "pastMedianTime"), "-9223372036854775808", ""},
      {field(dagInfo, "pastMedianTime"), "9223372036854775808",
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {field(dagInfo, "tipHashes"), "-", ""},
      {field(::protowire::GetBlocksResponseMessage::descriptor(), "blocks"), "x",
       "Unsupported slice type 'protowire.RpcBlock' for parameter 'blocks'"},
      {field(::protowire::SubmitBlockResponseMessage::descriptor(), "rejectReason"), "1",
       "Unsupported type 'protowire.SubmitBlockResponseMessage.RejectReason' for parameter "
       "'rejectReason'"},
      {field(::protowire::SubmitBlockRequestMessage::descriptor(), "block"), "{nope", "*"},
      {field(::protowire::SubmitBlockRequestMessage::descriptor(), "block"), R"({"header":null})",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameter.name + " " + c.text);
    ASSERT_NE(c.parameter.field, nullptr);
    // Reflection accepts a field only on a message of the type that declares it, so each case gets
    // a fresh instance of the containing type. New() hands ownership to the caller, hence the
    // unique_ptr; the prototype stays with the factory.
    std::unique_ptr<google::protobuf::Message> message(
        google::protobuf::MessageFactory::generated_factory()
            ->GetPrototype(c.parameter.field->containing_type())
            ->New());
    auto stored = stringToValue(c.parameter, c.text, message.get());
    // An empty error text means success, "*" means any failure, and other texts are matched
    // against the error message.
    if (c.error.empty()) {
      EXPECT_THAT(stored, IsOk());
    } else if (c.error == "*") {
      EXPECT_FALSE(stored.has_value());
    } else {
      EXPECT_THAT(stored, ErrorText(c.error));
    }
  }
}

}  // namespace
}  // namespace cmd::qelctl
