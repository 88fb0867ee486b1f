#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "domain/consensus/model/externalapi/hash.h"
#include "domain/consensus/model/externalapi/transaction.h"
#include "domain/consensus/model/externalapi/utxo.h"

namespace domain::consensus::model::externalapi {

struct TransactionAcceptanceData {
  std::shared_ptr<DomainTransaction> Transaction;
  std::uint64_t Fee = 0;
  bool IsAccepted = false;
  // One per input, in input order, for an accepted transaction; empty for a
  // rejected one.
  std::vector<UTXOEntryPtr> TransactionInputUTXOEntries;

  bool Equal(const TransactionAcceptanceData& other) const;
  std::shared_ptr<TransactionAcceptanceData> Clone() const;
};

struct BlockAcceptanceData {
  DomainHash BlockHash;
  // In the block's transaction order.
  std::vector<std::shared_ptr<externalapi::TransactionAcceptanceData>> TransactionAcceptanceData;

  bool Equal(const BlockAcceptanceData& other) const;
  std::shared_ptr<BlockAcceptanceData> Clone() const;
};

// One element per block of a chain block's merge set.
using AcceptanceData = std::vector<std::shared_ptr<BlockAcceptanceData>>;

bool AcceptanceDataEqual(const AcceptanceData& a, const AcceptanceData& b);
AcceptanceData CloneAcceptanceData(const AcceptanceData& data);

}  // namespace domain::consensus::model::externalapi
