#pragma once

// Buckets and keys of the key-value database.
//
// A stored key is a bucket path followed by a suffix, with nothing between
// them. A path is a sequence of names, each followed by the separator "/";
// the empty path is the root bucket. Keys sort in unsigned byte order, so a
// bucket and all its sub-buckets form one contiguous range starting with the
// bucket's path. This layout is persisted: changing it breaks every existing
// database.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace infrastructure::db::database {

using Bytes = std::vector<std::uint8_t>;

// The byte that ends every name of a bucket path.
inline constexpr std::uint8_t bucketSeparator = '/';

class Key;

// A bucket: the full path of its keys' prefix. Immutable; made once and shared
// by every key made from it.
class Bucket : public std::enable_shared_from_this<Bucket> {
  struct token {};

 public:
  // Buckets are only made shared, by MakeBucket and SubBucket: keys hold on to
  // their bucket.
  Bucket(token, Bytes path) : path_(std::move(path)) {}

  // The sub-bucket `bucketBytes` of this bucket: this path followed by the
  // name, then "/" unless the result is empty or already ends in "/".
  std::shared_ptr<const Bucket> SubBucket(std::span<const std::uint8_t> bucketBytes) const;

  // The key of this bucket with the given suffix.
  database::Key Key(std::span<const std::uint8_t> suffix) const;

  // The stored path, ending in "/" unless this is the root.
  const Bytes& Path() const { return path_; }

 private:
  friend std::shared_ptr<const Bucket> MakeBucket(std::span<const std::uint8_t> path);
  static std::shared_ptr<const Bucket> make(Bytes path);

  Bytes path_;
};

using BucketPtr = std::shared_ptr<const Bucket>;

// A bucket from a path: a "/" is appended when the path is not empty and does
// not end in one; the empty path is the root bucket.
BucketPtr MakeBucket(std::span<const std::uint8_t> path);

// A key: a bucket (shared) and a suffix.
class Key {
 public:
  Key(BucketPtr bucket, database::Bytes suffix)
      : bucket_(std::move(bucket)), suffix_(std::move(suffix)) {}

  const BucketPtr& Bucket() const { return bucket_; }
  const database::Bytes& Suffix() const { return suffix_; }
  // A new byte string: the bucket's path followed by the suffix.
  database::Bytes Bytes() const;
  // The key's bytes as lower-case hexadecimal; the form keys take in error
  // texts.
  std::string String() const;

 private:
  BucketPtr bucket_;
  database::Bytes suffix_;
};

// The bytes of a text, for bucket names and key suffixes written as literals.
inline std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace infrastructure::db::database
