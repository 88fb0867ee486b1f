/*
 * Checks mnemonics against known vectors, in both directions, and follows some of them on to the
 * seed and the master key. The other tests show that the seed depends on the exact text, that
 * created mnemonics differ and read back, and that bad input gives the exact message expected. The
 * word list's order is tested as well, because reading a mnemonic relies on it.
 */
#include "cmd/qelwallet/libqelwallet/bip39.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cmd/qelwallet/libqelwallet/bip32/bip32.h"
#include "util/hex/hex.h"

namespace cmd::qelwallet::libqelwallet {
namespace {

// For valid hex literals only, as a failed decode is not handled.
std::vector<std::uint8_t> fromHex(const std::string& text) {
  return util::hex::Decode(text).value();
}

// Published mnemonic vectors: entropy, words, and the seed and master key of
// the password "TREZOR".
struct mnemonicVector {
  // Written just as util::hex::Encode writes it, because the test compares the texts and not the
  // bytes; the same goes for seed.
  std::string entropy;
  std::string mnemonic;
  std::string seed;
  std::string master;  // empty where not checked
};

// The last word differs from its repeated neighbours because it carries the checksum: 4 bits of it
// after 7 of entropy for 12 words, 8 bits after 3 of entropy for 24.
const mnemonicVector kVectors[] = {
    {"00000000000000000000000000000000",
     "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
     "about",
     "c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e53495531f09a6987599d18264c1e1c92f2cf"
     "1"
     "41630c7a3c4ab7c81b2f001698e7463b04",
     "xprv9s21ZrQH143K3h3fDYiay8mocZ3afhfULfb5GX8kCBdno77K4HiA15Tg23wpbeF1pLfs1c5SPmYHrEpTuuRhxMwvK"
     "Dw"
     "qdKiGJS9XFKzUsAF"},
    {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
     "legal winner thank year wave sausage worth useful legal winner thank yellow",
     "2e8905819b8723fe2c1d161860e5ee1830318dbf49a83bd451cfb8440c28bd6fa457fe1296106559a3c80937a1c10"
     "6"
     "9be3a3a5bd381ee6260e8d9739fce1f607",
     ""},
    {"ffffffffffffffffffffffffffffffff", "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong",
     "ac27495480225222079d7be181583751e86f571027b0497b5b5d11218e0a8a13332572917f0f8e5a589620c6f15b1"
     "1"
     "c61dee327651a14c34e18231052e48c069",
     ""},
    {"0000000000000000000000000000000000000000000000000000000000000000",
     "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
     "abandon "
     "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon art",
     "bda85446c68413707090a52022edd26a1c9462295029f2e60cd7c4f2bbd3097170af7a4d73245cafa9c3cca8d561a"
     "7"
     "c3de6f5d4a10be8ed2a5e608d68f92fcc8",
     "xprv9s21ZrQH143K32qBagUJAMU2LsHg3ka7jqMcV98Y7gVeVyNStwYS3U7yVVoDZ4btbRNf4h6ibWpY22iRmXq35qgLs"
     "79"
     "f312g2kj5539ebPM"},
    {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
     "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo "
     "vote",
     "dd48c104698c30cfe2b6142103248622fb7bb0ff692eebb00089b32d22484e1613912f0a5b694407be899ffd31ed3"
     "9"
     "92c456cdf60f5d4564b8ba3f05a69890ad",
     ""},
};

// Each step starts from the table and not from the result before it, so a failure points to the
// one function that broke.
TEST(MnemonicTest, PublishedVectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.mnemonic);
    auto words = NewMnemonic(fromHex(v.entropy));
    ASSERT_TRUE(words.has_value());
    EXPECT_EQ(*words, v.mnemonic);
    auto entropy = EntropyFromMnemonic(v.mnemonic);
    ASSERT_TRUE(entropy.has_value()) << entropy.error().Message();
    EXPECT_EQ(util::hex::Encode(*entropy), v.entropy);
    auto seed = NewSeedWithPassword(v.mnemonic, "TREZOR");
    ASSERT_TRUE(seed.has_value());
    EXPECT_EQ(util::hex::Encode(*seed), v.seed);
    if (!v.master.empty()) {
      auto master = bip32::NewMaster(*seed, bip32::BitcoinMainnetPrivate);
      ASSERT_TRUE(master.has_value());
      EXPECT_EQ(master->String(), v.master);
    }
  }
}

TEST(MnemonicTest, TheSeedTakesTheTextExactlyAsTyped) {
  const std::string single = kVectors[1].mnemonic;
  std::string doubled = single;
  // Doubles the first space only. The words look the same to a reader, but the seed is computed
  // from the bytes.
  doubled.insert(doubled.find(' '), " ");
  const auto a = NewSeedWithPassword(single, "").value();
  const auto b = NewSeedWithPassword(doubled, "").value();
  EXPECT_NE(a, b);
  EXPECT_NE(a, NewSeedWithPassword(single, "TREZOR").value());
  // Two spaces are not a mnemonic of the word list either.
  EXPECT_FALSE(EntropyFromMnemonic(doubled).has_value());
}

TEST(MnemonicTest, CreatedMnemonicsAre24FreshWordsThatReadBack) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto m = CreateMnemonic();
    ASSERT_TRUE(m.has_value());
    // Starts at one because single spaces stand between words: 23 spaces mean 24 words.
    size_t words = 1;
    for (char c : *m) words += c == ' ' ? 1 : 0;
    EXPECT_EQ(words, 24u);
    auto entropy = EntropyFromMnemonic(*m);
    ASSERT_TRUE(entropy.has_value());
    EXPECT_EQ(entropy->size(), 32u);
    seen.insert(*m);
  }
  // Four draws of 256 random bits do not repeat in practice, so a smaller set means the entropy
  // was not fresh.
  EXPECT_EQ(seen.size(), 4u);
}

TEST(MnemonicTest, WordListAndErrors) {
  const auto& words = EnglishWordList();
  EXPECT_EQ(words.front(), "abandon");
  EXPECT_EQ(words.back(), "zoo");
  // EntropyFromMnemonic finds words by binary search, which could miss listed words if the order
  // were broken.
  EXPECT_TRUE(std::is_sorted(words.begin(), words.end()));

  // The cases follow the order of the checks: the number of words, then each word, then the
  // checksum. Words are numbered from 1 in the messages, and a capital letter is enough to make a
  // word unknown.
  const struct {
    std::string mnemonic;
    std::string error;
  } cases[] = {
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon",
       "mnemonic has 11 words; 12, 15, 18, 21 or 24 expected"},
      {"", "mnemonic has 1 words; 12, 15, 18, 21 or 24 expected"},
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "abandon",
       "mnemonic checksum does not match"},
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon qelx about",
       "word 11 of the mnemonic is not in the word list"},
      {"Abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "about",
       "word 1 of the mnemonic is not in the word list"},
  };
  for (const auto& c : cases) {
    auto got = EntropyFromMnemonic(c.mnemonic);
    ASSERT_FALSE(got.has_value()) << c.mnemonic;
    EXPECT_EQ(got.error().Message(), c.error);
  }
  // 0 and 15 are too short, 17 is in range but no multiple of 4, and 36 is a multiple of 4 but too
  // long.
  for (size_t size : {size_t{0}, size_t{15}, size_t{17}, size_t{36}}) {
    // The span points into a temporary vector, which lives until the call has returned.
    auto got = NewMnemonic(std::vector<std::uint8_t>(size, 1));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(),
              "entropy must be 16 to 32 bytes in steps of 4, got " + std::to_string(size));
  }
}

}  // namespace
}  // namespace cmd::qelwallet::libqelwallet
