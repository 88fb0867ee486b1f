#pragma once
// The transport's logger (tag "TXMP") and the spawn function of its tasks.

#include <functional>
#include <string>

#include "infrastructure/logger/logger.h"
#include "util/errors/errors.h"
#include "util/panics/panics.h"

namespace infrastructure::network::netadapter::server::grpcserver {

infrastructure::logger::Logger& Log();
// The module's spawn function. It throws std::system_error when the system
// refuses a new thread; the transport turns that into TrySpawn's error.
util::panics::SpawnFunc Spawn();
// Starts `task` as Spawn does; fails with "cannot start task %s: %s" instead
// of throwing when the system refuses the thread.
util::errors::Result<void> TrySpawn(const std::string& name, std::function<void()> task);
// Sends what the protobuf and gRPC libraries log (by default to standard
// error) to this module's logger at the debug level, at most
// kLibraryLogLinesPerMinute lines a minute; the count of the lines left out
// follows in the next minute's first line. A peer's every bad message would
// otherwise cost a line on standard error. Later calls do nothing.
void RouteLibraryLogs();
inline constexpr int kLibraryLogLinesPerMinute = 20;

// Replaces the spawn function (nullptr restores the module's own), so tests
// can make the system refuse threads.
void SetSpawnForTest(util::panics::SpawnFunc spawn);

}  // namespace infrastructure::network::netadapter::server::grpcserver
