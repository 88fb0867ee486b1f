#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "domain/consensus/model/externalapi/hash.h"
#include "domain/consensus/model/externalapi/transaction.h"
#include "domain/consensus/model/staging_area.h"
#include "util/errors/errors.h"

namespace domain::consensus::model {

using externalapi::DomainHash;
using externalapi::DomainTransaction;

// The consensus rules of one transaction, alone and against its context.
// Consensus-critical: a validator that accepts what another rejects splits
// the network. Runs on the caller's task; the checks that reach the script
// engine share the consensus's signature caches, so their callers hold the
// consensus lock. Every rule violation is a rule error; store errors are
// returned unchanged.
class TransactionValidator {
 public:
  virtual ~TransactionValidator() = default;
  // Sets the transaction's mass when it is still 0; a mass already set is
  // kept, even if the transaction changed since.
  virtual void PopulateMass(DomainTransaction& transaction) = 0;
  // Coinbase maturity, input and output amounts, sequence locks, sig-op
  // counts and scripts, as seen from the block povBlockHash. Every input must
  // carry its UTXO entry; those that do not are reported together as
  // ErrMissingTxOut. Sets the transaction's Fee as soon as the amounts pass,
  // so a transaction failing a later check leaves with its fee set.
  virtual util::errors::Result<void> ValidateTransactionInContextAndPopulateFee(
      StagingArea& stagingArea, DomainTransaction& tx, const DomainHash& povBlockHash) = 0;
  // ValidateTransactionInContextAndPopulateFee of several transactions from
  // one point of view, with exactly the outcome of calling it for each in
  // order and stopping at the first failure: that transaction's error, the
  // fees of those before it set, and those after it left as they came.
  // `validated` is set to the number of transactions that passed before the
  // failure (all of them on success). An implementation may check them on
  // several threads; this one checks them in order.
  virtual util::errors::Result<void> ValidateTransactionsInContextAndPopulateFee(
      StagingArea& stagingArea, std::span<DomainTransaction* const> transactions,
      const DomainHash& povBlockHash, std::size_t& validated) {
    for (validated = 0; validated < transactions.size(); ++validated) {
      QEL_RETURN_IF_ERROR(ValidateTransactionInContextAndPopulateFee(
          stagingArea, *transactions[validated], povBlockHash));
    }
    return util::errors::Ok();
  }
  // The lock-time finality of the transaction at the DAA score of
  // povBlockHash and the given past median time (milliseconds). Reads no UTXO
  // entry.
  virtual util::errors::Result<void> ValidateTransactionInContextIgnoringUTXO(
      StagingArea& stagingArea, const DomainTransaction& tx, const DomainHash& povBlockHash,
      std::int64_t povBlockPastMedianTime) = 0;
  // The checks that need nothing but the transaction. povDAAScore takes part
  // in no check. Reads no store and no UTXO entry.
  virtual util::errors::Result<void> ValidateTransactionInIsolation(const DomainTransaction& tx,
                                                                    std::uint64_t povDAAScore) = 0;
};

}  // namespace domain::consensus::model
