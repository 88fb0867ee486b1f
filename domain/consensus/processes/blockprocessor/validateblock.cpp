/*
 * Takes one block, with or without a body, through its validation stages and stops at the first
 * failure. Status and duplicates are checked first, then the header is staged, checked in
 * isolation and checked for pruning violation, proof of work and difficulty. Body and contextual
 * checks come last, and only their failures can record the block as invalid. Stages share data
 * through the staging area, so each must stage what later ones look up by hash.
 */
#include "domain/consensus/processes/blockprocessor/blockprocessor_impl.h"
#include "domain/consensus/processes/blockprocessor/log.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "util/staging/staging.h"

namespace domain::consensus::processes::blockprocessor {

namespace {

// A block without transactions counts as header only, and this one test picks the path in every
// stage below.
bool hasBody(const DomainBlock& block) { return !block.Transactions.empty(); }

// A rule broken by the body or by the header in context makes the block
// invalid for good, except where the fault may lie with what we have rather
// than with the block: parents not yet known, a body that does not match its
// header (a peer can send any body for a valid header), or a body we pruned.
bool marksBlockInvalid(const util::errors::Error& err) {
  // An error that is no rule error, such as a failed store read, says nothing about the block, so
  // it must not condemn it.
  if (err.As<ruleerrors::RuleError>() == nullptr) return false;
  if (err.As<ruleerrors::ErrMissingParents>() != nullptr) return false;
  return !err.Is(ruleerrors::ErrBadMerkleRoot()) && !err.Is(ruleerrors::ErrPrunedBlock());
}

}  // namespace

// On success the header and body are left in stagingArea, uncommitted. After an error the area may
// still hold them, so it must not be committed then.
util::errors::Result<void> blockProcessor::validateBlock(StagingArea& stagingArea,
                                                         const DomainBlock& block,
                                                         bool isBlockWithTrustedData) {
  const DomainHash blockHash = utils::consensushashing::HeaderHash(*block.Header);
  if (debugEnabled()) {
    log().Debugf("Validating block %s", blockHash.String());
  }

  // Genesis is accepted only while the block store is empty.
  if (blockHash == deps_.genesisHash) {
    QEL_ASSIGN_OR_RETURN(const std::uint64_t blockCount, deps_.blockStore->Count(stagingArea));
    if (blockCount > 0) {
      return ruleerrors::ErrGenesisOnInitializedConsensus().Wrap(
          "Cannot add genesis to an initialized consensus");
    }
  }

  QEL_RETURN_IF_ERROR(checkBlockStatus(stagingArea, block, blockHash));

  // When a header came first and its body follows, this is true: the header is not staged again,
  // its isolation and proof of work checks are skipped, and the body checks still run.
  QEL_ASSIGN_OR_RETURN(const bool isHeaderValidated, hasValidatedHeader(stagingArea, blockHash));
  if (isHeaderValidated) {
    if (debugEnabled()) {
      log().Debugf("Block %s header is already known, so no need to stage it", blockHash.String());
    }
  } else {
    if (debugEnabled()) {
      log().Debugf("Staging block %s header", blockHash.String());
    }
    // The validator calls below get only the hash, so the header has to be staged before them.
    deps_.blockHeaderStore->Stage(stagingArea, blockHash, block.Header);
  }

  QEL_RETURN_IF_ERROR(validatePreProofOfWork(stagingArea, blockHash, isHeaderValidated));

  // A failure up to here returns without storing a status. Otherwise a header with no work behind
  // it could leave a lasting entry in the database.
  if (!isHeaderValidated) {
    QEL_RETURN_IF_ERROR(
        deps_.blockValidator->ValidatePruningPointViolationAndProofOfWorkAndDifficulty(
            stagingArea, blockHash, isBlockWithTrustedData));
  }

  auto postProofOfWork =
      validatePostProofOfWork(stagingArea, block, blockHash, isBlockWithTrustedData);
  if (postProofOfWork.has_value()) return util::errors::Ok();
  const util::errors::Error& err = postProofOfWork.error();
  // Left without an invalid status, the block can be submitted again, for instance once its
  // parents are known.
  if (!marksBlockInvalid(err)) return err;

  // The status goes alone into an area of its own: nothing else of this
  // block, not even its header, is kept.
  auto invalidArea = model::NewStagingArea();
  deps_.blockStatusStore->Stage(*invalidArea, blockHash, BlockStatus::StatusInvalid);
  // From here on checkBlockStatus answers this hash with ErrKnownInvalid. If the commit fails, its
  // error is returned instead of the broken rule.
  QEL_RETURN_IF_ERROR(util::staging::CommitAllChanges(db(), *invalidArea));
  return err;
}

// A known block is no duplicate by itself: what counts is whether the part now offered is already
// stored. A body after its header passes, while a lone header after the full block is refused.
util::errors::Result<void> blockProcessor::checkBlockStatus(StagingArea& stagingArea,
                                                            const DomainBlock& block,
                                                            const DomainHash& blockHash) {
  QEL_ASSIGN_OR_RETURN(const bool exists,
                       deps_.blockStatusStore->Exists(db(), stagingArea, blockHash));
  if (!exists) return util::errors::Ok();

  QEL_ASSIGN_OR_RETURN(const BlockStatus status,
                       deps_.blockStatusStore->Get(db(), stagingArea, blockHash));
  if (status == BlockStatus::StatusInvalid) {
    return ruleerrors::ErrKnownInvalid().Wrapf("block %s is a known invalid block",
                                               blockHash.String());
  }

  if (hasBody(block)) {
    QEL_ASSIGN_OR_RETURN(const bool hasStoredBody,
                         deps_.blockStore->HasBlock(db(), stagingArea, blockHash));
    if (hasStoredBody) {
      return ruleerrors::ErrDuplicateBlock().Wrapf("block %s already exists", blockHash.String());
    }
    return util::errors::Ok();
  }
  QEL_ASSIGN_OR_RETURN(const bool hasStoredHeader,
                       deps_.blockHeaderStore->HasBlockHeader(db(), stagingArea, blockHash));
  if (hasStoredHeader) {
    return ruleerrors::ErrDuplicateBlock().Wrapf("block %s header already exists",
                                                 blockHash.String());
  }
  return util::errors::Ok();
}

// A status other than invalid is the proof that the header passed. Staging a header does not set
// one.
util::errors::Result<bool> blockProcessor::hasValidatedHeader(StagingArea& stagingArea,
                                                              const DomainHash& blockHash) {
  QEL_ASSIGN_OR_RETURN(const bool exists,
                       deps_.blockStatusStore->Exists(db(), stagingArea, blockHash));
  if (!exists) return false;
  QEL_ASSIGN_OR_RETURN(const BlockStatus status,
                       deps_.blockStatusStore->Get(db(), stagingArea, blockHash));
  return status != BlockStatus::StatusInvalid;
}

util::errors::Result<void> blockProcessor::validatePreProofOfWork(StagingArea& stagingArea,
                                                                  const DomainHash& blockHash,
                                                                  bool isHeaderValidated) {
  if (isHeaderValidated) {
    if (debugEnabled()) {
      log().Debugf(
          "Block %s header was already validated, so skip the rest of "
          "validatePreProofOfWork",
          blockHash.String());
    }
    return util::errors::Ok();
  }
  return deps_.blockValidator->ValidateHeaderInIsolation(stagingArea, blockHash);
}

util::errors::Result<void> blockProcessor::validatePostProofOfWork(StagingArea& stagingArea,
                                                                   const DomainBlock& block,
                                                                   const DomainHash& blockHash,
                                                                   bool isBlockWithTrustedData) {
  // The body is staged first because the validator finds it by hash.
  if (hasBody(block)) {
    deps_.blockStore->Stage(stagingArea, blockHash, block);
    QEL_RETURN_IF_ERROR(deps_.blockValidator->ValidateBodyInIsolation(stagingArea, blockHash));
  }

  // The status is what counts, so a header merely staged by validateBlock is still checked in
  // context here, before its body is.
  QEL_ASSIGN_OR_RETURN(const bool isHeaderValidated, hasValidatedHeader(stagingArea, blockHash));
  if (!isHeaderValidated) {
    QEL_RETURN_IF_ERROR(deps_.blockValidator->ValidateHeaderInContext(stagingArea, blockHash,
                                                                      isBlockWithTrustedData));
  }

  if (hasBody(block)) {
    return deps_.blockValidator->ValidateBodyInContext(stagingArea, blockHash,
                                                       isBlockWithTrustedData);
  }
  if (debugEnabled()) {
    log().Debugf("Skipping ValidateBodyInContext for block %s because it's header only",
                 blockHash.String());
  }
  return util::errors::Ok();
}

}  // namespace domain::consensus::processes::blockprocessor
