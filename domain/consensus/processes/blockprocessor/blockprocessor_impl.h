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

  util::errors::Result<model::BlockInsertionResult> ValidateAndInsertBlock(
      const DomainBlock& block, bool shouldValidateAgainstUTXO) override;

 private:
  util::errors::Result<model::BlockInsertionResult> validateAndInsertBlock(
      StagingArea& stagingArea, const DomainBlock& block, bool shouldValidateAgainstUTXO,
      bool isBlockWithTrustedData);

  util::errors::Result<void> validateBlock(StagingArea& stagingArea, const DomainBlock& block,
                                           bool isBlockWithTrustedData);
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
  util::errors::Result<BlockStatus> setBlockStatusAfterBlockValidation(StagingArea& stagingArea,
                                                                       const DomainBlock& block,
                                                                       const DomainHash& blockHash);
  void loadUTXODataForGenesis(StagingArea& stagingArea, const DomainHash& blockHash);
  util::errors::Result<void> updateReachabilityReindexRoot(StagingArea& stagingArea,
                                                           const DomainHash& oldHeadersSelectedTip);
  util::errors::Result<void> logInsertedBlock(const DomainBlock& block,
                                              const DomainHash& blockHash);

  model::DBManager& db() { return *deps_.databaseContext; }

  Dependencies deps_;
  blocklogger::BlockLogger blockLogger_;
};

}  // namespace domain::consensus::processes::blockprocessor
