/*
 * Stores GHOSTDAG data per block in two separate name spaces, one for the block's own data and one
 * for trusted data. Callers choose with a flag, which travels inside the in-memory key through a
 * single StagedStore and selects the bucket when the database key is built. Values are shared
 * pointers that are encoded as messages when written and decoded when read from the database.
 */
#include "domain/consensus/datastructures/ghostdagdatastore/ghostdagdatastore.h"

#include "domain/consensus/database/serialization/ghostdag.h"
#include "domain/consensus/datastructures/storeutil/staged_store.h"

namespace domain::consensus::datastructures::ghostdagdatastore {

namespace {

using model::BlockGHOSTDAGDataPtr;
using model::DBReader;
using model::DomainHash;
using model::StagingArea;
using util::errors::Result;
namespace ser = database::serialization;

// Persisted names: the layout of every node database.
constexpr std::string_view ghostdagDataBucketName = "block-ghostdag-data";
constexpr std::string_view trustedDataBucketName = "block-with-trusted-data-ghostdag-data";

// One entry of either name space: the flag is part of the key, so the same
// block's own and trusted data are independent in the staged data and in the
// cache alike.
struct key {
  DomainHash hash;
  bool isTrustedData = false;
  friend bool operator==(const key&, const key&) = default;
};

// The flag flips the lowest bit, so the two keys of one block get different hash values and do not
// collide with each other.
struct keyHash {
  size_t operator()(const key& k) const noexcept {
    return std::hash<DomainHash>()(k.hash) ^ (k.isTrustedData ? 1u : 0u);
  }
};

key newKey(const DomainHash& hash, bool isTrustedData) { return key{hash, isTrustedData}; }

// The data is immutable: the object staged is the one read back, written and
// cached.
class ghostdagDataStore final : public model::GHOSTDAGDataStore {
 public:
  // Both name spaces share one cache, so cacheSize limits them together and heavy use of one can
  // push out entries of the other.
  ghostdagDataStore(std::shared_ptr<const model::DBBucket> ghostdagDataBucket,
                    std::shared_ptr<const model::DBBucket> trustedDataBucket,
                    std::int64_t cacheSize, bool preallocate)
      : ghostdagDataBucket_(std::move(ghostdagDataBucket)),
        trustedDataBucket_(std::move(trustedDataBucket)),
        data_(storeutil::StoreCodec<key, BlockGHOSTDAGDataPtr>{
                  [this](const key& k) { return serializeKey(k); },
                  [](const BlockGHOSTDAGDataPtr& data) -> Result<std::vector<std::uint8_t>> {
                    // The pointer is dereferenced here without a check, so a staged value must not
                    // be null.
                    return storeutil::EncodeMessage(
                        ser::BlockGHOSTDAGDataToDBBlockGHOSTDAGData(*data));
                  },
                  [](std::span<const std::uint8_t> bytes) -> Result<BlockGHOSTDAGDataPtr> {
                    // A decoding failure is returned from the read at once, before the message is
                    // converted.
                    QEL_ASSIGN_OR_RETURN(auto message,
                                         storeutil::DecodeMessage<ser::pb::DbBlockGhostdagData>(
                                             bytes, "GHOSTDAG data"));
                    return ser::DBBlockGHOSTDAGDataToBlockGHOSTDAGData(message);
                  }},
              cacheSize, preallocate) {}

  // There is no fallback between the name spaces: asking for trusted data does not return the
  // block's own data, nor the other way round.
  Result<BlockGHOSTDAGDataPtr> Get(DBReader& dbContext, StagingArea& stagingArea,
                                   const DomainHash& blockHash, bool isTrustedData) override {
    return data_.Get(dbContext, stagingArea, newKey(blockHash, isTrustedData));
  }

  // Asks about additions alone, which is enough because this class offers no way to stage a
  // deletion.
  bool IsStaged(StagingArea& stagingArea) override { return data_.HasStagedAdditions(stagingArea); }

  void Stage(StagingArea& stagingArea, const DomainHash& blockHash,
             BlockGHOSTDAGDataPtr blockGHOSTDAGData, bool isTrustedData) override {
    // The pointer is moved on, not the data copied, so the caller must not change the object
    // through another pointer after staging.
    data_.Stage(stagingArea, newKey(blockHash, isTrustedData), std::move(blockGHOSTDAGData));
  }

  // Clears both name spaces for this area in one call, as they live in the same staged store.
  void UnstageAll(StagingArea& stagingArea) override { data_.UnstageAll(stagingArea); }

 private:
  // On disk the flag shows just in the bucket name; what follows is the block hash in either case.
  std::shared_ptr<const model::DBKey> serializeKey(const key& k) const {
    return storeutil::HashAsKey(k.isTrustedData ? *trustedDataBucket_ : *ghostdagDataBucket_,
                                k.hash);
  }

  // Declared before data_, whose key function reads these buckets through this.
  std::shared_ptr<const model::DBBucket> ghostdagDataBucket_;
  std::shared_ptr<const model::DBBucket> trustedDataBucket_;
  storeutil::StagedStore<key, BlockGHOSTDAGDataPtr, keyHash> data_;
};

}  // namespace

// Changing either bucket name would leave existing data unreachable, as the names are part of the
// stored keys.
std::unique_ptr<model::GHOSTDAGDataStore> New(const model::DBBucket& prefixBucket,
                                              std::int64_t cacheSize, bool preallocate) {
  return std::make_unique<ghostdagDataStore>(
      prefixBucket.Bucket(storeutil::NameBytes(ghostdagDataBucketName)),
      prefixBucket.Bucket(storeutil::NameBytes(trustedDataBucketName)), cacheSize, preallocate);
}

}  // namespace domain::consensus::datastructures::ghostdagdatastore
