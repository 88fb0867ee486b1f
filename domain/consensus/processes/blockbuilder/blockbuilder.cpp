/*
 * Assembles a new block on top of the virtual block from transactions the caller supplies. The
 * transactions are copied and checked against the virtual's state first; then the coinbase is
 * obtained and put in front of them, and the header is computed over that final list. One staging
 * area, made for the call and dropped after it, is passed through the steps, so they share one
 * view of the stores. Rule violations are gathered over the whole list, while other errors end the
 * build at once.
 */
#include "domain/consensus/processes/blockbuilder/blockbuilder.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "domain/consensus/model/model.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "domain/consensus/utils/blockheader/blockheader.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/merkle/merkle.h"
#include "infrastructure/logger/logger.h"

namespace domain::consensus::processes::blockbuilder {

namespace {

using model::DomainHash;
using model::StagingArea;
using model::externalapi::AcceptanceData;
using model::externalapi::DomainBlock;
using model::externalapi::DomainTransaction;
using TransactionPtr = std::shared_ptr<DomainTransaction>;

// The subsystem is registered on the first call and the reference kept, so later calls do not
// register again.
infrastructure::logger::Logger& log() {
  static infrastructure::logger::Logger& logger = infrastructure::logger::RegisterSubSystem("BDAG");
  return logger;
}

constexpr std::uint16_t kBlockVersion = 1;

// The virtual block stands in for the block being made: its parents, DAA score, difficulty,
// acceptance data and multiset are read as if they were already the new block's.
class blockBuilder final : public model::BlockBuilder {
 public:
  // Checks up front the pointers that the methods below dereference without testing them again.
  explicit blockBuilder(Dependencies deps) : deps_(std::move(deps)) {
    QEL_CHECK(deps_.databaseContext && deps_.clock, "block builder made without its database");
    QEL_CHECK(deps_.difficultyManager && deps_.pastMedianTimeManager && deps_.coinbaseManager &&
                  deps_.consensusStateManager && deps_.transactionValidator &&
                  deps_.pruningManager && deps_.blockParentBuilder,
              "block builder made without one of its managers");
    QEL_CHECK(deps_.acceptanceDataStore && deps_.blockRelationStore && deps_.multisetStore &&
                  deps_.ghostdagDataStore && deps_.daaBlocksStore,
              "block builder made without one of its stores");
  }

  util::errors::Result<model::BuiltBlock> BuildBlock(
      const model::DomainCoinbaseData& coinbaseData,
      const std::vector<TransactionPtr>& transactions) override {
    infrastructure::logger::ScopedExecutionTime timing(log(), "BuildBlock");
    // Read only, never committed.
    auto stagingArea = model::NewStagingArea();
    return buildBlock(*stagingArea, coinbaseData, transactions);
  }

 private:
  util::errors::Result<model::BuiltBlock> buildBlock(StagingArea& stagingArea,
                                                     const model::DomainCoinbaseData& coinbaseData,
                                                     const std::vector<TransactionPtr>& given) {
    // The caller's transactions may be read by other tasks (the mempool)
    // while we fill their entries and fees, so the block gets copies.
    std::vector<TransactionPtr> copies;
    copies.reserve(given.size());
    for (std::size_t i = 0; i < given.size(); ++i) {
      // A null entry has to fail before Clone dereferences it. The reported index counts from 0,
      // so a null second entry is named transaction 1.
      if (!given[i]) {
        return util::errors::Error::Newf("transaction %d given for a new block is null", i);
      }
      // copies[i] is the clone of given[i]; validateTransactions relies on the matching indexes to
      // report the caller's object for a failing copy.
      copies.push_back(std::make_shared<DomainTransaction>(given[i]->Clone()));
    }

    // Comes before the coinbase and the header, so a list with an invalid transaction costs
    // neither.
    QEL_RETURN_IF_ERROR(validateTransactions(stagingArea, given, copies));

    QEL_ASSIGN_OR_RETURN(
        const DomainHash newBlockPruningPoint,
        deps_.pruningManager->ExpectedHeaderPruningPoint(stagingArea, model::VirtualBlockHash()));

    QEL_ASSIGN_OR_RETURN(auto coinbase, deps_.coinbaseManager->ExpectedCoinbaseTransaction(
                                            stagingArea, model::VirtualBlockHash(), coinbaseData));

    std::vector<TransactionPtr> transactionsWithCoinbase;
    transactionsWithCoinbase.reserve(copies.size() + 1);
    // Only the transaction is moved out; coinbase.HasRedReward is still read for the result. The
    // coinbase takes index 0, so three given transactions make a list of four.
    transactionsWithCoinbase.push_back(std::move(coinbase.ExpectedTransaction));
    for (auto& tx : copies) transactionsWithCoinbase.push_back(std::move(tx));

    // The list must be complete and in its final order by now, because the header's hash merkle
    // root is taken over it.
    QEL_ASSIGN_OR_RETURN(auto header,
                         buildHeader(stagingArea, transactionsWithCoinbase, newBlockPruningPoint));

    auto block = std::make_shared<DomainBlock>();
    block->Header = std::move(header);
    // Moved only after buildHeader has read it, so the block carries exactly the list its header
    // commits to.
    block->Transactions = std::move(transactionsWithCoinbase);
    return model::BuiltBlock{std::move(block), coinbase.HasRedReward};
  }

  // Every invalid transaction is reported, not just the first, so that the
  // caller can drop them all before it asks again. The report names the
  // caller's own transactions.
  util::errors::Result<void> validateTransactions(StagingArea& stagingArea,
                                                  const std::vector<TransactionPtr>& given,
                                                  const std::vector<TransactionPtr>& copies) {
    // Of three transactions where the first and last break a rule, this ends up holding given[0]
    // and given[2], each with its own error.
    std::vector<ruleerrors::InvalidTransaction> invalid;
    for (std::size_t i = 0; i < copies.size(); ++i) {
      auto validated = validateTransaction(stagingArea, *copies[i]);
      if (validated.has_value()) continue;
      // An error that is not a rule error, such as a failed store read, does not show the
      // transaction to be invalid. It is returned alone, and the violations collected so far are
      // dropped.
      if (validated.error().As<ruleerrors::RuleError>() == nullptr) return validated.error();
      invalid.push_back(ruleerrors::InvalidTransaction{given[i], validated.error()});
    }
    if (!invalid.empty())
      return ruleerrors::NewErrInvalidTransactionsInNewBlock(std::move(invalid));
    return util::errors::Ok();
  }

  util::errors::Result<void> validateTransaction(StagingArea& stagingArea,
                                                 DomainTransaction& transaction) {
    // The inputs are validated against the virtual's UTXO set only, never
    // against entries the transaction came with. The transaction is the
    // block's own copy, so no entry stays on it afterwards: a block carries
    // none, and the consensus refuses one that does.
    for (auto& input : transaction.Inputs) input.UTXOEntry = nullptr;
    // Held instead of returned directly, so that the entries are cleared on failure as well.
    auto result = validateTransactionAgainstVirtual(stagingArea, transaction);
    for (auto& input : transaction.Inputs) input.UTXOEntry = nullptr;
    return result;
  }

  // Fills the entries from the virtual's state, then checks lock time, then the rest. The last
  // check needs an entry on every input, so the filling cannot move after it.
  util::errors::Result<void> validateTransactionAgainstVirtual(StagingArea& stagingArea,
                                                               DomainTransaction& transaction) {
    QEL_RETURN_IF_ERROR(
        deps_.consensusStateManager->PopulateTransactionWithUTXOEntries(stagingArea, transaction));
    QEL_ASSIGN_OR_RETURN(
        const std::int64_t virtualPastMedianTime,
        deps_.pastMedianTimeManager->PastMedianTime(stagingArea, model::VirtualBlockHash()));
    // Needs no UTXO entry and runs no script, so a transaction that is not yet final is refused
    // before the heavier checks, with its fee still unset.
    QEL_RETURN_IF_ERROR(deps_.transactionValidator->ValidateTransactionInContextIgnoringUTXO(
        stagingArea, transaction, model::VirtualBlockHash(), virtualPastMedianTime));
    // The fee is written to the block's copy; the caller's transaction keeps whatever it had.
    return deps_.transactionValidator->ValidateTransactionInContextAndPopulateFee(
        stagingArea, transaction, model::VirtualBlockHash());
  }

  // Of the fields computed here, only the hash merkle root depends on the new block's
  // transactions. The accepted ID root and the UTXO commitment describe what the virtual has
  // already accepted, so the transactions passed in do not affect them.
  util::errors::Result<model::externalapi::BlockHeaderPtr> buildHeader(
      StagingArea& stagingArea, const std::vector<TransactionPtr>& transactionsWithCoinbase,
      const DomainHash& newBlockPruningPoint) {
    QEL_ASSIGN_OR_RETURN(
        const std::uint64_t daaScore,
        deps_.daaBlocksStore->DAAScore(db(), stagingArea, model::VirtualBlockHash()));
    // The DAA score is read first because building the parents takes it as input; the same value
    // then goes into the header.
    QEL_ASSIGN_OR_RETURN(auto parents, newBlockParents(stagingArea, daaScore));
    QEL_ASSIGN_OR_RETURN(const std::int64_t timeInMilliseconds, newBlockTime(stagingArea));
    QEL_ASSIGN_OR_RETURN(const std::uint32_t bits, deps_.difficultyManager->RequiredDifficulty(
                                                       stagingArea, model::VirtualBlockHash()));
    const DomainHash hashMerkleRoot =
        utils::merkle::CalculateHashMerkleRoot(transactionsWithCoinbase);
    QEL_ASSIGN_OR_RETURN(const DomainHash acceptedIDMerkleRoot,
                         newBlockAcceptedIDMerkleRoot(stagingArea));
    QEL_ASSIGN_OR_RETURN(auto multiset,
                         deps_.multisetStore->Get(db(), stagingArea, model::VirtualBlockHash()));
    const DomainHash utxoCommitment = multiset->Hash();
    QEL_ASSIGN_OR_RETURN(
        auto virtualGHOSTDAGData,
        deps_.ghostdagDataStore->Get(db(), stagingArea, model::VirtualBlockHash(), false));

    return utils::blockheader::NewImmutableBlockHeader(
        kBlockVersion, std::move(parents), hashMerkleRoot, acceptedIDMerkleRoot, utxoCommitment,
        timeInMilliseconds, bits, 0, daaScore, virtualGHOSTDAGData->BlueScore(),
        virtualGHOSTDAGData->BlueWork(), newBlockPruningPoint);
  }

  // The virtual's direct parents are the starting point, from which the block parent builder makes
  // the header's lists of parents by level.
  util::errors::Result<std::vector<model::externalapi::BlockLevelParents>> newBlockParents(
      StagingArea& stagingArea, std::uint64_t daaScore) {
    QEL_ASSIGN_OR_RETURN(
        const auto virtualRelations,
        deps_.blockRelationStore->BlockRelation(db(), stagingArea, model::VirtualBlockHash()));
    return deps_.blockParentBuilder->BuildParents(stagingArea, daaScore, virtualRelations.Parents);
  }

  // A block may not be older than the virtual's past median time allows,
  // whatever the local clock says.
  util::errors::Result<std::int64_t> newBlockTime(StagingArea& stagingArea) {
    const std::int64_t now = deps_.clock->Now().UnixMilliseconds();
    QEL_ASSIGN_OR_RETURN(const std::int64_t minTime,
                         minBlockTime(stagingArea, model::VirtualBlockHash()));
    // With a past median time of 1000 the minimum is 1001: a clock at 900 gives 1001, a clock at
    // 5000 gives 5000.
    return std::max(now, minTime);
  }

  util::errors::Result<std::int64_t> minBlockTime(StagingArea& stagingArea,
                                                  const DomainHash& hash) {
    QEL_ASSIGN_OR_RETURN(const std::int64_t pastMedianTime,
                         deps_.pastMedianTimeManager->PastMedianTime(stagingArea, hash));
    // The smallest whole millisecond strictly later than the median.
    return pastMedianTime + 1;
  }

  util::errors::Result<DomainHash> newBlockAcceptedIDMerkleRoot(StagingArea& stagingArea) {
    QEL_ASSIGN_OR_RETURN(
        const AcceptanceData acceptanceData,
        deps_.acceptanceDataStore->Get(db(), stagingArea, model::VirtualBlockHash()));
    return calculateAcceptedIDMerkleRoot(acceptanceData);
  }

  // Sorting by transaction ID makes the root independent of the order in which the acceptance data
  // lists blocks and their transactions. If 7, 2 and 5 were accepted and 3 was not, the root is
  // taken over 2, 5, 7. With nothing accepted, the merkle function receives an empty list.
  static DomainHash calculateAcceptedIDMerkleRoot(const AcceptanceData& acceptanceData) {
    // The ID is kept beside its transaction so that it is computed once, not again in each
    // comparison of the sort.
    std::vector<std::pair<model::externalapi::DomainTransactionID, TransactionPtr>> accepted;
    for (const auto& blockAcceptance : acceptanceData) {
      for (const auto& txAcceptance : blockAcceptance->TransactionAcceptanceData) {
        if (!txAcceptance->IsAccepted) continue;
        accepted.emplace_back(utils::consensushashing::TransactionID(*txAcceptance->Transaction),
                              txAcceptance->Transaction);
      }
    }
    std::sort(accepted.begin(), accepted.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<TransactionPtr> sorted;
    sorted.reserve(accepted.size());
    // Moves only the shared pointers held in the local list; the transactions still belong to the
    // acceptance data too.
    for (auto& [id, tx] : accepted) sorted.push_back(std::move(tx));
    return utils::merkle::CalculateIDMerkleRoot(sorted);
  }

  model::DBManager& db() { return *deps_.databaseContext; }

  Dependencies deps_;
};

}  // namespace

std::unique_ptr<model::BlockBuilder> New(Dependencies dependencies) {
  return std::make_unique<blockBuilder>(std::move(dependencies));
}

}  // namespace domain::consensus::processes::blockbuilder
