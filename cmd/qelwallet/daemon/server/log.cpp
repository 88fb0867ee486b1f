/*
 * Owns the daemon's single logger and backend, and the ways the process ends with an error. The
 * first use of any accessor builds the shared package object; initLog then attaches two files and
 * standard output and starts the backend. spawn hands background tasks to a wrapper bound to the
 * same logger. Fatal paths write to standard error and leave through _Exit, which runs no
 * destructors.
 */
#include "cmd/qelwallet/daemon/server/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "util/appdir.h"

namespace cmd::qelwallet::daemon::server {

namespace logger = infrastructure::logger;

namespace {
struct packageLog {
  // The order of these members matters: they initialise from top to bottom, the logger comes from
  // the backend, and spawnFunc needs the logger.
  std::unique_ptr<logger::Backend> backend = logger::NewBackend();
  std::unique_ptr<logger::Logger> logger = backend->Logger("MNWD");
  util::panics::SpawnFunc spawnFunc = util::panics::TaskWrapperFunc(*logger);
};

// Never destroyed: tasks may still log while the process exits.
packageLog& package() {
  // A function-local static is built once even when several threads arrive together.
  static packageLog* p = new packageLog();
  return *p;
}

[[noreturn]] void exitWith(const std::string& text) {
  // Flushed by hand, since _Exit does not promise to flush open streams.
  std::cerr << text << std::flush;
  std::_Exit(1);
}
}  // namespace

logger::Backend& backendLog() { return *package().backend; }
logger::Logger& log() { return *package().logger; }
void spawn(std::string name, std::function<void()> task) {
  package().spawnFunc(std::move(name), std::move(task));
}

std::string defaultAppDir() { return util::AppDir("qelwallet", false); }
std::string defaultLogFile() { return defaultAppDir() + "/daemon.log"; }
std::string defaultErrLogFile() { return defaultAppDir() + "/daemon_err.log"; }

void initLog(const std::string& logFile, const std::string& errLogFile) {
  log().SetLevel(logger::LevelDebug);
  if (auto r = backendLog().AddLogFile(logFile, logger::LevelTrace); !r) {
    exitWith(util::errors::Sprintf("Error adding log file %s as log rotator for level %s: %s\n",
                                   logFile, "TRC", r.error().Message()));
  }
  if (auto r = backendLog().AddLogFile(errLogFile, logger::LevelWarn); !r) {
    exitWith(util::errors::Sprintf("Error adding log file %s as log rotator for level %s: %s\n",
                                   errLogFile, "WRN", r.error().Message()));
  }
  if (auto r = backendLog().AddLogWriter(logger::NewStdoutWriter(), logger::LevelInfo); !r) {
    exitWith(util::errors::Sprintf("Error adding stdout to the loggerfor level %s: %s\n", "INF",
                                   r.error().Message()));
  }
  // Started last, once the three outputs are attached.
  if (auto r = backendLog().Run(); !r) {
    exitWith(util::errors::Sprintf("Error starting the logger: %s \n", r.error().Message()));
  }
}

void printErrorAndExit(const util::errors::Error& err) {
  // The log goes first, so the lines before the failure reach their files.
  backendLog().Close();
  std::cerr << err.Verbose() << "\n" << std::flush;
  std::_Exit(1);
}

}  // namespace cmd::qelwallet::daemon::server
