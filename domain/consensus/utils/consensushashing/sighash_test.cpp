/*
 * Checks the signature hashes against a second, uncached construction of the preimage, built by
 * hand from little-endian integers and raw bytes. The sample transaction feeds both constructions,
 * and the digests must agree for each standard type, input and subnetwork case. Further tests
 * cover rejected types, bad indexes, a missing UTXO entry, which changes a signature tolerates,
 * and the ECDSA wrapping. Both sides hash with the same signing writer, so the comparison proves
 * the layout, while a separate known answer pins SHA-256 itself.
 */
#include "domain/consensus/utils/consensushashing/sighash.h"

#include <gtest/gtest.h>

#include <cstring>

#include "domain/consensus/model/externalapi/utxo.h"
#include "domain/consensus/utils/hashes/hashes.h"
#include "domain/consensus/utils/hashes/sha256.h"
#include "domain/consensus/utils/subnetworks/subnetworks.h"
#include "domain/consensus/utils/testutil/fake_utxo_entry.h"
#include "util/binaryserializer/binaryserializer.h"
#include "util/testutil/result_matchers.h"

namespace domain::consensus::utils::consensushashing {
namespace {

using model::externalapi::DomainTransactionInput;
using model::externalapi::DomainTransactionOutput;
using model::externalapi::ScriptPublicKey;

// Makes an ID whose bytes are all b, so inputs given different values have different IDs.
model::externalapi::DomainTransactionID idOf(std::uint8_t b) {
  model::externalapi::HashArray a{};
  a.fill(b);
  return model::externalapi::DomainTransactionID(a);
}

// Two inputs (the first spends a 34-byte script), two outputs, a payload.
DomainTransaction sampleTx(bool native) {
  // Fields differ between the two inputs (index 7 and 8, amount 1000 and 2000, script version 0
  // and 1), so a hash that picked up the wrong input's data would not match.
  DomainTransaction tx;
  tx.Version = 3;
  for (std::uint8_t i = 0; i < 2; ++i) {
    DomainTransactionInput in;
    in.PreviousOutpoint = {idOf(static_cast<std::uint8_t>(0x10 + i)), 7u + i};
    in.SignatureScript = {0x01, i};
    in.Sequence = 0x1122334455667788ULL + i;
    in.SigOpCount = static_cast<std::uint8_t>(1 + i);
    ScriptPublicKey spk{
        std::vector<std::uint8_t>(i == 0 ? 34 : 5, static_cast<std::uint8_t>(0xa0 + i)),
        static_cast<std::uint16_t>(i)};
    in.UTXOEntry = std::make_shared<utils::testutil::FakeUTXOEntry>(1000u * (i + 1), spk);
    tx.Inputs.push_back(in);
  }
  tx.Outputs.push_back(DomainTransactionOutput{500, ScriptPublicKey{{0x51, 0x52}, 0}});
  tx.Outputs.push_back(DomainTransactionOutput{600, ScriptPublicKey{{0x53}, 1}});
  tx.LockTime = 99;
  tx.SubnetworkID = native ? subnetworks::SubnetworkIDNative : subnetworks::SubnetworkIDRegistry;
  tx.Gas = 42;
  // Set for the native case too, which lets the comparison show that a native payload is replaced
  // by the zero hash even when it is not empty.
  tx.Payload = {0xde, 0xad, 0xbe, 0xef};
  return tx;
}

// The preimage written out field by field, independently of the code under
// test and without any caching.
struct preimageWriter {
  std::vector<std::uint8_t> out;
  void raw(std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
  template <typename U>
  void le(U v) {
    // Emits the low byte first, and the width comes from the explicit template argument, not from
    // the field's type: le<std::uint16_t>(3) gives 03 00.
    for (size_t i = 0; i < sizeof(U); ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void bytes(const std::vector<std::uint8_t>& b) {
    // Variable-length data carries a 64-bit length in front, so the one-byte script 0x53 takes
    // nine bytes. Fixed-size IDs and hashes go through raw() without a length.
    le<std::uint64_t>(b.size());
    raw(b);
  }
};

// Hashes the finished buffer in a single write, where the code under test feeds its writer field
// by field.
DomainHash signingHash(const std::vector<std::uint8_t>& data) {
  auto w = hashes::NewTransactionSigningHashWriter();
  w.InfallibleWrite(data);
  return w.Finalize();
}

// Needs idx within the inputs and a UTXO entry on that input, as neither is checked here. It
// expects a standard type; others are not refused.
std::vector<std::uint8_t> expectedPreimage(const DomainTransaction& tx, size_t idx, SigHashType t) {
  // Literal bit values are used instead of the SigHash constants, so changing a constant makes the
  // comparison fail instead of shifting both sides together.
  const bool anyone = (t & 0x80) != 0;
  const int mode = t & 0x07;
  const DomainHash zero;
  preimageWriter p;
  p.le<std::uint16_t>(tx.Version);
  if (anyone) {
    p.raw(zero.Bytes());
  } else {
    preimageWriter s;
    for (const auto& in : tx.Inputs) {
      s.raw(in.PreviousOutpoint.TransactionID.Bytes());
      s.le<std::uint32_t>(in.PreviousOutpoint.Index);
    }
    p.raw(signingHash(s.out).Bytes());
  }
  if (anyone || mode == 0x02 || mode == 0x04) {
    p.raw(zero.Bytes());
  } else {
    preimageWriter s;
    for (const auto& in : tx.Inputs) s.le<std::uint64_t>(in.Sequence);
    p.raw(signingHash(s.out).Bytes());
  }
  if (anyone) {
    p.raw(zero.Bytes());
  } else {
    preimageWriter s;
    for (const auto& in : tx.Inputs) s.le<std::uint8_t>(in.SigOpCount);
    p.raw(signingHash(s.out).Bytes());
  }
  const auto& in = tx.Inputs[idx];
  p.raw(in.PreviousOutpoint.TransactionID.Bytes());
  p.le<std::uint32_t>(in.PreviousOutpoint.Index);
  p.le<std::uint16_t>(in.UTXOEntry->ScriptPublicKey().Version);
  p.bytes(in.UTXOEntry->ScriptPublicKey().Script);
  p.le<std::uint64_t>(in.UTXOEntry->Amount());
  p.le<std::uint64_t>(in.Sequence);
  p.le<std::uint8_t>(in.SigOpCount);
  auto writeOut = [](preimageWriter& s, const DomainTransactionOutput& o) {
    s.le<std::uint64_t>(o.Value);
    s.le<std::uint16_t>(o.ScriptPublicKey.Version);
    s.bytes(o.ScriptPublicKey.Script);
  };
  // Zero covers None and also Single without a matching output. Single with a match hashes that
  // one output, and the remaining mode hashes the full list.
  if (mode == 0x02 || (mode == 0x04 && idx >= tx.Outputs.size())) {
    p.raw(zero.Bytes());
  } else if (mode == 0x04) {
    preimageWriter s;
    writeOut(s, tx.Outputs[idx]);
    p.raw(signingHash(s.out).Bytes());
  } else {
    preimageWriter s;
    for (const auto& o : tx.Outputs) writeOut(s, o);
    p.raw(signingHash(s.out).Bytes());
  }
  p.le<std::uint64_t>(tx.LockTime);
  p.raw(tx.SubnetworkID.Bytes());
  p.le<std::uint64_t>(tx.Gas);
  if (tx.SubnetworkID == subnetworks::SubnetworkIDNative) {
    p.raw(zero.Bytes());
  } else {
    preimageWriter s;
    s.bytes(tx.Payload);
    p.raw(signingHash(s.out).Bytes());
  }
  p.le<std::uint8_t>(t);
  return p.out;
}

constexpr SigHashType kStandardTypes[] = {0x01, 0x02, 0x04, 0x81, 0x82, 0x84};

TEST(SigHashTest, MatchesTheLaidOutPreimageForEveryStandardType) {
  for (bool native : {true, false}) {
    auto tx = sampleTx(native);
    // Drop an output so that input 1 has no output of its own for SigHashSingle.
    auto shortTx = tx;
    shortTx.Outputs.pop_back();
    for (const DomainTransaction* t : {&tx, &shortTx}) {
      // Lives for one transaction only: tx and shortTx have different outputs, so a record carried
      // from one to the other would return a stale outputs hash.
      SighashReusedValues shared;
      // Type 0x01 comes first and fills the input and output slots of the shared record. The later
      // types must then still return zero or per-input hashes instead of those cached values.
      for (SigHashType type : kStandardTypes) {
        for (size_t idx = 0; idx < 2; ++idx) {
          SCOPED_TRACE(testing::Message() << "native=" << native << " type=" << int(type)
                                          << " idx=" << idx << " outputs=" << t->Outputs.size());
          const auto preimage = expectedPreimage(*t, idx, type);
          if (idx == 0) {
            // Adds up as 2 version, 96 for three sub-hashes, 36 outpoint, 2 script version, 42
            // script with length, 8 amount, 8 sequence, 1 count, 32 outputs, 8 lock time, 20
            // subnetwork, 8 gas, 32 payload and 1 type.
            EXPECT_EQ(preimage.size(), 296u);  // a 34-byte spent script
          }
          SighashReusedValues fresh;
          auto got = CalculateSignatureHashSchnorr(*t, static_cast<int>(idx), type, fresh);
          ASSERT_TRUE(got.has_value()) << got.error().Message();
          EXPECT_EQ(*got, signingHash(preimage));
          // A record shared by every input and type gives the same hashes.
          auto again = CalculateSignatureHashSchnorr(*t, static_cast<int>(idx), type, shared);
          ASSERT_TRUE(again.has_value());
          EXPECT_EQ(*again, *got);
        }
      }
    }
  }
}

TEST(SigHashTest, RejectsNonStandardTypes) {
  auto tx = sampleTx(false);
  // Covers a missing output mode (0x00, 0x80), two mode bits at once (0x03, 0x05, 0x83) and every
  // bit set.
  for (int type : {0x00, 0x03, 0x05, 0x80, 0x83, 0xff}) {
    SighashReusedValues reused;
    auto got = CalculateSignatureHashSchnorr(tx, 0, static_cast<SigHashType>(type), reused);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(),
              fmt::format("SigHashType {} is not a valid SigHash type", type));
    // Shows that the type is refused before any sub-hash is computed. The ECDSA call below must
    // then pass on the same error text.
    EXPECT_FALSE(reused.previousOutputsHash.has_value());
    auto ecdsa = CalculateSignatureHashECDSA(tx, 0, static_cast<SigHashType>(type), reused);
    ASSERT_FALSE(ecdsa.has_value());
    EXPECT_EQ(ecdsa.error().Message(), got.error().Message());
  }
  for (int type : kStandardTypes)
    EXPECT_TRUE(IsStandardSigHashType(static_cast<SigHashType>(type)));
}

TEST(SigHashTest, CommitsToOtherInputsOnlyWhereTheTypeSaysSo) {
  const auto base = sampleTx(false);
  auto hashOf = [](const DomainTransaction& tx, SigHashType t) {
    // A new record for each call, because the lambda is given different transactions and cached
    // sub-hashes would hide the change being tested.
    SighashReusedValues r;
    return CalculateSignatureHashSchnorr(tx, 0, t, r).value();
  };
  auto otherScript = base;
  // Changes the signed input's own signature script as well as the other one; neither may affect
  // the hash, since a signature is placed in that script after it is computed.
  otherScript.Inputs[0].SignatureScript = {0x99};
  otherScript.Inputs[1].SignatureScript.clear();
  auto otherSequence = base;
  otherSequence.Inputs[1].Sequence++;
  for (SigHashType t : kStandardTypes) {
    EXPECT_EQ(hashOf(otherScript, t), hashOf(base, t)) << int(t);
    // Compares the full value, so 0x81 does not count: AnyOneCanPay drops the other input's
    // sequence even in All mode.
    const bool commits = t == SigHashAll;
    EXPECT_EQ(hashOf(otherSequence, t) != hashOf(base, t), commits) << int(t);
  }
}

TEST(SigHashTest, EcdsaHashIsSha256OfDomainHashAndSchnorrHash) {
  const auto tx = sampleTx(true);
  SighashReusedValues r;
  const auto schnorr = CalculateSignatureHashSchnorr(tx, 1, SigHashAll, r).value();
  const auto ecdsa = CalculateSignatureHashECDSA(tx, 1, SigHashAll, r).value();
  const std::string domain = "TransactionSigningHashECDSA";
  const auto domainHash = hashes::Sha256(
      std::span(reinterpret_cast<const std::uint8_t*>(domain.data()), domain.size()));
  std::vector<std::uint8_t> data(domainHash.begin(), domainHash.end());
  data.insert(data.end(), schnorr.Bytes().begin(), schnorr.Bytes().end());
  EXPECT_EQ(ecdsa, DomainHash(hashes::Sha256(data)));
  // Guards against the ECDSA variant simply handing back the Schnorr hash.
  EXPECT_NE(ecdsa, schnorr);
}

TEST(SigHashTest, Sha256KnownAnswer) {
  const std::string abc = "abc";
  const auto d = hashes::Sha256(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), 3));
  // The literal digest does not depend on the project's own hashing, unlike the expected values in
  // the other tests.
  EXPECT_EQ(DomainHash(d).String(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  hashes::SHA256Writer w;
  w.InfallibleWrite(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), 1));
  // Copies the writer after it has absorbed "a". Adding "bc" to the copy must give the digest of
  // "abc", so a copy has to carry the partial state with it.
  auto copy = w;
  copy.InfallibleWrite(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()) + 1, 2));
  EXPECT_EQ(copy.Finalize(), DomainHash(d));
}

TEST(SigHashTest, MissingUTXOEntryOrIndexIsAnError) {
  auto tx = sampleTx(true);
  SighashReusedValues r;
  // Index 2 is the first one past the end. The -1 case below needs the sign test before the cast,
  // as a cast would turn it into a huge unsigned number.
  EXPECT_THAT(CalculateSignatureHashSchnorr(tx, 2, SigHashAll, r),
              util::testutil::ErrorText("input index 2 is out of range of 2 inputs"));
  EXPECT_THAT(CalculateSignatureHashSchnorr(tx, -1, SigHashAll, r),
              util::testutil::ErrorText("input index -1 is out of range of 2 inputs"));
  // Changing the transaction while keeping r works here only because every call in this test fails
  // before a sub-hash is stored.
  tx.Inputs[0].UTXOEntry.reset();
  auto got = CalculateSignatureHashSchnorr(tx, 0, SigHashAll, r);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "input 0 has no UTXO entry");
}

}  // namespace
}  // namespace domain::consensus::utils::consensushashing
