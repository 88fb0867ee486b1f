#include "util/staging/staging.h"

#include <atomic>

#include "infrastructure/logger/logger.h"

namespace util::staging {

namespace {
std::atomic<domain::consensus::model::StagingShardID> lastShardingID{0};

infrastructure::logger::Logger& log() {
  static infrastructure::logger::Logger& logger = infrastructure::logger::RegisterSubSystem("UTIL");
  return logger;
}
}  // namespace

domain::consensus::model::StagingShardID GenerateShardingID() {
  return lastShardingID.fetch_add(1, std::memory_order_relaxed) + 1;
}

errors::Result<void> CommitAllChanges(domain::consensus::model::DBManager& databaseContext,
                                      domain::consensus::model::StagingArea& stagingArea) {
  infrastructure::logger::ScopedExecutionTime measure(log(), "commitAllChanges");
  QEL_ASSIGN_OR_RETURN(auto dbTx, databaseContext.Begin());
  // On an error the transaction is dropped unwritten, and with it the cache
  // updates the shards queued on it.
  QEL_RETURN_IF_ERROR(stagingArea.Commit(*dbTx));
  return dbTx->Commit();
}

}  // namespace util::staging
