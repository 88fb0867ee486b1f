/*
 * Keeps block headers by hash on top of a generic staged store, together with a persisted count of
 * them. The count is loaded once in New, before the store exists, and is afterwards changed
 * through a callback that the staged store calls with a transaction and a delta. Count combines
 * that number with the delta of what is staged, so a staging area sees its own changes. Other
 * reads use the reader passed by the caller.
 */
#include "domain/consensus/datastructures/blockheaderstore/blockheaderstore.h"

#include "domain/consensus/database/serialization/block.h"
#include "domain/consensus/datastructures/storeutil/staged_store.h"
#include "domain/consensus/datastructures/storeutil/stored_count.h"

namespace domain::consensus::datastructures::blockheaderstore {

namespace {

using model::BlockHeaderPtr;
using model::DBReader;
using model::DomainHash;
using model::StagingArea;
using util::errors::Result;
namespace ser = database::serialization;

// Persisted names: the layout of every node database.
constexpr std::string_view bucketName = "block-headers";
// This key lies directly in the prefix bucket, beside the header bucket and not inside it, so it
// cannot be mistaken for a header's key.
constexpr std::string_view countKeyName = "block-headers-count";

using StagedHeaders = storeutil::StagedStore<DomainHash, BlockHeaderPtr>;
using HeaderCount = storeutil::StoredCount<ser::pb::DbBlockHeaderCount>;

// Headers are immutable: staged, cached and returned values are shared.
class blockHeaderStore final : public model::BlockHeaderStore {
 public:
  blockHeaderStore(std::shared_ptr<DBReader> dbContext,
                   std::shared_ptr<const model::DBBucket> bucket,
                   std::unique_ptr<HeaderCount> count, std::int64_t cacheSize, bool preallocate)
      : dbContext_(std::move(dbContext)),
        bucket_(std::move(bucket)),
        count_(std::move(count)),
        headers_(storeutil::MessageCodec<ser::pb::DbBlockHeader, BlockHeaderPtr>(
                     bucket_, "header",
                     [](const BlockHeaderPtr& header) {
                       return ser::DomainBlockHeaderToDbBlockHeader(*header);
                     },
                     ser::DbBlockHeaderToDomainBlockHeader),
                 cacheSize, preallocate, [this](model::DBTransaction& dbTx, std::int64_t delta) {
                   // Uses the transaction it is handed instead of opening one, so the count is
                   // written as part of that transaction. The lambda holds `this`, so the store
                   // must stay at one address; New creates it on the heap and hands out only a
                   // pointer.
                   return count_->Commit(dbTx, delta);
                 }) {}

  Result<BlockHeaderPtr> BlockHeader(DBReader& dbContext, StagingArea& stagingArea,
                                     const DomainHash& blockHash) override {
    return headers_.Get(dbContext, stagingArea, blockHash);
  }

  // The result follows the order of the hashes, and a repeated hash gives its header again. The
  // first failed lookup ends the call and drops the headers already gathered; an empty list gives
  // an empty result.
  Result<std::vector<BlockHeaderPtr>> BlockHeaders(
      DBReader& dbContext, StagingArea& stagingArea,
      const std::vector<DomainHash>& blockHashes) override {
    std::vector<BlockHeaderPtr> out;
    out.reserve(blockHashes.size());
    for (const auto& hash : blockHashes) {
      QEL_ASSIGN_OR_RETURN(auto header, headers_.Get(dbContext, stagingArea, hash));
      out.push_back(std::move(header));
    }
    return out;
  }

  Result<std::uint64_t> Count(StagingArea& stagingArea) override {
    // The delta needs a database reader and this signature has none, which is why the store keeps
    // dbContext_.
    QEL_ASSIGN_OR_RETURN(auto delta, headers_.StagedCountDelta(*dbContext_, stagingArea));
    return count_->With(delta);
  }

  void Delete(StagingArea& stagingArea, const DomainHash& blockHash) override {
    headers_.Delete(stagingArea, blockHash);
  }

  Result<bool> HasBlockHeader(DBReader& dbContext, StagingArea& stagingArea,
                              const DomainHash& blockHash) override {
    return headers_.Has(dbContext, stagingArea, blockHash);
  }

  bool IsStaged(StagingArea& stagingArea) override { return headers_.IsStaged(stagingArea); }

  void Stage(StagingArea& stagingArea, const DomainHash& blockHash,
             BlockHeaderPtr header) override {
    headers_.Stage(stagingArea, blockHash, std::move(header));
  }

 private:
  std::shared_ptr<DBReader> dbContext_;
  std::shared_ptr<const model::DBBucket> bucket_;
  // Declared before headers_, whose callback uses it: members are destroyed in reverse order, so
  // the count outlives the staged store.
  std::unique_ptr<HeaderCount> count_;
  StagedHeaders headers_;
};

}  // namespace

Result<std::unique_ptr<model::BlockHeaderStore>> New(std::shared_ptr<DBReader> dbContext,
                                                     const model::DBBucket& prefixBucket,
                                                     std::int64_t cacheSize, bool preallocate) {
  auto bucket = prefixBucket.Bucket(storeutil::NameBytes(bucketName));
  // Has to run before dbContext is moved into the store below, as it reads through that pointer.
  // If it fails, no store is created.
  QEL_ASSIGN_OR_RETURN(
      auto count,
      HeaderCount::Load(*dbContext, prefixBucket.Key(storeutil::NameBytes(countKeyName))));
  return std::unique_ptr<model::BlockHeaderStore>(std::make_unique<blockHeaderStore>(
      std::move(dbContext), std::move(bucket), std::move(count), cacheSize, preallocate));
}

}  // namespace domain::consensus::datastructures::blockheaderstore
