/*
 * Builds spending transactions, runs them through the engine and compares the outcome as text,
 * either "ok" or an error name with its message. The helpers put together keys, signatures and
 * scripts for both signature schemes, and the SignedEngineTest cases run once under each scheme.
 * The remaining tests cover what does not depend on the scheme, such as limits, script transitions
 * and disassembly, or what needs one particular scheme. Several cases append OpNot, so that "ok"
 * proves a check pushed false instead of raising an error.
 */
#include "domain/consensus/utils/txscript/engine.h"

#include <gtest/gtest.h>

#include "domain/consensus/utils/hashes/hashes.h"
#include "domain/consensus/utils/txscript/scriptbuilder.h"
#include "domain/consensus/utils/txscript/testutil.h"
#include "util/testutil/result_matchers.h"

namespace domain::consensus::utils::txscript {
namespace {

using namespace testutil;  // NOLINT
using consensushashing::SigHashType;
using model::externalapi::DomainTransaction;
using model::externalapi::ScriptPublicKey;

// The values 1, 2 and 4 in the low three bits, each without and with 0x80.
constexpr SigHashType kStandardTypes[] = {0x01, 0x02, 0x04, 0x81, 0x82, 0x84};

// The builder picks the push opcode. The engine demands minimal pushes when it executes them, so a
// badly chosen prefix would fail before any signature was looked at.
ByteString pushOf(const ByteString& data) {
  auto s = NewScriptBuilder().AddData(data).Script();
  return s.value();
}

enum class scheme { schnorr, ecdsa };

// The signature (with its hash-type byte) of input idx of tx by key.
ByteString sign(scheme sc, const testKey& key, const DomainTransaction& tx, size_t idx,
                SigHashType type) {
  // Fresh for each signature, so no partial hash from an earlier state of tx can enter this one.
  consensushashing::SighashReusedValues r;
  ByteString sig;
  if (sc == scheme::schnorr) {
    sig = SignSchnorr(
        key, consensushashing::CalculateSignatureHashSchnorr(tx, static_cast<int>(idx), type, r)
                 .value());
  } else {
    sig = SignECDSA(
        key,
        consensushashing::CalculateSignatureHashECDSA(tx, static_cast<int>(idx), type, r).value());
  }
  // The type goes in twice: it shapes the hash that was signed, and as the 65th byte it tells the
  // engine which hash to compute.
  sig.push_back(type);
  return sig;
}

// The two forms differ in length: 32 bytes x-only for Schnorr, 33 bytes compressed for ECDSA.
const ByteString& pubKeyOf(scheme sc, const testKey& key) {
  return sc == scheme::schnorr ? key.schnorrPubKey : key.ecdsaPubKey;
}

ScriptPublicKey payToPubKey(scheme sc, const testKey& key) {
  return {Cat({pushOf(pubKeyOf(sc, key)), {sc == scheme::schnorr ? OpCheckSig : OpCheckSigECDSA}}),
          0};
}

// The order of the keys matters, as signatures must follow it. It also changes the script's hash,
// which the pay-to-script-hash test uses.
ByteString multiSig2of3(scheme sc, const testKey& k1, const testKey& k2, const testKey& k3) {
  return Cat({{Op2},
              pushOf(pubKeyOf(sc, k1)),
              pushOf(pubKeyOf(sc, k2)),
              pushOf(pubKeyOf(sc, k3)),
              {Op3, sc == scheme::schnorr ? OpCheckMultiSig : OpCheckMultiSigECDSA}});
}

// The engine goes on to a redeem script only for the pattern that isScriptHash recognises, so the
// shape must be exact: OpBlake3, a 32-byte push of the hash, OpEqual.
ScriptPublicKey payToScriptHash(const ByteString& redeem) {
  const auto h = hashes::Blake3(redeem);
  return {Cat({{OpBlake3, OpData32}, ByteString(h.begin(), h.end()), {OpEqual}}), 0};
}

class SignedEngineTest : public testing::TestWithParam<scheme> {
 protected:
  // A single-key script pays to k1, with k2 as the wrong signer; the multi-signature scripts use
  // all three.
  const testKey k1 = NewTestKey(1), k2 = NewTestKey(2), k3 = NewTestKey(3);
};

TEST_P(SignedEngineTest, PayToPubKeyEveryHashType) {
  const scheme sc = GetParam();
  const auto spk = payToPubKey(sc, k1);
  for (SigHashType type : kStandardTypes) {
    SCOPED_TRACE(int(type));
    // Input 1 has no output of its own, so SigHashSingle signs no output.
    auto tx = SpendingTx(spk, 2, 1);
    // Input 1 is signed after input 0 already has its signature script. That does not disturb
    // either signature, because signature scripts are not part of the signed hash; the runs start
    // once both are in place.
    for (size_t idx = 0; idx < 2; ++idx) {
      tx.Inputs[idx].SignatureScript = pushOf(sign(sc, k1, tx, idx, type));
    }
    for (size_t idx = 0; idx < 2; ++idx) EXPECT_EQ(Describe(RunInput(tx, idx, spk)), "ok");

    // A changed output breaks every signature that commits to it.
    auto changed = tx;
    changed.Outputs[0].Value++;
    // For input 0, 0x81 masks to 0x01 and 0x84 to 0x04, and both cover output 0, the latter
    // because the output has the input's own index. 0x82 masks to 0x02, covers no output and
    // survives the change.
    const bool commitsToOutput0 = (type & 0x07) == 0x01 || (type & 0x07) == 0x04;
    EXPECT_EQ(Describe(RunInput(changed, 0, spk)),
              commitsToOutput0 ? "ErrNullFail: signature not empty on failed checksig" : "ok");
  }
}

TEST_P(SignedEngineTest, SignatureOfAnotherKeyFailsWithNullFail) {
  const scheme sc = GetParam();
  const auto spk = payToPubKey(sc, k1);
  auto tx = SpendingTx(spk);
  // Well formed but made by the wrong key. A failed check with a non-empty signature ends the
  // script with an error and does not push false.
  tx.Inputs[0].SignatureScript = pushOf(sign(sc, k2, tx, 0, 0x01));
  EXPECT_EQ(Describe(RunInput(tx, 0, spk)), "ErrNullFail: signature not empty on failed checksig");
}

TEST_P(SignedEngineTest, MultiSig2of3EveryHashType) {
  const scheme sc = GetParam();
  const ScriptPublicKey spk{multiSig2of3(sc, k1, k2, k3), 0};
  for (SigHashType type : kStandardTypes) {
    SCOPED_TRACE(int(type));
    auto tx = SpendingTx(spk, 1, 2);
    // Any two keys, signatures in the order of their keys.
    const std::pair<const testKey*, const testKey*> pairs[] = {{&k1, &k2}, {&k1, &k3}, {&k2, &k3}};
    // The second signature uses 0x81 whatever the first one uses, which shows that each signature
    // is checked under its own hash type.
    for (auto [a, b] : pairs) {
      tx.Inputs[0].SignatureScript =
          Cat({pushOf(sign(sc, *a, tx, 0, type)), pushOf(sign(sc, *b, tx, 0, 0x81))});
      EXPECT_EQ(Describe(RunInput(tx, 0, spk)), "ok");
    }
    // The same two signatures in the wrong order.
    tx.Inputs[0].SignatureScript =
        Cat({pushOf(sign(sc, k2, tx, 0, type)), pushOf(sign(sc, k1, tx, 0, type))});
    // Whichever end the matching starts from, the key that the second signature needs has already
    // been passed when its turn comes.
    EXPECT_EQ(Describe(RunInput(tx, 0, spk)),
              "ErrNullFail: not all signatures empty on failed checkmultisig");
  }
}

TEST_P(SignedEngineTest, MultiSigEmptySignaturesPushFalse) {
  const scheme sc = GetParam();
  // OpNot turns a pushed false into the single true item the engine wants at the end.
  const ScriptPublicKey spk{Cat({multiSig2of3(sc, k1, k2, k3), {OpNot}}), 0};
  auto tx = SpendingTx(spk);
  // Two empty items stand for the two signatures; they are the one way to fail a 2-of-3 without
  // ending the script.
  tx.Inputs[0].SignatureScript = {Op0, Op0};
  EXPECT_EQ(Describe(RunInput(tx, 0, spk)), "ok");
  // One real signature and one empty one still fail the 2-of-3 with NULLFAIL.
  tx.Inputs[0].SignatureScript = Cat({pushOf(sign(sc, k1, tx, 0, 0x01)), {Op0}});
  EXPECT_EQ(Describe(RunInput(tx, 0, spk)),
            "ErrNullFail: not all signatures empty on failed checkmultisig");
}

TEST_P(SignedEngineTest, PayToScriptHashMultiSig) {
  const scheme sc = GetParam();
  const auto redeem = multiSig2of3(sc, k1, k2, k3);
  const auto spk = payToScriptHash(redeem);
  auto tx = SpendingTx(spk);
  // The signatures commit to the spent output: the script-hash script.
  tx.Inputs[0].SignatureScript =
      Cat({pushOf(sign(sc, k1, tx, 0, 0x01)), pushOf(sign(sc, k3, tx, 0, 0x01)), pushOf(redeem)});
  // The engine takes the redeem script off the saved stack, which leaves the two signatures for
  // the multi-signature check.
  EXPECT_EQ(Describe(RunInput(tx, 0, spk)), "ok");

  // Another redeem script does not match the hash.
  auto other = tx;
  other.Inputs[0].SignatureScript =
      Cat({pushOf(sign(sc, k1, tx, 0, 0x01)), pushOf(sign(sc, k3, tx, 0, 0x01)),
           pushOf(multiSig2of3(sc, k1, k3, k2))});
  // Swapping k2 and k3 changes the script's hash, so OpEqual leaves false and the run ends before
  // the redeem script is parsed. The signatures play no part in this failure.
  EXPECT_EQ(Describe(RunInput(other, 0, spk)),
            "ErrEvalFalse: false stack entry at end of script execution");
}

// The caches are asked by the bytes the script carries before anything is
// parsed: a cached pair passes without parsing or verifying (shown with
// garbage planted under the real hash), in single and multi-signature
// checks alike, and a key that does not parse never gets in.
TEST_P(SignedEngineTest, TheCacheIsAskedByRawBytesAndKeepsOutKeysThatDoNotParse) {
  const scheme sc = GetParam();
  struct caches {
    SigCache schnorr{10};
    SigCacheECDSA ecdsa{10};
    std::size_t len(scheme which) const {
      return which == scheme::schnorr ? schnorr.Len() : ecdsa.Len();
    }
  };
  // Runs input 0 with both caches, or with none when c is null. An error from NewEngine is put in
  // the same text form as one from Execute, so callers compare a single string.
  auto run = [](const DomainTransaction& tx, const ScriptPublicKey& spk, caches* c) {
    consensushashing::SighashReusedValues reused;
    auto vm = NewEngine(spk, tx, 0, ScriptNoFlags, c ? &c->schnorr : nullptr,
                        c ? &c->ecdsa : nullptr, reused);
    if (!vm.has_value()) return Describe(util::errors::Result<void>(vm.error()));
    return Describe((*vm)->Execute());
  };
  // The hash the engine will look up for input 0. It can be computed before the signature script
  // is filled in, since that script is not covered.
  auto hashOf = [sc](const DomainTransaction& tx, SigHashType type) {
    consensushashing::SighashReusedValues r;
    return sc == scheme::schnorr
               ? consensushashing::CalculateSignatureHashSchnorr(tx, 0, type, r).value()
               : consensushashing::CalculateSignatureHashECDSA(tx, 0, type, r).value();
  };
  // Plants (hash, garbage, key) as if that pair had verified.
  auto plant = [sc](caches& c, const model::externalapi::DomainHash& hash,
                    const ByteString& garbage, const testKey& key) {
    if (sc == scheme::schnorr) {
      c.schnorr.Add(
          hash, NewSchnorrSignature(std::span<const std::uint8_t, 64>(garbage.data(), 64)),
          *ParseSchnorrPublicKey(std::span<const std::uint8_t, 32>(key.schnorrPubKey.data(), 32)));
    } else {
      // Both parse results are dereferenced unchecked, so the garbage must still parse as a
      // compact signature and the key must be a curve point.
      c.ecdsa.Add(
          hash, *ParseECDSASignature(std::span<const std::uint8_t, 64>(garbage.data(), 64)),
          *ParseECDSAPublicKey(std::span<const std::uint8_t, 33>(key.ecdsaPubKey.data(), 33)));
    }
  };
  // Bytes of 0x22 and 0x23 keep r and s below the group order, so they parse as ECDSA signatures
  // although nobody signed anything. Bytes of 0xff would not parse.
  const ByteString garbage1 = Repeat(0x22, 64), garbage2 = Repeat(0x23, 64);

  struct shape {
    const char* name;
    ScriptPublicKey spk;
    std::vector<const testKey*> signers;
  };
  // The signers are in the order of their keys in the script, because the signature script is
  // built by walking this list.
  const shape shapes[] = {{"checksig", payToPubKey(sc, k1), {&k1}},
                          {"multisig", {multiSig2of3(sc, k1, k2, k3), 0}, {&k1, &k2}}};
  for (const auto& sh : shapes) {
    SCOPED_TRACE(sh.name);
    auto tx = SpendingTx(sh.spk);
    ByteString sigScript;
    for (const auto* signer : sh.signers)
      sigScript = Cat({sigScript, pushOf(sign(sc, *signer, tx, 0, 0x01))});
    tx.Inputs[0].SignatureScript = sigScript;
    caches c;
    // Both signatures of the multi-signature sign one hash: one entry.
    EXPECT_EQ(run(tx, sh.spk, &c), "ok");
    EXPECT_EQ(c.len(sc), 1u);
    // The second run goes against a filled cache and must leave its size unchanged.
    EXPECT_EQ(run(tx, sh.spk, &c), "ok");
    EXPECT_EQ(c.len(sc), 1u);

    // Each garbage signature under its own hash type, so each has its own
    // entry.
    auto forged = SpendingTx(sh.spk);
    caches planted;
    ByteString forgedScript;
    const ByteString* garbage[] = {&garbage1, &garbage2};
    // With one type for both, the two planted pairs would share a hash, and so a single entry, as
    // the genuine signatures above do.
    const SigHashType types[] = {0x01, 0x81};
    for (std::size_t i = 0; i < sh.signers.size(); ++i) {
      plant(planted, hashOf(forged, types[i]), *garbage[i], *sh.signers[i]);
      forgedScript = Cat({forgedScript, pushOf(Cat({*garbage[i], {types[i]}}))});
    }
    forged.Inputs[0].SignatureScript = forgedScript;
    EXPECT_EQ(run(forged, sh.spk, &planted), "ok");
    // The control run: the same transaction fails without a cache, so the planted entries alone
    // made it pass.
    EXPECT_EQ(run(forged, sh.spk, nullptr),
              sh.signers.size() == 1 ? "ErrNullFail: signature not empty on failed checksig"
                                     : "ErrNullFail: not all signatures empty on failed "
                                       "checkmultisig");
  }

  // A key of the right length that is no curve point: the check answers
  // false as without a cache, and nothing is cached.
  ByteString badKey = sc == scheme::schnorr ? Repeat(0xff, 32) : Cat({{0x05}, Repeat(0x01, 32)});
  // The bad Schnorr key is above the field size, and 0x05 is not a prefix of a compressed key.
  // Each has the right length for its scheme, so it reaches the parser.
  const ScriptPublicKey bad{
      Cat({pushOf(badKey), {sc == scheme::schnorr ? OpCheckSig : OpCheckSigECDSA, OpNot}}), 0};
  auto tx = SpendingTx(bad);
  tx.Inputs[0].SignatureScript = pushOf(Cat({garbage1, {0x01}}));
  caches c;
  EXPECT_EQ(run(tx, bad, nullptr), "ok");
  EXPECT_EQ(run(tx, bad, &c), "ok");
  // Adding both sizes catches an entry that went into the wrong scheme's cache as well.
  EXPECT_EQ(c.schnorr.Len() + c.ecdsa.Len(), 0u);
}

// The lambda puts the scheme's name in place of an index, so a failing case reads as ".../Schnorr"
// or ".../ECDSA".
INSTANTIATE_TEST_SUITE_P(Schemes, SignedEngineTest, testing::Values(scheme::schnorr, scheme::ecdsa),
                         [](const testing::TestParamInfo<scheme>& p) {
                           return p.param == scheme::schnorr ? "Schnorr" : "ECDSA";
                         });

TEST(EngineTest, HighSEcdsaSignatureFailsWithNullFail) {
  const auto k = NewTestKey(4);
  const auto spk = payToPubKey(scheme::ecdsa, k);
  auto tx = SpendingTx(spk);
  auto sig = sign(scheme::ecdsa, k, tx, 0, 0x01);
  tx.Inputs[0].SignatureScript = pushOf(sig);
  // Establishes that the signature is good before it is altered, so the later failure can come
  // only from the changed s.
  ASSERT_EQ(Describe(RunInput(tx, 0, spk)), "ok");
  // ToHighS works on the bare 64 bytes, so the hash-type byte comes off here and goes back on
  // afterwards. For an ECDSA signature (r, s), (r, n - s) satisfies the same equation; the library
  // accepts just the lower of the two.
  sig.pop_back();
  auto high = ToHighS(sig);
  high.push_back(0x01);
  tx.Inputs[0].SignatureScript = pushOf(high);
  EXPECT_EQ(Describe(RunInput(tx, 0, spk)), "ErrNullFail: signature not empty on failed checksig");
}

TEST(EngineTest, UnparseableKeysAndSignaturesPushFalse) {
  // 32 bytes of 0xff are not an x coordinate below the field size.
  const ScriptPublicKey badKey{Cat({pushOf(Repeat(0xff, 32)), {OpCheckSig, OpNot}}), 0};
  // The signature is not empty, yet there is no NULLFAIL error: a key that does not parse makes
  // the check push false, and OpNot turns that into success.
  EXPECT_EQ(Describe(RunScripts(pushOf(Cat({Repeat(1, 64), {0x01}})), badKey.Script)), "ok");
  // r = s = n - 1 + 2 overflows the group order: the compact parse fails.
  const auto k = NewTestKey(5);
  const ScriptPublicKey ecdsa{Cat({pushOf(k.ecdsaPubKey), {OpCheckSigECDSA, OpNot}}), 0};
  EXPECT_EQ(Describe(RunScripts(pushOf(Cat({Repeat(0xff, 64), {0x01}})), ecdsa.Script)), "ok");
}

TEST(EngineTest, SignatureCacheIsConsultedAndFilled) {
  const auto k = NewTestKey(6);
  const auto spk = payToPubKey(scheme::schnorr, k);
  auto tx = SpendingTx(spk);
  tx.Inputs[0].SignatureScript = pushOf(sign(scheme::schnorr, k, tx, 0, 0x01));
  SigCache cache(10);
  SigCacheECDSA ecdsaCache(10);
  consensushashing::SighashReusedValues reused;
  auto vm = NewEngine(spk, tx, 0, ScriptNoFlags, &cache, &ecdsaCache, reused).value();
  ASSERT_EQ(Describe(vm->Execute()), "ok");
  EXPECT_EQ(cache.Len(), 1u);
  // A Schnorr check leaves the ECDSA cache untouched, even when both are supplied.
  EXPECT_EQ(ecdsaCache.Len(), 0u);

  // A pair the cache holds is taken as valid without verifying: a garbage
  // signature placed in the cache passes.
  auto forged = SpendingTx(spk);
  const ByteString garbage = Repeat(0x42, 64);
  consensushashing::SighashReusedValues r2;
  // The planted entry must carry exactly the hash the engine computes for this transaction and
  // type; with another hash the lookup would miss and the garbage would be verified.
  const auto hash = consensushashing::CalculateSignatureHashSchnorr(forged, 0, 0x01, r2).value();
  SigCache planted(10);
  planted.Add(
      hash, NewSchnorrSignature(std::span<const std::uint8_t, 64>(garbage.data(), 64)),
      *ParseSchnorrPublicKey(std::span<const std::uint8_t, 32>(k.schnorrPubKey.data(), 32)));
  forged.Inputs[0].SignatureScript = pushOf(Cat({garbage, {0x01}}));
  consensushashing::SighashReusedValues r3;
  EXPECT_EQ(Describe(NewEngine(spk, forged, 0, 0, &planted, nullptr, r3).value()->Execute()), "ok");
  consensushashing::SighashReusedValues r4;
  // Without the cache the same garbage signature is verified and fails.
  EXPECT_EQ(Describe(NewEngine(spk, forged, 0, 0, nullptr, nullptr, r4).value()->Execute()),
            "ErrNullFail: signature not empty on failed checksig");
}

TEST(EngineTest, PayToScriptHashWalkThrough) {
  // The redeem script is the single opcode OP_1, so it leaves one true item and needs no input.
  const ByteString r = {Op1};
  const auto spk = payToScriptHash(r);
  // The signature script pushes one byte, the redeem script itself. After the hash check the
  // restored stack is empty, and OP_1 then leaves the one item required.
  EXPECT_EQ(Describe(RunScripts({OpData1, Op1}, spk.Script)), "ok");
  // The extra OP_1 lies under the redeem script and survives the restore, so two items remain at
  // the end.
  EXPECT_EQ(Describe(RunScripts({Op1, OpData1, Op1}, spk.Script)),
            "ErrCleanStack: stack contains 1 unexpected items");
  // An empty redeem script is skipped; the check runs on the restored stack.
  const auto emptySpk = payToScriptHash({});
  // OP_0 pushes an empty item, which here is the whole redeem script. Once it is taken off nothing
  // is left, whereas in the next case the OP_1 below it remains as the result.
  EXPECT_EQ(Describe(RunScripts({Op0}, emptySpk.Script)),
            "ErrEmptyStack: stack empty at end of script execution");
  EXPECT_EQ(Describe(RunScripts({Op1, Op0}, emptySpk.Script)), "ok");
  // With no signature script the run starts at the script public key, whose OpBlake3 finds nothing
  // to pop.
  EXPECT_EQ(Describe(RunScripts({}, spk.Script)),
            "ErrInvalidStackOperation: index 0 is invalid for stack size 0");
  // The redeem script's own operation count starts from zero.
  const auto busy = Cat({Repeat(OpNop, 201), {Op1}});
  // The script public key spends two operations, OpBlake3 and OpEqual. If they carried over, 201
  // OP_NOPs would exceed the limit; they pass, and the 202 below do not.
  EXPECT_EQ(Describe(RunScripts(pushOf(busy), payToScriptHash(busy).Script)), "ok");
  const auto tooBusy = Cat({Repeat(OpNop, 202), {Op1}});
  EXPECT_EQ(Describe(RunScripts(pushOf(tooBusy), payToScriptHash(tooBusy).Script)),
            "ErrTooManyOperations: exceeded max operation limit of 201");
  // A redeem script cut off inside a push fails when it is reached.
  const ByteString cut = {OpData2, 1};
  // NewEngine accepts this input, because there the cut script is mere pushed data; it is parsed
  // after its hash has matched. OP_DATA_2 needs itself and two bytes, but the script is two bytes
  // long.
  EXPECT_EQ(Describe(RunScripts(pushOf(cut), payToScriptHash(cut).Script)),
            "ErrMalformedPush: opcode OP_DATA_2 requires 3 bytes, but script only has 2 remaining");
}

TEST(EngineTest, NewEngineChecks) {
  // Each row gives both scripts, the version and the expected outcome. Two empty scripts fail even
  // at version 1, while 20000 OP_NOPs, too long and not push-only, pass there. 244 pushes fill the
  // stack exactly; OpDrop leaves 243, of which 242 are unexpected.
  struct row {
    ByteString sig, pk;
    std::uint16_t version;
    std::string want;
  } rows[] = {
      {{}, {Op1}, 0, "ok"},
      {{Op1}, {}, 0, "ok"},
      {{Op1, Op1}, {}, 0, "ErrCleanStack: stack contains 1 unexpected items"},
      {{}, {}, 1, "ErrEvalFalse: false stack entry at end of script execution"},
      // Versions above the known one run nothing and always succeed.
      {Repeat(OpNop, 20000), {OpReturn}, 1, "ok"},
      {Repeat(Op1, 10000),
       {OpDepth},
       0,
       "ErrStackOverflow: combined stack size 245 > max allowed 244"},
      {Repeat(Op1, 244), {OpDrop}, 0, "ErrCleanStack: stack contains 242 unexpected items"},
      {{OpReserved}, {Op1}, 0, "ErrReservedOpcode: attempt to execute reserved opcode OP_RESERVED"},
      {{Op1}, Cat({{OpToAltStack}, {Op1}}), 0, "ok"},  // the alternate stack is not carried
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(Describe(RunScripts(r.sig, r.pk, r.version)), r.want);
  }
  // 10000 bytes pass the size check.
  model::externalapi::ScriptPublicKey spk{{Op1}, 0};
  auto tx = SpendingTx(spk);
  tx.Inputs[0].SignatureScript = Repeat(Op1, 10000);
  consensushashing::SighashReusedValues reused;
  // Building the engine is as far as this goes: running these 10000 pushes would overflow the
  // stack at the 245th.
  EXPECT_TRUE(NewEngine(spk, tx, 0, 0, nullptr, nullptr, reused).has_value());
  EXPECT_THAT(NewEngine(spk, tx, -1, 0, nullptr, nullptr, reused),
              util::testutil::ErrorText("transaction input index -1 is negative or >= 1"));
}

TEST(EngineTest, StepAndDisassembly) {
  model::externalapi::ScriptPublicKey spk{{OpData2, 0xab, 0xcd, OpDrop, Op1}, 0};
  auto tx = SpendingTx(spk);
  tx.Inputs[0].SignatureScript = {Op1};
  consensushashing::SighashReusedValues reused;
  auto vm = NewEngine(spk, tx, 0, 0, nullptr, nullptr, reused).value();
  // The program counter is readable before the first step, and script 1 can be disassembled before
  // it is reached.
  EXPECT_EQ(vm->DisasmPC().value(), "00:0000: OP_1");
  EXPECT_EQ(vm->DisasmScript(1).value(),
            "01:0000: OP_DATA_2 0xabcd\n01:0001: OP_DROP\n01:0002: OP_1\n");
  // One opcode ends script 0, and the same call already moves to script 1, so the result is false.
  EXPECT_FALSE(vm->Step().value());  // script 0 done, script 1 next
  EXPECT_EQ(vm->DisasmPC().value(), "01:0000: OP_DATA_2 0xabcd");
  EXPECT_EQ(vm->DataStack().String(),
            "00000000  01                                                |.|\n");
  EXPECT_FALSE(vm->Step().value());
  EXPECT_FALSE(vm->Step().value());
  // The third opcode of script 1 is the last of all, hence true. That says the scripts have ended,
  // not that the spend is valid.
  EXPECT_TRUE(vm->Step().value());
  // The 1 from the signature script is still there: 0xabcd was pushed and dropped, and OP_1 added
  // a second item, one too many.
  EXPECT_EQ(Describe(vm->CheckErrorCondition(true)),
            "ErrCleanStack: stack contains 1 unexpected items");
}

}  // namespace
}  // namespace domain::consensus::utils::txscript
