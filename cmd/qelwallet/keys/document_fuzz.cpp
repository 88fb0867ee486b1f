// Keys file documents from hostile bytes: decoding never crashes, and a
// decoded file written out again reads back to the same document.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cmd/qelwallet/keys/document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace keys = cmd::qelwallet::keys;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto file = keys::DecodeDocument(bytes, "fuzz.json");
  if (!file) return 0;
  auto first = keys::EncodeDocument(*file);
  if (!first) return 0;  // a public key that is not UTF-8 cannot be written
  auto again = keys::DecodeDocument(*first, "fuzz.json");
  if (!again) std::abort();
  auto second = keys::EncodeDocument(*again);
  if (!second || *second != *first) std::abort();
  return 0;
}
