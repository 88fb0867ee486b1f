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
// Replaces the spawn function (nullptr restores the module's own), so tests
// can make the system refuse threads.
void SetSpawnForTest(util::panics::SpawnFunc spawn);

}  // namespace infrastructure::network::netadapter::server::grpcserver
