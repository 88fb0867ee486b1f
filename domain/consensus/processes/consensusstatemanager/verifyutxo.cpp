// Whether a block's header and transactions agree with its past UTXO set.

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "domain/consensus/processes/consensusstatemanager/consensusstatemanager_impl.h"
#include "domain/consensus/processes/consensusstatemanager/log.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/merkle/merkle.h"

namespace domain::consensus::processes::consensusstatemanager {

using util::errors::Error;
using util::errors::Result;
namespace consensushashing = utils::consensushashing;

// The checks run in a fixed order and the first failure is returned, so a block with several
// faults is reported by the earliest one. The diff, acceptance data and multiset must have been
// calculated for this same block, as nothing here recomputes them. Although the block is const,
// its transactions are held by pointer, and the last step fills in their UTXO entries.
Result<void> consensusStateManager::verifyUTXO(StagingArea& stagingArea, const DomainBlock& block,
                                               const DomainHash& blockHash,
                                               const UTXODiffPtr& pastUTXODiff,
                                               const AcceptanceData& acceptanceData,
                                               const Multiset& multiset) {
  log().Debugf("Validating UTXO commitment for block %s", blockHash.String());
  QEL_RETURN_IF_ERROR(validateUTXOCommitment(block, blockHash, multiset));
  log().Debugf("UTXO commitment validation passed for block %s", blockHash.String());

  log().Debugf("Validating acceptedIDMerkleRoot for block %s", blockHash.String());
  QEL_RETURN_IF_ERROR(validateAcceptedIDMerkleRoot(block, blockHash, acceptanceData));
  log().Debugf("AcceptedIDMerkleRoot validation passed for block %s", blockHash.String());

  // Bodies pass body validation before they get here, which refuses a block
  // without a coinbase; a stored block without one is refused all the same.
  if (block.Transactions.empty()) {
    // Returned before the coinbase is read at index 0 below. It is a plain error, unlike the rule
    // errors given for a mismatch in the header or coinbase.
    return Error::Newf("block %s has no transactions", blockHash.String());
  }
  const DomainTransaction& coinbase = *block.Transactions[0];
  log().Debugf("Validating coinbase transaction %s for block %s",
               consensushashing::TransactionID(coinbase).String(), blockHash.String());
  QEL_RETURN_IF_ERROR(validateCoinbaseTransaction(stagingArea, blockHash, coinbase));
  log().Debugf("Coinbase transaction validation passed for block %s", blockHash.String());

  log().Debugf("Validating transactions against past UTXO for block %s", blockHash.String());
  QEL_RETURN_IF_ERROR(
      validateBlockTransactionsAgainstPastUTXO(stagingArea, block, blockHash, pastUTXODiff));
  log().Tracef("Transactions against past UTXO validation passed for block %s", blockHash.String());
  return util::errors::Ok();
}

Result<void> consensusStateManager::validateUTXOCommitment(const DomainBlock& block,
                                                           const DomainHash& blockHash,
                                                           const Multiset& multiset) {
  // Genesis passes whatever commitment its header carries; the exemption covers this check alone
  // and not the accepted ID root.
  if (blockHash == deps_.genesisHash) return util::errors::Ok();
  const DomainHash multisetHash = multiset.Hash();
  if (block.Header->UTXOCommitment() != multisetHash) {
    return ruleerrors::ErrBadUTXOCommitment().Wrapf(
        "block %s UTXO commitment is invalid - block header indicates %s, but calculated value "
        "is %s",
        blockHash.String(), block.Header->UTXOCommitment().String(), multisetHash.String());
  }
  return util::errors::Ok();
}

// There is no exemption for an empty acceptance: a block that accepts nothing must carry the root
// calculated over an empty list.
Result<void> consensusStateManager::validateAcceptedIDMerkleRoot(
    const DomainBlock& block, const DomainHash& blockHash, const AcceptanceData& acceptanceData) {
  const DomainHash calculated = calculateAcceptedIDMerkleRoot(acceptanceData);
  if (block.Header->AcceptedIDMerkleRoot() != calculated) {
    return ruleerrors::ErrBadMerkleRoot().Wrapf(
        "block %s accepted ID merkle root is invalid - block header indicates %s, but calculated "
        "value is %s",
        blockHash.String(), block.Header->AcceptedIDMerkleRoot().String(), calculated.String());
  }
  return util::errors::Ok();
}

// Sorting by transaction ID makes the root independent of the order in which merged blocks
// contributed their transactions. Changing the order or the filter would change the root and make
// headers that now match fail.
DomainHash consensusStateManager::calculateAcceptedIDMerkleRoot(
    const AcceptanceData& multiblockAcceptanceData) {
  std::vector<std::shared_ptr<DomainTransaction>> accepted;
  for (const auto& blockAcceptance : multiblockAcceptanceData) {
    for (const auto& slot : blockAcceptance->TransactionAcceptanceData) {
      // Transactions that were merged but not accepted do not count toward the root.
      if (slot->IsAccepted) accepted.push_back(slot->Transaction);
    }
  }
  std::vector<std::pair<model::externalapi::DomainTransactionID, std::size_t>> ids;
  ids.reserve(accepted.size());
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    // Each ID is hashed once and paired with its position, instead of being rehashed in every
    // comparison. IDs 9, 3, 5 give (9,0), (3,1), (5,2), which sort to positions 1, 2, 0. Equal IDs
    // fall back on the position, so the order is fully determined.
    ids.emplace_back(consensushashing::TransactionID(*accepted[i]), i);
  }
  std::sort(ids.begin(), ids.end());
  std::vector<std::shared_ptr<DomainTransaction>> sorted;
  sorted.reserve(accepted.size());
  for (const auto& [id, index] : ids) sorted.push_back(accepted[index]);
  return utils::merkle::CalculateIDMerkleRoot(sorted);
}

// The expected coinbase is built from the data found in the given one, so that data cannot cause a
// mismatch by itself; the rest has to agree with what the coinbase manager builds for this block.
// The comparison is by transaction hash, and an error from extracting or building is passed on as
// it is.
Result<void> consensusStateManager::validateCoinbaseTransaction(
    StagingArea& stagingArea, const DomainHash& blockHash,
    const DomainTransaction& coinbaseTransaction) {
  QEL_ASSIGN_OR_RETURN(auto payload, deps_.coinbaseManager->ExtractCoinbaseDataBlueScoreAndSubsidy(
                                         coinbaseTransaction));
  QEL_ASSIGN_OR_RETURN(auto expected, deps_.coinbaseManager->ExpectedCoinbaseTransaction(
                                          stagingArea, blockHash, *payload.CoinbaseData));
  const DomainHash given = consensushashing::TransactionHash(coinbaseTransaction);
  const DomainHash wanted = consensushashing::TransactionHash(*expected.ExpectedTransaction);
  log().Tracef("given coinbase hash: %s, expected coinbase hash: %s", given.String(),
               wanted.String());
  if (given != wanted) {
    return ruleerrors::ErrBadCoinbaseTransaction().Wrap(
        "coinbase transaction is not built as expected");
  }
  return util::errors::Ok();
}

Result<void> consensusStateManager::validateBlockTransactionsAgainstPastUTXO(
    StagingArea& stagingArea, const DomainBlock& block, const DomainHash& blockHash,
    const UTXODiffPtr& pastUTXODiff) {
  // Populating reads the stores and stays in order on this thread; the
  // checks, which need nothing but the transactions, are then handed over in
  // one batch that may spread them over threads. The outcome is that of
  // populating and checking each transaction in turn: the first failure in
  // block order wins, and a transaction the in-turn walk would not have
  // reached is left unpopulated.
  const std::size_t count = block.Transactions.size() > 0 ? block.Transactions.size() - 1 : 0;
  // Pointers into the block, so entries filled in here stay on its transactions. The coinbase is
  // left out: position t here is transaction t + 1 of the block.
  std::vector<DomainTransaction*> transactions;
  transactions.reserve(count);
  // Per input, in block order: whether it was populated before this walk.
  std::vector<bool> hadEntry;
  std::optional<util::errors::Error> populateFailure;
  for (std::size_t i = 1; i < block.Transactions.size(); ++i) {
    DomainTransaction& transaction = *block.Transactions[i];
    log().Tracef("Validating transaction %s against the past UTXO of block %s",
                 consensushashing::TransactionID(transaction).String(), blockHash.String());
    // Noted before populating, and for a transaction whose population then fails as well, so the
    // flags line up one to one with the inputs of the collected transactions.
    for (const auto& input : transaction.Inputs) hadEntry.push_back(input.UTXOEntry != nullptr);
    transactions.push_back(&transaction);
    auto populated = populateTransactionWithUTXOEntriesFromVirtualOrDiff(stagingArea, transaction,
                                                                         pastUTXODiff.get());
    if (!populated.has_value()) {
      // Held back because an earlier transaction may yet fail its checks and would then come
      // first. If population fails at position 3, positions 0 to 2 are still checked; a failure at
      // 1 is returned, and only if the three pass is this error.
      populateFailure = std::move(populated.error());
      break;
    }
  }
  // The one whose population failed is not checked.
  const std::size_t populatedCount =
      populateFailure ? transactions.size() - 1 : transactions.size();
  // Filled in by the validator and read below as the number of transactions that passed, which is
  // also the position of the failing one.
  std::size_t validated = 0;
  auto checked = deps_.transactionValidator->ValidateTransactionsInContextAndPopulateFee(
      stagingArea, std::span<DomainTransaction* const>(transactions.data(), populatedCount),
      blockHash, validated);
  if (checked.has_value()) {
    if (populateFailure) return std::move(*populateFailure);
    return util::errors::Ok();
  }
  // Transactions after the failing one were populated ahead of their turn.
  std::size_t inputIndex = 0;
  // Covers the transaction whose population failed too, since it may have received some entries.
  // With five transactions of two inputs each and a failure at position 2, inputs 6 to 9 are
  // cleared unless they had an entry before. The failing transaction keeps its entries, as it was
  // populated in its turn.
  for (std::size_t t = 0; t < transactions.size(); ++t) {
    for (auto& input : transactions[t]->Inputs) {
      if (t > validated && !hadEntry[inputIndex]) input.UTXOEntry = nullptr;
      // Advances for kept inputs as well; otherwise the flags would be matched with the wrong
      // inputs.
      ++inputIndex;
    }
  }
  return checked.error();
}

}  // namespace domain::consensus::processes::consensusstatemanager
