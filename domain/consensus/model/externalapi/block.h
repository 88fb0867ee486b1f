#pragma once

#include <memory>
#include <vector>

#include "domain/consensus/model/externalapi/blockheader.h"
#include "domain/consensus/model/externalapi/transaction.h"

namespace domain::consensus::model::externalapi {

struct DomainBlock {
  // Immutable and shared between copies.
  BlockHeaderPtr Header;
  // The coinbase transaction first.
  std::vector<std::shared_ptr<DomainTransaction>> Transactions;

  // A new block with a clone of every transaction and the same header.
  DomainBlock Clone() const;
  // Transaction counts, then headers, then each transaction pairwise.
  bool Equal(const DomainBlock& other) const;
};

}  // namespace domain::consensus::model::externalapi
