/*
 * Declares the class behind New: five public steps and the private checks they are made of. The
 * steps share no results through members; what one step finds out, such as parents, GHOSTDAG and
 * DAA data, goes into the staging area, where the next step reads it. They are therefore run with
 * the same area, headers before bodies. Each returns the first broken rule as an error.
 */
#pragma once

// The validator class shared by the files of the five steps.

#include <functional>
#include <string>
#include <utility>

#include "domain/consensus/processes/blockvalidator/blockvalidator.h"
#include "infrastructure/logger/logger.h"

namespace domain::consensus::processes::blockvalidator {

// Shared logger of the validator's steps.
infrastructure::logger::Logger& log();

// Holds just its dependencies and one derived limit, both set at construction.
class blockValidator final : public model::BlockValidator {
 public:
  explicit blockValidator(Dependencies d);

  // Relies on the parents staged by the proof-of-work step, and rejects a block without
  // transactions by itself.
  util::errors::Result<void> ValidateBodyInContext(model::StagingArea& stagingArea,
                                                   const model::DomainHash& blockHash,
                                                   bool isBlockWithTrustedData) override;
  // Also writes: the masses it works out are staged with the block for later readers.
  util::errors::Result<void> ValidateBodyInIsolation(model::StagingArea& stagingArea,
                                                     const model::DomainHash& blockHash) override;
  // Trusted data lifts the comparison of indirect parents and of the pruning point, while the DAA
  // score is still checked. Running it again on a header already in reachability succeeds.
  util::errors::Result<void> ValidateHeaderInContext(model::StagingArea& stagingArea,
                                                     const model::DomainHash& blockHash,
                                                     bool isBlockWithTrustedData) override;
  // Takes no trusted-data flag, so these rules hold for trusted blocks as well.
  util::errors::Result<void> ValidateHeaderInIsolation(model::StagingArea& stagingArea,
                                                       const model::DomainHash& blockHash) override;
  util::errors::Result<void> ValidatePruningPointViolationAndProofOfWorkAndDifficulty(
      model::StagingArea& stagingArea, const model::DomainHash& blockHash,
      bool isBlockWithTrustedData) override;

 private:
  using header = model::externalapi::BlockHeader;
  using block = model::externalapi::DomainBlock;

  // Header in isolation.
  util::errors::Result<void> checkBlockTimestampInIsolation(const header& h);
  // Both bounds are inclusive: with a maximum of 10, ten parents pass.
  util::errors::Result<void> checkParentsLimit(const model::DomainHash& blockHash, const header& h);

  // Parents, pruning point, proof of work and difficulty.
  util::errors::Result<void> checkParentNotVirtualGenesis(const header& h);
  // Skipped for trusted data.
  util::errors::Result<void> checkParentHeadersExist(model::StagingArea& stagingArea,
                                                     const header& h);
  util::errors::Result<void> setParents(model::StagingArea& stagingArea,
                                        const model::DomainHash& blockHash, const header& h,
                                        bool isBlockWithTrustedData);
  // Needs setParents to have run.
  util::errors::Result<void> checkParentsIncest(model::StagingArea& stagingArea,
                                                const model::DomainHash& blockHash);
  util::errors::Result<void> checkPruningPointViolation(model::StagingArea& stagingArea,
                                                        const model::DomainHash& blockHash);
  util::errors::Result<void> checkProofOfWork(const header& h);
  util::errors::Result<void> validateDifficulty(model::StagingArea& stagingArea,
                                                const model::DomainHash& blockHash,
                                                bool isBlockWithTrustedData);

  // Header in context.
  util::errors::Result<bool> hasValidatedHeader(model::StagingArea& stagingArea,
                                                const model::DomainHash& blockHash);
  // The timestamp must be later than the median: against 5000, 5001 passes and 5000 fails.
  util::errors::Result<void> validateMedianTime(model::StagingArea& stagingArea,
                                                const model::DomainHash& blockHash,
                                                const header& h);
  // The limit itself is allowed: merging 2 blocks passes with a limit of 2.
  util::errors::Result<void> checkMergeSizeLimit(model::StagingArea& stagingArea,
                                                 const model::DomainHash& blockHash);
  // The order of hashes within a level does not matter.
  util::errors::Result<void> checkIndirectParents(model::StagingArea& stagingArea, const header& h);
  // Compares with the score staged along with the required difficulty.
  util::errors::Result<void> checkDAAScore(model::StagingArea& stagingArea,
                                           const model::DomainHash& blockHash, const header& h);
  // Comes before the blue score check, so a header wrong in both is reported for its work.
  util::errors::Result<void> checkBlueWork(model::StagingArea& stagingArea,
                                           const model::DomainHash& blockHash, const header& h);
  util::errors::Result<void> checkHeaderBlueScore(model::StagingArea& stagingArea,
                                                  const model::DomainHash& blockHash,
                                                  const header& h);
  util::errors::Result<void> validateHeaderPruningPoint(model::StagingArea& stagingArea,
                                                        const model::DomainHash& blockHash,
                                                        const header& h);

  // Body in isolation.
  util::errors::Result<void> checkNoPrefilledInputs(const block& b);
  util::errors::Result<void> checkBlockHashMerkleRoot(const block& b);
  util::errors::Result<void> checkBlockContainsAtLeastOneTransaction(const block& b);
  util::errors::Result<void> checkFirstBlockTransactionIsCoinbase(const block& b);
  // The error names the index of the second coinbase, counted from 0.
  util::errors::Result<void> checkBlockContainsOnlyOneCoinbase(const block& b);
  util::errors::Result<void> checkCoinbaseBlueScore(const block& b);
  // Neighbours of the same subnetwork are in order.
  util::errors::Result<void> checkBlockTransactionOrder(const block& b);
  util::errors::Result<void> checkTransactionsInIsolation(const block& b);
  // Takes the block as non-const because it fills in the transactions' masses. A total equal to
  // the limit passes, and a sum that overflows counts as too high.
  util::errors::Result<void> checkBlockMass(block& b);
  // Runs before the double-spend check, since two copies of a transaction also spend the same
  // outpoints.
  util::errors::Result<void> checkBlockDuplicateTransactions(const block& b);
  util::errors::Result<void> checkBlockDoubleSpends(const block& b);
  // Finds the pair whichever of the two comes first.
  util::errors::Result<void> checkBlockHasNoChainedTransactions(const block& b);

  // Body in context.
  util::errors::Result<void> checkBlockIsNotPruned(model::StagingArea& stagingArea,
                                                   const model::DomainHash& blockHash);
  util::errors::Result<void> checkBlockTransactions(model::StagingArea& stagingArea,
                                                    const model::DomainHash& blockHash,
                                                    const block& b);
  // A parent whose body was pruned is not reported.
  util::errors::Result<void> checkParentBlockBodiesExist(model::StagingArea& stagingArea,
                                                         const model::DomainHash& blockHash);
  // Does not apply when a parent lies outside the pruning point's future.
  util::errors::Result<void> checkCoinbaseSubsidy(model::StagingArea& stagingArea,
                                                  const model::DomainHash& blockHash,
                                                  const block& b);

  // Filled and checked in the constructor.
  Dependencies d_;
  // How far ahead of the clock a timestamp may lie, worked out once from the tolerance and the
  // block interval.
  std::int64_t timeDeviationMilliseconds_;
};

}  // namespace domain::consensus::processes::blockvalidator
