/*
 * Checks a block header against the DAG state its past implies, comparing header fields with
 * values from the stores and managers in d_. ValidateHeaderInContext loads the header and runs the
 * private checks in a fixed order; the first failure ends the run, as a rule error for a broken
 * rule or as the store's own error. The same StagingArea goes through each step, so records staged
 * earlier for the block can be read by later checks. Blocks with trusted data skip the indirect
 * parent and pruning point comparisons.
 */
#include <string>

#include "domain/consensus/processes/blockvalidator/blockvalidator_impl.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"

namespace domain::consensus::processes::blockvalidator {

namespace ruleerrors = domain::consensus::ruleerrors;
using model::DomainHash;
using model::StagingArea;
using model::externalapi::BlockStatus;
using util::errors::Result;

Result<void> blockValidator::ValidateHeaderInContext(StagingArea& stagingArea,
                                                     const DomainHash& blockHash,
                                                     bool isBlockWithTrustedData) {
  infrastructure::logger::ScopedExecutionTime scope(log(), "ValidateHeaderInContext");
  QEL_ASSIGN_OR_RETURN(
      auto h, d_.blockHeaderStore->BlockHeader(*d_.databaseContext, stagingArea, blockHash));
  // The answer only decides whether the debug line is written. The checks below run for a header
  // that was validated before as well.
  QEL_ASSIGN_OR_RETURN(bool validated, hasValidatedHeader(stagingArea, blockHash));
  if (!validated && log().Level() <= infrastructure::logger::LevelDebug) {
    // Read only when the line is written: with debug off a missing GHOSTDAG
    // record is first met by the merge size check below.
    QEL_ASSIGN_OR_RETURN(auto data, d_.ghostdagDataStores[0]->Get(*d_.databaseContext, stagingArea,
                                                                  blockHash, false));
    log().Debugf("block %s blue score is %d", blockHash.String(), data->BlueScore());
  }
  // A header that names no direct parents is not held to the timestamp rule.
  if (!h->DirectParents().empty())
    QEL_RETURN_IF_ERROR(validateMedianTime(stagingArea, blockHash, *h));
  QEL_RETURN_IF_ERROR(checkMergeSizeLimit(stagingArea, blockHash));

  // AddBlock runs only when the store has no reachability data for the block, so validating the
  // same block again does not insert it twice.
  QEL_ASSIGN_OR_RETURN(bool indexed, d_.reachabilityStore->HasReachabilityData(
                                         *d_.databaseContext, stagingArea, blockHash));
  if (!indexed) QEL_RETURN_IF_ERROR(d_.reachabilityManager->AddBlock(stagingArea, blockHash));

  if (!isBlockWithTrustedData) QEL_RETURN_IF_ERROR(checkIndirectParents(stagingArea, *h));
  // Runs after the reachability step, so the block has been indexed by now. The trusted data flag
  // is passed on, and the manager decides what it changes.
  QEL_RETURN_IF_ERROR(
      d_.mergeDepthManager->CheckBoundedMergeDepth(stagingArea, blockHash, isBlockWithTrustedData));
  QEL_RETURN_IF_ERROR(checkDAAScore(stagingArea, blockHash, *h));
  QEL_RETURN_IF_ERROR(checkBlueWork(stagingArea, blockHash, *h));
  QEL_RETURN_IF_ERROR(checkHeaderBlueScore(stagingArea, blockHash, *h));
  // The genesis is exempt from the pruning point comparison, as is a block that came with trusted
  // data.
  if (!isBlockWithTrustedData && blockHash != d_.genesisHash) {
    QEL_RETURN_IF_ERROR(validateHeaderPruningPoint(stagingArea, blockHash, *h));
  }
  return {};
}

// An unknown block gives false before its status is asked for. StatusHeaderOnly is the one status
// that gives true, so a block stored with another status also gives false.
Result<bool> blockValidator::hasValidatedHeader(StagingArea& stagingArea,
                                                const DomainHash& blockHash) {
  QEL_ASSIGN_OR_RETURN(bool exists,
                       d_.blockStatusStore->Exists(*d_.databaseContext, stagingArea, blockHash));
  if (!exists) return false;
  QEL_ASSIGN_OR_RETURN(auto status,
                       d_.blockStatusStore->Get(*d_.databaseContext, stagingArea, blockHash));
  return status == BlockStatus::StatusHeaderOnly;
}

Result<void> blockValidator::validateMedianTime(StagingArea& stagingArea,
                                                const DomainHash& blockHash, const header& h) {
  QEL_ASSIGN_OR_RETURN(std::int64_t pastMedianTime,
                       d_.pastMedianTimeManager->PastMedianTime(stagingArea, blockHash));
  // The timestamp must be strictly later than the median: with a past median time of 1000, a
  // header time of 1000 fails and 1001 passes.
  if (h.TimeInMilliseconds() <= pastMedianTime) {
    return ruleerrors::ErrTimeTooOld().Wrapf("block timestamp of %d is not after expected %d",
                                             h.TimeInMilliseconds(), pastMedianTime);
  }
  return {};
}

Result<void> blockValidator::checkMergeSizeLimit(StagingArea& stagingArea,
                                                 const DomainHash& blockHash) {
  QEL_ASSIGN_OR_RETURN(
      auto data, d_.ghostdagDataStores[0]->Get(*d_.databaseContext, stagingArea, blockHash, false));
  const std::uint64_t size = data->MergeSetBlues().size() + data->MergeSetReds().size();
  // The limit itself is allowed: 4 blues and 3 reds make 7, which passes a limit of 7 and fails a
  // limit of 6.
  if (size > d_.mergeSetSizeLimit) {
    return ruleerrors::ErrViolatingMergeLimit().Wrapf(
        "The block merges %d blocks > %d merge set size limit", size, d_.mergeSetSizeLimit);
  }
  return {};
}

// Rebuilds the whole parent list from the header's direct parents and its own DAA score, then
// compares it with the list the header carries. That score is still the header's claim here;
// checkDAAScore compares it with the stored one later in the same run.
Result<void> blockValidator::checkIndirectParents(StagingArea& stagingArea, const header& h) {
  QEL_ASSIGN_OR_RETURN(auto expected, d_.blockParentBuilder->BuildParents(stagingArea, h.DAAScore(),
                                                                          h.DirectParents()));
  if (!ParentsMatch(h.Parents(), expected)) {
    return ruleerrors::ErrUnexpectedParents().Wrapf("unexpected indirect block parents");
  }
  return {};
}

Result<void> blockValidator::checkDAAScore(StagingArea& stagingArea, const DomainHash& blockHash,
                                           const header& h) {
  // The expected score is read, not computed, so it must be staged or stored for this block before
  // the check runs.
  QEL_ASSIGN_OR_RETURN(std::uint64_t expected,
                       d_.daaBlocksStore->DAAScore(*d_.databaseContext, stagingArea, blockHash));
  if (h.DAAScore() != expected) {
    return ruleerrors::ErrUnexpectedDAAScore().Wrapf(
        "block DAA score of %d is not the expected value of %d", h.DAAScore(), expected);
  }
  return {};
}

Result<void> blockValidator::checkBlueWork(StagingArea& stagingArea, const DomainHash& blockHash,
                                           const header& h) {
  // The false argument selects the ordinary GHOSTDAG record, not the one kept as trusted data.
  QEL_ASSIGN_OR_RETURN(
      auto data, d_.ghostdagDataStores[0]->Get(*d_.databaseContext, stagingArea, blockHash, false));
  if (h.BlueWork() != data->BlueWork()) {
    return ruleerrors::ErrUnexpectedBlueWork().Wrapf(
        "block blue work of %s is not the expected value of %s", h.BlueWork().ToString(),
        data->BlueWork().ToString());
  }
  return {};
}

Result<void> blockValidator::checkHeaderBlueScore(StagingArea& stagingArea,
                                                  const DomainHash& blockHash, const header& h) {
  QEL_ASSIGN_OR_RETURN(
      auto data, d_.ghostdagDataStores[0]->Get(*d_.databaseContext, stagingArea, blockHash, false));
  if (h.BlueScore() != data->BlueScore()) {
    return ruleerrors::ErrUnexpectedHeaderBlueScore().Wrapf(
        "block blue score of %d is not the expected value of %d", h.BlueScore(), data->BlueScore());
  }
  return {};
}

Result<void> blockValidator::validateHeaderPruningPoint(StagingArea& stagingArea,
                                                        const DomainHash& blockHash,
                                                        const header& h) {
  // The expected pruning point is derived from the block's position by the pruning manager, so the
  // header's own value is never an input to it.
  QEL_ASSIGN_OR_RETURN(auto expected,
                       d_.pruningManager->ExpectedHeaderPruningPoint(stagingArea, blockHash));
  if (h.PruningPoint() != expected) {
    return ruleerrors::ErrUnexpectedPruningPoint().Wrapf(
        "block pruning point of %s is not the expected hash of %s", h.PruningPoint().String(),
        expected.String());
  }
  return {};
}

}  // namespace domain::consensus::processes::blockvalidator
