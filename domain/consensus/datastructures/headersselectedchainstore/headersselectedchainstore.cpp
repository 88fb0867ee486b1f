/*
 * Maps the selected header chain both ways, index to hash and hash to index, and keeps the highest
 * index in use beside them. One call to Stage turns a chain change into deletes and writes on
 * these three parts within a staging area, and a commit of that area then writes them together.
 * Reads consult the area first, so they see a change that is staged but not yet committed. An area
 * takes a single change: once one part is staged, Stage refuses another.
 */
#include "domain/consensus/datastructures/headersselectedchainstore/headersselectedchainstore.h"

#include <array>
#include <optional>
#include <vector>

#include "domain/consensus/database/binaryserialization/binaryserialization.h"
#include "domain/consensus/database/database.h"
#include "domain/consensus/datastructures/storeutil/staged_store.h"
#include "domain/consensus/datastructures/storeutil/staged_value.h"

namespace domain::consensus::datastructures::headersselectedchainstore {

namespace {

using model::DBReader;
using model::DomainHash;
using model::StagingArea;
using util::errors::Error;
using util::errors::Result;
using util::errors::SourceLocation;
namespace bin = database::binaryserialization;

// Persisted names: the layout of every node database.
constexpr std::string_view bucketChainBlockHashByIndexName = "chain-block-hash-by-index";
constexpr std::string_view bucketChainBlockIndexByHashName = "chain-block-index-by-hash";
constexpr std::string_view highestChainBlockIndexKeyName = "highest-chain-block-index";

// Index keys are big-endian so that the bucket sorts by index.
std::array<std::uint8_t, 8> indexKeySuffix(std::uint64_t index) {
  std::array<std::uint8_t, 8> out{};
  for (size_t i = 0; i < out.size(); ++i) {
    // Index 258 is 0x0102: byte 6 is shifted by 8 and gives 1, byte 7 is shifted by 0 and gives 2,
    // so the key ends in 01 02. With the low byte first, 256 would sort before 1.
    out[i] = static_cast<std::uint8_t>(index >> (8 * (out.size() - 1 - i)));
  }
  return out;
}

Result<std::vector<std::uint8_t>> serializeIndex(const std::uint64_t& index) {
  return bin::SerializeUint64(index);
}

Result<std::uint64_t> deserializeIndex(std::span<const std::uint8_t> bytes) {
  return bin::DeserializeUint64(bytes);
}

Result<std::vector<std::uint8_t>> serializeHash(const DomainHash& hash) {
  return bin::SerializeHash(hash);
}

Result<DomainHash> deserializeHash(std::span<const std::uint8_t> bytes) {
  return bin::DeserializeHash(bytes);
}

// A chain change removes and adds keys in both directions; the two maps and
// the highest index are staged together, so that one commit writes them all.
class headersSelectedChainStore final : public model::HeadersSelectedChainStore {
 public:
  // The key functions capture `this` and go through the bucket members, so the object must stay
  // where it was built; a copy or move would leave them pointing at the old one. The buckets are
  // declared ahead of the maps, so they exist before them and are destroyed after them.
  headersSelectedChainStore(const model::DBBucket& prefixBucket, std::int64_t cacheSize,
                            bool preallocate)
      : bucketChainBlockHashByIndex_(
            prefixBucket.Bucket(storeutil::NameBytes(bucketChainBlockHashByIndexName))),
        bucketChainBlockIndexByHash_(
            prefixBucket.Bucket(storeutil::NameBytes(bucketChainBlockIndexByHashName))),
        byIndex_(
            storeutil::StoreCodec<std::uint64_t, DomainHash>{
                [this](const std::uint64_t& index) {
                  return bucketChainBlockHashByIndex_->Key(indexKeySuffix(index));
                },
                serializeHash, deserializeHash},
            cacheSize, preallocate),
        byHash_(
            storeutil::StoreCodec<DomainHash, std::uint64_t>{
                [this](const DomainHash& hash) {
                  return storeutil::HashAsKey(*bucketChainBlockIndexByHash_, hash);
                },
                serializeIndex, deserializeIndex},
            cacheSize, preallocate),
        highestChainBlockIndex_(
            prefixBucket.Key(storeutil::NameBytes(highestChainBlockIndexKeyName)), serializeIndex,
            deserializeIndex) {}

  Result<DomainHash> GetHashByIndex(DBReader& dbContext, StagingArea& stagingArea,
                                    std::uint64_t index) override {
    // An index freed and refilled by the same change must yield its new block, so the staged value
    // is looked up before the deletion.
    if (auto staged = byIndex_.Staged(stagingArea, index)) return *staged;
    if (byIndex_.IsStagedForDeletion(stagingArea, index)) {
      return database::ErrNotFound().Wrapf(SourceLocation::current(),
                                           "couldn't find chain block with index %d", index);
    }
    return byIndex_.Get(dbContext, stagingArea, index);
  }

  Result<std::uint64_t> GetIndexByHash(DBReader& dbContext, StagingArea& stagingArea,
                                       const DomainHash& blockHash) override {
    // Stage uses this lookup for the removed hashes, so a hash that is not on the chain ends the
    // change with a not-found error.
    if (auto staged = byHash_.Staged(stagingArea, blockHash)) return *staged;
    if (byHash_.IsStagedForDeletion(stagingArea, blockHash)) {
      return database::ErrNotFound().Wrapf(SourceLocation::current(), "couldn't find block %s",
                                           blockHash.String());
    }
    return byHash_.Get(dbContext, stagingArea, blockHash);
  }

  bool IsStaged(StagingArea& stagingArea) override {
    return byIndex_.IsStaged(stagingArea) || byHash_.IsStaged(stagingArea) ||
           highestChainBlockIndex_.IsStaged(stagingArea);
  }

  Result<void> Stage(DBReader& dbContext, StagingArea& stagingArea,
                     const model::SelectedChainPath& chainChanges) override {
    // With nothing staged yet, the lookups below see the committed chain, on which the index
    // arithmetic depends.
    if (IsStaged(stagingArea)) return Error::New("can't stage when there's already staged data");

    // Every read comes before the first change to the area, so a failure
    // leaves it as it was and the change can be retried.
    std::vector<std::uint64_t> removedIndexes;
    removedIndexes.reserve(chainChanges.Removed.size());
    for (const auto& hash : chainChanges.Removed) {
      QEL_ASSIGN_OR_RETURN(auto index, GetIndexByHash(dbContext, stagingArea, hash));
      removedIndexes.push_back(index);
    }
    QEL_ASSIGN_OR_RETURN(auto highest, highestChainBlockIndex(dbContext, stagingArea));

    // The added blocks take the removed blocks' places and go on above them.
    const std::uint64_t removedCount = chainChanges.Removed.size();
    // Highest 10 with two blocks removed gives 10 + 1 - 2 = 9, so three added blocks get 9, 10 and
    // 11. The caller must remove the topmost blocks, in whatever order. On an empty chain
    // removedCount is 0, because each removed hash had to be found above.
    const std::uint64_t firstIndex = highest ? *highest + 1 - removedCount : 0;

    for (size_t i = 0; i < removedIndexes.size(); ++i) {
      // Deletes come before the writes below because added blocks reuse the freed indexes; the
      // other way round, a delete would hit a new entry.
      byIndex_.Delete(stagingArea, removedIndexes[i]);
      byHash_.Delete(stagingArea, chainChanges.Removed[i]);
    }
    std::uint64_t index = firstIndex;
    for (const auto& hash : chainChanges.Added) {
      byIndex_.Stage(stagingArea, index, hash);
      byHash_.Stage(stagingArea, hash, index);
      ++index;
    }
    // The new highest index is the last one added. A change that only
    // removes leaves the block below the removed ones on top, or no chain.
    if (!chainChanges.Added.empty()) {
      highestChainBlockIndex_.Stage(stagingArea, index - 1);
    } else if (removedCount > 0) {
      // Highest 3 with two removed gives firstIndex 2 and a new highest of 1. At firstIndex 0 the
      // subtraction would wrap the unsigned value, so the key is deleted and the next Stage starts
      // at 0 again.
      if (firstIndex > 0) {
        highestChainBlockIndex_.Stage(stagingArea, firstIndex - 1);
      } else {
        highestChainBlockIndex_.Delete(stagingArea);
      }
    }
    return util::errors::Ok();
  }

 private:
  // The highest index, or none for an empty chain.
  Result<std::optional<std::uint64_t>> highestChainBlockIndex(DBReader& dbContext,
                                                              StagingArea& stagingArea) {
    auto highest = highestChainBlockIndex_.Get(dbContext, stagingArea);
    if (highest.has_value()) return std::optional<std::uint64_t>(*highest);
    // Only a missing key means an empty chain. Other errors are passed on, or a failed read would
    // restart the numbering at 0.
    if (database::IsNotFoundError(highest.error())) return std::optional<std::uint64_t>();
    return highest.error();
  }

  std::shared_ptr<const model::DBBucket> bucketChainBlockHashByIndex_;
  std::shared_ptr<const model::DBBucket> bucketChainBlockIndexByHash_;
  storeutil::StagedStore<std::uint64_t, DomainHash> byIndex_;
  storeutil::StagedStore<DomainHash, std::uint64_t> byHash_;
  storeutil::StagedValue<std::uint64_t> highestChainBlockIndex_;
};

}  // namespace

std::unique_ptr<model::HeadersSelectedChainStore> New(const model::DBBucket& prefixBucket,
                                                      std::int64_t cacheSize, bool preallocate) {
  return std::make_unique<headersSelectedChainStore>(prefixBucket, cacheSize, preallocate);
}

}  // namespace domain::consensus::datastructures::headersselectedchainstore
