/*
 * Fills buffers with getrandom, asking again until they are full, and builds 64-bit numbers from
 * eight such bytes.
 */
#include "util/random/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace util::random {

errors::Result<void> Bytes(std::span<std::uint8_t> out) {
  std::size_t have = 0;
  while (have < out.size()) {
    const ssize_t n = getrandom(out.data() + have, out.size() - have, 0);
    if (n < 0) {
      // A signal came first; the bytes already read stay.
      if (errno == EINTR) continue;
      return errors::Error::New(std::system_category().message(errno));
    }
    have += static_cast<std::size_t>(n);
  }
  return errors::Ok();
}

errors::Result<std::uint64_t> Uint64() {
  std::uint8_t bytes[8];
  QEL_RETURN_IF_ERROR(Bytes(bytes));
  std::uint64_t v = 0;
  // The last byte ends up highest: 01 02 followed by six zeros gives 0x0201.
  for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[i];
  return v;
}

}  // namespace util::random
