/*
 * Signs inputs of small test transactions and runs the resulting scripts through the script
 * engine, so a signature counts as good only if the verifying side accepts it. Each test builds a
 * key from a repeated seed byte, locks an output to its public key, signs, places the signature
 * script in the input and runs that input. Further tests show that a signature for another input
 * or by another key is refused, and that bad keys, hash types, indexes and missing UTXO entries
 * return errors.
 */
#include "domain/consensus/utils/txscript/sign.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/consensus/utils/txscript/opcode.h"
#include "domain/consensus/utils/txscript/scriptbuilder.h"
#include "domain/consensus/utils/txscript/testutil.h"

namespace domain::consensus::utils::txscript {
namespace {

using namespace testutil;  // NOLINT
namespace ch = consensushashing;
namespace ext = model::externalapi;

// Seed 0 gives the all-zero secret, which the error test uses as an invalid key.
std::array<std::uint8_t, 32> secretOf(std::uint8_t seed) {
  std::array<std::uint8_t, 32> s{};
  s.fill(seed);
  return s;
}

// Builds the locking script as a push of the key followed by the check opcode. The caller must
// pair a 32-byte key with OpCheckSig and a 33-byte key with OpCheckSigECDSA.
ext::ScriptPublicKey payTo(std::span<const std::uint8_t> key, std::uint8_t checkOp) {
  return {NewScriptBuilder().AddData(key).AddOp(checkOp).Script().value(), 0};
}

TEST(SignTest, SchnorrInputsVerifyAndDifferEachTime) {
  auto key = NewSchnorrKeyPair(secretOf(7));
  ASSERT_TRUE(key.has_value());
  const auto xonly = key->XOnlyPublicKey();
  // The public key must match the one the test helper derives from the same seed.
  EXPECT_EQ(ByteString(xonly.begin(), xonly.end()), NewTestKey(7).schnorrPubKey);
  const auto spk = payTo(key->XOnlyPublicKey(), OpCheckSig);
  for (ch::SigHashType hashType :
       {ch::SigHashAll, ch::SigHashNone, ch::SigHashSingle,
        static_cast<ch::SigHashType>(ch::SigHashAll | ch::SigHashAnyOneCanPay)}) {
    auto tx = SpendingTx(spk, 2, 2);
    // The reused values serve both rounds and both inputs of one transaction, but are made anew
    // with the transaction for each hash type.
    ch::SighashReusedValues reused;
    std::vector<std::vector<std::uint8_t>> sigs;
    for (int round = 0; round < 2; ++round) {
      auto sig = RawTxInSignature(tx, 1, hashType, *key, reused);
      ASSERT_TRUE(sig.has_value()) << sig.error().Message();
      ASSERT_EQ(sig->size(), 65u);
      EXPECT_EQ(sig->back(), hashType);
      sigs.push_back(*sig);
      // The script is set after signing and the next round signs with it in place. Both verify
      // because the signature hash leaves signature scripts out; otherwise storing the signature
      // would invalidate it.
      tx.Inputs[1].SignatureScript = NewScriptBuilder().AddData(*sig).Script().value();
      EXPECT_EQ(Describe(RunInput(tx, 1, spk)), "ok") << int{hashType};
    }
    // Fresh auxiliary randomness each time.
    EXPECT_NE(sigs[0], sigs[1]);

    auto script = SignatureScript(tx, 0, hashType, *key, reused);
    ASSERT_TRUE(script.has_value());
    // One push opcode and 65 bytes: the 64-byte signature and the hash type.
    ASSERT_EQ(script->size(), 66u);
    EXPECT_EQ((*script)[0], 0x41);
    tx.Inputs[0].SignatureScript = *script;
    EXPECT_EQ(Describe(RunInput(tx, 0, spk)), "ok");
  }
}

TEST(SignTest, ECDSAInputsVerifyAndDifferEachTime) {
  auto key = NewECDSAPrivateKey(secretOf(9));
  ASSERT_TRUE(key.has_value());
  const auto compressed = key->CompressedPublicKey();
  EXPECT_EQ(ByteString(compressed.begin(), compressed.end()), NewTestKey(9).ecdsaPubKey);
  const auto spk = payTo(key->CompressedPublicKey(), OpCheckSigECDSA);
  auto tx = SpendingTx(spk, 1, 1);
  ch::SighashReusedValues reused;
  std::vector<std::vector<std::uint8_t>> sigs;
  for (int round = 0; round < 2; ++round) {
    auto sig = RawTxInSignatureECDSA(tx, 0, ch::SigHashAll, *key, reused);
    ASSERT_TRUE(sig.has_value()) << sig.error().Message();
    ASSERT_EQ(sig->size(), 65u);
    EXPECT_EQ(sig->back(), ch::SigHashAll);
    sigs.push_back(*sig);
    tx.Inputs[0].SignatureScript = NewScriptBuilder().AddData(*sig).Script().value();
    // The engine refuses high-S signatures, so this also shows they are low-S.
    EXPECT_EQ(Describe(RunInput(tx, 0, spk)), "ok");
  }
  // With the same key and hash, RFC 6979 alone would give the same nonce and so the same
  // signature; the fresh extra data makes them differ.
  EXPECT_NE(sigs[0], sigs[1]);
}

TEST(SignTest, ASignatureOfAnotherInputOrKeyFails) {
  auto key = NewSchnorrKeyPair(secretOf(7));
  auto other = NewSchnorrKeyPair(secretOf(8));
  ASSERT_TRUE(key.has_value() && other.has_value());
  const auto spk = payTo(key->XOnlyPublicKey(), OpCheckSig);
  auto tx = SpendingTx(spk, 2, 1);
  ch::SighashReusedValues reused;
  // Both inputs spend the same script with the same key, so the signature fails only because its
  // hash was computed for input 1.
  tx.Inputs[0].SignatureScript = SignatureScript(tx, 1, ch::SigHashAll, *key, reused).value();
  EXPECT_NE(Describe(RunInput(tx, 0, spk)), "ok");
  // Here the input is right but the signer is not: the locking script names the first key.
  tx.Inputs[0].SignatureScript = SignatureScript(tx, 0, ch::SigHashAll, *other, reused).value();
  EXPECT_NE(Describe(RunInput(tx, 0, spk)), "ok");
}

TEST(SignTest, Errors) {
  // Zero and the group order are no private keys.
  std::array<std::uint8_t, 32> order = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe,
                                        0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48, 0xa0, 0x3b,
                                        0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};
  // Valid secrets run from 1 to the order minus 1, so these two values are the nearest invalid
  // ones on either side. Both key types must refuse them with the same message.
  for (const auto& secret : {secretOf(0), order}) {
    auto kp = NewSchnorrKeyPair(secret);
    ASSERT_FALSE(kp.has_value());
    EXPECT_EQ(kp.error().Message(), "invalid private key");
    auto ek = NewECDSAPrivateKey(secret);
    ASSERT_FALSE(ek.has_value());
    EXPECT_EQ(ek.error().Message(), "invalid private key");
  }

  auto key = NewSchnorrKeyPair(secretOf(7));
  auto ekey = NewECDSAPrivateKey(secretOf(7));
  ASSERT_TRUE(key.has_value() && ekey.has_value());
  const auto spk = payTo(key->XOnlyPublicKey(), OpCheckSig);
  auto tx = SpendingTx(spk, 1, 1);
  ch::SighashReusedValues reused;
  // The signature hash's own errors come back as they are.
  auto badType = RawTxInSignature(tx, 0, 0x03, *key, reused);
  ASSERT_FALSE(badType.has_value());
  EXPECT_EQ(badType.error().Message(), "SigHashType 3 is not a valid SigHash type");
  auto badTypeECDSA = RawTxInSignatureECDSA(tx, 0, 0x03, *ekey, reused);
  ASSERT_FALSE(badTypeECDSA.has_value());
  EXPECT_EQ(badTypeECDSA.error().Message(), "SigHashType 3 is not a valid SigHash type");
  // The transaction has one input, so index 1 is just past the end and -1 just before the start.
  // SignatureScript passes the error on instead of building a script.
  EXPECT_FALSE(RawTxInSignature(tx, 1, ch::SigHashAll, *key, reused).has_value());
  EXPECT_FALSE(SignatureScript(tx, -1, ch::SigHashAll, *key, reused).has_value());
  tx.Inputs[0].UTXOEntry = nullptr;
  // Fresh reused values make sure nothing computed while the UTXO entry was present can stand in
  // for it.
  ch::SighashReusedValues fresh;
  EXPECT_FALSE(RawTxInSignatureECDSA(tx, 0, ch::SigHashAll, *ekey, fresh).has_value());
}

}  // namespace
}  // namespace domain::consensus::utils::txscript
