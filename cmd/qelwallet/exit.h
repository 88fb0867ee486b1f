#pragma once

// The ways out of the wallet's command line. Every one flushes the output
// and ends with _Exit: once a command has talked to the daemon, the gRPC
// library's threads are still running, and static destructors would pull
// their state from under them.

#include <string>

#include "util/errors/errors.h"

namespace cmd::qelwallet {

[[noreturn]] void exitWith(int code);

// Writes the text and a line feed to standard error and exits with code 1.
[[noreturn]] void printErrorAndExit(const std::string& message);
// The same with the error's text, outermost context first.
[[noreturn]] void printErrorAndExit(const util::errors::Error& err);

}  // namespace cmd::qelwallet
