#pragma once

#include <cstdint>

namespace infrastructure::os::limits {

// The open-file limits a program would like: it raises its soft limit
// towards FileLimitWant and refuses to run below FileLimitMin.
struct DesiredLimits {
  std::uint64_t FileLimitWant = 0;
  std::uint64_t FileLimitMin = 0;
};

}  // namespace infrastructure::os::limits
