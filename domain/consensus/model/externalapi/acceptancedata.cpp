/*
 * Compares and copies acceptance data level by level, from the list to its blocks to their
 * transaction records. Each Equal checks plain fields and sizes first, then hands the elements to
 * pointeesEqual, which calls the Equal of the level below. Elements are matched by index, so the
 * same records in another order are unequal. Cloning descends the same way and makes new records
 * down to the transaction itself.
 */
#include "domain/consensus/model/externalapi/acceptancedata.h"

namespace domain::consensus::model::externalapi {

namespace {

// Reference-aware: two absent records are equal, absent and present are not.
template <typename T>
bool pointeesEqual(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b) {
  // With at least one side null, the pointer comparison is true only when both are. Past this line
  // both can be dereferenced.
  if (a == nullptr || b == nullptr) return a == b;
  return a->Equal(*b);
}

}  // namespace

bool TransactionAcceptanceData::Equal(const TransactionAcceptanceData& other) const {
  if (!pointeesEqual(Transaction, other.Transaction)) return false;
  if (Fee != other.Fee || IsAccepted != other.IsAccepted) return false;
  // Equal sizes keep index i valid in both vectors below.
  if (TransactionInputUTXOEntries.size() != other.TransactionInputUTXOEntries.size()) return false;
  for (size_t i = 0; i < TransactionInputUTXOEntries.size(); ++i) {
    if (!pointeesEqual(TransactionInputUTXOEntries[i], other.TransactionInputUTXOEntries[i])) {
      return false;
    }
  }
  return true;
}

std::shared_ptr<TransactionAcceptanceData> TransactionAcceptanceData::Clone() const {
  // The member-wise copy still points at this record's transaction, so the next line replaces it
  // with a clone. The UTXO entries stay shared between both records.
  auto copy = std::make_shared<TransactionAcceptanceData>(*this);
  if (Transaction) copy->Transaction = std::make_shared<DomainTransaction>(Transaction->Clone());
  return copy;
}

bool BlockAcceptanceData::Equal(const BlockAcceptanceData& other) const {
  if (BlockHash != other.BlockHash) return false;
  if (TransactionAcceptanceData.size() != other.TransactionAcceptanceData.size()) return false;
  for (size_t i = 0; i < TransactionAcceptanceData.size(); ++i) {
    if (!pointeesEqual(TransactionAcceptanceData[i], other.TransactionAcceptanceData[i])) {
      return false;
    }
  }
  return true;
}

std::shared_ptr<BlockAcceptanceData> BlockAcceptanceData::Clone() const {
  auto copy = std::make_shared<BlockAcceptanceData>();
  copy->BlockHash = BlockHash;
  copy->TransactionAcceptanceData.reserve(TransactionAcceptanceData.size());
  for (const auto& tx : TransactionAcceptanceData) {
    // An absent record stays absent at its index, so positions keep matching the block's
    // transaction order.
    copy->TransactionAcceptanceData.push_back(tx ? tx->Clone() : nullptr);
  }
  return copy;
}

bool AcceptanceDataEqual(const AcceptanceData& a, const AcceptanceData& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!pointeesEqual(a[i], b[i])) return false;
  }
  return true;
}

AcceptanceData CloneAcceptanceData(const AcceptanceData& data) {
  AcceptanceData copy;
  copy.reserve(data.size());
  for (const auto& block : data) copy.push_back(block->Clone());
  return copy;
}

}  // namespace domain::consensus::model::externalapi
