// The past UTXO set, acceptance data and multiset of a block.

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "domain/consensus/processes/consensusstatemanager/consensusstatemanager_impl.h"
#include "domain/consensus/processes/consensusstatemanager/log.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/subnetworks/subnetworks.h"
#include "domain/consensus/utils/utxo/utxo.h"

namespace domain::consensus::processes::consensusstatemanager {

using model::externalapi::BlockAcceptanceData;
using model::externalapi::TransactionAcceptanceData;
using model::externalapi::UTXOEntryPtr;
using util::errors::Error;
using util::errors::Result;

namespace {

// Splits failures into two kinds for maybeAcceptTransaction: a rule error means the transaction is
// not accepted and the work goes on, while anything else, such as a failed store read, has to be
// passed up. Treating the second kind as a rejection would turn a local fault into a wrong UTXO
// result.
bool isRuleError(const Error& err) { return err.As<ruleerrors::RuleError>() != nullptr; }

// The serialized bytes cover both the entry and its outpoint, so two outputs with equal amount and
// script still count as different elements.
Result<void> addUTXOToMultiset(Multiset& multiset, const UTXOEntry& entry,
                               const DomainOutpoint& outpoint) {
  QEL_ASSIGN_OR_RETURN(auto bytes, utils::utxo::SerializeUTXO(entry, outpoint));
  multiset.Add(bytes);
  return util::errors::Ok();
}

// Removal cancels an earlier add only if the bytes are identical. The entry must therefore carry
// the same amount, script, coinbase flag and DAA score as when the output was added.
Result<void> removeUTXOFromMultiset(Multiset& multiset, const UTXOEntry& entry,
                                    const DomainOutpoint& outpoint) {
  QEL_ASSIGN_OR_RETURN(auto bytes, utils::utxo::SerializeUTXO(entry, outpoint));
  multiset.Remove(bytes);
  return util::errors::Ok();
}

// Removes each spent output and adds each created one. A transaction with one input and two
// outputs gives one removal and two additions, at output indices 0 and 1. On an error the multiset
// may be left half updated, so the caller must drop it, as calculateMultiset does by returning the
// error.
Result<void> addTransactionToMultiset(Multiset& multiset, const DomainTransaction& transaction,
                                      std::uint64_t blockDAAScore, bool isCoinbase) {
  for (const auto& input : transaction.Inputs) {
    // Accepted transactions have every input populated; an empty one here
    // means the acceptance data was not made by this manager.
    if (!input.UTXOEntry) {
      return Error::Newf("accepted transaction %s has input %s without a UTXO entry",
                         utils::consensushashing::TransactionID(transaction).String(),
                         input.PreviousOutpoint.String());
    }
    QEL_RETURN_IF_ERROR(removeUTXOFromMultiset(multiset, *input.UTXOEntry, input.PreviousOutpoint));
  }
  const auto id = utils::consensushashing::TransactionID(transaction);
  for (std::size_t i = 0; i < transaction.Outputs.size(); ++i) {
    const auto& output = transaction.Outputs[i];
    // The entry gets the DAA score passed in, which is that of the accepting block and not of the
    // block that contains the transaction. If a block with score 500 merges the transaction, its
    // outputs are recorded with 500.
    auto entry =
        utils::utxo::NewUTXOEntry(output.Value, output.ScriptPublicKey, isCoinbase, blockDAAScore);
    QEL_RETURN_IF_ERROR(
        addUTXOToMultiset(multiset, *entry, DomainOutpoint{id, static_cast<std::uint32_t>(i)}));
  }
  return util::errors::Ok();
}

}  // namespace

// Works in three steps: restorePastUTXO rebuilds the selected parent's past UTXO as a diff from
// the virtual, applyMergeSetBlocks applies the merge set's transactions on top of it, and
// calculateMultiset derives the multiset from what was accepted. Nothing is staged here; the
// results are only returned.
Result<PastUTXOAndAcceptanceData> consensusStateManager::CalculatePastUTXOAndAcceptanceData(
    StagingArea& stagingArea, const DomainHash& blockHash) {
  infrastructure::logger::ScopedExecutionTime timer(log(), "CalculatePastUTXOAndAcceptanceData");
  log().Debugf("CalculatePastUTXOAndAcceptanceData start for block %s", blockHash.String());

  if (blockHash == deps_.genesisHash) {
    log().Debugf(
        "Block %s is the genesis. By definition, it has a predefined UTXO diff, empty acceptance "
        "data, and a predefined multiset",
        blockHash.String());
    // The genesis has no selected parent to build on, so both values are read back and must
    // already be stored or staged when this runs.
    QEL_ASSIGN_OR_RETURN(auto multiset, deps_.multisetStore->Get(db(), stagingArea, blockHash));
    QEL_ASSIGN_OR_RETURN(auto diff, deps_.utxoDiffStore->UTXODiff(db(), stagingArea, blockHash));
    return PastUTXOAndAcceptanceData{std::move(diff), {}, std::move(multiset)};
  }

  QEL_ASSIGN_OR_RETURN(auto data, ghostdagData(stagingArea, blockHash));
  if (!data->SelectedParent().has_value()) {
    return Error::Newf("block %s has no selected parent and is not the genesis",
                       blockHash.String());
  }
  const DomainHash selectedParent = *data->SelectedParent();
  log().Debugf("Restoring the past UTXO of block %s with selectedParent %s", blockHash.String(),
               selectedParent.String());
  QEL_ASSIGN_OR_RETURN(auto selectedParentPastUTXO, restorePastUTXO(stagingArea, selectedParent));
  log().Debugf(
      "Restored the past UTXO of block %s with selectedParent %s. Diff toAdd length: %d, "
      "toRemove length: %d",
      blockHash.String(), selectedParent.String(), selectedParentPastUTXO->ToAdd().Len(),
      selectedParentPastUTXO->ToRemove().Len());
  return calculatePastUTXOAndAcceptanceDataWithSelectedParentUTXO(stagingArea, blockHash,
                                                                  selectedParentPastUTXO);
}

// Lets a caller that already holds the selected parent's past UTXO skip restoring it. The diff
// must belong to the selected parent of this very block and be relative to the current virtual;
// neither is checked here.
Result<PastUTXOAndAcceptanceData>
consensusStateManager::calculatePastUTXOAndAcceptanceDataWithSelectedParentUTXO(
    StagingArea& stagingArea, const DomainHash& blockHash,
    const UTXODiffPtr& selectedParentPastUTXO) {
  QEL_ASSIGN_OR_RETURN(auto data, ghostdagData(stagingArea, blockHash));
  QEL_ASSIGN_OR_RETURN(auto daaScore, deps_.daaBlocksStore->DAAScore(db(), stagingArea, blockHash));

  log().Debugf("Applying blue blocks to the selected parent past UTXO of block %s",
               blockHash.String());
  QEL_ASSIGN_OR_RETURN(
      auto applied, applyMergeSetBlocks(stagingArea, blockHash, *selectedParentPastUTXO, daaScore));

  log().Debugf("Calculating the multiset of %s", blockHash.String());
  // The multiset needs the acceptance data, so it comes after applyMergeSetBlocks, and before the
  // return below moves that data away.
  QEL_ASSIGN_OR_RETURN(auto multiset, calculateMultiset(stagingArea, blockHash, applied.Acceptance,
                                                        *data, daaScore));
  log().Debugf("The multiset of block %s resolved to: %s", blockHash.String(),
               multiset->Hash().String());

  return PastUTXOAndAcceptanceData{applied.AccumulatedDiff->ToImmutable(),
                                   std::move(applied.Acceptance), std::move(multiset)};
}

// Each block's diff is stored relative to its diff child, and the chain of children ends at a
// block without one, whose diff is relative to the virtual. The method walks that chain to its
// end, then folds the diffs into a single one that leads from the virtual's UTXO set to the
// block's.
Result<UTXODiffPtr> consensusStateManager::restorePastUTXO(StagingArea& stagingArea,
                                                           const DomainHash& blockHash) {
  infrastructure::logger::ScopedExecutionTime timer(log(), "restorePastUTXO");
  log().Debugf("restorePastUTXO start for block %s", blockHash.String());

  log().Debugf("Collecting UTXO diffs for block %s", blockHash.String());
  std::vector<UTXODiffPtr> utxoDiffs;
  // A stored loop of diff children would make the walk endless; the stored
  // data comes from disk, so it is refused instead.
  std::unordered_set<DomainHash> seen;
  DomainHash current = blockHash;
  while (true) {
    // The starting block is recorded too, so a block stored as its own diff child is caught on the
    // second pass.
    if (!seen.insert(current).second) {
      return Error::Newf("the UTXO diff children of block %s loop back to block %s",
                         blockHash.String(), current.String());
    }
    log().Debugf("Collecting UTXO diff for block %s", current.String());
    QEL_ASSIGN_OR_RETURN(auto diff, deps_.utxoDiffStore->UTXODiff(db(), stagingArea, current));
    log().Debugf("Collected UTXO diff for block %s: toAdd: %d, toRemove: %d", current.String(),
                 diff->ToAdd().Len(), diff->ToRemove().Len());
    utxoDiffs.push_back(std::move(diff));

    QEL_ASSIGN_OR_RETURN(bool hasChild,
                         deps_.utxoDiffStore->HasUTXODiffChild(db(), stagingArea, current));
    if (!hasChild) {
      log().Debugf("Block %s does not have a UTXO diff child, meaning we reached the virtual",
                   current.String());
      break;
    }
    QEL_ASSIGN_OR_RETURN(current, deps_.utxoDiffStore->UTXODiffChild(db(), stagingArea, current));
  }

  log().Debugf("Applying the collected UTXO diffs for block %s in reverse order",
               blockHash.String());
  auto accumulatedDiff = utils::utxo::NewMutableUTXODiff();
  // Collection ran from the block towards the virtual, but each diff only makes sense on top of
  // the one nearer the virtual. For a chain A, B, C where C has no child, the diffs are applied as
  // C, B, A.
  for (auto it = utxoDiffs.rbegin(); it != utxoDiffs.rend(); ++it) {
    QEL_RETURN_IF_ERROR(accumulatedDiff->WithDiffInPlace(**it));
  }
  return accumulatedDiff->ToImmutable();
}

// Goes through the merge set in its sorted order with one diff that grows as transactions are
// accepted. Order decides conflicts: if two merged blocks spend the same outpoint, the transaction
// met first is accepted and the later one finds the outpoint missing.
Result<consensusStateManager::MergeSetResult> consensusStateManager::applyMergeSetBlocks(
    StagingArea& stagingArea, const DomainHash& blockHash,
    const UTXODiff& selectedParentPastUTXODiff, std::uint64_t daaScore) {
  QEL_ASSIGN_OR_RETURN(auto mergeSetHashes,
                       deps_.ghostdagManager->GetSortedMergeSet(stagingArea, blockHash));
  log().Debugf("Merge set for block %s is %v", blockHash.String(), hashesString(mergeSetHashes));
  // Copies: accepting a transaction writes the spent entries into its inputs.
  QEL_ASSIGN_OR_RETURN(auto blocks, deps_.blockStore->Blocks(db(), stagingArea, mergeSetHashes));

  MergeSetResult result;
  // Works on a clone, so the caller's diff is not changed by the transactions applied here.
  result.AccumulatedDiff = selectedParentPastUTXODiff.CloneMutable();
  result.Acceptance.reserve(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // Relies on the sorted merge set starting with the selected parent, and on the blocks coming
    // back in the order of the requested hashes, as the index also pairs the two lists below.
    const bool isSelectedParent = i == 0;
    auto blockAcceptance = std::make_shared<BlockAcceptanceData>();
    blockAcceptance->BlockHash = mergeSetHashes[i];
    blockAcceptance->TransactionAcceptanceData.reserve(blocks[i]->Transactions.size());
    for (const auto& transaction : blocks[i]->Transactions) {
      QEL_ASSIGN_OR_RETURN(
          bool isAccepted,
          maybeAcceptTransaction(stagingArea, *transaction, blockHash, isSelectedParent,
                                 *result.AccumulatedDiff, daaScore));
      auto slot = std::make_shared<TransactionAcceptanceData>();
      slot->Transaction = transaction;
      // The fee is filled in by the validator during acceptance, so it is read after that call.
      // For a coinbase, or a transaction turned down before validation, it is whatever the loaded
      // copy held.
      slot->Fee = transaction->Fee;
      slot->IsAccepted = isAccepted;
      // Rejected transactions still get a slot, which keeps slot positions equal to transaction
      // positions in the block, but no input entries, since theirs may be only partly populated.
      if (isAccepted) {
        slot->TransactionInputUTXOEntries.reserve(transaction->Inputs.size());
        for (const auto& input : transaction->Inputs) {
          slot->TransactionInputUTXOEntries.push_back(input.UTXOEntry);
        }
      }
      blockAcceptance->TransactionAcceptanceData.push_back(std::move(slot));
    }
    result.Acceptance.push_back(std::move(blockAcceptance));
  }
  return result;
}

// Has three outcomes: true once the transaction is added to the diff, false when a consensus rule
// turns it down, and an error when the check itself could not be done. On false the diff is
// unchanged, though some inputs of the transaction may already hold entries.
Result<bool> consensusStateManager::maybeAcceptTransaction(
    StagingArea& stagingArea, DomainTransaction& transaction, const DomainHash& blockHash,
    bool isSelectedParent, MutableUTXODiff& accumulatedUTXODiff, std::uint64_t blockDAAScore) {
  const auto transactionID = utils::consensushashing::TransactionID(transaction);
  log().Tracef("maybeAcceptTransaction start for transaction %s in block %s",
               transactionID.String(), blockHash.String());
  {
    // The view is dropped before AddTransaction below invalidates it.
    auto view = accumulatedUTXODiff.ToImmutable();
    auto populated =
        populateTransactionWithUTXOEntriesFromVirtualOrDiff(stagingArea, transaction, view.get());
    if (!populated.has_value()) {
      if (!isRuleError(populated.error())) return populated.error();
      log().Tracef("Failed to populate transaction %s in block %s: %s", transactionID.String(),
                   blockHash.String(), populated.error().Message());
      return false;
    }
  }

  // Of all merged coinbases only the selected parent's is accepted. It skips the validator, as it
  // spends no earlier outputs from which a fee could be worked out.
  if (transaction.SubnetworkID == utils::subnetworks::SubnetworkIDCoinbase) {
    if (!isSelectedParent) {
      log().Tracef(
          "Transaction %s is the coinbase of block %s but said block is not in the selected "
          "parent chain. As such, it is not accepted",
          transactionID.String(), blockHash.String());
      return false;
    }
  } else {
    // The context is the merging block, not the block that contains the transaction, so the same
    // transaction can pass under one merging block and fail under another.
    auto validated = deps_.transactionValidator->ValidateTransactionInContextAndPopulateFee(
        stagingArea, transaction, blockHash);
    if (!validated.has_value()) {
      if (!isRuleError(validated.error())) return validated.error();
      log().Tracef("Validation failed for transaction %s in block %s: %s", transactionID.String(),
                   blockHash.String(), validated.error().Message());
      return false;
    }
  }

  // From here on, later transactions of the merge set can spend these outputs and can no longer
  // spend these inputs. A failure at this point is passed up as an error, not treated as a
  // rejection.
  QEL_RETURN_IF_ERROR(accumulatedUTXODiff.AddTransaction(transaction, blockDAAScore));
  log().Tracef("Transaction %s in block %s is accepted", transactionID.String(),
               blockHash.String());
  return true;
}

// Starts from the selected parent's multiset and replays only the accepted transactions, so that
// multiset must already be stored or staged. It also depends on the entries that acceptance wrote
// into the transaction inputs.
Result<std::unique_ptr<Multiset>> consensusStateManager::calculateMultiset(
    StagingArea& stagingArea, const DomainHash& blockHash, const AcceptanceData& acceptanceData,
    const BlockGHOSTDAGData& blockGHOSTDAGData, std::uint64_t daaScore) {
  if (blockHash == deps_.genesisHash) {
    log().Debugf(
        "Selected parent is nil, which could only happen for the genesis. The genesis has a "
        "predefined multiset");
    return deps_.multisetStore->Get(db(), stagingArea, blockHash);
  }
  if (!blockGHOSTDAGData.SelectedParent().has_value()) {
    return Error::Newf("block %s has no selected parent and is not the genesis",
                       blockHash.String());
  }
  const DomainHash& selectedParent = *blockGHOSTDAGData.SelectedParent();
  // The store hands out a copy, so the selected parent's stays as it is.
  QEL_ASSIGN_OR_RETURN(auto multiset, deps_.multisetStore->Get(db(), stagingArea, selectedParent));
  log().Debugf("The multiset for the selected parent %s is: %s", selectedParent.String(),
               multiset->Hash().String());
  for (const auto& blockAcceptance : acceptanceData) {
    const auto& slots = blockAcceptance->TransactionAcceptanceData;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (!slots[i]->IsAccepted) continue;
      // The coinbase flag comes from the slot position, which relies on a block's first
      // transaction being its coinbase.
      QEL_RETURN_IF_ERROR(
          addTransactionToMultiset(*multiset, *slots[i]->Transaction, daaScore, i == 0));
    }
  }
  return multiset;
}

// With no diff given, inputs are looked up in the virtual's UTXO set alone.
Result<void> consensusStateManager::PopulateTransactionWithUTXOEntries(
    StagingArea& stagingArea, DomainTransaction& transaction) {
  return populateTransactionWithUTXOEntriesFromVirtualOrDiff(stagingArea, transaction, nullptr);
}

// Looks up each input in the diff first and then in the stored virtual UTXO set. Missing outpoints
// are gathered rather than failing at the first, so the rule error names them all; inputs that
// were found stay populated even then. A store failure ends the loop at once.
Result<void> consensusStateManager::populateTransactionWithUTXOEntriesFromVirtualOrDiff(
    StagingArea& stagingArea, DomainTransaction& transaction, const UTXODiff* utxoDiff) {
  std::vector<DomainOutpoint> missingOutpoints;
  for (auto& input : transaction.Inputs) {
    // An entry that is already set is kept as it is, without a lookup in the diff or the store.
    if (input.UTXOEntry) {
      log().Tracef("Skipping outpoint %s because it is already populated",
                   input.PreviousOutpoint.String());
      continue;
    }
    if (utxoDiff != nullptr) {
      // Additions are checked before removals, so an outpoint present in both resolves to the
      // added entry.
      if (UTXOEntryPtr entry = utxoDiff->ToAdd().Get(input.PreviousOutpoint)) {
        log().Tracef("Populating outpoint %s from the given utxoDiff",
                     input.PreviousOutpoint.String());
        input.UTXOEntry = std::move(entry);
        continue;
      }
      // The stored set may still hold this outpoint, because it reflects the virtual and not the
      // diff. Falling through to the store would bring a spent output back.
      if (utxoDiff->ToRemove().Contains(input.PreviousOutpoint)) {
        log().Tracef("Outpoint %s is missing in the given utxoDiff",
                     input.PreviousOutpoint.String());
        missingOutpoints.push_back(input.PreviousOutpoint);
        continue;
      }
    }
    // Asking for existence first lets an absent outpoint become a rule error, while a failed read
    // stays a plain error.
    QEL_ASSIGN_OR_RETURN(bool has, deps_.consensusStateStore->HasUTXOByOutpoint(
                                       db(), stagingArea, input.PreviousOutpoint));
    if (!has) {
      log().Tracef("Outpoint %s is missing in the database", input.PreviousOutpoint.String());
      missingOutpoints.push_back(input.PreviousOutpoint);
      continue;
    }
    log().Tracef("Populating outpoint %s from the database", input.PreviousOutpoint.String());
    QEL_ASSIGN_OR_RETURN(input.UTXOEntry, deps_.consensusStateStore->UTXOByOutpoint(
                                              db(), stagingArea, input.PreviousOutpoint));
  }
  if (!missingOutpoints.empty()) return ruleerrors::NewErrMissingTxOut(std::move(missingOutpoints));
  return util::errors::Ok();
}

}  // namespace domain::consensus::processes::consensusstatemanager
