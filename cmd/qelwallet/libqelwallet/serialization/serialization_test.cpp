/*
 * Tests the byte form of partially signed and plain transactions: what survives a round trip,
 * which messages are refused and with what text, and that a clone can be changed without touching
 * its source. Most cases start from one fixed sample, either compared field by field after a trip
 * or edited as a protobuf message and read again. The last test runs the same trip over a
 * directory of seed files. The tests keep no state between them, and each builds its own sample.
 */
#include "cmd/qelwallet/libqelwallet/serialization/serialization.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "domain/consensus/utils/utxo/utxo.h"
#include "wallet.pb.h"

namespace cmd::qelwallet::libqelwallet::serialization {
namespace {

namespace pb = ::protoserialization;

// Copies the string into a vector that owns its bytes, so a temporary string may be passed.
std::vector<std::uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// Builds the same transaction on each call, with values that differ between the two inputs so that
// a swapped or repeated element shows up. Input 0 has ID bytes 0xa0 and index 7, input 1 has 0xa1
// and index 8. The subnetwork ID is left at its default.
PartiallySignedTransaction sample() {
  PartiallySignedTransaction t;
  t.Tx.Version = 3;
  for (std::uint8_t i = 0; i < 2; ++i) {
    externalapi::DomainTransactionInput in;
    externalapi::HashArray id{};
    id.fill(static_cast<std::uint8_t>(0xa0 + i));
    in.PreviousOutpoint = {externalapi::DomainTransactionID(id), 7u + i};
    in.SignatureScript = {0x41, i, 0x02};
    in.Sequence = 1000 + i;
    in.SigOpCount = static_cast<std::uint8_t>(1 + i);
    // Set so that the round trip can show that the entry is dropped and the clone test that it is
    // shared.
    in.UTXOEntry = domain::consensus::utils::utxo::NewUTXOEntry(
        5, externalapi::ScriptPublicKey{{0x51}, 0}, false, 1);
    t.Tx.Inputs.push_back(in);

    PartiallySignedInput psi;
    psi.PrevOutput = {50000u + i, {{0x20, 0x01, 0xac}, static_cast<std::uint16_t>(i)}};
    psi.MinimumSignatures = 2;
    // The middle key is unsigned, so an empty signature has to keep its place between two filled
    // ones; the signature count is 2.
    psi.PubKeySignaturePairs = {{"qpubA", std::vector<std::uint8_t>(65, 0x11)},
                                {"qpubB", {}},
                                {"qpubC", std::vector<std::uint8_t>(65, 0x22)}};
    psi.DerivationPath = "m/1/0/" + std::to_string(i);
    t.PartiallySignedInputs.push_back(psi);
  }
  t.Tx.Outputs.push_back({123, {{0xaa, 0xbb}, 0}});
  // Edge values together: a zero amount, an empty script and the largest version that fits 16
  // bits.
  t.Tx.Outputs.push_back({0, {{}, 65535}});
  t.Tx.LockTime = 99;
  t.Tx.Gas = 4;
  t.Tx.Payload = {1, 2, 3};
  // Fee and mass are nonzero so that reading back 0 proves they were not carried.
  t.Tx.Fee = 77;
  t.Tx.Mass = 88;
  return t;
}

// Compares the fields that the byte form carries; fee, mass and UTXO entries are left out because
// they legitimately differ after a read. Sizes are asserted before the loops index both lists. A
// failed ASSERT leaves only this helper, so the calling test still goes on.
void expectEqual(const PartiallySignedTransaction& a, const PartiallySignedTransaction& b) {
  EXPECT_EQ(a.Tx.Version, b.Tx.Version);
  ASSERT_EQ(a.Tx.Inputs.size(), b.Tx.Inputs.size());
  for (size_t i = 0; i < a.Tx.Inputs.size(); ++i) {
    EXPECT_EQ(a.Tx.Inputs[i].PreviousOutpoint, b.Tx.Inputs[i].PreviousOutpoint);
    EXPECT_EQ(a.Tx.Inputs[i].SignatureScript, b.Tx.Inputs[i].SignatureScript);
    EXPECT_EQ(a.Tx.Inputs[i].Sequence, b.Tx.Inputs[i].Sequence);
    EXPECT_EQ(a.Tx.Inputs[i].SigOpCount, b.Tx.Inputs[i].SigOpCount);
  }
  ASSERT_EQ(a.Tx.Outputs.size(), b.Tx.Outputs.size());
  for (size_t i = 0; i < a.Tx.Outputs.size(); ++i) {
    EXPECT_TRUE(a.Tx.Outputs[i].Equal(b.Tx.Outputs[i])) << i;
  }
  EXPECT_EQ(a.Tx.LockTime, b.Tx.LockTime);
  EXPECT_EQ(a.Tx.SubnetworkID, b.Tx.SubnetworkID);
  EXPECT_EQ(a.Tx.Gas, b.Tx.Gas);
  EXPECT_EQ(a.Tx.Payload, b.Tx.Payload);
  ASSERT_EQ(a.PartiallySignedInputs.size(), b.PartiallySignedInputs.size());
  for (size_t i = 0; i < a.PartiallySignedInputs.size(); ++i) {
    const auto& x = a.PartiallySignedInputs[i];
    const auto& y = b.PartiallySignedInputs[i];
    EXPECT_TRUE(x.PrevOutput.Equal(y.PrevOutput));
    EXPECT_EQ(x.MinimumSignatures, y.MinimumSignatures);
    EXPECT_EQ(x.DerivationPath, y.DerivationPath);
    ASSERT_EQ(x.PubKeySignaturePairs.size(), y.PubKeySignaturePairs.size());
    for (size_t j = 0; j < x.PubKeySignaturePairs.size(); ++j) {
      EXPECT_EQ(x.PubKeySignaturePairs[j].ExtendedPublicKey,
                y.PubKeySignaturePairs[j].ExtendedPublicKey);
      EXPECT_EQ(x.PubKeySignaturePairs[j].Signature, y.PubKeySignaturePairs[j].Signature);
    }
  }
}

TEST(SerializationTest, RoundTripKeepsEverythingButTheComputedFields) {
  const auto original = sample();
  auto bytes = SerializePartiallySignedTransaction(original);
  ASSERT_TRUE(bytes.has_value());
  auto read = DeserializePartiallySignedTransaction(*bytes);
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  expectEqual(original, *read);
  // The sample had 77 and 88 here.
  EXPECT_EQ(read->Tx.Fee, 0u);
  EXPECT_EQ(read->Tx.Mass, 0u);
  EXPECT_EQ(read->Tx.Inputs[0].UTXOEntry, nullptr);
  EXPECT_FALSE(read->PartiallySignedInputs[0].PubKeySignaturePairs[1].HasSignature());
  EXPECT_EQ(read->PartiallySignedInputs[0].SignatureCount(), 2u);
  // Writing what was read gives the same bytes.
  EXPECT_EQ(SerializePartiallySignedTransaction(*read).value(), *bytes);

  // The transaction alone goes through the other pair of functions, which use the same converters
  // but a different outer message.
  auto txBytes = SerializeDomainTransaction(original.Tx);
  ASSERT_TRUE(txBytes.has_value());
  auto tx = DeserializeDomainTransaction(*txBytes);
  ASSERT_TRUE(tx.has_value());
  // The original still has its fee, mass and UTXO entries while the read one does not, so this
  // also relies on Equal tolerating those differences.
  EXPECT_TRUE(tx->Equal(original.Tx));
}

// Parses the raw message instead of using the reader, because only the message tells a field that
// is present with zeros from one that is absent.
TEST(SerializationTest, NativeSubnetworkIsWrittenAsTwentyZeroBytes) {
  auto bytes = SerializePartiallySignedTransaction(sample()).value();
  pb::PartiallySignedTransaction p;
  ASSERT_TRUE(p.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  ASSERT_TRUE(p.tx().has_subnetworkid());
  EXPECT_EQ(p.tx().subnetworkid().bytes(), std::string(20, '\0'));
}

// The field is set on the raw message since the struct has no member for it. Getting the bytes
// from before the edit shows that it was dropped and that nothing else changed.
TEST(SerializationTest, RedeemScriptIsIgnoredAndNotWrittenBack) {
  auto bytes = SerializePartiallySignedTransaction(sample()).value();
  pb::PartiallySignedTransaction p;
  ASSERT_TRUE(p.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  p.mutable_partiallysignedinputs(0)->set_redeemscript("\x52\xae");
  auto read = DeserializePartiallySignedTransaction(bytesOf(p.SerializeAsString()));
  ASSERT_TRUE(read.has_value());
  auto again = SerializePartiallySignedTransaction(*read).value();
  EXPECT_EQ(again, bytes);
}

// A well-formed message of the sample with one change made by `edit`.
std::vector<std::uint8_t> edited(const std::function<void(pb::PartiallySignedTransaction&)>& edit) {
  // The edit is made on the parsed message and encoded again, so the result is still valid
  // protobuf and a refusal comes from the field checks, not from the parser.
  auto bytes = SerializePartiallySignedTransaction(sample()).value();
  pb::PartiallySignedTransaction p;
  // EXPECT is used because gtest's ASSERT macros return without a value and cannot stand in a
  // function that returns a vector.
  EXPECT_TRUE(p.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  edit(p);
  return bytesOf(p.SerializeAsString());
}

// Numeric limits are tested on both sides, for example version 65535 read and 65536 refused. Each
// refused case carries a single defect, so the expected text belongs to that check alone.
TEST(SerializationTest, ReadingRefusesWhatDoesNotDescribeATransaction) {
  using P = pb::PartiallySignedTransaction;
  const struct {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string error;  // empty: read
  } cases[] = {
      {"version 65535", edited([](P& p) { p.mutable_tx()->set_version(65535); }), ""},
      {"version 65536", edited([](P& p) { p.mutable_tx()->set_version(65536); }),
       "protoTransaction.Version is 65536 and is too big to be a uint16"},
      {"largest version", edited([](P& p) { p.mutable_tx()->set_version(4294967295u); }),
       "protoTransaction.Version is 4294967295 and is too big to be a uint16"},
      {"sigOpCount 255",
       edited([](P& p) { p.mutable_tx()->mutable_inputs(1)->set_sigopcount(255); }), ""},
      {"sigOpCount 256",
       edited([](P& p) { p.mutable_tx()->mutable_inputs(1)->set_sigopcount(256); }),
       "TransactionInput SigOpCount > math.MaxUint8"},
      {"prevOutput script version 65536", edited([](P& p) {
         // Changes the second entry, so the check has to reach beyond the first. The next case
         // expects the same text for a transaction output, as one converter handles both.
         p.mutable_partiallysignedinputs(1)
             ->mutable_prevoutput()
             ->mutable_scriptpublickey()
             ->set_version(65536);
       }),
       "protoOutput.ScriptPublicKey.Version is 65536 and is too big to be a uint16"},
      {"output script version 65536", edited([](P& p) {
         p.mutable_tx()->mutable_outputs(0)->mutable_scriptpublickey()->set_version(65536);
       }),
       "protoOutput.ScriptPublicKey.Version is 65536 and is too big to be a uint16"},
      {"subnetwork of 19 bytes",
       edited([](P& p) { p.mutable_tx()->mutable_subnetworkid()->set_bytes(std::string(19, 0)); }),
       "invalid hash size. Want: 20, got: 19"},
      {"subnetwork of 21 bytes",
       edited([](P& p) { p.mutable_tx()->mutable_subnetworkid()->set_bytes(std::string(21, 0)); }),
       "invalid hash size. Want: 20, got: 21"},
      {"transaction ID of 31 bytes", edited([](P& p) {
         p.mutable_tx()
             ->mutable_inputs(0)
             ->mutable_previousoutpoint()
             ->mutable_transactionid()
             ->set_bytes(std::string(31, 1));
       }),
       "invalid hash size. Want: 32, got: 31"},
      {"no transaction ID", edited([](P& p) {
         // The outpoint itself stays present, so reading gets past its check and fails on the ID
         // inside it.
         p.mutable_tx()->mutable_inputs(0)->mutable_previousoutpoint()->clear_transactionid();
       }),
       "protoTxID is nil"},
      {"no tx", edited([](P& p) { p.clear_tx(); }), "tx is missing"},
      {"no subnetwork", edited([](P& p) { p.mutable_tx()->clear_subnetworkid(); }),
       "subnetworkId is missing"},
      {"no outpoint",
       edited([](P& p) { p.mutable_tx()->mutable_inputs(1)->clear_previousoutpoint(); }),
       "previousOutpoint is missing"},
      {"no prevOutput",
       edited([](P& p) { p.mutable_partiallysignedinputs(0)->clear_prevoutput(); }),
       "prevOutput is missing"},
      {"no output script",
       edited([](P& p) { p.mutable_tx()->mutable_outputs(1)->clear_scriptpublickey(); }),
       "scriptPublicKey is missing"},
      {"no prevOutput script", edited([](P& p) {
         p.mutable_partiallysignedinputs(1)->mutable_prevoutput()->clear_scriptpublickey();
       }),
       "scriptPublicKey is missing"},
      {"one partially signed input too few",
       edited([](P& p) { p.mutable_partiallysignedinputs()->RemoveLast(); }),
       "1 partially signed inputs for 2 inputs"},
      {"one partially signed input too many",
       edited([](P& p) { p.add_partiallysignedinputs()->CopyFrom(p.partiallysignedinputs(0)); }),
       "3 partially signed inputs for 2 inputs"},
      {"not protobuf", {0xff, 0xff, 0xff}, "failed to parse partially signed transaction"},
      {"truncated",
       [] {
         // The outer message consists of length-prefixed parts, so dropping three bytes leaves the
         // last one shorter than its declared length and parsing fails.
         auto b = SerializePartiallySignedTransaction(sample()).value();
         b.resize(b.size() - 3);
         return b;
       }(),
       "failed to parse partially signed transaction"},
      {"empty bytes", {}, "tx is missing"},
  };
  // Cases with an empty error text must read; the others must fail with exactly the given text,
  // where the case name tells which row went wrong.
  for (const auto& c : cases) {
    auto got = DeserializePartiallySignedTransaction(c.bytes);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
  }

  // A lone byte is an incomplete message and fails in the parser, whereas no bytes at all are a
  // complete message without fields and fail at the first required one.
  EXPECT_EQ(DeserializeDomainTransaction(std::vector<std::uint8_t>{0x0a}).error().Message(),
            "failed to parse transaction");
  EXPECT_EQ(DeserializeDomainTransaction({}).error().Message(), "subnetworkId is missing");
}

// Changes the copy at each level, from the transaction's scripts down to single signature bytes,
// then compares the original with a fresh sample. That works because sample() gives equal values
// on each call.
TEST(SerializationTest, CloneIsIndependent) {
  const auto original = sample();
  auto copy = original.Clone();
  expectEqual(original, copy);
  EXPECT_EQ(copy.Tx.Inputs[0].UTXOEntry, original.Tx.Inputs[0].UTXOEntry);  // shared, immutable

  copy.Tx.Inputs[0].SignatureScript.push_back(9);
  copy.Tx.Outputs[0].ScriptPublicKey.Script.push_back(9);
  // Overwriting a byte in place, unlike appending, would show in the original if the two shared a
  // buffer.
  copy.PartiallySignedInputs[0].PrevOutput.ScriptPublicKey.Script[0] = 0;
  copy.PartiallySignedInputs[0].PrevOutput.Value = 1;
  copy.PartiallySignedInputs[0].PubKeySignaturePairs[0].Signature[0] = 0;
  copy.PartiallySignedInputs[0].PubKeySignaturePairs[1].Signature.assign(65, 0x33);
  copy.PartiallySignedInputs[1].DerivationPath = "m/9";
  copy.PartiallySignedInputs[1].MinimumSignatures = 9;
  expectEqual(original, sample());
}

// Files that fail to read are allowed and only counted. Those that do read are compared as structs
// rather than with the file's bytes, since a file may encode the same content differently or hold
// fields that are ignored.
TEST(SerializationTest, SeedCorpusReadsOrFailsCleanlyAndRoundTrips) {
  size_t files = 0;
  size_t read = 0;
  for (const auto& entry : std::filesystem::directory_iterator(QEL_PST_CORPUS)) {
    // Binary mode keeps the platform from translating line endings inside the data.
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    ++files;
    auto tx = DeserializePartiallySignedTransaction(bytes);
    if (!tx.has_value()) continue;
    ++read;
    auto written = SerializePartiallySignedTransaction(*tx);
    ASSERT_TRUE(written.has_value()) << entry.path();
    auto again = DeserializePartiallySignedTransaction(*written);
    ASSERT_TRUE(again.has_value()) << entry.path();
    expectEqual(*tx, *again);
  }
  // Without these minimums an empty directory, or one where no file reads, would pass without
  // testing anything.
  EXPECT_GE(files, 5u);
  EXPECT_GE(read, 3u);
}

}  // namespace
}  // namespace cmd::qelwallet::libqelwallet::serialization
