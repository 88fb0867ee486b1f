#pragma once

// The pattern every consensus store follows, written once: changes are staged
// per staging area in the store's own shard; reads look at the staged
// additions first, then the store's bounded cache, then the database; a
// shard's commit writes into the operation's one database transaction.
//
// Two rules hold beyond the plain pattern, because the alternative loses or
// invents data:
//   - Within one staging area the last operation on a key wins: staging after
//     a delete keeps the staged value; deleting after staging cancels it and
//     deletes the stored value too.
//   - The cache changes only after the transaction's batch was written (the
//     updates are queued with DBTransaction::OnCommitted), so a cache never
//     serves a value the database does not hold.
//
// Reads do not consult staged deletions: a key deleted in a staging area
// still reads as present through it until the area is committed (a store
// whose reads must, asks IsStagedForDeletion first).
//
// A store may also remember misses: a key found missing in the database is
// then cached as absent, and later reads of it fail with the store's own
// not-found error without touching the database, until a commit stores it.
//
// Lifetime: a store outlives every staging area that holds its shard and
// every transaction it queued updates on. A shard points back at its store
// and a queued cache update at its cache, and neither owns them, so a store
// destroyed first leaves a commit writing through a dangling pointer.
//
// Not synchronised: stores run under the consensus lock.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "domain/consensus/database/database.h"
#include "domain/consensus/model/database.h"
#include "domain/consensus/model/externalapi/hash.h"
#include "domain/consensus/model/staging_area.h"
#include "domain/consensus/utils/lrucache/random_eviction_map.h"
#include "util/errors/errors.h"
#include "util/staging/staging.h"

namespace domain::consensus::datastructures::storeutil {

using model::DBKey;
using model::DBReader;
using model::DBTransaction;
using model::StagingArea;
using util::errors::Result;

// How a store lays out and encodes its values.
template <typename K, typename V>
struct StoreCodec {
  // The database key of a store key.
  std::function<std::shared_ptr<const DBKey>(const K&)> dbKey;
  std::function<Result<std::vector<std::uint8_t>>(const V&)> serialize;
  std::function<Result<V>(std::span<const std::uint8_t>)> deserialize;
  // Optional, together: the bucket of every key and a store key's suffix in
  // it, the same key as dbKey gives, as a view into the key. With them a
  // commit writes each key without making a key object for it.
  std::shared_ptr<const model::DBBucket> bucket = nullptr;
  std::function<std::span<const std::uint8_t>(const K&)> suffix = nullptr;
  // Optional: the same bytes as serialize, written into `out` (replacing
  // what it held). With it a commit encodes every value into one reused
  // buffer instead of a new one per value.
  std::function<Result<void>(const V&, std::vector<std::uint8_t>& out)> serializeInto = nullptr;
};

template <typename K, typename V, typename Hash = std::hash<K>>
class StagedStore {
 public:
  // Called once per shard commit with the change in the number of stored
  // keys, after the shard's writes went into `dbTx`; it may write more into
  // the transaction and queue more post-commit updates.
  using CommitHook = std::function<Result<void>(DBTransaction& dbTx, std::int64_t countDelta)>;

  // `rememberedMiss`, when given, turns on remembering misses: it is the
  // error of a read answered by a cached absence, and must itself wrap the
  // database's not-found error.
  StagedStore(StoreCodec<K, V> codec, std::int64_t cacheSize, bool preallocate,
              CommitHook onCommit = nullptr,
              std::optional<util::errors::Error> rememberedMiss = std::nullopt)
      : shardID_(util::staging::GenerateShardingID()),
        codec_(std::move(codec)),
        cache_(cacheSize, preallocate, utils::lrucache::RandomSeed()),
        onCommit_(std::move(onCommit)),
        rememberedMiss_(std::move(rememberedMiss)) {}

  // Turns on remembering misses after construction, with `absentError` as
  // the error of a read answered by a cached absence (it must itself be a
  // not-found error). Marks count against the cache's capacity like values.
  void RememberAbsence(util::errors::Error absentError) {
    rememberedMiss_ = std::move(absentError);
  }

  StagedStore(const StagedStore&) = delete;
  StagedStore& operator=(const StagedStore&) = delete;

  void Stage(StagingArea& area, const K& key, V value) {
    auto& s = shard(area);
    // Most areas delete nothing: no hashing of the key for an empty set.
    if (!s.toDelete.empty()) s.toDelete.erase(key);
    s.toAdd.insert_or_assign(key, std::move(value));
  }

  void Delete(StagingArea& area, const K& key) {
    auto& s = shard(area);
    if (!s.toAdd.empty()) s.toAdd.erase(key);
    s.toDelete.insert(key);
  }

  // The staged value, else the cached one, else the stored one (which is then
  // cached). A missing key is the database's not-found error.
  Result<V> Get(DBReader& dbContext, StagingArea& area, const K& key) {
    auto& s = shard(area);
    if (auto it = s.toAdd.find(key); it != s.toAdd.end()) return it->second;
    if (const auto* cached = cache_.Find(key)) {
      if (!cached->has_value()) return *rememberedMiss_;
      return **cached;
    }
    auto bytes = dbContext.Get(*codec_.dbKey(key));
    if (!bytes.has_value()) {
      if (rememberedMiss_ && database::IsNotFoundError(bytes.error())) {
        cache_.Add(key, std::nullopt);
      }
      return bytes.error();
    }
    QEL_ASSIGN_OR_RETURN(V value, codec_.deserialize(*bytes));
    cache_.Add(key, value);
    return value;
  }

  // Staged, cached or stored. Never fills the cache.
  Result<bool> Has(DBReader& dbContext, StagingArea& area, const K& key) {
    if (shard(area).toAdd.contains(key)) return true;
    return isStored(dbContext, key);
  }

  // The value staged for `key` in this area, if any.
  std::optional<V> Staged(StagingArea& area, const K& key) {
    auto& s = shard(area);
    if (auto it = s.toAdd.find(key); it != s.toAdd.end()) return it->second;
    return std::nullopt;
  }

  // Whether this area's commit deletes `key`.
  bool IsStagedForDeletion(StagingArea& area, const K& key) {
    return shard(area).toDelete.contains(key);
  }

  bool IsStaged(StagingArea& area) {
    auto& s = shard(area);
    return !s.toAdd.empty() || !s.toDelete.empty();
  }

  bool HasStagedAdditions(StagingArea& area) { return !shard(area).toAdd.empty(); }

  void UnstageAll(StagingArea& area) {
    auto& s = shard(area);
    s.toAdd.clear();
    s.toDelete.clear();
  }

  // How many keys the area's commit would add to (or take from) the stored
  // ones, judged against what `dbContext` holds now.
  Result<std::int64_t> StagedCountDelta(DBReader& dbContext, StagingArea& area) {
    return countDelta(dbContext, shard(area));
  }

  // Visits the staged additions (for stores that list them).
  void ForEachStaged(StagingArea& area, const std::function<void(const K&, const V&)>& visit) {
    for (const auto& [key, value] : shard(area).toAdd) visit(key, value);
  }

  // Cached values; an empty optional is a remembered miss.
  const utils::lrucache::RandomEvictionMap<K, std::optional<V>, Hash>& Cache() const {
    return cache_;
  }

 private:
  struct stagedShard : model::StagingShard {
    explicit stagedShard(StagedStore* s) : store(s) {}
    Result<void> Commit(DBTransaction& dbTx) override { return store->commit(dbTx, *this); }

    StagedStore* store;
    // Flat: every read of the store looks here first.
    absl::flat_hash_map<K, V, Hash> toAdd;
    absl::flat_hash_set<K, Hash> toDelete;
  };

  // An operation asks a store for its shard of the same area over and over
  // (every read looks at the staged values first), so the last area's shard
  // is kept by the area's unique ID; an area never drops a shard while it
  // lives, and a later area never has its ID.
  stagedShard& shard(StagingArea& area) {
    if (area.ID() == lastAreaID_) return *lastShard_;
    auto& s = static_cast<stagedShard&>(
        area.GetOrCreateShard(shardID_, [this] { return std::make_unique<stagedShard>(this); }));
    lastAreaID_ = area.ID();
    lastShard_ = &s;
    return s;
  }

  Result<bool> isStored(DBReader& dbContext, const K& key) {
    if (const auto* cached = cache_.Find(key)) return cached->has_value();
    return dbContext.Has(*codec_.dbKey(key));
  }

  Result<std::int64_t> countDelta(DBReader& dbContext, stagedShard& s) {
    std::int64_t delta = 0;
    for (const auto& [key, value] : s.toAdd) {
      QEL_ASSIGN_OR_RETURN(bool stored, isStored(dbContext, key));
      if (!stored) ++delta;
    }
    for (const auto& key : s.toDelete) {
      QEL_ASSIGN_OR_RETURN(bool stored, isStored(dbContext, key));
      if (stored) --delta;
    }
    return delta;
  }

  // A staged key (and value, for an addition) in the shard's own maps, with
  // its suffix when the codec gives one, and the suffix's first 8 bytes as a
  // big-endian number (zero-padded), which orders two suffixes as their bytes
  // do unless they are equal.
  struct pending {
    std::span<const std::uint8_t> suffix;
    std::uint64_t head;
    const K* key;
    const V* value;
  };

  static std::uint64_t headOf(std::span<const std::uint8_t> suffix) {
    std::uint64_t head = 0;
    for (size_t i = 0; i < 8; ++i) {
      head = (head << 8) | (i < suffix.size() ? suffix[i] : 0);
    }
    return head;
  }

  // The shard's additions and deletions in the order they are written: with
  // a bucket, in key order (one bucket, so the suffixes' order), as LevelDB
  // takes a sorted batch faster than one in hash order; else in the maps'
  // order. Each suffix is taken once, not once per comparison.
  void ordered(const stagedShard& s, std::vector<pending>& puts, std::vector<pending>& deletes) {
    puts.reserve(s.toAdd.size());
    deletes.reserve(s.toDelete.size());
    const bool bySuffix = codec_.bucket != nullptr;
    const auto entry = [&](const K& key, const V* value) {
      if (!bySuffix) return pending{{}, 0, &key, value};
      const auto suffix = codec_.suffix(key);
      return pending{suffix, headOf(suffix), &key, value};
    };
    for (const auto& [key, value] : s.toAdd) puts.push_back(entry(key, &value));
    for (const auto& key : s.toDelete) deletes.push_back(entry(key, nullptr));
    if (!bySuffix) return;
    const auto less = [](const pending& a, const pending& b) {
      if (a.head != b.head) return a.head < b.head;
      return std::lexicographical_compare(a.suffix.begin(), a.suffix.end(), b.suffix.begin(),
                                          b.suffix.end());
    };
    std::sort(puts.begin(), puts.end(), less);
    std::sort(deletes.begin(), deletes.end(), less);
  }

  Result<void> commit(DBTransaction& dbTx, stagedShard& s) {
    std::int64_t delta = 0;
    if (onCommit_) {
      // Judged before the writes below, against the committed data.
      QEL_ASSIGN_OR_RETURN(delta, countDelta(dbTx, s));
    }
    std::vector<pending> puts;
    std::vector<pending> deletes;
    ordered(s, puts, deletes);
    std::vector<std::uint8_t> buffer;
    for (const auto& put : puts) {
      std::span<const std::uint8_t> bytes;
      std::vector<std::uint8_t> serialized;
      if (codec_.serializeInto) {
        QEL_RETURN_IF_ERROR(codec_.serializeInto(*put.value, buffer));
        bytes = buffer;
      } else {
        QEL_ASSIGN_OR_RETURN(serialized, codec_.serialize(*put.value));
        bytes = serialized;
      }
      if (codec_.bucket) {
        QEL_RETURN_IF_ERROR(dbTx.PutInBucket(*codec_.bucket, put.suffix, bytes));
      } else {
        QEL_RETURN_IF_ERROR(dbTx.Put(*codec_.dbKey(*put.key), bytes));
      }
    }
    for (const auto& del : deletes) {
      if (codec_.bucket) {
        QEL_RETURN_IF_ERROR(dbTx.DeleteInBucket(*codec_.bucket, del.suffix));
      } else {
        QEL_RETURN_IF_ERROR(dbTx.Delete(*codec_.dbKey(*del.key)));
      }
    }
    // One queued update for the whole shard, not one per key, holding its
    // own copies: the area need not outlive the transaction.
    std::vector<std::pair<K, V>> added;
    added.reserve(puts.size());
    for (const auto& put : puts) added.emplace_back(*put.key, *put.value);
    std::vector<K> deleted;
    deleted.reserve(deletes.size());
    for (const auto& del : deletes) deleted.push_back(*del.key);
    // Run once, so it hands its copies over to the cache.
    dbTx.OnCommitted([this, added = std::move(added), deleted = std::move(deleted)]() mutable {
      // Past the cache's capacity an addition only evicts another; the
      // surplus is dropped from the cache instead, so that no older value of
      // the same key stays cached.
      const auto room = static_cast<size_t>(std::max<std::int64_t>(cache_.Capacity(), 0));
      const size_t skipped = added.size() > room ? added.size() - room : 0;
      for (size_t i = 0; i < added.size(); ++i) {
        if (i < skipped) {
          cache_.Remove(added[i].first);
        } else {
          cache_.Add(added[i].first, std::optional<V>(std::move(added[i].second)));
        }
      }
      for (const auto& key : deleted) cache_.Remove(key);
    });
    if (onCommit_) QEL_RETURN_IF_ERROR(onCommit_(dbTx, delta));
    return util::errors::Ok();
  }

  model::StagingShardID shardID_;
  std::uint64_t lastAreaID_ = 0;
  stagedShard* lastShard_ = nullptr;
  StoreCodec<K, V> codec_;
  utils::lrucache::RandomEvictionMap<K, std::optional<V>, Hash> cache_;
  CommitHook onCommit_;
  std::optional<util::errors::Error> rememberedMiss_;
};

// The key of a block hash in a bucket: the bucket's path and the 32 hash
// bytes.
inline std::shared_ptr<const DBKey> HashAsKey(const model::DBBucket& bucket,
                                              const model::externalapi::DomainHash& hash) {
  return bucket.Key(hash.Bytes());
}

// The bytes of a bucket or key name.
inline std::span<const std::uint8_t> NameBytes(std::string_view name) {
  return {reinterpret_cast<const std::uint8_t*>(name.data()), name.size()};
}

// Encodes a protobuf message into `out` (replacing what it held), reusing
// its room: the bytes a store writes.
template <typename Message>
void EncodeMessageInto(const Message& message, std::vector<std::uint8_t>& out) {
  out.resize(message.ByteSizeLong());
  message.SerializeToArray(out.data(), static_cast<int>(out.size()));
}

// As EncodeMessageInto, into a new buffer.
template <typename Message>
std::vector<std::uint8_t> EncodeMessage(const Message& message) {
  std::vector<std::uint8_t> bytes;
  EncodeMessageInto(message, bytes);
  return bytes;
}

// Decodes stored bytes into a fresh message.
template <typename Message>
Result<Message> DecodeMessage(std::span<const std::uint8_t> bytes, const char* what) {
  Message message;
  if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return util::errors::Error::Newf(util::errors::SourceLocation::current(),
                                     "failed to decode stored %s", what);
  }
  return message;
}

namespace internal {
template <typename T>
struct isResult : std::false_type {};
template <typename T>
struct isResult<Result<T>> : std::true_type {};
}  // namespace internal

// The codec of values kept as one message per block hash in `bucket`, the
// stored form of most stores. `toMessage` gives the message of a value (or a
// Result of one); `fromMessage` gives a Result of the value (or of something
// that converts to it) from a decoded message. `what` names the value in the
// error of an undecodable one.
template <typename Message, typename V, typename ToMessage, typename FromMessage>
StoreCodec<model::externalapi::DomainHash, V> MessageCodec(
    std::shared_ptr<const model::DBBucket> bucket, const char* what, ToMessage toMessage,
    FromMessage fromMessage) {
  auto keyBucket = bucket;
  const auto encodeInto = [toMessage](const V& value,
                                      std::vector<std::uint8_t>& out) -> Result<void> {
    if constexpr (internal::isResult<decltype(toMessage(value))>::value) {
      QEL_ASSIGN_OR_RETURN(auto message, toMessage(value));
      EncodeMessageInto(message, out);
    } else {
      EncodeMessageInto(toMessage(value), out);
    }
    return util::errors::Ok();
  };
  return StoreCodec<model::externalapi::DomainHash, V>{
      [bucket = std::move(bucket)](const model::externalapi::DomainHash& hash) {
        return HashAsKey(*bucket, hash);
      },
      [encodeInto](const V& value) -> Result<std::vector<std::uint8_t>> {
        std::vector<std::uint8_t> bytes;
        QEL_RETURN_IF_ERROR(encodeInto(value, bytes));
        return bytes;
      },
      [fromMessage, what](std::span<const std::uint8_t> bytes) -> Result<V> {
        QEL_ASSIGN_OR_RETURN(auto message, DecodeMessage<Message>(bytes, what));
        QEL_ASSIGN_OR_RETURN(auto value, fromMessage(message));
        return V(std::move(value));
      },
      std::move(keyBucket),
      [](const model::externalapi::DomainHash& hash) -> std::span<const std::uint8_t> {
        return hash.Bytes();
      },
      encodeInto};
}

}  // namespace domain::consensus::datastructures::storeutil
