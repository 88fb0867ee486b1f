/*
 * Gives the transport one logger, a replaceable spawn function for its tasks, and a rate-limited
 * path for the log lines of protobuf and gRPC. The two library handlers are plain functions that
 * carry no state, so both reach the same budget through a function-local static, and a noisy
 * library can use up the other's share. The spawn function sits in one atomic slot, read on each
 * start of a task.
 */
#include "infrastructure/network/netadapter/server/grpcserver/log.h"

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "util/sync/sync.h"

namespace infrastructure::network::netadapter::server::grpcserver {

infrastructure::logger::Logger& Log() {
  static infrastructure::logger::Logger& log = infrastructure::logger::RegisterSubSystem("TXMP");
  return log;
}

namespace {

// A loaded pointer keeps its function alive while Spawn copies it, even if SetSpawnForTest swaps
// the slot at that moment.
std::atomic<std::shared_ptr<const util::panics::SpawnFunc>>& spawnSlot() {
  static std::atomic<std::shared_ptr<const util::panics::SpawnFunc>> slot{
      std::make_shared<const util::panics::SpawnFunc>(util::panics::TaskWrapperFunc(Log()))};
  return slot;
}

// At most kLibraryLogLinesPerMinute lines in each minute.
class libraryLogBudget {
 public:
  void Write(const char* library, const std::string& text) QEL_REQUIRES(!mu_) {
    int dropped = 0;
    {
      util::sync::MutexLock lock(&mu_);
      const auto now = std::chrono::steady_clock::now();
      // A window opens with the first line that comes a minute or more after the last opening, so
      // the count of dropped lines waits until some later line arrives.
      if (now - windowStart_ >= std::chrono::minutes(1)) {
        windowStart_ = now;
        dropped = dropped_;
        dropped_ = 0;
        used_ = 0;
      }
      if (used_ >= kLibraryLogLinesPerMinute) {
        dropped_++;
        return;
      }
      used_++;
    }
    // Both Debugf calls run after mu_ is released, so logging does not hold up other writers. This
    // notice is not counted in used_.
    if (dropped > 0) {
      grpcserver::Log().Debugf("%d more lines of the transport libraries were left out", dropped);
    }
    grpcserver::Log().Debugf("%s: %s", library, text);
  }

 private:
  util::sync::Mutex mu_;
  std::chrono::steady_clock::time_point windowStart_ QEL_GUARDED_BY(mu_){};
  int used_ QEL_GUARDED_BY(mu_) = 0;
  int dropped_ QEL_GUARDED_BY(mu_) = 0;
};

libraryLogBudget& budget() {
  static libraryLogBudget* b = new libraryLogBudget;  // used until the process ends
  return *b;
}

void protobufLog(google::protobuf::LogLevel, const char* filename, int line,
                 const std::string& message) {
  budget().Write("protobuf",
                 message + " (" + (filename ? filename : "") + ":" + std::to_string(line) + ")");
}

void grpcLog(gpr_log_func_args* args) {
  budget().Write("grpc", std::string(args->message ? args->message : "") + " (" +
                             (args->file ? args->file : "") + ":" + std::to_string(args->line) +
                             ")");
}

}  // namespace

void RouteLibraryLogs() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)budget();
    google::protobuf::SetLogHandler(protobufLog);
    gpr_set_log_function(grpcLog);
  });
}

util::panics::SpawnFunc Spawn() { return *spawnSlot().load(); }

util::errors::Result<void> TrySpawn(const std::string& name, std::function<void()> task) {
  try {
    // Exceptions other than std::system_error pass through to the caller.
    Spawn()(name, std::move(task));
  } catch (const std::system_error& e) {
    return util::errors::Error::Newf("cannot start task %s: %s", name, e.what());
  }
  return util::errors::Ok();
}

void SetSpawnForTest(util::panics::SpawnFunc spawn) {
  if (!spawn) spawn = util::panics::TaskWrapperFunc(Log());
  spawnSlot().store(std::make_shared<const util::panics::SpawnFunc>(std::move(spawn)));
}

}  // namespace infrastructure::network::netadapter::server::grpcserver
