#pragma once

// The wallet's keys file: its encrypted mnemonics, the extended public keys
// of all cosigners, the signature policy and the last used address indexes.
// Mnemonics and passwords are secrets: nothing here logs or prints them, and
// the buffers that held them in passing are wiped.

#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/qelwallet/keys/crypto.h"
#include "cmd/qelwallet/utils/readline.h"
#include "domain/dagconfig/params.h"
#include "util/errors/errors.h"

namespace cmd::qelwallet::keys {

class File;
// See document.h.
util::errors::Result<File> DecodeDocument(std::string_view bytes, const std::string& path,
                                          bool cut = false);

class File {
 public:
  // 1 for files this system writes; 0 for files of the first format, whose
  // lane count was not fixed.
  std::uint32_t Version = 0;
  // The lane count found for a version-0 file; 0 when not found or needed.
  std::uint8_t NumThreads = 0;
  std::vector<EncryptedMnemonic> EncryptedMnemonics;
  std::vector<std::string> ExtendedPublicKeys;
  std::uint32_t MinimumSignatures = 0;
  std::uint32_t CosignerIndex = 0;
  bool ECDSA = false;

  File() = default;
  // A new wallet: version 1, last used indexes 0, no path.
  static File New(std::vector<EncryptedMnemonic> encryptedMnemonics,
                  std::vector<std::string> extendedPublicKeys, std::uint32_t minimumSignatures,
                  std::uint32_t cosignerIndex, bool ecdsa);

  const std::string& Path() const { return path_; }

  // Sets the path where the file goes: `path`, or the network's default when
  // empty. Unless `forceOverride`, an existing file there is only replaced
  // when the user answers exactly "y" on `in` to the question written to
  // `out`. Errors: the check for an existing file fails, the answer cannot
  // be read, "aborted setting the file path to %s".
  util::errors::Result<void> SetPath(const domain::dagconfig::Params& params,
                                     const std::string& path, bool forceOverride,
                                     std::istream& in = utils::Stdin(),
                                     std::ostream& out = std::cout);

  // Writes the document in place of the file, atomically: a crash or a full
  // disk leaves the old document or the new one, never a mix. The folder is
  // made with 0700 when missing, the file has 0600. Errors: "cannot save a
  // file with uninitialized path", the system's errors naming the path.
  util::errors::Result<void> Save();

  // Takes the lock of the file's path for the rest of the process (see
  // infrastructure::os::filelock::TryLock for its errors).
  util::errors::Result<void> TryLock();

  // The mnemonics in stored order. A version-0 file's lane count is found
  // first (the stored count, else the processor count, else 8; then 1 to
  // 255) and saved when it changed. Errors: "ciphertext too short", a wrong
  // password or damaged cipher (its text holds kAuthenticationFailed), the
  // derivation's and Save's errors. Nothing is written on a failure.
  util::errors::Result<std::vector<std::string>> DecryptMnemonics(std::string_view password);
  // The same with another key derivation: for tests and benchmarks only, the
  // wallet always uses DeriveKey.
  util::errors::Result<std::vector<std::string>> DecryptMnemonicsWith(std::string_view password,
                                                                      const KeyDerivation& derive);

  std::uint32_t LastUsedExternalIndex() const { return lastUsedExternalIndex_; }
  std::uint32_t LastUsedInternalIndex() const { return lastUsedInternalIndex_; }
  // Store the index and Save, unless it is unchanged.
  util::errors::Result<void> SetLastUsedExternalIndex(std::uint32_t index);
  util::errors::Result<void> SetLastUsedInternalIndex(std::uint32_t index);

 private:
  friend util::errors::Result<File> DecodeDocument(std::string_view bytes, const std::string& path,
                                                   bool cut);

  std::uint32_t lastUsedExternalIndex_ = 0;
  std::uint32_t lastUsedInternalIndex_ = 0;
  std::string path_;
};

// The network's keys file in the wallet's application folder:
// <folder>/<network name>/keys.json.
std::string DefaultKeysFilePath(const domain::dagconfig::Params& params);

// Reads the file at `path` (the default when empty). Errors: the file cannot
// be opened or read ("open %s: ..."), and those of DecodeDocument.
util::errors::Result<File> ReadKeysFile(const domain::dagconfig::Params& params,
                                        const std::string& path);

// New mnemonics, or imported ones, with their account extended public keys.
struct Mnemonics {
  std::vector<EncryptedMnemonic> encrypted;
  std::vector<std::string> publicKeys;
};

// Makes `numKeys` new mnemonics and encrypts them under `cmdLinePassword`,
// or when it is empty under a password asked twice with GetPassword.
// Errors: "Passwords are not identical", "could not read the password: ...",
// those of the random source, the key derivation and the account keys.
util::errors::Result<Mnemonics> CreateMnemonics(const domain::dagconfig::Params& params,
                                                std::uint32_t numKeys,
                                                const std::string& cmdLinePassword,
                                                bool isMultisig);

// The same for `numKeys` mnemonics typed by the user, each asked on `out`
// and read from `in`; a text that is not 12 to 24 words of the list with a
// valid checksum fails with "mnemonic is invalid".
util::errors::Result<Mnemonics> ImportMnemonics(const domain::dagconfig::Params& params,
                                                std::uint32_t numKeys,
                                                const std::string& cmdLinePassword, bool isMultisig,
                                                std::istream& in = utils::Stdin(),
                                                std::ostream& out = std::cout);

// Writes `prompt` and reads a password from standard input: without echo on
// a terminal, else its next line. SIGINT or SIGTERM during the prompt
// restores the terminal and ends the process with exit code 1. Error:
// "could not read the password: ...".
util::errors::Result<std::string> GetPassword(std::string_view prompt);

}  // namespace cmd::qelwallet::keys
