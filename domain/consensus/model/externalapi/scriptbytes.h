#pragma once

// The bytes of a locking script.

// GCC 12 takes the move of an inline vector's whole inline buffer, bytes past
// its size included, for a read of uninitialized memory.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <absl/container/inlined_vector.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

namespace domain::consensus::model::externalapi {

// Every standard locking script is at most 35 bytes, and the UTXO set holds
// millions of them: kept inside the object, such a script costs no
// allocation of its own, so an output or a UTXO entry read from the database
// is one allocation, not two. Longer scripts go to the heap. A vector of
// bytes in every other way, and it converts to and from std::vector.
class ScriptBytes : public absl::InlinedVector<std::uint8_t, 40> {
  static constexpr size_t kInline = 40;
  using Base = absl::InlinedVector<std::uint8_t, kInline>;

 public:
  using Base::Base;
  using Base::operator=;

  ScriptBytes() = default;
  // Implicit, so that a script made as a vector is a script.
  ScriptBytes(const std::vector<std::uint8_t>& bytes)
      : ScriptBytes(std::span<const std::uint8_t>(bytes)) {}
  // Every UTXO entry a walk reads is made this way. The vector's own range
  // constructor copies byte by byte; a copy of an inline vector of the right
  // size is one fixed-size copy, and the bytes then go in a few wide moves.
  explicit ScriptBytes(std::span<const std::uint8_t> bytes)
      : Base(shaped(bytes.size() <= kInline ? bytes.size() : 0)) {
    if (bytes.size() <= kInline) {
      copyInline(data(), bytes.data(), bytes.size());
    } else {
      assign(bytes.begin(), bytes.end());
    }
  }

  // A copy, for the callers that keep scripts as vectors.
  operator std::vector<std::uint8_t>() const { return {begin(), end()}; }

  friend bool operator==(const ScriptBytes& a, const ScriptBytes& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const ScriptBytes& a, const std::vector<std::uint8_t>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  // An inline vector of `size` bytes, whatever they are.
  static const Base& shaped(size_t size) {
    static const std::array<Base, kInline + 1> shapes = [] {
      std::array<Base, kInline + 1> out;
      for (size_t n = 0; n < out.size(); ++n) out[n].resize(n);
      return out;
    }();
    return shapes[size];
  }

  // Copies n <= kInline bytes as two overlapping fixed-size moves.
  static void copyInline(std::uint8_t* to, const std::uint8_t* from, size_t n) {
    const auto two = [&](auto width) {
      std::memcpy(to, from, width);
      std::memcpy(to + n - width, from + n - width, width);
    };
    if (n >= 32) return two(std::integral_constant<size_t, 32>());
    if (n >= 16) return two(std::integral_constant<size_t, 16>());
    if (n >= 8) return two(std::integral_constant<size_t, 8>());
    if (n >= 4) return two(std::integral_constant<size_t, 4>());
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
  }
};

}  // namespace domain::consensus::model::externalapi
