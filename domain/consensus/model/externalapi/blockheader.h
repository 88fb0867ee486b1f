#pragma once

// The block header interfaces. One implementation lives in utils/blockheader;
// headers handed out as BlockHeader never change, and the three fields a
// template may change (nonce, time, hash merkle root) change only on a
// separate MutableBlockHeader copy.

#include <cstdint>
#include <memory>
#include <vector>

#include "domain/consensus/model/externalapi/blocklevelparents.h"
#include "domain/consensus/model/externalapi/hash.h"
#include "util/bigint/bigint.h"

namespace domain::consensus::model::externalapi {

// A header's fields as one value, as the header implementation keeps them.
struct BlockHeaderFields {
  std::uint16_t Version = 0;
  std::vector<BlockLevelParents> Parents;
  DomainHash HashMerkleRoot;
  DomainHash AcceptedIDMerkleRoot;
  DomainHash UTXOCommitment;
  std::int64_t TimeInMilliseconds = 0;
  std::uint32_t Bits = 0;
  std::uint64_t Nonce = 0;
  std::uint64_t DAAScore = 0;
  std::uint64_t BlueScore = 0;
  util::bigint::BigInt BlueWork;
  DomainHash PruningPoint;
};

class BaseBlockHeader {
 public:
  virtual ~BaseBlockHeader() = default;
  virtual std::uint16_t Version() const = 0;
  // Parents per block level; level 0 holds the direct parents.
  virtual const std::vector<BlockLevelParents>& Parents() const = 0;
  // The level-0 parents, or an empty list when the header has no levels.
  virtual const BlockLevelParents& DirectParents() const = 0;
  virtual const DomainHash& HashMerkleRoot() const = 0;
  virtual const DomainHash& AcceptedIDMerkleRoot() const = 0;
  virtual const DomainHash& UTXOCommitment() const = 0;
  virtual std::int64_t TimeInMilliseconds() const = 0;
  virtual std::uint32_t Bits() const = 0;
  virtual std::uint64_t Nonce() const = 0;
  virtual std::uint64_t DAAScore() const = 0;
  virtual std::uint64_t BlueScore() const = 0;
  virtual const util::bigint::BigInt& BlueWork() const = 0;
  virtual const DomainHash& PruningPoint() const = 0;
  // The header's level in the multi-level DAG (0..maxBlockLevel), computed
  // from its proof of work on the first call and cached with maxBlockLevel;
  // a call with another maximum computes it again.
  // Safe to call from several tasks at once.
  virtual int BlockLevel(int maxBlockLevel) const = 0;
  // An absent header (nullptr) equals only an absent header.
  virtual bool Equal(const BaseBlockHeader* other) const = 0;
  // Every field in one read, for readers that take them all (the block
  // hash): one call instead of one per field. Null for a header that does
  // not keep its fields as one value (a test double deriving some of them);
  // such readers fall back to the accessors. Valid while the header lives;
  // a mutable header's setters change what it shows.
  virtual const BlockHeaderFields* Fields() const = 0;
};

class MutableBlockHeader;

class BlockHeader : public virtual BaseBlockHeader {
 public:
  // A mutable copy; never this header itself. The copy computes its block
  // level afresh.
  virtual std::unique_ptr<MutableBlockHeader> ToMutable() const = 0;
};

class MutableBlockHeader : public virtual BaseBlockHeader {
 public:
  // The setters clear the cached block level.
  virtual void SetHashMerkleRoot(const DomainHash& hashMerkleRoot) = 0;
  virtual void SetNonce(std::uint64_t nonce) = 0;
  virtual void SetTimeInMilliseconds(std::int64_t timeInMilliseconds) = 0;
  // An immutable copy; never this header itself. The copy computes its block
  // level afresh.
  virtual std::shared_ptr<const BlockHeader> ToImmutable() const = 0;
};

using BlockHeaderPtr = std::shared_ptr<const BlockHeader>;

}  // namespace domain::consensus::model::externalapi
