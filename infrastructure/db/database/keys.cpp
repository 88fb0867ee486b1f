/*
 * Builds buckets and the keys that share them. MakeBucket and SubBucket both go through make,
 * which ends each non-empty path in a separator, so a key's bytes are plain concatenation.
 */
#include "infrastructure/db/database/keys.h"

#include "util/hex/hex.h"

namespace infrastructure::db::database {

namespace {

Bytes withSeparator(Bytes path) {
  // The root must stay empty: back() on an empty vector is undefined, and a lone "/" would prefix
  // its keys.
  if (!path.empty() && path.back() != bucketSeparator) {
    path.push_back(bucketSeparator);
  }
  return path;
}

}  // namespace

BucketPtr Bucket::make(Bytes path) {
  return std::make_shared<const Bucket>(token{}, withSeparator(std::move(path)));
}

BucketPtr MakeBucket(std::span<const std::uint8_t> path) {
  return Bucket::make(Bytes(path.begin(), path.end()));
}

BucketPtr Bucket::SubBucket(std::span<const std::uint8_t> bucketBytes) const {
  Bytes path = path_;
  path.insert(path.end(), bucketBytes.begin(), bucketBytes.end());
  return make(std::move(path));
}

Key Bucket::Key(std::span<const std::uint8_t> suffix) const {
  // shared_from_this needs a bucket already owned by a shared_ptr, which make ensures.
  return database::Key(shared_from_this(), Bytes(suffix.begin(), suffix.end()));
}

Bytes Key::Bytes() const {
  database::Bytes out;
  out.reserve(bucket_->Path().size() + suffix_.size());
  out.insert(out.end(), bucket_->Path().begin(), bucket_->Path().end());
  out.insert(out.end(), suffix_.begin(), suffix_.end());
  return out;
}

std::string Key::String() const { return util::hex::Encode(Bytes()); }

}  // namespace infrastructure::db::database
