// Blocks inserted with GHOSTDAG data and a DAA window given by a peer, and
// the pruning point taken over with its UTXO set.
//
// A node that joins from a pruning point does not store the blocks below
// it, so it cannot colour the pruning point and its anticone itself: it
// takes their GHOSTDAG data and DAA windows as received. Blocks the data
// refers to that this node has no GHOSTDAG data for are cut out of the data
// it keeps for its own use; the data as received is kept beside it (the
// trusted-data copy) to hand on to the next peer.

#include <utility>
#include <vector>

#include "domain/consensus/database/database.h"
#include "domain/consensus/model/model.h"
#include "domain/consensus/processes/blockprocessor/blockprocessor_impl.h"
#include "domain/consensus/processes/blockprocessor/log.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"

namespace domain::consensus::processes::blockprocessor {

using model::externalapi::BlockGHOSTDAGData;
using model::externalapi::BlockGHOSTDAGDataPtr;
using model::externalapi::BlockWithTrustedData;
using util::errors::Error;
using util::errors::Result;

namespace {

// Everything below dereferences these; they come from a peer.
Result<void> checkWellFormed(const BlockWithTrustedData& blockWithTrustedData) {
  const auto& block = blockWithTrustedData.Block;
  if (!block || !block->Header) return Error::New("block with trusted data has no block header");
  for (const auto& tx : block->Transactions) {
    if (!tx) return Error::New("block has a null transaction");
  }
  for (const auto& entry : blockWithTrustedData.DAAWindow) {
    if (!entry || !entry->Header || !entry->GHOSTDAGData) {
      return Error::New("block with trusted data has an incomplete DAA window entry");
    }
  }
  for (const auto& pair : blockWithTrustedData.GHOSTDAGData) {
    if (!pair || !pair->GHOSTDAGData) {
      return Error::New("block with trusted data has an incomplete GHOSTDAG data entry");
    }
  }
  return util::errors::Ok();
}

}  // namespace

Result<model::BlockInsertionResult> blockProcessor::ValidateAndInsertBlockWithTrustedData(
    const BlockWithTrustedData& blockWithTrustedData, bool validateUTXO) {
  infrastructure::logger::ScopedExecutionTime timing(log(),
                                                     "ValidateAndInsertBlockWithTrustedData");
  QEL_CHECK(deps_.blocksWithTrustedDataDAAWindowStore,
            "block processor made without the trusted DAA window store inserts trusted data");
  // The virtual may move in the staging area; see ValidateAndInsertBlock.
  struct invalidateOnExit {
    model::PastMedianTimeManager& manager;
    ~invalidateOnExit() { manager.InvalidateVirtualPastMedianTimeCache(); }
  } invalidate{*deps_.pastMedianTimeManager};
  QEL_RETURN_IF_ERROR(checkWellFormed(blockWithTrustedData));
  auto stagingArea = model::NewStagingArea();
  return validateAndInsertBlockWithTrustedData(*stagingArea, blockWithTrustedData, validateUTXO);
}

Result<model::BlockInsertionResult> blockProcessor::validateAndInsertBlockWithTrustedData(
    StagingArea& stagingArea, const BlockWithTrustedData& blockWithTrustedData, bool validateUTXO) {
  const DomainBlock& block = *blockWithTrustedData.Block;
  const DomainHash blockHash = utils::consensushashing::HeaderHash(*block.Header);

  // The data is taken as the block's own colouring without being computed,
  // so it must at least be about this block: data of another block would
  // give this one a blue score and work its header does not have.
  if (blockWithTrustedData.GHOSTDAGData.empty()) {
    return ruleerrors::ErrUnexpectedTrustedGHOSTDAGData().Wrapf(
        "block %s came with trusted data but without its GHOSTDAG data", blockHash.String());
  }
  const auto& own = *blockWithTrustedData.GHOSTDAGData.front();
  if (own.Hash != blockHash) {
    return ruleerrors::ErrUnexpectedTrustedGHOSTDAGData().Wrapf(
        "the first trusted GHOSTDAG data entry of block %s is of block %s", blockHash.String(),
        own.Hash.String());
  }

  for (std::size_t i = 0; i < blockWithTrustedData.DAAWindow.size(); ++i) {
    const auto& entry = *blockWithTrustedData.DAAWindow[i];
    const DomainHash windowBlockHash = utils::consensushashing::HeaderHash(*entry.Header);
    deps_.blocksWithTrustedDataDAAWindowStore->Stage(stagingArea, blockHash, i,
                                                     {windowBlockHash, entry.GHOSTDAGData});
    deps_.blockHeaderStore->Stage(stagingArea, windowBlockHash, entry.Header);
  }

  QEL_ASSIGN_OR_RETURN(BlockGHOSTDAGDataPtr withoutPruned,
                       ghostdagDataWithoutPrunedBlocks(stagingArea, *own.GHOSTDAGData));
  deps_.ghostdagDataStore->Stage(stagingArea, blockHash, std::move(withoutPruned), false);

  for (const auto& pair : blockWithTrustedData.GHOSTDAGData) {
    deps_.ghostdagDataStore->Stage(stagingArea, pair->Hash, pair->GHOSTDAGData, true);
  }

  deps_.daaBlocksStore->StageDAAScore(stagingArea, blockHash, block.Header->DAAScore());

  return validateAndInsertBlock(stagingArea, block, validateUTXO, true);
}

Result<BlockGHOSTDAGDataPtr> blockProcessor::ghostdagDataWithoutPrunedBlocks(
    StagingArea& stagingArea, const BlockGHOSTDAGData& data) {
  const DomainHash& virtualGenesis = model::VirtualGenesisBlockHash();

  std::vector<DomainHash> mergeSetBlues;
  mergeSetBlues.reserve(data.MergeSetBlues().size());
  for (const auto& blue : data.MergeSetBlues()) {
    QEL_ASSIGN_OR_RETURN(const bool pruned, isPruned(stagingArea, blue));
    if (!pruned) {
      mergeSetBlues.push_back(blue);
    } else if (data.SelectedParent().has_value() && blue == *data.SelectedParent()) {
      mergeSetBlues.push_back(virtualGenesis);
    }
  }

  std::vector<DomainHash> mergeSetReds;
  mergeSetReds.reserve(data.MergeSetReds().size());
  for (const auto& red : data.MergeSetReds()) {
    QEL_ASSIGN_OR_RETURN(const bool pruned, isPruned(stagingArea, red));
    if (!pruned) mergeSetReds.push_back(red);
  }

  std::optional<DomainHash> selectedParent = data.SelectedParent();
  if (selectedParent.has_value()) {
    QEL_ASSIGN_OR_RETURN(const bool pruned, isPruned(stagingArea, *selectedParent));
    if (pruned) selectedParent = virtualGenesis;
  }

  return model::externalapi::NewBlockGHOSTDAGData(data.BlueScore(), data.BlueWork(), selectedParent,
                                                  std::move(mergeSetBlues), std::move(mergeSetReds),
                                                  data.BluesAnticoneSizes());
}

Result<bool> blockProcessor::isPruned(StagingArea& stagingArea, const DomainHash& blockHash) {
  auto data = deps_.ghostdagDataStore->Get(db(), stagingArea, blockHash, false);
  if (data.has_value()) return false;
  if (database::IsNotFoundError(data.error())) return true;
  return data.error();
}

Result<void> blockProcessor::ValidateAndInsertImportedPruningPoint(
    const DomainHash& newPruningPoint) {
  infrastructure::logger::ScopedExecutionTime timing(log(),
                                                     "ValidateAndInsertImportedPruningPoint");
  auto stagingArea = model::NewStagingArea();
  return validateAndInsertImportedPruningPoint(*stagingArea, newPruningPoint);
}

Result<void> blockProcessor::validateAndInsertImportedPruningPoint(
    StagingArea& stagingArea, const DomainHash& newPruningPointHash) {
  log().Infof("Checking that the given pruning point is the expected pruning point");
  // The hash comes from a peer: one of a block this node never took in (no
  // status, so none of the data the check below reads) is the peer's fault.
  QEL_ASSIGN_OR_RETURN(const bool known,
                       deps_.blockStatusStore->Exists(db(), stagingArea, newPruningPointHash));
  bool isValidPruningPoint = false;
  if (known) {
    QEL_ASSIGN_OR_RETURN(isValidPruningPoint, deps_.pruningManager->IsValidPruningPoint(
                                                  stagingArea, newPruningPointHash));
  }
  if (!isValidPruningPoint) {
    return ruleerrors::ErrUnexpectedPruningPoint().Wrapf("%s is not a valid pruning point",
                                                         newPruningPointHash.String());
  }

  QEL_ASSIGN_OR_RETURN(const bool arePruningPointsInValidChain,
                       deps_.pruningManager->ArePruningPointsInValidChain(stagingArea));
  if (!arePruningPointsInValidChain) {
    return ruleerrors::ErrInvalidPruningPointsChain().Wrap(
        "pruning points do not compose a valid chain to genesis");
  }

  log().Infof("Updating consensus state manager according to the new pruning point %s",
              newPruningPointHash.String());
  return deps_.consensusStateManager->ImportPruningPointUTXOSet(stagingArea, newPruningPointHash);
}

}  // namespace domain::consensus::processes::blockprocessor
