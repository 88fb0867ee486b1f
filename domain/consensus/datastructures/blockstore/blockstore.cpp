/*
 * Stores whole blocks by hash and keeps their number in step with them. A block is cloned into the
 * staging area by Stage; at commit the StagedStore writes it and passes the change in number to
 * the count through a callback, within the same transaction. Reads go through the StagedStore with
 * both area and reader, and clone again on the way out. The hash iterator works differently: it
 * runs a cursor over the bucket and so lists stored blocks, not staged ones.
 */
#include "domain/consensus/datastructures/blockstore/blockstore.h"

#include "domain/consensus/database/serialization/block.h"
#include "domain/consensus/datastructures/storeutil/staged_store.h"
#include "domain/consensus/datastructures/storeutil/stored_count.h"
#include "domain/consensus/datastructures/storeutil/walk.h"

namespace domain::consensus::datastructures::blockstore {

namespace {

using model::DBReader;
using model::DomainBlock;
using model::DomainHash;
using model::StagingArea;
using util::errors::Result;
namespace ser = database::serialization;

// Persisted names: the layout of every node database.
constexpr std::string_view bucketName = "blocks";
// Made from the prefix bucket and not from the "blocks" bucket, so a cursor over the blocks does
// not meet the count as if it were a hash.
constexpr std::string_view countKeyName = "blocks-count";

// A read error that ends the cursor's walk is one more entry, whose Get gives
// the error (and Close gives it again): a walk over the hashes never takes a
// damaged bucket for a shorter one.
class allBlockHashesIterator final : public model::BlockIterator {
 public:
  explicit allBlockHashesIterator(std::unique_ptr<model::DBCursor> cursor)
      : cursor_(std::move(cursor)) {}

  bool First() override {
    QEL_CHECK(!isClosed_, "Tried using a closed AllBlockHashesIterator");
    // Using a closed iterator here is a fatal check, since a bool cannot carry an error; Get and
    // Close return one instead.
    if (readError_) return false;
    return moved(cursor_->First());
  }
  bool Next() override {
    QEL_CHECK(!isClosed_, "Tried using a closed AllBlockHashesIterator");
    // The error entry is the last one. With two readable hashes and then damage, First and Next
    // give true, true, true, and the third Get returns the error; the following Next stops here
    // without touching the cursor.
    if (readError_) return false;
    return moved(cursor_->Next());
  }
  Result<DomainHash> Get() override {
    if (isClosed_) return util::errors::Error::New("Tried using a closed AllBlockHashesIterator");
    // Tested before the cursor is asked for its key, because after a failed move the cursor stands
    // on no entry.
    if (readError_) return *readError_;
    QEL_ASSIGN_OR_RETURN(auto key, cursor_->Key());
    // The suffix is the part of the key after the bucket path, so "blocks/<hash>" yields just the
    // hash bytes.
    return model::externalapi::NewDomainHashFromByteSlice(key->Suffix());
  }
  Result<void> Close() override {
    if (isClosed_) return util::errors::Error::New("Tried using a closed AllBlockHashesIterator");
    // Set before the cursor is closed, so the iterator counts as closed even when that close
    // returns an error, and a second call cannot close the cursor twice.
    isClosed_ = true;
    return cursor_->Close();
  }

 private:
  // Turns the cursor's bool into the iterator's. False from the cursor means either the end or a
  // failed read, so the cursor is asked which: no error gives false, an error is kept for Get and
  // gives true.
  bool moved(bool onEntry) {
    if (onEntry) return true;
    readError_ = storeutil::ReadErrorAfterWalk(*cursor_);
    return readError_.has_value();
  }

  std::unique_ptr<model::DBCursor> cursor_;
  std::optional<util::errors::Error> readError_;
  bool isClosed_ = false;
};

using StagedBlocks = storeutil::StagedStore<DomainHash, std::shared_ptr<const DomainBlock>>;
using BlockCount = storeutil::StoredCount<ser::pb::DbBlockCount>;

// Blocks are mutable records: the store keeps a clone of every staged block
// and hands out a clone on every read, so no caller shares one with it.
class blockStore final : public model::BlockStore {
 public:
  // The callback given to blocks_ captures this and uses count_, so the store must stay at one
  // address for its whole life, which New ensures by building it on the heap.
  blockStore(std::shared_ptr<DBReader> dbContext, std::shared_ptr<const model::DBBucket> bucket,
             std::unique_ptr<BlockCount> count, std::int64_t cacheSize, bool preallocate)
      : dbContext_(std::move(dbContext)),
        bucket_(std::move(bucket)),
        count_(std::move(count)),
        blocks_(storeutil::MessageCodec<ser::pb::DbBlock, std::shared_ptr<const DomainBlock>>(
                    bucket_, "block",
                    [](const std::shared_ptr<const DomainBlock>& b) {
                      return ser::DomainBlockToDbBlock(*b);
                    },
                    ser::DbBlockToDomainBlock),
                cacheSize, preallocate, [this](model::DBTransaction& dbTx, std::int64_t delta) {
                  // Uses the transaction that carries the blocks, so the number and the blocks are
                  // written together or not at all.
                  return count_->Commit(dbTx, delta);
                }) {}

  Result<std::unique_ptr<model::BlockIterator>> AllBlockHashesIterator(
      DBReader& dbContext) override {
    QEL_ASSIGN_OR_RETURN(auto cursor, dbContext.Cursor(*bucket_));
    return std::unique_ptr<model::BlockIterator>(
        std::make_unique<allBlockHashesIterator>(std::move(cursor)));
  }

  Result<std::shared_ptr<DomainBlock>> Block(DBReader& dbContext, StagingArea& stagingArea,
                                             const DomainHash& blockHash) override {
    QEL_ASSIGN_OR_RETURN(auto block, blocks_.Get(dbContext, stagingArea, blockHash));
    return std::make_shared<DomainBlock>(block->Clone());
  }

  Result<std::vector<std::shared_ptr<DomainBlock>>> Blocks(
      DBReader& dbContext, StagingArea& stagingArea,
      const std::vector<DomainHash>& blockHashes) override {
    std::vector<std::shared_ptr<DomainBlock>> out;
    out.reserve(blockHashes.size());
    for (const auto& hash : blockHashes) {
      // The first hash that cannot be read ends the call with its error, and the blocks gathered
      // so far are dropped. On success the result follows the order of the request, and a hash
      // given twice yields two separate clones.
      QEL_ASSIGN_OR_RETURN(auto block, Block(dbContext, stagingArea, hash));
      out.push_back(std::move(block));
    }
    return out;
  }

  Result<std::uint64_t> Count(StagingArea& stagingArea) override {
    // Working out the area's change needs a database reader, and Count is given none, so the one
    // kept since construction is used.
    QEL_ASSIGN_OR_RETURN(auto delta, blocks_.StagedCountDelta(*dbContext_, stagingArea));
    return count_->With(delta);
  }

  void Delete(StagingArea& stagingArea, const DomainHash& blockHash) override {
    blocks_.Delete(stagingArea, blockHash);
  }

  Result<bool> HasBlock(DBReader& dbContext, StagingArea& stagingArea,
                        const DomainHash& blockHash) override {
    return blocks_.Has(dbContext, stagingArea, blockHash);
  }

  bool IsStaged(StagingArea& stagingArea) override { return blocks_.IsStaged(stagingArea); }

  void Stage(StagingArea& stagingArea, const DomainHash& blockHash,
             const DomainBlock& block) override {
    blocks_.Stage(stagingArea, blockHash, std::make_shared<const DomainBlock>(block.Clone()));
  }

 private:
  std::shared_ptr<DBReader> dbContext_;
  std::shared_ptr<const model::DBBucket> bucket_;
  std::unique_ptr<BlockCount> count_;
  StagedBlocks blocks_;
};

}  // namespace

Result<std::unique_ptr<model::BlockStore>> New(std::shared_ptr<DBReader> dbContext,
                                               const model::DBBucket& prefixBucket,
                                               std::int64_t cacheSize, bool preallocate) {
  auto bucket = prefixBucket.Bucket(storeutil::NameBytes(bucketName));
  // Loaded while dbContext still holds the reader; the pointer is moved into the store below, so
  // these two steps cannot change places.
  QEL_ASSIGN_OR_RETURN(
      auto count,
      BlockCount::Load(*dbContext, prefixBucket.Key(storeutil::NameBytes(countKeyName))));
  return std::unique_ptr<model::BlockStore>(std::make_unique<blockStore>(
      std::move(dbContext), std::move(bucket), std::move(count), cacheSize, preallocate));
}

}  // namespace domain::consensus::datastructures::blockstore
