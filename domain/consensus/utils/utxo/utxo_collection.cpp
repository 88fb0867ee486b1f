#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "domain/consensus/utils/utxo/utxo_internal.h"

namespace domain::consensus::utils::utxo {

namespace {

constexpr const char* kClosedCollectionIterator = "Tried using a closed utxoCollectionIterator";

class utxoCollectionIterator final : public ReadOnlyUTXOSetIterator {
 public:
  explicit utxoCollectionIterator(std::vector<std::pair<DomainOutpoint, UTXOEntryPtr>> pairs)
      : pairs_(std::move(pairs)) {}

  bool First() override {
    QEL_CHECK(!isClosed_, kClosedCollectionIterator);
    index_ = 0;
    return !pairs_.empty();
  }

  bool Next() override {
    QEL_CHECK(!isClosed_, kClosedCollectionIterator);
    ++index_;
    return index_ < static_cast<std::int64_t>(pairs_.size());
  }

  util::errors::Result<std::pair<DomainOutpoint, UTXOEntryPtr>> Get() override {
    if (isClosed_) return util::errors::Error::New(kClosedCollectionIterator);
    QEL_CHECK(index_ >= 0 && index_ < static_cast<std::int64_t>(pairs_.size()),
              "utxoCollectionIterator.Get called at position %d of %d", index_, pairs_.size());
    return pairs_[static_cast<size_t>(index_)];
  }

  util::errors::Result<void> Close() override {
    if (isClosed_) return util::errors::Error::New(kClosedCollectionIterator);
    isClosed_ = true;
    pairs_.clear();
    pairs_.shrink_to_fit();
    return util::errors::Ok();
  }

 private:
  std::int64_t index_ = -1;
  std::vector<std::pair<DomainOutpoint, UTXOEntryPtr>> pairs_;
  bool isClosed_ = false;
};

}  // namespace

bool utxoCollection::Contains(const DomainOutpoint& outpoint) const {
  return pairs_.contains(outpoint);
}

UTXOEntryPtr utxoCollection::Get(const DomainOutpoint& outpoint) const {
  auto it = pairs_.find(outpoint);
  return it == pairs_.end() ? nullptr : it->second;
}

std::unique_ptr<ReadOnlyUTXOSetIterator> utxoCollection::Iterator() const {
  return std::make_unique<utxoCollectionIterator>(
      std::vector<std::pair<DomainOutpoint, UTXOEntryPtr>>(pairs_.begin(), pairs_.end()));
}

std::string utxoCollection::String() const {
  std::vector<std::string> texts;
  texts.reserve(pairs_.size());
  for (const auto& [outpoint, entry] : pairs_) {
    texts.push_back(fmt::format("({}, {}) => {}, daaScore: {}", outpoint.TransactionID.String(),
                                outpoint.Index, entry->Amount(), entry->BlockDAAScore()));
  }
  // Map order is arbitrary; sorting makes the text reproducible.
  std::sort(texts.begin(), texts.end());
  return fmt::format("[ {} ]", fmt::join(texts, ", "));
}

std::shared_ptr<utxoCollection> utxoCollection::clone() const {
  return std::make_shared<utxoCollection>(pairs_);
}

void utxoCollection::add(const DomainOutpoint& outpoint, UTXOEntryPtr entry) {
  pairs_.insert_or_assign(outpoint, std::move(entry));
}

void utxoCollection::removeMultiple(const utxoCollection& other) {
  for (const auto& [outpoint, entry] : other.pairs_) pairs_.erase(outpoint);
}

bool utxoCollection::containsWithDAAScore(const DomainOutpoint& outpoint,
                                          std::uint64_t daaScore) const {
  auto it = pairs_.find(outpoint);
  return it != pairs_.end() && it->second->BlockDAAScore() == daaScore;
}

std::shared_ptr<UTXOCollection> NewUTXOCollection(UTXOMap pairs) {
  return std::make_shared<utxoCollection>(std::move(pairs));
}

}  // namespace domain::consensus::utils::utxo
