#include "domain/consensus/datastructures/reachabilitydatastore/reachabilitydatastore.h"

#include <variant>

#include "domain/consensus/database/database.h"
#include "domain/consensus/database/serialization/ghostdag.h"
#include "domain/consensus/datastructures/storeutil/hash_codecs.h"
#include "domain/consensus/datastructures/storeutil/staged_store.h"

namespace domain::consensus::datastructures::reachabilitydatastore {

namespace {

using model::DBReader;
using model::DomainHash;
using model::ReachabilityDataPtr;
using model::StagingArea;
using util::errors::Result;
namespace ser = database::serialization;

// Persisted names: the layout of every node database.
constexpr std::string_view reachabilityDataBucketName = "reachability-data";
constexpr std::string_view reachabilityReindexRootKeyName = "reachability-reindex-root";

// What a read answers once the store remembers that a block has no record;
// a not-found error to every caller that tests for one.
const util::errors::Error& errNotFound() {
  static const util::errors::Error err =
      database::ErrNotFound().Wrap("reachability data not found");
  return err;
}

// The reindex root is one value: a store of its own under a single key, whose
// one-entry cache holds the latest root read or committed.
using rootKey = std::monostate;

// The reachability manager asks for the records of many blocks that have
// none, so the store remembers absence as well as records.
class reachabilityDataStore final : public model::ReachabilityDataStore {
 public:
  reachabilityDataStore(std::shared_ptr<const model::DBBucket> reachabilityDataBucket,
                        std::shared_ptr<const model::DBKey> reachabilityReindexRootKey,
                        std::int64_t cacheSize, bool preallocate)
      : reachabilityDataBucket_(std::move(reachabilityDataBucket)),
        reachabilityReindexRootKey_(std::move(reachabilityReindexRootKey)),
        reachabilityData_(storeutil::MessageCodec<ser::pb::DbReachabilityData, ReachabilityDataPtr>(
                              reachabilityDataBucket_, "reachability data",
                              [](const ReachabilityDataPtr& data) {
                                return ser::ReachablityDataToDBReachablityData(*data);
                              },
                              ser::DBReachablityDataToReachablityData),
                          cacheSize, preallocate),
        reindexRoot_(
            storeutil::StoreCodec<rootKey, DomainHash>{
                [this](const rootKey&) { return reachabilityReindexRootKey_; },
                storeutil::SerializeDbHash, storeutil::DeserializeDbHash},
            1, false) {
    reachabilityData_.RememberAbsence(errNotFound());
  }

  Result<bool> HasReachabilityData(DBReader& dbContext, StagingArea& stagingArea,
                                   const DomainHash& blockHash) override {
    auto data = ReachabilityData(dbContext, stagingArea, blockHash);
    if (data.has_value()) return true;
    if (database::IsNotFoundError(data.error())) return false;
    return data.error();
  }

  bool IsStaged(StagingArea& stagingArea) override {
    return reachabilityData_.IsStaged(stagingArea) || reindexRoot_.IsStaged(stagingArea);
  }

  Result<ReachabilityDataPtr> ReachabilityData(DBReader& dbContext, StagingArea& stagingArea,
                                               const DomainHash& blockHash) override {
    return reachabilityData_.Get(dbContext, stagingArea, blockHash);
  }

  Result<DomainHash> ReachabilityReindexRoot(DBReader& dbContext,
                                             StagingArea& stagingArea) override {
    return reindexRoot_.Get(dbContext, stagingArea, rootKey{});
  }

  void StageReachabilityData(StagingArea& stagingArea, const DomainHash& blockHash,
                             ReachabilityDataPtr reachabilityData) override {
    // Caught here rather than at the commit, where the caller is long gone.
    QEL_CHECK(reachabilityData->Interval() != nullptr,
              "reachability data without an interval was staged");
    reachabilityData_.Stage(stagingArea, blockHash, std::move(reachabilityData));
  }

  void StageReachabilityReindexRoot(StagingArea& stagingArea,
                                    const DomainHash& reachabilityReindexRoot) override {
    reindexRoot_.Stage(stagingArea, rootKey{}, reachabilityReindexRoot);
  }

 private:
  std::shared_ptr<const model::DBBucket> reachabilityDataBucket_;
  std::shared_ptr<const model::DBKey> reachabilityReindexRootKey_;
  storeutil::StagedStore<DomainHash, ReachabilityDataPtr> reachabilityData_;
  storeutil::StagedStore<rootKey, DomainHash> reindexRoot_;
};

}  // namespace

std::unique_ptr<model::ReachabilityDataStore> New(const model::DBBucket& prefixBucket,
                                                  std::int64_t cacheSize, bool preallocate) {
  return std::make_unique<reachabilityDataStore>(
      prefixBucket.Bucket(storeutil::NameBytes(reachabilityDataBucketName)),
      prefixBucket.Key(storeutil::NameBytes(reachabilityReindexRootKeyName)), cacheSize,
      preallocate);
}

}  // namespace domain::consensus::datastructures::reachabilitydatastore
