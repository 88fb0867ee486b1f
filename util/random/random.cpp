#include "util/random/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace util::random {

errors::Result<std::uint64_t> Uint64() {
  unsigned char bytes[8];
  std::size_t have = 0;
  while (have < sizeof bytes) {
    const ssize_t n = getrandom(bytes + have, sizeof bytes - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Error::New(std::system_category().message(errno));
    }
    have += static_cast<std::size_t>(n);
  }
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[i];
  return v;
}

}  // namespace util::random
