/*
 * Checks that extended keys are derived, written and read correctly. The first test follows a
 * table of seeds, paths and expected texts; the later ones compare private with public derivation,
 * try the version pairs of several networks, match exact error messages and look at the fields a
 * child records. Damaged keys come from editedKey, which repairs the checksum after the change, so
 * that the error seen belongs to the changed field and not to the checksum. Each test builds its
 * own master key, so none depends on another having run.
 */
#include "cmd/qelwallet/libqelwallet/bip32/bip32.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "cmd/qelwallet/libqelwallet/bip32/base58/base58.h"
#include "util/hex/hex.h"

namespace cmd::qelwallet::libqelwallet::bip32 {
namespace {

// Takes only well-formed hex, since value() is called without looking for an error first.
std::vector<std::uint8_t> fromHex(const std::string& text) {
  return util::hex::Decode(text).value();
}

// One path with the two texts expected for the key it reaches. The path is counted from the master
// and not from the step before, so steps can be added or removed without touching their
// neighbours.
struct vectorStep {
  std::string path;
  std::string pub;
  std::string prv;
};

// One master key and the keys checked below it. With an empty seed, steps must hold at least one
// entry and the first must be the path m, because the master is then read from steps[0].prv.
struct publishedVector {
  // Empty: the first step's private text is the master key.
  std::string seed;
  std::vector<vectorStep> steps;
};

// The published test vectors of hierarchical deterministic keys, with the
// published mainnet versions.
const std::vector<publishedVector>& publishedVectors() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. Each key text is split into adjacent literals that join into one string; a comma put
  // between two pieces would push the rest into the next field.
  static const std::vector<publishedVector> v = {
      {"000102030405060708090a0b0c0d0e0f",
       {
           {"m",
            "xpub661MyMwAqRbcFtXgS5sYJABqqG9YLmC4Q1Rdap9gSE8NqtwybGhePY2gZ29ESFjqJoCu1Rupje8YtGqsef"
            "D2"
            "65TMg7usUDFdp6W1EGMcet8",
            "xprv9s21ZrQH143K3QTDL4LXw2F7HEK3wJUD2nW2nRk4stbPy6cq3jPPqjiChkVvvNKmPGJxWUtg6LnF5kejMR"
            "NNU"
            "3TGtRBeJgk33yuGBxrMPHi"},
           {"m/0'",
            "xpub68Gmy5EdvgibQVfPdqkBBCHxA5htiqg55crXYuXoQRKfDBFA1WEjWgP6LHhwBZeNK1VTsfTFUHCdrfp1bg"
            "wQ"
            "9xv5ski8PX9rL2dZXvgGDnw",
            "xprv9uHRZZhk6KAJC1avXpDAp4MDc3sQKNxDiPvvkX8Br5ngLNv1TxvUxt4cV1rGL5hj6KCesnDYUhd7oWgT11"
            "eZG"
            "7XnxHrnYeSvkzY7d2bhkJ7"},
           {"m/0'/1",
            "xpub6ASuArnXKPbfEwhqN6e3mwBcDTgzisQN1wXN9BJcM47sSikHjJf3UFHKkNAWbWMiGj7Wf5uMash7SyYq52"
            "7H"
            "qck2AxYysAA7xmALppuCkwQ",
            "xprv9wTYmMFdV23N2TdNG573QoEsfRrWKQgWeibmLntzniatZvR9BmLnvSxqu53Kw1UmYPxLgboyZQaXwTCg8M"
            "SY3"
            "H2EU4pWcQDnRnrVA1xe8fs"},
           {"m/0'/1/2'",
            "xpub6D4BDPcP2GT577Vvch3R8wDkScZWzQzMMUm3PWbmWvVJrZwQY4VUNgqFJPMM3No2dFDFGTsxxpG5uJh7n7"
            "ep"
            "u4trkrX7x7DogT5Uv6fcLW5",
            "xprv9z4pot5VBttmtdRTWfWQmoH1taj2axGVzFqSb8C9xaxKymcFzXBDptWmT7FwuEzG3ryjH4ktypQSAewRiN"
            "MjA"
            "NTtpgP4mLTj34bhnZX7UiM"},
           {"m/0'/1/2'/2",
            "xpub6FHa3pjLCk84BayeJxFW2SP4XRrFd1JYnxeLeU8EqN3vDfZmbqBqaGJAyiLjTAwm6ZLRQUMv1ZACTj37sR"
            "62"
            "cfN7fe5JnJ7dh8zL4fiyLHV",
            "xprvA2JDeKCSNNZky6uBCviVfJSKyQ1mDYahRjijr5idH2WwLsEd4Hsb2Tyh8RfQMuPh7f7RtyzTtdrbdqqsun"
            "u5M"
            "m3wDvUAKRHSC34sJ7in334"},
           {"m/0'/1/2'/2/1000000000",
            "xpub6H1LXWLaKsWFhvm6RVpEL9P4KfRZSW7abD2ttkWP3SSQvnyA8FSVqNTEcYFgJS2UaFcxupHiYkro49S8yG"
            "as"
            "TvXEYBVPamhGW6cFJodrTHy",
            "xprvA41z7zogVVwxVSgdKUHDy1SKmdb533PjDz7J6N6mV6uS3ze1ai8FHa8kmHScGpWmj4WggLyQjgPie1rFSr"
            "uoU"
            "ihUZREPSL39UNdE3BBDu76"},
       }},
      {"fffcf9f6f3f0edeae7e4e1dedbd8d5d2cfccc9c6c3c0bdbab7b4b1aeaba8a5a29f9c999693908d8a87848"
       "17e7b7875726f6c696663605d5a5754514e4b484542",
       {
           {"m",
            "xpub661MyMwAqRbcFW31YEwpkMuc5THy2PSt5bDMsktWQcFF8syAmRUapSCGu8ED9W6oDMSgv6Zz8idoc4a6mr"
            "8B"
            "DzTJY47LJhkJ8UB7WEGuduB",
            "xprv9s21ZrQH143K31xYSDQpPDxsXRTUcvj2iNHm5NUtrGiGG5e2DtALGdso3pGz6ssrdK4PFmM8NSpSBHNqPq"
            "m55"
            "Qn3LqFtT2emdEXVYsCzC2U"},
           {"m/0",
            "xpub69H7F5d8KSRgmmdJg2KhpAK8SR3DjMwAdkxj3ZuxV27CprR9LgpeyGmXUbC6wb7ERfvrnKZjXoUmmDznez"
            "pb"
            "Zb7ap6r1D3tgFxHmwMkQTPH",
            "xprv9vHkqa6EV4sPZHYqZznhT2NPtPCjKuDKGY38FBWLvgaDx45zo9WQRUT3dKYnjwih2yJD9mkrocEZXo1ex8"
            "G81"
            "dwSM1fwqWpWkeS3v86pgKt"},
           {"m/0/2147483647'",
            "xpub6ASAVgeehLbnwdqV6UKMHVzgqAG8Gr6riv3Fxxpj8ksbH9ebxaEyBLZ85ySDhKiLDBrQSARLq1uNRts8Ru"
            "Ji"
            "HjaDMBU4Zn9h8LZNnBC5y4a",
            "xprv9wSp6B7kry3Vj9m1zSnLvN3xH8RdsPP1Mh7fAaR7aRLcQMKTR2vidYEeEg2mUCTAwCd6vnxVrcjfy2kRgV"
            "sFa"
            "wNzmjuHc2YmYRmagcEPdU9"},
       }},
      // Leading zeros of the private key are kept. Derived from the published
      // master key text rather than its seed.
      {"",
       {
           {"m",
            "xpub661MyMwAqRbcEZVB4dScxMAdx6d4nFc9nvyvH3v4gJL378CSRZiYmhRoP7mBy6gSPSCYk6SzXPTf3ND1cZ"
            "Ac"
            "eL7SfJ1Z3GC8vBgp2epUt13",
            "xprv9s21ZrQH143K25QhxbucbDDuQ4naNntJRi4KUfWT7xo4EKsHt2QJDu7KXp1A3u7Bi1j8ph3EGsZ9Xvz9dG"
            "uVr"
            "tHHs7pXeTzjuxBrCmmhgC6"},
           {"m/0'",
            "xpub68NZiKmJWnxxS6aaHmn81bvJeTESw724CRDs6HbuccFQN9Ku14VQrADWgqbhhTHBaohPX4CjNLf9fq9MYo"
            "6o"
            "DaPPLPxSb7gwQN3ih19Zm4Y",
            "xprv9uPDJpEQgRQfDcW7BkF7eTya6RPxXeJCqCJGHuCJ4GiRVLzkTXBAJMu2qaMWPrS7AANYqdq6vcBcBUdJCV"
            "VFc"
            "eUvJFjaPdGZ2y9WACViL4L"},
       }},
  };
  return v;
}

// Derives each step afresh from the master and checks its private text, its public form, the same
// key reached through M, and the reading back of both texts.
TEST(ExtendedKeyTest, PublishedVectorsPrivateAndPublic) {
  for (const auto& vec : publishedVectors()) {
    // A master read from text takes its version from that text, while one made from a seed is
    // given the version here. Both must be of the network the table's texts were written for, or
    // no text would match.
    auto master = vec.seed.empty() ? DeserializeExtendedKey(vec.steps[0].prv)
                                   : NewMaster(fromHex(vec.seed), BitcoinMainnetPrivate);
    // The part after << is evaluated only when the assertion fails, so error() is not called on a
    // good result.
    ASSERT_TRUE(master.has_value()) << master.error().Message();
    for (const auto& step : vec.steps) {
      SCOPED_TRACE(step.path);
      auto prv = master->DeriveFromPath(step.path);
      ASSERT_TRUE(prv.has_value()) << prv.error().Message();
      EXPECT_TRUE(prv->IsPrivate());
      EXPECT_EQ(prv->String(), step.prv);
      auto pub = prv->Public();
      ASSERT_TRUE(pub.has_value());
      EXPECT_FALSE(pub->IsPrivate());
      EXPECT_EQ(pub->String(), step.pub);
      // "M" reaches the same public key in one call.
      std::string upper = step.path;
      // Only the first letter changes, so m/0'/1 becomes M/0'/1. The hardened steps in such a path
      // need the private key, so it works only if the key is made public after the last step and
      // not before the first.
      upper[0] = 'M';
      auto viaM = master->DeriveFromPath(upper);
      ASSERT_TRUE(viaM.has_value());
      EXPECT_EQ(viaM->String(), step.pub);

      // Both texts read back into keys that write the same texts.
      for (const auto& text : {step.prv, step.pub}) {
        auto read = DeserializeExtendedKey(text);
        ASSERT_TRUE(read.has_value()) << read.error().Message();
        EXPECT_EQ(read->String(), text);
      }
    }
  }
}

// Below a hardened account, normal children can be derived from either half of the key. The three
// hardened steps are taken with the private key; after that each path is derived once from the
// private account and once from its public form, and the two must meet in the same public key.
TEST(ExtendedKeyTest, PublicDerivationMatchesPrivateDerivation) {
  auto master = NewMaster(fromHex("000102030405060708090a0b0c0d0e0f"), OlvexSimnetPrivate);
  ASSERT_TRUE(master.has_value());
  auto account = master->DeriveFromPath("m/44'/31846'/0'");
  ASSERT_TRUE(account.has_value());
  auto accountPublic = account->Public();
  ASSERT_TRUE(accountPublic.has_value());
  // Covers a single step, two steps, the largest normal index 2147483647 (2^31 - 1) and the M
  // form. No path here may hold a hardened step, because the public account would refuse it.
  for (const std::string path : {"m/0", "m/1/7", "m/0/2147483647", "M/3/4/5"}) {
    auto fromPrivate = account->DeriveFromPath(path);
    auto fromPublic = accountPublic->DeriveFromPath(path);
    ASSERT_TRUE(fromPrivate.has_value() && fromPublic.has_value()) << path;
    // For M/3/4/5 the key in fromPrivate is already public, so this line also needs Public() to
    // accept a public key and keep its text.
    EXPECT_EQ(fromPrivate->Public()->String(), fromPublic->String()) << path;
    EXPECT_EQ(fromPrivate->PublicKey().value(), fromPublic->PublicKey().value()) << path;
  }
}

// Uses one seed and path under each version pair. The version is at the front of the serialized
// key, so it decides the first letters of the text; a wrong pair shows up both in Version and in
// the prefix.
TEST(ExtendedKeyTest, NetworkVersionsGiveTheirPrefixesAndPairs) {
  const struct {
    VersionBytes priv;
    VersionBytes pub;
    std::string privPrefix;
    std::string pubPrefix;
  } cases[] = {
      {OlvexMainnetPrivate, OlvexMainnetPublic, "qprv", "qpub"},
      {OlvexTestnetPrivate, OlvexTestnetPublic, "qtrv", "qtub"},
      {OlvexSimnetPrivate, OlvexSimnetPublic, "qsrv", "qsub"},
      {OxapadevnetPrivate, OxapadevnetPublic, "qdrv", "qdub"},
      {BitcoinMainnetPrivate, BitcoinMainnetPublic, "xprv", "xpub"},
  };
  const auto seed = fromHex("fffcf9f6f3f0edeae7e4e1dedbd8d5d2cfccc9c6c3c0bdbab7b4b1aeaba8a5a2");
  for (const auto& c : cases) {
    EXPECT_EQ(toPublicVersion(c.priv).value(), c.pub);
    auto master = NewMasterWithPath(seed, "m/45'/31846'/0'", c.priv);
    ASSERT_TRUE(master.has_value());
    EXPECT_EQ(master->String().substr(0, 4), c.privPrefix);
    auto pub = master->Public();
    ASSERT_TRUE(pub.has_value());
    // Public() replaces the version with its partner but must keep the chain code, since child
    // keys are computed from it and the two halves would otherwise derive different children.
    EXPECT_EQ(pub->Version, c.pub);
    EXPECT_EQ(pub->ChainCode, master->ChainCode);
    // The path has three steps, so the depth is 3. Its last step is 0', stored as 0 + 2^31 =
    // 0x80000000, and the public form keeps both values.
    EXPECT_EQ(pub->Depth, 3);
    EXPECT_EQ(pub->ChildNumber, 0x80000000u);
    EXPECT_EQ(pub->String().substr(0, 4), c.pubPrefix);
    // Nothing but the text is passed in, so whether the key is private has to be worked out from
    // what the text holds.
    auto read = DeserializeExtendedKey(pub->String());
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->IsPrivate());
    EXPECT_EQ(read->Version, c.pub);
  }
}

// The text of the first vector's master key (its public form with
// `fromPublic`) with its bytes changed by `edit` and the checksum made right
// again.
std::string editedKey(const std::function<void(std::array<std::uint8_t, 82>&)>& edit,
                      bool fromPublic = false) {
  auto master = NewMaster(fromHex("000102030405060708090a0b0c0d0e0f"), OlvexMainnetPrivate).value();
  auto bytes = fromPublic ? master.Public()->Serialize() : master.Serialize();
  // Has to run before the hashing, so that the new checksum covers the changed bytes. An edit to
  // bytes 78 to 81 would be lost, as the checksum is written over them.
  edit(bytes);
  std::array<std::uint8_t, 32> once{};
  std::array<std::uint8_t, 32> twice{};
  // A serialized key is 78 bytes of content and 4 of checksum, 82 in all. The checksum is the
  // start of SHA-256 taken twice over the content.
  SHA256(bytes.data(), 78, once.data());
  SHA256(once.data(), once.size(), twice.data());
  std::copy(twice.begin(), twice.begin() + 4, bytes.begin() + 78);
  return base58::Encode(bytes);
}

// Gives a path of that many steps, each of index 1: 2 gives m/1/1 and 0 gives plain m. The test
// below calls it with 255 and 256, the last depth that works and the first that fails.
std::string deepPath(int depth) {
  std::string path = "m";
  for (int i = 0; i < depth; ++i) path += "/1";
  return path;
}

// Runs a table of calls and compares each outcome with an exact message, then checks the values of
// some successful ones. The messages are part of what is tested, so rewording one in the library
// means changing it here too.
TEST(ExtendedKeyTest, PathsLengthsChecksumsPaddingAndVersions) {
  auto master = NewMaster(fromHex("000102030405060708090a0b0c0d0e0f"), OlvexMainnetPrivate).value();
  const std::string masterPublic = master.Public()->String();
  auto publicMaster = DeserializeExtendedKey(masterPublic).value();
  // Byte 0 is part of the version, so this key has a version outside the known pairs. Reading it
  // must still succeed, because value() is taken at once; the result counts as a public key.
  auto unknownVersion =
      DeserializeExtendedKey(editedKey([](auto& b) { b[0] = 0x07; }, true)).value();
  auto unknownPrivate = master;
  // The version is set on a copy of the private key directly, because a text with an unknown
  // version is taken for a public key. Without a known public partner for the version, Public()
  // and any M path must fail.
  unknownPrivate.Version = {0x01, 0x02, 0x03, 0x04};

  // The character 2 has the value 1 in base58, so 111 of them make a number a little above 58^110.
  // That takes 645 bits, which fill 81 bytes, one fewer than a key needs.
  const std::string longText(111, '2');
  const struct {
    std::string name;
    // Wrapped in a function so that the call happens inside the loop, under the trace with the
    // case's name. The closures refer to the locals above, which must therefore outlive the table.
    std::function<util::errors::Result<ExtendedKey>()> run;
    std::string error;  // empty: success
  } cases[] = {
      {"m is the key itself", [&] { return master.DeriveFromPath("m"); }, ""},
      {"M is the public form", [&] { return master.DeriveFromPath("M"); }, ""},
      {"hardened below a public key", [&] { return publicMaster.DeriveFromPath("m/0'"); },
       "Cannot calculate hardened child for public key"},
      {"largest hardened index", [&] { return master.DeriveFromPath("m/2147483647'"); }, ""},
      {"index too big", [&] { return master.DeriveFromPath("m/2147483648"); },
       "max index value is 2147483648 but got 2147483648"},
      {"hardened index too big", [&] { return master.DeriveFromPath("m/4294967295'"); },
       "max index value is 2147483648 but got 4294967295"},
      {"index out of the integer range",
       [&] { return master.DeriveFromPath("m/99999999999999999999"); },
       "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
      {"x", [&] { return master.DeriveFromPath("x/0"); }, "x is an invalid extended key type"},
      {"mm", [&] { return master.DeriveFromPath("mm/0"); }, "mm is an invalid extended key type"},
      {"empty", [&] { return master.DeriveFromPath(""); }, " is an invalid extended key type"},
      {"trailing slash", [&] { return master.DeriveFromPath("m/"); },
       "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"lone apostrophe", [&] { return master.DeriveFromPath("m/'"); },
       "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"not a number", [&] { return master.DeriveFromPath("m/1a"); },
       "strconv.ParseInt: parsing \"1a\": invalid syntax"},
      {"negative index", [&] { return master.DeriveFromPath("m/-1"); }, "invalid index -1"},
      {"signed hardened index", [&] { return master.DeriveFromPath("m/+5'"); },
       "invalid index +5'"},
      {"foreign character", [&] { return DeserializeExtendedKey("0" + masterPublic); },
       "key length must be 82 bytes but got 0"},
      {"foreign O", [&] { return DeserializeExtendedKey(masterPublic + "O"); },
       "key length must be 82 bytes but got 0"},
      {"foreign I", [&] { return DeserializeExtendedKey("I"); },
       "key length must be 82 bytes but got 0"},
      {"foreign l", [&] { return DeserializeExtendedKey("l"); },
       "key length must be 82 bytes but got 0"},
      {"short", [&] { return DeserializeExtendedKey(masterPublic.substr(1)); },
       "key length must be 82 bytes but got 81"},
      {"long", [&] { return DeserializeExtendedKey(longText); },
       "key length must be 82 bytes but got 81"},
      {"padding", [&] { return DeserializeExtendedKey(editedKey([](auto& b) { b[45] = 7; })); },
       "expected 0 padding for private key but got 7"},
      {"zero private key",
       [&] {
         // Clears the 32 key bytes, 46 to 77, and leaves the padding byte 45 at zero. The padding
         // check then passes and the key value itself is refused, as zero is not a valid private
         // key.
         return DeserializeExtendedKey(
             editedKey([](auto& b) { std::fill(b.begin() + 46, b.begin() + 78, 0); }));
       },
       "invalid private key"},
      {"public key off the curve",
       [&] { return DeserializeExtendedKey(editedKey([](auto& b) { b[45] = 0x05; }, true)); },
       "invalid public key"},
      {"deepest key", [&] { return master.DeriveFromPath(deepPath(255)); }, ""},
      {"below the deepest key", [&] { return master.DeriveFromPath(deepPath(256)); },
       "cannot derive a child below depth 255"},
      {"unknown version reads as public", [&] { return unknownVersion.Public(); }, ""},
      {"unknown private version", [&] { return unknownPrivate.Public(); },
       "unknown version 01020304"},
      {"unknown private version through M", [&] { return unknownPrivate.DeriveFromPath("M/1"); },
       "unknown version 01020304"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.run();
    // The continue matters: the checks below call error(), which belongs to failed results only.
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
      continue;
    }
    // Must be an ASSERT, since going on with a result that succeeded would ask it for an error it
    // does not have.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
  }

  // The loop only learns that these calls succeed; the lines from here on check what they return.
  EXPECT_EQ(master.DeriveFromPath("m")->String(), master.String());
  EXPECT_EQ(master.DeriveFromPath("M")->String(), masterPublic);
  // Hardened indexes are stored with 2^31 added: 2147483647 + 2147483648 = 4294967295, the largest
  // value 32 bits can hold.
  EXPECT_EQ(master.DeriveFromPath("m/2147483647'")->ChildNumber, 4294967295u);
  // Public() on a key that is already public keeps its version, even an unknown one: the edited
  // 0x07 followed by the three untouched bytes.
  EXPECT_EQ(unknownVersion.Public()->Version, (VersionBytes{0x07, 0xf7, 0x28, 0x12}));
}

// Damages nothing but the checksum, so the content stays valid. The message must give the computed
// checksum first and the one found in the text second.
TEST(ExtendedKeyTest, ChecksumTextNamesBothValues) {
  auto master = NewMaster(fromHex("000102030405060708090a0b0c0d0e0f"), OlvexMainnetPrivate).value();
  auto bytes = master.Serialize();
  // Turned into text before the flip below, because the span looks straight into bytes and would
  // otherwise show the changed value.
  const std::string right = util::hex::Encode(std::span<const std::uint8_t>(bytes.data() + 78, 4));
  // Flips all eight bits, so the byte is sure to differ whatever it was before.
  bytes[78] ^= 0xff;
  const std::string wrong = util::hex::Encode(std::span<const std::uint8_t>(bytes.data() + 78, 4));
  auto got = DeserializeExtendedKey(base58::Encode(bytes));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "expected checksum " + right + " but got " + wrong);
}

TEST(ExtendedKeyTest, DerivationLeavesTheParentAndRecordsItsLineage) {
  auto master = NewMaster(fromHex("000102030405060708090a0b0c0d0e0f"), OlvexMainnetPrivate).value();
  const std::string before = master.String();
  // Child() must hand back a new key and leave the master alone, which the text saved before the
  // call proves.
  auto child = master.Child(5);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(master.String(), before);
  EXPECT_EQ(child->Depth, 1);
  EXPECT_EQ(child->ChildNumber, 5u);
  // Index 1 with the top bit set, which a path writes as 1'. The child is still private, so a
  // hardened step is allowed.
  auto grandchild = child->Child(0x80000001u);
  ASSERT_TRUE(grandchild.has_value());
  EXPECT_EQ(grandchild->Depth, 2);
  // The fingerprint names the parent, so each generation has its own.
  EXPECT_NE(grandchild->ParentFingerprint, child->ParentFingerprint);
  // A master has no parent, so its fingerprint stays four zero bytes.
  EXPECT_EQ(master.ParentFingerprint, (std::array<std::uint8_t, 4>{}));

  // Any seed makes a master key, the empty one too.
  auto empty = NewMaster({}, OlvexMainnetPrivate);
  ASSERT_TRUE(empty.has_value());
  EXPECT_NE(empty->String(), master.String());
}

}  // namespace
}  // namespace cmd::qelwallet::libqelwallet::bip32
