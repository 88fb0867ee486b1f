/*
 * Raises the process's soft open-file limit towards the wanted value, as far as the hard limit
 * allows, and fails if that stays below the minimum.
 */
#include "infrastructure/os/execenv/execenv.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace infrastructure::os::execenv {

using util::errors::Error;
using util::errors::Result;

Result<void> Initialize(const limits::DesiredLimits& desired) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return Error::Newf("cannot read the open-file limit: %s", std::strerror(errno));
  }
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= desired.FileLimitWant) {
    return util::errors::Ok();
  }
  // An unlimited hard limit imposes no cap. Wanting 10000 under a hard limit of 4096 gives a
  // target of 4096, which passes with a minimum of 2048.
  const std::uint64_t hard =
      lim.rlim_max == RLIM_INFINITY ? desired.FileLimitWant : std::uint64_t{lim.rlim_max};
  const std::uint64_t target = std::min(desired.FileLimitWant, hard);
  if (target < desired.FileLimitMin) {
    return Error::Newf("the open-file limit %d is below the required minimum %d", target,
                       desired.FileLimitMin);
  }
  // The soft limit may already sit at the cap; it is never lowered.
  if (target <= lim.rlim_cur) return util::errors::Ok();
  lim.rlim_cur = static_cast<rlim_t>(target);
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return Error::Newf("cannot raise the open-file limit to %d: %s", target, std::strerror(errno));
  }
  return util::errors::Ok();
}

}  // namespace infrastructure::os::execenv
