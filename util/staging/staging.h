#pragma once

// What ties stores, staging areas and the database together: the shard
// identifiers and the commit of a whole staging area.

#include "domain/consensus/model/database.h"
#include "domain/consensus/model/staging_area.h"
#include "util/errors/errors.h"

namespace util::staging {

// A new identifier for a store's shard, unique in the process; the first is
// 1. Safe to call from any task.
domain::consensus::model::StagingShardID GenerateShardingID();

// Writes every shard of the area into one database transaction and commits
// it in one atomic write. Returns the first error of beginning the
// transaction, committing the area or writing the batch, unchanged; on any
// error nothing of the area reaches the database and the cache updates the
// shards queued on the transaction are dropped.
// REQUIRES: the consensus lock.
errors::Result<void> CommitAllChanges(domain::consensus::model::DBManager& databaseContext,
                                      domain::consensus::model::StagingArea& stagingArea);

}  // namespace util::staging
