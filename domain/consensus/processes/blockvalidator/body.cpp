/*
 * Checks a block's transactions in two passes, each ending at the first error. The isolation pass
 * compares the body with its own header and with itself, fills in the masses and stages the block
 * again. The context pass reads that staged body and judges it against the DAG, the tips, the
 * pruning point and the past median time. Several checks index the first transaction, so their
 * order within a pass matters.
 */
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "domain/consensus/processes/blockvalidator/blockvalidator_impl.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/merkle/merkle.h"
#include "domain/consensus/utils/subnetworks/subnetworks.h"

namespace domain::consensus::processes::blockvalidator {

namespace ruleerrors = domain::consensus::ruleerrors;
namespace consensushashing = domain::consensus::utils::consensushashing;
namespace subnetworks = domain::consensus::utils::subnetworks;
using model::DomainHash;
using model::StagingArea;
using model::externalapi::BlockStatus;
using model::externalapi::DomainOutpoint;
using model::externalapi::DomainTransactionID;
using util::errors::Error;
using util::errors::Result;

namespace {

// Goes by the subnetwork ID alone; neither the inputs nor the position in the block are looked at.
bool isCoinbase(const model::externalapi::DomainTransaction& tx) {
  return tx.SubnetworkID == subnetworks::SubnetworkIDCoinbase;
}

}  // namespace

// ---- Body in isolation ----

Result<void> blockValidator::ValidateBodyInIsolation(StagingArea& stagingArea,
                                                     const DomainHash& blockHash) {
  infrastructure::logger::ScopedExecutionTime scope(log(), "ValidateBodyInIsolation");
  QEL_ASSIGN_OR_RETURN(auto b, d_.blockStore->Block(*d_.databaseContext, stagingArea, blockHash));
  QEL_RETURN_IF_ERROR(checkNoPrefilledInputs(*b));
  // Comes before the other rules on content, so that the body is known to be the one the header
  // commits to before its transactions are judged. A body that does not belong to the header is
  // reported as a bad root, whatever else is wrong with it.
  QEL_RETURN_IF_ERROR(checkBlockHashMerkleRoot(*b));
  // Must precede the coinbase checks, which read the first transaction without testing that there
  // is one.
  QEL_RETURN_IF_ERROR(checkBlockContainsAtLeastOneTransaction(*b));
  // Has to pass before the blue score is read, because that step treats the first transaction's
  // payload as a coinbase payload.
  QEL_RETURN_IF_ERROR(checkFirstBlockTransactionIsCoinbase(*b));
  QEL_RETURN_IF_ERROR(checkBlockContainsOnlyOneCoinbase(*b));
  QEL_RETURN_IF_ERROR(checkCoinbaseBlueScore(*b));
  QEL_RETURN_IF_ERROR(checkBlockTransactionOrder(*b));
  QEL_RETURN_IF_ERROR(checkTransactionsInIsolation(*b));
  // Works on the local copy. If it fails, the function returns before staging, so masses filled in
  // for only part of the block do not reach the store.
  QEL_RETURN_IF_ERROR(checkBlockMass(*b));
  // The store hands out copies: staging the block again is what keeps the
  // masses just filled in for the steps and the managers that follow.
  d_.blockStore->Stage(stagingArea, blockHash, *b);
  // From here on the area already holds the restaged block, so a failure in one of the last three
  // checks still leaves that block staged.
  QEL_RETURN_IF_ERROR(checkBlockDuplicateTransactions(*b));
  QEL_RETURN_IF_ERROR(checkBlockDoubleSpends(*b));
  return checkBlockHasNoChainedTransactions(*b);
}

Result<void> blockValidator::checkNoPrefilledInputs(const block& b) {
  for (const auto& tx : b.Transactions) {
    for (std::size_t i = 0; i < tx->Inputs.size(); ++i) {
      if (tx->Inputs[i].UTXOEntry) {
        // A caller's mistake, not the block's: the block stays valid.
        return Error::Newf("input %d in transaction %s has a prefilled UTXO entry", i,
                           consensushashing::TransactionID(*tx).String());
      }
    }
  }
  return {};
}

// The root depends on both the content and the order of the transactions, so adding, dropping,
// changing or moving one makes the values differ.
Result<void> blockValidator::checkBlockHashMerkleRoot(const block& b) {
  const DomainHash calculated = utils::merkle::CalculateHashMerkleRoot(b.Transactions);
  if (b.Header->HashMerkleRoot() != calculated) {
    return ruleerrors::ErrBadMerkleRoot().Wrapf(
        "block hash merkle root is invalid - block header indicates %s, but calculated value is %s",
        b.Header->HashMerkleRoot().String(), calculated.String());
  }
  return {};
}

Result<void> blockValidator::checkBlockContainsAtLeastOneTransaction(const block& b) {
  if (b.Transactions.empty()) {
    return ruleerrors::ErrNoTransactions().Wrapf("block does not contain any transactions");
  }
  return {};
}

// The list must not be empty: the index below is not checked. ValidateBodyInIsolation makes sure
// of it one step earlier.
Result<void> blockValidator::checkFirstBlockTransactionIsCoinbase(const block& b) {
  if (!isCoinbase(*b.Transactions[0])) {
    return ruleerrors::ErrFirstTxNotCoinbase().Wrapf(
        "first transaction in block is not a coinbase");
  }
  return {};
}

Result<void> blockValidator::checkBlockContainsOnlyOneCoinbase(const block& b) {
  // Starts at 1 because the first transaction has already been required to be a coinbase. A block
  // with nothing but its coinbase skips the loop.
  for (std::size_t i = 1; i < b.Transactions.size(); ++i) {
    if (isCoinbase(*b.Transactions[i])) {
      return ruleerrors::ErrMultipleCoinbases().Wrapf("block contains second coinbase at index %d",
                                                      i);
    }
  }
  return {};
}

// Compares two claims of the same block, the payload's and the header's. It does not ask whether
// that score is right for the block's place in the DAG. If the payload cannot be read, the
// extraction error is returned as it is.
Result<void> blockValidator::checkCoinbaseBlueScore(const block& b) {
  QEL_ASSIGN_OR_RETURN(
      auto payload, d_.coinbaseManager->ExtractCoinbaseDataBlueScoreAndSubsidy(*b.Transactions[0]));
  if (payload.BlueScore != b.Header->BlueScore()) {
    return ruleerrors::ErrUnexpectedCoinbaseBlueScore().Wrapf(
        "block blue score of %d is not the expected value of %d", payload.BlueScore,
        b.Header->BlueScore());
  }
  return {};
}

Result<void> blockValidator::checkBlockTransactionOrder(const block& b) {
  // From index 2: the first transaction after the coinbase has nothing
  // before it to be compared with.
  for (std::size_t i = 2; i < b.Transactions.size(); ++i) {
    // Strictly less, so equal IDs may stand side by side and their order within the group is free.
    // After the coinbase, IDs in the order 1, 1, 3 pass, while 1, 3, 1 fails at index 3. Comparing
    // neighbours is enough to prove the whole list sorted.
    if (subnetworks::Less(b.Transactions[i]->SubnetworkID, b.Transactions[i - 1]->SubnetworkID)) {
      return ruleerrors::ErrTransactionsNotSorted().Wrapf(
          "transactions must be sorted by subnetwork");
    }
  }
  return {};
}

Result<void> blockValidator::checkTransactionsInIsolation(const block& b) {
  for (const auto& tx : b.Transactions) {
    // Takes the DAA score from the header, since this pass does not consult the DAG for it.
    auto checked =
        d_.transactionValidator->ValidateTransactionInIsolation(*tx, b.Header->DAAScore());
    if (!checked.has_value()) {
      // Adds the transaction's ID to the validator's own error, so the message shows which of the
      // block's transactions was refused.
      return checked.error().Wrapf("transaction %s failed isolation check",
                                   consensushashing::TransactionID(*tx).String());
    }
  }
  return {};
}

// Takes the block by non-const reference because the masses are written into its transactions; the
// caller then stages that same block.
Result<void> blockValidator::checkBlockMass(block& b) {
  std::uint64_t total = 0;
  for (const auto& tx : b.Transactions) {
    d_.transactionValidator->PopulateMass(*tx);
    // The first test asks whether the sum would overflow without forming it, so the addition in
    // the second cannot wrap round to a small number. With a limit of 500000 and a total of
    // 499000, a mass of 1000 is accepted and 1001 is refused.
    if (tx->Mass > std::numeric_limits<std::uint64_t>::max() - total ||
        total + tx->Mass > d_.maxBlockMass) {
      return ruleerrors::ErrBlockMassTooHigh().Wrapf("block exceeded the mass limit of %d",
                                                     d_.maxBlockMass);
    }
    total += tx->Mass;
  }
  return {};
}

Result<void> blockValidator::checkBlockDuplicateTransactions(const block& b) {
  std::unordered_set<DomainTransactionID> seen;
  seen.reserve(b.Transactions.size());
  for (const auto& tx : b.Transactions) {
    const auto id = consensushashing::TransactionID(*tx);
    // The second member is false when the ID was already in the set, so a single lookup both tests
    // and records it.
    if (!seen.insert(id).second) {
      return ruleerrors::ErrDuplicateTx().Wrapf("block contains duplicate transaction %s",
                                                id.String());
    }
  }
  return {};
}

Result<void> blockValidator::checkBlockDoubleSpends(const block& b) {
  // Remembers who spent each outpoint first, so that the error can name both transactions. A
  // transaction that lists one outpoint twice is caught as well, and then both names are the same.
  std::unordered_map<DomainOutpoint, DomainTransactionID> spenders;
  for (const auto& tx : b.Transactions) {
    const auto id = consensushashing::TransactionID(*tx);
    for (const auto& input : tx->Inputs) {
      auto [it, inserted] = spenders.emplace(input.PreviousOutpoint, id);
      if (!inserted) {
        return ruleerrors::ErrDoubleSpendInSameBlock().Wrapf(
            "transaction %s spends outpoint %s that was already spent by transaction %s in this "
            "block",
            id.String(), input.PreviousOutpoint.String(), it->second.String());
      }
    }
  }
  return {};
}

// Collects all IDs before looking at any input, so the order in the block does not matter: the
// transaction at index 1 is refused for spending an output of the one at index 3, just as the
// other way round.
Result<void> blockValidator::checkBlockHasNoChainedTransactions(const block& b) {
  std::unordered_set<DomainTransactionID> ids;
  ids.reserve(b.Transactions.size());
  for (const auto& tx : b.Transactions) ids.insert(consensushashing::TransactionID(*tx));
  for (const auto& tx : b.Transactions) {
    for (std::size_t i = 0; i < tx->Inputs.size(); ++i) {
      const auto& spent = tx->Inputs[i].PreviousOutpoint.TransactionID;
      if (ids.contains(spent)) {
        return ruleerrors::ErrChainedTransactions().Wrapf(
            "block contains chained transactions: Input %d of transaction %s spend an output of "
            "transaction %s",
            i, consensushashing::TransactionID(*tx).String(), spent.String());
      }
    }
  }
  return {};
}

// ---- Body in context ----

Result<void> blockValidator::ValidateBodyInContext(StagingArea& stagingArea,
                                                   const DomainHash& blockHash,
                                                   bool isBlockWithTrustedData) {
  infrastructure::logger::ScopedExecutionTime scope(log(), "ValidateBodyInContext");
  // Trusted data skips this check and the two at the end, which leaves only the transactions' own
  // context rules. It runs before the body is loaded, so a pruned block is refused without that
  // read.
  if (!isBlockWithTrustedData) QEL_RETURN_IF_ERROR(checkBlockIsNotPruned(stagingArea, blockHash));
  QEL_ASSIGN_OR_RETURN(auto b, d_.blockStore->Block(*d_.databaseContext, stagingArea, blockHash));
  QEL_RETURN_IF_ERROR(checkBlockTransactions(stagingArea, blockHash, *b));
  if (!isBlockWithTrustedData) {
    QEL_RETURN_IF_ERROR(checkParentBlockBodiesExist(stagingArea, blockHash));
    QEL_RETURN_IF_ERROR(checkCoinbaseSubsidy(stagingArea, blockHash, *b));
  }
  return {};
}

Result<void> blockValidator::checkBlockIsNotPruned(StagingArea& stagingArea,
                                                   const DomainHash& blockHash) {
  QEL_ASSIGN_OR_RETURN(bool validated, hasValidatedHeader(stagingArea, blockHash));
  // Without a validated header this is not a body arriving late for a known block, so there is
  // nothing to refuse and the tips are not read.
  if (!validated) return {};
  QEL_ASSIGN_OR_RETURN(auto tips, d_.consensusStateStore->Tips(stagingArea, *d_.databaseContext));
  // A header that is already validated and lies in the past of a tip means the DAG has grown over
  // this block. Adding its body now is refused. Level 0 is used, the level of the direct parents.
  QEL_ASSIGN_OR_RETURN(bool belowTip,
                       d_.dagTopologyManagers[0]->IsAncestorOfAny(stagingArea, blockHash, tips));
  if (belowTip) {
    return ruleerrors::ErrPrunedBlock().Wrapf("cannot add block body to a pruned block %s",
                                              blockHash.String());
  }
  return {};
}

Result<void> blockValidator::checkBlockTransactions(StagingArea& stagingArea,
                                                    const DomainHash& blockHash, const block& b) {
  // Fetched once for the block and passed to each transaction, so all of them are judged against
  // the same time. Rules that need the spent outputs are not part of this step.
  QEL_ASSIGN_OR_RETURN(std::int64_t pastMedianTime,
                       d_.pastMedianTimeManager->PastMedianTime(stagingArea, blockHash));
  for (const auto& tx : b.Transactions) {
    QEL_RETURN_IF_ERROR(d_.transactionValidator->ValidateTransactionInContextIgnoringUTXO(
        stagingArea, *tx, blockHash, pastMedianTime));
  }
  return {};
}

Result<void> blockValidator::checkParentBlockBodiesExist(StagingArea& stagingArea,
                                                         const DomainHash& blockHash) {
  auto& topology = *d_.dagTopologyManagers[0];
  QEL_ASSIGN_OR_RETURN(auto parents, topology.Parents(stagingArea, blockHash));
  // A block whose sole parent is the virtual genesis has no real parent whose body could be looked
  // up.
  if (parents.size() == 1 && parents[0] == model::VirtualGenesisBlockHash()) return {};
  std::vector<DomainHash> missing;
  for (const auto& parent : parents) {
    QEL_ASSIGN_OR_RETURN(bool hasBody,
                         d_.blockStore->HasBlock(*d_.databaseContext, stagingArea, parent));
    if (hasBody) continue;
    QEL_ASSIGN_OR_RETURN(auto pruningPoint,
                         d_.pruningStore->PruningPoint(*d_.databaseContext, stagingArea));
    QEL_ASSIGN_OR_RETURN(bool belowPruningPoint,
                         topology.IsAncestorOf(stagingArea, parent, pruningPoint));
    // A missing body is excused when the parent is an ancestor of the pruning point. The pruning
    // point is read only after a body turns out to be missing, so the usual case costs one lookup
    // for each parent.
    if (belowPruningPoint) {
      log().Debugf("Block %s parent %s is missing a body, but is in the past of the pruning point",
                   blockHash.String(), parent.String());
      continue;
    }
    log().Debugf("Block %s parent %s is missing a body", blockHash.String(), parent.String());
    // Goes on after the first one, so the error carries the complete list of parents whose bodies
    // are needed.
    missing.push_back(parent);
  }
  if (!missing.empty()) return ruleerrors::NewErrMissingParents(std::move(missing));
  return {};
}

Result<void> blockValidator::checkCoinbaseSubsidy(StagingArea& stagingArea,
                                                  const DomainHash& blockHash, const block& b) {
  auto& topology = *d_.dagTopologyManagers[0];
  QEL_ASSIGN_OR_RETURN(auto pruningPoint,
                       d_.pruningStore->PruningPoint(*d_.databaseContext, stagingArea));
  QEL_ASSIGN_OR_RETURN(auto parents, topology.Parents(stagingArea, blockHash));
  for (const auto& parent : parents) {
    QEL_ASSIGN_OR_RETURN(bool inFuture, topology.IsAncestorOf(stagingArea, pruningPoint, parent));
    // A single parent outside the pruning point's future ends the check with success, and the
    // subsidy is then neither calculated nor compared. With one parent above the pruning point and
    // one beside it, any claimed amount passes this step.
    if (!inFuture) return {};
  }
  // The body in isolation rejects an empty block first, but this step is
  // callable alone and must not read past the end of the list.
  QEL_RETURN_IF_ERROR(checkBlockContainsAtLeastOneTransaction(b));
  QEL_ASSIGN_OR_RETURN(std::uint64_t due,
                       d_.coinbaseManager->CalcBlockSubsidy(stagingArea, blockHash));
  QEL_ASSIGN_OR_RETURN(
      auto payload, d_.coinbaseManager->ExtractCoinbaseDataBlueScoreAndSubsidy(*b.Transactions[0]));
  // The amounts must be equal, so claiming too little is refused like claiming too much: with 500
  // due, both 499 and 501 fail.
  if (payload.Subsidy != due) {
    return ruleerrors::ErrWrongCoinbaseSubsidy().Wrapf(
        "the subsidy specified on the coinbase of %s is wrong: expected %d but got %d",
        blockHash.String(), due, payload.Subsidy);
  }
  return {};
}

}  // namespace domain::consensus::processes::blockvalidator
