/*
 * Checks the converters in three ways: domain values rendered to RPC form and parsed back, single
 * spoiled fields with the exact error text expected, and several spoiled fields at once to pin
 * down which is reported first. The error tests start from valid RPC records built by helpers, so
 * the spoiled field is the sole cause of a failure. Round trips start from domain values whose
 * fields differ from each other, so that a mix-up shows.
 */
#include "app/appmessage/rpc_domain_converters.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/consensus/utils/blockheader/blockheader.h"
#include "domain/consensus/utils/subnetworks/subnetworks.h"
#include "util/testutil/result_matchers.h"

namespace app::appmessage {
namespace {

namespace subnetworks = domain::consensus::utils::subnetworks;
using externalapi::DomainHash;
using util::testutil::ErrorText;
using util::testutil::IsOk;

// 64 digits make 32 bytes, the size of a hash. Lower case matters, since the renderers' output is
// compared with such text.
const std::string kHashA(64, 'a');
// 62 zeros and "0b" again make 64 digits. The text is lopsided, so lost leading zeros or a
// reversed byte order would show.
const std::string kHashB = std::string(62, '0') + "0b";

// Gives a different hash for each b, with unlike ends: hashOf(9) begins with 0x09 and ends with
// 0xf6, so reversed bytes would not compare equal.
DomainHash hashOf(std::uint8_t b) {
  externalapi::HashArray a{};
  a[0] = b;
  a[31] = static_cast<std::uint8_t>(~b);
  return DomainHash(a);
}

// Numeric fields carry different values (index 3, sequence 77, lock time 5, gas 8), so two swapped
// fields cannot cancel out. The second output's empty script and the empty payload cover
// zero-length text.
externalapi::DomainTransaction domainTransaction() {
  externalapi::DomainTransaction tx;
  tx.Version = 1;
  externalapi::DomainTransactionInput in;
  in.PreviousOutpoint = {externalapi::DomainTransactionID(hashOf(9)), 3};
  in.SignatureScript = {0xab, 0x51};
  in.Sequence = 77;
  in.SigOpCount = 2;
  tx.Inputs.push_back(in);
  // Here the script comes before its version; in the RPC record's braces the version comes first.
  tx.Outputs.push_back({500, {{0xaa, 0x0f}, 7}});
  tx.Outputs.push_back({400, {{}, 0}});
  tx.LockTime = 5;
  tx.SubnetworkID = subnetworks::SubnetworkIDCoinbase;
  tx.Gas = 8;
  tx.Payload = {};
  return tx;
}

// A small transaction that parses, with one input and one output for the error cases to spoil.
// Changing its text can alter which error those cases meet.
RPCTransaction validRPCTransaction() {
  RPCTransaction tx;
  tx.Inputs.push_back({{kHashA, 1}, "ab", 0, 0, std::nullopt});
  tx.Outputs.push_back({10, {0, "51"}, std::nullopt});
  // 40 digits for the 20 bytes of a subnetwork ID; other lengths are refused.
  tx.SubnetworkID = std::string(40, '0');
  return tx;
}

// A block that parses as it stands: one parent level with two hashes, full-length header hashes,
// bare hexadecimal blue work and one valid transaction.
RPCBlock validRPCBlock() {
  RPCBlock block;
  block.Header.Version = 1;
  block.Header.Parents = {RPCBlockLevelParents{{kHashA, kHashB}}};
  block.Header.HashMerkleRoot = kHashA;
  block.Header.AcceptedIDMerkleRoot = kHashA;
  block.Header.UTXOCommitment = kHashA;
  block.Header.BlueWork = "ff";
  block.Header.PruningPoint = kHashB;
  block.Transactions.push_back(validRPCTransaction());
  return block;
}

// Checks the rendered text before parsing it back, because a round trip alone would pass if both
// directions shared the same mistake.
TEST(RPCDomainConvertersTest, TransactionRendersLowerCaseAndParsesBack) {
  const auto domain = domainTransaction();
  const RPCTransaction rpc = DomainTransactionToRPCTransaction(domain);
  EXPECT_EQ(rpc.Inputs[0].PreviousOutpoint.TransactionID, hashOf(9).String());
  EXPECT_EQ(rpc.Inputs[0].SignatureScript, "ab51");
  EXPECT_EQ(rpc.Outputs[0].ScriptPublicKey.Script, "aa0f");
  EXPECT_EQ(rpc.Outputs[0].ScriptPublicKey.Version, 7);
  EXPECT_EQ(rpc.Outputs[1].ScriptPublicKey.Script, "");
  EXPECT_EQ(rpc.SubnetworkID, "0100000000000000000000000000000000000000");
  EXPECT_EQ(rpc.Payload, "");
  EXPECT_FALSE(rpc.VerboseData.has_value());
  EXPECT_FALSE(rpc.Inputs[0].VerboseData.has_value());
  EXPECT_FALSE(rpc.Outputs[0].VerboseData.has_value());

  auto back = RPCTransactionToDomainTransaction(rpc);
  ASSERT_THAT(back, IsOk());
  EXPECT_TRUE(back->Equal(domain));
}

// Goes from text to domain and back to text, so upper-case input shows that bytes are kept while
// the letter case is not.
TEST(RPCDomainConvertersTest, UpperCaseIsAcceptedAndWrittenBackLower) {
  RPCTransaction rpc = validRPCTransaction();
  rpc.Inputs[0].PreviousOutpoint.TransactionID = std::string(64, 'A');
  rpc.Inputs[0].SignatureScript = "ABCD";
  rpc.SubnetworkID = "0A00000000000000000000000000000000000000";
  rpc.Payload = "FF";
  auto domain = RPCTransactionToDomainTransaction(rpc);
  ASSERT_THAT(domain, IsOk());
  const RPCTransaction again = DomainTransactionToRPCTransaction(*domain);
  EXPECT_EQ(again.Inputs[0].PreviousOutpoint.TransactionID, std::string(64, 'a'));
  EXPECT_EQ(again.Inputs[0].SignatureScript, "abcd");
  EXPECT_EQ(again.SubnetworkID, "0a00000000000000000000000000000000000000");
  EXPECT_EQ(again.Payload, "ff");
}

// Each row spoils one field of a fresh valid transaction. A null text marks rows whose wording
// belongs to the hash parser; they are compared with what that parser itself returns.
TEST(RPCDomainConvertersTest, TransactionTextErrors) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, because the lambdas in the table capture nothing.
    void (*spoil)(RPCTransaction&);
    const char* text;
  };
  const Case cases[] = {
      {"id of 63", [](RPCTransaction& t) { t.Inputs[0].PreviousOutpoint.TransactionID.pop_back(); },
       nullptr},
      {"id of 65", [](RPCTransaction& t) { t.Inputs[0].PreviousOutpoint.TransactionID += "a"; },
       nullptr},
      {"id with g", [](RPCTransaction& t) { t.Inputs[0].PreviousOutpoint.TransactionID[5] = 'g'; },
       "encoding/hex: invalid byte: U+0067 'g'"},
      {"odd signature script", [](RPCTransaction& t) { t.Inputs[0].SignatureScript = "abc"; },
       "encoding/hex: odd length hex string"},
      {"bad output script", [](RPCTransaction& t) { t.Outputs[0].ScriptPublicKey.Script = "zz"; },
       "encoding/hex: invalid byte: U+007A 'z'"},
      {"subnetwork of 38", [](RPCTransaction& t) { t.SubnetworkID = std::string(38, '0'); },
       "invalid hash size. Want: 20, got: 19"},
      {"subnetwork of 42", [](RPCTransaction& t) { t.SubnetworkID = std::string(42, '0'); },
       "invalid hash size. Want: 20, got: 21"},
      {"bad payload", [](RPCTransaction& t) { t.Payload = "0"; },
       "encoding/hex: odd length hex string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row so that one row's damage does not reach the next.
    RPCTransaction tx = validRPCTransaction();
    c.spoil(tx);
    auto result = RPCTransactionToDomainTransaction(tx);
    ASSERT_FALSE(result.has_value());
    // Computed for every row but looked at only where the text is null; in rows that spoil another
    // field the ID is valid and this succeeds.
    const auto direct =
        externalapi::NewDomainHashFromString(tx.Inputs[0].PreviousOutpoint.TransactionID);
    if (c.text != nullptr) {
      EXPECT_THAT(result, ErrorText(c.text));
    } else {
      // The hash parser's own error, unwrapped.
      ASSERT_FALSE(direct.has_value());
      EXPECT_THAT(result, ErrorText(direct.error().Message()));
    }
  }
}

// Four fields are bad, and the odd-length error of the second input must win. The output's "zz"
// would give an invalid-byte error instead, so the message shows that inputs come first.
TEST(RPCDomainConvertersTest, TransactionFirstBadFieldWins) {
  RPCTransaction tx = validRPCTransaction();
  // The copy leaves the first input valid, so parsing has to reach the second one to fail.
  tx.Inputs.push_back(tx.Inputs[0]);
  tx.Inputs[1].SignatureScript = "abc";  // second input: odd script
  tx.Outputs[0].ScriptPublicKey.Script = "zz";
  tx.SubnetworkID = "";
  tx.Payload = "x";
  EXPECT_THAT(RPCTransactionToDomainTransaction(tx),
              ErrorText("encoding/hex: odd length hex string"));
}

TEST(RPCDomainConvertersTest, OutpointParses) {
  auto outpoint = RPCOutpointToDomainOutpoint({kHashB, 4});
  ASSERT_THAT(outpoint, IsOk());
  EXPECT_EQ(outpoint->TransactionID.String(), kHashB);
  EXPECT_EQ(outpoint->Index, 4u);
}

// Uses values that a narrower type would damage: the largest 16-bit version, a timestamp beyond 32
// bits, and blue work of 19 hexadecimal digits, which needs 73 bits. Parent levels of two and one
// hashes show that the grouping is kept.
TEST(RPCDomainConvertersTest, BlockRoundTrip) {
  externalapi::DomainBlock block;
  block.Header = domain::consensus::utils::blockheader::NewImmutableBlockHeader(
      65535,
      {externalapi::BlockLevelParents{hashOf(1), hashOf(2)},
       externalapi::BlockLevelParents{hashOf(3)}},
      hashOf(4), hashOf(5), hashOf(6), 1700000000123, 0x1e7fffff, 99, 77, 66,
      util::bigint::BigInt::FromString("123456789ABCDEF0123", 16).value(), hashOf(7));
  block.Transactions.push_back(
      std::make_shared<externalapi::DomainTransaction>(domainTransaction()));
  const RPCBlock rpc = DomainBlockToRPCBlock(block);
  EXPECT_EQ(rpc.Header.Version, 65535u);
  EXPECT_EQ(rpc.Header.BlueWork, "123456789abcdef0123");
  EXPECT_EQ(rpc.Header.Timestamp, 1700000000123);
  ASSERT_EQ(rpc.Header.Parents.size(), 2u);
  EXPECT_EQ(rpc.Header.Parents[0].ParentHashes,
            (std::vector<std::string>{hashOf(1).String(), hashOf(2).String()}));
  EXPECT_FALSE(rpc.VerboseData.has_value());

  auto back = RPCBlockToDomainBlock(rpc);
  ASSERT_THAT(back, IsOk());
  EXPECT_TRUE(back->Equal(block));
}

// Covers rendering zero first, then which texts are accepted. Signs, blanks, a prefix and the
// empty text must all be refused, and the error must quote the text unchanged.
TEST(RPCDomainConvertersTest, BlueWorkText) {
  {
    externalapi::DomainBlock block;
    block.Header = domain::consensus::utils::blockheader::NewImmutableBlockHeader(
        0, {}, hashOf(4), hashOf(5), hashOf(6), 0, 0, 0, 0, 0, util::bigint::BigInt(), hashOf(7));
    EXPECT_EQ(DomainBlockToRPCBlock(block).Header.BlueWork, "0");
  }
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {{"0", true},      {"00ff", true},  {"FF", true},   {"ff", true},
                        {"<nil>", false}, {"0x1f", false}, {"-ff", false}, {"+ff", false},
                        {"", false},      {" ff", false},  {"f f", false}, {"fg", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RPCBlock block = validRPCBlock();
    block.Header.BlueWork = c.text;
    auto result = RPCBlockToDomainBlock(block);
    if (c.ok) {
      ASSERT_THAT(result, IsOk());
      const std::string text = c.text;
      // Every accepted text but "0" has the value 255, so "00ff" and "FF" both come back as "ff".
      EXPECT_EQ(result->Header->BlueWork().ToString(16), text == "0" ? "0" : "ff");
    } else {
      EXPECT_THAT(result, ErrorText(std::string("failed to parse blue work: ") + c.text));
    }
  }
}

// Three blocks, each testing one step of the order: parent hashes before the merkle root, blue
// work before the pruning point, and the second transaction after a valid first.
TEST(RPCDomainConvertersTest, BlockFirstBadFieldWins) {
  RPCBlock block = validRPCBlock();
  // 63 letters and one "g" keep the length at 64, so the digit is at fault and not the size.
  block.Header.Parents[0].ParentHashes[1] = std::string(63, 'a') + "g";
  block.Header.HashMerkleRoot = "short";
  block.Header.BlueWork = "<nil>";
  block.Transactions[0].Payload = "x";
  EXPECT_THAT(RPCBlockToDomainBlock(block), ErrorText("encoding/hex: invalid byte: U+0067 'g'"));

  block = validRPCBlock();
  block.Header.BlueWork = "<nil>";
  block.Header.PruningPoint = "";
  EXPECT_THAT(RPCBlockToDomainBlock(block), ErrorText("failed to parse blue work: <nil>"));

  block = validRPCBlock();
  block.Transactions.push_back(validRPCTransaction());
  // Two digits decode to one byte, hence "got: 1" in the expected error.
  block.Transactions[1].SubnetworkID = "00";
  EXPECT_THAT(RPCBlockToDomainBlock(block), ErrorText("invalid hash size. Want: 20, got: 1"));
}

// Tests both sides of the limit on the same block. Only the version changes between the two calls,
// so the first refusal can have no other cause.
TEST(RPCDomainConvertersTest, HeaderVersionAboveUint16IsRefused) {
  RPCBlock block = validRPCBlock();
  block.Header.Version = 65536;
  EXPECT_THAT(RPCBlockToDomainBlock(block),
              ErrorText("Invalid block header version - bigger then uint16"));
  block.Header.Version = 65535;
  auto result = RPCBlockToDomainBlock(block);
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->Header->Version(), 65535);
}

// A row with an empty error text expects success, and its bytes are compared; in the other rows
// the bytes are unused. "20aBac" mixes cases and must give 0x20, 0xab, 0xac.
TEST(RPCDomainConvertersTest, UTXOEntryFromItsRPCForm) {
  const struct {
    std::string script;
    std::vector<std::uint8_t> bytes;
    std::string error;
  } cases[] = {
      {"", {}, ""},
      {"20aBac", {0x20, 0xab, 0xac}, ""},
      {"abc", {}, "encoding/hex: odd length hex string"},
      {"zz", {}, "encoding/hex: invalid byte: U+007A 'z'"},
  };
  for (const auto& c : cases) {
    RPCUTXOEntry in;
    in.Amount = 12345;
    in.ScriptPublicKey = {7, c.script};
    in.BlockDAAScore = 99;
    in.IsCoinbase = true;
    auto got = RPCUTXOEntryToUTXOEntry(in);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.script;
      EXPECT_EQ(got.error().Message(), c.error);
      // A failed result holds no entry, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.script;
    // The star unwraps the result, and the arrow then goes through the entry pointer inside it.
    EXPECT_EQ((*got)->Amount(), 12345u);
    EXPECT_TRUE((*got)->ScriptPublicKey().Script == c.bytes) << c.script;
    EXPECT_EQ((*got)->ScriptPublicKey().Version, 7);
    EXPECT_EQ((*got)->BlockDAAScore(), 99u);
    EXPECT_TRUE((*got)->IsCoinbase());
  }
}

}  // namespace
}  // namespace app::appmessage
