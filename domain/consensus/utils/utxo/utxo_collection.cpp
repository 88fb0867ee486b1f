/*
 * Keeps a UTXO collection as a base map, which clones and iterators may share, plus a private
 * delta of added and removed outpoints. Lookups ask the delta before the base. The base is written
 * only while this collection is its sole owner; otherwise changes go to the delta, so a snapshot
 * does not see them, and compact later folds the delta back. The methods keep two rules: no
 * outpoint is in both added_ and removed_, and an outpoint in removed_ is also in the base, which
 * lets len_ be kept by counting.
 */
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "domain/consensus/utils/utxo/utxo_internal.h"

namespace domain::consensus::utils::utxo {

namespace {

constexpr const char* kClosedCollectionIterator = "Tried using a closed utxoCollectionIterator";

// Walks a snapshot: the base it shares and a copy of the delta, which is
// small next to the base whenever the base is large.
class utxoCollectionIterator final : public ReadOnlyUTXOSetIterator {
 public:
  utxoCollectionIterator(std::shared_ptr<const UTXOMap> base, UTXOMap added, OutpointSet removed)
      : base_(std::move(base)), added_(std::move(added)), removed_(std::move(removed)) {}

  bool First() override {
    QEL_CHECK(!isClosed_, kClosedCollectionIterator);
    inAdded_ = true;
    at_ = added_.begin();
    started_ = true;
    return settle();
  }

  bool Next() override {
    QEL_CHECK(!isClosed_, kClosedCollectionIterator);
    if (!started_) return First();
    if (exhausted()) return false;
    ++at_;
    return settle();
  }

  util::errors::Result<std::pair<DomainOutpoint, UTXOEntryPtr>> Get() override {
    if (isClosed_) return util::errors::Error::New(kClosedCollectionIterator);
    QEL_CHECK(started_ && !exhausted(), "utxoCollectionIterator.Get called off the collection");
    return std::pair<DomainOutpoint, UTXOEntryPtr>(at_->first, at_->second);
  }

  util::errors::Result<void> Close() override {
    if (isClosed_) return util::errors::Error::New(kClosedCollectionIterator);
    isClosed_ = true;
    // Letting go of the base lets the collection, once it is the sole owner again, write into it
    // in place.
    base_.reset();
    added_ = {};
    removed_ = {};
    return util::errors::Ok();
  }

 private:
  // While inAdded_ is true, at_ points into added_ and must not be compared with the base's end.
  bool exhausted() const { return !inAdded_ && (!base_ || at_ == base_->end()); }

  // Moves on from the added entries to the base, and past the base's
  // entries the delta hides.
  bool settle() {
    if (inAdded_) {
      if (at_ != added_.end()) return true;
      inAdded_ = false;
      if (!base_) return false;
      at_ = base_->begin();
    }
    if (!base_) return false;
    if (removed_.empty() && added_.empty()) return at_ != base_->end();
    // A base entry whose outpoint is also in added_ was replaced and has already been yielded with
    // its new value, so it is skipped here.
    while (at_ != base_->end() && (removed_.contains(at_->first) || added_.contains(at_->first))) {
      ++at_;
    }
    return at_ != base_->end();
  }

  std::shared_ptr<const UTXOMap> base_;
  UTXOMap added_;
  OutpointSet removed_;
  UTXOMap::const_iterator at_;
  bool inAdded_ = true;
  bool started_ = false;
  bool isClosed_ = false;
};

}  // namespace

utxoCollection::utxoCollection(UTXOMap pairs) : len_(static_cast<std::int64_t>(pairs.size())) {
  if (!pairs.empty()) base_ = std::make_shared<UTXOMap>(std::move(pairs));
}

// The emptiness checks spare hashing the outpoint for a delta that is empty,
// as it is in most collections.
const UTXOEntryPtr* utxoCollection::find(const DomainOutpoint& outpoint) const {
  // An added entry may replace one that a shared base still holds, so it has to win over the base.
  if (!added_.empty()) {
    if (auto it = added_.find(outpoint); it != added_.end()) return &it->second;
  }
  if (!base_ || base_->empty() || (!removed_.empty() && removed_.contains(outpoint))) {
    return nullptr;
  }
  auto it = base_->find(outpoint);
  return it == base_->end() ? nullptr : &it->second;
}

UTXOMap* utxoCollection::ownBase() {
  if (!base_) {
    base_ = std::make_shared<UTXOMap>();
    return base_.get();
  }
  // A clone or an open iterator that holds the same map makes the count larger than one; null then
  // tells the caller to record the change in the delta.
  if (base_.use_count() != 1) return nullptr;
  // Pairs with the release of the last other owner's reference: its reads of
  // the base happen before this collection's writes.
  std::atomic_thread_fence(std::memory_order_acquire);
  return base_.get();
}

UTXOEntryPtr utxoCollection::Get(const DomainOutpoint& outpoint) const {
  const UTXOEntryPtr* entry = find(outpoint);
  return entry == nullptr ? nullptr : *entry;
}

std::unique_ptr<ReadOnlyUTXOSetIterator> utxoCollection::Iterator() const {
  return std::make_unique<utxoCollectionIterator>(base_, added_, removed_);
}

std::string utxoCollection::String() const {
  std::vector<std::string> texts;
  texts.reserve(static_cast<size_t>(len_));
  forEach([&](const DomainOutpoint& outpoint, const UTXOEntryPtr& entry) {
    texts.push_back(fmt::format("({}, {}) => {}, daaScore: {}", outpoint.TransactionID.String(),
                                outpoint.Index, entry->Amount(), entry->BlockDAAScore()));
  });
  // Map order is arbitrary; sorting makes the text reproducible.
  std::sort(texts.begin(), texts.end());
  return fmt::format("[ {} ]", fmt::join(texts, ", "));
}

std::shared_ptr<utxoCollection> utxoCollection::clone() const {
  auto copy = std::make_shared<utxoCollection>();
  // Only the pointer to the base is copied; from here on both collections write to their deltas
  // until one of them lets the base go or replaces it.
  copy->base_ = base_;
  copy->added_ = added_;
  copy->removed_ = removed_;
  copy->len_ = len_;
  return copy;
}

void utxoCollection::add(const DomainOutpoint& outpoint, UTXOEntryPtr entry) {
  if (auto it = added_.find(outpoint); it != added_.end()) {
    it->second = std::move(entry);
    return;
  }
  const bool inBase = base_ && base_->contains(outpoint);
  const bool wasRemoved = inBase && removed_.erase(outpoint) > 0;
  // The length grows only if the outpoint was not visible: with A in a shared base, remove(A) puts
  // it in removed_, and add(A) takes it out again, counts it and stores the new entry in added_.
  if (!inBase || wasRemoved) ++len_;
  if (UTXOMap* own = ownBase()) {
    own->insert_or_assign(outpoint, std::move(entry));
  } else {
    added_.emplace(outpoint, std::move(entry));
  }
}

void utxoCollection::remove(const DomainOutpoint& outpoint) {
  const bool wasAdded = added_.erase(outpoint) > 0;
  // A replaced outpoint is in both added_ and the base, so both must be dealt with, or the old
  // base entry would reappear; the length still falls by one.
  const bool inBase = base_ && base_->contains(outpoint) && !removed_.contains(outpoint);
  if (wasAdded || inBase) --len_;
  if (!inBase) return;
  if (UTXOMap* own = ownBase()) {
    own->erase(outpoint);
  } else {
    removed_.insert(outpoint);
  }
}

void utxoCollection::removeMultiple(const utxoCollection& other) {
  // `other` must not be this collection, since remove changes the maps being walked.
  other.forEach([&](const DomainOutpoint& outpoint, const UTXOEntryPtr&) { remove(outpoint); });
}

void utxoCollection::compact() {
  if (added_.empty() && removed_.empty()) return;
  if (UTXOMap* own = ownBase()) {
    for (const auto& outpoint : removed_) own->erase(outpoint);
    for (auto& [outpoint, entry] : added_) own->insert_or_assign(outpoint, std::move(entry));
    added_.clear();
    removed_.clear();
    return;
  }
  // A shared base is copied only once the delta is large next to it, so
  // that the copy's cost spreads over the changes that made the delta.
  constexpr size_t kSmallestCopied = 64;
  const size_t delta = added_.size() + removed_.size();
  // A shared base of 1000 entries is copied from a delta of 500 on, and one of 10 entries only
  // from 64 on.
  if (delta < kSmallestCopied || delta < base_->size() / 2) return;
  UTXOMap merged;
  merged.reserve(static_cast<size_t>(len_));
  forEach([&](const DomainOutpoint& outpoint, const UTXOEntryPtr& entry) {
    merged.emplace(outpoint, entry);
  });
  base_ = std::make_shared<UTXOMap>(std::move(merged));
  added_.clear();
  removed_.clear();
}

util::errors::Result<void> ForEachEntry(
    const UTXOCollection& collection,
    const std::function<bool(const DomainOutpoint&, const UTXOEntryPtr&)>& visit) {
  if (const auto* own = dynamic_cast<const utxoCollection*>(&collection)) {
    own->forEach(visit);
    return util::errors::Ok();
  }
  auto it = collection.Iterator();
  util::errors::Result<void> walk = util::errors::Ok();
  for (bool ok = it->First(); ok; ok = it->Next()) {
    auto pair = it->Get();
    if (!pair.has_value()) {
      walk = pair.error();
      break;
    }
    if (!visit(pair->first, pair->second)) break;
  }
  // The iterator is closed also after a failed read or an early stop; a read error takes
  // precedence over one from closing.
  auto closed = it->Close();
  if (!walk.has_value()) return walk;
  return closed;
}

bool HasStableEntries(const UTXOCollection& collection) {
  // The same test chooses the in-place walk in ForEachEntry, so the two must change together.
  return dynamic_cast<const utxoCollection*>(&collection) != nullptr;
}

std::shared_ptr<UTXOCollection> NewUTXOCollection(UTXOMap pairs) {
  return std::make_shared<utxoCollection>(std::move(pairs));
}

}  // namespace domain::consensus::utils::utxo
