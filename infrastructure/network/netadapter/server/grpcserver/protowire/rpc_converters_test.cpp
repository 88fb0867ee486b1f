// The RPC half of the envelope conversion: every member both ways, the
// refusal of a result beside an error, the optional and required parts of
// the members, and the texts of missing holders and messages.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "infrastructure/network/netadapter/server/grpcserver/protowire/converters.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/envelope_test_util.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/protowire.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/rpc_fixture.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/rpc_members.h"
#include "messages.pb.h"
#include "rpc.pb.h"
#include "util/testutil/result_matchers.h"

namespace infrastructure::network::netadapter::server::grpcserver::protowire {
namespace {

using ::testing::Not;
using util::testutil::ErrorIs;
using util::testutil::ErrorText;
using util::testutil::IsOk;
namespace fx = testfixture;
using E = ::protowire::OxapadMessage;

// Drives ToAppMessage and FromAppMessage over the RPC members, comparing serialized bytes wherever
// a whole message must survive. The fixture's messages feed the round trip and the fuzz corpus,
// and the rows of kResultCases feed one parameterised test whose envelopes are built by reflection
// from a member name. A separate test holds that table against refusingMembers, so the two lists
// must change together. Null holders and null messages are covered by macros expanded over the
// member list. A conversion consumes its envelope, so bytes or texts needed for a later comparison
// are taken before the call.
std::string nilText(const std::string& what) { return what + ": a required field is nil"; }

// The members whose result is refused beside an error; the fixture sends
// them without one.
const std::set<std::string>& refusingMembers() {
  // Built once, on first use. The entries are the envelope's field names, so they can be compared
  // with fx::memberName and with the member column of kResultCases.
  static const std::set<std::string> s = {
      "getCurrentNetworkResponse",
      "getPeerAddressesResponse",
      "getSelectedTipHashResponse",
      "getMempoolEntryResponse",
      "getConnectedPeerInfoResponse",
      "getBlockResponse",
      "getSubnetworkResponse",
      "getVirtualSelectedParentChainFromBlockResponse",
      "getBlocksResponse",
      "getBlockCountResponse",
      "getBlockDagInfoResponse",
      "getMempoolEntriesResponse",
      "getHeadersResponse",
      "getUtxosByAddressesResponse",
      "getVirtualSelectedParentBlueScoreResponse",
      "getInfoResponse",
      "estimateNetworkHashesPerSecondResponse",
      "getBalanceByAddressResponse",
      "getBalancesByAddressesResponse",
      "getMempoolEntriesByAddressesResponse",
  };
  return s;
}

// Fields that are never sent: the input's verbose data carries nothing, and
// a balance entry's own error is dropped.
bool neverSent(const std::string& path) {
  // Matching on the end of the path covers these fields at whatever depth they occur. The leading
  // dot keeps whole names apart: "x.entries.error" matches, while a response's own "x.error" does
  // not and is still checked.
  return path.ends_with(".inputs.verboseData") || path.ends_with(".entries.error");
}

// Every list of text the RPC schema declares, by full field name.
std::set<std::string> declaredTextLists() {
  std::set<std::string> out;
  // RpcBlock serves only as a handle to reach the schema file that declares it; the loop then
  // visits that file's top-level messages.
  const auto* file = ::protowire::RpcBlock::descriptor()->file();
  for (int i = 0; i < file->message_type_count(); ++i) {
    const auto* d = file->message_type(i);
    for (int j = 0; j < d->field_count(); ++j) {
      const auto* f = d->field(j);
      // Fields of type bytes are left out, as they are a different descriptor type from string.
      // The full names collected here must have the same form as the field names of fx::TextList,
      // because the round trip compares the two sets.
      if (f->is_repeated() && f->type() == google::protobuf::FieldDescriptor::TYPE_STRING) {
        out.insert(std::string(f->full_name()));
      }
    }
  }
  return out;
}

// The round trip also shows that receiving moves each list of text out of
// the envelope instead of copying it: the list arrives whole in the
// application message, and the envelope's list keeps its length with every
// string emptied.
TEST(RPCConversion, EveryMemberRoundTripsFromApplicationMessageToBytesAndBack) {
  std::set<std::string> members;
  std::set<std::string> listsMoved;
  // Each message goes through four stages: application to envelope, envelope to bytes, bytes to a
  // new envelope, and that envelope back to an application message, which is sent once more for
  // comparison.
  for (const auto& [name, message] : fx::allRPCMessages()) {
    SCOPED_TRACE(name);
    auto first = FromAppMessage(*message);
    ASSERT_THAT(first, IsOk());
    const std::string member = fx::memberName(**first);
    // A set, so two fixture messages for the same member count once in the total at the end.
    members.insert(member);

    std::set<std::string> unset;
    fx::collectUnset(**first, "", &unset);
    // Drops the paths that no conversion fills, so what remains is a real gap in the fixture or in
    // a converter.
    std::erase_if(unset, neverSent);
    std::set<std::string> want;
    // A refusing response cannot carry its result and an error together, so its fixture leaves the
    // error out and exactly that path is expected to be unset.
    if (refusingMembers().contains(member)) want.insert(member + ".error");
    if (fx::memberIsFieldless(**first)) want.clear();
    // Equality works in both directions. A field that the fixture forgets or a converter drops
    // appears as an extra path, and a refusing response sent with an error lacks its expected one.
    EXPECT_EQ(unset, want);

    const std::string bytes = (*first)->SerializeAsString();
    E parsed;
    // Parsing into a separate envelope passes the data through its real wire form and leaves
    // `first` untouched.
    ASSERT_TRUE(parsed.ParseFromString(bytes));
    std::vector<fx::TextList> arrived;
    // The texts must be collected before ToAppMessage, which moves them out of `parsed`.
    fx::collectTextLists(parsed, &arrived);
    auto app = ToAppMessage(&parsed);
    ASSERT_THAT(app, IsOk());
    std::vector<fx::TextList> left;
    fx::collectTextLists(parsed, &left);
    // A guard for the loop below, which uses one index for both vectors.
    ASSERT_EQ(left.size(), arrived.size());
    for (size_t i = 0; i < left.size(); ++i) {
      EXPECT_EQ(left[i].field, arrived[i].field);
      // The expected value is a list of the same length with empty strings: three texts on arrival
      // must leave three empty strings behind. A copying converter would leave the texts in place
      // and fail here.
      EXPECT_EQ(left[i].texts, std::vector<std::string>(arrived[i].texts.size())) << left[i].field;
      // A list counts as moved only if it held something, since an empty list looks the same
      // whether it is moved or copied.
      if (!arrived[i].texts.empty()) listsMoved.insert(arrived[i].field);
    }
    EXPECT_EQ((*app)->Command(), message->Command());
    const appmessage::Message& received = **app;
    const appmessage::Message& sent = *message;
    // Named references to the base class let typeid report the dynamic type. This catches a
    // converter that returns another class with the same command.
    EXPECT_EQ(typeid(received), typeid(sent));
    EXPECT_EQ((*app)->MessageNumber(), 0u);
    auto second = FromAppMessage(**app);
    ASSERT_THAT(second, IsOk());
    // Comparing bytes covers the whole message without needing an equality operator on the
    // application types.
    EXPECT_EQ((*second)->SerializeAsString(), bytes);
  }
  // The number of distinct RPC members. Adding a member means changing this total and the one in
  // ANullHolderGivesItsName, and giving the fixture a message for it.
  EXPECT_EQ(members.size(), 87u);
  // Holds only if the fixture fills every text list of the schema at least once, so a new repeated
  // string field fails here until the fixture covers it.
  EXPECT_EQ(listsMoved, declaredTextLists());
}

// A new envelope whose member `member` holds only an error.
E withError(const std::string& member) {
  E e;
  const auto* field = E::descriptor()->FindFieldByName(member);
  // Stops at a misspelled member name with a clear text, before reflection is handed a null field.
  QEL_CHECK(field != nullptr, "no member %s", member);
  // Asking for the mutable message makes the member present, even while none of its own fields is
  // set.
  auto* m = e.GetReflection()->MutableMessage(&e, field);
  auto* error = m->GetReflection()->MutableMessage(m, m->GetDescriptor()->FindFieldByName("error"));
  // The text "boom" is what later tests look for in the converted error.
  error->GetReflection()->SetString(error, error->GetDescriptor()->FindFieldByName("message"),
                                    "boom");
  return e;
}

// Removes the error field itself instead of emptying its text, because an error with an empty
// message would still be present. The envelope must already hold `member`, as MutableMessage would
// otherwise create it.
void clearError(E& e, const std::string& member) {
  auto* m = e.GetReflection()->MutableMessage(&e, E::descriptor()->FindFieldByName(member));
  m->GetReflection()->ClearField(m, m->GetDescriptor()->FindFieldByName("error"));
}

// One row sets one kind of result on one response member. A member has several rows when several
// fields decide whether a result is there, and its rows may differ in whether the result is
// refused.
struct ResultCase {
  const char* name;
  const char* member;
  std::function<void(E&)> result;  // a minimal result that converts alone
  std::string refusal;             // empty: the result is accepted beside the error
};

// GoogleTest finds this by argument lookup and prints the row's name; without it a failure would
// show the raw bytes of the struct.
void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.name; }

class ResultBesideError : public ::testing::TestWithParam<ResultCase> {};

// Takes the message name in full and does not add "Message" itself, because one response is
// refused under a name without it.
std::string refusal(const char* type) {
  return std::string(type) + " contains both an error and a response";
}

// Rows with a refusal show which fields count as a result beside an error. Rows with an empty
// refusal on a refusing member, such as BlockHashesOnly, show fields that do not count, so
// widening a converter's test breaks them.
const ResultCase kResultCases[] = {
    {"CurrentNetwork", "getCurrentNetworkResponse",
     [](E& e) { e.mutable_getcurrentnetworkresponse()->set_currentnetwork("qel-mainnet"); },
     refusal("GetCurrentNetworkResponseMessage")},
    {"PeerAddresses", "getPeerAddressesResponse",
     [](E& e) { e.mutable_getpeeraddressesresponse()->add_addresses(); },
     refusal("GetPeerAddressesResponseMessage")},
    {"OneBannedAddress", "getPeerAddressesResponse",
     [](E& e) { e.mutable_getpeeraddressesresponse()->add_bannedaddresses(); },
     refusal("GetPeerAddressesResponseMessage")},
    {"SelectedTipHash", "getSelectedTipHashResponse",
     [](E& e) { e.mutable_getselectedtiphashresponse()->set_selectedtiphash("ab"); },
     refusal("GetSelectedTipHashResponseMessage")},
    {"MempoolEntry", "getMempoolEntryResponse",
     [](E& e) { e.mutable_getmempoolentryresponse()->mutable_entry()->mutable_transaction(); },
     refusal("GetMempoolEntryResponseMessage")},
    {"ConnectedPeerInfo", "getConnectedPeerInfoResponse",
     [](E& e) { e.mutable_getconnectedpeerinforesponse()->add_infos(); },
     refusal("GetConnectedPeerInfoResponseMessage")},
    {"Block", "getBlockResponse",
     [](E& e) { e.mutable_getblockresponse()->mutable_block()->mutable_header(); },
     refusal("GetBlockResponseMessage")},
    {"GasLimit", "getSubnetworkResponse",
     [](E& e) { e.mutable_getsubnetworkresponse()->set_gaslimit(1); },
     refusal("GetSubnetworkResponseMessage")},
    {"AddedChainBlocks", "getVirtualSelectedParentChainFromBlockResponse",
     [](E& e) {
       e.mutable_getvirtualselectedparentchainfromblockresponse()->add_addedchainblockhashes("a");
     },
     refusal("GetVirtualSelectedParentChainFromBlockResponseMessage")},
    {"RemovedChainBlocks", "getVirtualSelectedParentChainFromBlockResponse",
     [](E& e) {
       // The added hash is an empty string: the number of elements decides whether there is a
       // result, not their text.
       e.mutable_getvirtualselectedparentchainfromblockresponse()->add_removedchainblockhashes("");
     },
     refusal("GetVirtualSelectedParentChainFromBlockResponseMessage")},
    {"ChainAcceptedIDsOnly", "getVirtualSelectedParentChainFromBlockResponse",
     [](E& e) {
       // Accepted transaction ids without added or removed hashes do not count as a result, so
       // they pass beside an error.
       e.mutable_getvirtualselectedparentchainfromblockresponse()
           ->add_acceptedtransactionids()
           ->set_acceptingblockhash("a");
     },
     ""},
    {"Blocks", "getBlocksResponse",
     [](E& e) { e.mutable_getblocksresponse()->add_blocks()->mutable_header(); },
     refusal("GetBlocksResponseMessage")},
    {"BlockHashesOnly", "getBlocksResponse",
     [](E& e) { e.mutable_getblocksresponse()->add_blockhashes("a"); }, ""},
    {"BlockCount", "getBlockCountResponse",
     [](E& e) { e.mutable_getblockcountresponse()->set_blockcount(1); },
     refusal("GetBlockCountResponseMessage")},
    {"HeaderCount", "getBlockCountResponse",
     [](E& e) { e.mutable_getblockcountresponse()->set_headercount(1); },
     refusal("GetBlockCountResponseMessage")},
    {"DagNetworkName", "getBlockDagInfoResponse",
     [](E& e) { e.mutable_getblockdaginforesponse()->set_networkname("n"); },
     refusal("GetBlockDagInfoResponseMessage")},
    {"DagBlockCount", "getBlockDagInfoResponse",
     [](E& e) { e.mutable_getblockdaginforesponse()->set_blockcount(1); },
     refusal("GetBlockDagInfoResponseMessage")},
    {"DagHeaderCount", "getBlockDagInfoResponse",
     [](E& e) { e.mutable_getblockdaginforesponse()->set_headercount(1); },
     refusal("GetBlockDagInfoResponseMessage")},
    {"DagTipHashes", "getBlockDagInfoResponse",
     [](E& e) { e.mutable_getblockdaginforesponse()->add_tiphashes("a"); },
     refusal("GetBlockDagInfoResponseMessage")},
    {"DagVirtualParentHashes", "getBlockDagInfoResponse",
     [](E& e) { e.mutable_getblockdaginforesponse()->add_virtualparenthashes("a"); },
     refusal("GetBlockDagInfoResponseMessage")},
    {"DagDifficulty", "getBlockDagInfoResponse",
     [](E& e) { e.mutable_getblockdaginforesponse()->set_difficulty(0.5); },
     refusal("GetBlockDagInfoResponseMessage")},
    {"DagDifficultyNaN", "getBlockDagInfoResponse",
     [](E& e) {
       // NaN is unequal to zero, so it must count as a difficulty that was set. A test written as
       // "greater than zero" would let it through.
       e.mutable_getblockdaginforesponse()->set_difficulty(
           std::numeric_limits<double>::quiet_NaN());
     },
     refusal("GetBlockDagInfoResponseMessage")},
    {"DagPastMedianTime", "getBlockDagInfoResponse",
     [](E& e) { e.mutable_getblockdaginforesponse()->set_pastmediantime(-1); },
     refusal("GetBlockDagInfoResponseMessage")},
    {"DagPruningPointHash", "getBlockDagInfoResponse",
     [](E& e) { e.mutable_getblockdaginforesponse()->set_pruningpointhash("a"); },
     refusal("GetBlockDagInfoResponseMessage")},
    {"DagVirtualDaaScoreOnly", "getBlockDagInfoResponse",
     [](E& e) { e.mutable_getblockdaginforesponse()->set_virtualdaascore(9); }, ""},
    {"MempoolEntries", "getMempoolEntriesResponse",
     [](E& e) { e.mutable_getmempoolentriesresponse()->add_entries()->mutable_transaction(); },
     refusal("GetMempoolEntriesResponseMessage")},
    {"Headers", "getHeadersResponse", [](E& e) { e.mutable_getheadersresponse()->add_headers(""); },
     refusal("GetHeadersResponseMessage")},
    {"UtxosByAddresses", "getUtxosByAddressesResponse",
     [](E& e) { e.mutable_getutxosbyaddressesresponse()->add_entries()->mutable_outpoint(); },
     refusal("GetUtxosByAddressesResponseMessage")},
    {"BlueScore", "getVirtualSelectedParentBlueScoreResponse",
     [](E& e) { e.mutable_getvirtualselectedparentbluescoreresponse()->set_bluescore(1); },
     refusal("GetVirtualSelectedParentBlueScoreResponseMessage")},
    {"InfoPeerID", "getInfoResponse", [](E& e) { e.mutable_getinforesponse()->set_p2pid("a"); },
     refusal("GetInfoResponseMessage")},
    {"InfoWithoutPeerID", "getInfoResponse",
     [](E& e) {
       // These fields are filled together to show that without the peer id they do not count as a
       // result.
       auto* m = e.mutable_getinforesponse();
       m->set_mempoolsize(5);
       m->set_serverversion("0.1.0");
       m->set_isutxoindexed(true);
       m->set_issynced(true);
     },
     ""},
    {"NetworkHashesPerSecond", "estimateNetworkHashesPerSecondResponse",
     [](E& e) {
       e.mutable_estimatenetworkhashespersecondresponse()->set_networkhashespersecond(1);
     },
     refusal("EstimateNetworkHashesPerSecondResponseMessage")},
    // This refusal has never carried "Message".
    {"Balance", "getBalanceByAddressResponse",
     [](E& e) { e.mutable_getbalancebyaddressresponse()->set_balance(1); },
     refusal("GetBalanceByAddressResponse")},
    {"BalancesByAddresses", "getBalancesByAddressesResponse",
     [](E& e) { e.mutable_getbalancesbyaddressesresponse()->add_entries(); },
     refusal("GetBalancesByAddressesResponseMessage")},
    {"MempoolEntriesByAddresses", "getMempoolEntriesByAddressesResponse",
     [](E& e) { e.mutable_getmempoolentriesbyaddressesresponse()->add_entries(); },
     refusal("GetMempoolEntriesByAddressesResponseMessage")},
    // The four that take a result beside an error.
    {"SubmitBlockRejectReason", "submitBlockResponse",
     [](E& e) {
       e.mutable_submitblockresponse()->set_rejectreason(
           ::protowire::SubmitBlockResponseMessage_RejectReason_BLOCK_INVALID);
     },
     ""},
    {"BlockTemplate", "getBlockTemplateResponse",
     [](E& e) {
       // The header is needed because a block that is present without one fails to convert, error
       // or not.
       e.mutable_getblocktemplateresponse()->mutable_block()->mutable_header()->set_version(1);
       e.mutable_getblocktemplateresponse()->set_issynced(true);
     },
     ""},
    {"SubmittedTransactionID", "submitTransactionResponse",
     [](E& e) { e.mutable_submittransactionresponse()->set_transactionid("ab"); }, ""},
    {"CoinSupply", "getCoinSupplyResponse",
     [](E& e) {
       e.mutable_getcoinsupplyresponse()->set_maxteph(1);
       e.mutable_getcoinsupplyresponse()->set_circulatingteph(1);
     },
     ""},
};

// Takes one envelope through three states: the error alone, the error with the result, and the
// result alone. Each state must convert by itself for the refusal in the middle to be blamed on
// the combination.
TEST_P(ResultBesideError, IsRefusedOrKeptByItsOwnTest) {
  const auto& c = GetParam();
  // The error alone converts and is kept.
  // The bytes are taken before each conversion, which consumes the envelope.
  E e = withError(c.member);
  const std::string errorAlone = e.SerializeAsString();
  auto alone = ToAppMessage(&e);
  ASSERT_THAT(alone, IsOk());
  auto sent = FromAppMessage(**alone);
  ASSERT_THAT(sent, IsOk());
  EXPECT_EQ((*sent)->SerializeAsString(), errorAlone);

  // Added after the first conversion, so the texts of the result are still whole when the bytes
  // are taken on the next line.
  c.result(e);
  const std::string withBoth = e.SerializeAsString();
  auto both = ToAppMessage(&e);
  if (c.refusal.empty()) {
    ASSERT_THAT(both, IsOk());
    auto again = FromAppMessage(**both);
    ASSERT_THAT(again, IsOk());
    // Equal bytes show that neither the error nor the result was dropped on the way.
    EXPECT_EQ((*again)->SerializeAsString(), withBoth);
  } else {
    EXPECT_THAT(both, ErrorText(c.refusal));
    // A refusal is not a missing value, so it must not wrap the sentinel that callers use to
    // recognise one.
    EXPECT_THAT(both, Not(ErrorIs(ErrorNil())));
  }

  // The result alone converts.
  clearError(e, c.member);
  // Only success is checked here. The conversion before may have emptied texts of the result, so
  // its content is no longer a fair comparison.
  EXPECT_THAT(ToAppMessage(&e), IsOk());
}

// The last argument names each test after its row, so row names must be unique and use characters
// that GoogleTest accepts in a test name.
INSTANTIATE_TEST_SUITE_P(RPCConversion, ResultBesideError, ::testing::ValuesIn(kResultCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(RPCConversion, TwentyResponsesRefuseAndFourAcceptAResultBesideAnError) {
  std::set<std::string> refusing;
  std::set<std::string> accepting;
  for (const auto& c : kResultCases) {
    (c.refusal.empty() ? accepting : refusing).insert(c.member);
  }
  // Every refusing member needs at least one row with a refusal, and a refusing row for a member
  // outside the set fails as well.
  EXPECT_EQ(refusing, refusingMembers());
  // A member with rows of both kinds is in both sets: getBlocksResponse is refused for Blocks but
  // accepted for BlockHashesOnly. Taking out the refusing members leaves those that accept a
  // result in all their rows.
  for (const auto& m : refusing) accepting.erase(m);
  EXPECT_EQ(accepting,
            (std::set<std::string>{"submitBlockResponse", "getBlockTemplateResponse",
                                   "submitTransactionResponse", "getCoinSupplyResponse"}));
}

// Gives null both for a failed conversion and for a message of another type, so a single ASSERT_NE
// covers the two. The returned pointer shares ownership, which lets callers pass a temporary
// Result.
template <typename T>
std::shared_ptr<T> as(const Result<appmessage::MessagePtr>& r) {
  return r.has_value() ? std::dynamic_pointer_cast<T>(*r) : nullptr;
}

TEST(RPCConversion, GetBlockResponseNeedsItsBlockOnlyWithoutAnError) {
  E e;
  // Creates the response with no field set, so there is neither a block nor an error to explain
  // its absence.
  e.mutable_getblockresponse();
  auto neither = ToAppMessage(&e);
  EXPECT_THAT(neither, ErrorText(nilText("RpcBlock is nil")));
  EXPECT_THAT(neither, ErrorIs(ErrorNil()));

  e = withError("getBlockResponse");
  auto failed = as<appmessage::GetBlockResponseMessage>(ToAppMessage(&e));
  ASSERT_NE(failed, nullptr);
  // With an error present the missing block is no failure; it arrives as an empty optional.
  EXPECT_FALSE(failed->Block.has_value());
  ASSERT_TRUE(failed->Error.has_value());
  EXPECT_EQ(failed->Error->Message, "boom");
}

TEST(RPCConversion, MempoolEntryIsOptionalButNotItsBadValues) {
  // An entry that lacks its transaction counts as no entry, beside an error
  // or not.
  E e = withError("getMempoolEntryResponse");
  // Setting the fee makes the entry present while its transaction stays unset, which is the case
  // under test.
  e.mutable_getmempoolentryresponse()->mutable_entry()->set_fee(5);
  auto withErr = as<appmessage::GetMempoolEntryResponseMessage>(ToAppMessage(&e));
  ASSERT_NE(withErr, nullptr);
  EXPECT_FALSE(withErr->Entry.has_value());
  ASSERT_TRUE(withErr->Error.has_value());
  EXPECT_EQ(withErr->Error->Message, "boom");

  clearError(e, "getMempoolEntryResponse");
  auto noErr = as<appmessage::GetMempoolEntryResponseMessage>(ToAppMessage(&e));
  ASSERT_NE(noErr, nullptr);
  // Dropping the incomplete entry is not an error even when the response now has nothing else in
  // it.
  EXPECT_FALSE(noErr->Entry.has_value());

  // A present entry with a value out of range fails the response.
  e.mutable_getmempoolentryresponse()->mutable_entry()->mutable_transaction()->set_version(70000);
  // Setting the version also created the transaction, so the entry is no longer treated as absent.
  // Its 70000 is past 65535, and that failure must reach the caller.
  EXPECT_THAT(ToAppMessage(&e), ErrorText("Invalid RPC transaction version - bigger then uint16"));
}

TEST(RPCConversion, PresentBlocksAreConvertedAndTheirErrorsReturned) {
  E e;
  // 65536 is the smallest version that does not fit in 16 bits.
  e.mutable_getblocktemplateresponse()->mutable_block()->mutable_header()->set_version(65536);
  EXPECT_THAT(ToAppMessage(&e), ErrorText("Invalid block header version - bigger then uint16"));
  // The block stays present without its header, which fails. Removing the block altogether, as
  // done next, is accepted, so only the absence of the block itself is optional.
  e.mutable_getblocktemplateresponse()->mutable_block()->clear_header();
  EXPECT_THAT(ToAppMessage(&e), ErrorText(nilText("RpcBlockHeader is nil")));
  e.mutable_getblocktemplateresponse()->clear_block();
  auto none = as<appmessage::GetBlockTemplateResponseMessage>(ToAppMessage(&e));
  ASSERT_NE(none, nullptr);
  EXPECT_FALSE(none->Block.has_value());

  struct Case {
    const char* name;
    std::function<void(E&)> make;
    std::string text;
  };
  // In these messages the block or transaction is not optional: leaving it out fails instead of
  // giving an empty value.
  const Case required[] = {
      {"submitted block", [](E& m) { m.mutable_submitblockrequest()->set_allownondaablocks(true); },
       nilText("RpcBlock is nil")},
      {"submitted transaction",
       [](E& m) { m.mutable_submittransactionrequest()->set_alloworphan(true); },
       nilText("RpcTransaction is nil")},
      {"added block", [](E& m) { m.mutable_blockaddednotification(); }, nilText("RpcBlock is nil")},
      {"block of the blocks", [](E& m) { m.mutable_getblocksresponse()->add_blocks(); },
       nilText("RpcBlockHeader is nil")},
      {"second block of the blocks",
       [](E& m) {
         // The first block converts, so the expected text can come only from the second. One bad
         // element fails the whole response.
         m.mutable_getblocksresponse()->add_blocks()->mutable_header();
         m.mutable_getblocksresponse()->add_blocks()->mutable_header()->set_version(65536);
       },
       "Invalid block header version - bigger then uint16"},
  };
  for (const auto& c : required) {
    SCOPED_TRACE(c.name);
    E m;
    c.make(m);
    EXPECT_THAT(ToAppMessage(&m), ErrorText(c.text));
  }
}

TEST(RPCConversion, AddedUTXOsNeedTheirEntryRemovedOnesDoNot) {
  // Builds an entry that is complete except for the UTXO entry, so that nothing else can cause the
  // failures expected below.
  auto entry = [](::protowire::UtxosByAddressesEntry* w, bool withUTXOEntry) {
    w->set_address("qel:a");
    w->mutable_outpoint()->set_transactionid("ab");
    if (withUTXOEntry) w->mutable_utxoentry()->mutable_scriptpublickey()->set_scriptpublickey("51");
  };
  E e;
  // `n` points into `e` and is used to edit it between conversions, so `e` must not be reassigned
  // in this test.
  auto* n = e.mutable_utxoschangednotification();
  entry(n->add_added(), true);
  entry(n->add_removed(), false);
  entry(n->add_removed(), false);
  auto ok = as<appmessage::UTXOsChangedNotificationMessage>(ToAppMessage(&e));
  ASSERT_NE(ok, nullptr);
  ASSERT_EQ(ok->Removed.size(), 2u);
  // The second removed entry is checked to show that leaving out the UTXO entry is accepted beyond
  // the first element.
  EXPECT_FALSE(ok->Removed[1].UTXOEntry.has_value());
  EXPECT_TRUE(ok->Added[0].UTXOEntry.has_value());

  // An entry without its script counts as no entry, so it fails too.
  n->mutable_added(0)->mutable_utxoentry()->clear_scriptpublickey();
  auto noScript = ToAppMessage(&e);
  EXPECT_THAT(noScript, ErrorText(nilText("UTXOEntry is nil in UTXOsByAddressesEntry.Added")));
  EXPECT_THAT(noScript, ErrorIs(ErrorNil()));
  n->mutable_added(0)->clear_utxoentry();
  EXPECT_THAT(ToAppMessage(&e),
              ErrorText(nilText("UTXOEntry is nil in UTXOsByAddressesEntry.Added")));

  // The first bad element wins.
  n->mutable_added(0)->mutable_utxoentry()->mutable_scriptpublickey()->set_version(70000);
  // This second added entry lacks its UTXO entry and would fail with the nil text. Getting the
  // version error instead shows that element 0 is reported first.
  entry(n->add_added(), false);
  EXPECT_THAT(ToAppMessage(&e),
              ErrorText("Invalid RPC script public key version - bigger than uint16"));
}

TEST(RPCConversion, RejectReasonKeepsTheLowEightBits) {
  // Pairs of the number on the wire and the value kept. 258 is 256 + 2 and keeps 2; -1 has all its
  // bits set and keeps 255.
  const std::pair<int, std::uint8_t> cases[] = {{0, 0},   {1, 1},     {2, 2},
                                                {258, 2}, {255, 255}, {-1, 255}};
  for (const auto& [wire, want] : cases) {
    SCOPED_TRACE(wire);
    E e;
    e.mutable_submitblockresponse()->set_rejectreason(
        static_cast<::protowire::SubmitBlockResponseMessage_RejectReason>(wire));
    // Goes through bytes because an unknown enum number must also survive parsing; proto3 enums
    // are open and keep it.
    E parsed;
    ASSERT_TRUE(parsed.ParseFromString(e.SerializeAsString()));
    auto m = as<appmessage::SubmitBlockResponseMessage>(ToAppMessage(&parsed));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->RejectReason.Value(), want);
    auto sent = FromAppMessage(*m);
    ASSERT_THAT(sent, IsOk());
    // The narrowed value is what goes out again, so a reason received as 258 is sent on as 2.
    EXPECT_EQ(static_cast<int>((*sent)->submitblockresponse().rejectreason()), want);
  }
}

TEST(RPCConversion, StopNotifyingPruningPointUTXOSetOverrideResponseBothWays) {
  auto m = appmessage::NewStopNotifyingPruningPointUTXOSetOverrideResponseMessage();
  auto none = FromAppMessage(*m);
  ASSERT_THAT(none, IsOk());
  ASSERT_TRUE((*none)->has_stopnotifyingpruningpointutxosetoverrideresponse());
  // A message without an error must leave the field unset, since a present but empty error would
  // read as a failure at the other end.
  EXPECT_FALSE((*none)->stopnotifyingpruningpointutxosetoverrideresponse().has_error());
  // Protobuf identifies a field on the wire by its number, so this pins the number: changing it
  // would break peers that know the old one, although the round trip here would still pass.
  EXPECT_EQ(E::descriptor()->FindFieldByName(fx::memberName(**none))->number(), 1071);

  m->Error = appmessage::RPCError{"not subscribed"};
  auto sent = FromAppMessage(*m);
  ASSERT_THAT(sent, IsOk());
  EXPECT_EQ((*sent)->stopnotifyingpruningpointutxosetoverrideresponse().error().message(),
            "not subscribed");
  // Converts the envelope just sent. Its error text is checked before this call because the
  // conversion consumes the envelope.
  auto back = as<appmessage::StopNotifyingPruningPointUTXOSetOverrideResponseMessage>(
      ToAppMessage(sent->get()));
  ASSERT_NE(back, nullptr);
  ASSERT_TRUE(back->Error.has_value());
  EXPECT_EQ(back->Error->Message, "not subscribed");
}

TEST(RPCConversion, CurrentNetworkResponse) {
  E e;
  e.mutable_getcurrentnetworkresponse()->set_currentnetwork("qel-testnet");
  auto m = as<appmessage::GetCurrentNetworkResponseMessage>(ToAppMessage(&e));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->CurrentNetwork, "qel-testnet");
  EXPECT_FALSE(m->Error.has_value());
  // The converter is called directly with null, since an envelope would not give it a null
  // message.
  auto null = toAppGetCurrentNetworkResponseMessage(nullptr);
  EXPECT_THAT(null, ErrorText(nilText("GetCurrentNetworkResponseMessage is nil")));
  EXPECT_THAT(null, ErrorIs(ErrorNil()));
}

// Decoded envelopes never hold a null member, so these texts are reachable
// only by a direct call; each is still the required-field error.
TEST(RPCConversion, ANullHolderGivesItsName) {
  // Members whose text departs from the usual "OxapadMessage_<member> is nil". The key is the
  // member name as written in the member list.
  const std::map<std::string, std::string> other = {
      {"GetBalanceByAddressResponse", "GetBalanceByAddressResponse is nil"},
      {"SubmitBlockRequest", "SubmitBlockRequestMessage is nil"},
      {"GetUtxosByAddressesResponse", "GetUtxosByAddressesResponseMessage is nil"},
      {"NotifyUtxosChangedResponse", "NotifyUtxosChangedResponseMessage is nil"},
  };
  size_t count = 0;
// Expanded once per member. The body uses `count` and `other` from the enclosing test, and #cap
// turns the member name into the text for the trace, the lookup and the expected error.
#define QEL_NULL_RPC_HOLDER(cap, lower, Wire, App)                                                \
  {                                                                                               \
    SCOPED_TRACE(#cap);                                                                           \
    ++count;                                                                                      \
    auto r = OxapadMessage_##cap::toAppMessage(nullptr);                                          \
    const auto it = other.find(#cap);                                                             \
    EXPECT_THAT(                                                                                  \
        r, ErrorText(nilText(it != other.end() ? it->second : "OxapadMessage_" #cap " is nil"))); \
    EXPECT_THAT(r, ErrorIs(ErrorNil()));                                                          \
  }
  // Covers the whole member list, so a new member is tested without an edit here, but the count
  // below must then be raised.
  QEL_RPC_MEMBERS(QEL_NULL_RPC_HOLDER)
#undef QEL_NULL_RPC_HOLDER
  EXPECT_EQ(count, 87u);
}

TEST(RPCConversion, ANullMessageGivesItsWireType) {
  // Turns the list of fieldless messages into a set of names, so the macro below can look up a
  // type at run time.
  const std::set<std::string> fieldless = {
#define QEL_NAME(type) #type,
      QEL_FIELDLESS_RPC_MESSAGES(QEL_NAME)
#undef QEL_NAME
  };
  // Here the expected name has no "Message" at its end, unlike the wire type that the other texts
  // use.
  const std::map<std::string, std::string> other = {
      {"GetBalanceByAddressRequestMessage", "GetBalanceByAddressRequest is nil"},
      {"GetBalanceByAddressResponseMessage", "GetBalanceByAddressResponse is nil"},
  };
// A fieldless message has nothing to read, so its converter accepts null.
// NewBlockTemplateNotificationMessage is the exception: it is in the fieldless list but must still
// report the missing message, wrapping ErrorNil().
#define QEL_NULL_RPC_MESSAGE(cap, lower, Wire, App)                                               \
  {                                                                                               \
    SCOPED_TRACE(#App);                                                                           \
    auto r = toApp##App(nullptr);                                                                 \
    if (fieldless.contains(#App) && std::string(#App) != "NewBlockTemplateNotificationMessage") { \
      EXPECT_THAT(r, IsOk());                                                                     \
    } else {                                                                                      \
      const auto it = other.find(#App);                                                           \
      EXPECT_THAT(r, ErrorText(nilText(it != other.end() ? it->second : #Wire " is nil")));       \
      EXPECT_THAT(r, ErrorIs(ErrorNil()));                                                        \
    }                                                                                             \
  }
  QEL_RPC_MEMBERS(QEL_NULL_RPC_MESSAGE)
#undef QEL_NULL_RPC_MESSAGE
}

// The fuzz target's seed corpus holds every fixture envelope. Set
// QEL_WRITE_ENVELOPE_CORPUS=1 to rewrite it after changing the fixture.
TEST(EnvelopeConversion, FuzzCorpusHoldsEveryRPCMember) {
  const std::filesystem::path dir = QEL_ENVELOPE_CORPUS;
  // The variable only has to exist; its value is not looked at, so setting it to 0 also rewrites
  // the files.
  const bool write = std::getenv("QEL_WRITE_ENVELOPE_CORPUS") != nullptr;
  for (const auto& [name, message] : fx::allRPCMessages()) {
    SCOPED_TRACE(name);
    auto e = FromAppMessage(*message);
    ASSERT_THAT(e, IsOk());
    const std::string bytes = (*e)->SerializeAsString();
    // The file name comes from the fixture's name for the message, so renaming a fixture entry
    // calls for a new corpus file. Files left over from an old name are not noticed here.
    const auto path = dir / ("rpc_" + name);
    if (write) {
      std::filesystem::create_directories(dir);
      // The temporary stream closes at the end of the statement, so the bytes are on disk before
      // the read below. Binary mode keeps newline bytes inside the message unchanged.
      std::ofstream(path, std::ios::binary) << bytes;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << path;
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string stored((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    // Also runs after a rewrite, so a failed write does not pass unnoticed. In a normal run, a
    // fixture change that alters the bytes fails here until the corpus is rewritten.
    EXPECT_EQ(stored, bytes);
  }
}

}  // namespace
}  // namespace infrastructure::network::netadapter::server::grpcserver::protowire
