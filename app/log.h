#pragma once
// The node application's logger (tag "QELD") and its spawn function.

#include "infrastructure/logger/logger.h"
#include "util/panics/panics.h"

namespace app {

infrastructure::logger::Logger& Log();
const util::panics::SpawnFunc& Spawn();

}  // namespace app
