#pragma once

// Little-endian integer writers over any byte writer.
//
// A writer is any type with `Result<void> Write(std::span<const std::uint8_t>)`.
// Each integer goes out in one Write call. The bytes are assembled in a stack
// buffer, so no call allocates or touches shared state.

#include <array>
#include <cstdint>
#include <span>
#include <type_traits>

#include "util/errors/errors.h"

namespace util::binaryserializer {

template <typename W>
concept ByteWriter = requires(W w, std::span<const std::uint8_t> b) {
  { w.Write(b) } -> std::same_as<errors::Result<void>>;
};

template <typename U>
requires std::is_unsigned_v<U> std::array<std::uint8_t, sizeof(U)> LittleEndian(U value) {
  std::array<std::uint8_t, sizeof(U)> out{};
  for (size_t i = 0; i < sizeof(U); ++i) {
    out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  return out;
}

template <ByteWriter W, typename U>
requires std::is_unsigned_v<U> errors::Result<void> putUint(W& w, U value) {
  auto bytes = LittleEndian(value);
  return w.Write(bytes);
}

template <ByteWriter W>
errors::Result<void> PutUint8(W& w, std::uint8_t value) {
  return putUint(w, value);
}
template <ByteWriter W>
errors::Result<void> PutUint16(W& w, std::uint16_t value) {
  return putUint(w, value);
}
template <ByteWriter W>
errors::Result<void> PutUint32(W& w, std::uint32_t value) {
  return putUint(w, value);
}
template <ByteWriter W>
errors::Result<void> PutUint64(W& w, std::uint64_t value) {
  return putUint(w, value);
}

// A writer that appends to a byte vector; never fails.
class BufferWriter {
 public:
  errors::Result<void> Write(std::span<const std::uint8_t> bytes) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return errors::Ok();
  }
  const std::vector<std::uint8_t>& Bytes() const { return buffer_; }
  std::vector<std::uint8_t> Take() { return std::move(buffer_); }

 private:
  std::vector<std::uint8_t> buffer_;
};

}  // namespace util::binaryserializer
