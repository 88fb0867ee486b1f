// libFuzzer entry: arbitrary bytes as a stored value of every kind.

#include <cstddef>
#include <cstdint>

#include "domain/consensus/datastructures/storefuzz/dbobjects_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  domain::consensus::datastructures::storefuzz::DecodeStoredObjects({data, size});
  return 0;
}
