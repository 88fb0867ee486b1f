#pragma once

// Folder creation shared by the programs' start-up code.

#include <sys/types.h>

#include <string>

#include "util/errors/errors.h"

namespace util {

// Creates `path` and its missing parents with `mode`; folders that exist
// keep theirs. A path component that exists but is no folder fails, with
// "mkdir PATH: REASON".
errors::Result<void> MakeFolders(const std::string& path, mode_t mode);

}  // namespace util
