// The P2P half of the envelope conversion: every member both ways, the
// receive checks in their order, the count limits in both directions, and
// the envelope's own failures.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "app/appmessage/rpc_messages.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/converters.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/envelope_test_util.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/p2p_fixture.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/protowire.h"
#include "messages.pb.h"
#include "p2p.pb.h"
#include "util/testutil/result_matchers.h"

namespace infrastructure::network::netadapter::server::grpcserver::protowire {
namespace {

using ::testing::Not;
using util::testutil::ErrorIs;
using util::testutil::ErrorText;
using util::testutil::IsOk;
namespace fx = testfixture;

// Takes its copy by value and changes it in place. The lambda receives an unsigned char because
// std::tolower is undefined for a negative value, which a plain char above 0x7f would give where
// char is signed.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Fields the fixture leaves unset on purpose; every other field of every
// member must reach the wire.
const std::map<std::string, std::set<std::string>>& expectedUnset() {
  // Keyed by fixture name, not by member name, so the variants of one member can differ:
  // "VersionWithoutOptionals" lists two paths while a full version fixture has no entry. A fixture
  // missing from this map is expected to set every field. The map is a static local, so the
  // returned reference and iterators into it stay valid between calls.
  static const std::map<std::string, std::set<std::string>> m = {
      {"RequestAddressesAll", {"requestAddresses.subnetworkId"}},
      {"VersionWithoutOptionals", {"version.address", "version.subnetworkId"}},
      {"PruningPointProof", {"pruningPointProof.headers.headers"}},
      {"RequestIBDChainBlockLocatorEmpty",
       {"requestIBDChainBlockLocator.lowHash", "requestIBDChainBlockLocator.highHash"}},
  };
  return m;
}

// Goes message, envelope, bytes, envelope, message, envelope, bytes for each fixture. The first
// half shows that sending fills every field, the second that receiving keeps them, since a field
// dropped on the way in would be absent from the second serialization.
TEST(P2PConversion, EveryMemberRoundTripsFromApplicationMessageToBytesAndBack) {
  std::set<std::string> members;
  // A failed ASSERT in the body leaves the whole test, so later fixtures then go unchecked; a
  // failed EXPECT goes on to the next one. The trace adds the fixture's name to either.
  for (const auto& [name, message] : fx::allP2PMessages()) {
    SCOPED_TRACE(name);
    auto first = FromAppMessage(*message);
    ASSERT_THAT(first, IsOk());
    const std::string member = fx::memberName(**first);
    members.insert(member);
    std::string base = name;
    // Cuts the variant suffix so that several fixtures can stand for one member:
    // "VersionWithoutOptionals" becomes "Version" and "RequestAddressesAll" becomes
    // "RequestAddresses". The strict size comparison keeps a name that is nothing but a suffix
    // from being cut down to an empty string.
    for (const char* variant : {"WithoutOptionals", "Empty", "All"}) {
      if (base.size() > std::strlen(variant) && base.ends_with(variant) &&
          base != "RequestAddresses") {
        base.resize(base.size() - std::strlen(variant));
      }
    }
    // Compared without case because fixture names begin with a capital while the wire names, as in
    // the paths of expectedUnset, begin with a small letter. A fixture therefore has to be named
    // after its member, plus at most the suffixes above.
    EXPECT_EQ(lower(member), lower(base));

    // The sets must be equal, which catches mistakes both ways: a field the sender forgets appears
    // in `unset` but not in `want`, and a listed field that the fixture starts to fill appears
    // only in `want`. A new wire field therefore fails here until the fixture sets it or
    // expectedUnset names it.
    std::set<std::string> unset;
    fx::collectUnset(**first, "", &unset);
    std::set<std::string> want;
    if (auto it = expectedUnset().find(name); it != expectedUnset().end()) want = it->second;
    // A member without fields is its empty message.
    if (fx::memberIsFieldless(**first)) want.clear();
    EXPECT_EQ(unset, want);

    // Parsing real bytes, rather than handing the first envelope straight back, makes the receiver
    // see what a peer would send, including fields that are absent because they hold their default
    // value.
    const std::string bytes = (*first)->SerializeAsString();
    ::protowire::OxapadMessage parsed;
    ASSERT_TRUE(parsed.ParseFromString(bytes));
    auto app = ToAppMessage(&parsed);
    ASSERT_THAT(app, IsOk());
    EXPECT_EQ((*app)->Command(), message->Command());
    // Binding references first lets typeid look at the objects behind them. For a polymorphic
    // class it gives the dynamic type, so this compares the concrete message classes and would
    // notice a different class that reports the same command.
    const appmessage::Message& received = **app;
    const appmessage::Message& sent = *message;
    EXPECT_EQ(typeid(received), typeid(sent));
    // The conversion leaves the message number at zero; it is not carried in the envelope.
    EXPECT_EQ((*app)->MessageNumber(), 0u);
    auto second = FromAppMessage(**app);
    ASSERT_THAT(second, IsOk());
    // Comparing bytes spares a field-by-field comparison for each message type. It is as strong as
    // the unset check above: a field that never reached the first envelope would be missing from
    // both sides and go unseen here.
    EXPECT_EQ((*second)->SerializeAsString(), bytes);
  }
  // A set, so the variants of one member count once. The number is that of distinct members
  // covered by the fixtures and has to be raised when a fixture for a further member is added.
  EXPECT_EQ(members.size(), 43u);
}

TEST(P2PConversion, OptionalFieldsStayAbsentAndPresentOnesArrive) {
  // Converts to an envelope and back without serializing. It uses EXPECT because a fatal ASSERT
  // returns void and cannot stand in a lambda that returns a value. The envelope dies with the
  // lambda while the message is returned, so the checks below read a message whose envelope is
  // gone.
  auto roundTrip = [](const appmessage::Message& m) {
    auto e = FromAppMessage(m);
    EXPECT_THAT(e, IsOk());
    auto back = ToAppMessage(e->get());
    EXPECT_THAT(back, IsOk());
    return *back;
  };
  // The casts use the pointer form, which yields null for another message class, so the ASSERT
  // that follows reports a wrong type before anything is dereferenced.
  auto with = std::dynamic_pointer_cast<appmessage::MsgVersion>(roundTrip(*fx::version(true)));
  ASSERT_NE(with, nullptr);
  ASSERT_TRUE(with->Address.has_value());
  EXPECT_EQ(with->Address->Port, 16111);
  EXPECT_EQ(with->SubnetworkID, fx::subnetworkOf(3));
  EXPECT_EQ(with->ID, fx::peerID());
  // The timestamp ends in 999 milliseconds, so cutting it to whole seconds on either side would
  // show as 1700000000000.
  EXPECT_EQ(with->Timestamp.UnixMilliseconds(), 1700000000999);
  auto without = std::dynamic_pointer_cast<appmessage::MsgVersion>(roundTrip(*fx::version(false)));
  ASSERT_NE(without, nullptr);
  EXPECT_FALSE(without->Address.has_value());
  EXPECT_FALSE(without->SubnetworkID.has_value());

  // The half-filled case: the high hash is absent and the low one present. The Empty fixture has
  // both absent, so only this combination shows that each field is tested for presence by itself
  // and that the two are not swapped.
  auto locator = std::dynamic_pointer_cast<appmessage::MsgRequestIBDChainBlockLocator>(
      roundTrip(*appmessage::NewMsgIBDRequestChainBlockLocator(std::nullopt, fx::hashOf(1))));
  ASSERT_NE(locator, nullptr);
  EXPECT_FALSE(locator->HighHash.has_value());
  EXPECT_EQ(locator->LowHash, fx::hashOf(1));

  // A present empty payload and no payload are the same bytes and arrive
  // as the same transaction.
  auto empty = std::make_shared<appmessage::MsgTx>(fx::transaction(1));
  empty->Payload = std::vector<std::uint8_t>{};
  auto none = std::make_shared<appmessage::MsgTx>(fx::transaction(1));
  none->Payload.reset();
  EXPECT_EQ((*FromAppMessage(*empty))->SerializeAsString(),
            (*FromAppMessage(*none))->SerializeAsString());
  auto tx = std::dynamic_pointer_cast<appmessage::MsgTx>(roundTrip(*empty));
  ASSERT_NE(tx, nullptr);
  // Of the two equal forms, the receiver settles on absence: the payload sent here was present but
  // empty, and it comes back without a value.
  EXPECT_FALSE(tx->Payload.has_value());
}

// Blue work travels as big-endian bytes. The receiver accepts leading zeros, the sender strips
// them, so 00 00 01 is read as 1 and goes out again as the single byte 01.
TEST(P2PConversion, BlueWorkReadsAnyLengthAndIsSentMinimal) {
  ::protowire::OxapadMessage e;
  *e.mutable_blockheaders()->add_blockheaders() = [] {
    ::protowire::OxapadMessage tmp;
    // Builds one valid wire header in a scratch envelope and returns a copy of it, so the blue
    // work set next is the only unusual thing in the message.
    auto h = fx::header(1);
    fromAppBlockHeader(h, tmp.mutable_blockheaders()->add_blockheaders());
    return tmp.blockheaders().blockheaders(0);
  }();
  // The length 3 is needed: built from the literal alone, the string would stop at the first zero
  // byte and be empty.
  e.mutable_blockheaders()->mutable_blockheaders(0)->set_bluework(std::string("\x00\x00\x01", 3));
  auto app = ToAppMessage(&e);
  ASSERT_THAT(app, IsOk());
  // A reference into the message owned by `app`, so `app` must outlive it and the change to zero
  // further down is made in that same message. The reference form of dynamic_cast throws for a
  // wrong type instead of giving null.
  auto& headers = dynamic_cast<appmessage::BlockHeadersMessage&>(**app);
  EXPECT_EQ(headers.BlockHeaders[0].BlueWork, util::bigint::BigInt(1));
  auto sent = FromAppMessage(headers);
  ASSERT_THAT(sent, IsOk());
  EXPECT_EQ((*sent)->blockheaders().blockheaders(0).bluework(), std::string("\x01", 1));

  // Zero is the end point of stripping leading zeros: no byte is left, and the field is sent empty
  // rather than as a single 00.
  headers.BlockHeaders[0].BlueWork = util::bigint::BigInt(0);
  sent = FromAppMessage(headers);
  ASSERT_THAT(sent, IsOk());
  EXPECT_TRUE((*sent)->blockheaders().blockheaders(0).bluework().empty());
}

// An envelope of a fixture member, changed by `mutate`.
::protowire::OxapadMessage envelopeOf(
    const std::string& fixtureName,
    const std::function<void(::protowire::OxapadMessage&)>& mutate) {
  // Converts the fixture first and applies `mutate` to the wire form, which makes it possible to
  // build envelopes that the sender would refuse to make, such as one with a missing hash or too
  // many entries. The caller gets its own copy, so cases do not influence each other.
  for (const auto& [name, message] : fx::allP2PMessages()) {
    if (name == fixtureName) {
      auto e = FromAppMessage(*message);
      QEL_CHECK(e.has_value(), "fixture %s does not convert", fixtureName);
      mutate(**e);
      return **e;
    }
  }
  // Reached when a case names a fixture that does not exist. Stopping here keeps a misspelt name
  // in the table from passing as a case of its own.
  QEL_FATAL("no fixture %s", fixtureName);
}

// Only the length matters to the cases using this; the filler is non-zero so the field never looks
// like a default value.
std::string bytesOf(size_t n) { return std::string(n, '\x07'); }

// One row of the receive table: the fixture to start from, the damage done to its envelope, and
// the outcome. `name` becomes part of the test's name, so it must be unique and made of letters,
// digits and underscores. `missing` is not looked at when `text` is empty.
struct ReceiveCase {
  const char* name;
  const char* fixture;
  std::function<void(::protowire::OxapadMessage&)> mutate;
  std::string text;  // empty: converts
  bool missing;      // the failure wraps errorNil
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; otherwise it
// would dump the raw bytes of the struct.
void PrintTo(const ReceiveCase& c, std::ostream* os) { *os << c.name; }

class ReceiveCases : public ::testing::TestWithParam<ReceiveCase> {};

// Each case expects one exact text, so an envelope damaged in two places shows which check comes
// first. Reordering checks in a converter changes the text a peer's message is refused with, and
// the cases named "Before" then fail.
TEST_P(ReceiveCases, GiveTheirTextInCheckOrder) {
  const auto& c = GetParam();
  auto e = envelopeOf(c.fixture, c.mutate);
  auto app = ToAppMessage(&e);
  if (c.text.empty()) {
    EXPECT_THAT(app, IsOk());
    return;
  }
  EXPECT_THAT(app, ErrorText(c.text));
  // Both directions are asserted: a missing field must be recognisable as ErrorNil, and a wrong
  // length, range or count must not be, so callers can tell the two kinds apart without reading
  // the text.
  if (c.missing) {
    EXPECT_THAT(app, ErrorIs(ErrorNil()));
  } else {
    EXPECT_THAT(app, Not(ErrorIs(ErrorNil())));
  }
}

using E = ::protowire::OxapadMessage;
const char* const kNil = ": a required field is nil";
// Appends the text of the shared required-field error to the message naming the part: "Hash is
// nil" becomes "Hash is nil: a required field is nil".
std::string nilText(const std::string& what) { return what + kNil; }

::protowire::BlockHeader* hdr(E& e) { return e.mutable_block()->mutable_header(); }
::protowire::TransactionMessage* tx0(E& e) { return e.mutable_transaction(); }
::protowire::GhostdagData* gd(E& e) {
  // The outer ghostdagdata is the repeated list and the inner one the message carried by an entry.
  // Index 0 must exist, so this works only on an envelope from a fixture with at least one entry.
  // The inner accessor would create a missing message.
  return e.mutable_trusteddata()->mutable_ghostdagdata(0)->mutable_ghostdagdata();
}

// Serves every repeated field whose elements have a `bytes` member, hashes and transaction ids
// alike. Clearing first makes `n` the exact final count. A `width` of 32 gives entries that
// convert; 3 gives entries that would fail, which proves that an excessive count is refused before
// an entry is looked at.
template <typename Repeated>
void fill(Repeated* r, size_t n, size_t width) {
  r->Clear();
  for (size_t i = 0; i < n; ++i) r->Add()->set_bytes(bytesOf(width));
}

// Numeric limits come in pairs, the largest accepted value and the first refused one, such as port
// 65535 and 65536. Ranges matter because the wire fields are wider than the types they are
// converted to: without the check, 65536 stored in 16 bits would become 0.
const ReceiveCase kReceiveCases[] = {
    // Shared field converters.
    {"HashOf31Bytes", "Block",
     [](E& e) { hdr(e)->mutable_parents(2)->mutable_parenthashes(1)->set_bytes(bytesOf(31)); },
     "invalid hash size. Want: 32, got: 31", false},
    {"TransactionIdOf33Bytes", "TransactionNotFound",
     [](E& e) { e.mutable_transactionnotfound()->mutable_id()->set_bytes(bytesOf(33)); },
     "invalid hash size. Want: 32, got: 33", false},
    {"MissingTransactionId", "TransactionNotFound",
     [](E& e) { e.mutable_transactionnotfound()->clear_id(); }, nilText("TransactionId is nil"),
     true},
    {"PortAtLimit", "Addresses",
     [](E& e) { e.mutable_addresses()->mutable_addresslist(1)->set_port(65535); }, "", false},
    {"PortAboveLimit", "Addresses",
     [](E& e) { e.mutable_addresses()->mutable_addresslist(1)->set_port(65536); },
     "port number is larger than 65535", false},
    {"ScriptVersionAtLimit", "Transaction",
     [](E& e) { tx0(e)->mutable_outputs(1)->mutable_scriptpublickey()->set_version(65535); }, "",
     false},
    {"ScriptVersionAboveLimit", "Transaction",
     [](E& e) { tx0(e)->mutable_outputs(1)->mutable_scriptpublickey()->set_version(65536); },
     "ScriptPublicKey version is bigger then uint16.", false},
    {"MissingScriptPublicKey", "Transaction",
     [](E& e) { tx0(e)->mutable_outputs(0)->clear_scriptpublickey(); },
     nilText("ScriptPublicKey is nil"), true},
    {"MissingUtxoEntry", "PruningPointUtxoSetChunk",
     [](E& e) {
       // The outpoint stays in place, so the conversion gets past it and the failure is that of
       // the entry.
       e.mutable_pruningpointutxosetchunk()
           ->mutable_outpointandutxoentrypairs(0)
           ->clear_utxoentry();
     },
     nilText("UtxoEntry is nil"), true},
    {"MissingPairOutpointBeforeEntry", "PruningPointUtxoSetChunk",
     [](E& e) {
       // Both halves of the pair are missing, and the outpoint's text shows that it is converted
       // first.
       auto* p = e.mutable_pruningpointutxosetchunk()->mutable_outpointandutxoentrypairs(0);
       p->clear_outpoint();
       p->clear_utxoentry();
     },
     nilText("Outpoint is nil"), true},
    {"UtxoEntryScriptVersionAboveLimit", "PruningPointUtxoSetChunk",
     [](E& e) {
       // The same check as for a transaction output, reached through a UTXO entry, and it must
       // give the same text.
       e.mutable_pruningpointutxosetchunk()
           ->mutable_outpointandutxoentrypairs(0)
           ->mutable_utxoentry()
           ->mutable_scriptpublickey()
           ->set_version(70000);
     },
     "ScriptPublicKey version is bigger then uint16.", false},
    // Headers: parents, then the four hashes, then the version.
    {"MissingHeader", "Block", [](E& e) { e.mutable_block()->clear_header(); },
     nilText("BlockHeaderMessage is nil"), true},
    {"MissingMerkleRoot", "Block", [](E& e) { hdr(e)->clear_hashmerkleroot(); },
     nilText("Hash is nil"), true},
    {"MissingPruningPointReportedBeforeVersion", "Block",
     [](E& e) {
       // Two faults at once: the last of the four hashes is missing and the version does not fit.
       // The hash's text wins, so the version is tested after all the hashes.
       hdr(e)->clear_pruningpoint();
       hdr(e)->set_version(65536);
     },
     nilText("Hash is nil"), true},
    {"BadParentReportedBeforeMissingHash", "Block",
     [](E& e) {
       // A parent of one byte and a missing hash together. The length error wins, so the parents
       // are converted before the required hashes are examined.
       hdr(e)->mutable_parents(0)->mutable_parenthashes(0)->set_bytes(bytesOf(1));
       hdr(e)->clear_utxocommitment();
     },
     "invalid hash size. Want: 32, got: 1", false},
    {"HeaderVersionAtLimit", "Block", [](E& e) { hdr(e)->set_version(65535); }, "", false},
    {"HeaderVersionAboveLimit", "Block", [](E& e) { hdr(e)->set_version(65536); },
     "Invalid block header version - bigger then uint16", false},
    {"HeaderInHeadersList", "BlockHeaders",
     [](E& e) { e.mutable_blockheaders()->mutable_blockheaders(1)->clear_acceptedidmerkleroot(); },
     nilText("Hash is nil"), true},
    {"HeaderInProofLevel", "PruningPointProof",
     [](E& e) {
       // The chosen level must contain a header, because the proof fixture also holds a level
       // without one, as expectedUnset records. The fault sits two lists deep and its text arrives
       // unchanged.
       e.mutable_pruningpointproof()->mutable_headers(2)->mutable_headers(0)->set_version(70000);
     },
     "Invalid block header version - bigger then uint16", false},
    // Transactions: inputs, outputs, subnetwork, then the version.
    {"SigOpCountAtLimit", "Transaction",
     [](E& e) { tx0(e)->mutable_inputs(0)->set_sigopcount(255); }, "", false},
    {"SigOpCountReportedBeforeMissingOutpoint", "Transaction",
     [](E& e) {
       // Both faults are on the same input. A count of 256 is one more than 8 bits hold, and it is
       // reported before the missing outpoint.
       tx0(e)->mutable_inputs(1)->set_sigopcount(256);
       tx0(e)->mutable_inputs(1)->clear_previousoutpoint();
     },
     "TransactionInput SigOpCount > math.MaxUint8", false},
    {"MissingOutpoint", "Transaction",
     [](E& e) { tx0(e)->mutable_inputs(0)->clear_previousoutpoint(); }, nilText("Outpoint is nil"),
     true},
    {"OutpointWithoutTransactionId", "Transaction",
     [](E& e) { tx0(e)->mutable_inputs(0)->mutable_previousoutpoint()->clear_transactionid(); },
     nilText("TransactionId is nil"), true},
    {"InputReportedBeforeOutput", "Transaction",
     [](E& e) {
       // The output's fault is on the first output and the input's on the second input, so the
       // expected text requires all inputs to be converted before any output.
       tx0(e)->mutable_outputs(0)->clear_scriptpublickey();
       tx0(e)->mutable_inputs(1)->clear_previousoutpoint();
     },
     nilText("Outpoint is nil"), true},
    {"MissingSubnetworkReportedBeforeVersion", "Transaction",
     [](E& e) {
       // The missing subnetwork is reported although the version is out of range too: the version
       // is the last thing tested in a transaction.
       tx0(e)->clear_subnetworkid();
       tx0(e)->set_version(65536);
     },
     nilText("SubnetworkId is nil"), true},
    {"SubnetworkOf19Bytes", "Transaction",
     [](E& e) { tx0(e)->mutable_subnetworkid()->set_bytes(bytesOf(19)); },
     "invalid hash size. Want: 20, got: 19", false},
    {"TransactionVersionAboveLimit", "Transaction", [](E& e) { tx0(e)->set_version(65536); },
     "Invalid transaction version - bigger then uint16", false},
    {"TransactionInBlock", "IbdBlock",
     [](E& e) { e.mutable_ibdblock()->mutable_transactions(1)->set_version(65536); },
     "Invalid transaction version - bigger then uint16", false},
    {"EmptyListsConvert", "Block", [](E& e) { e.mutable_block()->clear_transactions(); }, "",
     false},
    // Count limits, tested before any entry: the limit passes, one more fails.
    {"AddressesAtLimit", "Addresses",
     [](E& e) {
       // The count starts at 2 because the fixture already holds two addresses: 998 more make
       // exactly 1000. Changing the number of addresses in the fixture would shift this case and
       // the next.
       auto one = e.addresses().addresslist(0);
       for (int i = 2; i < 1000; ++i) *e.mutable_addresses()->add_addresslist() = one;
     },
     "", false},
    {"AddressesAboveLimitBeforeEntries", "Addresses",
     [](E& e) {
       // Adds 999 copies to the two valid addresses, 1001 in all. Each copy has a port out of
       // range, so converting entries before counting them would give the port's text instead of
       // the count's.
       auto bad = e.addresses().addresslist(0);
       bad.set_port(70000);
       for (int i = 2; i < 1001; ++i) *e.mutable_addresses()->add_addresslist() = bad;
     },
     "too many addresses for message [count 1001, max 1000]", false},
    {"LocatorAtLimit", "BlockLocator",
     [](E& e) { fill(e.mutable_blocklocator()->mutable_hashes(), 500, 32); }, "", false},
    {"LocatorAboveLimitBeforeEntries", "BlockLocator",
     [](E& e) { fill(e.mutable_blocklocator()->mutable_hashes(), 501, 3); },
     "too many block locator hashes for message [count 501, max 500]", false},
    {"RelayBlocksAtLimit", "RequestRelayBlocks",
     [](E& e) { fill(e.mutable_requestrelayblocks()->mutable_hashes(), 131072, 32); }, "", false},
    {"RelayBlocksAboveLimit", "RequestRelayBlocks",
     [](E& e) { fill(e.mutable_requestrelayblocks()->mutable_hashes(), 131073, 3); },
     "too many hashes for message [count 131073, max 131072]", false},
    {"InvTransactionsAtLimit", "InvTransactions",
     [](E& e) { fill(e.mutable_invtransactions()->mutable_ids(), 131072, 32); }, "", false},
    {"InvTransactionsAboveLimit", "InvTransactions",
     [](E& e) { fill(e.mutable_invtransactions()->mutable_ids(), 131073, 3); },
     "too many hashes for message [count 131073, max 131072]", false},
    {"RequestTransactionsAtLimit", "RequestTransactions",
     [](E& e) { fill(e.mutable_requesttransactions()->mutable_ids(), 131072, 32); }, "", false},
    {"RequestTransactionsAboveLimit", "RequestTransactions",
     [](E& e) { fill(e.mutable_requesttransactions()->mutable_ids(), 131073, 3); },
     "too many hashes for message [count 131073, max 131072]", false},
    {"RequestIBDBlocksUnbounded", "RequestIBDBlocks",
     [](E& e) { fill(e.mutable_requestibdblocks()->mutable_hashes(), 131073, 32); }, "", false},
    // The version message and the address request.
    {"VersionAddressPortAboveLimit", "Version",
     [](E& e) { e.mutable_version()->mutable_address()->set_port(65536); },
     "port number is larger than 65535", false},
    {"VersionSubnetworkOf3Bytes", "Version",
     [](E& e) { e.mutable_version()->mutable_subnetworkid()->set_bytes(bytesOf(3)); },
     "invalid hash size. Want: 20, got: 3", false},
    {"VersionUserAgentOf257Bytes", "Version",
     [](E& e) { e.mutable_version()->set_useragent(std::string(257, 'a')); },
     "MsgVersion: user agent too long [len 257, max 256]", false},
    {"VersionWithoutId", "Version", [](E& e) { e.mutable_version()->clear_id(); },
     nilText("VersionMessage.Id is nil"), true},
    {"VersionIdTooShort", "Version", [](E& e) { e.mutable_version()->set_id(bytesOf(5)); },
     "unexpected EOF", false},
    {"RequestAddressesSubnetworkOf21Bytes", "RequestAddresses",
     [](E& e) { e.mutable_requestaddresses()->mutable_subnetworkid()->set_bytes(bytesOf(21)); },
     "invalid hash size. Want: 20, got: 21", false},
    // Members with required hashes.
    {"MissingInvRelayHash", "InvRelayBlock", [](E& e) { e.mutable_invrelayblock()->clear_hash(); },
     nilText("Hash is nil"), true},
    {"MissingContextHash", "RequestAnticone",
     [](E& e) { e.mutable_requestanticone()->clear_contexthash(); }, nilText("Hash is nil"), true},
    {"MissingTargetHash", "IbdBlockLocator",
     [](E& e) { e.mutable_ibdblocklocator()->clear_targethash(); }, nilText("Hash is nil"), true},
    {"ChainLocatorHashOf31Bytes", "RequestIBDChainBlockLocator",
     [](E& e) {
       // The hash may be absent, as in the Empty fixture, but once present it must have the full
       // 32 bytes. A wrong length is an error and is not treated as absence.
       e.mutable_requestibdchainblocklocator()->mutable_lowhash()->set_bytes(bytesOf(31));
     },
     "invalid hash size. Want: 32, got: 31", false},
    // GHOSTDAG data and trusted data.
    {"AnticoneSizeAtLimit", "TrustedData",
     [](E& e) { gd(e)->mutable_bluesanticonesizes(0)->set_anticonesize(255); }, "", false},
    {"AnticoneSizeAboveLimit", "TrustedData",
     [](E& e) { gd(e)->mutable_bluesanticonesizes(0)->set_anticonesize(256); },
     "anticone size 256 is greater than max k type 255", false},
    {"MissingBlueHash", "TrustedData",
     [](E& e) { gd(e)->mutable_bluesanticonesizes(1)->clear_bluehash(); }, nilText("Hash is nil"),
     true},
    {"MissingSelectedParent", "TrustedData", [](E& e) { gd(e)->clear_selectedparent(); },
     nilText("Hash is nil"), true},
    {"MissingGhostdagData", "TrustedData",
     [](E& e) { e.mutable_trusteddata()->mutable_ghostdagdata(0)->clear_ghostdagdata(); },
     nilText("GhostdagData is nil"), true},
    {"MissingDaaHeader", "TrustedData",
     [](E& e) { e.mutable_trusteddata()->mutable_daawindow(0)->clear_header(); },
     nilText("BlockHeaderMessage is nil"), true},
    {"MissingDaaBlock", "BlockWithTrustedData",
     [](E& e) { e.mutable_blockwithtrusteddata()->mutable_daawindow(0)->clear_block(); },
     nilText("BlockMessage is nil"), true},
    {"MissingTrustedBlock", "BlockWithTrustedData",
     [](E& e) { e.mutable_blockwithtrusteddata()->clear_block(); }, nilText("BlockMessage is nil"),
     true},
    {"MissingV4Block", "BlockWithTrustedDataV4",
     [](E& e) { e.mutable_blockwithtrusteddatav4()->clear_block(); },
     nilText("BlockMessage is nil"), true},
};

// Turns each row into its own test, named by the row, so a single case can be selected with a
// filter. The string is built from `name` because the generator must return std::string.
INSTANTIATE_TEST_SUITE_P(P2PConversion, ReceiveCases, ::testing::ValuesIn(kReceiveCases),
                         [](const auto& test) { return std::string(test.param.name); });

// The limits hold for the sender as well, with the same texts as on receipt, so a message that a
// peer with these limits would refuse is stopped before it leaves. Each list is tried at its limit
// and then with one more entry.
TEST(P2PConversion, CountLimitsApplyWhenSendingToo) {
  std::vector<appmessage::NetAddress> addresses(1000, fx::netAddress(1));
  EXPECT_THAT(FromAppMessage(*appmessage::NewMsgAddresses(addresses)), IsOk());
  addresses.push_back(fx::netAddress(2));
  EXPECT_THAT(FromAppMessage(*appmessage::NewMsgAddresses(addresses)),
              ErrorText("too many addresses for message [count 1001, max 1000]"));

  std::vector<externalapi::DomainHash> hashes(500, fx::hashOf(1));
  EXPECT_THAT(FromAppMessage(*appmessage::NewMsgBlockLocator(hashes)), IsOk());
  hashes.push_back(fx::hashOf(2));
  EXPECT_THAT(FromAppMessage(*appmessage::NewMsgBlockLocator(hashes)),
              ErrorText("too many block locator hashes for message [count 501, max 500]"));

  const std::string tooMany = "too many hashes for message [count 131073, max 131072]";
  // assign drops the 501 locator hashes and leaves exactly 131072, the limit of the relay request.
  hashes.assign(131072, fx::hashOf(3));
  EXPECT_THAT(FromAppMessage(*appmessage::NewMsgRequestRelayBlocks(hashes)), IsOk());
  hashes.push_back(fx::hashOf(4));
  EXPECT_THAT(FromAppMessage(*appmessage::NewMsgRequestRelayBlocks(hashes)), ErrorText(tooMany));

  std::vector<externalapi::DomainTransactionID> ids(131072, fx::txIDOf(5));
  EXPECT_THAT(FromAppMessage(*appmessage::NewMsgInvTransaction(ids)), IsOk());
  EXPECT_THAT(FromAppMessage(*appmessage::NewMsgRequestTransactions(ids)), IsOk());
  ids.push_back(fx::txIDOf(6));
  EXPECT_THAT(FromAppMessage(*appmessage::NewMsgInvTransaction(ids)), ErrorText(tooMany));
  EXPECT_THAT(FromAppMessage(*appmessage::NewMsgRequestTransactions(ids)), ErrorText(tooMany));

  // The user agent is one character past its maximum of 256. The failure must still be a
  // MessageError after passing through the conversion, not merely carry its text.
  auto version = fx::version(true);
  version->UserAgent = std::string(257, 'a');
  auto sent = FromAppMessage(*version);
  EXPECT_THAT(sent, ErrorText("MsgVersion: user agent too long [len 257, max 256]"));
  // Guards the next line, since error() may only be read from a result that holds no value.
  ASSERT_FALSE(sent.has_value());
  EXPECT_NE(sent.error().As<appmessage::MessageError>(), nullptr);
}

// Calls each member's converter with a null pointer, the state in which the envelope names a
// member but carries no message for it, and expects the failure to name that member's holder.
TEST(P2PConversion, ANullHolderGivesItsOwnName){
// Expanded once per member by QEL_P2P_MEMBERS. It takes all five arguments of the list but uses
// only `cap`, both to form the converter's name and, as a string, the expected text. Two members
// differ: UnexpectedPruningPoint converts even from null, and the name in TrustedData's text ends
// in "Message". The braces give each expansion its own `r` and trace.
#define QEL_NULL_HOLDER(cap, lower, Wire, App, Cmd)                                  \
  {                                                                                  \
    SCOPED_TRACE(#cap);                                                              \
    auto r = OxapadMessage_##cap::toAppMessage(nullptr);                             \
    if (std::string(#cap) == "UnexpectedPruningPoint") {                             \
      EXPECT_THAT(r, IsOk());                                                        \
    } else if (std::string(#cap) == "TrustedData") {                                 \
      EXPECT_THAT(r, ErrorText(nilText("OxapadMessage_TrustedDataMessage is nil"))); \
    } else {                                                                         \
      EXPECT_THAT(r, ErrorText(nilText("OxapadMessage_" #cap " is nil")));           \
    }                                                                                \
    if (!r.has_value()) {                                                            \
      EXPECT_THAT(r, ErrorIs(ErrorNil()));                                           \
    }                                                                                \
  }
    QEL_P2P_MEMBERS(QEL_NULL_HOLDER)
#undef QEL_NULL_HOLDER
}

// Decoded lists never hold a null element, so these texts are reachable only
// by a direct call; each is still the required-field error.
TEST(P2PConversion, NestedConvertersNameTheirMissingType) {
  // Each pair gives the expected name and the error of a direct call with null. A new nested
  // converter has to be added by hand, as no member list generates these rows.
  const std::vector<std::pair<std::string, util::errors::Error>> cases = {
      {"Hash is nil", toDomainHash(nullptr).error()},
      {"TransactionId is nil", toDomainTransactionID(nullptr).error()},
      {"SubnetworkId is nil", toDomainSubnetworkID(nullptr).error()},
      {"NetAddress is nil", toAppNetAddress(nullptr).error()},
      {"Outpoint is nil", toAppOutpoint(nullptr).error()},
      {"UtxoEntry is nil", toAppUTXOEntry(nullptr).error()},
      {"ScriptPublicKey is nil", toDomainScriptPublicKey(nullptr).error()},
      {"BlockHeaderMessage is nil", toAppBlockHeader(nullptr).error()},
      {"BlockMessage is nil", toAppBlock(nullptr).error()},
      {"TransactionMessage is nil", toAppTransaction(nullptr).error()},
      {"TransactionInput is nil", toAppTxIn(nullptr).error()},
      {"TransactionOutput is nil", toAppTxOut(nullptr).error()},
      {"GhostdagData is nil", toAppGhostdagData(nullptr).error()},
      {"DaaBlock is nil", toAppDaaBlock(nullptr).error()},
      {"DaaBlockV4 is nil", toAppDaaBlockV4(nullptr).error()},
      {"OutpointAndUtxoEntryPair is nil", toAppOutpointAndUTXOEntryPair(nullptr).error()},
      {"BlockLevelParents is nil", toDomainBlockLevelParents(nullptr).error()},
  };
  for (const auto& [what, error] : cases) {
    EXPECT_EQ(error.Message(), nilText(what));
    EXPECT_TRUE(error.Is(ErrorNil())) << what;
  }
}

// The fuzz target's seed corpus holds every fixture envelope. Set
// QEL_WRITE_ENVELOPE_CORPUS=1 to rewrite it after changing the fixture.
TEST(EnvelopeConversion, FuzzCorpusHoldsEveryP2PMember) {
  // The directory comes from a macro that the build must define.
  const std::filesystem::path dir = QEL_ENVELOPE_CORPUS;
  // Only the presence of the variable is tested, so setting it to 0 or to an empty value also
  // turns writing on.
  const bool write = std::getenv("QEL_WRITE_ENVELOPE_CORPUS") != nullptr;
  for (const auto& [name, message] : fx::allP2PMessages()) {
    SCOPED_TRACE(name);
    auto e = FromAppMessage(*message);
    ASSERT_THAT(e, IsOk());
    const std::string bytes = (*e)->SerializeAsString();
    // One file per fixture, so variants of a member have files of their own. A renamed fixture
    // looks for a new file, and the old one stays behind unnoticed because the test does not look
    // for extra files.
    const auto path = dir / ("p2p_" + name);
    if (write) {
      std::filesystem::create_directories(dir);
      // The stream is a temporary, destroyed at the end of this statement, which flushes and
      // closes the file before it is read back below. Binary mode, here and on reading, keeps
      // newline bytes from being translated.
      std::ofstream(path, std::ios::binary) << bytes;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << path;
    // The extra parentheses around the first iterator are needed: without them the line would
    // declare a function named `stored`.
    const std::string stored((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    EXPECT_EQ(stored, bytes);
  }
}

// Two different failures: no envelope at all is a missing required field, while an envelope in
// which no member is set is an invalid message and must not count as ErrorNil.
TEST(EnvelopeConversion, RefusesANullOrEmptyEnvelope) {
  auto null = ToAppMessage(nullptr);
  EXPECT_THAT(null, ErrorText("veltadMessage is nil: a required field is nil"));
  EXPECT_THAT(null, ErrorIs(ErrorNil()));
  ::protowire::OxapadMessage empty;
  auto none = ToAppMessage(&empty);
  EXPECT_THAT(none, ErrorText("received invalid message"));
  EXPECT_THAT(none, Not(ErrorIs(ErrorNil())));
}

// The two messages wrap the same block, so their contents cannot tell them apart. The sender has
// to choose the member by message class and the receiver the class by member.
TEST(EnvelopeConversion, PicksTheMemberOfTheMessageType) {
  auto ibd = FromAppMessage(*appmessage::NewMsgIBDBlock(fx::block(1)));
  ASSERT_THAT(ibd, IsOk());
  EXPECT_TRUE((*ibd)->has_ibdblock());
  auto block = FromAppMessage(appmessage::MsgBlock(fx::block(1)));
  ASSERT_THAT(block, IsOk());
  EXPECT_TRUE((*block)->has_block());
  // Both members carry a BlockMessage; the member decides the type received.
  auto ibdBack = ToAppMessage(ibd->get());
  auto blockBack = ToAppMessage(block->get());
  ASSERT_THAT(ibdBack, IsOk());
  ASSERT_THAT(blockBack, IsOk());
  EXPECT_NE(std::dynamic_pointer_cast<appmessage::MsgIBDBlock>(*ibdBack), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<appmessage::MsgBlock>(*blockBack), nullptr);
}

// A message class unknown to the conversion that reports whatever command it is given, which
// separates the class from the command. Its name appears in the expected texts, so renaming it
// means changing them.
class ForeignMessage final : public appmessage::baseMessage {
 public:
  explicit ForeignMessage(appmessage::MessageCommand command) : command_(command) {}
  appmessage::MessageCommand Command() const override { return command_; }

 private:
  appmessage::MessageCommand command_;
};

TEST(EnvelopeConversion, RefusesTypesWithoutAMember) {
  // Here neither the class nor the command is known. The next two calls keep the class and borrow
  // real commands, so a lookup by command alone would pass this first check and fail those.
  EXPECT_THAT(FromAppMessage(ForeignMessage(appmessage::MessageCommand(9999))),
              ErrorText("unknown message type ForeignMessage"));
  // A foreign type borrowing a known command is not taken for that type.
  EXPECT_THAT(FromAppMessage(ForeignMessage(appmessage::CmdPing)),
              ErrorText("unknown message type ForeignMessage"));
  // Nor for an RPC type.
  EXPECT_THAT(FromAppMessage(ForeignMessage(appmessage::CmdGetBlockRequestMessage)),
              ErrorText("unknown message type ForeignMessage"));
}

}  // namespace
}  // namespace infrastructure::network::netadapter::server::grpcserver::protowire
