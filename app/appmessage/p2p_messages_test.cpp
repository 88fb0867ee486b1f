/*
 * Checks the peer messages and records through their public fields and functions, without network
 * or wire conversion. Most tests run a small table of inputs and expected results, building
 * transactions with two helpers that set just a subnetwork and a payload. Operations that edit in
 * place are compared with a copy taken beforehand, and deep copies are also checked for separate
 * buffers. Times taken from the clock are tested only for being set.
 */
#include "app/appmessage/p2p_messages.h"

#include <gtest/gtest.h>

#include "domain/consensus/utils/subnetworks/subnetworks.h"

namespace app::appmessage {
namespace {

namespace subnetworks = domain::consensus::utils::subnetworks;
using externalapi::DomainSubnetworkID;

// Marks both the first and the last byte, so ids made from different arguments differ at both
// ends.
DomainSubnetworkID subnetwork(std::uint8_t first) {
  std::array<std::uint8_t, 20> b{};
  b[0] = first;
  b[19] = first;
  return DomainSubnetworkID(b);
}

// The payload is present even when {} is passed, so this helper can't build a transaction whose
// payload is absent.
MsgTx txOf(DomainSubnetworkID id, std::vector<std::uint8_t> payload) {
  MsgTx tx;
  tx.SubnetworkID = id;
  tx.Payload = std::move(payload);
  return tx;
}

TEST(MsgVersionTest, ValidateUserAgent) {
  struct Case {
    size_t length;
    const char* wantError;  // nullptr: valid
  };
  // 256 and 257 sit on either side of the limit; 300 shows that the message reports the actual
  // length and not just limit plus one.
  const Case cases[] = {
      {0, nullptr},
      {256, nullptr},
      {257, "MsgVersion: user agent too long [len 257, max 256]"},
      {300, "MsgVersion: user agent too long [len 300, max 256]"},
  };
  for (const auto& c : cases) {
    auto result = ValidateUserAgent(std::string(c.length, 'a'));
    if (c.wantError == nullptr) {
      EXPECT_TRUE(result.has_value()) << c.length;
      continue;
    }
    // Must stop the test here, because the lines below read the error, which a success doesn't
    // have.
    ASSERT_FALSE(result.has_value()) << c.length;
    EXPECT_EQ(result.error().Message(), c.wantError);
    // The typed detail is checked besides the text, so callers can rely on finding a MessageError
    // behind the result.
    const MessageError* detail = result.error().As<MessageError>();
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->Func, "MsgVersion");
  }
}

TEST(MsgVersionTest, AddUserAgent) {
  struct Case {
    std::vector<std::string> comments;
    const char* want;
  };
  // The first case shows that an empty comment list leaves out the parentheses altogether.
  const Case cases[] = {
      {{}, "/veltad:1.2.3/tool:4/"},
      {{"a"}, "/veltad:1.2.3/tool:4(a)/"},
      {{"a", "b"}, "/veltad:1.2.3/tool:4(a; b)/"},
  };
  for (const auto& c : cases) {
    MsgVersion msg;
    // A fixed starting text keeps the expected strings independent of DefaultUserAgent().
    msg.UserAgent = "/veltad:1.2.3/";
    msg.AddUserAgent("tool", "4", c.comments);
    EXPECT_EQ(msg.UserAgent, c.want);
  }
}

TEST(MsgVersionTest, NewAndServices) {
  id::ID peer(std::array<std::uint8_t, 16>{1, 2, 3});
  auto msg = NewMsgVersion(std::nullopt, peer, "veltad-mainnet", std::nullopt, 5);
  EXPECT_EQ(msg->ProtocolVersion, 5u);
  EXPECT_EQ(msg->Network, "veltad-mainnet");
  EXPECT_TRUE(msg->ID.IsEqual(peer));
  EXPECT_EQ(msg->UserAgent, DefaultUserAgent());
  EXPECT_EQ(msg->Services.Value(), 0u);
  EXPECT_FALSE(msg->DisableRelayTx);
  EXPECT_FALSE(msg->Address.has_value());
  EXPECT_FALSE(msg->SubnetworkID.has_value());
  EXPECT_FALSE(msg->Timestamp.IsZero());
  EXPECT_EQ(msg->MessageNumber(), 0u);

  // Asking for no flags holds even with no services, since 0 & 0 equals 0.
  EXPECT_TRUE(msg->HasService(ServiceFlag(0)));
  EXPECT_FALSE(msg->HasService(SFNodeNetwork));
  msg->AddService(SFNodeNetwork);
  msg->AddService(SFNodeCF);
  EXPECT_TRUE(msg->HasService(SFNodeNetwork | SFNodeCF));
  // One of the two flags is set, which is not enough: HasService wants all bits asked for.
  EXPECT_FALSE(msg->HasService(SFNodeNetwork | SFNodeBloom));
  // 33 is 32 + 1, so the second AddService added its bit and kept the first.
  EXPECT_EQ(msg->Services.Value(), 33u);
}

TEST(MsgBlockTest, ConvertToPartial) {
  const DomainSubnetworkID other = subnetwork(7);
  struct Case {
    const char* name;
    std::optional<DomainSubnetworkID> arg;
    // Positions follow the order in which the loop adds transactions: coinbase, native, other.
    std::vector<bool> wantKept;  // per transaction: payload left as it was
  };
  // At most one payload survives per case. Even the native one is emptied when another subnetwork
  // is asked for.
  const Case cases[] = {
      {"absent", std::nullopt, {false, false, false}},
      {"native", subnetworks::SubnetworkIDNative, {false, true, false}},
      {"other", other, {false, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MsgBlock block;
    block.Header.Nonce = 9;
    block.AddTransaction(txOf(subnetworks::SubnetworkIDCoinbase, {1, 2}));
    block.AddTransaction(txOf(subnetworks::SubnetworkIDNative, {3}));
    block.AddTransaction(txOf(other, {4, 5, 6}));
    // ConvertToPartial overwrites payloads in place, so the originals have to be saved first.
    const MsgBlock before = block;
    block.ConvertToPartial(c.arg);
    ASSERT_EQ(block.Transactions.size(), 3u);
    EXPECT_EQ(block.Header.Nonce, 9u);
    for (size_t i = 0; i < 3; ++i) {
      // Emptied payloads must still be present; this also guards the dereferences below.
      ASSERT_TRUE(block.Transactions[i].Payload.has_value());
      if (c.wantKept[i]) {
        EXPECT_EQ(*block.Transactions[i].Payload, *before.Transactions[i].Payload) << i;
      } else {
        EXPECT_TRUE(block.Transactions[i].Payload->empty()) << i;
      }
      EXPECT_EQ(block.Transactions[i].SubnetworkID, before.Transactions[i].SubnetworkID);
    }
  }
}

TEST(MsgBlockTest, ClearTransactionsReservesRoomAndPayloadLimit) {
  MsgBlock block;
  block.AddTransaction(MsgTx());
  block.ClearTransactions();
  EXPECT_TRUE(block.Transactions.empty());
  // At least, not exactly: reserve may allocate more room than asked for.
  EXPECT_GE(block.Transactions.capacity(), defaultTransactionAlloc);

  // The block is copied into the message, so the calls on ibd below don't touch block.
  auto ibd = NewMsgIBDBlock(block);
  ibd->AddTransaction(txOf(subnetworks::SubnetworkIDNative, {1}));
  ibd->ConvertToPartial(std::nullopt);
  EXPECT_TRUE(ibd->MsgBlock.Transactions[0].Payload->empty());
  ibd->ClearTransactions();
  EXPECT_TRUE(ibd->MsgBlock.Transactions.empty());

  // The lowest and highest versions give the same limit, showing that the argument is ignored. The
  // limit is written as a number so that a change to the constant is noticed.
  for (std::uint32_t version : {0u, 1u, 0xffffffffu}) {
    EXPECT_EQ(block.MaxPayloadLength(version), 33554432u);
    EXPECT_EQ(ibd->MaxPayloadLength(version), 33554432u);
    EXPECT_EQ(MsgTx().MaxPayloadLength(version), 33554432u);
  }
}

TEST(MsgTxTest, SubnetworkChecks) {
  const DomainSubnetworkID other = subnetwork(9);
  struct Case {
    DomainSubnetworkID txSubnetwork;
    std::optional<DomainSubnetworkID> arg;
    bool wantCompatible;
  };
  // The last two cases are the refusals: a coinbase id doesn't act as a wildcard the way native
  // does, and a native transaction is not accepted for a different id.
  const Case cases[] = {
      {other, std::nullopt, true},
      {other, subnetworks::SubnetworkIDNative, true},
      {other, other, true},
      {other, subnetworks::SubnetworkIDCoinbase, false},
      {subnetworks::SubnetworkIDNative, other, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(txOf(c.txSubnetwork, {}).IsSubnetworkCompatible(c.arg), c.wantCompatible);
  }

  MsgTx coinbase = txOf(subnetworks::SubnetworkIDCoinbase, {});
  // An input with an ordinary index and script shows that only the subnetwork decides, not the
  // shape of the inputs.
  coinbase.AddTxIn(NewTxIn(NewOutpoint({}, 1), {1}, 0, 0));
  EXPECT_TRUE(coinbase.IsCoinBase());
  EXPECT_FALSE(txOf(subnetworks::SubnetworkIDNative, {}).IsCoinBase());
  EXPECT_FALSE(txOf(subnetworks::SubnetworkIDRegistry, {}).IsCoinBase());
}

TEST(MsgTxTest, Copy) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::uint8_t>> payload;
  };
  // All three states of the payload are covered, since a copy that tested for content would turn
  // empty into absent.
  const Case cases[] = {
      {"absent payload", std::nullopt},
      {"empty payload", std::vector<std::uint8_t>{}},
      {"payload", std::vector<std::uint8_t>{1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MsgTx tx;
    tx.Version = 3;
    tx.LockTime = 4;
    tx.Gas = 5;
    tx.SubnetworkID = subnetwork(2);
    tx.Payload = c.payload;
    // A nonzero number on the source makes the zero expected on the copy meaningful.
    tx.SetMessageNumber(11);
    tx.AddTxIn(NewTxIn(NewOutpoint(externalapi::DomainTransactionID({7}), 2), {}, 6, 1));
    // The numbers differ from field to field and from the first input, so a swapped field or a
    // mixed-up entry would show.
    tx.AddTxIn(NewTxIn(NewOutpoint(externalapi::DomainTransactionID({8}), 3), {9, 9}, 7, 2));
    // No script bytes but version 5: the one output whose copy is expected to differ from the
    // source.
    tx.AddTxOut(TxOut{10, externalapi::ScriptPublicKey{{}, 5}});
    tx.AddTxOut(TxOut{11, externalapi::ScriptPublicKey{{0xab}, 6}});

    auto copy = tx.Copy();
    EXPECT_EQ(copy->MessageNumber(), 0u);
    EXPECT_EQ(copy->Version, 3u);
    EXPECT_EQ(copy->LockTime, 4u);
    EXPECT_EQ(copy->Gas, 5u);
    EXPECT_EQ(copy->SubnetworkID, tx.SubnetworkID);
    EXPECT_EQ(copy->Payload, c.payload);
    // Buffers are compared only when there are bytes, because two empty vectors may both report a
    // null pointer.
    if (c.payload.has_value() && !c.payload->empty()) {
      EXPECT_NE(copy->Payload->data(), tx.Payload->data());
    }
    ASSERT_EQ(copy->TxIn.size(), 2u);
    EXPECT_TRUE(copy->TxIn[0].SignatureScript.empty());
    EXPECT_EQ(copy->TxIn[1].SignatureScript, (std::vector<std::uint8_t>{9, 9}));
    EXPECT_NE(copy->TxIn[1].SignatureScript.data(), tx.TxIn[1].SignatureScript.data());
    EXPECT_EQ(copy->TxIn[1].PreviousOutpoint.Index, 3u);
    EXPECT_EQ(copy->TxIn[1].Sequence, 7u);
    EXPECT_EQ(copy->TxIn[1].SigOpCount, 2u);
    ASSERT_EQ(copy->TxOut.size(), 2u);
    // An empty script comes back with version 0.
    EXPECT_EQ(copy->TxOut[0].ScriptPubKey.Version, 0u);
    EXPECT_TRUE(copy->TxOut[0].ScriptPubKey.Script.empty());
    EXPECT_EQ(copy->TxOut[1].ScriptPubKey.Version, 6u);
    EXPECT_EQ(copy->TxOut[1].Value, 11u);
    EXPECT_NE(copy->TxOut[1].ScriptPubKey.Script.data(), tx.TxOut[1].ScriptPubKey.Script.data());
    // Compares two copies with each other and not with tx, whose first output still carries
    // version 5.
    EXPECT_EQ(copy->TxID(), tx.Copy()->TxID());
  }
}

TEST(RecordsTest, OutpointAndAddressTexts) {
  externalapi::HashArray bytes{};
  bytes[0] = 0xab;
  bytes[31] = 0x01;
  // The largest 32-bit index shows that it is printed unsigned, not as -1.
  Outpoint outpoint = NewOutpoint(externalapi::DomainTransactionID(bytes), 4294967295u);
  EXPECT_EQ(outpoint.String(), "ab" + std::string(60, '0') + "01:4294967295");

  std::vector<std::uint8_t> mapped(16, 0);
  // Ten zero bytes followed by two of 0xff mark an IPv4 address carried in 16 bytes. Byte 14 stays
  // zero, which gives 192.168.0.1.
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 192;
  mapped[13] = 168;
  mapped[15] = 1;
  std::vector<std::uint8_t> v6(16, 0);
  v6[15] = 1;
  struct Case {
    std::vector<std::uint8_t> ip;
    const char* want;
  };
  // A mapped address prints like plain IPv4, and IPv6 gets brackets to set its colons apart from
  // the port. Five bytes fit neither form and print as "?" and hex.
  const Case cases[] = {
      {{10, 0, 0, 1}, "10.0.0.1:16111"},
      {mapped, "192.168.0.1:16111"},
      {v6, "[::1]:16111"},
      {{1, 2, 3, 4, 5}, "?0102030405:16111"},
  };
  for (const auto& c : cases) {
    NetAddress addr = NewNetAddressTimestamp(util::mstime::UnixMilliseconds(5), c.ip, 16111);
    EXPECT_EQ(addr.String(), c.want);
    // Printing doesn't normalize what is stored: the mapped address keeps its 16 bytes although
    // its text looks like IPv4.
    EXPECT_EQ(addr.TCPAddress().IP, c.ip);
    EXPECT_EQ(addr.TCPAddress().Port, 16111);
  }
  NetAddress fromTCP = NewNetAddress(util::network::TCPAddress{{1, 2, 3, 4}, 80, ""});
  EXPECT_EQ(fromTCP.String(), "1.2.3.4:80");
  // A TCP address carries no time, so a nonzero timestamp must have come from the clock.
  EXPECT_FALSE(fromTCP.Timestamp.IsZero());
}

TEST(ConstructorsTest, SetNamedFieldsOnly) {
  // Two different hashes, so that a constructor which swapped its arguments would fail.
  externalapi::DomainHash a(externalapi::HashArray{1});
  externalapi::DomainHash b(externalapi::HashArray{2});
  auto headers = NewMsgRequstHeaders(a, b);
  EXPECT_EQ(headers->LowHash, a);
  EXPECT_EQ(headers->HighHash, b);
  EXPECT_EQ(headers->Command(), CmdRequestHeaders);

  // The first argument is the high hash, the reverse of the headers request above.
  auto locator = NewMsgIBDRequestChainBlockLocator(a, std::nullopt);
  EXPECT_EQ(locator->HighHash, a);
  EXPECT_FALSE(locator->LowHash.has_value());

  auto request = NewMsgRequestAddresses(true, std::nullopt);
  EXPECT_TRUE(request->IncludeAllSubnetworks);
  EXPECT_FALSE(request->SubnetworkID.has_value());

  EXPECT_EQ(NewMsgInvBlock(a)->Hash, a);
  EXPECT_EQ(NewMsgPing(3)->Nonce, 3u);
  EXPECT_EQ(NewMsgPong(4)->Nonce, 4u);
  EXPECT_EQ(NewMsgRequestBlockLocator(b, 10)->Limit, 10u);
  EXPECT_EQ(NewMsgReject("no")->Reason, "no");
  EXPECT_EQ(NewMsgRequestAnticone(a, b)->ContextHash, b);
  // This and the next line cover constructors generated from the fieldless list, where the command
  // is what tells one message from another.
  EXPECT_EQ(NewMsgReady()->Command(), CmdReady);
  EXPECT_EQ(NewMsgVerAck()->MessageNumber(), 0u);
}

}  // namespace
}  // namespace app::appmessage
