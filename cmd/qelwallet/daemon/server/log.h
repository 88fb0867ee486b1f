#pragma once

// The daemon's logger (tag MNWD), its backend, its spawn function and its
// default log files.

#include <string>

#include "infrastructure/logger/backend.h"
#include "infrastructure/logger/logger.h"
#include "util/panics/panics.h"

namespace cmd::qelwallet::daemon::server {

infrastructure::logger::Backend& backendLog();
infrastructure::logger::Logger& log();
void spawn(std::string name, std::function<void()> task);

// The wallet's application folder (not roaming) and the two log files in it.
std::string defaultAppDir();
std::string defaultLogFile();
std::string defaultErrLogFile();

// Attaches the log files (trace and up, warnings and up) and standard output
// (info and up), and starts the backend. A failure is written to standard
// error and ends the process with exit code 1.
void initLog(const std::string& logFile, const std::string& errLogFile);

// Writes the error's detailed form and a line feed to standard error, and
// ends the process with exit code 1.
[[noreturn]] void printErrorAndExit(const util::errors::Error& err);

}  // namespace cmd::qelwallet::daemon::server
