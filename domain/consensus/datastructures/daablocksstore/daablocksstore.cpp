/*
 * Keeps two values per block hash, a 64-bit score and a list of hashes, each in its own bucket
 * below the given prefix. Reads and writes are forwarded to one of two StagedStore members, which
 * combine the caller's StagingArea, a cache and the database. The class itself supplies what those
 * need: how a hash becomes a key, and how a value becomes bytes and back. Staged changes reach the
 * database when the area is committed.
 */
#include "domain/consensus/datastructures/daablocksstore/daablocksstore.h"

#include "domain/consensus/database/binaryserialization/binaryserialization.h"
#include "domain/consensus/datastructures/storeutil/staged_store.h"

namespace domain::consensus::datastructures::daablocksstore {

namespace {

using model::DBReader;
using model::DomainHash;
using model::StagingArea;
using util::errors::Result;
namespace bin = database::binaryserialization;

// Persisted names: the layout of every node database. Both values are
// stored raw: the score as 8 bytes little-endian, the added blocks as their
// hashes one after another (an empty list is an empty value).
constexpr std::string_view daaScoreBucketName = "daa-score";
constexpr std::string_view daaAddedBlocksBucketName = "daa-added-blocks";

// The two facts are two stores over one staging area: each has its own
// staged additions and deletions, and Delete removes both.
class daaBlocksStore final : public model::DAABlocksStore {
 public:
  // The key lambdas capture this and look up the bucket member each time a key is built, so the
  // object must stay at one address; New creates it on the heap and hands out a pointer. They must
  // use the members, since the parameters with nearly the same names have been moved from.
  daaBlocksStore(std::shared_ptr<const model::DBBucket> daaScoreBucket,
                 std::shared_ptr<const model::DBBucket> daaAddedBlocksBucket,
                 std::int64_t daaScoreCacheSize, std::int64_t daaAddedBlocksCacheSize,
                 bool preallocate)
      : daaScoreBucket_(std::move(daaScoreBucket)),
        daaAddedBlocksBucket_(std::move(daaAddedBlocksBucket)),
        daaScores_(
            storeutil::StoreCodec<DomainHash, std::uint64_t>{
                [this](const DomainHash& h) { return storeutil::HashAsKey(*daaScoreBucket_, h); },
                [](const std::uint64_t& score) -> Result<std::vector<std::uint8_t>> {
                  // A score of 258 is stored as 02 01 followed by six zero bytes.
                  return bin::SerializeUint64(score);
                },
                bin::DeserializeUint64},
            daaScoreCacheSize, preallocate),
        daaAddedBlocks_(
            storeutil::StoreCodec<DomainHash, std::vector<DomainHash>>{
                [this](const DomainHash& h) {
                  return storeutil::HashAsKey(*daaAddedBlocksBucket_, h);
                },
                [](const std::vector<DomainHash>& blocks) -> Result<std::vector<std::uint8_t>> {
                  // No count is stored; it follows from the length, so three hashes take 96 bytes.
                  return bin::SerializeHashes(blocks);
                },
                bin::DeserializeHashes},
            daaAddedBlocksCacheSize, preallocate) {}

  // The lists are values: a read hands out a copy of its own.
  Result<std::vector<DomainHash>> DAAAddedBlocks(DBReader& dbContext, StagingArea& stagingArea,
                                                 const DomainHash& blockHash) override {
    return daaAddedBlocks_.Get(dbContext, stagingArea, blockHash);
  }

  // Reads the score alone; whether the block has an added-blocks list makes no difference here.
  Result<std::uint64_t> DAAScore(DBReader& dbContext, StagingArea& stagingArea,
                                 const DomainHash& blockHash) override {
    return daaScores_.Get(dbContext, stagingArea, blockHash);
  }

  // Both values go in the same area, so one commit removes them together.
  void Delete(StagingArea& stagingArea, const DomainHash& blockHash) override {
    daaScores_.Delete(stagingArea, blockHash);
    daaAddedBlocks_.Delete(stagingArea, blockHash);
  }

  bool IsStaged(StagingArea& stagingArea) override {
    // One staged value is enough, so a block with just its score staged already makes the area
    // count as staged.
    return daaScores_.IsStaged(stagingArea) || daaAddedBlocks_.IsStaged(stagingArea);
  }

  // Staging the list does not touch the score: a caller that wants both must make both calls.
  void StageBlockDAAAddedBlocks(StagingArea& stagingArea, const DomainHash& blockHash,
                                const std::vector<DomainHash>& addedBlocks) override {
    daaAddedBlocks_.Stage(stagingArea, blockHash, addedBlocks);
  }

  void StageDAAScore(StagingArea& stagingArea, const DomainHash& blockHash,
                     std::uint64_t daaScore) override {
    daaScores_.Stage(stagingArea, blockHash, daaScore);
  }

 private:
  // The buckets stay declared above the stores, whose codecs refer to them: members are destroyed
  // in reverse order, so the buckets outlive the stores.
  std::shared_ptr<const model::DBBucket> daaScoreBucket_;
  std::shared_ptr<const model::DBBucket> daaAddedBlocksBucket_;
  storeutil::StagedStore<DomainHash, std::uint64_t> daaScores_;
  storeutil::StagedStore<DomainHash, std::vector<DomainHash>> daaAddedBlocks_;
};

}  // namespace

// Both buckets are derived from the prefix, so stores under different prefixes keep separate data.
std::unique_ptr<model::DAABlocksStore> New(const model::DBBucket& prefixBucket,
                                           std::int64_t daaScoreCacheSize,
                                           std::int64_t daaAddedBlocksCacheSize, bool preallocate) {
  return std::make_unique<daaBlocksStore>(
      prefixBucket.Bucket(storeutil::NameBytes(daaScoreBucketName)),
      prefixBucket.Bucket(storeutil::NameBytes(daaAddedBlocksBucketName)), daaScoreCacheSize,
      daaAddedBlocksCacheSize, preallocate);
}

}  // namespace domain::consensus::datastructures::daablocksstore
