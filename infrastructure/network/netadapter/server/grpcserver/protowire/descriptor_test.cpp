// The registered descriptors of the wire schemas are what peers and the
// control client see (the control client reflects over them in declared
// order), so these tests pin them: file names, declaration orders, the
// envelope's members and the two streaming services, and the absence of any
// option, reserved range or proto3 extra that would change them.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "messages.grpc.pb.h"
#include "messages.pb.h"
#include "p2p.pb.h"
#include "rpc.pb.h"

namespace infrastructure::network::netadapter::server::grpcserver::protowire {
namespace {

namespace gpb = ::google::protobuf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Pair;

// A static link keeps a generated file's registration only when something
// references its code, so every lookup by name goes through here first.
const gpb::FileDescriptor* File(const std::string& name) {
  (void)::protowire::BlockHeader::descriptor();
  (void)::protowire::RPCError::descriptor();
  (void)::protowire::OxapadMessage::descriptor();
  // The lookup goes by the exact name the file was registered under and gives null for an unknown
  // one. The three references above run whatever name is asked for, so one call is enough to have
  // all three files registered.
  return gpb::DescriptorPool::generated_pool()->FindFileByName(name);
}

// Gives bare names, such as "NetAddress" and not "protowire.NetAddress", in the order the schema
// defines them. Nested messages would not be listed, as the loop sees top-level types alone.
std::vector<std::string> MessageNames(const gpb::FileDescriptor* file) {
  std::vector<std::string> names;
  for (int i = 0; i < file->message_type_count(); ++i) {
    names.push_back(file->message_type(i)->name());
  }
  return names;
}

// The fields of a message as (name, number) in declaration order.
std::vector<std::pair<std::string, int>> Fields(const gpb::Descriptor* message) {
  std::vector<std::pair<std::string, int>> fields;
  // The index follows the order of declaration, not the field numbers. For DaaBlock this gives
  // ("block", 3) and then ("ghostdagData", 2), which a lookup by number would turn round.
  for (int i = 0; i < message->field_count(); ++i) {
    fields.emplace_back(message->field(i)->name(), message->field(i)->number());
  }
  return fields;
}

// The imported files come first and the envelope's file last. Tests that hold for the whole schema
// loop over this list, so a new schema file has to be added here to be covered.
std::vector<const gpb::FileDescriptor*> AllFiles() {
  return {File("p2p.proto"), File("rpc.proto"), File("messages.proto")};
}

// Order matters, because the list is compared with the descriptor position by position. Of the 60
// names, 42 are carried directly by the envelope and 18 are parts of other messages, such as Hash
// or DaaBlock. A new message belongs at its place in the schema, not at the end.
const std::vector<std::string> kP2PMessages = {
    "RequestAddressesMessage",
    "AddressesMessage",
    "NetAddress",
    "SubnetworkId",
    "TransactionMessage",
    "TransactionInput",
    "Outpoint",
    "TransactionId",
    "ScriptPublicKey",
    "TransactionOutput",
    "BlockMessage",
    "BlockHeader",
    "BlockLevelParents",
    "Hash",
    "RequestBlockLocatorMessage",
    "BlockLocatorMessage",
    "RequestHeadersMessage",
    "RequestNextHeadersMessage",
    "DoneHeadersMessage",
    "RequestRelayBlocksMessage",
    "RequestTransactionsMessage",
    "TransactionNotFoundMessage",
    "InvRelayBlockMessage",
    "InvTransactionsMessage",
    "PingMessage",
    "PongMessage",
    "VerackMessage",
    "VersionMessage",
    "RejectMessage",
    "RequestPruningPointUTXOSetMessage",
    "PruningPointUtxoSetChunkMessage",
    "OutpointAndUtxoEntryPair",
    "UtxoEntry",
    "RequestNextPruningPointUtxoSetChunkMessage",
    "DonePruningPointUtxoSetChunksMessage",
    "RequestIBDBlocksMessage",
    "UnexpectedPruningPointMessage",
    "IbdBlockLocatorMessage",
    "RequestIBDChainBlockLocatorMessage",
    "IbdChainBlockLocatorMessage",
    "RequestAnticoneMessage",
    "IbdBlockLocatorHighestHashMessage",
    "IbdBlockLocatorHighestHashNotFoundMessage",
    "BlockHeadersMessage",
    "RequestPruningPointAndItsAnticoneMessage",
    "RequestNextPruningPointAndItsAnticoneBlocksMessage",
    "BlockWithTrustedDataMessage",
    "DaaBlock",
    "DaaBlockV4",
    "BlockGhostdagDataHashPair",
    "GhostdagData",
    "BluesAnticoneSizes",
    "DoneBlocksWithTrustedDataMessage",
    "PruningPointsMessage",
    "RequestPruningPointProofMessage",
    "PruningPointProofMessage",
    "PruningPointProofHeaderArray",
    "ReadyMessage",
    "BlockWithTrustedDataV4Message",
    "TrustedDataMessage",
};

// The 108 names are 39 requests, 39 responses, 9 notifications and 21 parts, such as RpcBlock and
// MempoolEntry. A name ending in "Message" is not enough to tell them apart:
// GetConnectedPeerInfoMessage is a part and not an envelope member.
const std::vector<std::string> kRPCMessages = {
    "RPCError",
    "RpcBlock",
    "RpcBlockHeader",
    "RpcBlockLevelParents",
    "RpcBlockVerboseData",
    "RpcTransaction",
    "RpcTransactionInput",
    "RpcScriptPublicKey",
    "RpcTransactionOutput",
    "RpcOutpoint",
    "RpcUtxoEntry",
    "RpcTransactionVerboseData",
    "RpcTransactionInputVerboseData",
    "RpcTransactionOutputVerboseData",
    "GetCurrentNetworkRequestMessage",
    "GetCurrentNetworkResponseMessage",
    "SubmitBlockRequestMessage",
    "SubmitBlockResponseMessage",
    "GetBlockTemplateRequestMessage",
    "GetBlockTemplateResponseMessage",
    "NotifyBlockAddedRequestMessage",
    "NotifyBlockAddedResponseMessage",
    "BlockAddedNotificationMessage",
    "GetPeerAddressesRequestMessage",
    "GetPeerAddressesResponseMessage",
    "GetPeerAddressesKnownAddressMessage",
    "GetSelectedTipHashRequestMessage",
    "GetSelectedTipHashResponseMessage",
    "GetMempoolEntryRequestMessage",
    "GetMempoolEntryResponseMessage",
    "GetMempoolEntriesRequestMessage",
    "GetMempoolEntriesResponseMessage",
    "MempoolEntry",
    "GetConnectedPeerInfoRequestMessage",
    "GetConnectedPeerInfoResponseMessage",
    "GetConnectedPeerInfoMessage",
    "AddPeerRequestMessage",
    "AddPeerResponseMessage",
    "SubmitTransactionRequestMessage",
    "SubmitTransactionResponseMessage",
    "NotifyVirtualSelectedParentChainChangedRequestMessage",
    "NotifyVirtualSelectedParentChainChangedResponseMessage",
    "VirtualSelectedParentChainChangedNotificationMessage",
    "GetBlockRequestMessage",
    "GetBlockResponseMessage",
    "GetSubnetworkRequestMessage",
    "GetSubnetworkResponseMessage",
    "GetVirtualSelectedParentChainFromBlockRequestMessage",
    "AcceptedTransactionIds",
    "GetVirtualSelectedParentChainFromBlockResponseMessage",
    "GetBlocksRequestMessage",
    "GetBlocksResponseMessage",
    "GetBlockCountRequestMessage",
    "GetBlockCountResponseMessage",
    "GetBlockDagInfoRequestMessage",
    "GetBlockDagInfoResponseMessage",
    "ResolveFinalityConflictRequestMessage",
    "ResolveFinalityConflictResponseMessage",
    "NotifyFinalityConflictsRequestMessage",
    "NotifyFinalityConflictsResponseMessage",
    "FinalityConflictNotificationMessage",
    "FinalityConflictResolvedNotificationMessage",
    "ShutDownRequestMessage",
    "ShutDownResponseMessage",
    "GetHeadersRequestMessage",
    "GetHeadersResponseMessage",
    "NotifyUtxosChangedRequestMessage",
    "NotifyUtxosChangedResponseMessage",
    "UtxosChangedNotificationMessage",
    "UtxosByAddressesEntry",
    "StopNotifyingUtxosChangedRequestMessage",
    "StopNotifyingUtxosChangedResponseMessage",
    "GetUtxosByAddressesRequestMessage",
    "GetUtxosByAddressesResponseMessage",
    "GetBalanceByAddressRequestMessage",
    "GetBalanceByAddressResponseMessage",
    "GetBalancesByAddressesRequestMessage",
    "BalancesByAddressEntry",
    "GetBalancesByAddressesResponseMessage",
    "GetVirtualSelectedParentBlueScoreRequestMessage",
    "GetVirtualSelectedParentBlueScoreResponseMessage",
    "NotifyVirtualSelectedParentBlueScoreChangedRequestMessage",
    "NotifyVirtualSelectedParentBlueScoreChangedResponseMessage",
    "VirtualSelectedParentBlueScoreChangedNotificationMessage",
    "NotifyVirtualDaaScoreChangedRequestMessage",
    "NotifyVirtualDaaScoreChangedResponseMessage",
    "VirtualDaaScoreChangedNotificationMessage",
    "NotifyPruningPointUTXOSetOverrideRequestMessage",
    "NotifyPruningPointUTXOSetOverrideResponseMessage",
    "PruningPointUTXOSetOverrideNotificationMessage",
    "StopNotifyingPruningPointUTXOSetOverrideRequestMessage",
    "StopNotifyingPruningPointUTXOSetOverrideResponseMessage",
    "BanRequestMessage",
    "BanResponseMessage",
    "UnbanRequestMessage",
    "UnbanResponseMessage",
    "GetInfoRequestMessage",
    "GetInfoResponseMessage",
    "EstimateNetworkHashesPerSecondRequestMessage",
    "EstimateNetworkHashesPerSecondResponseMessage",
    "NotifyNewBlockTemplateRequestMessage",
    "NotifyNewBlockTemplateResponseMessage",
    "NewBlockTemplateNotificationMessage",
    "MempoolEntryByAddress",
    "GetMempoolEntriesByAddressesRequestMessage",
    "GetMempoolEntriesByAddressesResponseMessage",
    "GetCoinSupplyRequestMessage",
    "GetCoinSupplyResponseMessage",
};

// Reflection clients find files by registered name, and a build that compiled the schemas from
// another directory would register them with a path in front. This test fails in that case, and
// also when an import, the package or the syntax changes.
TEST(ProtowireDescriptorTest, FilesRegisterUnderTheirBareNames) {
  struct Case {
    std::string name;
    std::vector<std::string> imports;
  };
  // The P2P and RPC schemas stand alone, and the envelope's file imports them both. The order of
  // the two imports is part of the expectation.
  const std::vector<Case> cases = {
      {"p2p.proto", {}},
      {"rpc.proto", {}},
      {"messages.proto", {"p2p.proto", "rpc.proto"}},
  };
  for (const Case& c : cases) {
    // Adds the file name to each failure inside the loop, since the expectations below read the
    // same for all three files.
    SCOPED_TRACE(c.name);
    const gpb::FileDescriptor* file = File(c.name);
    // ASSERT and not EXPECT, because the lines below read through the pointer. It ends the whole
    // test, so files later in the list are not looked at.
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), "protowire");
    EXPECT_EQ(file->syntax(), gpb::FileDescriptor::SYNTAX_PROTO3);
    std::vector<std::string> imports;
    for (int i = 0; i < file->dependency_count(); ++i) {
      imports.push_back(file->dependency(i)->name());
    }
    EXPECT_EQ(imports, c.imports);
    // A public import would pass its types on to importers, and a weak one may be absent at link
    // time. Both are kept separately from the plain dependency list, so the comparison above would
    // not reveal how a file is imported.
    EXPECT_EQ(file->public_dependency_count(), 0);
    EXPECT_EQ(file->weak_dependency_count(), 0);
    EXPECT_EQ(file->extension_count(), 0);
  }
  // Comes from the other direction: the generated class leads to its file. This ties the C++ types
  // the code uses to the registered names, which a lookup by name alone does not show.
  EXPECT_EQ(::protowire::BlockHeader::descriptor()->file()->name(), "p2p.proto");
  EXPECT_EQ(::protowire::RPCError::descriptor()->file()->name(), "rpc.proto");
  EXPECT_EQ(::protowire::OxapadMessage::descriptor()->full_name(), "protowire.OxapadMessage");
}

// Definition order gives each message its index in the descriptor, so moving a message in a schema
// changes what reflection shows even though the bytes on the wire stay the same.
TEST(ProtowireDescriptorTest, MessagesInDefinitionOrder) {
  // These two lines check the expected lists and not the schema. A name dropped from a list by
  // mistake is reported here as a wrong count, before the long comparison below.
  ASSERT_EQ(kP2PMessages.size(), 60U);
  ASSERT_EQ(kRPCMessages.size(), 108U);
  EXPECT_THAT(MessageNames(File("p2p.proto")), ElementsAreArray(kP2PMessages));
  EXPECT_THAT(MessageNames(File("rpc.proto")), ElementsAreArray(kRPCMessages));
  // The envelope is the sole message of its file; a helper message added beside it would fail
  // here.
  EXPECT_THAT(MessageNames(File("messages.proto")), ElementsAre("OxapadMessage"));
  // Only the envelope's file declares services; the other two declare no
  // enumeration at file level either.
  EXPECT_EQ(File("p2p.proto")->service_count(), 0);
  EXPECT_EQ(File("rpc.proto")->service_count(), 0);
  // Covers the envelope's file as well. The schema's one enumeration is nested in a message, so it
  // is not counted at file level.
  for (const gpb::FileDescriptor* file : AllFiles()) {
    EXPECT_EQ(file->enum_type_count(), 0) << file->name();
  }
}

// Protobuf encodes by number, so a change of declaration order would go unnoticed in any test of
// encoded bytes. These messages are the ones where sorting the fields by number would give a
// different list.
TEST(ProtowireDescriptorTest, FieldsKeepDeclarationOrderWhereItDiffersFromNumbers) {
  // Lookups through the pool do not pass through File() by themselves, so the call on the next
  // line makes sure first that the generated files are registered.
  const gpb::DescriptorPool* pool = gpb::DescriptorPool::generated_pool();
  (void)File("messages.proto");
  struct Case {
    std::string message;
    std::vector<std::pair<std::string, int>> fields;
  };
  // In BlockHeader the second field, parents, has number 12, and pruningPoint with 14 stands
  // before blueScore with 13; numbers 2 and 11 are not used. RpcBlockHeader repeats the same names
  // and numbers, so the two headers have to change together.
  const std::vector<Case> cases = {
      {"protowire.BlockHeader",
       {{"version", 1},
        {"parents", 12},
        {"hashMerkleRoot", 3},
        {"acceptedIdMerkleRoot", 4},
        {"utxoCommitment", 5},
        {"timestamp", 6},
        {"bits", 7},
        {"nonce", 8},
        {"daaScore", 9},
        {"blueWork", 10},
        {"pruningPoint", 14},
        {"blueScore", 13}}},
      {"protowire.DaaBlock", {{"block", 3}, {"ghostdagData", 2}}},
      {"protowire.RpcBlockHeader",
       {{"version", 1},
        {"parents", 12},
        {"hashMerkleRoot", 3},
        {"acceptedIdMerkleRoot", 4},
        {"utxoCommitment", 5},
        {"timestamp", 6},
        {"bits", 7},
        {"nonce", 8},
        {"daaScore", 9},
        {"blueWork", 10},
        {"pruningPoint", 14},
        {"blueScore", 13}}},
      {"protowire.RpcTransactionInput",
       {{"previousOutpoint", 1},
        {"signatureScript", 2},
        {"sequence", 3},
        {"sigOpCount", 5},
        {"verboseData", 4}}},
      {"protowire.GetBlockTemplateResponseMessage",
       {{"block", 3}, {"isSynced", 2}, {"error", 1000}}},
      {"protowire.GetVirtualSelectedParentChainFromBlockResponseMessage",
       {{"removedChainBlockHashes", 1},
        {"addedChainBlockHashes", 3},
        {"acceptedTransactionIds", 2},
        {"error", 1000}}},
      {"protowire.GetBlocksResponseMessage", {{"blockHashes", 4}, {"blocks", 3}, {"error", 1000}}},
      {"protowire.VirtualSelectedParentChainChangedNotificationMessage",
       {{"removedChainBlockHashes", 1},
        {"addedChainBlockHashes", 3},
        {"acceptedTransactionIds", 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The pool wants the full name with the package and without a leading dot, and returns null
    // when nothing matches.
    const gpb::Descriptor* message = pool->FindMessageTypeByName(c.message);
    ASSERT_NE(message, nullptr);
    // Compares names, numbers and order in one step, and the length too, so an added field fails
    // here as well.
    EXPECT_EQ(Fields(message), c.fields);
  }
}

// Pins the schema's one enumeration: where it is nested, its values, and the field that uses it.
TEST(ProtowireDescriptorTest, RejectReasonIsNestedInSubmitBlockResponse) {
  const gpb::Descriptor* response = ::protowire::SubmitBlockResponseMessage::descriptor();
  // Indexes start at zero, so this is the eighteenth message of rpc.proto, which agrees with its
  // place in kRPCMessages. A message inserted before it changes this number too.
  EXPECT_EQ(response->index(), 17);
  // ASSERT, as the next line takes enum 0 and would be out of range without one.
  ASSERT_EQ(response->enum_type_count(), 1);
  const gpb::EnumDescriptor* reason = response->enum_type(0);
  EXPECT_EQ(reason->full_name(), "protowire.SubmitBlockResponseMessage.RejectReason");
  // Comparing pointers is enough, because the generated pool holds a single descriptor for each
  // type. Equality here means the C++ enum and the reflected one are the same type, not just alike
  // in name.
  EXPECT_EQ(reason, ::protowire::SubmitBlockResponseMessage::RejectReason_descriptor());
  std::vector<std::pair<std::string, int>> values;
  for (int i = 0; i < reason->value_count(); ++i) {
    values.emplace_back(reason->value(i)->name(), reason->value(i)->number());
  }
  // Proto3 requires the first value to be zero, and zero is what a reader sees when the field is
  // absent. A response without a reason therefore reads as NONE.
  EXPECT_THAT(values, ElementsAre(Pair("NONE", 0), Pair("BLOCK_INVALID", 1), Pair("IS_IN_IBD", 2)));
  EXPECT_EQ(Fields(response),
            (std::vector<std::pair<std::string, int>>{{"rejectReason", 1}, {"error", 1000}}));
  // Field 0 is rejectReason, as the list just above confirms. This links the field to the nested
  // enumeration, which the name and number do not prove.
  EXPECT_EQ(response->field(0)->enum_type(), reason);

  // No other message of the three files nests anything.
  for (const gpb::FileDescriptor* file : AllFiles()) {
    for (int i = 0; i < file->message_type_count(); ++i) {
      const gpb::Descriptor* message = file->message_type(i);
      // Nested messages would escape MessageNames, which lists the top level alone. Map fields
      // would show up here as well, since protobuf generates a nested entry type for each of them.
      EXPECT_EQ(message->nested_type_count(), 0) << message->full_name();
      // Skips the one message that is allowed an enumeration; for the rest the expected count is
      // zero.
      if (message != response) {
        EXPECT_EQ(message->enum_type_count(), 0) << message->full_name();
      }
    }
  }
}

// Lets client code read the error the same way from any response. The test goes over the whole
// file and checks both sides: responses must have the field, and other messages must not.
TEST(ProtowireDescriptorTest, EveryRPCResponseEndsWithErrorNumber1000) {
  const gpb::FileDescriptor* rpc = File("rpc.proto");
  int responses = 0;
  for (int i = 0; i < rpc->message_type_count(); ++i) {
    const gpb::Descriptor* message = rpc->message_type(i);
    const std::string& name = message->name();
    const gpb::FieldDescriptor* error = message->FindFieldByName("error");
    // Decided by the ending of the name, so a new response is covered without a change to a list,
    // as long as its name ends like the others. The total at the end still has to be raised.
    const bool isResponse = name.ends_with("ResponseMessage");
    // BalancesByAddressEntry is the one exception: it is a part of a response, yet it has an error
    // of its own, so each address can fail by itself.
    if (!isResponse && name != "BalancesByAddressEntry") {
      // Checks the name and the number separately. A message could use 1000 for another field, or
      // call a field "error" under another number, and each would slip past the other check.
      EXPECT_EQ(error, nullptr) << name;
      EXPECT_EQ(message->FindFieldByNumber(1000), nullptr) << name;
      continue;
    }
    // The entry exception adds nothing here, so the total counts true responses and not all
    // messages with an error field.
    responses += isResponse ? 1 : 0;
    SCOPED_TRACE(name);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->number(), 1000);
    // Last by declaration, not just by having the highest number. GetBlocksResponseMessage
    // declares blockHashes, blocks and error, so the error has index 2 and the field count is 3.
    EXPECT_EQ(error->index(), message->field_count() - 1);
    EXPECT_EQ(error->message_type(), ::protowire::RPCError::descriptor());
  }
  // One response per request.
  EXPECT_EQ(responses, 39);
}

// Subscribing and unsubscribing messages come in pairs whose names share a stem. The stems are
// listed once, and "RequestMessage" or "ResponseMessage" is added to reach each half.
TEST(ProtowireDescriptorTest, RegistrationMessagesCarryOnlyTheirListedFields) {
  const gpb::DescriptorPool* pool = gpb::DescriptorPool::generated_pool();
  (void)File("rpc.proto");
  // The requests of these seven have no fields at all, so the member that is set in the envelope
  // is the whole request.
  const std::vector<std::string> bare = {
      "NotifyBlockAdded",
      "NotifyFinalityConflicts",
      "NotifyVirtualSelectedParentBlueScoreChanged",
      "NotifyVirtualDaaScoreChanged",
      "NotifyPruningPointUTXOSetOverride",
      "StopNotifyingPruningPointUTXOSetOverride",
      "NotifyNewBlockTemplate",
  };
  // Each of these three has a single field with number 1, given here by name. Its type is checked
  // further down, as Fields() reports names and numbers alone.
  const std::vector<std::pair<std::string, std::string>> withField = {
      {"NotifyVirtualSelectedParentChainChanged", "includeAcceptedTransactionIds"},
      {"NotifyUtxosChanged", "addresses"},
      {"StopNotifyingUtxosChanged", "addresses"},
  };
  // Uses EXPECT because GoogleTest's ASSERT macros return without a value and cannot be used in a
  // lambda that returns one. Callers that test the result can go on to the next name after a
  // failure.
  auto find = [&](const std::string& name) {
    const gpb::Descriptor* message = pool->FindMessageTypeByName("protowire." + name);
    EXPECT_NE(message, nullptr) << name;
    return message;
  };
  using FieldList = std::vector<std::pair<std::string, int>>;
  for (const std::string& kind : bare) {
    // A null result has already been reported by find, so the loop moves on and still checks the
    // other messages.
    if (const gpb::Descriptor* request = find(kind + "RequestMessage")) {
      EXPECT_EQ(request->field_count(), 0) << kind;
    }
  }
  for (const auto& [kind, field] : withField) {
    if (const gpb::Descriptor* request = find(kind + "RequestMessage")) {
      // One comparison covers the count, the name and the number, so a second field added to one
      // of these requests fails here.
      EXPECT_EQ(Fields(request), (FieldList{{field, 1}})) << kind;
    }
  }
  // The list holds string literals; declaring the variable as std::string turns each into a
  // string, which the + below needs.
  for (const std::string kind : {"NotifyUtxosChanged", "StopNotifyingUtxosChanged"}) {
    const gpb::FieldDescriptor* addresses = find(kind + "RequestMessage")->field(0);
    // Addresses are a repeated string, so one request can name several of them, or none.
    // Repetition and type are separate properties and neither implies the other.
    EXPECT_TRUE(addresses->is_repeated()) << kind;
    EXPECT_EQ(addresses->type(), gpb::FieldDescriptor::TYPE_STRING) << kind;
  }
  // A plain proto3 bool is false when absent, so a client that leaves the field out is read as not
  // asking for the accepted transaction ids.
  EXPECT_EQ(find("NotifyVirtualSelectedParentChainChangedRequestMessage")->field(0)->type(),
            gpb::FieldDescriptor::TYPE_BOOL);
  // Joins both groups, 7 and 3, because the rule for responses is the same whatever the request
  // carries.
  std::vector<std::string> kinds = bare;
  for (const auto& entry : withField) {
    kinds.push_back(entry.first);
  }
  ASSERT_EQ(kinds.size(), 10U);
  for (const std::string& kind : kinds) {
    if (const gpb::Descriptor* response = find(kind + "ResponseMessage")) {
      // The response holds the error and nothing else, so a response without an error simply
      // confirms the registration.
      EXPECT_EQ(Fields(response), (FieldList{{"error", 1000}})) << kind;
    }
  }
}

// Checks each member of the envelope by position, then counts how the message types are spread
// over the members. Peers depend on the numbers and types; the names and the order matter to
// clients that use reflection.
TEST(ProtowireDescriptorTest, EnvelopeMembers) {
  struct Member {
    int number;
    std::string name;
    std::string type;
  };
  // Listed in declaration order, which in the envelope is also the order of the numbers.
  // "DoneHeaders" really begins with a capital, unlike its neighbours, and its JSON name keeps
  // that capital. Changing it to match the others would change what reflection and JSON show.
  const std::vector<Member> members = {
      {1, "addresses", "AddressesMessage"},
      {2, "block", "BlockMessage"},
      {3, "transaction", "TransactionMessage"},
      {5, "blockLocator", "BlockLocatorMessage"},
      {6, "requestAddresses", "RequestAddressesMessage"},
      {10, "requestRelayBlocks", "RequestRelayBlocksMessage"},
      {12, "requestTransactions", "RequestTransactionsMessage"},
      {13, "ibdBlock", "BlockMessage"},
      {14, "invRelayBlock", "InvRelayBlockMessage"},
      {15, "invTransactions", "InvTransactionsMessage"},
      {16, "ping", "PingMessage"},
      {17, "pong", "PongMessage"},
      {19, "verack", "VerackMessage"},
      {20, "version", "VersionMessage"},
      {21, "transactionNotFound", "TransactionNotFoundMessage"},
      {22, "reject", "RejectMessage"},
      {25, "pruningPointUtxoSetChunk", "PruningPointUtxoSetChunkMessage"},
      {26, "requestIBDBlocks", "RequestIBDBlocksMessage"},
      {27, "unexpectedPruningPoint", "UnexpectedPruningPointMessage"},
      {30, "ibdBlockLocator", "IbdBlockLocatorMessage"},
      {31, "ibdBlockLocatorHighestHash", "IbdBlockLocatorHighestHashMessage"},
      {33, "requestNextPruningPointUtxoSetChunk", "RequestNextPruningPointUtxoSetChunkMessage"},
      {34, "donePruningPointUtxoSetChunks", "DonePruningPointUtxoSetChunksMessage"},
      {35, "ibdBlockLocatorHighestHashNotFound", "IbdBlockLocatorHighestHashNotFoundMessage"},
      {36, "blockWithTrustedData", "BlockWithTrustedDataMessage"},
      {37, "doneBlocksWithTrustedData", "DoneBlocksWithTrustedDataMessage"},
      {40, "requestPruningPointAndItsAnticone", "RequestPruningPointAndItsAnticoneMessage"},
      {41, "blockHeaders", "BlockHeadersMessage"},
      {42, "requestNextHeaders", "RequestNextHeadersMessage"},
      {43, "DoneHeaders", "DoneHeadersMessage"},
      {44, "requestPruningPointUTXOSet", "RequestPruningPointUTXOSetMessage"},
      {45, "requestHeaders", "RequestHeadersMessage"},
      {46, "requestBlockLocator", "RequestBlockLocatorMessage"},
      {47, "pruningPoints", "PruningPointsMessage"},
      {48, "requestPruningPointProof", "RequestPruningPointProofMessage"},
      {49, "pruningPointProof", "PruningPointProofMessage"},
      {50, "ready", "ReadyMessage"},
      {51, "blockWithTrustedDataV4", "BlockWithTrustedDataV4Message"},
      {52, "trustedData", "TrustedDataMessage"},
      {53, "requestIBDChainBlockLocator", "RequestIBDChainBlockLocatorMessage"},
      {54, "ibdChainBlockLocator", "IbdChainBlockLocatorMessage"},
      {55, "requestAnticone", "RequestAnticoneMessage"},
      {56, "requestNextPruningPointAndItsAnticoneBlocks",
       "RequestNextPruningPointAndItsAnticoneBlocksMessage"},
      {1001, "getCurrentNetworkRequest", "GetCurrentNetworkRequestMessage"},
      {1002, "getCurrentNetworkResponse", "GetCurrentNetworkResponseMessage"},
      {1003, "submitBlockRequest", "SubmitBlockRequestMessage"},
      {1004, "submitBlockResponse", "SubmitBlockResponseMessage"},
      {1005, "getBlockTemplateRequest", "GetBlockTemplateRequestMessage"},
      {1006, "getBlockTemplateResponse", "GetBlockTemplateResponseMessage"},
      {1007, "notifyBlockAddedRequest", "NotifyBlockAddedRequestMessage"},
      {1008, "notifyBlockAddedResponse", "NotifyBlockAddedResponseMessage"},
      {1009, "blockAddedNotification", "BlockAddedNotificationMessage"},
      {1010, "getPeerAddressesRequest", "GetPeerAddressesRequestMessage"},
      {1011, "getPeerAddressesResponse", "GetPeerAddressesResponseMessage"},
      {1012, "getSelectedTipHashRequest", "GetSelectedTipHashRequestMessage"},
      {1013, "getSelectedTipHashResponse", "GetSelectedTipHashResponseMessage"},
      {1014, "getMempoolEntryRequest", "GetMempoolEntryRequestMessage"},
      {1015, "getMempoolEntryResponse", "GetMempoolEntryResponseMessage"},
      {1016, "getConnectedPeerInfoRequest", "GetConnectedPeerInfoRequestMessage"},
      {1017, "getConnectedPeerInfoResponse", "GetConnectedPeerInfoResponseMessage"},
      {1018, "addPeerRequest", "AddPeerRequestMessage"},
      {1019, "addPeerResponse", "AddPeerResponseMessage"},
      {1020, "submitTransactionRequest", "SubmitTransactionRequestMessage"},
      {1021, "submitTransactionResponse", "SubmitTransactionResponseMessage"},
      {1022, "notifyVirtualSelectedParentChainChangedRequest",
       "NotifyVirtualSelectedParentChainChangedRequestMessage"},
      {1023, "notifyVirtualSelectedParentChainChangedResponse",
       "NotifyVirtualSelectedParentChainChangedResponseMessage"},
      {1024, "virtualSelectedParentChainChangedNotification",
       "VirtualSelectedParentChainChangedNotificationMessage"},
      {1025, "getBlockRequest", "GetBlockRequestMessage"},
      {1026, "getBlockResponse", "GetBlockResponseMessage"},
      {1027, "getSubnetworkRequest", "GetSubnetworkRequestMessage"},
      {1028, "getSubnetworkResponse", "GetSubnetworkResponseMessage"},
      {1029, "getVirtualSelectedParentChainFromBlockRequest",
       "GetVirtualSelectedParentChainFromBlockRequestMessage"},
      {1030, "getVirtualSelectedParentChainFromBlockResponse",
       "GetVirtualSelectedParentChainFromBlockResponseMessage"},
      {1031, "getBlocksRequest", "GetBlocksRequestMessage"},
      {1032, "getBlocksResponse", "GetBlocksResponseMessage"},
      {1033, "getBlockCountRequest", "GetBlockCountRequestMessage"},
      {1034, "getBlockCountResponse", "GetBlockCountResponseMessage"},
      {1035, "getBlockDagInfoRequest", "GetBlockDagInfoRequestMessage"},
      {1036, "getBlockDagInfoResponse", "GetBlockDagInfoResponseMessage"},
      {1037, "resolveFinalityConflictRequest", "ResolveFinalityConflictRequestMessage"},
      {1038, "resolveFinalityConflictResponse", "ResolveFinalityConflictResponseMessage"},
      {1039, "notifyFinalityConflictsRequest", "NotifyFinalityConflictsRequestMessage"},
      {1040, "notifyFinalityConflictsResponse", "NotifyFinalityConflictsResponseMessage"},
      {1041, "finalityConflictNotification", "FinalityConflictNotificationMessage"},
      {1042, "finalityConflictResolvedNotification", "FinalityConflictResolvedNotificationMessage"},
      {1043, "getMempoolEntriesRequest", "GetMempoolEntriesRequestMessage"},
      {1044, "getMempoolEntriesResponse", "GetMempoolEntriesResponseMessage"},
      {1045, "shutDownRequest", "ShutDownRequestMessage"},
      {1046, "shutDownResponse", "ShutDownResponseMessage"},
      {1047, "getHeadersRequest", "GetHeadersRequestMessage"},
      {1048, "getHeadersResponse", "GetHeadersResponseMessage"},
      {1049, "notifyUtxosChangedRequest", "NotifyUtxosChangedRequestMessage"},
      {1050, "notifyUtxosChangedResponse", "NotifyUtxosChangedResponseMessage"},
      {1051, "utxosChangedNotification", "UtxosChangedNotificationMessage"},
      {1052, "getUtxosByAddressesRequest", "GetUtxosByAddressesRequestMessage"},
      {1053, "getUtxosByAddressesResponse", "GetUtxosByAddressesResponseMessage"},
      {1054, "getVirtualSelectedParentBlueScoreRequest",
       "GetVirtualSelectedParentBlueScoreRequestMessage"},
      {1055, "getVirtualSelectedParentBlueScoreResponse",
       "GetVirtualSelectedParentBlueScoreResponseMessage"},
      {1056, "notifyVirtualSelectedParentBlueScoreChangedRequest",
       "NotifyVirtualSelectedParentBlueScoreChangedRequestMessage"},
      {1057, "notifyVirtualSelectedParentBlueScoreChangedResponse",
       "NotifyVirtualSelectedParentBlueScoreChangedResponseMessage"},
      {1058, "virtualSelectedParentBlueScoreChangedNotification",
       "VirtualSelectedParentBlueScoreChangedNotificationMessage"},
      {1059, "banRequest", "BanRequestMessage"},
      {1060, "banResponse", "BanResponseMessage"},
      {1061, "unbanRequest", "UnbanRequestMessage"},
      {1062, "unbanResponse", "UnbanResponseMessage"},
      {1063, "getInfoRequest", "GetInfoRequestMessage"},
      {1064, "getInfoResponse", "GetInfoResponseMessage"},
      {1065, "stopNotifyingUtxosChangedRequest", "StopNotifyingUtxosChangedRequestMessage"},
      {1066, "stopNotifyingUtxosChangedResponse", "StopNotifyingUtxosChangedResponseMessage"},
      {1067, "notifyPruningPointUTXOSetOverrideRequest",
       "NotifyPruningPointUTXOSetOverrideRequestMessage"},
      {1068, "notifyPruningPointUTXOSetOverrideResponse",
       "NotifyPruningPointUTXOSetOverrideResponseMessage"},
      {1069, "pruningPointUTXOSetOverrideNotification",
       "PruningPointUTXOSetOverrideNotificationMessage"},
      {1070, "stopNotifyingPruningPointUTXOSetOverrideRequest",
       "StopNotifyingPruningPointUTXOSetOverrideRequestMessage"},
      {1071, "stopNotifyingPruningPointUTXOSetOverrideResponse",
       "StopNotifyingPruningPointUTXOSetOverrideResponseMessage"},
      {1072, "estimateNetworkHashesPerSecondRequest",
       "EstimateNetworkHashesPerSecondRequestMessage"},
      {1073, "estimateNetworkHashesPerSecondResponse",
       "EstimateNetworkHashesPerSecondResponseMessage"},
      {1074, "notifyVirtualDaaScoreChangedRequest", "NotifyVirtualDaaScoreChangedRequestMessage"},
      {1075, "notifyVirtualDaaScoreChangedResponse", "NotifyVirtualDaaScoreChangedResponseMessage"},
      {1076, "virtualDaaScoreChangedNotification", "VirtualDaaScoreChangedNotificationMessage"},
      {1077, "getBalanceByAddressRequest", "GetBalanceByAddressRequestMessage"},
      {1078, "getBalanceByAddressResponse", "GetBalanceByAddressResponseMessage"},
      {1079, "getBalancesByAddressesRequest", "GetBalancesByAddressesRequestMessage"},
      {1080, "getBalancesByAddressesResponse", "GetBalancesByAddressesResponseMessage"},
      {1081, "notifyNewBlockTemplateRequest", "NotifyNewBlockTemplateRequestMessage"},
      {1082, "notifyNewBlockTemplateResponse", "NotifyNewBlockTemplateResponseMessage"},
      {1083, "newBlockTemplateNotification", "NewBlockTemplateNotificationMessage"},
      {1084, "getMempoolEntriesByAddressesRequest", "GetMempoolEntriesByAddressesRequestMessage"},
      {1085, "getMempoolEntriesByAddressesResponse", "GetMempoolEntriesByAddressesResponseMessage"},
      {1086, "getCoinSupplyRequest", "GetCoinSupplyRequestMessage"},
      {1087, "getCoinSupplyResponse", "GetCoinSupplyResponseMessage"},
  };
  // There are 43 P2P members and 87 RPC members. The loop below takes members[i] for each envelope
  // field, so this size and the field count must both be 130 before it starts.
  ASSERT_EQ(members.size(), 130U);
  const gpb::Descriptor* envelope = ::protowire::OxapadMessage::descriptor();
  // A proto3 optional field would add a synthetic oneof and raise this count, so the check also
  // rules those out for the envelope.
  ASSERT_EQ(envelope->oneof_decl_count(), 1);
  const gpb::OneofDescriptor* payload = envelope->oneof_decl(0);
  EXPECT_EQ(payload->name(), "payload");
  ASSERT_EQ(envelope->field_count(), 130);
  // Equal to the envelope's own field count, so no field lies outside the oneof. Setting one
  // member therefore clears whichever was set before, and a message carries one payload at most.
  ASSERT_EQ(payload->field_count(), 130);
  for (int i = 0; i < envelope->field_count(); ++i) {
    const gpb::FieldDescriptor* field = envelope->field(i);
    // Matches by position, so a member inserted in the middle makes all later entries fail. The
    // first failure reported is the one to look at.
    const Member& want = members[static_cast<size_t>(i)];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(field->number(), want.number);
    EXPECT_EQ(field->name(), want.name);
    // Protobuf derives a JSON name by dropping underscores and raising the letter after each.
    // These names have no underscores, so the two must be equal unless the schema sets a name of
    // its own.
    EXPECT_EQ(field->json_name(), want.name);
    // Compared by pointer with the payload found above, so each field is tied to that very oneof.
    EXPECT_EQ(field->containing_oneof(), payload);
    EXPECT_EQ(field->type(), gpb::FieldDescriptor::TYPE_MESSAGE);
    EXPECT_FALSE(field->is_repeated());
    // ASSERT, since the message type is used in the lines that follow; it is null for a field that
    // is not a message.
    ASSERT_NE(field->message_type(), nullptr);
    EXPECT_EQ(field->message_type()->full_name(), "protowire." + want.type);
    // P2P members hold P2P messages, RPC members RPC messages.
    EXPECT_EQ(field->message_type()->file()->name(),
              want.number < 1000 ? "p2p.proto" : "rpc.proto");
  }
  // 42 P2P messages are carried, BlockMessage by two members, and 87 RPC
  // messages once each; the rest are components.
  std::map<std::string, int> carried;
  // Counts the members for each message type. The full name is the key, so equal short names in
  // different packages would not be merged.
  for (int i = 0; i < envelope->field_count(); ++i) {
    ++carried[envelope->field(i)->message_type()->full_name()];
  }
  // These count distinct types and not members, which is why the P2P total comes out one below the
  // number of P2P members.
  int p2pCarried = 0;
  int rpcCarried = 0;
  for (const auto& [type, count] : carried) {
    // The map keeps names alone, so the descriptor is looked up again to learn its file. The name
    // came from a registered descriptor, so the lookup finds it.
    const bool p2p =
        gpb::DescriptorPool::generated_pool()->FindMessageTypeByName(type)->file()->name() ==
        "p2p.proto";
    (p2p ? p2pCarried : rpcCarried) += 1;
    // BlockMessage is carried by block, number 2, and by ibdBlock, number 13. The receiver tells
    // the two apart by the member number, as the content has the same type.
    EXPECT_EQ(count, type == "protowire.BlockMessage" ? 2 : 1) << type;
  }
  // With the second use of BlockMessage, 42 types make 43 members, and 43 + 87 gives the 130
  // checked above.
  EXPECT_EQ(p2pCarried, 42);
  EXPECT_EQ(rpcCarried, 87);
  // These 13 numbers are the unused ones between 1 and 56, which leaves the 43 P2P members. Giving
  // one of them to a new member fails here and in the list above, so both have to be updated
  // together.
  for (int gap : {4, 7, 8, 9, 11, 18, 23, 24, 28, 29, 32, 38, 39}) {
    EXPECT_EQ(envelope->FindFieldByNumber(gap), nullptr) << gap;
  }
}

// Both services share one method shape, and they differ just in the service name. That name is
// part of the gRPC path, so a rename would cut off peers that call the old path.
TEST(ProtowireDescriptorTest, ServicesStreamTheEnvelopeBothWays) {
  const gpb::FileDescriptor* file = File("messages.proto");
  ASSERT_EQ(file->service_count(), 2);
  // The order is that of the file, P2P first. Each pair has the service's full name and the path a
  // gRPC client sends to reach its method.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"protowire.P2P", "/protowire.P2P/MessageStream"},
      {"protowire.RPC", "/protowire.RPC/MessageStream"},
  };
  for (int i = 0; i < file->service_count(); ++i) {
    const gpb::ServiceDescriptor* service = file->service(i);
    SCOPED_TRACE(service->full_name());
    EXPECT_EQ(service->full_name(), want[static_cast<size_t>(i)].first);
    EXPECT_EQ(service->file()->name(), "messages.proto");
    ASSERT_EQ(service->method_count(), 1);
    const gpb::MethodDescriptor* method = service->method(0);
    // Builds the path by gRPC's rule, a slash, the full service name, a slash and the method name:
    // "protowire.P2P" and "MessageStream" give "/protowire.P2P/MessageStream".
    EXPECT_EQ("/" + service->full_name() + "/" + method->name(),
              want[static_cast<size_t>(i)].second);
    // Both flags are needed for a two-way stream. With one alone, the generated stubs would have a
    // different signature and one side could send just a single message.
    EXPECT_TRUE(method->client_streaming());
    EXPECT_TRUE(method->server_streaming());
    // Input and output are the same envelope type, so either side may send any member at any time
    // as far as the schema goes. Which members are allowed when is not expressed here.
    EXPECT_EQ(method->input_type(), ::protowire::OxapadMessage::descriptor());
    EXPECT_EQ(method->output_type(), ::protowire::OxapadMessage::descriptor());
  }
  // The generated function returns a C string. Putting a std::string on the other side makes the
  // comparison go by content and not by address.
  EXPECT_EQ(::protowire::P2P::service_full_name(), std::string("protowire.P2P"));
  EXPECT_EQ(::protowire::RPC::service_full_name(), std::string("protowire.RPC"));
  // The generated services register exactly the one streaming method.
  ::protowire::P2P::Service p2p;
  ::protowire::RPC::Service rpc;
  // A generated Service registers its methods in its constructor with a default handler, so even
  // without an override it has a synchronous method. That each service has one method is settled
  // by the descriptor check above.
  EXPECT_TRUE(p2p.has_synchronous_methods());
  EXPECT_TRUE(rpc.has_synchronous_methods());
}

// The descriptors must be exactly the declared schema: options, reserved
// ranges, proto3 optional (a synthetic oneof), maps, extension ranges or a
// custom JSON name would all show up in reflection.
TEST(ProtowireDescriptorTest, NoOptionsReservedRangesOrExtras) {
  // Goes through the files in two forms. The proto copy shows whether something was declared at
  // all, and the descriptors show the values that result, such as JSON names and packing.
  for (const gpb::FileDescriptor* file : AllFiles()) {
    SCOPED_TRACE(file->name());
    gpb::FileDescriptorProto proto;
    // CopyTo writes the schema back into its proto form, in which has_options() tells an absent
    // option block from one that is present. It leaves JSON names out, so those are checked on the
    // descriptors further down.
    file->CopyTo(&proto);
    EXPECT_FALSE(proto.has_options());
    for (const gpb::DescriptorProto& message : proto.message_type()) {
      SCOPED_TRACE(message.name());
      EXPECT_FALSE(message.has_options());
      // Numbers that are skipped, such as 4 in the envelope or 2 in BlockHeader, must stay plain
      // gaps. Marking them as reserved would be good protobuf habit, but it would change the
      // descriptor and fail here.
      EXPECT_EQ(message.reserved_range_size(), 0);
      EXPECT_EQ(message.reserved_name_size(), 0);
      // Proto3 does not let ordinary messages declare extension ranges, so this and the next line
      // guard against a change of syntax as much as against an added range.
      EXPECT_EQ(message.extension_range_size(), 0);
      EXPECT_EQ(message.extension_size(), 0);
      for (const gpb::FieldDescriptorProto& field : message.field()) {
        SCOPED_TRACE(field.name());
        EXPECT_FALSE(field.has_options());
        // An optional field would report presence, so a zero that was set could be told from one
        // that was left out. It would also add a synthetic oneof, which the last check of this
        // test sees from the other side.
        EXPECT_FALSE(field.proto3_optional());
        EXPECT_FALSE(field.has_default_value());
        // With an underscore, a name such as block_hash would get the JSON name blockHash, and the
        // comparison of the two names below would fail. This check names the cause directly.
        EXPECT_EQ(field.name().find('_'), std::string::npos);
      }
      for (const gpb::OneofDescriptorProto& oneof : message.oneof_decl()) {
        EXPECT_FALSE(oneof.has_options());
      }
      // Reaches enumerations nested in messages. RejectReason is the one there is, as the other
      // tests establish that files and other messages declare none.
      for (const gpb::EnumDescriptorProto& enumType : message.enum_type()) {
        EXPECT_FALSE(enumType.has_options());
        EXPECT_EQ(enumType.reserved_range_size(), 0);
        EXPECT_EQ(enumType.reserved_name_size(), 0);
        // Options can sit on single values too, for example to mark one as deprecated, and the
        // check on the enumeration itself does not see those.
        for (const gpb::EnumValueDescriptorProto& value : enumType.value()) {
          EXPECT_FALSE(value.has_options());
        }
      }
    }
    // Runs for the envelope's file alone in effect, because the other two declare no services and
    // their loops are empty.
    for (const gpb::ServiceDescriptorProto& service : proto.service()) {
      EXPECT_FALSE(service.has_options());
      for (const gpb::MethodDescriptorProto& method : service.method()) {
        EXPECT_FALSE(method.has_options());
      }
    }
    for (int i = 0; i < file->message_type_count(); ++i) {
      const gpb::Descriptor* message = file->message_type(i);
      for (int f = 0; f < message->field_count(); ++f) {
        const gpb::FieldDescriptor* field = message->field(f);
        SCOPED_TRACE(field->full_name());
        EXPECT_FALSE(field->is_map());
        // Differs when a schema sets json_name by hand, and also when a name contains an
        // underscore. The envelope is included, so "DoneHeaders" is checked here with its capital.
        EXPECT_EQ(field->json_name(), field->name());
        // Repeated scalars take proto3's packed encoding.
        if (field->is_repeated() && field->cpp_type() == gpb::FieldDescriptor::CPPTYPE_UINT64) {
          // Packed values share one length-prefixed record in place of a tag for each value.
          // Turning it off would change the bytes that are sent, though protobuf parsers accept
          // both forms.
          EXPECT_TRUE(field->is_packed());
        }
      }
      // The envelope is left out because it has its payload oneof, which EnvelopeMembers covers.
      // In the other messages a count of zero rules out real oneofs and the synthetic ones of
      // optional fields.
      if (message != ::protowire::OxapadMessage::descriptor()) {
        EXPECT_EQ(message->oneof_decl_count(), 0) << message->full_name();
      }
    }
  }
}

}  // namespace
}  // namespace infrastructure::network::netadapter::server::grpcserver::protowire
