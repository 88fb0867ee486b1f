/*
 * Runs transactions through creation, signing and extraction with fixed mnemonics, then executes
 * the resulting scripts in the script engine, so a pass means the inputs can be spent and not just
 * that fields look right. walletFixture supplies the keys, the UTXOs and the final check. Other
 * tests alter the decoded model by hand to reach states the normal path does not produce, and
 * compare exact error texts. The last test covers the conversion of the daemon's UTXO entries,
 * which needs no keys.
 */
#include "cmd/qelwallet/libqelwallet/transaction.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cmd/qelwallet/libqelwallet/address.h"
#include "cmd/qelwallet/libqelwallet/testwallet.h"
#include "domain/consensus/utils/consensushashing/sighash.h"
#include "domain/consensus/utils/txscript/engine.h"
#include "domain/consensus/utils/txscript/standard.h"
#include "domain/consensus/utils/utxo/utxo.h"

namespace cmd::qelwallet::libqelwallet {
namespace {

namespace ser = serialization;
namespace txscript = domain::consensus::utils::txscript;
using testwallet::FixedCosigners;

const domain::dagconfig::Params& simnet() { return domain::dagconfig::SimnetParams(); }

// A wallet of `count` cosigners needing `minimum` signatures, with one UTXO
// per path paying to the wallet's address there.
struct walletFixture {
  // Stays in mnemonic order, while the pairs in a transaction follow the sorted keys, so
  // mnemonics[k] need not belong to pair k.
  testwallet::cosigners keys;
  std::uint32_t minimum;
  bool ecdsa;
  std::vector<UTXO> utxos;

  // More than one cosigner selects the multisig account paths, the same rule signWithMnemonic
  // applies to the pair count. If the two differed, no derived key would match a pair.
  walletFixture(size_t count, std::uint32_t min, bool useECDSA,
                const std::vector<std::string>& paths, std::uint8_t first = 1)
      : keys(FixedCosigners(count, count > 1, first)), minimum(min), ecdsa(useECDSA) {
    for (size_t i = 0; i < paths.size(); ++i) {
      // Works on a copy, so the fixture's keys keep their mnemonic order.
      auto list = keys.extendedPublicKeys;
      auto address = Address(simnet(), list, minimum, paths[i], ecdsa).value();
      auto spk = txscript::PayToAddrScript(address.get()).value();
      externalapi::HashArray id{};
      // Each UTXO gets its own ID (0x40 repeated, then 0x41 and so on), index and amount, so
      // inputs that were swapped would show.
      id.fill(static_cast<std::uint8_t>(0x40 + i));
      utxos.push_back({{externalapi::DomainTransactionID(id), static_cast<std::uint32_t>(i)},
                       domain::consensus::utils::utxo::NewUTXOEntry(100000 + i, spk, false, 7),
                       paths[i]});
    }
  }

  std::vector<std::uint8_t> unsignedTx() {
    // CreateUnsignedTransaction sorts the list it is given, hence the copy. The payment of 1234
    // leaves most of the input amount without an output, which does not matter here because the
    // tests run scripts and do not balance amounts.
    auto list = keys.extendedPublicKeys;
    auto to = Address(simnet(), list, minimum, "m/0/99", ecdsa).value();
    return CreateUnsignedTransaction(list, minimum, {{to, 1234}}, utxos).value();
  }

  // The engine's verdict on every input of the final transaction.
  std::string verify(externalapi::DomainTransaction tx) const {
    // The entries come from the fixture and not from the transaction, so the signatures are
    // checked against the real outputs. All are set before the first engine runs, because the
    // signature hash covers every input's spent output. tx is a copy, so the caller's transaction
    // stays as it was.
    for (size_t i = 0; i < tx.Inputs.size(); ++i) tx.Inputs[i].UTXOEntry = utxos[i].UTXOEntry;
    domain::consensus::utils::consensushashing::SighashReusedValues reused;
    for (size_t i = 0; i < tx.Inputs.size(); ++i) {
      auto vm = txscript::NewEngine(utxos[i].UTXOEntry->ScriptPublicKey(), tx, static_cast<int>(i),
                                    txscript::ScriptNoFlags, nullptr, nullptr, reused);
      // Stops at the first input that fails and names it, so a failing test shows which input and
      // why.
      if (!vm) return "input " + std::to_string(i) + ": " + vm.error().Message();
      if (auto r = (*vm)->Execute(); !r)
        return "input " + std::to_string(i) + ": " + r.error().Message();
    }
    return "ok";
  }
};

ser::PartiallySignedTransaction read(const std::vector<std::uint8_t>& bytes) {
  return ser::DeserializePartiallySignedTransaction(bytes).value();
}

TEST(TransactionTest, UnsignedTransactionShape) {
  walletFixture w(3, 2, false, {"m/1/0/3", "m/1/1/4"});
  const auto tx = read(w.unsignedTx());
  EXPECT_EQ(tx.Tx.Version, 0);
  EXPECT_EQ(tx.Tx.LockTime, 0u);
  EXPECT_EQ(tx.Tx.Gas, 0u);
  EXPECT_TRUE(tx.Tx.Payload.empty());
  ASSERT_EQ(tx.Tx.Inputs.size(), 2u);
  ASSERT_EQ(tx.Tx.Outputs.size(), 1u);
  EXPECT_EQ(tx.Tx.Outputs[0].Value, 1234u);
  // Pairs are expected in sorted key order, so the comparison below needs the keys sorted the same
  // way.
  auto sorted = w.keys.extendedPublicKeys;
  sortPublicKeys(sorted);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(tx.Tx.Inputs[i].PreviousOutpoint, w.utxos[i].Outpoint);
    EXPECT_TRUE(tx.Tx.Inputs[i].SignatureScript.empty());
    EXPECT_EQ(tx.Tx.Inputs[i].Sequence, 0u);
    EXPECT_EQ(tx.Tx.Inputs[i].SigOpCount, 0);
    const auto& psi = tx.PartiallySignedInputs[i];
    EXPECT_EQ(psi.PrevOutput.Value, w.utxos[i].UTXOEntry->Amount());
    EXPECT_EQ(psi.PrevOutput.ScriptPublicKey, w.utxos[i].UTXOEntry->ScriptPublicKey());
    EXPECT_EQ(psi.MinimumSignatures, 2u);
    EXPECT_EQ(psi.DerivationPath, w.utxos[i].DerivationPath);
    ASSERT_EQ(psi.PubKeySignaturePairs.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
      // Deriving the expected text separately for each key and path shows that a pair holds the
      // key at the input's own path, not the account key.
      const auto expected = bip32::DeserializeExtendedKey(sorted[k])
                                ->DeriveFromPath(w.utxos[i].DerivationPath)
                                ->String();
      EXPECT_EQ(psi.PubKeySignaturePairs[k].ExtendedPublicKey, expected);
      EXPECT_FALSE(psi.PubKeySignaturePairs[k].HasSignature());
    }
  }
  EXPECT_FALSE(IsTransactionFullySigned(w.unsignedTx()).value());
}

TEST(TransactionTest, SingleKeyInputsSignExtractAndVerify) {
  for (bool ecdsa : {false, true}) {
    SCOPED_TRACE(ecdsa ? "ECDSA" : "Schnorr");
    // Two paths share the parent "m/0" and one lies below "m/1", so signing uses a cached parent
    // key as well as a fresh one.
    walletFixture w(1, 1, ecdsa, {"m/0/1", "m/0/2", "m/1/7"});
    auto signedBytes = Sign(simnet(), w.keys.mnemonics, w.unsignedTx(), ecdsa);
    ASSERT_TRUE(signedBytes.has_value()) << signedBytes.error().Message();
    EXPECT_TRUE(IsTransactionFullySigned(*signedBytes).value());
    for (const auto& psi : read(*signedBytes).PartiallySignedInputs) {
      // 64 bytes of signature and one closing byte for the hash type, which is 0x01 for
      // SigHashAll. The size is the same for both key types.
      ASSERT_EQ(psi.PubKeySignaturePairs[0].Signature.size(), 65u);
      EXPECT_EQ(psi.PubKeySignaturePairs[0].Signature.back(), 0x01);
    }
    auto tx = ExtractTransaction(*signedBytes, ecdsa);
    ASSERT_TRUE(tx.has_value()) << tx.error().Message();
    for (const auto& in : tx->Inputs) {
      EXPECT_EQ(in.SigOpCount, 1);
      // One push opcode, 0x41 for 65 bytes, and the 65-byte signature make 66.
      ASSERT_EQ(in.SignatureScript.size(), 66u);
      EXPECT_EQ(in.SignatureScript[0], 0x41);
    }
    EXPECT_EQ(w.verify(*tx), "ok");
    // The wrong key type does not verify.
    EXPECT_NE(w.verify(ExtractTransaction(
                           Sign(simnet(), w.keys.mnemonics, w.unsignedTx(), !ecdsa).value(), ecdsa)
                           .value()),
              "ok");
  }
}

TEST(TransactionTest, TwoOfThreeMultisig) {
  for (bool ecdsa : {false, true}) {
    SCOPED_TRACE(ecdsa ? "ECDSA" : "Schnorr");
    walletFixture w(3, 2, ecdsa, {"m/1/0/3", "m/2/1/4"});
    const auto unsignedBytes = w.unsignedTx();

    // One cosigner: not enough, and extraction says how many are missing.
    auto one = Sign(simnet(), {w.keys.mnemonics[1]}, unsignedBytes, ecdsa);
    ASSERT_TRUE(one.has_value()) << one.error().Message();
    EXPECT_FALSE(IsTransactionFullySigned(*one).value());
    auto tooFew = ExtractTransaction(*one, ecdsa);
    ASSERT_FALSE(tooFew.has_value());
    // Two needed less one present gives 1.
    EXPECT_EQ(tooFew.error().Message(), "missing 1 signatures");

    // A second cosigner completes it; a third finds it complete and changes
    // nothing.
    auto two = Sign(simnet(), {w.keys.mnemonics[2]}, *one, ecdsa);
    ASSERT_TRUE(two.has_value());
    EXPECT_TRUE(IsTransactionFullySigned(*two).value());
    auto three = Sign(simnet(), {w.keys.mnemonics[0]}, *two, ecdsa);
    ASSERT_TRUE(three.has_value());
    // Equal bytes show that the third mnemonic was skipped: SignDeserialized saw a complete
    // transaction and left the loop before signing.
    EXPECT_EQ(*three, *two);

    auto tx = ExtractTransaction(*two, ecdsa);
    ASSERT_TRUE(tx.has_value()) << tx.error().Message();
    // The count is the number of keys in the input, 3, and not the minimum of 2.
    for (const auto& in : tx->Inputs) EXPECT_EQ(in.SigOpCount, 3);
    EXPECT_EQ(w.verify(*tx), "ok");

    // Both mnemonics in one call give a transaction that verifies too.
    auto both = Sign(simnet(), {w.keys.mnemonics[0], w.keys.mnemonics[2]}, unsignedBytes, ecdsa);
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(w.verify(ExtractTransaction(*both, ecdsa).value()), "ok");
  }
}

TEST(TransactionTest, SignaturesBeyondTheMinimumStayOutOfTheScript) {
  walletFixture w(3, 2, false, {"m/1/0/3"});
  // All three cosigners sign while the input still lacks signatures.
  auto model = read(w.unsignedTx());
  // SignDeserialized stops once the minimum is met, so the third mnemonic would normally add
  // nothing. Raising the minimum to 3 after the first signature keeps the input incomplete: the
  // count goes 1, 2, 3 and each mnemonic signs.
  for (const auto& m : w.keys.mnemonics) {
    ASSERT_TRUE(SignDeserialized(simnet(), {m}, model, false).has_value());
    model.PartiallySignedInputs[0].MinimumSignatures = 3;
  }
  // The minimum goes into the redeem script, so it must be 2 again for the script to match the one
  // behind the address.
  model.PartiallySignedInputs[0].MinimumSignatures = 2;
  ASSERT_EQ(model.PartiallySignedInputs[0].SignatureCount(), 3u);
  // Expected size: two pushes of 66 bytes make 132, two bytes introduce the redeem script, and the
  // script has 102 (three keys of 33 bytes with their push, and three opcodes), 236 in all. A
  // third signature would make it 302.
  auto tx = ExtractTransactionDeserialized(model, false);
  ASSERT_TRUE(tx.has_value());
  // Two 65-byte signature pushes and the 102-byte redeem script.
  EXPECT_EQ(tx->Inputs[0].SignatureScript.size(), 2 * 66 + 2 + 102u);
  EXPECT_EQ(w.verify(*tx), "ok");
}

TEST(TransactionTest, ResigningReplacesASignatureAndBothVerify) {
  walletFixture w(3, 2, false, {"m/1/0/3"});
  auto first = Sign(simnet(), {w.keys.mnemonics[0]}, w.unsignedTx(), false).value();
  // One signature of two leaves the input incomplete, so the same mnemonic signs again instead of
  // being skipped.
  auto again = Sign(simnet(), {w.keys.mnemonics[0]}, first, false).value();
  const auto a = read(first).PartiallySignedInputs[0];
  const auto b = read(again).PartiallySignedInputs[0];
  EXPECT_EQ(a.SignatureCount(), 1u);
  EXPECT_EQ(b.SignatureCount(), 1u);
  std::vector<std::uint8_t> sigA, sigB;
  // The signed pair's position depends on the sort order of the keys, so both models are searched
  // for it.
  for (size_t k = 0; k < 3; ++k) {
    if (a.PubKeySignaturePairs[k].HasSignature()) sigA = a.PubKeySignaturePairs[k].Signature;
    if (b.PubKeySignaturePairs[k].HasSignature()) sigB = b.PubKeySignaturePairs[k].Signature;
  }
  // The same key signs the same input twice and the results must differ, which proves that the
  // second signature replaced the first.
  EXPECT_NE(sigA, sigB);
  for (const auto& partial : {first, again}) {
    auto done = Sign(simnet(), {w.keys.mnemonics[1]}, partial, false).value();
    EXPECT_EQ(w.verify(ExtractTransaction(done, false).value()), "ok");
  }
}

TEST(TransactionTest, RedeemScriptElementLimit) {
  // Each key takes 33 bytes and three opcodes are added: 15 keys give 498 bytes, within the limit
  // of 520, and 16 give 531, over it.
  const struct {
    size_t keys;
    std::string error;
  } cases[] = {
      {15, ""},
      {16,
       "adding a data element of 531 bytes would exceed the maximum allowed script element size "
       "of 520"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    // A minimum of 1 lets one mnemonic complete the input. The seeds start at 20, so mnemonics[3]
    // comes from seed 23.
    walletFixture w(c.keys, 1, false, {"m/1/0/0"}, 20);
    auto signedBytes = Sign(simnet(), {w.keys.mnemonics[3]}, w.unsignedTx(), false);
    // Signing succeeds for 16 keys too, since the limit applies only when extraction pushes the
    // redeem script.
    ASSERT_TRUE(signedBytes.has_value()) << signedBytes.error().Message();
    auto tx = ExtractTransaction(*signedBytes, false);
    if (c.error.empty()) {
      ASSERT_TRUE(tx.has_value()) << tx.error().Message();
      EXPECT_EQ(w.verify(*tx), "ok");
      continue;
    }
    ASSERT_FALSE(tx.has_value());
    EXPECT_EQ(tx.error().Message(), c.error);
  }
}

TEST(TransactionTest, SigningAndExtractingACloneLeavesTheOriginal) {
  walletFixture w(3, 2, false, {"m/1/0/3", "m/1/0/4"});
  auto original = read(w.unsignedTx());
  const auto before = ser::SerializePartiallySignedTransaction(original).value();
  auto clone = original.Clone();
  ASSERT_TRUE(SignDeserialized(simnet(), {w.keys.mnemonics[0], w.keys.mnemonics[1]}, clone, false)
                  .has_value());
  ASSERT_TRUE(ExtractTransactionDeserialized(clone, false).has_value());
  EXPECT_EQ(ser::SerializePartiallySignedTransaction(original).value(), before);
  // Signing sets UTXOEntry and extraction sets SignatureScript, so these two fields would show a
  // clone that shares its inputs with the original.
  EXPECT_EQ(original.Tx.Inputs[0].UTXOEntry, nullptr);
  EXPECT_TRUE(original.Tx.Inputs[0].SignatureScript.empty());
}

TEST(TransactionTest, RefusedTransactions) {
  walletFixture w(3, 2, false, {"m/1/0/3"});
  walletFixture single(1, 1, false, {"m/0/3"});
  // Seed 99 lies outside the fixtures' seeds 1 to 3, so this mnemonic owns none of the keys.
  const auto stranger = testwallet::FixedMnemonic(99);

  auto noPairs = read(single.unsignedTx());
  noPairs.PartiallySignedInputs[0].PubKeySignaturePairs.clear();
  auto unsignedSingle = read(single.unsignedTx());
  auto mismatch = read(w.unsignedTx());
  // Two partially signed inputs now stand against one transaction input. Both mismatch cases can
  // share this model because it is refused before anything in it changes.
  mismatch.PartiallySignedInputs.push_back(mismatch.PartiallySignedInputs[0]);
  auto manyPairs = read(w.unsignedTx());
  // Adds 253 blank pairs to the three real ones, one more than SigOpCount can hold. The error
  // comes before any key is derived.
  manyPairs.PartiallySignedInputs[0].PubKeySignaturePairs.resize(256);
  auto publicPath = read(single.unsignedTx());
  // The capital M asks for the public key. Its text still matches the pair, so the refusal comes
  // from signInput and not from the missing-match error.
  publicPath.PartiallySignedInputs[0].DerivationPath = "M/0/3";

  const struct {
    std::string name;
    std::function<util::errors::Result<void>()> run;
    std::string error;
  } cases[] = {
      {"stranger signs",
       [&] {
         auto r = Sign(simnet(), {stranger}, w.unsignedTx(), false);
         // Drops the value and keeps the error, so that cases with different result types fit one
         // table.
         return r ? util::errors::Ok() : util::errors::Result<void>(r.error());
       },
       "Public key doesn't match any of the transaction public keys"},
      {"garbage bytes",
       [&] {
         auto r = Sign(simnet(), w.keys.mnemonics, std::vector<std::uint8_t>{0xff, 0x00}, false);
         return r ? util::errors::Ok() : util::errors::Result<void>(r.error());
       },
       "failed to parse partially signed transaction"},
      {"no pairs",
       [&] {
         auto r = ExtractTransactionDeserialized(noPairs, false);
         return r ? util::errors::Ok() : util::errors::Result<void>(r.error());
       },
       "partially signed input 0 has no public keys"},
      {"single key unsigned",
       [&] {
         auto r = ExtractTransactionDeserialized(unsignedSingle, false);
         return r ? util::errors::Ok() : util::errors::Result<void>(r.error());
       },
       "missing signature"},
      {"input count mismatch on extraction",
       [&] {
         auto r = ExtractTransactionDeserialized(mismatch, false);
         return r ? util::errors::Ok() : util::errors::Result<void>(r.error());
       },
       "2 partially signed inputs for 1 inputs"},
      {"input count mismatch on signing",
       [&] { return SignDeserialized(simnet(), w.keys.mnemonics, mismatch, false); },
       "2 partially signed inputs for 1 inputs"},
      {"more pairs than a count holds",
       [&] { return SignDeserialized(simnet(), w.keys.mnemonics, manyPairs, false); },
       "partially signed input 0 has 256 public keys, more than 255"},
      {"public derivation path",
       [&] { return SignDeserialized(simnet(), single.keys.mnemonics, publicPath, false); },
       "cannot sign input 0 with a public key"},
      {"bad derivation path",
       [&] {
         auto bad = read(single.unsignedTx());
         // The only slash is at index 1, so this path goes to DeriveFromPath whole, without the
         // parent cache.
         bad.PartiallySignedInputs[0].DerivationPath = "m/x";
         return SignDeserialized(simnet(), single.keys.mnemonics, bad, false);
       },
       "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"bad last element of a derivation path",
       [&] {
         auto bad = read(single.unsignedTx());
         // Splits into the valid parent "m/0" and the last step "m/", so the error arises in the
         // second derivation and must read as it would for the whole path.
         bad.PartiallySignedInputs[0].DerivationPath = "m/0/";
         return SignDeserialized(simnet(), single.keys.mnemonics, bad, false);
       },
       "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"bad middle element of a derivation path",
       [&] {
         auto bad = read(single.unsignedTx());
         // Here the parent "m/2147483648" fails, before the last step is tried. The limit itself
         // is already refused, so 2147483647 is the highest index that passes.
         bad.PartiallySignedInputs[0].DerivationPath = "m/2147483648/1";
         return SignDeserialized(simnet(), single.keys.mnemonics, bad, false);
       },
       "max index value is 2147483648 but got 2147483648"},
  };
  for (const auto& c : cases) {
    auto got = c.run();
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
  }
}

TEST(TransactionTest, NoInputsIsFullySigned) {
  ser::PartiallySignedTransaction empty;
  const auto bytes = ser::SerializePartiallySignedTransaction(empty).value();
  EXPECT_TRUE(IsTransactionFullySigned(bytes).value());
  // Getting the same bytes back and no error shows that the mnemonic was never tried: with no
  // pairs to match, signWithMnemonic would have failed.
  EXPECT_EQ(Sign(simnet(), {testwallet::FixedMnemonic(1)}, bytes, false).value(), bytes);
}

TEST(TransactionTest, DaemonUTXOs) {
  const std::string id(64, 'a');
  DaemonUTXOsByAddressesEntry good;
  good.Outpoint = DaemonOutpoint{id, 3};
  // Version 0x10002 has a bit above the low 16, so it must come out as 2, and the script mixes
  // upper and lower case hexadecimal digits.
  good.UTXOEntry = DaemonUTXOEntry{500, DaemonScriptPublicKey{0x10002, "20ABac"}, 42, true};
  auto converted = OlvexwalletdUTXOsTolibqelwalletUTXOs(std::vector{good, good});
  ASSERT_TRUE(converted.has_value());
  ASSERT_EQ(converted->size(), 2u);
  // Checks the second result, which also shows that conversion goes on past the first entry.
  const auto& u = (*converted)[1];
  EXPECT_EQ(u.Outpoint.TransactionID.String(), id);
  EXPECT_EQ(u.Outpoint.Index, 3u);
  EXPECT_EQ(u.UTXOEntry->Amount(), 500u);
  EXPECT_TRUE(u.UTXOEntry->ScriptPublicKey().Script ==
              (std::vector<std::uint8_t>{0x20, 0xab, 0xac}));
  EXPECT_EQ(u.UTXOEntry->ScriptPublicKey().Version, 2);
  EXPECT_EQ(u.UTXOEntry->BlockDAAScore(), 42u);
  EXPECT_TRUE(u.UTXOEntry->IsCoinbase());
  EXPECT_TRUE(u.DerivationPath.empty());

  // Each bad entry below differs from the good one in a single field, so the error can only come
  // from that field.
  auto noOutpoint = good;
  noOutpoint.Outpoint.reset();
  auto noEntry = good;
  noEntry.UTXOEntry.reset();
  auto noScript = good;
  noScript.UTXOEntry->ScriptPublicKey.reset();
  auto badScript = good;
  badScript.UTXOEntry->ScriptPublicKey->ScriptPublicKey = "abc";
  auto badID = good;
  badID.Outpoint->TransactionID = "zz";
  const struct {
    DaemonUTXOsByAddressesEntry entry;
    std::string error;
  } cases[] = {
      {noOutpoint, "UTXO entry 1 is incomplete"},
      {noEntry, "UTXO entry 1 is incomplete"},
      {noScript, "UTXO entry 1 is incomplete"},
      {badScript, "encoding/hex: odd length hex string"},
  };
  for (const auto& c : cases) {
    // The good entry goes first, so the index in the message must be 1 and not simply 0.
    auto got = OlvexwalletdUTXOsTolibqelwalletUTXOs(std::vector{good, c.entry});
    ASSERT_FALSE(got.has_value()) << c.error;
    EXPECT_EQ(got.error().Message(), c.error);
  }
  // Only the failure is checked here, not the text of the ID parser's error.
  EXPECT_FALSE(OlvexwalletdUTXOsTolibqelwalletUTXOs(std::vector{badID}).has_value());
}

}  // namespace
}  // namespace cmd::qelwallet::libqelwallet
