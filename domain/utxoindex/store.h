#pragma once

// The UTXO index's records in the node database, outside every consensus
// prefix, and the staging of one update.
//
// Persisted, and binding on every node database that ran with the index:
//   UTXO            key   = "utxo-index/" | script public key string
//                           | ["/" unless that already ends in "/"] | outpoint
//                   value = DbUtxoEntry encoding
//   outpoint        = 0x0A 0x22 0x0A 0x20 | transaction ID (32)
//                     | [0x10 | index varint] (only when the index is not 0)
//   "utxo-index-virtual-parents"     = count (u64 LE) | count hashes of 32 bytes
//   "utxo-index-circulating-supply"  = sum of all indexed amounts (u64 LE)
// A script may contain "/", so one script's bucket can hold keys of a longer
// script (or, for S and S|"/", be the very same bucket): a lookup keeps only
// keys whose suffix is exactly one canonical outpoint and whose entry carries
// the script asked for.
//
// No lock of its own: the UTXO index calls it under its mutex only.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "domain/consensus/model/externalapi/hash.h"
#include "domain/consensus/model/externalapi/utxo.h"
#include "domain/utxoindex/model.h"
#include "infrastructure/db/database/database.h"
#include "util/errors/errors.h"

namespace domain::utxoindex {

using consensus::model::externalapi::DomainHash;
using consensus::model::externalapi::OutpointAndUTXOEntryPair;
using consensus::model::externalapi::UTXOEntry;
namespace db = infrastructure::db::database;

// The bucket of one script public key's UTXOs.
db::BucketPtr bucketForScriptPublicKey(const ScriptPublicKey& scriptPublicKey);
// The key of one UTXO.
db::Key convertOutpointToKey(const db::Bucket& bucket, const DomainOutpoint& outpoint);
std::vector<std::uint8_t> serializeOutpoint(const DomainOutpoint& outpoint);
// The outpoint when `bytes` are exactly its canonical encoding (a non-zero
// index as a minimal varint of at most 32 bits); nothing otherwise.
std::optional<DomainOutpoint> deserializeOutpoint(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> serializeUTXOEntry(const UTXOEntry& entry);
util::errors::Result<UTXOEntryPtr> deserializeUTXOEntry(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> serializeHashes(const std::vector<DomainHash>& hashes);
// Fails with "unexpected EOF while deserializing hashes: unexpected EOF" when
// the value is shorter than its count says (or than the count itself).
util::errors::Result<std::vector<DomainHash>> deserializeHashes(
    std::span<const std::uint8_t> bytes);

// The two root keys.
db::Key virtualParentsKey();
db::Key circulatingSupplyKey();
// The bucket every indexed UTXO lies in.
const db::Bucket& utxoIndexBucket();

class utxoIndexStore {
 public:
  struct StagedData {
    std::unordered_map<ScriptPublicKeyString, UTXOOutpointEntryPairs> toAdd;
    std::unordered_map<ScriptPublicKeyString, UTXOOutpointEntryPairs> toRemove;
    std::vector<DomainHash> virtualParents;
  };

  explicit utxoIndexStore(std::shared_ptr<db::Database> database);

  // Stages the UTXO. A staged removal of the same outpoint with an equal
  // entry cancels against it; with another entry (the output re-created at
  // another DAA score) both stay staged. Fails with "cannot add outpoint %s
  // because it's being added already".
  util::errors::Result<void> add(const ScriptPublicKey& scriptPublicKey,
                                 const DomainOutpoint& outpoint, const UTXOEntryPtr& entry);
  // The mirror of add; "cannot remove outpoint %s because it's being removed
  // already".
  util::errors::Result<void> remove(const ScriptPublicKey& scriptPublicKey,
                                    const DomainOutpoint& outpoint, const UTXOEntryPtr& entry);
  void updateVirtualParents(std::vector<DomainHash> virtualParents);
  // Copies of what is staged.
  StagedData stagedData() const;
  // True when add or remove staged anything since the last commit or
  // discard, even when it cancelled out.
  bool isAnythingStaged() const;

  // Writes the staged UTXOs (removals first), the staged parents and, when
  // the added and removed amounts differ, the new supply, in one
  // transaction; then clears the staging. On an error the staging stays.
  util::errors::Result<void> commit();
  // Clears the staging without writing.
  void discard();

  // Direct writes, not atomic: each pair, then the supply grown by their sum
  // (left unread and unwritten when the sum is 0).
  util::errors::Result<void> addAndCommitOutpointsWithoutTransaction(
      const std::vector<OutpointAndUTXOEntryPair>& pairs);
  util::errors::Result<void> updateAndCommitVirtualParentsWithoutTransaction(
      const std::vector<DomainHash>& virtualParents);

  // The reads refuse to run while something is staged, so they only ever
  // see committed data: "cannot get utxo outpoint entry pairs while staging
  // isn't empty", "cannot get the virtual parents while staging isn't empty",
  // "cannot get circulatingSupply while staging isn't empty". Missing root
  // keys fail with the database's not-found error; a supply of another length
  // than 8 bytes with "the given value is %d bytes so it cannot be
  // deserialized into uint64".
  util::errors::Result<UTXOOutpointEntryPairs> getUTXOOutpointEntryPairs(
      const ScriptPublicKey& scriptPublicKey);
  util::errors::Result<std::vector<DomainHash>> getVirtualParents();
  util::errors::Result<std::uint64_t> getCirculatingTephSupply();

  // Writes the sum of every stored entry as the supply, directly.
  util::errors::Result<void> initializeCirculatingTephSupply();
  // Deletes both root keys and every indexed UTXO, directly. The staging is
  // left as it is.
  util::errors::Result<void> deleteAll();

 private:
  std::shared_ptr<db::Database> database_;
  std::unordered_map<ScriptPublicKeyString, UTXOOutpointEntryPairs> toAdd_;
  std::unordered_map<ScriptPublicKeyString, UTXOOutpointEntryPairs> toRemove_;
  std::vector<DomainHash> virtualParents_;
};

}  // namespace domain::utxoindex
