#pragma once

// Mnemonics: entropy written as words of the English list, 11 bits a word,
// with a checksum of the entropy's SHA-256 in the last word's low bits; and
// the seed of a mnemonic. Mnemonics are secrets: nothing here logs them.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors/errors.h"

namespace cmd::qelwallet::libqelwallet {

// The 2048 English words in their fixed order.
const std::array<std::string_view, 2048>& EnglishWordList();

// A new mnemonic of 24 words over 256 bits from the cryptographic random
// source. Error: the source's failure.
util::errors::Result<std::string> CreateMnemonic();

// The mnemonic of 16, 20, 24, 28 or 32 bytes of entropy, words joined by
// single spaces. Error: "entropy must be 16 to 32 bytes in steps of 4, got %d".
util::errors::Result<std::string> NewMnemonic(std::span<const std::uint8_t> entropy);

// The entropy of a mnemonic of 12, 15, 18, 21 or 24 words separated by
// single spaces. Errors: "mnemonic has %d words; 12, 15, 18, 21 or 24
// expected", "word %d of the mnemonic is not in the word list", "mnemonic
// checksum does not match".
util::errors::Result<std::vector<std::uint8_t>> EntropyFromMnemonic(std::string_view mnemonic);

// PBKDF2-HMAC-SHA-512 over the mnemonic exactly as given (no normalisation:
// two spaces between words give another seed) with the salt "mnemonic"
// followed by the password, 2048 iterations, 64 bytes. Error: "mnemonic is
// too long" past 2^31 bytes.
util::errors::Result<std::array<std::uint8_t, 64>> NewSeedWithPassword(std::string_view mnemonic,
                                                                       std::string_view password);

}  // namespace cmd::qelwallet::libqelwallet
