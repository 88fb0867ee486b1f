#pragma once

// The encryption of one mnemonic under the user's password: an Argon2id key
// from the password and a random salt, then XChaCha20-Poly1305 with a random
// nonce. Changing any parameter here makes every existing wallet unreadable.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors/errors.h"

namespace cmd::qelwallet::keys {

inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kKeyBytes = 32;
// The lane count of every file this system writes.
inline constexpr std::uint8_t kDefaultNumThreads = 8;

using Key = std::array<std::uint8_t, kKeyBytes>;

// A mnemonic as stored: the cipher is the nonce followed by the sealed text
// and its tag.
struct EncryptedMnemonic {
  std::vector<std::uint8_t> cipher;
  std::vector<std::uint8_t> salt;
  bool operator==(const EncryptedMnemonic&) const = default;
};

// Derives the key of `password` with `salt` over `threads` lanes into `key`.
using KeyDerivation = std::function<util::errors::Result<void>(
    std::string_view password, std::span<const std::uint8_t> salt, std::uint8_t threads, Key& key)>;

// Argon2id (version 0x13), 1 pass, 65536 KiB, `threads` lanes, 32 bytes.
// Error: the library's refusal ("argon2id: %s", such as a salt under 8 bytes).
util::errors::Result<void> DeriveKey(std::string_view password, std::span<const std::uint8_t> salt,
                                     std::uint8_t threads, Key& key);

// The mnemonic sealed under a key of `password` with a new salt and nonce
// from the cryptographic random source, over kDefaultNumThreads lanes.
util::errors::Result<EncryptedMnemonic> EncryptMnemonic(std::string_view mnemonic,
                                                        std::string_view password);

// The mnemonic opened with a key of `password` over `threads` lanes. Errors:
// a cipher shorter than the nonce ("ciphertext too short"); a wrong password
// or damaged data (kAuthenticationFailed is in the text); the derivation's
// error.
util::errors::Result<std::string> DecryptMnemonic(const EncryptedMnemonic& mnemonic,
                                                  std::string_view password, std::uint8_t threads,
                                                  const KeyDerivation& derive = DeriveKey);

// The text of a failed opening. Callers tell a wrong password from other
// failures by it, so it never changes.
inline constexpr std::string_view kAuthenticationFailed = "message authentication failed";

// True when `a` and `b` are equal, in time that depends on their lengths only.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Overwrites the bytes with zeros in a way the compiler keeps.
void Wipe(std::span<std::uint8_t> bytes);
void Wipe(std::string& text);

}  // namespace cmd::qelwallet::keys
