/*
 * Checks the key derivation against libargon2 itself and a pinned key, the sealing by a round trip
 * and a table of failures, and the comparison by a table of pairs. Sealed bytes differ from run to
 * run, as salt and nonce are random, so the tests look at sizes, the reopened text and error texts
 * instead.
 */
#include "cmd/qelwallet/keys/crypto.h"

#include <argon2.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/hex/hex.h"
#include "util/testutil/result_matchers.h"

namespace cmd::qelwallet::keys {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using util::testutil::ErrorText;
using util::testutil::HasValue;
using util::testutil::IsOk;

TEST(DeriveKeyTest, EqualsLibargon2WithEightLanes) {
  const std::string password = "correct horse battery staple";
  std::vector<std::uint8_t> salt(kSaltBytes);
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i);
  Key key{};
  ASSERT_THAT(DeriveKey(password, salt, kDefaultNumThreads, key), IsOk());
  Key direct{};
  // The parameters are written out as numbers and not taken from the code, so a changed constant
  // makes the two keys differ.
  ASSERT_EQ(argon2_hash(1, 65536, 8, password.data(), password.size(), salt.data(), salt.size(),
                        direct.data(), direct.size(), nullptr, 0, Argon2_id, ARGON2_VERSION_13),
            ARGON2_OK);
  EXPECT_EQ(key, direct);
  // Pinned, so a change of library or parameters cannot pass unnoticed.
  EXPECT_EQ(util::hex::Encode(key),
            "fff49ccfc4a5fac66aff51c142aabdb33109d175395aff43df608976845d4636");
}

TEST(EncryptMnemonicTest, OpensOnlyWithItsPasswordAndIntactBytes) {
  const std::string mnemonic =
      "abandon abandon abandon abandon abandon abandon abandon abandon "
      "abandon abandon abandon about";
  auto sealed = EncryptMnemonic(mnemonic, "pw");
  ASSERT_THAT(sealed, IsOk());
  EXPECT_EQ(sealed->salt.size(), kSaltBytes);
  EXPECT_EQ(sealed->cipher.size(), kNonceBytes + mnemonic.size() + 16);
  EXPECT_THAT(DecryptMnemonic(*sealed, "pw", kDefaultNumThreads), HasValue(mnemonic));

  // Every way the opening must fail, and the text each gives.
  auto flipped = *sealed;
  // The last byte belongs to the Poly1305 tag: one flipped bit leaves the encrypted text intact
  // and must still be refused.
  flipped.cipher.back() ^= 1;
  auto nonceOnly = *sealed;
  // 29 bytes pass the nonce check but leave 5 sealed bytes, fewer than the 16 of a tag.
  nonceOnly.cipher.resize(kNonceBytes + 5);
  auto short24 = *sealed;
  short24.cipher.resize(kNonceBytes - 1);
  auto shortSalt = *sealed;
  // Argon2 refuses a salt under 8 bytes, so this case fails in the derivation, before decryption.
  shortSalt.salt.resize(4);
  struct Case {
    const char* name;
    EncryptedMnemonic mnemonic;
    std::string password;
    std::uint8_t threads;
    std::string error;
  };
  // The lane count enters the hash: 4 lanes give another key than 8, which shows as a failed tag,
  // while 0 lanes are refused by Argon2 itself.
  const std::vector<Case> cases = {
      {"wrong password", *sealed, "PW", kDefaultNumThreads, "message authentication failed"},
      {"other lane count", *sealed, "pw", 4, "message authentication failed"},
      {"damaged tag", flipped, "pw", kDefaultNumThreads, "message authentication failed"},
      {"shorter than a tag", nonceOnly, "pw", kDefaultNumThreads, "message authentication failed"},
      {"shorter than a nonce", short24, "pw", kDefaultNumThreads, "ciphertext too short"},
      {"salt too short", shortSalt, "pw", kDefaultNumThreads, "argon2id: Salt is too short"},
      {"no lanes", *sealed, "pw", 0, "argon2id:"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(DecryptMnemonic(c.mnemonic, c.password, c.threads), ErrorText(HasSubstr(c.error)))
        << c.name;
  }
  // A failure other than authentication must not read as one: the lane
  // count search stops on it.
  EXPECT_THAT(DecryptMnemonic(shortSalt, "pw", 8),
              ErrorText(Not(HasSubstr("message authentication failed"))));
}

TEST(ConstantTimeEqualTest, ComparesWholeTexts) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // The pairs cover unequal lengths, two empty texts, and equal lengths that differ in the last
  // byte or not at all.
  const Case cases[] = {
      {"", "", true},
      {"secret", "secret", true},
      {"secret", "secreT", false},
      {"secret", "secre", false},
      {"", "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal) << c.a << "/" << c.b;
}

}  // namespace
}  // namespace cmd::qelwallet::keys
