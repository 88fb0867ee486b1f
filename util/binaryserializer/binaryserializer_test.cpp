/*
 * Checks that the integer writers emit the least significant byte first at each width, and that a
 * writer's error reaches the caller with its message intact.
 */
#include "util/binaryserializer/binaryserializer.h"

#include <gtest/gtest.h>

namespace util::binaryserializer {
namespace {

struct FailingWriter {
  errors::Result<void> Write(std::span<const std::uint8_t>) {
    return errors::Error::New("disk full");
  }
};

TEST(BinarySerializerTest, LittleEndianWidths) {
  BufferWriter w;
  ASSERT_TRUE(PutUint8(w, 0xab).has_value());
  ASSERT_TRUE(PutUint16(w, 0x0102).has_value());
  ASSERT_TRUE(PutUint32(w, 0x01020304).has_value());
  ASSERT_TRUE(PutUint64(w, 1).has_value());
  // The four writes append 1 + 2 + 4 + 8 = 15 bytes; 0x0102 lands as 02 01.
  EXPECT_EQ(w.Bytes(), (std::vector<std::uint8_t>{0xab, 0x02, 0x01, 0x04, 0x03, 0x02, 0x01, 1, 0, 0,
                                                  0, 0, 0, 0, 0}));
}

TEST(BinarySerializerTest, WriterErrorPassesThrough) {
  FailingWriter w;
  auto r = PutUint32(w, 7);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "disk full");
}

}  // namespace
}  // namespace util::binaryserializer
