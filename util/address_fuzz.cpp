// Decodes untrusted address text; whatever decodes must encode to a text
// that decodes to the same network, kind and payload.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/address.h"
#include "util/bech32/bech32.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // The codec is exercised on its own first, because it accepts prefixes and version bytes that
  // DecodeAddress refuses.
  auto raw = util::bech32::Decode(text);
  if (raw) {
    auto again =
        util::bech32::Decode(util::bech32::Encode(raw->prefix, raw->payload, raw->version));
    if (!again || again->prefix != raw->prefix || again->payload != raw->payload ||
        again->version != raw->version) {
      std::abort();
    }
  }

  auto address = util::DecodeAddress(text, util::Bech32PrefixUnknown);
  if (!address) return 0;
  // DecodeAddress starts with the same bech32 decoding, so it cannot succeed on text the codec has
  // just refused.
  if (!raw) std::abort();
  // Passing the address's own prefix, not Unknown, brings the network comparison into the round
  // trip as well.
  auto again = util::DecodeAddress((*address)->EncodeAddress(), (*address)->Prefix());
  if (!again || (*again)->EncodeAddress() != (*address)->EncodeAddress()) std::abort();
  auto a = (*address)->ScriptAddress();
  auto b = (*again)->ScriptAddress();
  if (!std::equal(a.begin(), a.end(), b.begin(), b.end())) std::abort();
  return 0;
}
