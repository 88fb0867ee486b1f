#pragma once

// The pool's transactions sorted by fee rate, lowest first: the eviction
// order when the pool is full.
//
// One contiguous array searched by binary search; insertion and removal move
// the tail. The key is (fee / mass in double precision, then the transaction
// ID as unsigned bytes, byte 0 first), read from the transaction at each
// comparison, so Remove finds a transaction only while its fee and mass are
// what they were at Push. No lock: runs under the mempool's lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "domain/miningmanager/mempool/model/mempool_transaction.h"
#include "util/errors/errors.h"

namespace domain::miningmanager::mempool::model {

// "Couldn't find transaction in mp.orderedTransactionsByFeeRate": made once;
// Remove wraps it, callers find it with Is().
const util::errors::Error& ErrTransactionNotFound();

class TransactionsOrderedByFeeRate {
 public:
  // The element at `index`; an index outside the list is a broken invariant
  // (fatal).
  const std::shared_ptr<MempoolTransaction>& GetByIndex(std::int64_t index) const;

  // Inserts at the transaction's position. Does not look for the same ID:
  // pushing one twice stores it twice. Error: "findTransactionIndex expects a
  // transaction with populated fee and mass" (fee or mass 0; nothing
  // changes).
  util::errors::Result<void> Push(std::shared_ptr<MempoolTransaction> transaction);

  // Removes the element at the transaction's position when it has the same
  // ID. Errors: the zero fee or mass error of Push; ErrTransactionNotFound
  // wrapped as "Couldn't find %s in mp.orderedTransactionsByFeeRate".
  // Nothing changes on an error.
  util::errors::Result<void> Remove(const std::shared_ptr<MempoolTransaction>& transaction);

  // Removes the element at `index`, keeping the order. Error: "Index %d is
  // out of bound of this TransactionsOrderedByFeeRate" (nothing changes).
  util::errors::Result<void> RemoveAtIndex(std::int64_t index);

  std::size_t Len() const { return slice_.size(); }
  const std::vector<std::shared_ptr<MempoolTransaction>>& Elements() const { return slice_; }

 private:
  // The lower-bound position of the transaction's key and whether the
  // element there has its ID.
  util::errors::Result<std::pair<std::size_t, bool>> findTransactionIndex(
      const MempoolTransaction& transaction) const;

  std::vector<std::shared_ptr<MempoolTransaction>> slice_;
};

}  // namespace domain::miningmanager::mempool::model
