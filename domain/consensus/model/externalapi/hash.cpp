/*
 * Builds hashes from raw bytes or hexadecimal text and prints them back. Parsed text goes through
 * the byte-slice constructor, so both routes end in the same checked 32-byte copy.
 */
#include "domain/consensus/model/externalapi/hash.h"

#include "util/hex/hex.h"

namespace domain::consensus::model::externalapi {

using util::errors::Error;
using util::errors::Result;
using util::errors::SourceLocation;

std::string DomainHash::String() const { return util::hex::Encode(hashArray_); }

std::string DomainTransactionID::String() const { return util::hex::Encode(hashArray_); }

Result<DomainHash> NewDomainHashFromByteSlice(std::span<const std::uint8_t> bytes) {
  // The memcpy below reads exactly 32 bytes, so a shorter span must be turned away before it.
  if (bytes.size() != DomainHashSize) {
    return Error::Newf(SourceLocation::current(), "invalid hash size. Want: %d, got: %d",
                       DomainHashSize, bytes.size());
  }
  HashArray a;
  std::memcpy(a.data(), bytes.data(), DomainHashSize);
  return DomainHash(a);
}

DomainHash NewDomainHashFromByteArray(const HashArray& bytes) { return DomainHash(bytes); }

Result<DomainHash> NewDomainHashFromString(std::string_view text) {
  constexpr size_t kTextSize = DomainHashSize * 2;
  // Checked before decoding, so 63 zeros fail with this message and not with one from the decoder.
  // hash_test.cpp compares the text exactly, so rewording it means changing the test too.
  if (text.size() != kTextSize) {
    return Error::Newf(SourceLocation::current(),
                       "hash string length is %d, while it should be be %d", text.size(),
                       kTextSize);
  }
  QEL_ASSIGN_OR_RETURN(auto bytes, util::hex::Decode(text));
  return NewDomainHashFromByteSlice(bytes);
}

DomainHash NewZeroHash() { return DomainHash(); }

bool HashesEqual(const std::vector<DomainHash>& a, const std::vector<DomainHash>& b) {
  return a == b;
}

std::vector<DomainHash> CloneHashes(const std::vector<DomainHash>& hashes) { return hashes; }

}  // namespace domain::consensus::model::externalapi
