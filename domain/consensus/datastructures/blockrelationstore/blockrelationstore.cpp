/*
 * Keeps the relations of each block by its hash on top of a generic staged store. Staging puts a
 * clone in the staging area, and reads take a database reader along with that area. The conversion
 * functions of the serialization layer serve directly as the codec, since they already work on the
 * stored type. There is no deletion here, but everything staged can be dropped in one call.
 */
#include "domain/consensus/datastructures/blockrelationstore/blockrelationstore.h"

#include "domain/consensus/database/serialization/ghostdag.h"
#include "domain/consensus/datastructures/storeutil/staged_store.h"

namespace domain::consensus::datastructures::blockrelationstore {

namespace {

using model::BlockRelations;
using model::DBReader;
using model::DomainHash;
using model::StagingArea;
using util::errors::Result;
namespace ser = database::serialization;

// Persisted name: the layout of every node database.
constexpr std::string_view bucketName = "block-relations";

// Relations are plain values: staging and every read copy both lists, so no
// caller shares list storage with the store.
class blockRelationStore final : public model::BlockRelationStore {
 public:
  blockRelationStore(std::shared_ptr<const model::DBBucket> bucket, std::int64_t cacheSize,
                     bool preallocate)
      : bucket_(std::move(bucket)),
        relations_(storeutil::MessageCodec<ser::pb::DbBlockRelations, BlockRelations>(
                       bucket_, "block relations", ser::DomainBlockRelationsToDbBlockRelations,
                       ser::DbBlockRelationsToDomainBlockRelations),
                   cacheSize, preallocate) {}

  Result<BlockRelations> BlockRelation(DBReader& dbContext, StagingArea& stagingArea,
                                       const DomainHash& blockHash) override {
    // Returns the relations by value, so the caller may edit its lists and stage the result again.
    return relations_.Get(dbContext, stagingArea, blockHash);
  }

  Result<bool> Has(DBReader& dbContext, StagingArea& stagingArea,
                   const DomainHash& blockHash) override {
    return relations_.Has(dbContext, stagingArea, blockHash);
  }

  bool IsStaged(StagingArea& stagingArea) override {
    // Asks for staged additions in particular, not for staged changes of whatever kind.
    return relations_.HasStagedAdditions(stagingArea);
  }

  void StageBlockRelation(StagingArea& stagingArea, const DomainHash& blockHash,
                          const BlockRelations& blockRelations) override {
    // The clone separates the staged lists from the caller's, which can be changed right after the
    // call.
    relations_.Stage(stagingArea, blockHash, blockRelations.Clone());
  }

  // Affects the given staging area alone; it receives no database handle.
  void UnstageAll(StagingArea& stagingArea) override { relations_.UnstageAll(stagingArea); }

 private:
  // Has to precede relations_, whose codec is constructed from it.
  std::shared_ptr<const model::DBBucket> bucket_;
  storeutil::StagedStore<DomainHash, BlockRelations> relations_;
};

}  // namespace

std::unique_ptr<model::BlockRelationStore> New(const model::DBBucket& prefixBucket,
                                               std::int64_t cacheSize, bool preallocate) {
  // Only the sub-bucket is kept, so prefixBucket itself is needed just for this call.
  return std::make_unique<blockRelationStore>(prefixBucket.Bucket(storeutil::NameBytes(bucketName)),
                                              cacheSize, preallocate);
}

}  // namespace domain::consensus::datastructures::blockrelationstore
