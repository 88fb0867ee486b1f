/*
 * Rebuilds one consensus inside another, moving data in the order in which the receiver can accept
 * it. The proof and the pruning point headers go first, then the pruning point and its anticone
 * with the data that stands in for their absent past, then the blocks above them. The virtual is
 * left alone during the block copy and resolved once, after the pruning point's UTXO set is in
 * place. The first error ends the copy and is returned, with whatever was already inserted left in
 * the syncee.
 */
#include "domain/sync.h"

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "domain/log.h"

namespace domain {

namespace externalapi = consensus::model::externalapi;
using util::errors::Result;

namespace {

util::errors::Error missingBlock(const externalapi::DomainHash& hash) {
  return util::errors::Error::Newf("block %s is missing", hash.String());
}

// Tells two failures apart: GetBlock's own error passes through unchanged, while a successful call
// without a block becomes the missing-block error. The block is moved into shared ownership, which
// both ways of inserting it need.
Result<std::shared_ptr<externalapi::DomainBlock>> fetchBlock(externalapi::Consensus& syncer,
                                                             const externalapi::DomainHash& hash) {
  QEL_ASSIGN_OR_RETURN(std::optional<externalapi::DomainBlock> block, syncer.GetBlock(hash));
  if (!block) return missingBlock(hash);
  return std::make_shared<externalapi::DomainBlock>(std::move(*block));
}

Result<void> syncTrustedBlocks(externalapi::Consensus& syncer, externalapi::Consensus& syncee) {
  QEL_ASSIGN_OR_RETURN(std::vector<externalapi::DomainHash> trusted,
                       syncer.PruningPointAndItsAnticone());
  for (const auto& blockHash : trusted) {
    QEL_ASSIGN_OR_RETURN(std::shared_ptr<externalapi::DomainBlock> block,
                         fetchBlock(syncer, blockHash));
    // These blocks reach the syncee without the ancestors needed to compute their DAA window and
    // GHOSTDAG data, so both are collected from the syncer and sent along with the block.
    QEL_ASSIGN_OR_RETURN(std::vector<externalapi::DomainHash> windowHashes,
                         syncer.BlockDAAWindowHashes(blockHash));
    QEL_ASSIGN_OR_RETURN(std::vector<externalapi::DomainHash> ghostdagHashes,
                         syncer.TrustedBlockAssociatedGHOSTDAGDataBlockHashes(blockHash));
    externalapi::BlockWithTrustedData withTrustedData;
    withTrustedData.Block = std::move(block);
    withTrustedData.DAAWindow.reserve(windowHashes.size());
    // The position in the window is part of the request, so the headers must be asked for and
    // appended in the order of windowHashes.
    for (std::uint64_t i = 0; i < windowHashes.size(); ++i) {
      QEL_ASSIGN_OR_RETURN(externalapi::TrustedDataDataDAAHeader header,
                           syncer.TrustedDataDataDAAHeader(blockHash, windowHashes[i], i));
      withTrustedData.DAAWindow.push_back(
          std::make_shared<externalapi::TrustedDataDataDAAHeader>(std::move(header)));
    }
    withTrustedData.GHOSTDAGData.reserve(ghostdagHashes.size());
    for (const auto& hash : ghostdagHashes) {
      QEL_ASSIGN_OR_RETURN(externalapi::BlockGHOSTDAGDataPtr data,
                           syncer.TrustedGHOSTDAGData(hash));
      withTrustedData.GHOSTDAGData.push_back(
          std::make_shared<externalapi::BlockGHOSTDAGDataHashPair>(
              externalapi::BlockGHOSTDAGDataHashPair{hash, std::move(data)}));
    }
    // False leaves out UTXO validation: the UTXO set has not been imported at this point.
    QEL_RETURN_IF_ERROR(syncee.ValidateAndInsertBlockWithTrustedData(withTrustedData, false));
  }
  return util::errors::Ok();
}

// The blocks above the pruning point: its future up to the virtual's
// selected parent, then each other tip's anticone of that parent. A block
// may be named more than once; the copy loop skips what the syncee has.
Result<std::vector<externalapi::DomainHash>> missingBlocks(externalapi::Consensus& syncer) {
  QEL_ASSIGN_OR_RETURN(externalapi::DomainHash selectedParent, syncer.GetVirtualSelectedParent());
  QEL_ASSIGN_OR_RETURN(externalapi::DomainHash pruningPoint, syncer.PruningPoint());
  // The largest 64-bit value as the limit asks for the whole range at once.
  QEL_ASSIGN_OR_RETURN(externalapi::HashesBetween between,
                       syncer.GetHashesBetween(pruningPoint, selectedParent,
                                               std::numeric_limits<std::uint64_t>::max()));
  std::vector<externalapi::DomainHash> missing = std::move(between.Hashes);
  QEL_ASSIGN_OR_RETURN(std::vector<externalapi::DomainHash> tips, syncer.Tips());
  for (const auto& tip : tips) {
    // The range above already runs up to the selected parent, so this tip adds nothing.
    if (tip == selectedParent) continue;
    QEL_ASSIGN_OR_RETURN(std::vector<externalapi::DomainHash> anticone,
                         syncer.GetAnticone(selectedParent, tip, 0));
    missing.insert(missing.end(), anticone.begin(), anticone.end());
  }
  return missing;
}

Result<void> syncPruningPointUTXOs(externalapi::Consensus& syncer, externalapi::Consensus& syncee,
                                   const externalapi::DomainHash& pruningPoint) {
  // Empty for the first request; afterwards the last outpoint received, from which the next page
  // continues. A set of 250,000 entries comes as pages of 100,000, 100,000 and 50,000.
  std::optional<externalapi::DomainOutpoint> from;
  for (;;) {
    QEL_ASSIGN_OR_RETURN(std::vector<externalapi::OutpointAndUTXOEntryPair> page,
                         syncer.GetPruningPointUTXOs(pruningPoint, from, kUTXOPageSize));
    // Tested before the append, so the syncee is not handed an empty page. This is how a set whose
    // size is a multiple of the page size ends.
    if (page.empty()) return util::errors::Ok();
    QEL_RETURN_IF_ERROR(syncee.AppendImportedPruningPointUTXOs(page));
    // A short page is the last one, which saves a further request. A full page proves nothing
    // about what follows.
    if (page.size() < static_cast<std::size_t>(kUTXOPageSize)) return util::errors::Ok();
    from = page.back().Outpoint;
  }
}

}  // namespace

int resolveProgressPercent(std::uint64_t start, std::uint64_t current, std::uint64_t target) {
  // Rules out a division by zero below.
  if (target == start) return 100;
  // The subtractions are done on integers before the conversion to double. With start 100 and
  // current 99 the difference is 2^64 - 1, which over a target of 200 ends at the upper clamp.
  const double ratio = static_cast<double>(current - start) / static_cast<double>(target - start);
  double percent = std::trunc(ratio * 100);
  // A double outside int's range (or NaN) converts to an undefined value.
  if (!(percent >= 0)) percent = 0;
  if (percent > static_cast<double>(std::numeric_limits<int>::max())) {
    percent = static_cast<double>(std::numeric_limits<int>::max());
  }
  return static_cast<int>(percent);
}

Result<void> syncConsensuses(externalapi::Consensus& syncer, externalapi::Consensus& syncee) {
  QEL_ASSIGN_OR_RETURN(externalapi::PruningPointProof proof, syncer.BuildPruningPointProof());
  QEL_RETURN_IF_ERROR(syncee.ApplyPruningPointProof(proof));

  QEL_ASSIGN_OR_RETURN(std::vector<externalapi::BlockHeaderPtr> pruningPointHeaders,
                       syncer.PruningPointHeaders());
  QEL_RETURN_IF_ERROR(syncee.ImportPruningPoints(pruningPointHeaders));

  QEL_RETURN_IF_ERROR(syncTrustedBlocks(syncer, syncee));

  QEL_ASSIGN_OR_RETURN(std::vector<externalapi::DomainHash> missing, missingBlocks(syncer));
  int percents = 0;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    const auto& hash = missing[i];
    // Asked right before each copy rather than once for the whole list, because an earlier step of
    // this loop may have inserted the same hash.
    QEL_ASSIGN_OR_RETURN(externalapi::BlockInfo info, syncee.GetBlockInfo(hash));
    if (info.Exists) continue;
    QEL_ASSIGN_OR_RETURN(std::shared_ptr<externalapi::DomainBlock> block, fetchBlock(syncer, hash));
    // False keeps the virtual from being updated block by block; ResolveVirtual does it at the
    // end.
    QEL_RETURN_IF_ERROR(syncee.ValidateAndInsertBlock(std::move(block), false));
    // Integer division on the index before this block is counted: with 250 blocks, index 5 gives
    // 2. The index stays below the size, so the figure stops at 99 at most, and a line is logged
    // just when it grows.
    const int newPercents = static_cast<int>(100 * i / missing.size());
    if (newPercents > percents) {
      percents = newPercents;
      log().Infof("Processed %d%% of the blocks", percents);
    }
  }

  QEL_ASSIGN_OR_RETURN(externalapi::DomainHash pruningPoint, syncer.PruningPoint());
  QEL_RETURN_IF_ERROR(syncPruningPointUTXOs(syncer, syncee, pruningPoint));
  QEL_RETURN_IF_ERROR(syncee.ValidateAndInsertImportedPruningPoint(pruningPoint));

  externalapi::DomainCoinbaseData emptyCoinbase;
  // No transactions and default coinbase data; the built block is dropped and a failure is what
  // counts.
  QEL_RETURN_IF_ERROR(syncee.BuildBlock(emptyCoinbase, {}));

  // Read once before resolving, so the estimate is measured against a fixed score. The callback
  // captures local variables by reference and must not be kept beyond the ResolveVirtual call.
  QEL_ASSIGN_OR_RETURN(std::uint64_t estimatedTarget, syncer.GetVirtualDAAScore());
  QEL_RETURN_IF_ERROR(syncee.ResolveVirtual([&](std::uint64_t start, std::uint64_t current) {
    percents = resolveProgressPercent(start, current, estimatedTarget);
    log().Infof("Resolving virtual. Estimated progress: %d%%", percents);
  }));
  log().Infof("Resolved virtual");
  return util::errors::Ok();
}

}  // namespace domain
