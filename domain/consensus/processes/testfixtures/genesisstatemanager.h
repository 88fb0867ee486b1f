/*
 * Hands out an iterator over a UTXO set supplied by the test when asked for the past of one chosen
 * block, and answers the other calls with a fixed error. The test fills in the two public fields,
 * and the single working method reads them on each call; the staging area is ignored.
 */
#pragma once

// A consensus state manager that knows only the genesis's past UTXO set,
// the one past set the pruning point UTXO set update asks for when it starts
// from the genesis. Every other operation fails. Test-only, header only.

#include <cstdint>
#include <memory>
#include <vector>

#include "domain/consensus/model/consensusstatemanager.h"
#include "domain/consensus/model/externalapi/utxo.h"

namespace domain::consensus::processes::testfixtures {

class GenesisStateManager final : public model::ConsensusStateManager {
 public:
  using DomainHash = model::DomainHash;
  using StagingArea = model::StagingArea;
  template <typename T>
  using Result = util::errors::Result<T>;

  // The hash is compared first, so asking for another block gives an error even while genesisSet
  // is still null. For the genesis itself genesisSet is dereferenced and must have been set.
  Result<std::unique_ptr<model::ReadOnlyUTXOSetIterator>> RestorePastUTXOSetIterator(
      StagingArea&, const DomainHash& hash) override {
    if (hash != genesis) return util::errors::Error::New("not the genesis");
    return genesisSet->Iterator();
  }

  Result<model::AddBlockResult> AddBlock(StagingArea&, const DomainHash&, bool) override {
    return unused();
  }
  Result<model::PastUTXOAndAcceptanceData> CalculatePastUTXOAndAcceptanceData(
      StagingArea&, const DomainHash&) override {
    return unused();
  }
  Result<model::SelectedChainPath> GetVirtualSelectedParentChainFromBlock(
      StagingArea&, const DomainHash&) override {
    return unused();
  }
  Result<void> PopulateTransactionWithUTXOEntries(StagingArea&,
                                                  model::externalapi::DomainTransaction&) override {
    return unused();
  }
  Result<model::ResolveVirtualResult> ResolveVirtual(std::uint64_t) override { return unused(); }
  Result<void> ReverseUTXODiffs(const DomainHash&, const model::UTXODiffReversalData&) override {
    return unused();
  }
  Result<void> ImportPruningPoints(
      StagingArea&, const std::vector<model::externalapi::BlockHeaderPtr>&) override {
    return unused();
  }
  Result<void> ImportPruningPointUTXOSet(StagingArea&, const DomainHash&) override {
    return unused();
  }
  Result<void> RecoverUTXOIfRequired() override { return unused(); }

  DomainHash genesis;
  std::shared_ptr<model::externalapi::UTXOCollection> genesisSet;

 private:
  // Returns a bare Error, which converts to whichever Result type the calling override declares,
  // so one helper serves them all.
  static util::errors::Error unused() { return util::errors::Error::New("not used"); }
};

}  // namespace domain::consensus::processes::testfixtures
