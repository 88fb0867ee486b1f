/*
 * Checks the converters between wire records and application records, mostly by filling one form,
 * converting it, converting it back and comparing fields. Two builders give a full transaction and
 * a full block, and the block tests start from these and then remove or spoil one part. The
 * failure tests compare whole error texts, and where it matters they also check whether the error
 * is the required-field one, since callers treat that kind differently from a bad value. The tests
 * share no state, so they can run in any order.
 */
#include "infrastructure/network/netadapter/server/grpcserver/protowire/rpc_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "infrastructure/network/netadapter/server/grpcserver/protowire/protowire.h"
#include "rpc.pb.h"
#include "util/testutil/result_matchers.h"

namespace infrastructure::network::netadapter::server::grpcserver::protowire {
namespace {

using util::testutil::ErrorIs;
using util::testutil::ErrorText;
using util::testutil::IsOk;

// Tail that a required-field error adds to its own text. A missing outpoint, for example, reads
// "RpcOutpoint is nil: a required field is nil".
constexpr const char kNil[] = ": a required field is nil";

::protowire::RpcTransactionInput wireInput() {
  ::protowire::RpcTransactionInput in;
  in.mutable_previousoutpoint()->set_transactionid("ab");
  in.mutable_previousoutpoint()->set_index(3);
  in.set_signaturescript("51");
  in.set_sequence(9);
  // 255 is the largest count the application's 8-bit field can hold; the error cases below use 256
  // to step just past it.
  in.set_sigopcount(255);
  return in;
}

// Builds a transaction whose narrow fields sit at their upper limits: 65535 for the 16-bit
// versions and 255 for the sig-op count. A converter that refused the limit itself, instead of the
// value after it, would fail the round trip.
appmessage::RPCTransaction appTransaction() {
  appmessage::RPCTransaction tx;
  tx.Version = 65535;
  // The mixed-case script must come back letter for letter, as expectSameTransaction compares it
  // as plain text.
  tx.Inputs.push_back({{"0a", 7}, "ABcd", 5, 255, std::nullopt});
  tx.Outputs.push_back({100, {65535, "76a9"}, std::nullopt});
  // The first output has no verbose data and this one has, so both branches are used. Its script
  // public key holds just a zero version and an empty script, yet it must still be written as
  // present, because a missing one is refused on receipt.
  tx.Outputs.push_back(
      {200, {0, ""}, appmessage::RPCTransactionOutputVerboseData{"pubkey", "qel:x"}});
  tx.LockTime = 11;
  tx.SubnetworkID = "01";
  tx.Gas = 3;
  tx.Payload = "beef";
  tx.VerboseData = appmessage::RPCTransactionVerboseData{"id", "hash", 42, "block", 99};
  return tx;
}

// Builds a block with every optional part filled in. The small header numbers all differ, so two
// swapped fields would show up in the round trip.
appmessage::RPCBlock appBlock() {
  appmessage::RPCBlock b;
  b.Header.Version = 65535;
  // Two parent levels, the second with no hashes. The empty level must keep its place, or the
  // levels after it would shift.
  b.Header.Parents = {{{"p1", "p2"}}, {{}}};
  b.Header.HashMerkleRoot = "m";
  b.Header.AcceptedIDMerkleRoot = "a";
  b.Header.UTXOCommitment = "u";
  // A negative time shows that the sign survives the trip.
  b.Header.Timestamp = -5;
  b.Header.Bits = 1;
  b.Header.Nonce = 2;
  b.Header.DAAScore = 3;
  b.Header.BlueScore = 4;
  b.Header.BlueWork = "<anything>";
  b.Header.PruningPoint = "pp";
  // Two equal transactions let an error case spoil either the first or the second.
  b.Transactions = {appTransaction(), appTransaction()};
  b.VerboseData =
      appmessage::RPCBlockVerboseData{"h", 1.5, "sp", {"t1"}, true, 8, {"c"}, {"b"}, {"r"}, true};
  return b;
}

// Compares two transactions field by field, leaving out the inputs' verbose data, which is not
// sent. ASSERT leaves just this helper, not the calling test, so the caller goes on after a size
// mismatch has been recorded.
void expectSameTransaction(const appmessage::RPCTransaction& a,
                           const appmessage::RPCTransaction& b) {
  EXPECT_EQ(a.Version, b.Version);
  // The sizes must agree before the loop, since it indexes both lists with the same i.
  ASSERT_EQ(a.Inputs.size(), b.Inputs.size());
  for (size_t i = 0; i < a.Inputs.size(); ++i) {
    EXPECT_EQ(a.Inputs[i].PreviousOutpoint.TransactionID,
              b.Inputs[i].PreviousOutpoint.TransactionID);
    EXPECT_EQ(a.Inputs[i].PreviousOutpoint.Index, b.Inputs[i].PreviousOutpoint.Index);
    EXPECT_EQ(a.Inputs[i].SignatureScript, b.Inputs[i].SignatureScript);
    EXPECT_EQ(a.Inputs[i].Sequence, b.Inputs[i].Sequence);
    EXPECT_EQ(a.Inputs[i].SigOpCount, b.Inputs[i].SigOpCount);
  }
  ASSERT_EQ(a.Outputs.size(), b.Outputs.size());
  for (size_t i = 0; i < a.Outputs.size(); ++i) {
    EXPECT_EQ(a.Outputs[i].Amount, b.Outputs[i].Amount);
    EXPECT_EQ(a.Outputs[i].ScriptPublicKey.Version, b.Outputs[i].ScriptPublicKey.Version);
    EXPECT_EQ(a.Outputs[i].ScriptPublicKey.Script, b.Outputs[i].ScriptPublicKey.Script);
    // Presence must match first: the block below tests a alone and then dereferences both.
    ASSERT_EQ(a.Outputs[i].VerboseData.has_value(), b.Outputs[i].VerboseData.has_value());
    if (a.Outputs[i].VerboseData) {
      EXPECT_EQ(a.Outputs[i].VerboseData->ScriptPublicKeyType,
                b.Outputs[i].VerboseData->ScriptPublicKeyType);
      EXPECT_EQ(a.Outputs[i].VerboseData->ScriptPublicKeyAddress,
                b.Outputs[i].VerboseData->ScriptPublicKeyAddress);
    }
  }
  EXPECT_EQ(a.LockTime, b.LockTime);
  EXPECT_EQ(a.SubnetworkID, b.SubnetworkID);
  EXPECT_EQ(a.Gas, b.Gas);
  EXPECT_EQ(a.Payload, b.Payload);
  ASSERT_EQ(a.VerboseData.has_value(), b.VerboseData.has_value());
  if (a.VerboseData) {
    EXPECT_EQ(a.VerboseData->TransactionID, b.VerboseData->TransactionID);
    EXPECT_EQ(a.VerboseData->Hash, b.VerboseData->Hash);
    EXPECT_EQ(a.VerboseData->Mass, b.VerboseData->Mass);
    EXPECT_EQ(a.VerboseData->BlockHash, b.VerboseData->BlockHash);
    EXPECT_EQ(a.VerboseData->BlockTime, b.VerboseData->BlockTime);
  }
}

TEST(RPCRecords, BlockRoundTripsThroughBytes) {
  const auto block = appBlock();
  ::protowire::RpcBlock wire;
  fromAppRPCBlock(block, &wire);
  ::protowire::RpcBlock parsed;
  // Going through real bytes, and not just the message object, shows that presence of parts and
  // empty lists survive serialization too.
  ASSERT_TRUE(parsed.ParseFromString(wire.SerializeAsString()));
  auto back = toAppRPCBlock(&parsed);
  ASSERT_THAT(back, IsOk());
  const auto& h = back->Header;
  EXPECT_EQ(h.Version, 65535u);
  ASSERT_EQ(h.Parents.size(), 2u);
  EXPECT_EQ(h.Parents[0].ParentHashes, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_TRUE(h.Parents[1].ParentHashes.empty());
  EXPECT_EQ(h.HashMerkleRoot, "m");
  EXPECT_EQ(h.AcceptedIDMerkleRoot, "a");
  EXPECT_EQ(h.UTXOCommitment, "u");
  EXPECT_EQ(h.Timestamp, -5);
  EXPECT_EQ(h.Bits, 1u);
  EXPECT_EQ(h.Nonce, 2u);
  EXPECT_EQ(h.DAAScore, 3u);
  EXPECT_EQ(h.BlueScore, 4u);
  EXPECT_EQ(h.BlueWork, "<anything>");  // text is not checked here
  EXPECT_EQ(h.PruningPoint, "pp");
  ASSERT_EQ(back->Transactions.size(), 2u);
  // The second transaction is compared, so a converter that filled in just the first would be
  // caught.
  expectSameTransaction(back->Transactions[1], block.Transactions[1]);
  ASSERT_TRUE(back->VerboseData.has_value());
  const auto& v = *back->VerboseData;
  EXPECT_EQ(v.Hash, "h");
  EXPECT_EQ(v.Difficulty, 1.5);
  EXPECT_EQ(v.SelectedParentHash, "sp");
  EXPECT_EQ(v.TransactionIDs, std::vector<std::string>{"t1"});
  EXPECT_TRUE(v.IsHeaderOnly);
  EXPECT_EQ(v.BlueScore, 8u);
  EXPECT_EQ(v.ChildrenHashes, std::vector<std::string>{"c"});
  EXPECT_EQ(v.MergeSetBluesHashes, std::vector<std::string>{"b"});
  EXPECT_EQ(v.MergeSetRedsHashes, std::vector<std::string>{"r"});
  EXPECT_TRUE(v.IsChainBlock);
}

// Missing verbose data must stay missing at both levels, block and transaction, and for an output
// whose verbose data was not set by the builder.
TEST(RPCRecords, AbsentVerboseDataStaysAbsent) {
  auto block = appBlock();
  block.VerboseData.reset();
  block.Transactions[0].VerboseData.reset();
  ::protowire::RpcBlock wire;
  fromAppRPCBlock(block, &wire);
  // The wire form is checked as well as the result: touching a mutable accessor for an absent part
  // would leave an empty but present message here.
  EXPECT_FALSE(wire.has_verbosedata());
  EXPECT_FALSE(wire.transactions(0).has_verbosedata());
  EXPECT_FALSE(wire.transactions(0).outputs(0).has_verbosedata());
  auto back = toAppRPCBlock(&wire);
  ASSERT_THAT(back, IsOk());
  EXPECT_FALSE(back->VerboseData.has_value());
  EXPECT_FALSE(back->Transactions[0].VerboseData.has_value());
  EXPECT_FALSE(back->Transactions[0].Outputs[0].VerboseData.has_value());
}

// Each case spoils a valid block and expects one exact error. Where a case holds two faults, the
// expected text fixes which check comes first, so reordering checks in the converters breaks this
// test.
TEST(RPCRecords, ReceiveErrorsInCheckOrder) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table can't capture anything.
    void (*mutate)(::protowire::RpcBlock&);
    std::string text;
    // Whether the error must count as the required-field one. A missing part does; a value out of
    // range does not.
    bool nil;
  };
  const Case cases[] = {
      {"no header", [](::protowire::RpcBlock& b) { b.clear_header(); },
       std::string("RpcBlockHeader is nil") + kNil, true},
      {"header version 65536",
       [](::protowire::RpcBlock& b) { b.mutable_header()->set_version(65536); },
       "Invalid block header version - bigger then uint16", false},
      {"transaction version 65536",
       [](::protowire::RpcBlock& b) { b.mutable_transactions(0)->set_version(65536); },
       "Invalid RPC transaction version - bigger then uint16", false},
      {"sig-op count 256",
       [](::protowire::RpcBlock& b) {
         b.mutable_transactions(0)->mutable_inputs(0)->set_sigopcount(256);
       },
       "TransactionInput SigOpCount > math.MaxUint8", false},
      {"sig-op count before missing outpoint",
       [](::protowire::RpcBlock& b) {
         // Two faults in one input: the count is tested before the outpoint, so the count's error
         // is the one returned.
         auto* in = b.mutable_transactions(0)->mutable_inputs(0);
         in->set_sigopcount(256);
         in->clear_previousoutpoint();
       },
       "TransactionInput SigOpCount > math.MaxUint8", false},
      {"sig-op count before transaction version",
       [](::protowire::RpcBlock& b) {
         // Inputs are converted before the transaction's own version is tested, so 300 sig-ops win
         // over version 70000.
         b.mutable_transactions(0)->set_version(70000);
         b.mutable_transactions(0)->mutable_inputs(0)->set_sigopcount(300);
       },
       "TransactionInput SigOpCount > math.MaxUint8", false},
      {"missing outpoint",
       [](::protowire::RpcBlock& b) {
         b.mutable_transactions(0)->mutable_inputs(0)->clear_previousoutpoint();
       },
       std::string("RpcOutpoint is nil") + kNil, true},
      {"missing script public key",
       [](::protowire::RpcBlock& b) {
         // Spoils the second transaction, which shows that a fault after a good transaction still
         // fails the block.
         b.mutable_transactions(1)->mutable_outputs(0)->clear_scriptpublickey();
       },
       std::string("RpcScriptPublicKey is nil") + kNil, true},
      {"script public key version 65536",
       [](::protowire::RpcBlock& b) {
         b.mutable_transactions(1)->mutable_outputs(0)->mutable_scriptpublickey()->set_version(
             65536);
       },
       "Invalid RPC script public key version - bigger than uint16", false},
      {"output error before transaction version",
       [](::protowire::RpcBlock& b) {
         // Outputs also come before the transaction version, so the missing script key is reported
         // and not version 65536.
         b.mutable_transactions(0)->set_version(65536);
         b.mutable_transactions(0)->mutable_outputs(0)->clear_scriptpublickey();
       },
       std::string("RpcScriptPublicKey is nil") + kNil, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::protowire::RpcBlock wire;
    // A fresh wire block for each case keeps one case's damage out of the next.
    fromAppRPCBlock(appBlock(), &wire);
    c.mutate(wire);
    auto result = toAppRPCBlock(&wire);
    EXPECT_THAT(result, ErrorText(c.text));
    // The matcher above doesn't stop the test, so error() is read only once the result is known to
    // have failed.
    if (!result.has_value()) {
      EXPECT_EQ(result.error().Is(ErrorNil()), c.nil);
    }
  }
  EXPECT_THAT(toAppRPCBlock(nullptr), ErrorText(std::string("RpcBlock is nil") + kNil));
  EXPECT_THAT(toAppRPCTransaction(nullptr), ErrorText(std::string("RpcTransaction is nil") + kNil));
}

// An input's verbose data has nothing to carry but its presence: it is seen on receipt, and
// dropped when the same transaction is written again.
TEST(RPCRecords, InputVerboseDataIsNotedButNeverSent) {
  ::protowire::RpcTransaction wire;
  *wire.add_inputs() = wireInput();
  wire.mutable_inputs(0)->mutable_verbosedata();  // present, empty
  auto tx = toAppRPCTransaction(&wire);
  ASSERT_THAT(tx, IsOk());
  ASSERT_TRUE(tx->Inputs[0].VerboseData.has_value());
  EXPECT_EQ(tx->Inputs[0].SigOpCount, 255);
  ::protowire::RpcTransaction again;
  fromAppRPCTransaction(*tx, &again);
  EXPECT_FALSE(again.inputs(0).has_verbosedata());
}

// The UTXO entry may be missing, but a bad value inside a present one still fails the record. The
// outpoint is required.
TEST(RPCRecords, AddressEntryUTXOEntryIsOptional) {
  ::protowire::UtxosByAddressesEntry wire;
  wire.set_address("qel:a");
  wire.mutable_outpoint()->set_transactionid("id");
  wire.mutable_outpoint()->set_index(2);
  // Without its script public key the entry lacks a required part, so it is taken as absent and
  // the amount 5 is lost, while the address and outpoint come through.
  wire.mutable_utxoentry()->set_amount(5);  // no script public key
  auto entry = toAppUTXOsByAddressesEntry(&wire);
  ASSERT_THAT(entry, IsOk());
  EXPECT_FALSE(entry->UTXOEntry.has_value());
  EXPECT_EQ(entry->Address, "qel:a");
  EXPECT_EQ(entry->Outpoint.TransactionID, "id");

  wire.clear_utxoentry();
  ASSERT_THAT(toAppUTXOsByAddressesEntry(&wire), IsOk());

  // 70000 is over 65535, a bad value and not a missing part, so here the whole record fails.
  wire.mutable_utxoentry()->mutable_scriptpublickey()->set_version(70000);
  EXPECT_THAT(toAppUTXOsByAddressesEntry(&wire),
              ErrorText("Invalid RPC script public key version - bigger than uint16"));

  // The bad entry is removed first, so the missing outpoint is the one fault left to report.
  wire.clear_utxoentry();
  wire.clear_outpoint();
  EXPECT_THAT(toAppUTXOsByAddressesEntry(&wire),
              ErrorText(std::string("RpcOutpoint is nil") + kNil));

  appmessage::UTXOsByAddressesEntry app{
      "qel:b", {"tx", 1}, appmessage::RPCUTXOEntry{9, {3, "ac"}, 77, true}};
  ::protowire::UtxosByAddressesEntry sent;
  fromAppUTXOsByAddressesEntry(app, &sent);
  auto back = toAppUTXOsByAddressesEntry(&sent);
  ASSERT_THAT(back, IsOk());
  ASSERT_TRUE(back->UTXOEntry.has_value());
  EXPECT_EQ(back->UTXOEntry->Amount, 9u);
  EXPECT_EQ(back->UTXOEntry->ScriptPublicKey.Version, 3);
  EXPECT_EQ(back->UTXOEntry->ScriptPublicKey.Script, "ac");
  EXPECT_EQ(back->UTXOEntry->BlockDAAScore, 77u);
  EXPECT_TRUE(back->UTXOEntry->IsCoinbase);
}

TEST(RPCRecords, MempoolEntries) {
  appmessage::MempoolEntryByAddress app;
  app.Address = "qel:m";
  // One entry sending and two receiving, with fees 1, 2 and 3, so swapped or reordered lists would
  // show.
  app.Sending = {{1, appTransaction(), true}};
  app.Receiving = {{2, appTransaction(), false}, {3, appTransaction(), false}};
  ::protowire::MempoolEntryByAddress wire;
  fromAppMempoolEntryByAddress(app, &wire);
  auto back = toAppMempoolEntryByAddress(&wire);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->Address, "qel:m");
  ASSERT_EQ(back->Sending.size(), 1u);
  EXPECT_TRUE(back->Sending[0].IsOrphan);
  ASSERT_EQ(back->Receiving.size(), 2u);
  EXPECT_EQ(back->Receiving[1].Fee, 3u);
  expectSameTransaction(back->Receiving[1].Transaction, app.Receiving[1].Transaction);

  // One receiving entry without its transaction fails the whole address record; the good entries
  // are not returned on their own.
  wire.mutable_receiving(1)->clear_transaction();
  EXPECT_THAT(toAppMempoolEntryByAddress(&wire),
              ErrorText(std::string("RpcTransaction is nil") + kNil));
  EXPECT_THAT(toAppMempoolEntryByAddress(nullptr),
              ErrorText(std::string("MempoolEntryByAddress is nil") + kNil));
  EXPECT_THAT(toAppMempoolEntry(nullptr), ErrorText(std::string("MempoolEntry is nil") + kNil));
}

TEST(RPCRecords, SmallRecords) {
  // Filled by position, so the values follow the struct's field order. Nearly all differ, which
  // makes a mixed-up pair visible.
  appmessage::GetConnectedPeerInfoMessage peer{"00ff", "1.2.3.4:5", 17,    true, 5,
                                               "/ua/", 6,           90000, true};
  ::protowire::GetConnectedPeerInfoMessage wirePeer;
  fromAppGetConnectedPeerInfoMessage(peer, &wirePeer);
  auto peerBack = toAppGetConnectedPeerInfoMessage(&wirePeer);
  ASSERT_THAT(peerBack, IsOk());
  EXPECT_EQ(peerBack->ID, "00ff");
  EXPECT_EQ(peerBack->Address, "1.2.3.4:5");
  EXPECT_EQ(peerBack->LastPingDuration, 17);
  EXPECT_TRUE(peerBack->IsOutbound);
  EXPECT_EQ(peerBack->TimeOffset, 5);
  EXPECT_EQ(peerBack->UserAgent, "/ua/");
  EXPECT_EQ(peerBack->AdvertisedProtocolVersion, 6u);
  EXPECT_EQ(peerBack->TimeConnected, 90000);
  EXPECT_TRUE(peerBack->IsIBDPeer);

  ::protowire::BalancesByAddressEntry balance;
  balance.set_address("qel:c");
  balance.set_balance(12);
  // The per-address error has no place in the application record, so it must be gone when the
  // entry is written back.
  balance.mutable_error()->set_message("dropped");
  auto balanceBack = toAppBalancesByAddressesEntry(&balance);
  ASSERT_THAT(balanceBack, IsOk());
  EXPECT_EQ(balanceBack->Address, "qel:c");
  EXPECT_EQ(balanceBack->Balance, 12u);
  ::protowire::BalancesByAddressEntry sentBalance;
  fromAppBalancesByAddressesEntry(*balanceBack, &sentBalance);
  EXPECT_FALSE(sentBalance.has_error());

  ::protowire::GetPeerAddressesKnownAddressMessage known;
  fromAppGetPeerAddressesKnownAddressMessage({"5.6.7.8:9"}, &known);
  EXPECT_EQ(toAppGetPeerAddressesKnownAddressMessage(&known)->Addr, "5.6.7.8:9");

  ::protowire::AcceptedTransactionIds accepted;
  fromAppAcceptedTransactionIDs({"blk", {"t1", "t2"}}, &accepted);
  // This converter takes a reference and returns a plain value, so there is no null case and no
  // failure to test.
  const auto acceptedBack = toAppAcceptedTransactionIDs(accepted);
  EXPECT_EQ(acceptedBack.AcceptingBlockHash, "blk");
  EXPECT_EQ(acceptedBack.AcceptedTransactionIDs, (std::vector<std::string>{"t1", "t2"}));

  // A null error means no error and is not a failure. The response converters build on this to
  // tell success from failure.
  EXPECT_FALSE(toAppRPCError(nullptr).has_value());
  ::protowire::RPCError err;
  fromAppRPCError({"boom"}, &err);
  EXPECT_EQ(toAppRPCError(&err)->Message, "boom");

  struct NilCase {
    // Held by value, because the results in the table below are temporaries that end with their
    // initializer.
    util::errors::Error error;
    const char* text;
  };
  // The texts don't all follow the wire type names: the balance entry's type is
  // BalancesByAddressEntry, but its text says BalancesByAddressesEntry.
  const NilCase nils[] = {
      {toAppGetConnectedPeerInfoMessage(nullptr).error(), "GetConnectedPeerInfoMessage is nil"},
      {toAppGetPeerAddressesKnownAddressMessage(nullptr).error(),
       "GetPeerAddressesKnownAddressMessage is nil"},
      {toAppBalancesByAddressesEntry(nullptr).error(), "BalancesByAddressesEntry is nil"},
      {toAppUTXOsByAddressesEntry(nullptr).error(), "UtxosByAddressesEntry is nil"},
      {toAppRPCUTXOEntry(nullptr).error(), "RpcUtxoEntry is nil"},
      {toAppRPCTransactionInput(nullptr).error(), "RpcTransactionInput is nil"},
      {toAppRPCTransactionOutput(nullptr).error(), "RpcTransactionOutput is nil"},
      {toAppRPCBlockHeader(nullptr).error(), "RpcBlockHeader is nil"},
      {toAppRPCBlockVerboseData(nullptr).error(), "RpcBlockVerboseData is nil"},
      {toAppRPCTransactionVerboseData(nullptr).error(), "RpcTransactionVerboseData is nil"},
  };
  for (const auto& n : nils) {
    EXPECT_EQ(n.error.Message(), std::string(n.text) + kNil);
    // The text alone could match a plain error, so the kind is checked too; optional parts are
    // skipped by kind.
    EXPECT_THAT(n.error, ErrorIs(ErrorNil()));
  }
}

}  // namespace
}  // namespace infrastructure::network::netadapter::server::grpcserver::protowire
