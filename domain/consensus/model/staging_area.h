#pragma once

// The changes of one consensus operation, one shard per store instance,
// committed together into one database transaction.
//
// A staging area belongs to the one task running the operation (under the
// consensus lock); it is not synchronised. It is never reused across
// operations.

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "util/errors/errors.h"

namespace domain::consensus::model {

class DBTransaction;

// Identifies one store instance's shard; handed out by a process-wide counter
// so that two instances of the same store kind never share a shard.
using StagingShardID = std::uint64_t;

class StagingShard {
 public:
  virtual ~StagingShard() = default;
  // Writes the shard's staged changes into the transaction.
  virtual util::errors::Result<void> Commit(DBTransaction& dbTx) = 0;
};

class StagingArea {
 public:
  StagingArea() = default;
  StagingArea(const StagingArea&) = delete;
  StagingArea& operator=(const StagingArea&) = delete;

  // The shard stored under `id`; when there is none, `create` is called once
  // and its result stored and returned.
  StagingShard& GetOrCreateShard(StagingShardID id,
                                 const std::function<std::unique_ptr<StagingShard>()>& create);

  // Commits every shard into `dbTx`, in no fixed order. On the first shard
  // error that error is returned and the area stays uncommitted (earlier
  // shards may already have written into `dbTx`: the caller discards it).
  // A second call after a successful one fails.
  util::errors::Result<void> Commit(DBTransaction& dbTx);

  bool IsCommitted() const { return isCommitted_; }

  // Unique to this area for the life of the process (never 0), so that a
  // store may remember its shard of the last area it served without
  // mistaking a later area at the same address for it.
  std::uint64_t ID() const { return id_; }

 private:
  static std::uint64_t nextID();

  std::uint64_t id_ = nextID();
  std::unordered_map<StagingShardID, std::unique_ptr<StagingShard>> shards_;
  bool isCommitted_ = false;
};

std::unique_ptr<StagingArea> NewStagingArea();

}  // namespace domain::consensus::model
