/*
 * Builds, prints and parses a one-byte prefix that is either 0 or 1. Deserialize returns bad input
 * as an error before it constructs anything, so the constructor's check concerns only callers that
 * pass a value directly.
 */
#include "domain/prefixmanager/prefix/prefix.h"

#include "util/hex/hex.h"

namespace domain::prefixmanager::prefix {

Prefix::Prefix(std::uint8_t value) : value_(value) {
  QEL_CHECK(value <= 1, "invalid prefix value %d", value);
}

// Doubled braces print as single ones, so the value 1 gives &{1}.
std::string Prefix::String() const { return fmt::format("&{{{:x}}}", value_); }

util::errors::Result<Prefix> Deserialize(std::span<const std::uint8_t> prefixBytes) {
  if (prefixBytes.size() != 1) {
    return util::errors::Error::Newf(util::errors::SourceLocation::current(),
                                     "invalid length %d for prefix", prefixBytes.size());
  }
  // The length check above guarantees that this byte exists; an empty span has already been turned
  // away.
  if (prefixBytes[0] > 1) {
    return util::errors::Error::Newf(util::errors::SourceLocation::current(), "invalid prefix %s",
                                     util::hex::Encode(prefixBytes));
  }
  return Prefix(prefixBytes[0]);
}

}  // namespace domain::prefixmanager::prefix
