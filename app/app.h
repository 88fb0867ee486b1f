#pragma once

// The whole run of veltad: process set-up, the configuration, the service
// layer's say, and the node's main routine from the first interrupt check to
// "Shutdown complete".

#include <functional>
#include <memory>

#include "infrastructure/config/config.h"
#include "infrastructure/os/limits/limits.h"
#include "infrastructure/os/winservice/winservice.h"
#include "util/errors/errors.h"

namespace app {

// The open-file limits veltad asks for.
inline constexpr infrastructure::os::limits::DesiredLimits desiredLimits{.FileLimitWant = 2048,
                                                                         .FileLimitMin = 1024};

// How the node names itself to a service control manager.
const infrastructure::os::winservice::ServiceDescription& serviceDescription();

// The run of the program: Initialize with desiredLimits, LoadConfig (an
// error is written to standard error with a line end and returned), then
// the service layer, which may carry out a service command or run the node
// as a service (its error is written to standard error and returned as it
// came), else the node's main routine in the console. On every way out, a fatal error raised
// on this task is handled as in a spawned task named "MAIN", then the log is
// closed. The program ends with exit code 1 on an error, 0 otherwise.
// REQUIRES: the shutdown signals are blocked (BlockShutdownSignals) before
// any thread starts.
util::errors::Result<void> StartApp(int argc, const char* const* argv);

class veltadApp {
 public:
  explicit veltadApp(std::shared_ptr<const infrastructure::config::Config> cfg)
      : cfg_(std::move(cfg)) {}

  // The node's main routine: listens for interrupts, starts the profiler
  // (with --profile) and the heap tracker, opens the database (after
  // --reset-db removed it), creates and starts the components, calls
  // `started` (when given) once they run, waits for the shutdown signal and
  // stops everything in reverse order, logging "Shutdown complete" last.
  // Returns the error that ended a start: the interrupt listener's, the
  // database removal's, "Loading database failed: %+v" or "Unable to start
  // veltad: %+v" (each logged at the error level).
  util::errors::Result<void> main(std::function<void()> started);

 private:
  const std::shared_ptr<const infrastructure::config::Config> cfg_;
};

// Logs a warning for each of --banduration, --banthreshold and --whitelist
// given with a value other than its default: the node accepts them but does
// nothing with them.
void warnAboutIgnoredOptions(const infrastructure::config::Flags& flags);

}  // namespace app
