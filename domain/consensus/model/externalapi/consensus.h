#pragma once

// The facade of one consensus instance: every operation the rest of the node
// performs on the ledger. One implementation lives in domain/consensus.
//
// Locking: every operation takes the instance's one mutex for its whole
// duration, except PopulateMass (no lock), ResolveVirtual (one hold per chunk
// of resolution) and ValidateAndInsertBlock with updateVirtual (may release
// it between chunks of resolution). The mutex is not re-entrant: a callback
// or an events consumer must never call back into the instance while the
// instance is calling it, and callers that hold locks of their own take them
// before this one.
//
// Results are values the caller owns (or immutable, shared records such as
// headers and GHOSTDAG data); nothing handed out aliases the instance's
// mutable state. Every failure an input or a caller can cause is an error
// value; store and manager errors reach the caller unchanged unless an
// operation says otherwise.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "domain/consensus/model/externalapi/acceptancedata.h"
#include "domain/consensus/model/externalapi/block.h"
#include "domain/consensus/model/externalapi/blockheader.h"
#include "domain/consensus/model/externalapi/blockinfo.h"
#include "domain/consensus/model/externalapi/blocklevelparents.h"
#include "domain/consensus/model/externalapi/blocktemplate.h"
#include "domain/consensus/model/externalapi/events.h"
#include "domain/consensus/model/externalapi/ghostdag.h"
#include "domain/consensus/model/externalapi/hash.h"
#include "domain/consensus/model/externalapi/pruning.h"
#include "domain/consensus/model/externalapi/queryresults.h"
#include "domain/consensus/model/externalapi/sync.h"
#include "domain/consensus/model/externalapi/transaction.h"
#include "domain/consensus/model/externalapi/utxo.h"
#include "domain/consensus/model/externalapi/virtualinfo.h"
#include "util/errors/errors.h"

namespace domain::consensus::model::externalapi {

// Called by ResolveVirtual, without the consensus lock, with the virtual's
// DAA score when resolution started and the current one.
using ResolveVirtualProgressCallback =
    std::function<void(std::uint64_t virtualDAAScoreStart, std::uint64_t virtualDAAScore)>;

class Consensus {
 public:
  template <typename T>
  using Result = util::errors::Result<T>;
  using Hashes = std::vector<DomainHash>;
  using Transactions = std::vector<std::shared_ptr<DomainTransaction>>;
  using UTXOPairs = std::vector<OutpointAndUTXOEntryPair>;

  virtual ~Consensus() = default;

  // The block's anticone as seen from the current tips. Fails with "block %s
  // does not exist" / "block %s is invalid".
  virtual Result<Hashes> Anticone(const DomainHash& blockHash) = 0;
  // Adds a chunk of a received pruning point UTXO set to the imported set and
  // its multiset, both or neither.
  virtual Result<void> AppendImportedPruningPointUTXOs(
      const UTXOPairs& outpointAndUTXOEntryPairs) = 0;
  // Writes an accepted proof into this instance, which was made without the
  // genesis block and holds nothing else yet: every proof header as a
  // header-only block, the proof's pruning point as the only tip. Commits in
  // several transactions; a failure leaves what was committed before it.
  virtual Result<void> ApplyPruningPointProof(const PruningPointProof& pruningPointProof) = 0;
  // Whether a peer's pruning point headers contradict this node's finality.
  virtual Result<bool> ArePruningPointsViolatingFinality(
      const std::vector<BlockHeaderPtr>& pruningPoints) = 0;
  virtual Result<Hashes> BlockDAAWindowHashes(const DomainHash& blockHash) = 0;
  // A block on top of the virtual: the expected coinbase for `coinbaseData`
  // followed by copies of `transactions` (which are only read), every header
  // field but the nonce filled.
  virtual Result<DomainBlock> BuildBlock(const DomainCoinbaseData& coinbaseData,
                                         const Transactions& transactions) = 0;
  // As BuildBlock, with the red-reward flag and whether the consensus
  // considers itself nearly synced, under one hold of the lock.
  virtual Result<DomainBlockTemplate> BuildBlockTemplate(const DomainCoinbaseData& coinbaseData,
                                                         const Transactions& transactions) = 0;
  // The proof of the current pruning point: no levels while it is the
  // genesis, otherwise one list of headers per block level.
  virtual Result<PruningPointProof> BuildPruningPointProof() = 0;
  // Drops a half-received pruning point UTXO set.
  virtual Result<void> ClearImportedPruningPointData() = 0;
  virtual Result<BlockLocator> CreateBlockLocatorFromPruningPoint(const DomainHash& highHash,
                                                                  std::uint32_t limit) = 0;
  virtual Result<BlockLocator> CreateFullHeadersSelectedChainBlockLocator() = 0;
  virtual Result<BlockLocator> CreateHeadersSelectedChainBlockLocator(
      const DomainHash& lowHash, const DomainHash& highHash) = 0;
  virtual Result<std::uint64_t> EstimateNetworkHashesPerSecond(const DomainHash& startHash,
                                                               int windowSize) = 0;
  // The anticone of blockHash walking down from contextHash, at most
  // maxBlocks traversed (0: no limit).
  virtual Result<Hashes> GetAnticone(const DomainHash& blockHash, const DomainHash& contextHash,
                                     std::uint64_t maxBlocks) = 0;
  // The block with its body; nullopt (no error) when no body is stored.
  virtual Result<std::optional<DomainBlock>> GetBlock(const DomainHash& blockHash) = 0;
  virtual Result<AcceptanceData> GetBlockAcceptanceData(const DomainHash& blockHash) = 0;
  // The block, or a block holding only its header when no body is stored.
  virtual Result<DomainBlock> GetBlockEvenIfHeaderOnly(const DomainHash& blockHash) = 0;
  virtual Result<BlockHeaderPtr> GetBlockHeader(const DomainHash& blockHash) = 0;
  // A hash with no block is no error: Exists is false.
  virtual Result<BlockInfo> GetBlockInfo(const DomainHash& blockHash) = 0;
  virtual Result<BlockParentsAndChildren> GetBlockRelations(const DomainHash& blockHash) = 0;
  // One entry per hash, in order; the first failure fails the whole call.
  virtual Result<std::vector<AcceptanceData>> GetBlocksAcceptanceData(
      const Hashes& blockHashes) = 0;
  virtual Result<HashesBetween> GetHashesBetween(const DomainHash& lowHash,
                                                 const DomainHash& highHash,
                                                 std::uint64_t maxBlocks) = 0;
  virtual Result<DomainHash> GetHeadersSelectedTip() = 0;
  virtual Result<Hashes> GetMissingBlockBodyHashes(const DomainHash& highHash) = 0;
  // A page of at most `limit` entries of the pruning point UTXO set in key
  // order, after `fromOutpoint` (from the first when absent), read only while
  // the pruning point is `expectedPruningPointHash` (else the rule error
  // ErrWrongPruningPointHash).
  virtual Result<UTXOPairs> GetPruningPointUTXOs(const DomainHash& expectedPruningPointHash,
                                                 const std::optional<DomainOutpoint>& fromOutpoint,
                                                 std::int64_t limit) = 0;
  virtual Result<SyncInfo> GetSyncInfo() = 0;
  // The virtual's DAA score, as stored.
  virtual Result<std::uint64_t> GetVirtualDAAScore() = 0;
  virtual Result<VirtualInfo> GetVirtualInfo() = 0;
  virtual Result<DomainHash> GetVirtualSelectedParent() = 0;
  virtual Result<SelectedChainPath> GetVirtualSelectedParentChainFromBlock(
      const DomainHash& blockHash) = 0;
  // A page of the virtual UTXO set, read only while the virtual's parents
  // are `expectedVirtualParents` in that order (else the rule error
  // ErrGetVirtualUTXOsWrongVirtualParents).
  virtual Result<UTXOPairs> GetVirtualUTXOs(const Hashes& expectedVirtualParents,
                                            const std::optional<DomainOutpoint>& fromOutpoint,
                                            std::int64_t limit) = 0;
  // Stages the headers as the pruning points by index and commits them.
  virtual Result<void> ImportPruningPoints(const std::vector<BlockHeaderPtr>& pruningPoints) = 0;
  // Stores the virtual genesis on an empty database and, unless
  // skipAddingGenesis, inserts the genesis block when no block is stored.
  // Changes nothing on an initialised database.
  virtual Result<void> Init(bool skipAddingGenesis) = 0;
  // Whether the block lies on the virtual's selected parent chain.
  virtual Result<bool> IsChainBlock(const DomainHash& blockHash) = 0;
  virtual Result<bool> IsInSelectedParentChainOf(const DomainHash& blockHashA,
                                                 const DomainHash& blockHashB) = 0;
  // Whether the virtual's selected parent is younger than the DAA window's
  // expected duration by the wall clock; false while only the genesis is
  // known.
  virtual Result<bool> IsNearlySynced() = 0;
  virtual Result<bool> IsValidPruningPoint(const DomainHash& blockHash) = 0;
  // Sets the transaction's mass when it is still 0. Takes no lock and reads
  // nothing but the transaction and the mass parameters.
  virtual void PopulateMass(DomainTransaction& transaction) = 0;
  virtual Result<DomainHash> PruningPoint() = 0;
  virtual Result<Hashes> PruningPointAndItsAnticone() = 0;
  // The headers of every pruning point so far, index 0 (the genesis) first.
  virtual Result<std::vector<BlockHeaderPtr>> PruningPointHeaders() = 0;
  // Brings the virtual up to date in chunks, releasing the lock between
  // them. The callback (may be empty) runs before the first chunk and every
  // ten chunks after it. A failure leaves the chunks done committed.
  virtual Result<void> ResolveVirtual(
      const ResolveVirtualProgressCallback& progressReportCallback) = 0;
  virtual Result<Hashes> Tips() = 0;
  virtual Result<Hashes> TrustedBlockAssociatedGHOSTDAGDataBlockHashes(
      const DomainHash& blockHash) = 0;
  // One entry of the DAA window of a block sent with trusted data.
  virtual Result<externalapi::TrustedDataDataDAAHeader> TrustedDataDataDAAHeader(
      const DomainHash& trustedBlockHash, const DomainHash& daaBlockHash,
      std::uint64_t daaBlockWindowIndex) = 0;
  virtual Result<BlockGHOSTDAGDataPtr> TrustedGHOSTDAGData(const DomainHash& blockHash) = 0;
  // Validates and stores a block or a bare header (a block without
  // transactions); with updateVirtual the virtual follows it (resolved
  // first when earlier insertions left it behind). The block is published
  // as is on the events queue, so nobody may change it once handed over.
  // Validation errors are returned unchanged; once the block is stored, a
  // full events queue does not fail the call.
  virtual Result<void> ValidateAndInsertBlock(std::shared_ptr<const DomainBlock> block,
                                              bool updateVirtual) = 0;
  virtual Result<void> ValidateAndInsertBlockWithTrustedData(const BlockWithTrustedData& block,
                                                             bool validateUTXO) = 0;
  virtual Result<void> ValidateAndInsertImportedPruningPoint(const DomainHash& newPruningPoint) = 0;
  // None when a peer's proof is well formed and outweighs this instance's
  // DAG, else the rule error of the failed check (ErrPruningProof...).
  // Writes nothing.
  virtual Result<void> ValidatePruningPointProof(const PruningPointProof& pruningPointProof) = 0;
  // Validates a transaction against the virtual for the mempool and fills in
  // the UTXO entries it spends and its fee. Missing outpoints fail with the
  // rule error ErrMissingTxOut naming them.
  virtual Result<void> ValidateTransactionAndPopulateWithConsensusData(
      DomainTransaction& transaction) = 0;
  virtual Result<DomainHash> VirtualMergeDepthRoot() = 0;
};

}  // namespace domain::consensus::model::externalapi
