/*
 * Seals a mnemonic under a password and opens it again, with Argon2id from libargon2 and
 * XChaCha20-Poly1305 from libsodium. Sealing fills the salt and nonce from the random source,
 * derives the key and encrypts behind the nonce; opening reads the same layout back. The lane
 * count is not part of the sealed data, so whoever opens it must supply the one used for sealing.
 */
#include "cmd/qelwallet/keys/crypto.h"

#include <argon2.h>
#include <sodium.h>

#include "util/random/random.h"

namespace cmd::qelwallet::keys {

using util::errors::Error;
using util::errors::Result;

namespace {

constexpr std::uint32_t kPasses = 1;
constexpr std::uint32_t kMemoryKiB = 64 * 1024;

static_assert(kNonceBytes == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kKeyBytes == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

// The static runs sodium_init once, even with several threads, and keeps its result. A return of 1
// means already initialised, so only a negative value is a failure.
Result<void> initSodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) return Error::New("cannot initialise libsodium");
  return util::errors::Ok();
}

// Wipes the key when it goes, on every way out.
struct wipedKey {
  Key key{};
  ~wipedKey() { Wipe(key); }
};

}  // namespace

Result<void> DeriveKey(std::string_view password, std::span<const std::uint8_t> salt,
                       std::uint8_t threads, Key& key) {
  const int rc = argon2id_hash_raw(kPasses, kMemoryKiB, threads, password.data(), password.size(),
                                   salt.data(), salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) return Error::Newf("argon2id: %s", argon2_error_message(rc));
  return util::errors::Ok();
}

Result<EncryptedMnemonic> EncryptMnemonic(std::string_view mnemonic, std::string_view password) {
  QEL_RETURN_IF_ERROR(initSodium());
  EncryptedMnemonic out;
  out.salt.resize(kSaltBytes);
  QEL_RETURN_IF_ERROR(util::random::Bytes(out.salt));
  // Declared before the derivation, so that the early return of a failed step wipes it too.
  wipedKey key;
  QEL_RETURN_IF_ERROR(DeriveKey(password, out.salt, kDefaultNumThreads, key.key));
  // A mnemonic of 93 bytes gives 24 + 93 + 16 = 133: nonce, text, tag.
  out.cipher.resize(kNonceBytes + mnemonic.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  QEL_RETURN_IF_ERROR(util::random::Bytes(std::span(out.cipher).first(kNonceBytes)));
  unsigned long long sealed = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      out.cipher.data() + kNonceBytes, &sealed,
      reinterpret_cast<const unsigned char*>(mnemonic.data()), mnemonic.size(), nullptr, 0, nullptr,
      out.cipher.data(), key.key.data());
  out.cipher.resize(kNonceBytes + static_cast<std::size_t>(sealed));
  return out;
}

Result<std::string> DecryptMnemonic(const EncryptedMnemonic& mnemonic, std::string_view password,
                                    std::uint8_t threads, const KeyDerivation& derive) {
  if (mnemonic.cipher.size() < kNonceBytes) return Error::New("ciphertext too short");
  QEL_RETURN_IF_ERROR(initSodium());
  wipedKey key;
  QEL_RETURN_IF_ERROR(derive(password, mnemonic.salt, threads, key.key));
  const std::size_t sealedBytes = mnemonic.cipher.size() - kNonceBytes;
  // Without this check the subtraction below would wrap, as with 5 sealed bytes minus 16. It
  // follows the derivation, so a derivation error is reported first.
  if (sealedBytes < crypto_aead_xchacha20poly1305_ietf_ABYTES) {
    return Error::New("chacha20poly1305: " + std::string(kAuthenticationFailed));
  }
  std::string text(sealedBytes - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long opened = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(text.data()), &opened, nullptr,
          mnemonic.cipher.data() + kNonceBytes, sealedBytes, nullptr, 0, mnemonic.cipher.data(),
          key.key.data()) != 0) {
    Wipe(text);
    return Error::New("chacha20poly1305: " + std::string(kAuthenticationFailed));
  }
  return text;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void Wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

// Zeroing comes before clear(), which resets the length and may leave the old characters in the
// buffer.
void Wipe(std::string& text) {
  if (!text.empty()) sodium_memzero(text.data(), text.size());
  text.clear();
}

}  // namespace cmd::qelwallet::keys
