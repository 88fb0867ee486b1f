// Partially signed transactions come from files, the command line and
// cosigners. Whatever the bytes, reading returns a value or an error; what
// was read writes bytes that read back to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "cmd/qelwallet/libqelwallet/serialization/serialization.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace s = cmd::qelwallet::libqelwallet::serialization;
  auto read = s::DeserializePartiallySignedTransaction(std::span<const std::uint8_t>(data, size));
  if (!read.has_value()) return 0;
  auto written = s::SerializePartiallySignedTransaction(*read);
  if (!written.has_value()) std::abort();
  auto again = s::DeserializePartiallySignedTransaction(*written);
  if (!again.has_value()) std::abort();
  auto rewritten = s::SerializePartiallySignedTransaction(again->Clone());
  if (!rewritten.has_value() || *rewritten != *written) std::abort();
  return 0;
}
