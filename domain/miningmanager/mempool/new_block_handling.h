#pragma once

// What keeps the mempool in step with the DAG and feeds the block template
// builder. The caller holds the mempool's lock: the write side for the
// three that change the pools, the read side for blockCandidateTransactions.

#include <memory>
#include <vector>

#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "domain/miningmanager/mempool/mempool_state.h"
#include "util/errors/errors.h"

namespace domain::miningmanager::mempool {

// After a block was accepted: for each of its transactions but the first
// (the coinbase, skipped), in block order, takes it out of the mempool (its
// pool children stay), removes the pool transactions double spending it with
// their descendants, and unorphans what waited for it; then runs the orphan
// and the pool expiry scans. No count limit. Returns deep copies of the
// unorphaned transactions. The first error ends the call; what was done
// stays done.
util::errors::Result<std::vector<std::shared_ptr<DomainTransaction>>> handleNewBlockTransactions(
    MempoolState& mempool,
    const std::vector<std::shared_ptr<DomainTransaction>>& blockTransactions);

// Validates every high-priority transaction again, parents before their
// high-priority children, and removes (alone) those with an outpoint no
// longer to be found. Returns deep copies of the still-valid ones, parents
// first. An error of the consensus ends the walk.
util::errors::Result<std::vector<std::shared_ptr<DomainTransaction>>>
revalidateHighPriorityTransactions(MempoolState& mempool);

// Deep copies of the ready transactions (no parent in the pool) that may go
// into a block: the spam rule drops those paying less than a coin per extra
// output beyond two, and of those paying no more than that at most one takes
// part, the one with the oldest newest input, last.
std::vector<std::shared_ptr<DomainTransaction>> blockCandidateTransactions(
    const MempoolState& mempool);

// Removes each transaction the consensus refused in a new block: with its
// redeemers, unless it was refused for missing outpoints (its children may
// still be fine). The first error ends the call.
util::errors::Result<void> removeInvalidTransactions(
    MempoolState& mempool, const consensus::ruleerrors::ErrInvalidTransactionsInNewBlock& err);

}  // namespace domain::miningmanager::mempool
