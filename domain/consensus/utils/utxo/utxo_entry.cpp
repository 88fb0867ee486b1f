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
