#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include "domain/consensus/utils/utxo/utxo.h"

namespace domain::consensus::utils::utxo {

namespace {

class utxoEntry final : public UTXOEntry {
 public:
  utxoEntry(std::uint64_t amount, model::externalapi::ScriptPublicKey scriptPublicKey,
            bool isCoinbase, std::uint64_t blockDAAScore)
      : amount_(amount),
        scriptPublicKey_(std::move(scriptPublicKey)),
        blockDAAScore_(blockDAAScore),
        isCoinbase_(isCoinbase) {}
  utxoEntry(std::uint64_t amount, std::span<const std::uint8_t> script, std::uint16_t version,
            bool isCoinbase, std::uint64_t blockDAAScore)
      : amount_(amount),
        scriptPublicKey_{model::externalapi::ScriptBytes(script), version},
        blockDAAScore_(blockDAAScore),
        isCoinbase_(isCoinbase) {}

  std::uint64_t Amount() const override { return amount_; }
  std::uint64_t BlockDAAScore() const override { return blockDAAScore_; }
  bool IsCoinbase() const override { return isCoinbase_; }
  // The entry's own copy; the reference is read-only, so nobody can change
  // the entry through it.
  const model::externalapi::ScriptPublicKey& ScriptPublicKey() const override {
    return scriptPublicKey_;
  }

  bool Equal(const UTXOEntry& other) const override {
    const auto* o = dynamic_cast<const utxoEntry*>(&other);
    QEL_CHECK(o != nullptr, "UTXOEntry of an unknown implementation compared with a utxoEntry");
    return amount_ == o->amount_ && scriptPublicKey_.Equal(o->scriptPublicKey_) &&
           blockDAAScore_ == o->blockDAAScore_ && isCoinbase_ == o->isCoinbase_;
  }

 private:
  std::uint64_t amount_;
  model::externalapi::ScriptPublicKey scriptPublicKey_;
  std::uint64_t blockDAAScore_;
  bool isCoinbase_;
};

}  // namespace

// Room for a fixed number of entries, made in order. Only the making thread
// writes `made`, and it holds a reference to the block while it does; the
// destructor runs after the last reference is gone, so it sees every entry
// made.
struct UTXOEntryBlocks::block {
  // Small enough for the allocator's per-thread cache of freed chunks (up to
  // about a kilobyte with glibc): a larger block costs more to free than the
  // allocations it saves.
  static constexpr size_t kEntries = 960 / sizeof(utxoEntry);
  static_assert(kEntries >= 8);

  // Leaves the slots as they are: zeroing them first costs more than the
  // entries made in them.
  block() {}
  block(const block&) = delete;
  block& operator=(const block&) = delete;
  ~block() {
    for (size_t i = 0; i < made; ++i)
      std::launder(reinterpret_cast<utxoEntry*>(slots[i]))->~utxoEntry();
  }

  alignas(utxoEntry) std::byte slots[kEntries][sizeof(utxoEntry)];
  size_t made = 0;
};

UTXOEntryBlocks::UTXOEntryBlocks() = default;
UTXOEntryBlocks::~UTXOEntryBlocks() = default;

UTXOEntryPtr UTXOEntryBlocks::New(std::uint64_t amount, std::span<const std::uint8_t> script,
                                  std::uint16_t scriptVersion, bool isCoinbase,
                                  std::uint64_t blockDAAScore) {
  if (!current_) current_ = std::make_shared<block>();
  auto* entry = new (current_->slots[current_->made])
      utxoEntry(amount, script, scriptVersion, isCoinbase, blockDAAScore);
  // The last entry of a block takes this maker's own reference over.
  if (++current_->made == block::kEntries) return UTXOEntryPtr(std::move(current_), entry);
  return UTXOEntryPtr(current_, entry);
}

UTXOEntryPtr NewUTXOEntry(std::uint64_t amount, const ScriptPublicKey& scriptPublicKey,
                          bool isCoinbase, std::uint64_t blockDAAScore) {
  return std::make_shared<const utxoEntry>(amount, scriptPublicKey, isCoinbase, blockDAAScore);
}

UTXOEntryPtr NewUTXOEntry(std::uint64_t amount, ScriptPublicKey&& scriptPublicKey, bool isCoinbase,
                          std::uint64_t blockDAAScore) {
  return std::make_shared<const utxoEntry>(amount, std::move(scriptPublicKey), isCoinbase,
                                           blockDAAScore);
}

}  // namespace domain::consensus::utils::utxo
