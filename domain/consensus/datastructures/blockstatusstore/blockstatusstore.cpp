/*
 * Keeps one status per block hash by passing every call to a single StagedStore, which is set up
 * with a bucket, a codec between BlockStatus and its stored message, and the cache settings. Stage
 * touches only the staging area, while reads take the area and a database reader together, so a
 * status staged there can be found before it is committed. The class offers no way to delete a
 * status or count them.
 */
#include "domain/consensus/datastructures/blockstatusstore/blockstatusstore.h"

#include "domain/consensus/database/serialization/block.h"
#include "domain/consensus/datastructures/storeutil/staged_store.h"

namespace domain::consensus::datastructures::blockstatusstore {

namespace {

using model::BlockStatus;
using model::DBReader;
using model::DomainHash;
using model::StagingArea;
using util::errors::Result;
namespace ser = database::serialization;

// Persisted name: the layout of every node database.
constexpr std::string_view bucketName = "block-statuses";

class blockStatusStore final : public model::BlockStatusStore {
 public:
  blockStatusStore(std::shared_ptr<const model::DBBucket> bucket, std::int64_t cacheSize,
                   bool preallocate)
      : bucket_(std::move(bucket)),
        statuses_(storeutil::MessageCodec<ser::pb::DbBlockStatus, BlockStatus>(
                      bucket_, "block status", ser::DomainBlockStatusToDbBlockStatus,
                      ser::DbBlockStatusToDomainBlockStatus),
                  cacheSize, preallocate) {}

  Result<bool> Exists(DBReader& dbContext, StagingArea& stagingArea,
                      const DomainHash& blockHash) override {
    return statuses_.Has(dbContext, stagingArea, blockHash);
  }

  Result<BlockStatus> Get(DBReader& dbContext, StagingArea& stagingArea,
                          const DomainHash& blockHash) override {
    return statuses_.Get(dbContext, stagingArea, blockHash);
  }

  // Staged additions are the whole answer here, because Stage is the one method that changes an
  // area and it only adds.
  bool IsStaged(StagingArea& stagingArea) override {
    return statuses_.HasStagedAdditions(stagingArea);
  }

  void Stage(StagingArea& stagingArea, const DomainHash& blockHash,
             BlockStatus blockStatus) override {
    statuses_.Stage(stagingArea, blockHash, blockStatus);
  }

 private:
  // Must stay declared before statuses_: members are built in this order, and the codec handed to
  // statuses_ is built from bucket_.
  std::shared_ptr<const model::DBBucket> bucket_;
  storeutil::StagedStore<DomainHash, BlockStatus> statuses_;
};

}  // namespace

std::unique_ptr<model::BlockStatusStore> New(const model::DBBucket& prefixBucket,
                                             std::int64_t cacheSize, bool preallocate) {
  // Nothing is loaded here, in contrast to the block store with its count, so a plain pointer is
  // returned and not a Result.
  return std::make_unique<blockStatusStore>(prefixBucket.Bucket(storeutil::NameBytes(bucketName)),
                                            cacheSize, preallocate);
}

}  // namespace domain::consensus::datastructures::blockstatusstore
