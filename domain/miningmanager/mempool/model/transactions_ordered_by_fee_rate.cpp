/*
 * Keeps pool records in a vector sorted by ascending fee rate, then by ID. Push and Remove both
 * start from findTransactionIndex, whose binary search gives the insertion point or the only place
 * looked at for removal. Rates are recomputed from the shared transactions, so changing the fee or
 * mass of a stored one can break the order the search relies on.
 */
#include "domain/miningmanager/mempool/model/transactions_ordered_by_fee_rate.h"

#include <algorithm>

namespace domain::miningmanager::mempool::model {

namespace errors = util::errors;

const errors::Error& ErrTransactionNotFound() {
  static const errors::Error err =
      errors::Error::New("Couldn't find transaction in mp.orderedTransactionsByFeeRate");
  return err;
}

namespace {

// Both operands are converted before dividing, which keeps the fraction: fee 3 over mass 2 gives
// 1.5, not 1.
double feeRate(const DomainTransaction& tx) {
  return static_cast<double>(tx.Fee) / static_cast<double>(tx.Mass);
}

}  // namespace

const std::shared_ptr<MempoolTransaction>& TransactionsOrderedByFeeRate::GetByIndex(
    std::int64_t index) const {
  QEL_CHECK(index >= 0 && static_cast<std::uint64_t>(index) < slice_.size(),
            "GetByIndex(%d) of a TransactionsOrderedByFeeRate of length %d", index, slice_.size());
  return slice_[static_cast<std::size_t>(index)];
}

errors::Result<std::pair<std::size_t, bool>> TransactionsOrderedByFeeRate::findTransactionIndex(
    const MempoolTransaction& transaction) const {
  const DomainTransaction& tx = *transaction.Transaction();
  // Refusing zero mass here keeps infinity and NaN out of the comparisons; a NaN rate would
  // compare false with everything and have no place in the order.
  if (tx.Fee == 0 || tx.Mass == 0) {
    return errors::Error::New(
        "findTransactionIndex expects a transaction with populated fee and mass");
  }
  const double rate = feeRate(tx);
  const DomainTransactionID id = transaction.TransactionID();
  // The first element e with rate(e) > rate, or rate(e) == rate and
  // id <= e's ID; lower_bound wants the negation of that.
  auto below = [rate, &id](const std::shared_ptr<MempoolTransaction>& element, int) {
    const double elementRate = feeRate(*element->Transaction());
    // Rates are compared exactly, so 200/100 and 2/1 tie at 2.0 and the ID decides.
    const bool atOrAbove =
        elementRate > rate || (elementRate == rate && id.LessOrEqual(element->TransactionID()));
    return !atOrAbove;
  };
  // The 0 is a placeholder: the comparator ignores its second argument and uses the captured rate
  // and ID. With stored rates 1, 2 and 3, a key of rate 2 gives index 1 if its ID is not above the
  // stored one's, otherwise 2.
  auto it = std::lower_bound(slice_.begin(), slice_.end(), 0, below);
  const std::size_t index = static_cast<std::size_t>(it - slice_.begin());
  // The end test must come first, since a key above every element leaves nothing to dereference.
  const bool found = it != slice_.end() && (*it)->TransactionID() == id;
  return std::pair{index, found};
}

errors::Result<void> TransactionsOrderedByFeeRate::Push(
    std::shared_ptr<MempoolTransaction> transaction) {
  // The position is found before the pointer is moved into the vector, and a refusal returns here
  // with the vector untouched.
  QEL_ASSIGN_OR_RETURN(auto position, findTransactionIndex(*transaction));
  slice_.insert(slice_.begin() + static_cast<std::ptrdiff_t>(position.first),
                std::move(transaction));
  return errors::Ok();
}

errors::Result<void> TransactionsOrderedByFeeRate::Remove(
    const std::shared_ptr<MempoolTransaction>& transaction) {
  QEL_ASSIGN_OR_RETURN(auto position, findTransactionIndex(*transaction));
  if (!position.second) {
    return ErrTransactionNotFound().Wrapf("Couldn't find %s in mp.orderedTransactionsByFeeRate",
                                          transaction->TransactionID().String());
  }
  return RemoveAtIndex(static_cast<std::int64_t>(position.first));
}

errors::Result<void> TransactionsOrderedByFeeRate::RemoveAtIndex(std::int64_t index) {
  // An index equal to the length is refused too, because it would make erase act on the end
  // iterator.
  if (index < 0 || static_cast<std::uint64_t>(index) >= slice_.size()) {
    return errors::Error::Newf("Index %d is out of bound of this TransactionsOrderedByFeeRate",
                               index);
  }
  slice_.erase(slice_.begin() + static_cast<std::ptrdiff_t>(index));
  return errors::Ok();
}

}  // namespace domain::miningmanager::mempool::model
