/*
 * Hands each store its own shard of one operation's changes, creating it on first request, and
 * later writes the shards into a single database transaction.
 */
#include "domain/consensus/model/staging_area.h"

#include <atomic>

namespace domain::consensus::model {

std::uint64_t StagingArea::nextID() {
  // Relaxed order is enough because only uniqueness matters; adding 1 to the old value makes the
  // first ID 1.
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

StagingShard& StagingArea::GetOrCreateShard(
    StagingShardID id, const std::function<std::unique_ptr<StagingShard>()>& create) {
  auto it = shards_.find(id);
  if (it == shards_.end()) {
    it = shards_.emplace(id, create()).first;
  }
  return *it->second;
}

util::errors::Result<void> StagingArea::Commit(DBTransaction& dbTx) {
  if (isCommitted_) {
    return util::errors::Error::New("Attempt to call Commit on already committed stagingArea");
  }
  for (auto& [id, shard] : shards_) {
    QEL_RETURN_IF_ERROR(shard->Commit(dbTx));
  }
  // Reached only when no shard failed.
  isCommitted_ = true;
  return util::errors::Ok();
}

std::unique_ptr<StagingArea> NewStagingArea() { return std::make_unique<StagingArea>(); }

}  // namespace domain::consensus::model
