#pragma once

// BLAKE3 hash writers: plain, and keyed with a consensus domain name.
//
// Every consensus hash is keyed BLAKE3 with a 32-byte output, keyed with the
// ASCII domain name padded with zero bytes to 32 bytes. Changing a key or a
// domain name changes every hash of the chain.

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "domain/consensus/model/externalapi/hash.h"
#include "util/errors/errors.h"

namespace domain::consensus::utils::hashes {

using model::externalapi::DomainHash;

inline constexpr size_t kBlake3KeySize = 32;
using Blake3Key = std::array<std::uint8_t, kBlake3KeySize>;

// The 32-byte key of a domain: its ASCII name followed by zero bytes.
Blake3Key DomainKey(std::string_view domainName);

namespace internal {
// DomainKey at compile time, so that hashes taken during static
// initialisation elsewhere (the genesis blocks) never see an unset key.
constexpr Blake3Key ConstantKey(std::string_view name) {
  Blake3Key key{};
  for (size_t i = 0; i < name.size(); ++i) key[i] = static_cast<std::uint8_t>(name[i]);
  return key;
}
}  // namespace internal

// The consensus domains' keys, as the writers below use them; for one-shot
// hashing of a finished byte form with Blake3Keyed.
inline constexpr Blake3Key kBlockHashKey = internal::ConstantKey("BlockHash");
inline constexpr Blake3Key kTransactionHashKey = internal::ConstantKey("TransactionHash");
inline constexpr Blake3Key kTransactionIDKey = internal::ConstantKey("TransactionID");
inline constexpr Blake3Key kTransactionSigningHashKey =
    internal::ConstantKey("TransactionSigningHash");
inline constexpr Blake3Key kMerkleBranchHashKey = internal::ConstantKey("MerkleBranchHash");

// A BLAKE3 hasher with the byte-writer interface. Writing never fails.
class HashWriter {
 public:
  // Unkeyed BLAKE3.
  HashWriter();
  // Keyed BLAKE3.
  explicit HashWriter(const Blake3Key& key);
  HashWriter(const HashWriter& other);
  HashWriter& operator=(const HashWriter& other);

  util::errors::Result<void> Write(std::span<const std::uint8_t> bytes) {
    InfallibleWrite(bytes);
    return util::errors::Ok();
  }
  void InfallibleWrite(std::span<const std::uint8_t> bytes) {
    // An empty span may carry a null pointer, which memcpy must not see.
    if (bytes.empty()) return;
    if (bytes.size() <= sizeof(pending_) - pendingSize_) {
      std::memcpy(pending_ + pendingSize_, bytes.data(), bytes.size());
      pendingSize_ += bytes.size();
      return;
    }
    writeSlow(bytes);
  }
  // The 32-byte digest of what was written so far; the writer can go on.
  DomainHash Finalize() const;
  std::array<std::uint8_t, 32> Sum() const;
  // Forgets what was written; keeps the key.
  void Reset();
  static constexpr size_t BlockSize() { return 64; }
  static constexpr size_t Size() { return 32; }

 private:
  void writeSlow(std::span<const std::uint8_t> bytes);
  // Hands the pending bytes to the hasher. Does not change what was written,
  // so const readers may call it.
  void flush() const;

  // Holds a blake3_hasher (size checked in hashes.cpp), kept inline so that
  // a writer costs no allocation on the hot hashing paths.
  alignas(8) mutable unsigned char state_[1920];
  // Consensus hashing writes many 1- to 32-byte fields; collecting them
  // before each BLAKE3 update roughly halves the cost of a header hash.
  mutable unsigned char pending_[512];
  mutable size_t pendingSize_ = 0;
};

// The two unkeyed BLAKE3 writers (32-byte output) of proof of work: the
// hash over the pre-proof-of-work hash, time and nonce, and the last step of
// the heavy hash. No other hash uses them; they are types of their own so
// that a keyed domain writer cannot stand in for either.
class PoWHashWriter final : public HashWriter {
 public:
  PoWHashWriter() = default;
};
class HeavyHashWriter final : public HashWriter {
 public:
  HeavyHashWriter() = default;
};

HashWriter NewBlockHashWriter();
HashWriter NewTransactionHashWriter();
HashWriter NewTransactionIDWriter();
HashWriter NewTransactionSigningHashWriter();
HashWriter NewMerkleBranchHashWriter();

// One-shot BLAKE3 with 32-byte output: the data in a single update, straight
// from the caller's memory.
std::array<std::uint8_t, 32> Blake3(std::span<const std::uint8_t> data);
std::array<std::uint8_t, 32> Blake3Keyed(const Blake3Key& key, std::span<const std::uint8_t> data);
// Extended output of any length (test vectors, key derivation).
std::vector<std::uint8_t> Blake3Extended(const Blake3Key* key, std::span<const std::uint8_t> data,
                                         size_t outputSize);

// The String form of each hash, in order.
std::vector<std::string> ToStrings(const std::vector<DomainHash>& hashes);

}  // namespace domain::consensus::utils::hashes
