#pragma once

#include "infrastructure/logger/logger.h"

namespace domain::consensus::processes::blockprocessor {

// The processor's and the block logger's logger (tag BDAG).
infrastructure::logger::Logger& log();

}  // namespace domain::consensus::processes::blockprocessor
