#include "domain/consensus/utils/blockheader/blockheader.h"

#include <atomic>

#include "domain/consensus/utils/pow/pow.h"

namespace domain::consensus::utils::blockheader {

namespace {

using model::externalapi::BaseBlockHeader;
using model::externalapi::BlockHeaderFields;
using model::externalapi::MutableBlockHeader;

class blockHeader final : public BlockHeader, public MutableBlockHeader {
 public:
  explicit blockHeader(BlockHeaderFields fields) : f_(std::move(fields)) {}

  // Copies every field but the block-level cache, so that a copy whose nonce
  // or time changes never reports the source's level.
  blockHeader(const blockHeader& other)
      : f_{other.f_.Version,        model::externalapi::CloneParents(other.f_.Parents),
           other.f_.HashMerkleRoot, other.f_.AcceptedIDMerkleRoot,
           other.f_.UTXOCommitment, other.f_.TimeInMilliseconds,
           other.f_.Bits,           other.f_.Nonce,
           other.f_.DAAScore,       other.f_.BlueScore,
           other.f_.BlueWork,       other.f_.PruningPoint} {}
  blockHeader& operator=(const blockHeader&) = delete;

  std::uint16_t Version() const override { return f_.Version; }
  const std::vector<BlockLevelParents>& Parents() const override { return f_.Parents; }
  const BlockLevelParents& DirectParents() const override {
    static const BlockLevelParents kNone;
    return f_.Parents.empty() ? kNone : f_.Parents[0];
  }
  const DomainHash& HashMerkleRoot() const override { return f_.HashMerkleRoot; }
  const DomainHash& AcceptedIDMerkleRoot() const override { return f_.AcceptedIDMerkleRoot; }
  const DomainHash& UTXOCommitment() const override { return f_.UTXOCommitment; }
  std::int64_t TimeInMilliseconds() const override { return f_.TimeInMilliseconds; }
  std::uint32_t Bits() const override { return f_.Bits; }
  std::uint64_t Nonce() const override { return f_.Nonce; }
  std::uint64_t DAAScore() const override { return f_.DAAScore; }
  std::uint64_t BlueScore() const override { return f_.BlueScore; }
  const util::bigint::BigInt& BlueWork() const override { return f_.BlueWork; }
  const DomainHash& PruningPoint() const override { return f_.PruningPoint; }
  const BlockHeaderFields* Fields() const override { return &f_; }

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
    return f_.Version == other->Version() &&
           model::externalapi::ParentsEqual(f_.Parents, other->Parents()) &&
           f_.HashMerkleRoot == other->HashMerkleRoot() &&
           f_.AcceptedIDMerkleRoot == other->AcceptedIDMerkleRoot() &&
           f_.UTXOCommitment == other->UTXOCommitment() &&
           f_.TimeInMilliseconds == other->TimeInMilliseconds() && f_.Bits == other->Bits() &&
           f_.Nonce == other->Nonce() && f_.DAAScore == other->DAAScore() &&
           f_.BlueScore == other->BlueScore() && f_.BlueWork == other->BlueWork() &&
           f_.PruningPoint == other->PruningPoint();
  }

  std::unique_ptr<MutableBlockHeader> ToMutable() const override {
    return std::make_unique<blockHeader>(*this);
  }
  std::shared_ptr<const BlockHeader> ToImmutable() const override {
    return std::make_shared<const blockHeader>(*this);
  }

  void SetHashMerkleRoot(const DomainHash& hashMerkleRoot) override {
    f_.HashMerkleRoot = hashMerkleRoot;
    clearBlockLevel();
  }
  void SetNonce(std::uint64_t nonce) override {
    f_.Nonce = nonce;
    clearBlockLevel();
  }
  void SetTimeInMilliseconds(std::int64_t timeInMilliseconds) override {
    f_.TimeInMilliseconds = timeInMilliseconds;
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

  BlockHeaderFields f_;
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
  return std::make_shared<const blockHeader>(BlockHeaderFields{
      version, std::move(parents), hashMerkleRoot, acceptedIDMerkleRoot, utxoCommitment,
      timeInMilliseconds, bits, nonce, daaScore, blueScore, std::move(blueWork), pruningPoint});
}

}  // namespace domain::consensus::utils::blockheader
