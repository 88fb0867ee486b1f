// Golden bytes of the wire schemas: what a peer writes is fixed by field
// numbers and proto3 encoding rules, so these tests pin exact encodings
// where the schema is easy to get subtly wrong (declaration order against
// number order, zero values, packed lists, members that share a type, gaps).

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "messages.pb.h"
#include "p2p.pb.h"
#include "rpc.pb.h"

namespace infrastructure::network::netadapter::server::grpcserver::protowire {
namespace {

// Bytes from hexadecimal text; blanks separate fields for the reader.
std::string Hex(std::string_view text) {
  std::string out;
  int high = -1;
  for (char c : text) {
    if (c == ' ') {
      continue;
    }
    const int digit = (c >= '0' && c <= '9') ? c - '0' : c - 'a' + 10;
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<char>(high * 16 + digit));
      high = -1;
    }
  }
  return out;
}

std::string Repeat(char byte, size_t count) { return std::string(count, byte); }

TEST(ProtowireWireTest, BlockHeaderFieldsOutOfNumberOrderRoundTrip) {
  ::protowire::BlockHeader header;
  header.set_version(1);
  header.add_parents()->add_parenthashes()->set_bytes(Repeat('\x11', 32));
  header.mutable_pruningpoint()->set_bytes(Repeat('\x22', 32));
  header.set_bluescore(300);

  // Written by number: 12 (parents), 13 (blueScore), 14 (pruningPoint).
  const std::string want = Hex("08 01") + Hex("62 24 0a 22 0a 20") + Repeat('\x11', 32) +
                           Hex("68 ac 02") + Hex("72 22 0a 20") + Repeat('\x22', 32);
  EXPECT_EQ(header.SerializeAsString(), want);

  ::protowire::BlockHeader back;
  ASSERT_TRUE(back.ParseFromString(want));
  ASSERT_EQ(back.parents_size(), 1);
  ASSERT_EQ(back.parents(0).parenthashes_size(), 1);
  EXPECT_EQ(back.parents(0).parenthashes(0).bytes(), Repeat('\x11', 32));
  EXPECT_EQ(back.pruningpoint().bytes(), Repeat('\x22', 32));
  EXPECT_EQ(back.bluescore(), 300U);
  EXPECT_FALSE(back.has_hashmerkleroot());
  EXPECT_EQ(back.SerializeAsString(), want);
}

TEST(ProtowireWireTest, BlueWork) {
  // Zero blue work is the empty magnitude and is not written at all.
  ::protowire::BlockHeader header;
  header.set_version(1);
  EXPECT_EQ(header.SerializeAsString(), Hex("08 01"));
  header.set_bluework(Hex("01 00"));
  EXPECT_EQ(header.SerializeAsString(), Hex("08 01 52 02 01 00"));

  ::protowire::GhostdagData ghostdag;
  ghostdag.set_bluescore(5);
  EXPECT_EQ(ghostdag.SerializeAsString(), Hex("08 05"));

  // A reader takes any length, leading zero bytes included, as they came;
  // the converter reads them as a number.
  ::protowire::BlockHeader padded;
  ASSERT_TRUE(padded.ParseFromString(Hex("52 03 00 00 05")));
  EXPECT_EQ(padded.bluework(), Hex("00 00 05"));
  ::protowire::GhostdagData empty;
  ASSERT_TRUE(empty.ParseFromString(""));
  EXPECT_EQ(empty.bluework(), "");
}

TEST(ProtowireWireTest, DaaBlockUsesNumbersThreeAndTwo) {
  ::protowire::DaaBlock daaBlock;
  daaBlock.mutable_block();
  daaBlock.mutable_ghostdagdata()->set_bluescore(1);
  EXPECT_EQ(daaBlock.SerializeAsString(), Hex("12 02 08 01 1a 00"));

  ::protowire::DaaBlock back;
  ASSERT_TRUE(back.ParseFromString(Hex("1a 00 12 02 08 01")));
  EXPECT_TRUE(back.has_block());
  EXPECT_EQ(back.ghostdagdata().bluescore(), 1U);

  // Number 1 is unused: it is skipped, and the block stays absent.
  ::protowire::DaaBlock unused;
  ASSERT_TRUE(unused.ParseFromString(Hex("0a 00")));
  EXPECT_FALSE(unused.has_block());
  EXPECT_FALSE(unused.has_ghostdagdata());
}

TEST(ProtowireWireTest, IndexListsArePacked) {
  ::protowire::BlockWithTrustedDataV4Message message;
  for (uint64_t index : {uint64_t{0}, uint64_t{1}, uint64_t{300}}) {
    message.add_daawindowindices(index);
  }
  EXPECT_EQ(message.SerializeAsString(), Hex("12 04 00 01 ac 02"));

  // A reader also accepts the unpacked form, and an empty list is valid.
  ::protowire::BlockWithTrustedDataV4Message unpacked;
  ASSERT_TRUE(unpacked.ParseFromString(Hex("10 00 10 01 10 ac 02 18 07")));
  EXPECT_EQ(
      std::vector<uint64_t>(unpacked.daawindowindices().begin(), unpacked.daawindowindices().end()),
      (std::vector<uint64_t>{0, 1, 300}));
  EXPECT_EQ(std::vector<uint64_t>(unpacked.ghostdagdataindices().begin(),
                                  unpacked.ghostdagdataindices().end()),
            (std::vector<uint64_t>{7}));
  EXPECT_EQ(unpacked.SerializeAsString(), Hex("12 04 00 01 ac 02 1a 01 07"));
}

TEST(ProtowireWireTest, FieldlessMembersArePresentWithZeroBytes) {
  using Envelope = ::protowire::OxapadMessage;
  struct Case {
    std::string name;
    void (*set)(Envelope&);
    Envelope::PayloadCase payload;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"verack", [](Envelope& e) { e.mutable_verack(); }, Envelope::kVerack, Hex("9a 01 00")},
      {"DoneHeaders", [](Envelope& e) { e.mutable_doneheaders(); }, Envelope::kDoneHeaders,
       Hex("da 02 00")},
      {"ready", [](Envelope& e) { e.mutable_ready(); }, Envelope::kReady, Hex("92 03 00")},
      {"getInfoRequest", [](Envelope& e) { e.mutable_getinforequest(); }, Envelope::kGetInfoRequest,
       Hex("ba 42 00")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Envelope envelope;
    c.set(envelope);
    EXPECT_EQ(envelope.SerializeAsString(), c.bytes);
    Envelope back;
    ASSERT_TRUE(back.ParseFromString(c.bytes));
    EXPECT_EQ(back.payload_case(), c.payload);
  }
}

TEST(ProtowireWireTest, BlockAndIBDBlockShareTheMessageButNotTheNumber) {
  ::protowire::BlockMessage block;
  block.mutable_header()->set_version(1);
  const std::string inner = Hex("0a 02 08 01");
  ASSERT_EQ(block.SerializeAsString(), inner);

  ::protowire::OxapadMessage relayed;
  *relayed.mutable_block() = block;
  ::protowire::OxapadMessage ibd;
  *ibd.mutable_ibdblock() = block;
  EXPECT_EQ(relayed.SerializeAsString(), Hex("12 04") + inner);
  EXPECT_EQ(ibd.SerializeAsString(), Hex("6a 04") + inner);

  ::protowire::OxapadMessage back;
  ASSERT_TRUE(back.ParseFromString(Hex("6a 04") + inner));
  EXPECT_EQ(back.payload_case(), ::protowire::OxapadMessage::kIbdBlock);
  EXPECT_FALSE(back.has_block());
  EXPECT_EQ(back.ibdblock().SerializeAsString(), inner);
  ASSERT_TRUE(back.ParseFromString(Hex("12 04") + inner));
  EXPECT_EQ(back.payload_case(), ::protowire::OxapadMessage::kBlock);
  EXPECT_EQ(back.block().SerializeAsString(), inner);
}

TEST(ProtowireWireTest, UnusedEnvelopeNumberDecodesWithNoMember) {
  // Number 4 has no member: the envelope parses, and the conversion that
  // follows refuses it for its empty payload.
  for (const std::string& bytes : {Hex("22 00"), Hex("22 02 08 01"), Hex("20 05")}) {
    ::protowire::OxapadMessage envelope;
    ASSERT_TRUE(envelope.ParseFromString(bytes));
    EXPECT_EQ(envelope.payload_case(), ::protowire::OxapadMessage::PAYLOAD_NOT_SET);
  }
}

TEST(ProtowireWireTest, UnknownNumbersAreSkipped) {
  const std::string timestamp = Hex("08 e8 07");
  const std::string rest = Hex("1a 04 7f 00 00 01 20 d7 85 01");
  // Number 2 of NetAddress as a varint and as a length-delimited field.
  for (const std::string& unknown : {Hex("10 05"), Hex("12 02 ab cd")}) {
    ::protowire::NetAddress address;
    ASSERT_TRUE(address.ParseFromString(timestamp + unknown + rest));
    EXPECT_EQ(address.timestamp(), 1000);
    EXPECT_EQ(address.ip(), Hex("7f 00 00 01"));
    EXPECT_EQ(address.port(), 17111U);
  }
}

TEST(ProtowireWireTest, StopNotifyingPruningPointUTXOSetOverrideMembers) {
  ::protowire::OxapadMessage request;
  request.mutable_stopnotifyingpruningpointutxosetoverriderequest();
  EXPECT_EQ(request.SerializeAsString(), Hex("f2 42 00"));

  // The response's error is number 1000.
  ::protowire::OxapadMessage response;
  response.mutable_stopnotifyingpruningpointutxosetoverrideresponse()->mutable_error()->set_message(
      "x");
  const std::string bytes = Hex("fa 42 06 c2 3e 03 0a 01 78");
  EXPECT_EQ(response.SerializeAsString(), bytes);

  ::protowire::OxapadMessage back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  ASSERT_EQ(back.payload_case(),
            ::protowire::OxapadMessage::kStopNotifyingPruningPointUTXOSetOverrideResponse);
  EXPECT_EQ(back.stopnotifyingpruningpointutxosetoverrideresponse().error().message(), "x");
  ASSERT_TRUE(back.ParseFromString(Hex("f2 42 00")));
  EXPECT_EQ(back.payload_case(),
            ::protowire::OxapadMessage::kStopNotifyingPruningPointUTXOSetOverrideRequest);
}

TEST(ProtowireWireTest, ErrorPresenceAndRejectReasonNumbers) {
  // An empty error is still an error: present, and written as an empty field.
  ::protowire::GetInfoResponseMessage failed;
  failed.mutable_error();
  EXPECT_EQ(failed.SerializeAsString(), Hex("c2 3e 00"));
  ::protowire::GetInfoResponseMessage back;
  ASSERT_TRUE(back.ParseFromString(Hex("c2 3e 00")));
  EXPECT_TRUE(back.has_error());
  ASSERT_TRUE(back.ParseFromString(""));
  EXPECT_FALSE(back.has_error());

  // A reject reason outside the enumeration keeps its number.
  ::protowire::SubmitBlockResponseMessage response;
  ASSERT_TRUE(response.ParseFromString(Hex("08 07")));
  EXPECT_EQ(static_cast<int>(response.rejectreason()), 7);
  EXPECT_EQ(response.SerializeAsString(), Hex("08 07"));
  response.set_rejectreason(::protowire::SubmitBlockResponseMessage::BLOCK_INVALID);
  EXPECT_EQ(response.SerializeAsString(), Hex("08 01"));
}

TEST(ProtowireWireTest, MalformedBytesFailToParse) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"length beyond the end", Hex("0a 05 01 02")},
      {"truncated tag", Hex("80")},
      {"truncated varint", Hex("20 80")},
      {"wire type 7", Hex("0f")},
      {"field number 0", Hex("00")},
      {"bad inner message", Hex("12 02 0a 05")},
  };
  for (const auto& [name, bytes] : cases) {
    ::protowire::OxapadMessage envelope;
    EXPECT_FALSE(envelope.ParseFromString(bytes)) << name;
  }
}

}  // namespace
}  // namespace infrastructure::network::netadapter::server::grpcserver::protowire
