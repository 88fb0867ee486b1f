#pragma once

// The canonical element encoding of consensus hashing: little-endian
// integers, byte strings prefixed by their 64-bit length, hashes and
// subnetwork IDs as their raw bytes. Every block hash, transaction hash and
// signature hash depends on these bytes.

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "domain/consensus/model/externalapi/hash.h"
#include "domain/consensus/model/externalapi/scriptbytes.h"
#include "domain/consensus/model/externalapi/subnetworkid.h"
#include "util/binaryserializer/binaryserializer.h"
#include "util/errors/errors.h"

namespace domain::consensus::utils::serialization {

using model::externalapi::DomainHash;
using model::externalapi::DomainSubnetworkID;
using model::externalapi::DomainTransactionID;

// The sentinel wrapped by the error for an element type with no encoding.
const util::errors::Error& ErrNoEncodingForType();

// A readable name of a C++ type, for error texts.
std::string TypeName(const std::type_info& type);

namespace internal {
template <typename T>
inline constexpr bool kIsByteString =
    std::is_same_v<T, std::vector<std::uint8_t>> ||
    std::is_same_v<T, model::externalapi::ScriptBytes> ||
    std::is_same_v<T, std::span<const std::uint8_t>> || std::is_same_v<T, std::span<std::uint8_t>>;
}  // namespace internal

// Writes one element in its canonical encoding:
//   uint8                     1 byte (int8 has no encoding)
//   [u]int16 / [u]int32 / [u]int64   2 / 4 / 8 bytes little-endian
//   bool                      0x01 or 0x00
//   byte string               uint64 length, then the bytes
//   DomainHash, DomainTransactionID, DomainSubnetworkID (or pointers to them)
//                             their raw 32 / 32 / 20 bytes
// Any other type: "couldn't find a way to write type %T" wrapping
// ErrNoEncodingForType().
template <util::binaryserializer::ByteWriter W, typename T>
util::errors::Result<void> WriteElement(W& w, const T& element) {
  namespace bs = util::binaryserializer;
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return bs::PutUint8(w, element ? 1 : 0);
  } else if constexpr (std::is_same_v<U, std::uint8_t>) {
    return bs::PutUint8(w, element);
  } else if constexpr (std::is_same_v<U, std::uint16_t> || std::is_same_v<U, std::int16_t>) {
    return bs::PutUint16(w, static_cast<std::uint16_t>(element));
  } else if constexpr (std::is_same_v<U, std::uint32_t> || std::is_same_v<U, std::int32_t>) {
    return bs::PutUint32(w, static_cast<std::uint32_t>(element));
  } else if constexpr (std::is_same_v<U, std::uint64_t> || std::is_same_v<U, std::int64_t>) {
    return bs::PutUint64(w, static_cast<std::uint64_t>(element));
  } else if constexpr (internal::kIsByteString<U>) {
    QEL_RETURN_IF_ERROR(bs::PutUint64(w, static_cast<std::uint64_t>(element.size())));
    return w.Write(std::span<const std::uint8_t>(element.data(), element.size()));
  } else if constexpr (std::is_same_v<U, DomainHash> || std::is_same_v<U, DomainTransactionID> ||
                       std::is_same_v<U, DomainSubnetworkID>) {
    return w.Write(element.Bytes());
  } else if constexpr (std::is_same_v<U, const DomainHash*> || std::is_same_v<U, DomainHash*> ||
                       std::is_same_v<U, const DomainSubnetworkID*> ||
                       std::is_same_v<U, DomainSubnetworkID*>) {
    return w.Write(element->Bytes());
  } else {
    return ErrNoEncodingForType().Wrap("couldn't find a way to write type " + TypeName(typeid(U)));
  }
}

// Writes the elements in order, stopping at the first error.
template <util::binaryserializer::ByteWriter W, typename... Ts>
util::errors::Result<void> WriteElements(W& w, const Ts&... elements) {
  util::errors::Result<void> result = util::errors::Ok();
  ((result = WriteElement(w, elements), result.has_value()) && ...);
  return result;
}

}  // namespace domain::consensus::utils::serialization
