/*
 * Pins the address text format and the exact error messages. Fixed payloads are built by small
 * helpers, encoded and compared with frozen texts, then decoded again and checked for network,
 * payload and concrete type. The failure tests feed DecodeAddress texts that stop at successive
 * stages, and give the factories wrong lengths directly. The last tests tie script-hash addresses
 * to known BLAKE3 digests.
 */
#include "util/address.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "util/hex/hex.h"

namespace util {
namespace {

// Counts upward from first, so bytes(32) is 1, 2, ... 32. Distinct neighbouring values make a
// shifted or reversed payload visible in a comparison.
std::vector<std::uint8_t> bytes(size_t n, std::uint8_t first = 1) {
  std::vector<std::uint8_t> b(n);
  std::iota(b.begin(), b.end(), first);
  return b;
}

// Gives 2 followed by 1 to 32, the shape of a compressed key. Nothing here needs it to be a point
// on the curve, since the factory checks only the length.
std::vector<std::uint8_t> key33() {
  auto k = bytes(32);
  k.insert(k.begin(), 2);
  return k;
}

TEST(Bech32PrefixTest, TextAndParse) {
  const std::pair<Bech32Prefix, const char*> known[] = {
      {Bech32PrefixOlvex, "qel"},
      {Bech32Prefixveltadev, "veltadev"},
      {Bech32PrefixOlvexTest, "veltatest"},
      {Bech32PrefixOlvexSim, "veltasim"},
  };
  for (const auto& [prefix, text] : known) {
    EXPECT_EQ(String(prefix), text);
    auto parsed = ParsePrefix(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, prefix);
  }
  EXPECT_EQ(String(Bech32PrefixUnknown), "");
  // The enum has a fixed underlying type, so casting 9 is well defined even though no enumerator
  // has that value.
  EXPECT_EQ(String(static_cast<Bech32Prefix>(9)), "");
  // ParsePrefix does not fold case. Upper-case addresses still decode, as a later test shows, so
  // the lower-casing has to happen before the prefix gets here.
  auto bad = ParsePrefix("QEL");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "could not parse prefix QEL");
}

// The kind is this test's own index, not the version byte: kind 2 is encoded with version 8.
struct KnownAddress {
  Bech32Prefix prefix;
  int kind;  // 0 Schnorr key, 1 ECDSA key, 2 script hash
  const char* text;
};

// Frozen texts: any change here breaks every address already handed out.
const KnownAddress kKnown[] = {
    {Bech32PrefixOlvex, 0, "qel:qqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0jq4a094zpw"},
    {Bech32PrefixOlvex, 1, "qel:qypqzqsrqszsvpcgpy9qkrqdpc83qygjzv2p29shrqv35xcur50p7gqnvjayxqr"},
    {Bech32PrefixOlvex, 2, "qel:pqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0jquqp3dkel"},
    {Bech32PrefixOlvexTest, 0,
     "veltatest:qqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0jqfmzud8mw"},
    {Bech32PrefixOlvexTest, 1,
     "veltatest:qypqzqsrqszsvpcgpy9qkrqdpc83qygjzv2p29shrqv35xcur50p7gqhgzwqucd"},
    {Bech32PrefixOlvexTest, 2,
     "veltatest:pqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0jqqxvg4nrl"},
    {Bech32PrefixOlvexSim, 0,
     "veltasim:qqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0jqujw6h927"},
    {Bech32PrefixOlvexSim, 1,
     "veltasim:qypqzqsrqszsvpcgpy9qkrqdpc83qygjzv2p29shrqv35xcur50p7gq0xl46t02"},
    {Bech32PrefixOlvexSim, 2,
     "veltasim:pqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0jq40qw03j0"},
    {Bech32Prefixveltadev, 0,
     "veltadev:qqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0jqlukaexpp"},
    {Bech32Prefixveltadev, 1,
     "veltadev:qypqzqsrqszsvpcgpy9qkrqdpc83qygjzv2p29shrqv35xcur50p7gq7uskghqc"},
    {Bech32Prefixveltadev, 2,
     "veltadev:pqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0jqkpcfpjes"},
};

// The results are dereferenced unchecked, which holds because each payload has exactly the length
// its factory demands. The default case takes any kind other than 0 and 1 as a script hash.
std::shared_ptr<const Address> makeAddress(Bech32Prefix prefix, int kind) {
  switch (kind) {
    case 0:
      return *NewAddressPublicKey(bytes(32), prefix);
    case 1:
      return *NewAddressPublicKeyECDSA(key33(), prefix);
    default:
      return *NewAddressScriptHashFromHash(bytes(32), prefix);
  }
}

TEST(AddressTest, RoundTripOfEveryKindOnEveryNetwork) {
  for (const auto& k : kKnown) {
    auto address = makeAddress(k.prefix, k.kind);
    EXPECT_EQ(address->EncodeAddress(), k.text);
    EXPECT_EQ(address->String(), k.text);

    // The same text must decode both with the network check switched off and with the matching
    // network demanded.
    for (Bech32Prefix expected : {Bech32PrefixUnknown, k.prefix}) {
      auto decoded = DecodeAddress(k.text, expected);
      ASSERT_TRUE(decoded) << k.text << ": " << decoded.error().Message();
      EXPECT_EQ((*decoded)->Prefix(), k.prefix);
      EXPECT_TRUE((*decoded)->IsForPrefix(k.prefix));
      // Unknown acts as a wildcard only as DecodeAddress's expected prefix; IsForPrefix is a plain
      // comparison and gives it no special meaning.
      EXPECT_FALSE((*decoded)->IsForPrefix(Bech32PrefixUnknown));
      EXPECT_EQ((*decoded)->EncodeAddress(), k.text);
      // The span points into the object that decoded owns, so it may be used only while decoded is
      // alive.
      auto script = (*decoded)->ScriptAddress();
      EXPECT_EQ(std::vector<std::uint8_t>(script.begin(), script.end()),
                k.kind == 1 ? key33() : bytes(32));
      // Kinds 0 and 2 carry the same 32 bytes, so the payload comparison above cannot tell them
      // apart; the dynamic type can.
      switch (k.kind) {
        case 0:
          EXPECT_NE(dynamic_cast<const AddressPublicKey*>(decoded->get()), nullptr);
          break;
        case 1:
          EXPECT_NE(dynamic_cast<const AddressPublicKeyECDSA*>(decoded->get()), nullptr);
          break;
        default: {
          auto* sh = dynamic_cast<const AddressScriptHash*>(decoded->get());
          ASSERT_NE(sh, nullptr);
          EXPECT_EQ(std::vector<std::uint8_t>(sh->HashBlake3().begin(), sh->HashBlake3().end()),
                    bytes(32));
        }
      }
    }
  }
}

TEST(AddressTest, UpperCaseDecodesToTheSameAddress) {
  std::string upper = kKnown[0].text;
  // The cast to unsigned char is required because std::toupper is undefined for negative values
  // other than EOF, and plain char may be signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto decoded = DecodeAddress(upper, Bech32PrefixOlvex);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ((*decoded)->EncodeAddress(), kKnown[0].text);
}

TEST(AddressTest, WrongNetwork) {
  auto decoded = DecodeAddress(kKnown[0].text, Bech32PrefixOlvexTest);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().Message(),
            "decoded address is of wrong network. Expected veltatest but got qel");
}

TEST(AddressTest, DecodeErrors) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Ordered by the stage that fails: the codec, the prefix lookup, the length check of each of the
  // three factories, then the version switch. Each text has to pass the stages before its own, so
  // its checksum must be valid from the second case on.
  const Case cases[] = {
      {"qel:abc", "decoded address is of unknown format: invalid bech32 string length 7"},
      {"foo:qqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0jq3n2mzyqg",
       "decoded address's prefix could not be parsed: could not parse prefix foo"},
      {"qel:qqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0sqyhnveu4",
       "publicKey must be 32 bytes"},
      {"qel:qyqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0jqrznhs6s8",
       "publicKey must be 33 bytes"},
      {"qel:pqpqzqsrqszsvpcgpy9qkrqdpc83qygjzv2p29shrqv35xcur50p7gqm52mxed4",
       "scriptHash must be 32 bytes"},
      {"qel:qgqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0jqs27glm2u", "unknown address type"},
  };
  for (const auto& c : cases) {
    auto decoded = DecodeAddress(c.text, Bech32PrefixUnknown);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().Message(), c.want) << c.text;
  }
  // Index 5 is the unknown-version case, so reordering the table breaks this check. The matching
  // network lets decoding get as far as the version switch, and Is then tests the error's
  // identity, not just its text.
  auto unknown = DecodeAddress(cases[5].text, Bech32PrefixOlvex);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(ErrUnknownAddressType));
}

TEST(AddressTest, ConstructorsCheckTheLength) {
  // The two key lengths are swapped on purpose: 33 and 32 are each valid for the other kind, so a
  // check against the wrong constant would show.
  EXPECT_EQ(NewAddressPublicKey(bytes(33), Bech32PrefixOlvex).error().Message(),
            "publicKey must be 32 bytes");
  EXPECT_EQ(NewAddressPublicKeyECDSA(bytes(32), Bech32PrefixOlvex).error().Message(),
            "publicKey must be 33 bytes");
  EXPECT_EQ(NewAddressScriptHashFromHash(bytes(31), Bech32PrefixOlvex).error().Message(),
            "scriptHash must be 32 bytes");
}

// The factory checks only the payload length, so it accepts a network that has no text. The
// encoded form then starts directly with the separator.
TEST(AddressTest, UnknownPrefixEncodesWithEmptyPrefix) {
  auto address = *NewAddressPublicKey(bytes(32), Bech32PrefixUnknown);
  EXPECT_EQ(address->EncodeAddress().front(), ':');
}

// The digests are those of plain BLAKE3; a keyed or domain-separated mode would give different
// ones. The empty input covers an update of zero bytes.
TEST(AddressTest, HashBlake3MatchesPublishedHashes) {
  const struct {
    std::string input;
    std::string hash;
  } cases[] = {
      {"", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {"abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
  };
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> in(c.input.begin(), c.input.end());
    EXPECT_EQ(hex::Encode(HashBlake3(in)), c.hash) << c.input;
  }
}

TEST(AddressTest, ScriptHashAddressOfARedeemScript) {
  // Arbitrary bytes serve as the script, since it is only hashed and never parsed or run.
  const std::vector<std::uint8_t> script = {0x51, 0x20, 0xae};
  auto a = NewAddressScriptHash(script, Bech32PrefixOlvexSim);
  ASSERT_TRUE(a.has_value());
  const auto hash = HashBlake3(script);
  EXPECT_EQ((*a)->HashBlake3(), hash);
  EXPECT_EQ((*a)->Prefix(), Bech32PrefixOlvexSim);
  // Decoding yields the base type, so the hash is read back through ScriptAddress instead of the
  // HashBlake3 accessor.
  auto decoded = DecodeAddress((*a)->EncodeAddress(), Bech32PrefixOlvexSim);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(hex::Encode((*decoded)->ScriptAddress()), hex::Encode(hash));
}

}  // namespace
}  // namespace util
