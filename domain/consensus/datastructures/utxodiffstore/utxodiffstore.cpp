/*
 * Keeps two facts per block hash, its UTXO diff and optionally the hash of its diff child, in two
 * staged stores with a bucket each. Writes and deletions go to the caller's staging area, while
 * lookups take both that area and a database reader. Staging a block may touch one store or both,
 * deleting touches both, and each lookup asks just the store that holds its fact.
 */
#include "domain/consensus/datastructures/utxodiffstore/utxodiffstore.h"

#include "domain/consensus/database/serialization/utxo.h"
#include "domain/consensus/datastructures/storeutil/staged_store.h"

namespace domain::consensus::datastructures::utxodiffstore {

namespace {

using model::DBReader;
using model::DomainHash;
using model::StagingArea;
using model::UTXODiffPtr;
using util::errors::Result;
namespace ser = database::serialization;

// Persisted names: the layout of every node database.
constexpr std::string_view utxoDiffBucketName = "utxo-diffs";
constexpr std::string_view utxoDiffChildBucketName = "utxo-diff-children";

// The diff and the child are two stores over one staging area. Delete
// removes both facts, whatever was staged for either before it: the last
// operation on a block wins.
class utxoDiffStore final : public model::UTXODiffStore {
 public:
  // The diff codec's lambda dereferences the pointer it is given, so a null diff must not reach
  // the store.
  utxoDiffStore(std::shared_ptr<const model::DBBucket> utxoDiffBucket,
                std::shared_ptr<const model::DBBucket> utxoDiffChildBucket, std::int64_t cacheSize,
                bool preallocate)
      : utxoDiffBucket_(std::move(utxoDiffBucket)),
        utxoDiffChildBucket_(std::move(utxoDiffChildBucket)),
        diffs_(storeutil::MessageCodec<ser::pb::DbUtxoDiff, UTXODiffPtr>(
                   utxoDiffBucket_, "UTXO diff",
                   [](const UTXODiffPtr& diff) { return ser::UTXODiffToDBUTXODiff(*diff); },
                   ser::DBUTXODiffToUTXODiff),
               cacheSize, preallocate),
        children_(
            storeutil::MessageCodec<ser::pb::DbHash, DomainHash>(
                utxoDiffChildBucket_, "hash", ser::DomainHashToDbHash, ser::DbHashToDomainHash),
            cacheSize, preallocate) {}

  void Delete(StagingArea& stagingArea, const DomainHash& blockHash) override {
    diffs_.Delete(stagingArea, blockHash);
    children_.Delete(stagingArea, blockHash);
  }

  Result<bool> HasUTXODiffChild(DBReader& dbContext, StagingArea& stagingArea,
                                const DomainHash& blockHash) override {
    return children_.Has(dbContext, stagingArea, blockHash);
  }

  // One staged fact is enough: an area where only diffs were staged already counts.
  bool IsStaged(StagingArea& stagingArea) override {
    return diffs_.IsStaged(stagingArea) || children_.IsStaged(stagingArea);
  }

  void Stage(StagingArea& stagingArea, const DomainHash& blockHash, UTXODiffPtr utxoDiff,
             const std::optional<DomainHash>& utxoDiffChild) override {
    diffs_.Stage(stagingArea, blockHash, std::move(utxoDiff));
    // Without a child the child store is left alone, not cleared. Staging a block with diff A and
    // child C, then again with diff B and no child, leaves B beside C; dropping C takes a Delete
    // first.
    if (utxoDiffChild) children_.Stage(stagingArea, blockHash, *utxoDiffChild);
  }

  Result<UTXODiffPtr> UTXODiff(DBReader& dbContext, StagingArea& stagingArea,
                               const DomainHash& blockHash) override {
    return diffs_.Get(dbContext, stagingArea, blockHash);
  }

  Result<DomainHash> UTXODiffChild(DBReader& dbContext, StagingArea& stagingArea,
                                   const DomainHash& blockHash) override {
    return children_.Get(dbContext, stagingArea, blockHash);
  }

 private:
  // The buckets must stay declared above the two stores. Members are initialised in declaration
  // order, and the codecs are built from these fields after the constructor's arguments were moved
  // into them; declared later, they would not yet be initialised when read.
  std::shared_ptr<const model::DBBucket> utxoDiffBucket_;
  std::shared_ptr<const model::DBBucket> utxoDiffChildBucket_;
  storeutil::StagedStore<DomainHash, UTXODiffPtr> diffs_;
  storeutil::StagedStore<DomainHash, DomainHash> children_;
};

}  // namespace

std::unique_ptr<model::UTXODiffStore> New(const model::DBBucket& prefixBucket,
                                          std::int64_t cacheSize, bool preallocate) {
  return std::make_unique<utxoDiffStore>(
      prefixBucket.Bucket(storeutil::NameBytes(utxoDiffBucketName)),
      prefixBucket.Bucket(storeutil::NameBytes(utxoDiffChildBucketName)), cacheSize, preallocate);
}

}  // namespace domain::consensus::datastructures::utxodiffstore
