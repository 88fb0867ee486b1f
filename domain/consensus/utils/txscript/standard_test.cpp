/*
 * Checks classification, script building and address extraction against scripts assembled byte by
 * byte, not with the script builder. The same three scripts serve as input in one direction and as
 * expected output in the other, and the extraction test closes the circle by paying the address it
 * got. Near misses, unknown address kinds, other versions and truncated pushes cover the ways out
 * that give no address.
 */
#include "domain/consensus/utils/txscript/standard.h"

#include <gtest/gtest.h>

#include "domain/consensus/utils/txscript/error.h"
#include "domain/consensus/utils/txscript/opcode.h"
#include "util/hex/hex.h"

namespace domain::consensus::utils::txscript {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes repeat(std::uint8_t b, size_t n) { return Bytes(n, b); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The three payloads use different fill bytes, so a mix-up between them shows in a comparison.
const Bytes kKey32 = repeat(0x11, 32);
// One prefix byte and 32 more make the 33 bytes of a compressed key.
const Bytes kKey33 = cat({{0x02}, repeat(0x22, 32)});
const Bytes kHash = repeat(0x33, 32);

// These must stay below the payloads: within one source file such constants are initialised from
// top to bottom. The size here is 1 + 32 + 1 = 34 bytes.
const Bytes kPubKeyScript = cat({{OpData32}, kKey32, {OpCheckSig}});
const Bytes kPubKeyECDSAScript = cat({{OpData33}, kKey33, {OpCheckSigECDSA}});
// Two opcodes, 32 hash bytes and a closing opcode make 35.
const Bytes kScriptHashScript = cat({{OpBlake3, OpData32}, kHash, {OpEqual}});

TEST(ScriptClassTest, Names) {
  EXPECT_EQ(String(NonStandardTy), "nonstandard");
  EXPECT_EQ(String(PubKeyTy), "pubkey");
  EXPECT_EQ(String(PubKeyECDSATy), "pubkeyecdsa");
  EXPECT_EQ(String(ScriptHashTy), "scripthash");
  // 4 is the first number after the last enumerator.
  EXPECT_EQ(String(static_cast<ScriptClass>(4)), "Invalid");
}

TEST(GetScriptClassTest, Table) {
  struct Case {
    const char* name;
    Bytes script;
    ScriptClass want;
  };
  // The failing rows each break one thing: the check opcode does not fit the key length, the push
  // is one byte short, or a valid script has one opcode too many.
  const Case cases[] = {
      {"schnorr key", kPubKeyScript, PubKeyTy},
      {"ecdsa key", kPubKeyECDSAScript, PubKeyECDSATy},
      {"script hash", kScriptHashScript, ScriptHashTy},
      {"ecdsa key with the schnorr check", cat({{OpData33}, kKey33, {OpCheckSig}}), NonStandardTy},
      {"schnorr key with the ecdsa check", cat({{OpData32}, kKey32, {OpCheckSigECDSA}}),
       NonStandardTy},
      {"truncated push", cat({{OpData32}, repeat(0x11, 31)}), NonStandardTy},
      {"extra opcode", cat({kPubKeyScript, {OpNop}}), NonStandardTy},
      {"empty", {}, NonStandardTy},
  };
  for (const auto& c : cases) EXPECT_EQ(GetScriptClass(c.script), c.want) << c.name;
}

TEST(PayToAddrScriptTest, EveryKind) {
  auto pk = *util::NewAddressPublicKey(kKey32, util::Bech32PrefixOlvex);
  auto ecdsa = *util::NewAddressPublicKeyECDSA(kKey33, util::Bech32PrefixOlvexTest);
  auto sh = *util::NewAddressScriptHashFromHash(kHash, util::Bech32PrefixOlvexSim);
  // The raw pointers borrow from the three owners above, which live until the test ends. Each
  // address has a different network prefix, yet the expected scripts hold no trace of it.
  const std::pair<const util::Address*, Bytes> cases[] = {
      {pk.get(), kPubKeyScript},
      {ecdsa.get(), kPubKeyECDSAScript},
      {sh.get(), kScriptHashScript},
  };
  for (const auto& [address, want] : cases) {
    auto spk = PayToAddrScript(address);
    ASSERT_TRUE(spk) << spk.error().Message();
    EXPECT_EQ(spk->Script, want);
    EXPECT_EQ(spk->Version, 0);
  }
  EXPECT_EQ(kPubKeyScript.size(), 34u);
  EXPECT_EQ(kScriptHashScript.size(), 35u);
}

// An address kind that matches none of the casts in PayToAddrScript. It overrides the interface
// only so that it can be instantiated.
class otherAddress final : public util::Address {
 public:
  std::string EncodeAddress() const override { return "other"; }
  bool IsForPrefix(util::Bech32Prefix) const override { return false; }
  util::Bech32Prefix Prefix() const override { return util::Bech32PrefixUnknown; }
  std::span<const std::uint8_t> ScriptAddress() const override { return {}; }
  std::string String() const override { return "other"; }
};

TEST(PayToAddrScriptTest, Unsupported) {
  auto nil = PayToAddrScript(nullptr);
  ASSERT_FALSE(nil);
  EXPECT_TRUE(IsErrorCode(nil.error(), ErrUnsupportedAddress));
  EXPECT_EQ(nil.error().Message(), "unable to generate payment script for nil address");

  otherAddress other;
  auto unsupported = PayToAddrScript(&other);
  ASSERT_FALSE(unsupported);
  EXPECT_TRUE(IsErrorCode(unsupported.error(), ErrUnsupportedAddress));
  // rfind with start position 0 can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(unsupported.error().Message().rfind(
                "unable to generate payment script for unsupported address type ", 0),
            0u);
  // Searched for, not compared whole, because the spelled-out type name may also carry its
  // namespaces.
  EXPECT_NE(unsupported.error().Message().find("otherAddress"), std::string::npos);
}

TEST(ExtractScriptPubKeyAddressTest, StandardForms) {
  const auto& params = dagconfig::TestnetParams();
  struct Case {
    Bytes script;
    ScriptClass wantClass;
    Bytes wantPayload;
  };
  const Case cases[] = {
      {kPubKeyScript, PubKeyTy, kKey32},
      {kPubKeyECDSAScript, PubKeyECDSATy, kKey33},
      {kScriptHashScript, ScriptHashTy, kHash},
  };
  for (const auto& c : cases) {
    model::externalapi::ScriptPublicKey spk{c.script, 0};
    auto got = ExtractScriptPubKeyAddress(spk, params);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Class, c.wantClass);
    ASSERT_NE(got->Address, nullptr);
    // The script holds no network, so the prefix can only have come from params.
    EXPECT_EQ(got->Address->Prefix(), util::Bech32PrefixOlvexTest);
    // The payload is a view, so it is copied into a vector for the comparison while got still
    // holds the address.
    auto payload = got->Address->ScriptAddress();
    EXPECT_EQ(Bytes(payload.begin(), payload.end()), c.wantPayload);
    // Paying the extracted address gives the same script back.
    auto again = PayToAddrScript(got->Address.get());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Script, c.script);
  }
}

TEST(ExtractScriptPubKeyAddressTest, NonStandard) {
  const auto& params = dagconfig::MainnetParams();
  // Another script version: classified by the bytes alone, but no address.
  model::externalapi::ScriptPublicKey versioned{kPubKeyScript, 1};
  EXPECT_EQ(GetScriptClass(versioned.Script), PubKeyTy);
  auto got = ExtractScriptPubKeyAddress(versioned, params);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Class, NonStandardTy);
  EXPECT_EQ(got->Address, nullptr);

  // A single opcode parses well but fits no template, so the result is a success without an
  // address.
  model::externalapi::ScriptPublicKey other{{Op1}, 0};
  got = ExtractScriptPubKeyAddress(other, params);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Class, NonStandardTy);
  EXPECT_EQ(got->Address, nullptr);

  // The opcode announces 32 bytes and 3 follow. With version 0 the parser does run, and its error
  // reaches the caller.
  model::externalapi::ScriptPublicKey truncated{cat({{OpData32}, repeat(0x11, 3)}), 0};
  got = ExtractScriptPubKeyAddress(truncated, params);
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsErrorCode(got.error(), ErrMalformedPush));
}

}  // namespace
}  // namespace domain::consensus::utils::txscript
