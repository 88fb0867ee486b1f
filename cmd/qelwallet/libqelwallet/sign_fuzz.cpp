// Partially signed transactions reach Sign and ExtractTransaction from
// cosigners. Whatever the bytes, both return a value or an error. The
// mnemonic owns the keys of the seed corpus's transactions, so mutations
// reach the signing and extraction of real inputs; the first byte picks the
// key type.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "cmd/qelwallet/libqelwallet/bip39.h"
#include "cmd/qelwallet/libqelwallet/transaction.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace lib = cmd::qelwallet::libqelwallet;
  static const std::vector<std::string> mnemonics = {
      lib::NewMnemonic(std::vector<std::uint8_t>(32, 1)).value()};
  const auto& params = domain::dagconfig::SimnetParams();
  const std::span<const std::uint8_t> bytes(data, size);
  const bool ecdsa = size > 0 && (data[0] & 1) != 0;

  (void)lib::IsTransactionFullySigned(bytes);
  auto extracted = lib::ExtractTransaction(bytes, ecdsa);
  auto signedBytes = lib::Sign(params, mnemonics, bytes, ecdsa);
  if (!signedBytes.has_value()) return 0;
  // What Sign wrote reads back, and reads as fully signed or not at all.
  auto fullySigned = lib::IsTransactionFullySigned(*signedBytes);
  if (!fullySigned.has_value()) std::abort();
  (void)lib::ExtractTransaction(*signedBytes, ecdsa);
  return 0;
}
