#pragma once
// The client stream's logger (tag "RPCC") and the spawn function of its
// tasks; both live as long as the process.

#include "infrastructure/logger/logger.h"
#include "util/panics/panics.h"

namespace infrastructure::network::rpcclient::grpcclient {

infrastructure::logger::Logger& Log();
const util::panics::SpawnFunc& Spawn();

}  // namespace infrastructure::network::rpcclient::grpcclient
