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
  utxoDiffStore(std::shared_ptr<const model::DBBucket> utxoDiffBucket,
                std::shared_ptr<const model::DBBucket> utxoDiffChildBucket, std::int64_t cacheSize,
                bool preallocate)
      : utxoDiffBucket_(std::move(utxoDiffBucket)),
        utxoDiffChildBucket_(std::move(utxoDiffChildBucket)),
        diffs_(
            storeutil::StoreCodec<DomainHash, UTXODiffPtr>{
                [this](const DomainHash& h) { return storeutil::HashAsKey(*utxoDiffBucket_, h); },
                [](const UTXODiffPtr& diff) -> Result<std::vector<std::uint8_t>> {
                  QEL_ASSIGN_OR_RETURN(auto message, ser::UTXODiffToDBUTXODiff(*diff));
                  return storeutil::EncodeMessage(message);
                },
                [](std::span<const std::uint8_t> bytes) -> Result<UTXODiffPtr> {
                  QEL_ASSIGN_OR_RETURN(auto message, storeutil::DecodeMessage<ser::pb::DbUtxoDiff>(
                                                         bytes, "UTXO diff"));
                  return ser::DBUTXODiffToUTXODiff(message);
                }},
            cacheSize, preallocate),
        children_(storeutil::StoreCodec<DomainHash, DomainHash>{
                      [this](const DomainHash& h) {
                        return storeutil::HashAsKey(*utxoDiffChildBucket_, h);
                      },
                      [](const DomainHash& child) -> Result<std::vector<std::uint8_t>> {
                        return storeutil::EncodeMessage(ser::DomainHashToDbHash(child));
                      },
                      [](std::span<const std::uint8_t> bytes) -> Result<DomainHash> {
                        QEL_ASSIGN_OR_RETURN(
                            auto message, storeutil::DecodeMessage<ser::pb::DbHash>(bytes, "hash"));
                        return ser::DbHashToDomainHash(message);
                      }},
                  cacheSize, preallocate) {}

  void Delete(StagingArea& stagingArea, const DomainHash& blockHash) override {
    diffs_.Delete(stagingArea, blockHash);
    children_.Delete(stagingArea, blockHash);
  }

  Result<bool> HasUTXODiffChild(DBReader& dbContext, StagingArea& stagingArea,
                                const DomainHash& blockHash) override {
    return children_.Has(dbContext, stagingArea, blockHash);
  }

  bool IsStaged(StagingArea& stagingArea) override {
    return diffs_.IsStaged(stagingArea) || children_.IsStaged(stagingArea);
  }

  void Stage(StagingArea& stagingArea, const DomainHash& blockHash, UTXODiffPtr utxoDiff,
             const std::optional<DomainHash>& utxoDiffChild) override {
    diffs_.Stage(stagingArea, blockHash, std::move(utxoDiff));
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
