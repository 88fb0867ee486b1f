/*
 * Pins the byte layout of bucket paths and keys, and how a not-found error is recognised once
 * wrapped. Whole byte strings are compared, since stored keys depend on each byte.
 */
#include "infrastructure/db/database/keys.h"

#include <gtest/gtest.h>

#include "infrastructure/db/database/errors.h"

namespace infrastructure::db::database {
namespace {

Bytes b(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(BucketTest, Paths) {
  const BucketPtr root = MakeBucket({});
  const BucketPtr prefix = MakeBucket(Bytes{0x01});
  struct Case {
    const char* name;
    BucketPtr bucket;
    Bytes want;
  };
  const Case cases[] = {
      {"empty path is the root", root, {}},
      {"separator appended", prefix, {0x01, '/'}},
      {"separator kept", MakeBucket(Bytes{0x01, '/'}), {0x01, '/'}},
      {"sub-bucket of the root", root->SubBucket(AsBytes("blocks")), b("blocks/")},
      {"sub-bucket",
       prefix->SubBucket(AsBytes("blocks")),
       {0x01, '/', 'b', 'l', 'o', 'c', 'k', 's', '/'}},
      {"name ending in a separator",
       prefix->SubBucket(AsBytes("blocks/")),
       {0x01, '/', 'b', 'l', 'o', 'c', 'k', 's', '/'}},
      {"empty name", prefix->SubBucket({}), {0x01, '/'}},
      {"empty name of the root", root->SubBucket({}), {}},
  };
  for (const Case& c : cases) {
    // EXPECT lets the loop go on after a mismatch, so the name tells which case failed.
    EXPECT_EQ(c.bucket->Path(), c.want) << c.name;
  }
}

TEST(KeyTest, BytesAndString) {
  const Key rootKey = MakeBucket({})->Key(AsBytes("active-prefix"));
  EXPECT_EQ(rootKey.Bytes(), b("active-prefix"));
  EXPECT_EQ(rootKey.Suffix(), b("active-prefix"));

  const BucketPtr blocks = MakeBucket(Bytes{0x01})->SubBucket(AsBytes("b"));
  // The zero byte checks that a suffix is binary data, not text ending at a null.
  const Key key = blocks->Key(Bytes{0xab, 0x00});
  EXPECT_EQ(key.Bytes(), (Bytes{0x01, '/', 'b', '/', 0xab, 0x00}));
  // Compares pointers: the key must share this very bucket, not hold an equal one.
  EXPECT_EQ(key.Bucket(), blocks);
  // 01, then 2f for "/", 62 for "b", 2f again, and the suffix ab 00.
  EXPECT_EQ(key.String(), "012f622fab00");
}

TEST(ErrNotFoundTest, FoundThroughTheWrapChain) {
  EXPECT_EQ(ErrNotFound().Message(), "not found");
  // Each Wrap puts its text in front, so the last context added is read first.
  const auto wrapped = ErrNotFound().Wrap("key 00 not found").Wrap("failed to get block");
  EXPECT_TRUE(IsNotFoundError(wrapped));
  EXPECT_EQ(wrapped.Message(), "failed to get block: key 00 not found: not found");
  // Equal text is not enough: a separately made error is not the sentinel.
  EXPECT_FALSE(IsNotFoundError(util::errors::Error::New("not found")));
}

}  // namespace
}  // namespace infrastructure::db::database
