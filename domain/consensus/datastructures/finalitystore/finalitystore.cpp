/*
 * Maps a block hash to the hash of its finality point, both kept as raw bytes in one bucket. A
 * single StagedStore does the work: staging puts the hash in the caller's area, a commit of that
 * area writes it, and reads take the area and the database context together.
 */
#include "domain/consensus/datastructures/finalitystore/finalitystore.h"

#include "domain/consensus/datastructures/storeutil/hash_codecs.h"

namespace domain::consensus::datastructures::finalitystore {

namespace {

using model::DBReader;
using model::DomainHash;
using model::StagingArea;
using util::errors::Result;

// Persisted name: the layout of every node database.
constexpr std::string_view bucketName = "finality-points";

class finalityStore final : public model::FinalityStore {
 public:
  // The codec is built from the member, because the parameter has been moved from by then. This
  // relies on bucket_ being declared before points_, as members are initialised in declaration
  // order.
  finalityStore(std::shared_ptr<const model::DBBucket> bucket, std::int64_t cacheSize,
                bool preallocate)
      : bucket_(std::move(bucket)),
        points_(storeutil::RawHashCodec(*bucket_), cacheSize, preallocate) {}

  Result<DomainHash> FinalityPoint(DBReader& dbContext, StagingArea& stagingArea,
                                   const DomainHash& blockHash) override {
    return points_.Get(dbContext, stagingArea, blockHash);
  }

  bool IsStaged(StagingArea& stagingArea) override { return points_.IsStaged(stagingArea); }

  // Does not compare with a point already stored or staged; the caller decides whether one may be
  // replaced.
  void StageFinalityPoint(StagingArea& stagingArea, const DomainHash& blockHash,
                          const DomainHash& finalityPointHash) override {
    points_.Stage(stagingArea, blockHash, finalityPointHash);
  }

 private:
  std::shared_ptr<const model::DBBucket> bucket_;
  storeutil::StagedStore<DomainHash, DomainHash> points_;
};

}  // namespace

std::unique_ptr<model::FinalityStore> New(const model::DBBucket& prefixBucket,
                                          std::int64_t cacheSize, bool preallocate) {
  return std::make_unique<finalityStore>(prefixBucket.Bucket(storeutil::NameBytes(bucketName)),
                                         cacheSize, preallocate);
}

}  // namespace domain::consensus::datastructures::finalitystore
