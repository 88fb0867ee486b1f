/*
 * Pins the keys file's format from both sides: the exact bytes written, the values read back, and
 * the errors for a table of refused documents. The tests work on texts in memory, and the path
 * serves only for error texts and Path(). Where a message is the JSON library's own wording, the
 * table compares just the part that names the file. One test follows a file on into decryption, to
 * show which step checks the cipher's length.
 */
#include "cmd/qelwallet/keys/document.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/testutil/result_matchers.h"

namespace cmd::qelwallet::keys {
namespace {

using ::testing::HasSubstr;
using util::testutil::ErrorText;
using util::testutil::IsOk;

const std::string kPath = "/wallets/keys.json";

TEST(DocumentTest, NewWalletIsOneLineInFixedOrder) {
  // A File from New carries version 1 and no lane count, so numThreads is missing from the text;
  // the bytes come out as lower-case hexadecimal.
  auto file = File::New({{{0xab, 0x01}, {0x0f}}}, {"kpubA", "kpubB"}, 2, 1, true);
  EXPECT_THAT(EncodeDocument(file),
              util::testutil::HasValue(std::string(
                  R"({"version":1,"encryptedMnemonics":[{"cipher":"ab01","salt":"0f"}],)"
                  R"("publicKeys":["kpubA","kpubB"],"minimumSignatures":2,"cosignerIndex":1,)"
                  R"("lastUsedExternalIndex":0,"lastUsedInternalIndex":0,"ecdsa":true})"
                  "\n")));
  // A found lane count goes right after the version; empty lists are lists.
  File old;
  old.NumThreads = 4;
  EXPECT_THAT(EncodeDocument(old),
              util::testutil::HasValue(std::string(
                  R"({"version":0,"numThreads":4,"encryptedMnemonics":[],"publicKeys":[],)"
                  R"("minimumSignatures":0,"cosignerIndex":0,"lastUsedExternalIndex":0,)"
                  R"("lastUsedInternalIndex":0,"ecdsa":false})"
                  "\n")));
}

TEST(DocumentTest, ReadsWhatItWroteAndWhatOldWritersLeft) {
  // Upper-case AB01 must read as the bytes ab 01, although writing gives lower case. Apart from
  // the version no member is zero or empty, so one that the decoder skipped would show, and 7 and
  // 9 reveal swapped indexes.
  const std::string written =
      R"({"version":0,"numThreads":4,"encryptedMnemonics":[{"cipher":"AB01","salt":"0f"}],)"
      R"("publicKeys":["k"],"minimumSignatures":2,"cosignerIndex":1,)"
      R"("lastUsedExternalIndex":7,"lastUsedInternalIndex":9,"ecdsa":true})";
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The garbage row goes on with stray braces and a broken second document, so it passes only if
  // the parser stops where the first value ends.
  const Case cases[] = {
      {"exact", written + "\n"},
      {"trailing bytes after the value", written + "}}garbage{\"version\":"},
      {"no line feed", written},
      {"leading white space", "\n\t " + written},
  };
  for (const auto& c : cases) {
    auto file = DecodeDocument(c.bytes, kPath);
    ASSERT_THAT(file, IsOk()) << c.name;
    EXPECT_EQ(file->Path(), kPath);
    EXPECT_EQ(file->Version, 0u);
    EXPECT_EQ(file->NumThreads, 4);
    ASSERT_EQ(file->EncryptedMnemonics.size(), 1u);
    EXPECT_EQ(file->EncryptedMnemonics[0].cipher, (std::vector<std::uint8_t>{0xab, 0x01}));
    EXPECT_EQ(file->EncryptedMnemonics[0].salt, (std::vector<std::uint8_t>{0x0f}));
    EXPECT_EQ(file->ExtendedPublicKeys, (std::vector<std::string>{"k"}));
    EXPECT_EQ(file->MinimumSignatures, 2u);
    EXPECT_EQ(file->CosignerIndex, 1u);
    EXPECT_EQ(file->LastUsedExternalIndex(), 7u);
    EXPECT_EQ(file->LastUsedInternalIndex(), 9u);
    EXPECT_TRUE(file->ECDSA);
  }
  // Null lists and missing keys read as empty and zero.
  auto sparse =
      DecodeDocument(R"({"encryptedMnemonics":null,"publicKeys":null,"ecdsa":null})", kPath);
  ASSERT_THAT(sparse, IsOk());
  EXPECT_TRUE(sparse->EncryptedMnemonics.empty());
  EXPECT_TRUE(sparse->ExtendedPublicKeys.empty());
  // With no version key the member is 0, whereas New gives 1.
  EXPECT_EQ(sparse->Version, 0u);
}

TEST(DocumentTest, RefusesHostileDocumentsNamingTheFile) {
  // These 200,000 balanced brackets are well-formed JSON, so the parser itself has no complaint;
  // the depth limit refuses them at the 17th opening bracket.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  // Two numbers sit just past their limits: 4294967296 is 2^32 and 256 is 2^8. 1e999 is too large
  // for a double, so the parser refuses it before the member's type is checked. A missing salt
  // reads as empty, so the row with cipher 12 fails on the cipher alone.
  const std::vector<Case> cases = {
      {"null", "null", "keys file " + kPath + " holds no wallet"},
      {"null mnemonic", R"({"encryptedMnemonics":[null]})",
       "keys file " + kPath + " holds no wallet"},
      {"unknown top-level key", R"({"version":1,"passwords":[]})",
       "keys file " + kPath + ": unknown key \"passwords\""},
      {"unknown key in a mnemonic", R"({"encryptedMnemonics":[{"cipher":"","salt":"","iv":""}]})",
       "keys file " + kPath + ": unknown key \"iv\" in encrypted mnemonic 0"},
      {"bad hex", R"({"encryptedMnemonics":[{"cipher":"0g","salt":""}]})",
       "\"cipher\" of encrypted mnemonic 0: encoding/hex: invalid byte"},
      {"odd hex", R"({"encryptedMnemonics":[{"cipher":"","salt":"abc"}]})",
       "\"salt\" of encrypted mnemonic 0: encoding/hex: odd length hex string"},
      {"cipher not text", R"({"encryptedMnemonics":[{"cipher":12}]})",
       "\"cipher\" of encrypted mnemonic 0 is not a text"},
      {"mnemonic not object", R"({"encryptedMnemonics":["ab"]})",
       "encrypted mnemonic 0 is not a JSON object"},
      {"mnemonics not a list", R"({"encryptedMnemonics":{}})",
       "\"encryptedMnemonics\" is not a list"},
      {"public key not text", R"({"publicKeys":[1]})", "public key 0 is not a text"},
      {"version negative", R"({"version":-1})", "\"version\" is not a whole number"},
      {"version fraction", R"({"version":1.5})", "\"version\" is not a whole number"},
      {"version too big", R"({"version":4294967296})", "\"version\" is not a whole number"},
      {"version text", R"({"version":"1"})", "\"version\" is not a whole number"},
      {"threads past 255", R"({"numThreads":256})", "\"numThreads\" is not a whole number"},
      {"ecdsa not boolean", R"({"ecdsa":1})", "\"ecdsa\" is not true or false"},
      {"not an object", "[1,2]", "the document is not a JSON object"},
      {"empty", "", "keys file " + kPath + ": "},
      {"cut short", R"({"version":1,"publicKeys":["a")", "keys file " + kPath + ": "},
      {"not JSON", "version=1", "keys file " + kPath + ": "},
      {"deep nesting", deep, "nested deeper than 16 levels"},
      {"number out of range", R"({"version":1e999})", "keys file " + kPath + ": "},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(DecodeDocument(c.bytes, kPath), ErrorText(HasSubstr(c.error))) << c.name;
  }
}

TEST(DocumentTest, CipherShorterThanNonceFailsAtDecryption) {
  // Five bytes of good hexadecimal decode without error, as the decoder checks their form and not
  // their length.
  auto file = DecodeDocument(
      R"({"version":1,"encryptedMnemonics":[{"cipher":"0102030405","salt":"00"}]})", kPath);
  ASSERT_THAT(file, IsOk());
  int derivations = 0;
  // Takes the place of Argon2 and counts its calls; the count of 0 below proves that the length is
  // checked before the costly derivation.
  const KeyDerivation counting = [&](std::string_view, std::span<const std::uint8_t>, std::uint8_t,
                                     Key&) {
    ++derivations;
    return util::errors::Ok();
  };
  EXPECT_THAT(file->DecryptMnemonicsWith("pw", counting), ErrorText("ciphertext too short"));
  EXPECT_EQ(derivations, 0);
}

TEST(DocumentTest, PublicKeyThatIsNotUtf8CannotBeWritten) {
  // The byte 0xff occurs nowhere in UTF-8, so the JSON library throws while writing, and the
  // encoder must hand this back as an Error.
  auto file = File::New({}, {std::string("\xff\xfe")}, 1, 0, false);
  EXPECT_THAT(EncodeDocument(file), ErrorText(HasSubstr("cannot encode the keys file")));
}

}  // namespace
}  // namespace cmd::qelwallet::keys
