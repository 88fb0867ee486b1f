#pragma once

// Reading the configuration file and the override file. Both are named by the
// user and read before anything else runs, so a wrong path must end in a
// clear error: a folder, a named pipe with no writer, a device such as
// /dev/zero or a file far too big are refused instead of crashing, blocking
// the start for ever or exhausting memory.

#include <cstddef>
#include <string>

#include "util/errors/errors.h"

namespace infrastructure::config {

// The largest configuration or override file read: far above any real one.
inline constexpr std::size_t kMaxConfigFileSize = std::size_t{16} << 20;

// The whole content of the regular file at `path` (a symbolic link is
// followed). Errors: "open %s: %s" (the system's reason), "open %s: a
// directory, not a regular file" (or a named pipe, a character device, a
// block device, a socket), "read %s: %s", and "read %s: the file is larger
// than the limit of 16 MiB (16777216 bytes)" (with `limit` in place of 16
// MiB), also for a file that grows past it while being read. The path is
// shown through echoValue. Never blocks on a pipe or device.
util::errors::Result<std::string> readRegularFile(const std::string& path,
                                                  std::size_t limit = kMaxConfigFileSize);

}  // namespace infrastructure::config
