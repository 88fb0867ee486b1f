// The daemon's schema as the command line and other wallets see it: names,
// order, paths, JSON names and the default-valued request on the wire.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qelwalletd.grpc.pb.h"
#include "qelwalletd.pb.h"

namespace {

// The tests compare the descriptors compiled into the program with lists written out by hand, so a
// message or method that is renamed, moved, added or removed fails here. This function gives them
// the whole file's descriptor, reached through one of its messages. The first two tests walk
// messages and methods by position, the third looks fields up by number, and the last two also run
// real messages through the JSON printer and the binary encoder.
const google::protobuf::FileDescriptor* schema() {
  return ::qelwalletd::GetBalanceRequest::descriptor()->file();
}

TEST(QelwalletdSchemaTest, MessagesInOrder) {
  const std::vector<std::string> want = {
      "GetBalanceRequest",
      "GetBalanceResponse",
      "AddressBalances",
      "CreateUnsignedTransactionsRequest",
      "CreateUnsignedTransactionsResponse",
      "ShowAddressesRequest",
      "ShowAddressesResponse",
      "NewAddressRequest",
      "NewAddressResponse",
      "BroadcastRequest",
      "BroadcastResponse",
      "ShutdownRequest",
      "ShutdownResponse",
      "Outpoint",
      "UtxosByAddressesEntry",
      "ScriptPublicKey",
      "UtxoEntry",
      "GetExternalSpendableUTXOsRequest",
      "GetExternalSpendableUTXOsResponse",
      "SendRequest",
      "SendResponse",
      "SignRequest",
      "SignResponse",
  };
  const auto* file = schema();
  EXPECT_EQ(file->name(), "qelwalletd.proto");
  EXPECT_EQ(file->package(), "qelwalletd");
  // The count is asserted before the loop, so a new message at the end is noticed and the index
  // cannot run past the list.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(want.size()));
  for (int i = 0; i < file->message_type_count(); ++i) {
    EXPECT_EQ(file->message_type(i)->name(), want[static_cast<size_t>(i)]) << i;
  }
}

TEST(QelwalletdSchemaTest, MethodsAndPaths) {
  const std::vector<std::string> want = {"GetBalance",
                                         "GetExternalSpendableUTXOs",
                                         "CreateUnsignedTransactions",
                                         "ShowAddresses",
                                         "NewAddress",
                                         "Shutdown",
                                         "Broadcast",
                                         "Send",
                                         "Sign"};
  // The lookup takes the name without its package. Package and service share one name, which is
  // why the full name repeats it.
  const auto* service = schema()->FindServiceByName("qelwalletd");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->full_name(), "qelwalletd.qelwalletd");
  ASSERT_EQ(service->method_count(), static_cast<int>(want.size()));
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* method = service->method(i);
    EXPECT_EQ(method->name(), want[static_cast<size_t>(i)]);
    // A gRPC call is addressed by this path, so a change of package, service or method name cuts
    // off clients built from the earlier schema.
    EXPECT_EQ("/" + service->full_name() + "/" + method->name(),
              "/qelwalletd.qelwalletd/" + want[static_cast<size_t>(i)]);
    EXPECT_FALSE(method->client_streaming());
    EXPECT_FALSE(method->server_streaming());
  }
}

TEST(QelwalletdSchemaTest, JSONNamesKeepTheirCase) {
  struct fieldCase {
    const google::protobuf::Descriptor* message;
    // Fields are found by number because that is what identifies them in the binary form; the name
    // matters to JSON and to generated code.
    int number;
    std::string name;
  };
  const std::vector<fieldCase> cases = {
      {::qelwalletd::GetExternalSpendableUTXOsResponse::descriptor(), 1, "Entries"},
      {::qelwalletd::BroadcastResponse::descriptor(), 1, "txIDs"},
      {::qelwalletd::GetBalanceResponse::descriptor(), 3, "addressBalances"},
      {::qelwalletd::CreateUnsignedTransactionsRequest::descriptor(), 4,
       "useExistingChangeAddress"},
      {::qelwalletd::Outpoint::descriptor(), 1, "transactionId"},
      {::qelwalletd::UtxoEntry::descriptor(), 3, "blockDaaScore"},
  };
  for (const auto& c : cases) {
    const auto* field = c.message->FindFieldByNumber(c.number);
    ASSERT_NE(field, nullptr) << c.message->name() << " " << c.number;
    EXPECT_EQ(field->name(), c.name);
    EXPECT_EQ(field->json_name(), c.name);
  }
  ::qelwalletd::GetExternalSpendableUTXOsResponse response;
  // The C++ accessor is in lower case although the field is Entries, so only the descriptor and
  // the JSON text show the capital.
  response.add_entries()->set_address("a");
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(response, &json).ok());
  // Fields that were not set are left out, so the entry prints its address alone.
  EXPECT_EQ(json, R"({"Entries":[{"address":"a"}]})");
}

TEST(QelwalletdSchemaTest, DefaultsTravelAsAnEmptyMessage) {
  ::qelwalletd::CreateUnsignedTransactionsRequest request;
  request.set_amount(0);
  request.set_issendall(false);
  request.set_useexistingchangeaddress(false);
  const std::string bytes = request.SerializeAsString();
  // These fields do not record whether they were set: a zero or false written on purpose leaves no
  // byte, and the receiver cannot tell it from a field never touched.
  EXPECT_TRUE(bytes.empty());
  ::qelwalletd::CreateUnsignedTransactionsRequest decoded;
  // Zero bytes are a valid message, and parsing them gives the default in every field.
  ASSERT_TRUE(decoded.ParseFromString(bytes));
  EXPECT_EQ(decoded.amount(), 0u);
  EXPECT_FALSE(decoded.issendall());
  EXPECT_EQ(decoded.from_size(), 0);
  EXPECT_EQ(decoded.address(), "");
}

}  // namespace
