/*
 * Keeps one hash, the merge depth root, for each block hash, in a bucket of its own. New opens the
 * bucket and hands it to the store; the calls then go straight to a staged map whose codec stores
 * the root as raw bytes. Reads take a staging area just as writes do, and there is no call to
 * delete an entry.
 */
#include "domain/consensus/datastructures/mergedepthrootstore/mergedepthrootstore.h"

#include "domain/consensus/datastructures/storeutil/hash_codecs.h"

namespace domain::consensus::datastructures::mergedepthrootstore {

namespace {

using model::DBReader;
using model::DomainHash;
using model::StagingArea;
using util::errors::Result;

// Persisted name: the layout of every node database.
constexpr std::string_view bucketName = "merge-depth-roots";

class mergeDepthRootStore final : public model::MergeDepthRootStore {
 public:
  // `bucket` is moved from first, so the codec is built from bucket_, which must stay declared
  // ahead of roots_.
  mergeDepthRootStore(std::shared_ptr<const model::DBBucket> bucket, std::int64_t cacheSize,
                      bool preallocate)
      : bucket_(std::move(bucket)),
        roots_(storeutil::RawHashCodec(*bucket_), cacheSize, preallocate) {}

  bool IsStaged(StagingArea& stagingArea) override { return roots_.IsStaged(stagingArea); }

  Result<DomainHash> MergeDepthRoot(DBReader& dbContext, StagingArea& stagingArea,
                                    const DomainHash& blockHash) override {
    return roots_.Get(dbContext, stagingArea, blockHash);
  }

  void StageMergeDepthRoot(StagingArea& stagingArea, const DomainHash& blockHash,
                           const DomainHash& root) override {
    roots_.Stage(stagingArea, blockHash, root);
  }

 private:
  std::shared_ptr<const model::DBBucket> bucket_;
  storeutil::StagedStore<DomainHash, DomainHash> roots_;
};

}  // namespace

std::unique_ptr<model::MergeDepthRootStore> New(const model::DBBucket& prefixBucket,
                                                std::int64_t cacheSize, bool preallocate) {
  return std::make_unique<mergeDepthRootStore>(
      prefixBucket.Bucket(storeutil::NameBytes(bucketName)), cacheSize, preallocate);
}

}  // namespace domain::consensus::datastructures::mergedepthrootstore
