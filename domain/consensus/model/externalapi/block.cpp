/*
 * Copies and compares whole blocks: a clone owns new transactions but shares the header, which is
 * immutable, and equality looks at contents rather than pointers.
 */
#include "domain/consensus/model/externalapi/block.h"

namespace domain::consensus::model::externalapi {

DomainBlock DomainBlock::Clone() const {
  DomainBlock copy;
  copy.Header = Header;
  copy.Transactions.reserve(Transactions.size());
  for (const auto& tx : Transactions) {
    copy.Transactions.push_back(std::make_shared<DomainTransaction>(tx->Clone()));
  }
  return copy;
}

bool DomainBlock::Equal(const DomainBlock& other) const {
  if (Transactions.size() != other.Transactions.size()) return false;
  // The other header may still be null when this one is present; the header's Equal accepts that
  // and gives false.
  if (Header == nullptr ? other.Header != nullptr : !Header->Equal(other.Header.get())) {
    return false;
  }
  for (size_t i = 0; i < Transactions.size(); ++i) {
    const auto& a = Transactions[i];
    const auto& b = other.Transactions[i];
    // Two absent transactions at one index count as equal.
    if (a == nullptr || b == nullptr) {
      if (a != b) return false;
      continue;
    }
    if (!a->Equal(*b)) return false;
  }
  return true;
}

}  // namespace domain::consensus::model::externalapi
