#include "domain/consensus/utils/blockheader/blockheader.h"

#include <atomic>

#include "domain/consensus/utils/pow/pow.h"

namespace domain::consensus::utils::blockheader {

namespace {

using model::externalapi::BaseBlockHeader;
using model::externalapi::MutableBlockHeader;

class blockHeader final : public BlockHeader, public MutableBlockHeader {
 public:
  blockHeader(std::uint16_t version, std::vector<BlockLevelParents> parents,
              DomainHash hashMerkleRoot, DomainHash acceptedIDMerkleRoot, DomainHash utxoCommitment,
              std::int64_t timeInMilliseconds, std::uint32_t bits, std::uint64_t nonce,
              std::uint64_t daaScore, std::uint64_t blueScore, util::bigint::BigInt blueWork,
              DomainHash pruningPoint)
      : version_(version),
        parents_(std::move(parents)),
        hashMerkleRoot_(hashMerkleRoot),
        acceptedIDMerkleRoot_(acceptedIDMerkleRoot),
        utxoCommitment_(utxoCommitment),
        timeInMilliseconds_(timeInMilliseconds),
        bits_(bits),
        nonce_(nonce),
        daaScore_(daaScore),
        blueScore_(blueScore),
        blueWork_(std::move(blueWork)),
        pruningPoint_(pruningPoint) {}

  // Copies every field but the block-level cache, so that a copy whose nonce
  // or time changes never reports the source's level.
  blockHeader(const blockHeader& other)
      : version_(other.version_),
        parents_(model::externalapi::CloneParents(other.parents_)),
        hashMerkleRoot_(other.hashMerkleRoot_),
        acceptedIDMerkleRoot_(other.acceptedIDMerkleRoot_),
        utxoCommitment_(other.utxoCommitment_),
        timeInMilliseconds_(other.timeInMilliseconds_),
        bits_(other.bits_),
        nonce_(other.nonce_),
        daaScore_(other.daaScore_),
        blueScore_(other.blueScore_),
        blueWork_(other.blueWork_),
        pruningPoint_(other.pruningPoint_) {}
  blockHeader& operator=(const blockHeader&) = delete;

  std::uint16_t Version() const override { return version_; }
  const std::vector<BlockLevelParents>& Parents() const override { return parents_; }
  const BlockLevelParents& DirectParents() const override {
    static const BlockLevelParents kNone;
    return parents_.empty() ? kNone : parents_[0];
  }
  const DomainHash& HashMerkleRoot() const override { return hashMerkleRoot_; }
  const DomainHash& AcceptedIDMerkleRoot() const override { return acceptedIDMerkleRoot_; }
  const DomainHash& UTXOCommitment() const override { return utxoCommitment_; }
  std::int64_t TimeInMilliseconds() const override { return timeInMilliseconds_; }
  std::uint32_t Bits() const override { return bits_; }
  std::uint64_t Nonce() const override { return nonce_; }
  std::uint64_t DAAScore() const override { return daaScore_; }
  std::uint64_t BlueScore() const override { return blueScore_; }
  const util::bigint::BigInt& BlueWork() const override { return blueWork_; }
  const DomainHash& PruningPoint() const override { return pruningPoint_; }

  int BlockLevel(int maxBlockLevel) const override {
    // The cache holds the maximum it was computed for beside the level: a
    // header asked under another maximum (a second network's parameters in
    // one process) must not get a level beyond that maximum.
    const std::uint64_t cached = blockLevelCache_.load(std::memory_order_relaxed);
    if (cached != kNotCached && cachedMax(cached) == maxBlockLevel) return cachedLevel(cached);
    // Two tasks may both compute it; they store the same value.
    int level = pow::BlockLevel(*this, maxBlockLevel);
    blockLevelCache_.store(packLevel(maxBlockLevel, level), std::memory_order_relaxed);
    return level;
  }

  bool Equal(const BaseBlockHeader* other) const override {
    if (other == nullptr) return false;
    return version_ == other->Version() &&
           model::externalapi::ParentsEqual(parents_, other->Parents()) &&
           hashMerkleRoot_ == other->HashMerkleRoot() &&
           acceptedIDMerkleRoot_ == other->AcceptedIDMerkleRoot() &&
           utxoCommitment_ == other->UTXOCommitment() &&
           timeInMilliseconds_ == other->TimeInMilliseconds() && bits_ == other->Bits() &&
           nonce_ == other->Nonce() && daaScore_ == other->DAAScore() &&
           blueScore_ == other->BlueScore() && blueWork_ == other->BlueWork() &&
           pruningPoint_ == other->PruningPoint();
  }

  std::unique_ptr<MutableBlockHeader> ToMutable() const override {
    return std::make_unique<blockHeader>(*this);
  }
  std::shared_ptr<const BlockHeader> ToImmutable() const override {
    return std::make_shared<const blockHeader>(*this);
  }

  void SetHashMerkleRoot(const DomainHash& hashMerkleRoot) override {
    hashMerkleRoot_ = hashMerkleRoot;
    clearBlockLevel();
  }
  void SetNonce(std::uint64_t nonce) override {
    nonce_ = nonce;
    clearBlockLevel();
  }
  void SetTimeInMilliseconds(std::int64_t timeInMilliseconds) override {
    timeInMilliseconds_ = timeInMilliseconds;
    clearBlockLevel();
  }

 private:
  static constexpr std::uint64_t kNotCached = 0;
  // The maximum in the high half, the level plus one in the low half, so a
  // packed value is never kNotCached.
  static std::uint64_t packLevel(int maxBlockLevel, int level) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(maxBlockLevel)) << 32) |
           (static_cast<std::uint64_t>(static_cast<std::uint32_t>(level)) + 1);
  }
  static int cachedMax(std::uint64_t packed) {
    return static_cast<int>(static_cast<std::uint32_t>(packed >> 32));
  }
  static int cachedLevel(std::uint64_t packed) {
    return static_cast<int>(static_cast<std::uint32_t>(packed) - 1);
  }
  void clearBlockLevel() { blockLevelCache_.store(kNotCached, std::memory_order_relaxed); }

  std::uint16_t version_;
  std::vector<BlockLevelParents> parents_;
  DomainHash hashMerkleRoot_;
  DomainHash acceptedIDMerkleRoot_;
  DomainHash utxoCommitment_;
  std::int64_t timeInMilliseconds_;
  std::uint32_t bits_;
  std::uint64_t nonce_;
  std::uint64_t daaScore_;
  std::uint64_t blueScore_;
  util::bigint::BigInt blueWork_;
  DomainHash pruningPoint_;
  // The cached block level with its maximum (packLevel); kNotCached until
  // computed. Atomic because shared headers get their first BlockLevel call
  // from any task.
  mutable std::atomic<std::uint64_t> blockLevelCache_{kNotCached};
};

}  // namespace

std::shared_ptr<const BlockHeader> NewImmutableBlockHeader(
    std::uint16_t version, std::vector<BlockLevelParents> parents, DomainHash hashMerkleRoot,
    DomainHash acceptedIDMerkleRoot, DomainHash utxoCommitment, std::int64_t timeInMilliseconds,
    std::uint32_t bits, std::uint64_t nonce, std::uint64_t daaScore, std::uint64_t blueScore,
    util::bigint::BigInt blueWork, DomainHash pruningPoint) {
  return std::make_shared<const blockHeader>(
      version, std::move(parents), hashMerkleRoot, acceptedIDMerkleRoot, utxoCommitment,
      timeInMilliseconds, bits, nonce, daaScore, blueScore, std::move(blueWork), pruningPoint);
}

}  // namespace domain::consensus::utils::blockheader
