#pragma once

// Starting tasks, and the one way out of the process when an internal
// invariant breaks.
//
// Every named task is started through a spawn function made by
// TaskWrapperFunc with its module's logger. A fatal error (or any other
// exception) that escapes a task's function ends the whole process in an
// orderly way: the failure is logged at the critical level with the stack
// traces, the log is closed (waiting at most exitHandlerTimeout), "Exiting..."
// is printed and the process exits with code 1.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "infrastructure/logger/logger.h"

namespace util::panics {

// Starts `task` as a new task named `name` and returns at once.
using SpawnFunc = std::function<void(std::string name, std::function<void()> task)>;

// The longest wait for the log to be written and closed on exit.
inline constexpr std::chrono::seconds exitHandlerTimeout{5};

// A spawn function whose tasks report failures to `log`, which must live for
// the process (registered loggers do). Each task gets the number of spawned
// tasks so far, so its full name reads "name 17"; its start and end are
// logged at the trace level under UTIL ("Started task `name 17`", "Ended task
// `name 17`").
SpawnFunc TaskWrapperFunc(infrastructure::logger::Logger& log);

// To be called inside `catch (...)` at the top of a task that was not
// spawned: returns when no exception is being handled; otherwise ends the
// process through the exit procedure, naming the task and logging the
// failing stack and, when given, the stack of the task that started it.
void HandlePanic(infrastructure::logger::Logger& log, const std::string& taskName,
                 const std::vector<void*>* spawningStack = nullptr);

// Ends the process through the exit procedure with `reason` and no stack
// traces, for unrecoverable conditions met outside a failure.
[[noreturn]] void Exit(infrastructure::logger::Logger& log, const std::string& reason);

// Replaces exitHandlerTimeout, so that tests of a blocked log need not wait
// the full time.
void SetExitHandlerTimeout(std::chrono::milliseconds timeout);

}  // namespace util::panics
