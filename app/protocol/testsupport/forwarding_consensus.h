/*
 * Each override passes its arguments to the consensus held in inner_ and hands back what it
 * answers, errors included, so without a subclass the wrapper behaves as the inner one does. A
 * call made through the Consensus interface reaches a subclass's override first, if there is one,
 * and otherwise goes on to inner_. An override changes only what comes in through the wrapper:
 * calls the inner consensus makes on itself don't pass through here. The pointer to the inner
 * consensus is the only state, and no lock is added, so concurrent use is limited to what the
 * inner one allows.
 */
#pragma once

// Test-only: a consensus that hands every call to another one, for tests
// that change the answer of a few calls and keep the real behaviour of the
// rest. A subclass overrides what it changes.

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "domain/consensus/model/externalapi/consensus.h"

namespace app::protocol::testsupport {

// The code under test must be given the wrapper, not the inner consensus, or the subclass's
// overrides are never reached. An override that still needs the real answer can call inner_ or
// this class's version of the method. Because the methods are marked override, a signature that
// changes in the interface stops the build here instead of silently leaving a call unforwarded.
class ForwardingConsensus : public domain::consensus::model::externalapi::Consensus {
 public:
  using DomainHash = domain::consensus::model::externalapi::DomainHash;
  using BlockHeaderPtr = domain::consensus::model::externalapi::BlockHeaderPtr;
  using PruningPointProof = domain::consensus::model::externalapi::PruningPointProof;
  using DomainBlock = domain::consensus::model::externalapi::DomainBlock;
  using DomainBlockTemplate = domain::consensus::model::externalapi::DomainBlockTemplate;
  using DomainCoinbaseData = domain::consensus::model::externalapi::DomainCoinbaseData;
  using BlockLocator = domain::consensus::model::externalapi::BlockLocator;
  using AcceptanceData = domain::consensus::model::externalapi::AcceptanceData;
  using BlockInfo = domain::consensus::model::externalapi::BlockInfo;
  using BlockParentsAndChildren = domain::consensus::model::externalapi::BlockParentsAndChildren;
  using HashesBetween = domain::consensus::model::externalapi::HashesBetween;
  using SyncInfo = domain::consensus::model::externalapi::SyncInfo;
  using VirtualInfo = domain::consensus::model::externalapi::VirtualInfo;
  using SelectedChainPath = domain::consensus::model::externalapi::SelectedChainPath;
  using BlockWithTrustedData = domain::consensus::model::externalapi::BlockWithTrustedData;
  using ResolveVirtualProgressCallback =
      domain::consensus::model::externalapi::ResolveVirtualProgressCallback;
  using BlockGHOSTDAGDataPtr = domain::consensus::model::externalapi::BlockGHOSTDAGDataPtr;
  using DomainOutpoint = domain::consensus::model::externalapi::DomainOutpoint;
  using DomainTransaction = domain::consensus::model::externalapi::DomainTransaction;

  // The inner consensus must not be null: nothing checks it, and the methods dereference it.
  // Ownership is shared, so a test may keep its own pointer and act on the inner consensus
  // directly, past the overrides.
  explicit ForwardingConsensus(std::shared_ptr<Consensus> inner) : inner_(std::move(inner)) {}
  // Returns a reference to the member, valid only as long as the wrapper lives; copy the pointer
  // to keep the inner consensus longer.
  const std::shared_ptr<Consensus>& Inner() const { return inner_; }

  // Anticone and GetAnticone are forwarded separately, so a subclass that changes one leaves the
  // other as it was.
  Result<Hashes> Anticone(const DomainHash& blockHash) override {
    return inner_->Anticone(blockHash);
  }
  Result<void> AppendImportedPruningPointUTXOs(
      const UTXOPairs& outpointAndUTXOEntryPairs) override {
    return inner_->AppendImportedPruningPointUTXOs(outpointAndUTXOEntryPairs);
  }
  Result<void> ApplyPruningPointProof(const PruningPointProof& pruningPointProof) override {
    return inner_->ApplyPruningPointProof(pruningPointProof);
  }
  Result<bool> ArePruningPointsViolatingFinality(
      const std::vector<BlockHeaderPtr>& pruningPoints) override {
    return inner_->ArePruningPointsViolatingFinality(pruningPoints);
  }
  Result<Hashes> BlockDAAWindowHashes(const DomainHash& blockHash) override {
    return inner_->BlockDAAWindowHashes(blockHash);
  }
  Result<DomainBlock> BuildBlock(const DomainCoinbaseData& coinbaseData,
                                 const Transactions& transactions) override {
    return inner_->BuildBlock(coinbaseData, transactions);
  }
  // Goes to the inner BuildBlockTemplate, not through BuildBlock above, so overriding BuildBlock
  // alone doesn't alter templates.
  Result<DomainBlockTemplate> BuildBlockTemplate(const DomainCoinbaseData& coinbaseData,
                                                 const Transactions& transactions) override {
    return inner_->BuildBlockTemplate(coinbaseData, transactions);
  }
  Result<PruningPointProof> BuildPruningPointProof() override {
    return inner_->BuildPruningPointProof();
  }
  Result<void> ClearImportedPruningPointData() override {
    return inner_->ClearImportedPruningPointData();
  }
  Result<BlockLocator> CreateBlockLocatorFromPruningPoint(const DomainHash& highHash,
                                                          std::uint32_t limit) override {
    return inner_->CreateBlockLocatorFromPruningPoint(highHash, limit);
  }
  Result<BlockLocator> CreateFullHeadersSelectedChainBlockLocator() override {
    return inner_->CreateFullHeadersSelectedChainBlockLocator();
  }
  // Both hashes have the same type, so swapping low and high would still compile; keep the order
  // when overriding this or GetHashesBetween.
  Result<BlockLocator> CreateHeadersSelectedChainBlockLocator(const DomainHash& lowHash,
                                                              const DomainHash& highHash) override {
    return inner_->CreateHeadersSelectedChainBlockLocator(lowHash, highHash);
  }
  Result<std::uint64_t> EstimateNetworkHashesPerSecond(const DomainHash& startHash,
                                                       int windowSize) override {
    return inner_->EstimateNetworkHashesPerSecond(startHash, windowSize);
  }
  Result<Hashes> GetAnticone(const DomainHash& blockHash, const DomainHash& contextHash,
                             std::uint64_t maxBlocks) override {
    return inner_->GetAnticone(blockHash, contextHash, maxBlocks);
  }
  // There are three outcomes to keep apart: an error, success with an empty optional, and success
  // with a block. A subclass that plays a missing block can return the empty optional, while
  // GetBlockEvenIfHeaderOnly has only an error for that.
  Result<std::optional<DomainBlock>> GetBlock(const DomainHash& blockHash) override {
    return inner_->GetBlock(blockHash);
  }
  Result<AcceptanceData> GetBlockAcceptanceData(const DomainHash& blockHash) override {
    return inner_->GetBlockAcceptanceData(blockHash);
  }
  Result<DomainBlock> GetBlockEvenIfHeaderOnly(const DomainHash& blockHash) override {
    return inner_->GetBlockEvenIfHeaderOnly(blockHash);
  }
  Result<BlockHeaderPtr> GetBlockHeader(const DomainHash& blockHash) override {
    return inner_->GetBlockHeader(blockHash);
  }
  Result<BlockInfo> GetBlockInfo(const DomainHash& blockHash) override {
    return inner_->GetBlockInfo(blockHash);
  }
  Result<BlockParentsAndChildren> GetBlockRelations(const DomainHash& blockHash) override {
    return inner_->GetBlockRelations(blockHash);
  }
  // The whole list goes to the inner consensus in one call. It isn't split into calls of
  // GetBlockAcceptanceData, so a test that changes the answer for one block has to override both.
  Result<std::vector<AcceptanceData>> GetBlocksAcceptanceData(const Hashes& blockHashes) override {
    return inner_->GetBlocksAcceptanceData(blockHashes);
  }
  Result<HashesBetween> GetHashesBetween(const DomainHash& lowHash, const DomainHash& highHash,
                                         std::uint64_t maxBlocks) override {
    return inner_->GetHashesBetween(lowHash, highHash, maxBlocks);
  }
  Result<DomainHash> GetHeadersSelectedTip() override { return inner_->GetHeadersSelectedTip(); }
  Result<Hashes> GetMissingBlockBodyHashes(const DomainHash& highHash) override {
    return inner_->GetMissingBlockBodyHashes(highHash);
  }
  // The start outpoint, empty or not, and the limit are passed on unchecked. A subclass can force
  // shorter pages by passing a smaller limit to inner_.
  Result<UTXOPairs> GetPruningPointUTXOs(const DomainHash& expectedPruningPointHash,
                                         const std::optional<DomainOutpoint>& fromOutpoint,
                                         std::int64_t limit) override {
    return inner_->GetPruningPointUTXOs(expectedPruningPointHash, fromOutpoint, limit);
  }
  Result<SyncInfo> GetSyncInfo() override { return inner_->GetSyncInfo(); }
  Result<std::uint64_t> GetVirtualDAAScore() override { return inner_->GetVirtualDAAScore(); }
  Result<VirtualInfo> GetVirtualInfo() override { return inner_->GetVirtualInfo(); }
  Result<DomainHash> GetVirtualSelectedParent() override {
    return inner_->GetVirtualSelectedParent();
  }
  Result<SelectedChainPath> GetVirtualSelectedParentChainFromBlock(
      const DomainHash& blockHash) override {
    return inner_->GetVirtualSelectedParentChainFromBlock(blockHash);
  }
  Result<UTXOPairs> GetVirtualUTXOs(const Hashes& expectedVirtualParents,
                                    const std::optional<DomainOutpoint>& fromOutpoint,
                                    std::int64_t limit) override {
    return inner_->GetVirtualUTXOs(expectedVirtualParents, fromOutpoint, limit);
  }
  Result<void> ImportPruningPoints(const std::vector<BlockHeaderPtr>& pruningPoints) override {
    return inner_->ImportPruningPoints(pruningPoints);
  }
  // The wrapper has no setup of its own: calling this initializes the inner consensus, even if the
  // test already did so before wrapping it.
  Result<void> Init(bool skipAddingGenesis) override { return inner_->Init(skipAddingGenesis); }
  Result<bool> IsChainBlock(const DomainHash& blockHash) override {
    return inner_->IsChainBlock(blockHash);
  }
  // The order of A and B carries the meaning of the question, and the compiler can't notice a
  // swap.
  Result<bool> IsInSelectedParentChainOf(const DomainHash& blockHashA,
                                         const DomainHash& blockHashB) override {
    return inner_->IsInSelectedParentChainOf(blockHashA, blockHashB);
  }
  Result<bool> IsNearlySynced() override { return inner_->IsNearlySynced(); }
  Result<bool> IsValidPruningPoint(const DomainHash& blockHash) override {
    return inner_->IsValidPruningPoint(blockHash);
  }
  // The one method without a result: whatever it does to the transaction happens in the caller's
  // object, and an override has no way to report an error.
  void PopulateMass(DomainTransaction& transaction) override { inner_->PopulateMass(transaction); }
  Result<DomainHash> PruningPoint() override { return inner_->PruningPoint(); }
  Result<Hashes> PruningPointAndItsAnticone() override {
    return inner_->PruningPointAndItsAnticone();
  }
  Result<std::vector<BlockHeaderPtr>> PruningPointHeaders() override {
    return inner_->PruningPointHeaders();
  }
  // The caller's callback goes straight to the inner consensus, so progress reports don't pass
  // through this class. A subclass that wants to see them must hand over a callback of its own
  // that calls the original.
  Result<void> ResolveVirtual(
      const ResolveVirtualProgressCallback& progressReportCallback) override {
    return inner_->ResolveVirtual(progressReportCallback);
  }
  Result<Hashes> Tips() override { return inner_->Tips(); }
  Result<Hashes> TrustedBlockAssociatedGHOSTDAGDataBlockHashes(
      const DomainHash& blockHash) override {
    return inner_->TrustedBlockAssociatedGHOSTDAGDataBlockHashes(blockHash);
  }
  // The return type is spelled out in full because the method has the same name; inside the class
  // the short name means the method, which is also why the aliases above don't include this type.
  Result<domain::consensus::model::externalapi::TrustedDataDataDAAHeader> TrustedDataDataDAAHeader(
      const DomainHash& trustedBlockHash, const DomainHash& daaBlockHash,
      std::uint64_t daaBlockWindowIndex) override {
    return inner_->TrustedDataDataDAAHeader(trustedBlockHash, daaBlockHash, daaBlockWindowIndex);
  }
  Result<BlockGHOSTDAGDataPtr> TrustedGHOSTDAGData(const DomainHash& blockHash) override {
    return inner_->TrustedGHOSTDAGData(blockHash);
  }
  // The pointer is copied into the inner call, not moved, so this method's own share keeps the
  // block alive until the call returns.
  Result<void> ValidateAndInsertBlock(std::shared_ptr<const DomainBlock> block,
                                      bool updateVirtual) override {
    return inner_->ValidateAndInsertBlock(block, updateVirtual);
  }
  // Blocks with trusted data take this separate path; an override of ValidateAndInsertBlock
  // doesn't see them, so a test that counts or refuses insertions may need both.
  Result<void> ValidateAndInsertBlockWithTrustedData(const BlockWithTrustedData& block,
                                                     bool validateUTXO) override {
    return inner_->ValidateAndInsertBlockWithTrustedData(block, validateUTXO);
  }
  Result<void> ValidateAndInsertImportedPruningPoint(const DomainHash& newPruningPoint) override {
    return inner_->ValidateAndInsertImportedPruningPoint(newPruningPoint);
  }
  Result<void> ValidatePruningPointProof(const PruningPointProof& pruningPointProof) override {
    return inner_->ValidatePruningPointProof(pruningPointProof);
  }
  // The transaction is passed by non-const reference, so what the inner consensus fills in lands
  // in the caller's object. An override that answers without calling inner_ leaves those fields as
  // they came.
  Result<void> ValidateTransactionAndPopulateWithConsensusData(
      DomainTransaction& transaction) override {
    return inner_->ValidateTransactionAndPopulateWithConsensusData(transaction);
  }
  Result<DomainHash> VirtualMergeDepthRoot() override { return inner_->VirtualMergeDepthRoot(); }

 protected:
  // Protected so that overrides can reach the real consensus directly. A subclass could also
  // replace it, but must never leave it null.
  std::shared_ptr<Consensus> inner_;
};

}  // namespace app::protocol::testsupport
