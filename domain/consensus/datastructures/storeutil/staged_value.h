#pragma once

// A store's single value under one key of its own (a tip, a current index):
// the staged-store pattern over a key space of one, with a one-entry cache.

#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "domain/consensus/datastructures/storeutil/staged_store.h"

namespace domain::consensus::datastructures::storeutil {

template <typename V>
class StagedValue {
 public:
  StagedValue(std::shared_ptr<const DBKey> key,
              std::function<Result<std::vector<std::uint8_t>>(const V&)> serialize,
              std::function<Result<V>(std::span<const std::uint8_t>)> deserialize)
      : key_(std::move(key)),
        value_(StoreCodec<std::monostate, V>{[this](const std::monostate&) { return key_; },
                                             std::move(serialize), std::move(deserialize)},
               1, true) {}

  // Replaces a value staged before in the same area.
  void Stage(StagingArea& area, V value) { value_.Stage(area, {}, std::move(value)); }
  // The area's commit deletes the key (a value staged before is dropped).
  void Delete(StagingArea& area) { value_.Delete(area, {}); }
  // The staged value, else the cached one, else the stored one. A missing key
  // is the database's not-found error.
  Result<V> Get(DBReader& dbContext, StagingArea& area) { return value_.Get(dbContext, area, {}); }
  Result<bool> Has(DBReader& dbContext, StagingArea& area) {
    return value_.Has(dbContext, area, {});
  }
  std::optional<V> Staged(StagingArea& area) { return value_.Staged(area, {}); }
  bool IsStaged(StagingArea& area) { return value_.IsStaged(area); }
  const DBKey& Key() const { return *key_; }

 private:
  std::shared_ptr<const DBKey> key_;
  StagedStore<std::monostate, V> value_;
};

}  // namespace domain::consensus::datastructures::storeutil
