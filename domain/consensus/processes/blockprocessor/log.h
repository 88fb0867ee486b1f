#pragma once

#include "infrastructure/logger/logger.h"

namespace domain::consensus::processes::blockprocessor {

// The processor's and the block logger's logger (tag BDAG).
infrastructure::logger::Logger& log();

// Whether debug lines are written. The per-block debug lines are guarded by
// it, so that a node at the usual level does not render hashes for them.
inline bool debugEnabled() { return !(infrastructure::logger::LevelDebug < log().Level()); }

}  // namespace domain::consensus::processes::blockprocessor
