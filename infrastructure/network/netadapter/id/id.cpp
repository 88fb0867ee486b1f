/*
 * Draws, parses and writes node identities. GenerateID and FromBytes both go through Deserialize
 * and differ only in the reader they pass, random words or a caller's span, so the length and
 * end-of-input rules sit in one loop. The two end-of-input errors are single static objects that
 * callers can match with Is.
 */
#include "infrastructure/network/netadapter/id/id.h"

#include <algorithm>
#include <cstring>

#include "util/hex/hex.h"
#include "util/random/random.h"

namespace infrastructure::network::netadapter::id {

using util::errors::Error;
using util::errors::Result;

namespace {

// Hands out the system's random bytes, eight at a time.
class randomReader final : public ByteReader {
 public:
  Result<size_t> Read(std::span<std::uint8_t> out) override {
    size_t filled = 0;
    while (filled < out.size()) {
      QEL_ASSIGN_OR_RETURN(std::uint64_t word, util::random::Uint64());
      for (size_t i = 0; i < sizeof(word) && filled < out.size(); ++i, ++filled) {
        // Low byte first. A request for 10 bytes uses one whole word and the two low bytes of a
        // second, whose rest is dropped.
        out[filled] = static_cast<std::uint8_t>(word >> (8 * i));
      }
    }
    return filled;
  }
};

}  // namespace

const Error& ErrEndOfInput() {
  static const Error err = Error::New("EOF");
  return err;
}

const Error& ErrUnexpectedEndOfInput() {
  static const Error err = Error::New("unexpected EOF");
  return err;
}

Result<size_t> SpanReader::Read(std::span<std::uint8_t> out) {
  size_t n = std::min(out.size(), bytes_.size());
  if (n > 0) std::memcpy(out.data(), bytes_.data(), n);
  bytes_ = bytes_.subspan(n);
  return n;
}

std::string ID::String() const { return util::hex::Encode(bytes_); }

Result<void> ID::Deserialize(ByteReader& r) {
  std::array<std::uint8_t, IDLength> buf{};
  size_t filled = 0;
  while (filled < IDLength) {
    QEL_ASSIGN_OR_RETURN(size_t n, r.Read(std::span(buf).subspan(filled)));
    // With 15 bytes of input the second read returns 0 while filled is 15, which gives the
    // unexpected end.
    if (n == 0) return filled == 0 ? ErrEndOfInput() : ErrUnexpectedEndOfInput();
    filled += n;
  }
  // Assigned only once buf is full, so a failed read leaves the old value.
  bytes_ = buf;
  return util::errors::Ok();
}

Result<void> ID::Serialize(ByteWriter& w) const { return w.Write(bytes_); }

Result<std::array<std::uint8_t, IDLength>> ID::SerializeToBytes() const { return bytes_; }

Result<ID> GenerateID() {
  randomReader source;
  ID id;
  QEL_RETURN_IF_ERROR(id.Deserialize(source));
  return id;
}

Result<ID> FromBytes(std::span<const std::uint8_t> bytes) {
  SpanReader reader(bytes);
  ID id;
  QEL_RETURN_IF_ERROR(id.Deserialize(reader));
  return id;
}

}  // namespace infrastructure::network::netadapter::id
