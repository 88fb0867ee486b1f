// The JSON form the RPC clients write and read back.

#include "infrastructure/network/rpcclient/grpcclient/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "messages.pb.h"
#include "util/testutil/result_matchers.h"

namespace infrastructure::network::rpcclient::grpcclient {
namespace {

using util::testutil::ErrorText;
using util::testutil::HasValue;
using util::testutil::IsOk;
using Envelope = ::protowire::OxapadMessage;

// Each case is checked in both directions: the message must print as exactly this text, and the
// text must read back as the same message. The largest 64-bit value is used because a JSON number
// held as a double would lose its last digits.
TEST(RPCJSONTest, EveryFieldIsWrittenUnsetMessagesAsNull) {
  struct Case {
    std::string name;
    std::function<void(Envelope&)> set;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"empty request", [](Envelope& e) { e.mutable_getinforequest(); },
       R"({"getInfoRequest":{}})"},
      {"error set, 64-bit quoted",
       [](Envelope& e) {
         auto* r = e.mutable_getblockcountresponse();
         r->set_blockcount(18446744073709551615ULL);
         r->mutable_error()->set_message("boom");
       },
       R"({"getBlockCountResponse":{"blockCount":"18446744073709551615","headerCount":"0",)"
       R"("error":{"message":"boom"}}})"},
      {"unset nested message inside a list",
       [](Envelope& e) {
         auto* entry = e.mutable_getutxosbyaddressesresponse()->add_entries();
         entry->set_address("a");
       },
       R"({"getUtxosByAddressesResponse":{"entries":[{"address":"a","outpoint":null,)"
       R"("utxoEntry":null}],"error":null}})"},
      {"an empty envelope has no member", [](Envelope&) {}, R"({})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Envelope e;
    c.set(e);
    EXPECT_THAT(MessageToJSON(e, 0), HasValue(c.json));
    // The written form, nulls included, reads back to the same message.
    Envelope back;
    ASSERT_THAT(JSONToMessage(c.json, &back), IsOk());
    // Comparing serialised bytes also catches presence: a null read back as an empty message,
    // instead of an unset one, would add bytes.
    EXPECT_EQ(back.SerializeAsString(), e.SerializeAsString());
  }
}

// A sorted JSON object would put startHash before windowSize, so this fails if the tree between
// printing and dumping stops keeping insertion order.
TEST(RPCJSONTest, IndentedFormKeepsTheFieldOrder) {
  Envelope e;
  e.mutable_estimatenetworkhashespersecondrequest()->set_windowsize(5);
  e.mutable_estimatenetworkhashespersecondrequest()->set_starthash("ab");
  EXPECT_THAT(MessageToJSON(e, 4), HasValue("{\n"
                                            "    \"estimateNetworkHashesPerSecondRequest\": {\n"
                                            "        \"windowSize\": 5,\n"
                                            "        \"startHash\": \"ab\"\n"
                                            "    }\n"
                                            "}"));
}

// Covers two kinds of failure: well-formed JSON with an undeclared field, and JSON that breaks
// off.
TEST(RPCJSONTest, ReadingRefusesWhatTheSchemaLacks) {
  Envelope e;
  EXPECT_THAT(JSONToMessage(R"({"getInfoRequest":{"x":1}})", &e),
              ErrorText(testing::HasSubstr("x")));
  // The wording belongs to the protobuf library, so the test asks only for some text.
  EXPECT_THAT(JSONToMessage("{", &e), ErrorText(testing::Not(testing::IsEmpty())));
}

}  // namespace
}  // namespace infrastructure::network::rpcclient::grpcclient
