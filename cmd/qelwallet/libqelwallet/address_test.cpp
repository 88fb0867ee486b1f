/*
 * Checks account keys, addresses, multisig redeem scripts and cosigner positions against values
 * rebuilt from the bip32 layer, with fixed simnet wallets as input. The expected bytes come from
 * deriving the same path independently and laying out the script by hand, so a change in key
 * order, key form or opcode shows up as a mismatch. Address sorts the list it is given in place,
 * and the multisig test relies on this: its later redeem scripts use the list that an earlier
 * Address call has put in key order.
 */
#include "cmd/qelwallet/libqelwallet/address.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "cmd/qelwallet/libqelwallet/bip32/bip32.h"
#include "cmd/qelwallet/libqelwallet/keys.h"
#include "cmd/qelwallet/libqelwallet/testwallet.h"
#include "domain/consensus/utils/txscript/sign.h"
#include "util/hex/hex.h"

namespace cmd::qelwallet::libqelwallet {
namespace {

using testwallet::FixedCosigners;
const domain::dagconfig::Params& simnet() { return domain::dagconfig::SimnetParams(); }

// Gives the 33-byte compressed key. Callers that need the x-only form skip its first byte, which
// tells the parity of y. Results are used unchecked, so the key text and path must be valid.
std::array<std::uint8_t, 33> derivedKey(const std::string& xpub, const std::string& path) {
  return bip32::DeserializeExtendedKey(xpub)->DeriveFromPath(path)->PublicKey().value();
}

TEST(AccountKeyTest, NetworksPathsAndMnemonics) {
  const auto mnemonic = testwallet::FixedMnemonic(1);
  const struct {
    const domain::dagconfig::Params* params;
    std::string prefix;
  } cases[] = {
      {&domain::dagconfig::MainnetParams(), "qpub"},
      {&domain::dagconfig::TestnetParams(), "qtub"},
      {&domain::dagconfig::SimnetParams(), "qsub"},
      {&domain::dagconfig::DevnetParams(), "qdub"},
  };
  for (const auto& c : cases) {
    auto single = MasterPublicKeyFromMnemonic(*c.params, mnemonic, false);
    auto multi = MasterPublicKeyFromMnemonic(*c.params, mnemonic, true);
    ASSERT_TRUE(single.has_value() && multi.has_value());
    EXPECT_EQ(single->substr(0, 4), c.prefix);
    // The same mnemonic must give different accounts for single and multisig use, because the
    // paths start with 44' and 45'.
    EXPECT_NE(*single, *multi);
    auto key = bip32::DeserializeExtendedKey(*single);
    ASSERT_TRUE(key.has_value());
    // The account path has three steps below the master key, hence depth 3. The last step is 0',
    // whose child number is 0 + 0x80000000.
    EXPECT_EQ(key->Depth, 3);
    EXPECT_EQ(key->ChildNumber, 0x80000000u);
  }
  EXPECT_EQ(defaultPath(false), "m/44'/31846'/0'");
  EXPECT_EQ(defaultPath(true), "m/45'/31846'/0'");
  // The account key is the path below the mnemonic's master key.
  const auto seed = NewSeedWithPassword(mnemonic, "").value();
  // The capital "M" ends the derivation with the public form, which also swaps the private simnet
  // version for the public one. With "m" the text would be that of a private key and could not
  // match.
  auto expected = bip32::NewMasterWithPath(seed, "M/44'/31846'/0'", bip32::OlvexSimnetPrivate);
  EXPECT_EQ(MasterPublicKeyFromMnemonic(simnet(), mnemonic, false).value(), expected->String());

  domain::dagconfig::Params other = simnet();
  // The parameters differ from simnet's in the name alone, so the refusal shows that the name
  // selects the key version.
  other.Name = "some-net";
  auto unknown = MasterPublicKeyFromMnemonic(other, mnemonic, false);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "unknown network some-net");
}

TEST(AccountKeyTest, PublicKeyOfARawPrivateKey) {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(7);
  auto pub = PublicKeyFromPrivateKey(secret);
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ(*pub, domain::consensus::utils::txscript::NewSchnorrKeyPair(secret)->XOnlyPublicKey());
  // The zero key has the right length but is not a valid secp256k1 private key, so it reaches the
  // library's refusal. The two others fail on their length.
  const struct {
    std::vector<std::uint8_t> bytes;
    std::string error;
  } cases[] = {
      {std::vector<std::uint8_t>(32, 0), "Failed to deserialize private key: invalid private key"},
      {std::vector<std::uint8_t>(31, 1),
       "Failed to deserialize private key: private key must be 32 bytes, got 31"},
      {{}, "Failed to deserialize private key: private key must be 32 bytes, got 0"},
  };
  for (const auto& c : cases) {
    auto got = PublicKeyFromPrivateKey(c.bytes);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

TEST(AddressTest, SingleKeyAddresses) {
  auto wallet = FixedCosigners(1, false);
  const std::string path = "m/0/5";
  const auto pub = derivedKey(wallet.extendedPublicKeys[0], path);

  auto schnorr = Address(simnet(), wallet.extendedPublicKeys, 1, path, false);
  ASSERT_TRUE(schnorr.has_value());
  // Decoding the text again checks the prefix and that the address type survives the round trip.
  auto decoded = util::DecodeAddress((*schnorr)->EncodeAddress(), util::Bech32PrefixOlvexSim);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_NE(dynamic_cast<const util::AddressPublicKey*>(decoded->get()), nullptr);
  // A Schnorr address carries the 32 x bytes, so the parity byte of the compressed key is left out
  // here. The ECDSA address below keeps the full 33 bytes.
  EXPECT_EQ(util::hex::Encode((*schnorr)->ScriptAddress()),
            util::hex::Encode(std::span<const std::uint8_t>(pub.data() + 1, 32)));
  EXPECT_EQ((*schnorr)->EncodeAddress().rfind("veltasim:", 0), 0u);

  auto ecdsa = Address(simnet(), wallet.extendedPublicKeys, 1, path, true);
  ASSERT_TRUE(ecdsa.has_value());
  EXPECT_NE(dynamic_cast<const util::AddressPublicKeyECDSA*>(ecdsa->get()), nullptr);
  EXPECT_EQ(util::hex::Encode((*ecdsa)->ScriptAddress()), util::hex::Encode(pub));

  // Another path, another address.
  EXPECT_NE(Address(simnet(), wallet.extendedPublicKeys, 1, "m/0/6", false).value()->String(),
            (*schnorr)->String());
}

TEST(AddressTest, MultisigAddressesAndRedeemScripts) {
  auto wallet = FixedCosigners(3, true);
  const std::string path = "m/1/0/3";
  // Two copies of the list in opposite orders: both calls must reach the same address, which holds
  // only when the keys are sorted before the script is built.
  auto keys = wallet.extendedPublicKeys;
  auto reversed = keys;
  std::reverse(reversed.begin(), reversed.end());

  auto a = Address(simnet(), keys, 2, path, false);
  auto b = Address(simnet(), reversed, 2, path, false);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ((*a)->String(), (*b)->String());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys, reversed);
  EXPECT_NE(dynamic_cast<const util::AddressScriptHash*>(a->get()), nullptr);

  // Takes the list as it stands and does not sort it. It matches the address because Address has
  // already sorted `keys`; with an unsorted list the script, and so its hash, would differ.
  auto script = multiSigRedeemScript(keys, 2, path, false);
  ASSERT_TRUE(script.has_value());
  // One byte for the minimum, 3 * (1 + 32) for the pushed x-only keys, one for the key count and
  // one for the opcode: 1 + 99 + 2 = 102.
  ASSERT_EQ(script->size(), 102u);
  // Small numbers are opcodes of their own: 0x52 is 2 and 0x53 is 3. 0x20 pushes the 32 bytes that
  // follow it.
  std::vector<std::uint8_t> expected = {0x52};
  for (const auto& k : keys) {
    const auto pub = derivedKey(k, path);
    expected.push_back(0x20);
    expected.insert(expected.end(), pub.begin() + 1, pub.end());
  }
  expected.push_back(0x53);
  expected.push_back(0xae);
  EXPECT_EQ(*script, expected);
  EXPECT_EQ(util::hex::Encode((*a)->ScriptAddress()), util::hex::Encode(util::HashBlake3(*script)));

  auto ecdsaScript = multiSigRedeemScript(keys, 2, path, true);
  ASSERT_TRUE(ecdsaScript.has_value());
  // Compressed keys take 33 bytes and a push byte of 0x21, so the length is 1 + 102 + 2 = 105.
  ASSERT_EQ(ecdsaScript->size(), 1 + 3 * 34 + 2u);
  EXPECT_EQ((*ecdsaScript)[1], 0x21);
  EXPECT_EQ(ecdsaScript->back(), 0xa9);
  EXPECT_NE(Address(simnet(), keys, 2, path, true).value()->String(), (*a)->String());
}

TEST(AddressTest, Errors) {
  auto wallet = FixedCosigners(2, true);
  auto keys = wallet.extendedPublicKeys;
  // 4294967295 would be -1 as a signed number and pass a comparison with 2. In "qsub0" the 0 is
  // outside the base58 alphabet, so the text decodes to nothing and the reported length is 0.
  const struct {
    std::string name;
    std::vector<std::string> keys;
    std::uint32_t minimum;
    std::string path;
    std::string error;
  } cases[] = {
      {"minimum above the keys", keys, 3, "m/0",
       "The minimum amount of signatures (3) is greater than the amount of provided public keys "
       "(2)"},
      {"minimum compared unsigned", keys, 4294967295u, "m/0",
       "The minimum amount of signatures (4294967295) is greater than the amount of provided "
       "public keys (2)"},
      {"bad key text", {keys[0], "qsub0"}, 1, "m/0", "key length must be 82 bytes but got 0"},
      {"hardened path below a public key", keys, 1, "m/0'",
       "Cannot calculate hardened child for public key"},
      {"bad path", {keys[0]}, 1, "x/1", "x is an invalid extended key type"},
  };
  for (const auto& c : cases) {
    // The table is const and Address sorts its argument, so it gets a copy.
    auto list = c.keys;
    auto got = Address(simnet(), list, c.minimum, c.path, false);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
  }
}

TEST(AddressTest, MinimumCosignerIndex) {
  auto wallet = FixedCosigners(3, true);
  auto sorted = wallet.extendedPublicKeys;
  sortPublicKeys(sorted);
  // Expected indexes are positions in key order. The third case lists the higher key first and
  // still expects 1, so the order of the signer keys must not matter; an empty signer list gives
  // the largest 32-bit value.
  const struct {
    std::vector<std::string> own;
    std::uint32_t index;
  } cases[] = {
      {{}, std::numeric_limits<std::uint32_t>::max()},
      {{sorted[2]}, 2},
      {{sorted[2], sorted[1]}, 1},
      {{sorted[0], sorted[2]}, 0},
  };
  for (const auto& c : cases) {
    auto got = MinimumCosignerIndex(c.own, wallet.extendedPublicKeys);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.index);
  }
  auto missing = MinimumCosignerIndex({"qsubX"}, wallet.extendedPublicKeys);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "couldn't find extended public key qsubX");
}

}  // namespace
}  // namespace cmd::qelwallet::libqelwallet
