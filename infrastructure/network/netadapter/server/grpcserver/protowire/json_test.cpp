// The proto3 JSON mapping is the control client's input and output, so the
// keys a user types and reads are the declared field names, 64-bit integers
// are quoted decimals and the reject reason reads by name.

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "messages.pb.h"
#include "p2p.pb.h"
#include "rpc.pb.h"

namespace infrastructure::network::netadapter::server::grpcserver::protowire {
namespace {

namespace gpb = ::google::protobuf;

// Uses the printer's default options, so the text is compact and can be compared whole. A failure
// is recorded with EXPECT because ASSERT cannot be used in a function that returns a value; the
// caller then compares whatever text was written.
std::string ToJson(const gpb::Message& message) {
  std::string json;
  const auto status = gpb::util::MessageToJsonString(message, &json);
  EXPECT_TRUE(status.ok()) << status.ToString();
  return json;
}

TEST(ProtowireJsonTest, KeysAreTheDeclaredNames) {
  // One envelope and its exact JSON: `set` fills an empty envelope, and `json` is both the
  // expected output and the input of the way back.
  struct Case {
    std::string name;
    std::function<void(::protowire::OxapadMessage&)> set;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"capital Addr",
       [](auto& e) {
         e.mutable_getpeeraddressesresponse()->add_addresses()->set_addr("10.0.0.1:17111");
       },
       R"({"getPeerAddressesResponse":{"addresses":[{"Addr":"10.0.0.1:17111"}]}})"},
      {"capital member", [](auto& e) { e.mutable_doneheaders(); }, R"({"DoneHeaders":{}})"},
      {"empty request", [](auto& e) { e.mutable_getinforequest(); }, R"({"getInfoRequest":{}})"},
      {"p2pId",
       [](auto& e) {
         auto* info = e.mutable_getinforesponse();
         info->set_p2pid("00112233445566778899aabbccddeeff");
         // A 64-bit count, so even this small value is printed as "3" in quotes, while the boolean
         // after it stays bare.
         info->set_mempoolsize(3);
         info->set_isutxoindexed(true);
       },
       R"({"getInfoResponse":{"p2pId":"00112233445566778899aabbccddeeff","mempoolSize":"3",)"
       R"("isUtxoIndexed":true}})"},
      {"maxTeph quoted",
       [](auto& e) {
         auto* supply = e.mutable_getcoinsupplyresponse();
         // 10^17 lies above 2^53, past which a double no longer holds every integer; the quotes
         // keep such amounts exact for readers that parse numbers as doubles.
         supply->set_maxteph(100000000000000000ULL);
         supply->set_circulatingteph(5);
       },
       R"({"getCoinSupplyResponse":{"maxTeph":"100000000000000000","circulatingTeph":"5"}})"},
      {"reject reason by name",
       [](auto& e) {
         auto* response = e.mutable_submitblockresponse();
         response->set_rejectreason(::protowire::SubmitBlockResponseMessage::BLOCK_INVALID);
         response->mutable_error()->set_message("block is invalid");
       },
       R"({"submitBlockResponse":{"rejectReason":"BLOCK_INVALID",)"
       R"("error":{"message":"block is invalid"}}})"},
      {"P2P bytes as base64",
       [](auto& e) { e.mutable_invrelayblock()->mutable_hash()->set_bytes("\x01\x02\x03"); },
       R"({"invRelayBlock":{"hash":{"bytes":"AQID"}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::protowire::OxapadMessage envelope;
    c.set(envelope);
    EXPECT_EQ(ToJson(envelope), c.json);

    ::protowire::OxapadMessage back;
    const auto status = gpb::util::JsonStringToMessage(c.json, &back);
    ASSERT_TRUE(status.ok()) << status.ToString();
    // Compares the wire bytes, so a key that was read into a different field, or dropped, shows
    // even though the parse succeeded.
    EXPECT_EQ(back.SerializeAsString(), envelope.SerializeAsString());
  }
}

// Both spellings must give the same enum value, which also ties the number 1 to BLOCK_INVALID.
TEST(ProtowireJsonTest, RejectReasonReadsByNameOrNumber) {
  for (const std::string& json :
       {std::string(R"({"rejectReason":"BLOCK_INVALID"})"), std::string(R"({"rejectReason":1})")}) {
    ::protowire::SubmitBlockResponseMessage response;
    ASSERT_TRUE(gpb::util::JsonStringToMessage(json, &response).ok()) << json;
    EXPECT_EQ(response.rejectreason(), ::protowire::SubmitBlockResponseMessage::BLOCK_INVALID);
  }
}

TEST(ProtowireJsonTest, MalformedJsonIsRefused) {
  // In order: text cut off before its value, a key in the wrong case, a negative number for an
  // unsigned field, an unknown enum name, and two members of the payload oneof at once.
  const std::vector<std::string> cases = {
      R"({"getInfoRequest":)",
      R"({"getinforequest":{}})",
      R"({"getCoinSupplyResponse":{"maxTeph":"-1"}})",
      R"({"submitBlockResponse":{"rejectReason":"NO_SUCH_REASON"}})",
      R"({"getInfoRequest":{},"DoneHeaders":{}})",
  };
  for (const std::string& json : cases) {
    ::protowire::OxapadMessage envelope;
    const auto status = gpb::util::JsonStringToMessage(json, &envelope);
    EXPECT_FALSE(status.ok()) << json;
    // The code is checked too, so that a failure of another kind does not pass for a refusal of
    // the input.
    EXPECT_EQ(status.code(), gpb::util::StatusCode::kInvalidArgument) << json;
  }
}

}  // namespace
}  // namespace infrastructure::network::netadapter::server::grpcserver::protowire
