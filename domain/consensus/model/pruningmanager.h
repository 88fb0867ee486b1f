#pragma once

#include <vector>

#include "domain/consensus/model/externalapi/blockheader.h"
#include "domain/consensus/model/externalapi/hash.h"
#include "domain/consensus/model/externalapi/utxo.h"
#include "domain/consensus/model/staging_area.h"
#include "util/errors/errors.h"

namespace domain::consensus::model {

// Keeps the pruning point and its candidate as the virtual advances, and
// names the pruning point a header must carry.
class PruningManager {
 public:
  virtual ~PruningManager() = default;

  // The pruning point a block (a new header, or the virtual) must name.
  // Stages nothing. A header whose chain cannot be walked from the pruning
  // candidate fails with a rule error.
  virtual util::errors::Result<externalapi::DomainHash> ExpectedHeaderPruningPoint(
      StagingArea& stagingArea, const externalapi::DomainHash& blockHash) = 0;
  // Stages a new candidate and at most one new pruning point, the latter
  // with the flag that its UTXO set is still to be updated.
  virtual util::errors::Result<void> UpdatePruningPointByVirtual(StagingArea& stagingArea) = 0;
  // While the flag is stored, brings the stored pruning point UTXO set up to
  // the current pruning point and deletes the block data below it; the last
  // step, the deletion and the flag's removal are one transaction. Commits
  // on its own; after any failure the next call carries on from the pruning
  // point the stored set was last brought to.
  virtual util::errors::Result<void> UpdatePruningPointIfRequired() = 0;
  // Adds a chunk to the imported UTXOs and their multiset, both or neither.
  virtual util::errors::Result<void> AppendImportedPruningPointUTXOs(
      const std::vector<externalapi::OutpointAndUTXOEntryPair>& outpointAndUTXOEntryPairs) = 0;
  virtual util::errors::Result<void> ClearImportedPruningPointData() = 0;
  // Stages every stored block in the past of the pruning point, the point
  // itself excepted, as header-only.
  virtual util::errors::Result<void> PruneAllBlocksBelow(
      StagingArea& stagingArea, const externalapi::DomainHash& pruningPointHash) = 0;

  // Whether the block may be a pruning point of the headers selected chain:
  // the genesis always; another block when it lies on the headers selected
  // tip's chain at least the pruning depth (in blue score) below the tip.
  virtual util::errors::Result<bool> IsValidPruningPoint(
      StagingArea& stagingArea, const externalapi::DomainHash& blockHash) = 0;
  // Whether the stored pruning point history, read down from the current
  // index to the genesis, is exactly the chain of pruning points that the
  // headers above the current pruning point and the history's own headers
  // name. REQUIRES: the headers above the current pruning point are stored
  // and the headers selected tip is among them. A current pruning point off
  // the tip's selected chain is an error.
  virtual util::errors::Result<bool> ArePruningPointsInValidChain(StagingArea& stagingArea) = 0;
  // Whether a peer's pruning point headers contradict the node's finality:
  // false only when the last of them that names a known block has the
  // finality point of the virtual's finality point on its selected chain.
  virtual util::errors::Result<bool> ArePruningPointsViolatingFinality(
      StagingArea& stagingArea, const std::vector<externalapi::BlockHeaderPtr>& pruningPoints) = 0;
  // The current pruning point followed by its anticone as seen from the
  // virtual, in ascending blue work (a topological order). Computed once per
  // pruning point and cached; later calls copy the cached list, so blocks
  // that join the anticone later are not listed. Makes its own staging area.
  virtual util::errors::Result<std::vector<externalapi::DomainHash>>
  PruningPointAndItsAnticone() = 0;
  // The block and its nearest selected ancestors (at most k + 1, nearest
  // first) whose GHOSTDAG data travels with the block as trusted data. The
  // walk turns to the trusted GHOSTDAG data once a block has no regular data
  // or names the virtual genesis as selected parent.
  virtual util::errors::Result<std::vector<externalapi::DomainHash>>
  TrustedBlockAssociatedGHOSTDAGDataBlockHashes(StagingArea& stagingArea,
                                                const externalapi::DomainHash& blockHash) = 0;
};

}  // namespace domain::consensus::model
