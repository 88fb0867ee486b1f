#pragma once

// Acceptance of one transaction into the mempool. Runs under the mempool's
// write lock; consensus calls are made while it is held.

#include <memory>
#include <vector>

#include "domain/miningmanager/mempool/mempool_state.h"
#include "util/errors/errors.h"

namespace domain::miningmanager::mempool {

// Checks `transaction`, fills its mass, input entries and fee, and puts it
// into the transactions pool (then unorphans what waited for it and applies
// the count limit), or keeps it as an orphan when `allowOrphan` and some of
// its outpoints are unknown. Returns deep copies: the transaction, then the
// orphans it unorphaned in that order; an orphan kept (or dropped because
// the orphan pool takes none) gives an empty list. The list stays as built
// even when the count limit then evicts some of it.
//
// Takes the transaction over: the mempool keeps this very object and writes
// into it later. Refusals are RuleErrors and leave both pools unchanged;
// errors of the consensus are returned unchanged. An orphan pool failure
// while unorphaning is returned although the transaction is already pooled.
util::errors::Result<std::vector<std::shared_ptr<DomainTransaction>>> validateAndInsertTransaction(
    MempoolState& mempool, std::shared_ptr<DomainTransaction> transaction, bool isHighPriority,
    bool allowOrphan);

// Gives each input that spends an output of a pool transaction (one of
// `parentsInPool`) an entry made from that output, at the DAA score of no
// accepted block, then has the consensus validate the transaction and fill
// in the rest. Returns the outpoints neither could fill (then nothing was
// validated); a consensus refusal is mapped to a mempool RuleError.
util::errors::Result<std::vector<DomainOutpoint>> fillInputsAndGetMissingParents(
    MempoolState& mempool, DomainTransaction& transaction,
    const model::IDToTransactionMap& parentsInPool);

}  // namespace domain::miningmanager::mempool
