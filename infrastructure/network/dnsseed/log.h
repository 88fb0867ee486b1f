#pragma once
// Seeding logs under the connection manager's tag ("CMGR") and starts its
// tasks through its own spawn function.

#include "infrastructure/logger/logger.h"
#include "util/panics/panics.h"

namespace infrastructure::network::dnsseed {

infrastructure::logger::Logger& Log();
const util::panics::SpawnFunc& Spawn();

}  // namespace infrastructure::network::dnsseed
