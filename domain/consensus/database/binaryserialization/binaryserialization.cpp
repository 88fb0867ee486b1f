/*
 * Turns hashes, hash lists and 64-bit numbers into raw bytes and back. The writing side has no way
 * to fail; the reading side depends on the input's length and returns an error when it does not
 * fit.
 */
#include "domain/consensus/database/binaryserialization/binaryserialization.h"

#include "util/binaryserializer/binaryserializer.h"

namespace domain::consensus::database::binaryserialization {

using model::externalapi::DomainHashSize;
using util::errors::Error;
using util::errors::SourceLocation;

std::vector<std::uint8_t> SerializeHash(const DomainHash& hash) { return hash.ByteSlice(); }

util::errors::Result<DomainHash> DeserializeHash(std::span<const std::uint8_t> bytes) {
  return model::externalapi::NewDomainHashFromByteSlice(bytes);
}

std::vector<std::uint8_t> SerializeHashes(const std::vector<DomainHash>& hashes) {
  std::vector<std::uint8_t> out;
  out.reserve(hashes.size() * DomainHashSize);
  for (const auto& h : hashes) out.insert(out.end(), h.Bytes().begin(), h.Bytes().end());
  return out;
}

util::errors::Result<std::vector<DomainHash>> DeserializeHashes(
    std::span<const std::uint8_t> bytes) {
  // Empty input passes, since 0 % 32 is 0, and gives an empty list, while 33 bytes leave 1 over
  // and are refused. Without this test the last subspan would reach past the end of the input.
  if (bytes.size() % DomainHashSize != 0) {
    return Error::Newf(
        SourceLocation::current(),
        "The length of hashBytes is not divisible by externalapi.DomainHashSize (%d)",
        DomainHashSize);
  }
  std::vector<DomainHash> out;
  out.reserve(bytes.size() / DomainHashSize);
  for (size_t i = 0; i < bytes.size(); i += DomainHashSize) {
    QEL_ASSIGN_OR_RETURN(auto h, DeserializeHash(bytes.subspan(i, DomainHashSize)));
    out.push_back(h);
  }
  return out;
}

std::vector<std::uint8_t> SerializeUint64(std::uint64_t value) {
  auto bytes = util::binaryserializer::LittleEndian(value);
  return {bytes.begin(), bytes.end()};
}

util::errors::Result<std::uint64_t> DeserializeUint64(std::span<const std::uint8_t> bytes) {
  // The loop below indexes eight bytes unchecked, so the length has to be settled here.
  if (bytes.size() != 8) {
    return Error::Newf(SourceLocation::current(),
                       "the given value is %d bytes so it cannot be deserialized into uint64",
                       bytes.size());
  }
  std::uint64_t value = 0;
  // The cast comes before the shift because a byte promotes only to int, too narrow for a shift of
  // up to 56. Bytes 2, 1 and six zeros give 2 | 1 << 8 = 258.
  for (size_t i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  return value;
}

}  // namespace domain::consensus::database::binaryserialization
