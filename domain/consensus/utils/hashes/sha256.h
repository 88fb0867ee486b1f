#pragma once

// SHA-256 hash writers. The ECDSA signature hash and the script opcode
// OP_SHA256 are the only SHA-256 users of the consensus.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "domain/consensus/model/externalapi/hash.h"
#include "util/errors/errors.h"

namespace domain::consensus::utils::hashes {

using model::externalapi::DomainHash;

// A SHA-256 hasher with the byte-writer interface. Writing never fails.
class SHA256Writer {
 public:
  SHA256Writer();
  SHA256Writer(const SHA256Writer& other);
  SHA256Writer& operator=(const SHA256Writer& other);
  SHA256Writer(SHA256Writer&&) noexcept;
  SHA256Writer& operator=(SHA256Writer&&) noexcept;
  ~SHA256Writer();

  util::errors::Result<void> Write(std::span<const std::uint8_t> bytes) {
    InfallibleWrite(bytes);
    return util::errors::Ok();
  }
  void InfallibleWrite(std::span<const std::uint8_t> bytes);
  // The 32-byte digest of what was written so far; the writer can go on.
  DomainHash Finalize() const;

 private:
  struct state;
  std::unique_ptr<state> state_;
};

// A SHA-256 writer already fed with the 32-byte SHA-256 of the ASCII text
// "TransactionSigningHashECDSA"; the ECDSA signature hash is this writer fed
// with the Schnorr signature hash.
SHA256Writer NewTransactionSigningHashECDSAWriter();

// One-shot SHA-256.
std::array<std::uint8_t, 32> Sha256(std::span<const std::uint8_t> data);

}  // namespace domain::consensus::utils::hashes
