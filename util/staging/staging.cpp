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
  // The timing lines cost a string, a closure and a formatted duration per
  // commit even when nothing logs them: only a trace log pays for them.
  std::function<void()> logEnd;
  if (!(infrastructure::logger::LevelTrace < log().Level())) {
    logEnd = infrastructure::logger::LogAndMeasureExecutionTime(log(), "commitAllChanges");
  }
  struct onExit {
    std::function<void()>& f;
    ~onExit() {
      if (f) f();
    }
  } endOnEveryWayOut{logEnd};
  QEL_ASSIGN_OR_RETURN(auto dbTx, databaseContext.Begin());
  // On an error the transaction is dropped unwritten, and with it the cache
  // updates the shards queued on it.
  QEL_RETURN_IF_ERROR(stagingArea.Commit(*dbTx));
  return dbTx->Commit();
}

}  // namespace util::staging
