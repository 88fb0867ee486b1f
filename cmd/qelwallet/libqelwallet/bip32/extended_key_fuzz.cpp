// Extended key texts and derivation paths come from cosigners, keys files
// and partially signed transactions. The input is a key text, a line feed
// and a path. Whatever they are, reading and deriving return a value or an
// error; a key that was read writes the very text it was read from, and its
// public form reads back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cmd/qelwallet/libqelwallet/bip32/bip32.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace bip32 = cmd::qelwallet::libqelwallet::bip32;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string_view text = input.substr(0, newline);
  const std::string_view path =
      newline == std::string_view::npos ? std::string_view("m") : input.substr(newline + 1);
  auto key = bip32::DeserializeExtendedKey(text);
  if (!key.has_value()) return 0;
  if (key->String() != text) std::abort();
  auto pub = key->Public();
  if (pub.has_value() && !bip32::DeserializeExtendedKey(pub->String()).has_value()) std::abort();
  // Deep paths cost a curve multiplication per step: keep runs short.
  if (path.size() > 200) return 0;
  auto derived = key->DeriveFromPath(path);
  if (derived.has_value() && !bip32::DeserializeExtendedKey(derived->String()).has_value()) {
    std::abort();
  }
  return 0;
}
