/*
 * Pins down the command codes, the two name tables and the texts of commands, flags and errors.
 * The first test expands the shared command list again with checking macros, so a command added to
 * the list is covered without further work, though the expected totals then have to be raised. The
 * remaining tests compare fixed samples with the exact text wanted.
 */
#include "app/appmessage/message.h"

#include <gtest/gtest.h>

#include <set>

#include "app/appmessage/appmessage.h"
#include "version/version.h"

namespace app::appmessage {
namespace {

TEST(MessageCommandTest, EveryTypeReportsItsOwnDistinctCode) {
  std::set<std::uint32_t> seen;
  size_t types = 0;
// Each expansion builds one message of the type and checks its code through the base interface.
// Inserting the code into the set fails if another type already reported it.
#define QEL_CHECK_TYPE(code, constant, name, type)                    \
  {                                                                   \
    std::shared_ptr<Message> msg = std::make_shared<type>();          \
    EXPECT_EQ(msg->Command(), MessageCommand(code)) << #type;         \
    EXPECT_EQ(constant, MessageCommand(code)) << #constant;           \
    EXPECT_TRUE(seen.insert(msg->Command().Value()).second) << #type; \
    EXPECT_EQ(msg->MessageNumber(), 0u) << #type;                     \
    EXPECT_TRUE(msg->ReceivedAt() == util::mstime::Time()) << #type;  \
    ++types;                                                          \
  }
// A command without a message type has no object to ask, so only its constant is compared and its
// code never enters the set.
#define QEL_CHECK_UNTYPED(code, constant, name) EXPECT_EQ(constant, MessageCommand(code));
  QEL_MESSAGE_COMMANDS(QEL_CHECK_TYPE, QEL_CHECK_UNTYPED)
#undef QEL_CHECK_TYPE
#undef QEL_CHECK_UNTYPED
  EXPECT_EQ(types, 130u);
  // Codes 0 to 130 are 131 values. With 130 distinct ones seen, 0 the lowest, 130 the highest and
  // 49 absent, no other code can be missing.
  EXPECT_EQ(seen.size(), 130u);
  EXPECT_EQ(seen.count(49), 0u);
  EXPECT_EQ(*seen.begin(), 0u);
  EXPECT_EQ(*seen.rbegin(), 130u);
}

// The request and response codes of each pair are adjacent, but the pairs are not: 114 lies
// between them.
TEST(MessageCommandTest, PairedCodesOfTheOverrideNotifications) {
  EXPECT_EQ(NotifyPruningPointUTXOSetOverrideRequestMessage().Command().Value(), 112u);
  EXPECT_EQ(NotifyPruningPointUTXOSetOverrideResponseMessage().Command().Value(), 113u);
  EXPECT_EQ(StopNotifyingPruningPointUTXOSetOverrideRequestMessage().Command().Value(), 115u);
  EXPECT_EQ(StopNotifyingPruningPointUTXOSetOverrideResponseMessage().Command().Value(), 116u);
  EXPECT_EQ(CmdGetBlockRequestMessage.Value(), 68u);
  EXPECT_EQ(CmdGetBlockTemplateTransactionMessage.Value(), 49u);
}

TEST(MessageCommandTest, NameTables) {
  const auto& p2p = ProtocolMessageCommandToString();
  const auto& rpc = RPCMessageCommandToString();
  EXPECT_EQ(p2p.size(), 43u);
  // Together with the 43 P2P names this makes 129, two short of the 131 codes, because the
  // shut-down pair has no stored name.
  EXPECT_EQ(rpc.size(), 86u);
  EXPECT_EQ(p2p.begin()->first, CmdVersion);
  EXPECT_EQ(p2p.rbegin()->first, CmdRequestAnticone);
  EXPECT_EQ(rpc.begin()->first, CmdGetCurrentNetworkRequestMessage);
  EXPECT_EQ(rpc.count(CmdShutDownRequestMessage), 0u);
  EXPECT_EQ(rpc.count(CmdShutDownResponseMessage), 0u);
  // Code 49 has no message type but does have a name, so it belongs in the table.
  EXPECT_EQ(rpc.count(CmdGetBlockTemplateTransactionMessage), 1u);
  EXPECT_EQ(rpc.rbegin()->first, CmdGetCoinSupplyResponseMessage);
}

TEST(MessageCommandTest, String) {
  struct Case {
    std::uint32_t code;
    const char* want;
  };
  // The samples take both sides of the border between the tables, 42 and 43. Codes 88 and 89 exist
  // without a name, while 131 and 300 lie past the last command; all four read as unknown.
  const Case cases[] = {
      {0, "Version [code 0]"},
      {4, "CmdRequestHeaders [code 4]"},
      {5, "Block [code 5]"},
      {25, "BlockHeaders [code 25]"},
      {30, "RequestPruningPointAndItsAnticoneHeaders [code 30]"},
      {42, "RequestAnticone [code 42]"},
      {43, "GetCurrentNetworkRequest [code 43]"},
      {49, "CmdGetBlockTemplateTransaction [code 49]"},
      {88, "unknown command [code 88]"},
      {89, "unknown command [code 89]"},
      {100, "GetBalancesByAddressResponse [code 100]"},
      {111, "GeInfoResponse [code 111]"},
      {130, "GetCoinSupplyResponse [code 130]"},
      {131, "unknown command [code 131]"},
      {300, "unknown command [code 300]"},
  };
  for (const auto& c : cases) EXPECT_EQ(MessageCommand(c.code).String(), c.want);
}

TEST(ServiceFlagTest, String) {
  struct Case {
    std::uint64_t bits;
    const char* want;
  };
  // 37 is 1 + 4 + 32, three known flags, and 63 sets all six. The rows with 0x40 and above cover
  // unknown bits, alone and after a name, up to the highest of the 64 bits.
  const Case cases[] = {
      {0, "0x0"},
      {37, "SFNodeNetwork|SFNodeBloom|SFNodeCF"},
      {0x41, "SFNodeNetwork|0x40"},
      {0x40, "0x40"},
      {63, "SFNodeNetwork|SFNodeGetUTXO|SFNodeBloom|SFNodeXthin|SFNodeBit5|SFNodeCF"},
      {0xffffffffffffffc0, "0xffffffffffffffc0"},
      {0x8000000000000002, "SFNodeGetUTXO|0x8000000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(ServiceFlag(c.bits).String(), c.want) << c.bits;
  EXPECT_EQ(DefaultServices.Value(), 37u);
}

TEST(MessageErrorTest, Text) {
  struct Case {
    const char* func;
    const char* description;
    const char* want;
  };
  const Case cases[] = {
      {"MsgVersion", "user agent too long", "MsgVersion: user agent too long"},
      {"", "just the description", "just the description"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MessageError(c.func, c.description).Error(), c.want);
    util::errors::Error err = messageError(c.func, c.description);
    EXPECT_EQ(err.Message(), c.want);
    // The detail must be recoverable by its type from the general error. The assertion stops the
    // test here on null, since the next lines dereference the pointer.
    ASSERT_NE(err.As<MessageError>(), nullptr);
    EXPECT_EQ(err.As<MessageError>()->Func, c.func);
    EXPECT_EQ(err.As<MessageError>()->Description, c.description);
  }
}

TEST(RPCErrorTest, Errorf) {
  RPCError err = RPCErrorf("block %s not found (%d)", "ab", 3);
  EXPECT_EQ(err.Message, "block ab not found (3)");
  EXPECT_EQ(err.Error(), "block ab not found (3)");
  // A format that does not fit its arguments still gives a text.
  EXPECT_FALSE(RPCErrorf("%d", "text").Message.empty());
}

// Ping stands in for the message types here, as the number and time setters are final in their
// common base.
TEST(MessageTest, DefaultUserAgentAndBaseFields) {
  EXPECT_EQ(DefaultUserAgent(), "/veltad:" + version::Version() + "/");
  MsgPing ping;
  ping.SetMessageNumber(7);
  ping.SetReceivedAt(util::mstime::UnixMilliseconds(1234));
  EXPECT_EQ(ping.MessageNumber(), 7u);
  EXPECT_EQ(ping.ReceivedAt().UnixMilliseconds(), 1234);
}

}  // namespace
}  // namespace app::appmessage
