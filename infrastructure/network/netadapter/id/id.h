#pragma once

// The identity of a node on the peer network: 16 random bytes drawn once when
// the node's net adapter starts. It travels as 16 raw bytes in the version
// message of the handshake, so its length is part of the peer protocol.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "util/errors/errors.h"

namespace infrastructure::network::netadapter::id {

inline constexpr size_t IDLength = 16;

// A source of bytes. Read fills a prefix of `out` and returns how many bytes
// it wrote; 0 (for a non-empty `out`) means the input has ended.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual util::errors::Result<size_t> Read(std::span<std::uint8_t> out) = 0;
};

// A reader over a byte span, which must outlive it.
class SpanReader final : public ByteReader {
 public:
  explicit SpanReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  util::errors::Result<size_t> Read(std::span<std::uint8_t> out) override;

 private:
  std::span<const std::uint8_t> bytes_;
};

// A sink of bytes; Write takes all of them or fails.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual util::errors::Result<void> Write(std::span<const std::uint8_t> bytes) = 0;
};

// The input ended before the first byte of an ID ("EOF").
const util::errors::Error& ErrEndOfInput();
// The input ended inside an ID ("unexpected EOF").
const util::errors::Error& ErrUnexpectedEndOfInput();

class ID {
 public:
  // The all-zero ID; only as the target of Deserialize.
  ID() = default;
  explicit ID(const std::array<std::uint8_t, IDLength>& bytes) : bytes_(bytes) {}

  bool IsEqual(const ID& other) const { return bytes_ == other.bytes_; }

  // 32 lower-case hexadecimal characters, first byte first.
  std::string String() const;

  // Reads exactly 16 bytes. Fails with ErrEndOfInput when the reader ends
  // before the first byte, with ErrUnexpectedEndOfInput when it ends after
  // some of them, and with the reader's own error otherwise. On failure the
  // ID is unchanged.
  util::errors::Result<void> Deserialize(ByteReader& r);

  // Writes the 16 bytes in one Write; the writer's error is returned.
  util::errors::Result<void> Serialize(ByteWriter& w) const;

  // A copy of the 16 bytes.
  util::errors::Result<std::array<std::uint8_t, IDLength>> SerializeToBytes() const;

  const std::array<std::uint8_t, IDLength>& Bytes() const { return bytes_; }

  friend bool operator==(const ID&, const ID&) = default;

 private:
  std::array<std::uint8_t, IDLength> bytes_{};
};

// A new ID from the system's cryptographic random source; the source's error
// is returned with no ID.
util::errors::Result<ID> GenerateID();

// An ID from the first 16 bytes; later bytes are ignored. Shorter input fails
// as Deserialize does.
util::errors::Result<ID> FromBytes(std::span<const std::uint8_t> bytes);

}  // namespace infrastructure::network::netadapter::id
