/*
 * Pins the bytes WriteElement produces for each kind of element, and the error for types it has no
 * encoding for. Successful cases go through the helper written, which uses a new buffer each time;
 * the error tests keep their own writer to see what was left in it.
 */
#include "domain/consensus/utils/serialization/serialization.h"

#include <gtest/gtest.h>

#include "util/testutil/result_matchers.h"

namespace domain::consensus::utils::serialization {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Uses EXPECT because ASSERT cannot return from a function with a result; after a failure the
// bytes written so far are still returned.
template <typename T>
Bytes written(const T& element) {
  util::binaryserializer::BufferWriter w;
  auto r = WriteElement(w, element);
  EXPECT_TRUE(r.has_value());
  return w.Take();
}

TEST(WriteElementTest, Encodings) {
  EXPECT_EQ(written(std::uint64_t{1}), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(written(Bytes{0xab, 0xcd}), (Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd}));
  EXPECT_EQ(written(true), (Bytes{1}));
  EXPECT_EQ(written(false), (Bytes{0}));
  EXPECT_EQ(written(std::uint8_t{0xfe}), (Bytes{0xfe}));
  // Signed values go out in two's complement: -2 is 0xfffe, low byte first.
  EXPECT_EQ(written(std::int16_t{-2}), (Bytes{0xfe, 0xff}));
  EXPECT_EQ(written(std::int32_t{-1}), (Bytes{0xff, 0xff, 0xff, 0xff}));
  EXPECT_EQ(written(std::int64_t{-1}), Bytes(8, 0xff));
  EXPECT_EQ(written(std::uint32_t{0x01020304}), (Bytes{4, 3, 2, 1}));
  DomainHash h(model::externalapi::HashArray{7});
  EXPECT_EQ(written(h).size(), 32u);
  // A pointer to a hash encodes the hash it points to, not the address.
  EXPECT_EQ(written(&h), written(h));
  EXPECT_EQ(written(DomainSubnetworkID()).size(), 20u);
  // An empty byte string still writes its length, eight zero bytes.
  EXPECT_EQ(written(Bytes{}), Bytes(8, 0));
}

TEST(WriteElementTest, UnsupportedTypesFailWithTheWrappedSentinel) {
  util::binaryserializer::BufferWriter w;
  auto r8 = WriteElement(w, std::int8_t{1});
  ASSERT_FALSE(r8.has_value());
  EXPECT_TRUE(r8.error().Is(ErrNoEncodingForType()));
  EXPECT_EQ(r8.error().Message(),
            "couldn't find a way to write type int8: there's no encoding for this type");
  auto rs = WriteElement(w, std::string("text"));
  ASSERT_FALSE(rs.has_value());
  EXPECT_TRUE(rs.error().Is(ErrNoEncodingForType()));
  // Neither failed call may leave a partial element behind.
  EXPECT_TRUE(w.Bytes().empty());
}

TEST(WriteElementsTest, StopsAtTheFirstError) {
  util::binaryserializer::BufferWriter w;
  auto r = WriteElements(w, std::uint8_t{1}, std::int8_t{2}, std::uint8_t{3});
  EXPECT_THAT(r, util::testutil::ErrorIs(ErrNoEncodingForType()));
  EXPECT_THAT(r, util::testutil::ErrorText(
                     "couldn't find a way to write type int8: there's no encoding for this type"));
  // The first element stays in the writer after the error and the third is never written, so
  // output from a failed call is incomplete.
  EXPECT_EQ(w.Bytes(), (Bytes{1}));
}

}  // namespace
}  // namespace domain::consensus::utils::serialization
