/*
 * Keeps acceptance data by block hash on top of a generic staged store. The codec given to that
 * store turns records into protobuf messages and back, and the class adds the copying that mutable
 * records need. Writes and deletions go to a staging area, while reads take both a database reader
 * and a staging area. Decoding errors come back through Get.
 */
#include "domain/consensus/datastructures/acceptancedatastore/acceptancedatastore.h"

#include "domain/consensus/database/serialization/utxo.h"
#include "domain/consensus/datastructures/storeutil/staged_store.h"

namespace domain::consensus::datastructures::acceptancedatastore {

namespace {

using model::AcceptanceData;
using model::DBReader;
using model::DomainHash;
using model::StagingArea;
using util::errors::Result;
namespace ser = database::serialization;

// Persisted name: the layout of every node database.
constexpr std::string_view bucketName = "acceptance-data";

using AcceptanceDataPtr = std::shared_ptr<const AcceptanceData>;

// Acceptance data is a tree of mutable records: the store keeps a deep copy
// of what is staged and hands out a deep copy on every read.
class acceptanceDataStore final : public model::AcceptanceDataStore {
 public:
  acceptanceDataStore(std::shared_ptr<const model::DBBucket> bucket, std::int64_t cacheSize,
                      bool preallocate)
      : bucket_(std::move(bucket)),
        data_(storeutil::MessageCodec<ser::pb::DbAcceptanceData, AcceptanceDataPtr>(
                  bucket_, "acceptance data",
                  [](const AcceptanceDataPtr& data) {
                    // Follows the pointer without a test; Stage below always wraps its copy in a
                    // fresh one.
                    return ser::DomainAcceptanceDataToDbAcceptanceData(*data);
                  },
                  [](const ser::pb::DbAcceptanceData& message) -> Result<AcceptanceDataPtr> {
                    QEL_ASSIGN_OR_RETURN(auto data,
                                         ser::DbAcceptanceDataToDomainAcceptanceData(message));
                    return std::make_shared<const AcceptanceData>(std::move(data));
                  }),
              cacheSize, preallocate) {}

  void Delete(StagingArea& stagingArea, const DomainHash& blockHash) override {
    data_.Delete(stagingArea, blockHash);
  }

  Result<AcceptanceData> Get(DBReader& dbContext, StagingArea& stagingArea,
                             const DomainHash& blockHash) override {
    QEL_ASSIGN_OR_RETURN(auto data, data_.Get(dbContext, stagingArea, blockHash));
    // The const in the stored pointer protects the list, not the records its elements point to.
    // Copying just the list would let a caller change the store's own records.
    return model::externalapi::CloneAcceptanceData(*data);
  }

  bool IsStaged(StagingArea& stagingArea) override { return data_.IsStaged(stagingArea); }

  void Stage(StagingArea& stagingArea, const DomainHash& blockHash,
             const AcceptanceData& acceptanceData) override {
    // Cloned at the time of the call, so later changes to the caller's data do not reach the
    // staged value.
    data_.Stage(stagingArea, blockHash,
                std::make_shared<const AcceptanceData>(
                    model::externalapi::CloneAcceptanceData(acceptanceData)));
  }

 private:
  // Must stay declared before data_: members are initialised in declaration order, and the codec
  // inside data_ is built from this pointer.
  std::shared_ptr<const model::DBBucket> bucket_;
  storeutil::StagedStore<DomainHash, AcceptanceDataPtr> data_;
};

}  // namespace

std::unique_ptr<model::AcceptanceDataStore> New(const model::DBBucket& prefixBucket,
                                                std::int64_t cacheSize, bool preallocate) {
  return std::make_unique<acceptanceDataStore>(
      prefixBucket.Bucket(storeutil::NameBytes(bucketName)), cacheSize, preallocate);
}

}  // namespace domain::consensus::datastructures::acceptancedatastore
