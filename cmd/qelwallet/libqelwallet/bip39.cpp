/*
 * Turns entropy into a mnemonic and back, and derives a seed from a mnemonic's text. Both
 * directions see the data as one string of bits, high bit of each byte first, cut into 11-bit word
 * indexes. EntropyFromMnemonic checks the words and the checksum, while NewSeedWithPassword
 * accepts text that is no valid mnemonic, so a caller who cares must check first.
 */
#include "cmd/qelwallet/libqelwallet/bip39.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <string.h>

#include <algorithm>

#include "util/random/random.h"

namespace cmd::qelwallet::libqelwallet {

using util::errors::Error;
using util::errors::Result;

namespace {

// Bit 0 is the high bit of byte 0; bit 9 is in byte 1, shifted down by 6. There is no range check,
// so bit must stay below 8 times the size.
bool bitAt(std::span<const std::uint8_t> bytes, size_t bit) {
  return ((bytes[bit / 8] >> (7 - bit % 8)) & 1) != 0;
}

}  // namespace

Result<std::string> CreateMnemonic() {
  std::array<std::uint8_t, 32> entropy{};
  QEL_RETURN_IF_ERROR(util::random::Bytes(entropy));
  auto mnemonic = NewMnemonic(entropy);
  // The words exist by now, so the raw entropy is wiped; unlike memset, this call is not optimised
  // away.
  explicit_bzero(entropy.data(), entropy.size());
  return mnemonic;
}

Result<std::string> NewMnemonic(std::span<const std::uint8_t> entropy) {
  // Each 4 bytes bring 32 bits and 1 checksum bit, 33 in all, which is exactly three words. Other
  // sizes would leave a word incomplete.
  if (entropy.size() < 16 || entropy.size() > 32 || entropy.size() % 4 != 0) {
    return Error::Newf("entropy must be 16 to 32 bytes in steps of 4, got %d", entropy.size());
  }
  std::array<std::uint8_t, 32> hash{};
  SHA256(entropy.data(), entropy.size(), hash.data());
  // The entropy's bits, then entropy bits / 32 bits of its hash.
  std::vector<std::uint8_t> bytes(entropy.begin(), entropy.end());
  // One hash byte is enough, as the longest entropy, 32 bytes, has 8 checksum bits.
  bytes.push_back(hash[0]);
  // For 16 bytes this is 128 + 4 = 132 bits, or 12 words.
  const size_t totalBits = entropy.size() * 8 + entropy.size() / 4;
  const auto& words = EnglishWordList();
  std::string out;
  for (size_t start = 0; start < totalBits; start += 11) {
    size_t index = 0;
    for (size_t b = 0; b < 11; ++b) index = (index << 1) | (bitAt(bytes, start + b) ? 1 : 0);
    if (!out.empty()) out += ' ';
    out += words[index];
  }
  explicit_bzero(bytes.data(), bytes.size());
  return out;
}

Result<std::vector<std::uint8_t>> EntropyFromMnemonic(std::string_view mnemonic) {
  std::vector<std::string_view> given;
  size_t start = 0;
  // Two spaces in a row, or one at either end, give an empty word that is counted too; an empty
  // text has one word.
  while (true) {
    const size_t space = mnemonic.find(' ', start);
    given.push_back(
        mnemonic.substr(start, space == std::string_view::npos ? space : space - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  const size_t count = given.size();
  if (count < 12 || count > 24 || count % 3 != 0) {
    return Error::Newf("mnemonic has %d words; 12, 15, 18, 21 or 24 expected", count);
  }
  const auto& words = EnglishWordList();
  const size_t totalBits = count * 11;
  std::vector<std::uint8_t> bits((totalBits + 7) / 8, 0);
  for (size_t w = 0; w < count; ++w) {
    // The list is sorted, so a binary search finds a word.
    const auto it = std::lower_bound(words.begin(), words.end(), given[w]);
    if (it == words.end() || *it != given[w]) {
      return Error::Newf("word %d of the mnemonic is not in the word list", w + 1);
    }
    const auto index = static_cast<size_t>(it - words.begin());
    for (size_t b = 0; b < 11; ++b) {
      if ((index >> (10 - b)) & 1) {
        // The reverse of bitAt: the first bit of the second word is bit 11, so it sets 0x10 in
        // byte 1.
        const size_t bit = w * 11 + b;
        bits[bit / 8] = static_cast<std::uint8_t>(bits[bit / 8] | (0x80 >> (bit % 8)));
      }
    }
  }
  // Of every 33 bits 32 are entropy: 12 words give 132 * 32 / 33 / 8 = 16 bytes.
  const size_t entropyBytes = count * 11 * 32 / 33 / 8;
  std::vector<std::uint8_t> entropy(bits.begin(), bits.begin() + static_cast<long>(entropyBytes));
  std::array<std::uint8_t, 32> hash{};
  SHA256(entropy.data(), entropy.size(), hash.data());
  const size_t checksumBits = entropyBytes / 4;
  bool matches = true;
  for (size_t b = 0; b < checksumBits; ++b) {
    if (bitAt(bits, entropyBytes * 8 + b) != bitAt(hash, b)) matches = false;
  }
  explicit_bzero(bits.data(), bits.size());
  if (!matches) {
    explicit_bzero(entropy.data(), entropy.size());
    return Error::New("mnemonic checksum does not match");
  }
  return entropy;
}

Result<std::array<std::uint8_t, 64>> NewSeedWithPassword(std::string_view mnemonic,
                                                         std::string_view password) {
  // OpenSSL takes the lengths as int. The password's limit is lower to leave room for the 8
  // letters put before it in the salt.
  if (mnemonic.size() > 0x7fffffffu || password.size() > 0x7ffffff0u) {
    return Error::New("mnemonic is too long");
  }
  std::string salt = "mnemonic";
  salt.append(password);
  std::array<std::uint8_t, 64> seed{};
  const int ok = PKCS5_PBKDF2_HMAC(mnemonic.data(), static_cast<int>(mnemonic.size()),
                                   reinterpret_cast<const unsigned char*>(salt.data()),
                                   static_cast<int>(salt.size()), 2048, EVP_sha512(),
                                   static_cast<int>(seed.size()), seed.data());
  // The salt contains the password, so it is wiped before the result is checked and a failure
  // passes here too.
  explicit_bzero(salt.data(), salt.size());
  if (ok != 1) return Error::New("failed to derive the seed of the mnemonic");
  return seed;
}

}  // namespace cmd::qelwallet::libqelwallet
