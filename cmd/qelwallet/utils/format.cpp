/*
 * Renders an amount counted in hundred-millionths of a coin as fixed-width table text, blank for
 * zero.
 */
#include "cmd/qelwallet/utils/format.h"

#include "util/errors/errors.h"

namespace cmd::qelwallet::utils {

std::string FormatQum(std::uint64_t amount) {
  if (amount == 0) return std::string(19, ' ');
  return util::errors::Sprintf("%19.8f", static_cast<double>(amount) / 100'000'000.0);
}

}  // namespace cmd::qelwallet::utils
