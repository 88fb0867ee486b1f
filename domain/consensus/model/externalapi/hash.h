#pragma once

// 32-byte hashes and transaction IDs.
//
// Hashes are immutable values: every operation that "shares a reference"
// elsewhere in the system simply copies the 32 bytes here, which is cheaper
// than reference counting and gives the same results because nothing ever
// changes a hash in place.

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors/errors.h"

namespace domain::consensus::model::externalapi {

inline constexpr size_t DomainHashSize = 32;

using HashArray = std::array<std::uint8_t, DomainHashSize>;

class DomainHash {
 public:
  // The zero hash.
  constexpr DomainHash() : hashArray_{} {}
  explicit constexpr DomainHash(const HashArray& bytes) : hashArray_(bytes) {}

  // 64 lower-case hexadecimal characters, byte 0 first; never byte-reversed.
  std::string String() const;
  HashArray ByteArray() const { return hashArray_; }
  std::vector<std::uint8_t> ByteSlice() const { return {hashArray_.begin(), hashArray_.end()}; }
  // A view of the bytes, valid as long as this hash.
  std::span<const std::uint8_t, DomainHashSize> Bytes() const { return hashArray_; }

  bool Equal(const DomainHash& other) const { return hashArray_ == other.hashArray_; }
  // Unsigned lexicographic order of the bytes, byte 0 most significant.
  bool Less(const DomainHash& other) const { return hashArray_ < other.hashArray_; }
  bool LessOrEqual(const DomainHash& other) const { return hashArray_ <= other.hashArray_; }

  friend bool operator==(const DomainHash&, const DomainHash&) = default;
  friend auto operator<=>(const DomainHash& a, const DomainHash& b) {
    return a.hashArray_ <=> b.hashArray_;
  }

 private:
  HashArray hashArray_;
};

// Copies exactly 32 bytes; any other length fails.
util::errors::Result<DomainHash> NewDomainHashFromByteSlice(std::span<const std::uint8_t> bytes);
DomainHash NewDomainHashFromByteArray(const HashArray& bytes);
// Parses 64 hexadecimal characters of either case.
util::errors::Result<DomainHash> NewDomainHashFromString(std::string_view text);
DomainHash NewZeroHash();

// Same length and, position by position, equal hashes. Order matters.
bool HashesEqual(const std::vector<DomainHash>& a, const std::vector<DomainHash>& b);
std::vector<DomainHash> CloneHashes(const std::vector<DomainHash>& hashes);

// A DomainHash that names a transaction. Freely converted to and from a
// DomainHash of the same bytes.
class DomainTransactionID {
 public:
  constexpr DomainTransactionID() : hashArray_{} {}
  explicit constexpr DomainTransactionID(const HashArray& bytes) : hashArray_(bytes) {}
  explicit DomainTransactionID(const DomainHash& hash) : hashArray_(hash.ByteArray()) {}

  DomainHash AsHash() const { return DomainHash(hashArray_); }
  std::string String() const;
  HashArray ByteArray() const { return hashArray_; }
  std::vector<std::uint8_t> ByteSlice() const { return {hashArray_.begin(), hashArray_.end()}; }
  std::span<const std::uint8_t, DomainHashSize> Bytes() const { return hashArray_; }
  DomainTransactionID Clone() const { return *this; }

  bool Equal(const DomainTransactionID& other) const { return hashArray_ == other.hashArray_; }
  bool Less(const DomainTransactionID& other) const { return hashArray_ < other.hashArray_; }
  bool LessOrEqual(const DomainTransactionID& other) const {
    return hashArray_ <= other.hashArray_;
  }

  friend bool operator==(const DomainTransactionID&, const DomainTransactionID&) = default;
  friend auto operator<=>(const DomainTransactionID& a, const DomainTransactionID& b) {
    return a.hashArray_ <=> b.hashArray_;
  }

 private:
  HashArray hashArray_;
};

// A hash-map hash over bytes that are already uniformly distributed.
inline size_t HashBytesForMap(std::span<const std::uint8_t, DomainHashSize> bytes) {
  size_t h;
  std::memcpy(&h, bytes.data(), sizeof(h));
  return h;
}

}  // namespace domain::consensus::model::externalapi

template <>
struct std::hash<domain::consensus::model::externalapi::DomainHash> {
  size_t operator()(const domain::consensus::model::externalapi::DomainHash& h) const noexcept {
    return domain::consensus::model::externalapi::HashBytesForMap(h.Bytes());
  }
};

template <>
struct std::hash<domain::consensus::model::externalapi::DomainTransactionID> {
  size_t operator()(
      const domain::consensus::model::externalapi::DomainTransactionID& h) const noexcept {
    return domain::consensus::model::externalapi::HashBytesForMap(h.Bytes());
  }
};
