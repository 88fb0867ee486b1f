/*
 * Stores one block hash and GHOSTDAG data pair for each position in a block's window, addressed by
 * the block's hash and an index. A read or a staging call builds a dbKey, and a StagedStore uses
 * it in memory for the staged data and the cache. For the database, key() turns the same dbKey
 * into a path, and the pair is written as an encoded message.
 */
#include "domain/consensus/datastructures/daawindowstore/daawindowstore.h"

#include <vector>

#include "domain/consensus/database/binaryserialization/binaryserialization.h"
#include "domain/consensus/database/database.h"
#include "domain/consensus/database/serialization/ghostdag.h"
#include "domain/consensus/datastructures/storeutil/staged_store.h"

namespace domain::consensus::datastructures::daawindowstore {

namespace {

using model::BlockGHOSTDAGDataHashPair;
using model::DBReader;
using model::DomainHash;
using model::StagingArea;
using util::errors::Result;
namespace bin = database::binaryserialization;
namespace ser = database::serialization;

// Persisted name: the layout of every node database.
constexpr std::string_view bucketName = "daa-window";

// Identifies one window position in memory. Equality covers both fields, so the entries of one
// block stay apart.
struct dbKey {
  DomainHash blockHash;
  std::uint64_t index = 0;
  friend bool operator==(const dbKey&, const dbKey&) = default;
};

// The multiplication spreads small, consecutive indexes over the high bits before they are mixed
// with the block's hash; plain XOR would change just the lowest bits. The product wraps, which is
// well defined for unsigned numbers. Index 0 leaves the block's hash value as it is.
struct dbKeyHash {
  size_t operator()(const dbKey& k) const noexcept {
    return std::hash<DomainHash>()(k.blockHash) ^
           (static_cast<size_t>(k.index) * 0x9e3779b97f4a7c15ULL);
  }
};

dbKey newDBKey(const DomainHash& blockHash, std::uint64_t index) { return dbKey{blockHash, index}; }

Result<std::vector<std::uint8_t>> serializePair(const BlockGHOSTDAGDataHashPair& pair) {
  return storeutil::EncodeMessage(
      ser::BlockGHOSTDAGDataHashPairToDbBlockGhostdagDataHashPair(pair));
}

// Bytes that do not decode end the read with an error before any conversion is tried.
Result<BlockGHOSTDAGDataHashPair> deserializePair(std::span<const std::uint8_t> bytes) {
  QEL_ASSIGN_OR_RETURN(auto message, storeutil::DecodeMessage<ser::pb::DbBlockGHOSTDAGDataHashPair>(
                                         bytes, "DAA window block"));
  return ser::DbBlockGHOSTDAGDataHashPairToBlockGHOSTDAGDataHashPair(message);
}

// Every block without a stored window is asked about once per window
// computation, so misses are remembered: after the first database miss the
// answer comes from memory.
class daaWindowStore final : public model::BlocksWithTrustedDataDAAWindowStore {
 public:
  // The last argument is the error returned for a remembered miss. The key lambda captures this
  // and uses bucket_, which is why the bucket is declared before pairs_.
  daaWindowStore(const model::DBBucket& prefixBucket, std::int64_t cacheSize, bool preallocate)
      : bucket_(prefixBucket.Bucket(storeutil::NameBytes(bucketName))),
        pairs_(
            storeutil::StoreCodec<dbKey, BlockGHOSTDAGDataHashPair>{
                [this](const dbKey& k) { return key(k); }, serializePair, deserializePair},
            cacheSize, preallocate, nullptr, ErrDAAWindowBlockNotFound()) {}

  Result<BlockGHOSTDAGDataHashPair> DAAWindowBlock(DBReader& dbContext, StagingArea& stagingArea,
                                                   const DomainHash& blockHash,
                                                   std::uint64_t index) override {
    return pairs_.Get(dbContext, stagingArea, newDBKey(blockHash, index));
  }

  bool IsStaged(StagingArea& stagingArea) override { return pairs_.IsStaged(stagingArea); }

  void Stage(StagingArea& stagingArea, const DomainHash& blockHash, std::uint64_t index,
             const BlockGHOSTDAGDataHashPair& pair) override {
    // A window entry is fixed once staged: a second staging of the same
    // position in the same area keeps the first pair.
    auto key = newDBKey(blockHash, index);
    // The check covers just this area: a position committed earlier can be staged again through a
    // new one.
    if (pairs_.Staged(stagingArea, key)) return;
    pairs_.Stage(stagingArea, key, pair);
  }

 private:
  // The block's own bucket under "daa-window", then the index.
  std::shared_ptr<const model::DBKey> key(const dbKey& k) const {
    return bucket_->Bucket(k.blockHash.Bytes())->Key(bin::SerializeUint64(k.index));
  }

  std::shared_ptr<const model::DBBucket> bucket_;
  storeutil::StagedStore<dbKey, BlockGHOSTDAGDataHashPair, dbKeyHash> pairs_;
};

}  // namespace

// Created on the first call, so it does not depend on the order in which globals are initialised,
// and the reference stays valid afterwards. Because it wraps the database error, callers can test
// for not-found without knowing whether the cache or the database answered.
const util::errors::Error& ErrDAAWindowBlockNotFound() {
  static const util::errors::Error err = database::ErrNotFound().Wrap("DAA window block not found");
  return err;
}

std::unique_ptr<model::BlocksWithTrustedDataDAAWindowStore> New(const model::DBBucket& prefixBucket,
                                                                std::int64_t cacheSize,
                                                                bool preallocate) {
  return std::make_unique<daaWindowStore>(prefixBucket, cacheSize, preallocate);
}

}  // namespace domain::consensus::datastructures::daawindowstore
