#pragma once

#include "domain/consensus/model/externalapi/block.h"
#include "domain/consensus/model/externalapi/blockstatus.h"
#include "domain/consensus/model/externalapi/events.h"
#include "domain/consensus/model/externalapi/pruning.h"
#include "util/errors/errors.h"

namespace domain::consensus::model {

// What inserting one block did: the change of the virtual (its chain
// changes, UTXO diff and parents; the blue score and DAA score are left zero
// for the caller to fill) and the status the block was given.
struct BlockInsertionResult {
  externalapi::VirtualChangeSet VirtualChangeSet;
  externalapi::BlockStatus BlockStatus = externalapi::BlockStatus::StatusInvalid;
};

// The single entry by which a block or a bare header joins a consensus
// instance: validates it in a fixed order, gives it a status, moves the
// headers selected tip, the virtual, the reindex root and the pruning point,
// and commits all of that in one database transaction.
//
// Consensus-critical. Runs on the caller's task with the consensus lock held;
// has no lock of its own.
class BlockProcessor {
 public:
  virtual ~BlockProcessor() = default;

  // A block with an empty transaction list is a header. Rule violations come
  // back as rule errors: a known invalid block, a duplicate block or header,
  // the genesis offered to an initialised consensus, and the validators'
  // errors. Nothing is written on any error before the commit, except that a
  // block breaking a rule of its body or of its header in context is marked
  // StatusInvalid in a transaction of its own. Errors after the commit
  // (reversing older UTXO diffs, the pruning point UTXO set update) are
  // returned although the block is stored.
  virtual util::errors::Result<BlockInsertionResult> ValidateAndInsertBlock(
      const externalapi::DomainBlock& block, bool shouldValidateAgainstUTXO) = 0;

  // A block whose GHOSTDAG data and DAA window a peer supplied because the
  // blocks they refer to lie below the pruning point. The first GHOSTDAG
  // entry must be the block's own; references to blocks without GHOSTDAG
  // data here are replaced by the virtual genesis or dropped. Otherwise as
  // ValidateAndInsertBlock.
  virtual util::errors::Result<BlockInsertionResult> ValidateAndInsertBlockWithTrustedData(
      const externalapi::BlockWithTrustedData& block, bool validateUTXO) = 0;
  // Checks that the block is the pruning point expected by the headers and
  // that the pruning point history is a valid chain, then makes the
  // imported UTXO set the pruning point's and the virtual's. Commits on its
  // own, in several transactions; a stop after the first is completed at
  // start-up.
  virtual util::errors::Result<void> ValidateAndInsertImportedPruningPoint(
      const externalapi::DomainHash& newPruningPoint) = 0;
};

}  // namespace domain::consensus::model
