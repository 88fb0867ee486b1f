/*
 * Exercises IDs through FromBytes, Deserialize, Serialize and GenerateID. Most inputs are counting
 * bytes, each equal to its position, so a swapped or shifted byte shows up in the hex text. Small
 * fake readers and sinks force short reads and failures that a plain span cannot produce.
 */
#include "infrastructure/network/netadapter/id/id.h"

#include <gtest/gtest.h>

#include <vector>

namespace infrastructure::network::netadapter::id {
namespace {

std::vector<std::uint8_t> counting(size_t n) {
  std::vector<std::uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

TEST(IDTest, StringIsLowerHexFirstByteFirst) {
  auto id = FromBytes(counting(16));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->String(), "000102030405060708090a0b0c0d0e0f");
}

TEST(IDTest, FromBytesLengths) {
  struct Case {
    size_t length;
    const util::errors::Error* wantError;
  };
  // Lengths around the 16-byte boundary: 17 loses its last byte and prints as 16 does, 15 and 1
  // end inside the ID, 0 before it.
  const Case cases[] = {
      {17, nullptr},
      {16, nullptr},
      {15, &ErrUnexpectedEndOfInput()},
      {1, &ErrUnexpectedEndOfInput()},
      {0, &ErrEndOfInput()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    auto id = FromBytes(counting(c.length));
    if (c.wantError == nullptr) {
      ASSERT_TRUE(id.has_value());
      EXPECT_EQ(id->String(), "000102030405060708090a0b0c0d0e0f");
    } else {
      ASSERT_FALSE(id.has_value());
      EXPECT_TRUE(id.error().Is(*c.wantError));
      EXPECT_EQ(id.error().Message(), c.wantError->Message());
    }
  }
  EXPECT_EQ(ErrEndOfInput().Message(), "EOF");
  EXPECT_EQ(ErrUnexpectedEndOfInput().Message(), "unexpected EOF");
  EXPECT_FALSE(ErrEndOfInput().Is(ErrUnexpectedEndOfInput()));
}

// A reader that hands out one byte per call, then fails with its own error.
class tricklingReader final : public ByteReader {
 public:
  explicit tricklingReader(size_t good) : good_(good) {}
  util::errors::Result<size_t> Read(std::span<std::uint8_t> out) override {
    if (good_ == 0) return util::errors::Error::New("disk on fire");
    --good_;
    // Deserialize asks only while bytes are still wanted, so out has at least one element here.
    out[0] = 0xaa;
    return size_t{1};
  }

 private:
  size_t good_;
};

TEST(IDTest, DeserializeReadsAcrossShortReadsAndPassesReaderErrors) {
  ID id;
  tricklingReader enough(16);
  ASSERT_TRUE(id.Deserialize(enough).has_value());
  // The byte 0xaa prints as two 'a' characters, so 16 one-byte reads give 32 of them.
  EXPECT_EQ(id.String(), std::string(32, 'a'));

  ID untouched;
  // Three bytes arrive before the error, so reading straight into the ID would leave "aaaaaa" at
  // the front of its text.
  tricklingReader failing(3);
  auto result = untouched.Deserialize(failing);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), "disk on fire");
  EXPECT_EQ(untouched.String(), std::string(32, '0'));
}

TEST(IDTest, SerializeRoundTrip) {
  auto first = GenerateID();
  ASSERT_TRUE(first.has_value());
  auto bytes = first->SerializeToBytes();
  ASSERT_TRUE(bytes.has_value());
  auto again = FromBytes(*bytes);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->IsEqual(*first));

  // Keeps each Write as its own entry, so the count below can tell one 16-byte write from several
  // smaller ones.
  struct sink final : ByteWriter {
    std::vector<std::vector<std::uint8_t>> writes;
    util::errors::Result<void> Write(std::span<const std::uint8_t> b) override {
      writes.emplace_back(b.begin(), b.end());
      return util::errors::Ok();
    }
  } w;
  ASSERT_TRUE(first->Serialize(w).has_value());
  ASSERT_EQ(w.writes.size(), 1u);
  EXPECT_EQ(w.writes[0], std::vector<std::uint8_t>(bytes->begin(), bytes->end()));

  struct failingSink final : ByteWriter {
    util::errors::Result<void> Write(std::span<const std::uint8_t>) override {
      return util::errors::Error::New("broken pipe");
    }
  } f;
  auto failed = first->Serialize(f);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "broken pipe");
}

// Two random 16-byte values are equal with a chance of 1 in 2^128, so a match here means the
// source repeats itself.
TEST(IDTest, GeneratedIDsDiffer) {
  auto a = GenerateID();
  auto b = GenerateID();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE(a->IsEqual(*b));
}

}  // namespace
}  // namespace infrastructure::network::netadapter::id
