/*
 * Answers mempool calls from state that a test sets by hand: a score, a table of outpoints with
 * their entries, and errors kept by transaction ID. A test fills these through the setters, hands
 * the object over as a Consensus, and may change them between calls, since they are read afresh on
 * each call. Validation writes its results into the transaction it is given, namely the input
 * entries and the fee. It never spends an outpoint or adds the outputs of a transaction to the
 * table, so two transactions that spend the same outpoint both pass.
 */
#pragma once

// Test support: a consensus that does only what the mempool calls. The
// virtual DAA score is settable; validation fills each input without an
// entry from a table of outpoints, fails with the missing-outpoints rule
// error listing those the table lacks, or returns an error chosen per
// transaction ID; the fee is what the inputs bring minus what the outputs
// take. Every other operation returns the error "FakeConsensus does not
// support <operation>". Single-task use only.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "domain/consensus/model/externalapi/consensus.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"

namespace domain::consensusreference::testfixtures {

namespace externalapi = consensus::model::externalapi;

// Usable as soon as it is constructed: the score is 0, the tables are empty and no error is set. A
// transaction whose inputs lack entries therefore fails until AddUTXO supplies them. The aliases
// let the overrides below use the short type names.
class FakeConsensus : public externalapi::Consensus {
 public:
  using DomainHash = externalapi::DomainHash;
  using BlockHeaderPtr = externalapi::BlockHeaderPtr;
  using PruningPointProof = externalapi::PruningPointProof;
  using DomainBlock = externalapi::DomainBlock;
  using DomainBlockTemplate = externalapi::DomainBlockTemplate;
  using DomainCoinbaseData = externalapi::DomainCoinbaseData;
  using BlockLocator = externalapi::BlockLocator;
  using AcceptanceData = externalapi::AcceptanceData;
  using BlockInfo = externalapi::BlockInfo;
  using BlockParentsAndChildren = externalapi::BlockParentsAndChildren;
  using HashesBetween = externalapi::HashesBetween;
  using SyncInfo = externalapi::SyncInfo;
  using VirtualInfo = externalapi::VirtualInfo;
  using SelectedChainPath = externalapi::SelectedChainPath;
  using BlockWithTrustedData = externalapi::BlockWithTrustedData;
  using ResolveVirtualProgressCallback = externalapi::ResolveVirtualProgressCallback;
  using BlockGHOSTDAGDataPtr = externalapi::BlockGHOSTDAGDataPtr;
  using DomainOutpoint = externalapi::DomainOutpoint;
  using DomainTransaction = externalapi::DomainTransaction;
  using DomainTransactionID = externalapi::DomainTransactionID;
  using UTXOEntryPtr = externalapi::UTXOEntryPtr;

  // The score stays put until the next call and may also go down; nothing in this class advances
  // it.
  void SetVirtualDAAScore(std::uint64_t score) { daaScore_ = score; }
  // Makes GetVirtualDAAScore fail with `err` (none: succeed again).
  void SetDAAScoreError(std::optional<util::errors::Error> err) { daaScoreError_ = std::move(err); }
  // An outpoint of the virtual UTXO set.
  void AddUTXO(const DomainOutpoint& outpoint, UTXOEntryPtr entry) { utxos_[outpoint] = entry; }
  // Removing an outpoint that is not in the table does nothing. A transaction validated earlier
  // keeps the entry it was given, so validating the same object again still passes; use a fresh
  // copy to see the outpoint as missing.
  void RemoveUTXO(const DomainOutpoint& outpoint) { utxos_.erase(outpoint); }
  // Validation of `id` fails with `err` (none: validate normally).
  void SetValidationError(const DomainTransactionID& id, std::optional<util::errors::Error> err) {
    // The presence of an error decides between setting and clearing, so one setter serves both and
    // a test can go back to normal validation partway through.
    if (err) {
      // A second error for the same ID replaces the first. insert_or_assign also avoids
      // operator[], which would need Error to have a default constructor.
      validationErrors_.insert_or_assign(id, *err);
    } else {
      // Erasing an ID that has no error set is harmless.
      validationErrors_.erase(id);
    }
  }
  // Counts failed validations as well as successful ones and is never reset, so a test interested
  // in one step should compare the values before and after it.
  int ValidationCalls() const { return validationCalls_; }

  // Reads the score or the error without using either up, so repeated calls give the same answer
  // until a setter changes it.
  Result<std::uint64_t> GetVirtualDAAScore() override {
    // The error wins over the score but does not erase it: with score 50 and an error set, calls
    // fail, and once the error is cleared they return 50 again.
    if (daaScoreError_) return *daaScoreError_;
    return daaScore_;
  }

  // Leaves the mass as the caller set it. A test that depends on masses has to put them into its
  // transactions itself.
  void PopulateMass(DomainTransaction&) override {}

  // Works in three stages: the chosen error, then the missing entries, then the fee. Each stage
  // can return early, and tx.Fee is written only when all three succeed, so after a failure it
  // still holds its old value.
  Result<void> ValidateTransactionAndPopulateWithConsensusData(DomainTransaction& tx) override {
    // Counted before the first return, so that a call ending in an error is included.
    ++validationCalls_;
    auto chosen = validationErrors_.find(consensus::utils::consensushashing::TransactionID(tx));
    // Returned before the inputs are looked at, so a transaction with a chosen error gets no
    // entries filled in, and missing outpoints are not reported for it.
    if (chosen != validationErrors_.end()) return chosen->second;
    // Keeps the order of the inputs. Two inputs naming the same absent outpoint put it in the list
    // twice.
    std::vector<DomainOutpoint> missing;
    for (auto& input : tx.Inputs) {
      // An entry supplied by the caller is kept and the table is not consulted. This lets a
      // transaction spend an output that was never added here, such as one of a parent still in
      // the mempool.
      if (input.UTXOEntry != nullptr) continue;
      auto it = utxos_.find(input.PreviousOutpoint);
      if (it == utxos_.end()) {
        // The loop goes on after a miss, so that one error names all the absent outpoints instead
        // of just the first.
        missing.push_back(input.PreviousOutpoint);
      } else {
        // Filled in even when another input turns out to be missing. With outpoint A in the table
        // and B absent, the call fails listing B, but the input for A keeps its entry; after
        // AddUTXO for B, a retry looks up only B.
        input.UTXOEntry = it->second;
      }
    }
    // Has to come before the sums below, which dereference the entry of each input.
    if (!missing.empty()) return consensus::ruleerrors::NewErrMissingTxOut(std::move(missing));
    std::uint64_t in = 0;
    std::uint64_t out = 0;
    // The entry is non-null here only if the table held a non-null one, so AddUTXO must be given a
    // real entry.
    for (const auto& input : tx.Inputs) in += input.UTXOEntry->Amount();
    for (const auto& output : tx.Outputs) out += output.Value;
    // Guards the unsigned subtraction: inputs of 100 and outputs of 130 would otherwise wrap round
    // to a huge fee. Equal sums pass and give a fee of 0.
    if (out > in) return consensus::ruleerrors::ErrSpendTooHigh();
    // Inputs of 70 and 50 with one output of 100 give a fee of 20. This overwrites whatever fee
    // the transaction carried before.
    tx.Fee = in - out;
    return util::errors::Ok();
  }

  // From here to the private section the overrides ignore their arguments and touch no state, so a
  // stray call cannot change later answers. The Error converts to whichever Result type the method
  // returns.
  Result<Hashes> Anticone(const DomainHash&) override { return unsupported("Anticone"); }
  Result<void> AppendImportedPruningPointUTXOs(const UTXOPairs&) override {
    return unsupported("AppendImportedPruningPointUTXOs");
  }
  Result<void> ApplyPruningPointProof(const PruningPointProof&) override {
    return unsupported("ApplyPruningPointProof");
  }
  Result<bool> ArePruningPointsViolatingFinality(const std::vector<BlockHeaderPtr>&) override {
    return unsupported("ArePruningPointsViolatingFinality");
  }
  Result<Hashes> BlockDAAWindowHashes(const DomainHash&) override {
    return unsupported("BlockDAAWindowHashes");
  }
  Result<DomainBlock> BuildBlock(const DomainCoinbaseData&, const Transactions&) override {
    return unsupported("BuildBlock");
  }
  Result<DomainBlockTemplate> BuildBlockTemplate(const DomainCoinbaseData&,
                                                 const Transactions&) override {
    return unsupported("BuildBlockTemplate");
  }
  Result<PruningPointProof> BuildPruningPointProof() override {
    return unsupported("BuildPruningPointProof");
  }
  Result<void> ClearImportedPruningPointData() override {
    return unsupported("ClearImportedPruningPointData");
  }
  Result<BlockLocator> CreateBlockLocatorFromPruningPoint(const DomainHash&,
                                                          std::uint32_t) override {
    return unsupported("CreateBlockLocatorFromPruningPoint");
  }
  Result<BlockLocator> CreateFullHeadersSelectedChainBlockLocator() override {
    return unsupported("CreateFullHeadersSelectedChainBlockLocator");
  }
  Result<BlockLocator> CreateHeadersSelectedChainBlockLocator(const DomainHash&,
                                                              const DomainHash&) override {
    return unsupported("CreateHeadersSelectedChainBlockLocator");
  }
  Result<std::uint64_t> EstimateNetworkHashesPerSecond(const DomainHash&, int) override {
    return unsupported("EstimateNetworkHashesPerSecond");
  }
  Result<Hashes> GetAnticone(const DomainHash&, const DomainHash&, std::uint64_t) override {
    return unsupported("GetAnticone");
  }
  // An error, not an empty optional, so a caller cannot mistake the unsupported call for a block
  // that was not found.
  Result<std::optional<DomainBlock>> GetBlock(const DomainHash&) override {
    return unsupported("GetBlock");
  }
  Result<AcceptanceData> GetBlockAcceptanceData(const DomainHash&) override {
    return unsupported("GetBlockAcceptanceData");
  }
  Result<DomainBlock> GetBlockEvenIfHeaderOnly(const DomainHash&) override {
    return unsupported("GetBlockEvenIfHeaderOnly");
  }
  Result<BlockHeaderPtr> GetBlockHeader(const DomainHash&) override {
    return unsupported("GetBlockHeader");
  }
  Result<BlockInfo> GetBlockInfo(const DomainHash&) override { return unsupported("GetBlockInfo"); }
  Result<BlockParentsAndChildren> GetBlockRelations(const DomainHash&) override {
    return unsupported("GetBlockRelations");
  }
  Result<std::vector<AcceptanceData>> GetBlocksAcceptanceData(const Hashes&) override {
    return unsupported("GetBlocksAcceptanceData");
  }
  Result<HashesBetween> GetHashesBetween(const DomainHash&, const DomainHash&,
                                         std::uint64_t) override {
    return unsupported("GetHashesBetween");
  }
  Result<DomainHash> GetHeadersSelectedTip() override {
    return unsupported("GetHeadersSelectedTip");
  }
  Result<Hashes> GetMissingBlockBodyHashes(const DomainHash&) override {
    return unsupported("GetMissingBlockBodyHashes");
  }
  Result<UTXOPairs> GetPruningPointUTXOs(const DomainHash&, const std::optional<DomainOutpoint>&,
                                         std::int64_t) override {
    return unsupported("GetPruningPointUTXOs");
  }
  Result<SyncInfo> GetSyncInfo() override { return unsupported("GetSyncInfo"); }
  Result<VirtualInfo> GetVirtualInfo() override { return unsupported("GetVirtualInfo"); }
  Result<DomainHash> GetVirtualSelectedParent() override {
    return unsupported("GetVirtualSelectedParent");
  }
  Result<SelectedChainPath> GetVirtualSelectedParentChainFromBlock(const DomainHash&) override {
    return unsupported("GetVirtualSelectedParentChainFromBlock");
  }
  Result<UTXOPairs> GetVirtualUTXOs(const Hashes&, const std::optional<DomainOutpoint>&,
                                    std::int64_t) override {
    return unsupported("GetVirtualUTXOs");
  }
  Result<void> ImportPruningPoints(const std::vector<BlockHeaderPtr>&) override {
    return unsupported("ImportPruningPoints");
  }
  // Init fails like the rest, and nothing needs it: the setters work straight after construction.
  Result<void> Init(bool) override { return unsupported("Init"); }
  Result<bool> IsChainBlock(const DomainHash&) override { return unsupported("IsChainBlock"); }
  Result<bool> IsInSelectedParentChainOf(const DomainHash&, const DomainHash&) override {
    return unsupported("IsInSelectedParentChainOf");
  }
  // Fails instead of answering false, so code that asks about syncing must handle the error path
  // when run against this class.
  Result<bool> IsNearlySynced() override { return unsupported("IsNearlySynced"); }
  Result<bool> IsValidPruningPoint(const DomainHash&) override {
    return unsupported("IsValidPruningPoint");
  }
  Result<DomainHash> PruningPoint() override { return unsupported("PruningPoint"); }
  Result<Hashes> PruningPointAndItsAnticone() override {
    return unsupported("PruningPointAndItsAnticone");
  }
  Result<std::vector<BlockHeaderPtr>> PruningPointHeaders() override {
    return unsupported("PruningPointHeaders");
  }
  Result<void> ResolveVirtual(const ResolveVirtualProgressCallback&) override {
    return unsupported("ResolveVirtual");
  }
  Result<Hashes> Tips() override { return unsupported("Tips"); }
  Result<Hashes> TrustedBlockAssociatedGHOSTDAGDataBlockHashes(const DomainHash&) override {
    return unsupported("TrustedBlockAssociatedGHOSTDAGDataBlockHashes");
  }
  // The return type is spelled with its namespace because a member alias of that name, like those
  // at the top of the class, would clash with this method.
  Result<externalapi::TrustedDataDataDAAHeader> TrustedDataDataDAAHeader(const DomainHash&,
                                                                         const DomainHash&,
                                                                         std::uint64_t) override {
    return unsupported("TrustedDataDataDAAHeader");
  }
  Result<BlockGHOSTDAGDataPtr> TrustedGHOSTDAGData(const DomainHash&) override {
    return unsupported("TrustedGHOSTDAGData");
  }
  // Blocks cannot be inserted, so a test imitates a new block by changing the outpoint table and
  // the score itself.
  Result<void> ValidateAndInsertBlock(std::shared_ptr<const DomainBlock>, bool) override {
    return unsupported("ValidateAndInsertBlock");
  }
  Result<void> ValidateAndInsertBlockWithTrustedData(const BlockWithTrustedData&, bool) override {
    return unsupported("ValidateAndInsertBlockWithTrustedData");
  }
  Result<void> ValidateAndInsertImportedPruningPoint(const DomainHash&) override {
    return unsupported("ValidateAndInsertImportedPruningPoint");
  }
  Result<void> ValidatePruningPointProof(const PruningPointProof&) override {
    return unsupported("ValidatePruningPointProof");
  }
  Result<DomainHash> VirtualMergeDepthRoot() override {
    return unsupported("VirtualMergeDepthRoot");
  }

 private:
  // Puts the operation's name in the message, for example "FakeConsensus does not support Tips",
  // so a failing test shows which call it reached. The prefix is made a std::string first because
  // two character pointers cannot be added.
  static util::errors::Error unsupported(const char* operation) {
    return util::errors::Error::New(std::string("FakeConsensus does not support ") + operation);
  }

  std::uint64_t daaScore_ = 0;
  std::optional<util::errors::Error> daaScoreError_;
  // Changed only by AddUTXO and RemoveUTXO; validation just reads it.
  std::unordered_map<DomainOutpoint, UTXOEntryPtr> utxos_;
  std::unordered_map<DomainTransactionID, util::errors::Error> validationErrors_;
  // A plain int without a lock, as with the maps above, which is why calls must not overlap.
  int validationCalls_ = 0;
};

}  // namespace domain::consensusreference::testfixtures
