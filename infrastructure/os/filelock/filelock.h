#pragma once

// An exclusive lock on a file, held until the process ends: the lock that
// keeps two wallet processes from writing one keys file.

#include <string>

#include "util/errors/errors.h"

namespace infrastructure::os::filelock {

// Takes the lock of `path`: an exclusive, non-waiting flock on the file
// `path` + ".lock" (created with permissions 0600 when missing, its folder
// with 0700), whose descriptor stays open for the rest of the process. The
// lock file is never removed; the process's end releases the lock.
//
// Errors: this process already holds the lock of `path` ("file %s is already
// locked"); another process holds it ("%s is locked and cannot be used. Make
// sure that no other active wallet command is using it."); the folder or the
// lock file cannot be made or opened, or flock fails otherwise (the system's
// text with the path). A failed attempt leaves nothing registered, so it can
// be tried again. Safe from any task.
util::errors::Result<void> TryLock(const std::string& path);

}  // namespace infrastructure::os::filelock
