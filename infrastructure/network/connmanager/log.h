#pragma once
// The connection manager's logger (tag "CMGR") and spawn function.

#include "infrastructure/logger/logger.h"
#include "util/panics/panics.h"

namespace infrastructure::network::connmanager {

infrastructure::logger::Logger& Log();
const util::panics::SpawnFunc& Spawn();

}  // namespace infrastructure::network::connmanager
