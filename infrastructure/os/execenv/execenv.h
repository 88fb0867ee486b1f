#pragma once

// Process set-up that runs before anything else.

#include "infrastructure/os/limits/limits.h"
#include "util/errors/errors.h"

namespace infrastructure::os::execenv {

// Raises the soft open-file limit to min(FileLimitWant, hard limit) when it
// is lower (a soft limit that is already higher is left alone). Tasks are
// threads, so every core is already usable and nothing else needs doing.
// Errors: the limits cannot be read or set (the system's text); the limit
// reachable is below FileLimitMin ("the open-file limit %d is below the
// required minimum %d", the reachable limit first).
util::errors::Result<void> Initialize(const limits::DesiredLimits& desired);

}  // namespace infrastructure::os::execenv
