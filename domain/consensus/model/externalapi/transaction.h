#pragma once

// Transactions, their inputs and outputs, outpoints and script public keys.
//
// Plain data: no locks, no I/O. A transaction is either owned by one task or
// fully filled in (fee, mass, UTXO entries) before it is shared; only the
// cached ID may be filled in concurrently (see CachedTransactionID).

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/consensus/model/externalapi/hash.h"
#include "domain/consensus/model/externalapi/scriptbytes.h"
#include "domain/consensus/model/externalapi/subnetworkid.h"

namespace domain::consensus::model::externalapi {

class UTXOEntry;

// A reference to one output of an earlier transaction.
struct DomainOutpoint {
  DomainTransactionID TransactionID;
  std::uint32_t Index = 0;

  // "(<transaction ID>: <index>)".
  std::string String() const;
  DomainOutpoint Clone() const { return *this; }
  bool Equal(const DomainOutpoint& other) const { return *this == other; }

  friend bool operator==(const DomainOutpoint&, const DomainOutpoint&) = default;
  friend auto operator<=>(const DomainOutpoint&, const DomainOutpoint&) = default;
};

// A locking script and its version.
struct ScriptPublicKey {
  ScriptBytes Script;
  std::uint16_t Version = 0;

  bool Equal(const ScriptPublicKey& other) const { return *this == other; }
  // A byte string, not text for people: the version as two bytes
  // little-endian, then the script. Serves as a hash-map key per script.
  std::string String() const;

  friend bool operator==(const ScriptPublicKey&, const ScriptPublicKey&) = default;
};

// The inverse of ScriptPublicKey::String. The text is at least two bytes long.
ScriptPublicKey NewScriptPublicKeyFromString(std::string_view text);

struct DomainTransactionInput {
  DomainOutpoint PreviousOutpoint;
  std::vector<std::uint8_t> SignatureScript;
  std::uint64_t Sequence = 0;
  std::uint8_t SigOpCount = 0;
  // The spent output, filled in by the consensus or the mempool; shared and
  // immutable.
  std::shared_ptr<const externalapi::UTXOEntry> UTXOEntry;

  // Copies the signature script; shares the UTXO entry.
  DomainTransactionInput Clone() const { return *this; }
  // The UTXO entries do not decide equality; two otherwise equal inputs whose
  // entries are both present and differ are a broken invariant (fatal).
  bool Equal(const DomainTransactionInput& other) const;
};

struct DomainTransactionOutput {
  std::uint64_t Value = 0;
  externalapi::ScriptPublicKey ScriptPublicKey;

  DomainTransactionOutput Clone() const { return *this; }
  bool Equal(const DomainTransactionOutput& other) const {
    return Value == other.Value && ScriptPublicKey == other.ScriptPublicKey;
  }
};

// The transaction ID, absent until first computed. Once set it is never
// recomputed, so code that edits a copied transaction must call Clear().
//
// Filling it is safe from several tasks at once: all compute the same value
// from the same transaction, so each may store it. The bytes are relaxed
// atomic words and the ready flag is released after them, so no store needs
// a locked read-modify-write (one per transaction ID, and it stalls until
// the hash's stores drain); readers see either nothing (and compute the ID
// themselves) or the complete value.
class CachedTransactionID {
 public:
  CachedTransactionID() = default;
  CachedTransactionID(const CachedTransactionID& other);
  CachedTransactionID& operator=(const CachedTransactionID& other);

  // Inline, like Set and Clear: every transaction ID and hash of a block
  // goes through them.
  std::optional<DomainTransactionID> Get() const {
    if (!ready_.load(std::memory_order_acquire)) return std::nullopt;
    HashArray bytes;
    for (size_t i = 0; i < kWords; ++i) {
      const std::uint64_t word = words_[i].load(std::memory_order_relaxed);
      std::memcpy(bytes.data() + 8 * i, &word, 8);
    }
    return DomainTransactionID(bytes);
  }
  // Publishes the ID unless one is already set. REQUIRES: every concurrent
  // caller passes the same ID (the one computed from this transaction).
  void Set(const DomainTransactionID& id) const {
    if (ready_.load(std::memory_order_relaxed)) return;
    const auto bytes = id.Bytes();
    for (size_t i = 0; i < kWords; ++i) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + 8 * i, 8);
      words_[i].store(word, std::memory_order_relaxed);
    }
    ready_.store(true, std::memory_order_release);
  }
  // Forgets the cached ID. Not safe against concurrent readers: only for a
  // transaction owned by the caller.
  void Clear() { ready_.store(false, std::memory_order_relaxed); }

 private:
  static constexpr size_t kWords = DomainHashSize / 8;
  mutable std::atomic<bool> ready_{false};
  mutable std::array<std::atomic<std::uint64_t>, kWords> words_{};
};

struct DomainTransaction {
  std::uint16_t Version = 0;
  std::vector<DomainTransactionInput> Inputs;
  std::vector<DomainTransactionOutput> Outputs;
  std::uint64_t LockTime = 0;
  DomainSubnetworkID SubnetworkID;
  std::uint64_t Gas = 0;
  std::vector<std::uint8_t> Payload;
  // 0 until the consensus computes them.
  std::uint64_t Fee = 0;
  std::uint64_t Mass = 0;
  // Filled in by consensushashing::TransactionID on first use.
  CachedTransactionID ID;

  // A deep copy: inputs, outputs and payload copied, the cached ID copied,
  // UTXO entries shared. Call ID.Clear() after editing the copy.
  DomainTransaction Clone() const { return *this; }

  // Field-by-field equality (fee, mass and ID excluded). Two equal
  // transactions whose filled-in fee, mass or ID disagree are a broken
  // invariant (fatal). Never use this where hash identity is meant: compare
  // transaction IDs or hashes instead.
  bool Equal(const DomainTransaction& other) const;
};

}  // namespace domain::consensus::model::externalapi

template <>
struct std::hash<domain::consensus::model::externalapi::DomainOutpoint> {
  size_t operator()(const domain::consensus::model::externalapi::DomainOutpoint& o) const noexcept {
    return domain::consensus::model::externalapi::HashBytesForMap(o.TransactionID.Bytes()) ^
           (static_cast<size_t>(o.Index) * 0x9e3779b97f4a7c15ULL);
  }
};
