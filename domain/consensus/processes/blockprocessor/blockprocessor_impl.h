/*
 * Declares one class whose public overrides of the BlockProcessor interface have private
 * counterparts that take a StagingArea, so the reads and staged writes of one insertion can share
 * an area. The flag isBlockWithTrustedData is handed along from validateAndInsertBlock to
 * validateBlock and validatePostProofOfWork. The dependencies and the block logger are the state
 * kept between calls.
 */
#pragma once

// The block processor's class, shared by the files of its operations.

#include <optional>

#include "domain/consensus/processes/blockprocessor/blocklogger.h"
#include "domain/consensus/processes/blockprocessor/blockprocessor.h"

namespace domain::consensus::processes::blockprocessor {

using model::DomainHash;
using model::StagingArea;
using model::externalapi::BlockStatus;
using model::externalapi::DomainBlock;

class blockProcessor final : public model::BlockProcessor {
 public:
  explicit blockProcessor(Dependencies deps);

  // An error does not prove that nothing was stored. Steps that follow the commit report their
  // failures through the same Result, and by then the block is in the database.
  util::errors::Result<model::BlockInsertionResult> ValidateAndInsertBlock(
      const DomainBlock& block, bool shouldValidateAgainstUTXO) override;
  util::errors::Result<model::BlockInsertionResult> ValidateAndInsertBlockWithTrustedData(
      const model::externalapi::BlockWithTrustedData& blockWithTrustedData,
      bool validateUTXO) override;
  util::errors::Result<void> ValidateAndInsertImportedPruningPoint(
      const DomainHash& newPruningPoint) override;

 private:
  util::errors::Result<model::BlockInsertionResult> validateAndInsertBlockWithTrustedData(
      StagingArea& stagingArea,
      const model::externalapi::BlockWithTrustedData& blockWithTrustedData, bool validateUTXO);
  // The data with every block that has no GHOSTDAG data here cut out: a
  // pruned selected parent becomes the virtual genesis (in the blues too),
  // other pruned blues and reds are dropped.
  util::errors::Result<model::externalapi::BlockGHOSTDAGDataPtr> ghostdagDataWithoutPrunedBlocks(
      StagingArea& stagingArea, const model::externalapi::BlockGHOSTDAGData& data);
  util::errors::Result<bool> isPruned(StagingArea& stagingArea, const DomainHash& blockHash);
  util::errors::Result<void> validateAndInsertImportedPruningPoint(
      StagingArea& stagingArea, const DomainHash& newPruningPointHash);

  util::errors::Result<model::BlockInsertionResult> validateAndInsertBlock(
      StagingArea& stagingArea, const DomainBlock& block, bool shouldValidateAgainstUTXO,
      bool isBlockWithTrustedData);

  // A new block with a body meets header in isolation, proof of work, body in isolation, header in
  // context and body in context, in that order. A header accepted earlier leaves just the two body
  // steps.
  util::errors::Result<void> validateBlock(StagingArea& stagingArea, const DomainBlock& block,
                                           bool isBlockWithTrustedData);
  // A duplicate is judged by what is stored, not by the status alone: a block whose header is
  // known may still bring its body once.
  util::errors::Result<void> checkBlockStatus(StagingArea& stagingArea, const DomainBlock& block,
                                              const DomainHash& blockHash);
  // Whether the block's header passed its checks in an earlier call: it has
  // a status, and not StatusInvalid.
  util::errors::Result<bool> hasValidatedHeader(StagingArea& stagingArea,
                                                const DomainHash& blockHash);
  util::errors::Result<void> validatePreProofOfWork(StagingArea& stagingArea,
                                                    const DomainHash& blockHash,
                                                    bool isHeaderValidated);
  util::errors::Result<void> validatePostProofOfWork(StagingArea& stagingArea,
                                                     const DomainBlock& block,
                                                     const DomainHash& blockHash,
                                                     bool isBlockWithTrustedData);
  // Gives StatusHeaderOnly to a block without transactions and StatusUTXOPendingVerification to
  // one with a body. A block that already has StatusUTXOValid and is not the pruning point is an
  // error.
  util::errors::Result<BlockStatus> setBlockStatusAfterBlockValidation(StagingArea& stagingArea,
                                                                       const DomainBlock& block,
                                                                       const DomainHash& blockHash);
  // Stages an empty UTXO diff without a child and an empty multiset.
  void loadUTXODataForGenesis(StagingArea& stagingArea, const DomainHash& blockHash);
  // The old tip must be read before the tip manager is offered the block, because staging a new
  // tip hides it.
  util::errors::Result<void> updateReachabilityReindexRoot(StagingArea& stagingArea,
                                                           const DomainHash& oldHeadersSelectedTip);
  util::errors::Result<void> logInsertedBlock(const DomainBlock& block,
                                              const DomainHash& blockHash);

  model::DBManager& db() { return *deps_.databaseContext; }

  Dependencies deps_;
  blocklogger::BlockLogger blockLogger_;
};

}  // namespace domain::consensus::processes::blockprocessor
