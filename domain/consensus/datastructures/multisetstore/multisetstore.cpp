#include "domain/consensus/datastructures/multisetstore/multisetstore.h"

#include "domain/consensus/database/serialization/utxo.h"
#include "domain/consensus/datastructures/storeutil/staged_store.h"

namespace domain::consensus::datastructures::multisetstore {

namespace {

using model::DBReader;
using model::DomainHash;
using model::Multiset;
using model::StagingArea;
using util::errors::Result;
namespace ser = database::serialization;

// Persisted name: the layout of every node database.
constexpr std::string_view bucketName = "multisets";

using MultisetPtr = std::shared_ptr<const Multiset>;

// Multisets change in place: the store keeps a copy of what is staged and
// hands out a copy on every read. The store's own copies are only read
// (serialising one normalises it in place without changing its value).
class multisetStore final : public model::MultisetStore {
 public:
  multisetStore(std::shared_ptr<const model::DBBucket> bucket, std::int64_t cacheSize,
                bool preallocate)
      : bucket_(std::move(bucket)),
        multisets_(
            storeutil::MessageCodec<ser::pb::DbMultiset, MultisetPtr>(
                bucket_, "multiset",
                [](const MultisetPtr& multiset) { return ser::MultisetToDBMultiset(*multiset); },
                ser::DBMultisetToMultiset),
            cacheSize, preallocate) {}

  void Delete(StagingArea& stagingArea, const DomainHash& blockHash) override {
    multisets_.Delete(stagingArea, blockHash);
  }

  Result<std::unique_ptr<Multiset>> Get(DBReader& dbContext, StagingArea& stagingArea,
                                        const DomainHash& blockHash) override {
    QEL_ASSIGN_OR_RETURN(auto multiset, multisets_.Get(dbContext, stagingArea, blockHash));
    return multiset->Clone();
  }

  bool IsStaged(StagingArea& stagingArea) override { return multisets_.IsStaged(stagingArea); }

  void Stage(StagingArea& stagingArea, const DomainHash& blockHash,
             const Multiset& multiset) override {
    multisets_.Stage(stagingArea, blockHash, MultisetPtr(multiset.Clone()));
  }

 private:
  std::shared_ptr<const model::DBBucket> bucket_;
  storeutil::StagedStore<DomainHash, MultisetPtr> multisets_;
};

}  // namespace

std::unique_ptr<model::MultisetStore> New(const model::DBBucket& prefixBucket,
                                          std::int64_t cacheSize, bool preallocate) {
  return std::make_unique<multisetStore>(prefixBucket.Bucket(storeutil::NameBytes(bucketName)),
                                         cacheSize, preallocate);
}

}  // namespace domain::consensus::datastructures::multisetstore
