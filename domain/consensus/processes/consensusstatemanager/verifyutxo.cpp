// Whether a block's header and transactions agree with its past UTXO set.

#include <algorithm>
#include <memory>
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

DomainHash consensusStateManager::calculateAcceptedIDMerkleRoot(
    const AcceptanceData& multiblockAcceptanceData) {
  std::vector<std::shared_ptr<DomainTransaction>> accepted;
  for (const auto& blockAcceptance : multiblockAcceptanceData) {
    for (const auto& slot : blockAcceptance->TransactionAcceptanceData) {
      if (slot->IsAccepted) accepted.push_back(slot->Transaction);
    }
  }
  std::vector<std::pair<model::externalapi::DomainTransactionID, std::size_t>> ids;
  ids.reserve(accepted.size());
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    ids.emplace_back(consensushashing::TransactionID(*accepted[i]), i);
  }
  std::sort(ids.begin(), ids.end());
  std::vector<std::shared_ptr<DomainTransaction>> sorted;
  sorted.reserve(accepted.size());
  for (const auto& [id, index] : ids) sorted.push_back(accepted[index]);
  return utils::merkle::CalculateIDMerkleRoot(sorted);
}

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
  for (std::size_t i = 1; i < block.Transactions.size(); ++i) {
    DomainTransaction& transaction = *block.Transactions[i];
    log().Tracef("Validating transaction %s against the past UTXO of block %s",
                 consensushashing::TransactionID(transaction).String(), blockHash.String());
    QEL_RETURN_IF_ERROR(populateTransactionWithUTXOEntriesFromVirtualOrDiff(
        stagingArea, transaction, pastUTXODiff.get()));
    QEL_RETURN_IF_ERROR(deps_.transactionValidator->ValidateTransactionInContextAndPopulateFee(
        stagingArea, transaction, blockHash));
  }
  return util::errors::Ok();
}

}  // namespace domain::consensus::processes::consensusstatemanager
