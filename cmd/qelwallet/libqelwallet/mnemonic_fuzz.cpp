// Mnemonics are typed in by users and read from keys files. Whatever the
// text, reading its entropy returns a value or an error; a mnemonic that
// reads is the one its entropy writes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cmd/qelwallet/libqelwallet/bip39.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace lib = cmd::qelwallet::libqelwallet;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entropy = lib::EntropyFromMnemonic(text);
  if (!entropy.has_value()) return 0;
  auto written = lib::NewMnemonic(*entropy);
  if (!written.has_value() || *written != text) std::abort();
  return 0;
}
