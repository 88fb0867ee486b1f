#pragma once

#include <cstdint>
#include <vector>

#include "domain/consensus/model/externalapi/blocklevelparents.h"
#include "domain/consensus/model/externalapi/hash.h"
#include "domain/consensus/model/externalapi/queryresults.h"
#include "domain/consensus/model/externalapi/sync.h"
#include "domain/consensus/model/staging_area.h"
#include "util/errors/errors.h"

namespace domain::consensus::model {

// The questions two nodes ask each other while they synchronise: blocks
// between two blocks in topological order, blocks still missing their
// bodies, anticones, block locators and the header and block counts.
//
// Read-only. Runs on the caller's task under the consensus lock, with a
// staging area the caller made for the call; keeps nothing between calls.
// Errors of the stores and the managers come back unchanged unless said
// otherwise.
class SyncManager {
 public:
  virtual ~SyncManager() = default;

  // A locator of `highHash`'s selected chain down to the lowest chain block
  // at or above `lowHash`'s blue score, highest first, the blue score gaps
  // growing 1, 2, 4, ...; at most `limit` hashes (0: no limit). Fails with
  // "highHash and lowHash are not in the same selected parent chain." when
  // `lowHash` is not on that chain, also when the chain's blue scores jump
  // over `lowHash`'s.
  virtual util::errors::Result<externalapi::BlockLocator> CreateBlockLocator(
      StagingArea& stagingArea, const externalapi::DomainHash& lowHash,
      const externalapi::DomainHash& highHash, std::uint32_t limit) = 0;

  // A locator over the headers selected chain by chain index: the blocks at
  // indexes high, high - 1, high - 3, high - 7, ... above the low index, then
  // `lowHash`. Either block off that chain fails wrapping
  // ErrBlockNotInSelectedParentChain; a high index below the low one fails
  // with "cannot build block locator while highHash is lower than lowHash".
  virtual util::errors::Result<externalapi::BlockLocator> CreateHeadersSelectedChainBlockLocator(
      StagingArea& stagingArea, const externalapi::DomainHash& lowHash,
      const externalapi::DomainHash& highHash) = 0;

  // The anticone of `blockHash` found walking down from `contextHash`,
  // visiting at most `maxBlocks` blocks outside its past (0: no limit; past
  // it, ErrReachedMaxTraversalAllowed). Fails with "expected block %s to not
  // be in future of %s" when `contextHash` is `blockHash` or in its past.
  virtual util::errors::Result<std::vector<externalapi::DomainHash>> GetAnticone(
      StagingArea& stagingArea, const externalapi::DomainHash& blockHash,
      const externalapi::DomainHash& contextHash, std::uint64_t maxBlocks) = 0;

  // The blocks that are `highHash` or in its past and are neither `lowHash`
  // nor in its past, in topological order, walking `highHash`'s selected
  // chain upwards one merge set at a time. With `maxBlocks` (0: no limit;
  // otherwise at least the merge set size limit + 1) the walk stops before
  // the merge set that would pass it, and the answer ends at the highest
  // chain block reached, which is returned beside it. Empty, with `highHash`,
  // when `lowHash` is `highHash`. Errors: "maxBlocks (%d) MUST be >=
  // MergeSetSizeLimit + 1 (%d)"; "the merge set of %s holds %d blocks, more
  // than maxBlocks (%d)" when not even the first chain block's merge set fits
  // (never on validated blocks), so that a caller paging by the actual high
  // hash neither stalls nor skips.
  virtual util::errors::Result<externalapi::HashesBetween> GetHashesBetween(
      StagingArea& stagingArea, const externalapi::DomainHash& lowHash,
      const externalapi::DomainHash& highHash, std::uint64_t maxBlocks) = 0;

  // The header-only blocks above the highest body-holding block of
  // `highHash`'s selected chain (from the pruning point up), in topological
  // order. Fails when the pruning point is not on `highHash`'s chain.
  virtual util::errors::Result<std::vector<externalapi::DomainHash>> GetMissingBlockBodyHashes(
      StagingArea& stagingArea, const externalapi::DomainHash& highHash) = 0;

  // The stored header and block counts as seen through the staging area.
  virtual util::errors::Result<externalapi::SyncInfo> GetSyncInfo(StagingArea& stagingArea) = 0;
};

}  // namespace domain::consensus::model
