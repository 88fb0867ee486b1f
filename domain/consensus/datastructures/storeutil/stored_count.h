#pragma once

// The entry count a counting store keeps under a single key, as a count
// message. It stays equal to the number of stored keys: the staged store
// counts only keys that really appear or disappear, and the count never goes
// below zero.

#include <cstdint>
#include <memory>

#include "domain/consensus/datastructures/storeutil/staged_store.h"

namespace domain::consensus::datastructures::storeutil {

template <typename CountMessage>
class StoredCount {
 public:
  // Reads the count key; an absent key is a count of 0.
  static Result<std::unique_ptr<StoredCount>> Load(DBReader& dbContext,
                                                   std::shared_ptr<const DBKey> key) {
    auto count = std::unique_ptr<StoredCount>(new StoredCount(std::move(key)));
    QEL_ASSIGN_OR_RETURN(bool has, dbContext.Has(*count->key_));
    if (has) {
      QEL_ASSIGN_OR_RETURN(auto bytes, dbContext.Get(*count->key_));
      QEL_ASSIGN_OR_RETURN(auto message, DecodeMessage<CountMessage>(bytes, "count"));
      count->committed_ = message.count();
    }
    return count;
  }

  std::uint64_t Committed() const { return committed_; }

  std::uint64_t With(std::int64_t delta) const {
    if (delta < 0 && static_cast<std::uint64_t>(-delta) > committed_) return 0;
    return committed_ + static_cast<std::uint64_t>(delta);
  }

  // Writes the count after `delta` into the transaction (at every commit of
  // the shard, also without changes) and takes it over once the batch is
  // written.
  Result<void> Commit(DBTransaction& dbTx, std::int64_t delta) {
    std::uint64_t next = With(delta);
    CountMessage message;
    message.set_count(next);
    QEL_RETURN_IF_ERROR(dbTx.Put(*key_, EncodeMessage(message)));
    dbTx.OnCommitted([this, next] { committed_ = next; });
    return util::errors::Ok();
  }

 private:
  explicit StoredCount(std::shared_ptr<const DBKey> key) : key_(std::move(key)) {}

  std::shared_ptr<const DBKey> key_;
  std::uint64_t committed_ = 0;
};

}  // namespace domain::consensus::datastructures::storeutil
