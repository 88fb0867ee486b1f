/*
 * Supplies the managers a consensus state manager needs in a test, in three manners. Some answer
 * with a fixed error, so an unexpected call shows up in the caller's Result instead of passing
 * with a made-up value. Others return what the test puts in their public fields, read afresh at
 * each call. The last kind computes small answers from the stores of a TestConsensus, which it
 * holds by reference and which must therefore outlive it. useStoresOf hands those same stores to
 * the manager's dependencies, so that what the manager stages in an area is what these fakes read
 * back from it.
 */
#pragma once

// Stand-ins for the managers the consensus state manager holds but the
// operations under test or measurement never call. Test-only.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "domain/consensus/model/coinbasemanager.h"
#include "domain/consensus/model/dagtraversalmanager.h"
#include "domain/consensus/model/difficultymanager.h"
#include "domain/consensus/model/externalapi/transaction.h"
#include "domain/consensus/model/finalitymanager.h"
#include "domain/consensus/model/mergedepthmanager.h"
#include "domain/consensus/model/pastmediantimemanager.h"
#include "domain/consensus/processes/consensusstatemanager/consensusstatemanager.h"
#include "domain/consensus/processes/testfixtures/dagsketch.h"
#include "domain/consensus/processes/testfixtures/testconsensus.h"
#include "domain/consensus/utils/subnetworks/subnetworks.h"

namespace domain::consensus::processes::consensusstatemanager::testfakes {

using model::DomainHash;
using model::StagingArea;
using model::externalapi::DomainTransaction;
using model::externalapi::DomainTransactionOutput;
using util::errors::Error;
using util::errors::Result;

// Not called by the operations under test.
class unusedTraversal : public model::DAGTraversalManager {
 public:
  Result<std::vector<DomainHash>> AnticoneFromBlocks(StagingArea&, const std::vector<DomainHash>&,
                                                     const DomainHash&, std::uint64_t) override {
    return unused();
  }
  Result<std::vector<DomainHash>> AnticoneFromVirtualPOV(StagingArea&, const DomainHash&) override {
    return unused();
  }
  Result<model::SelectedChainPath> CalculateChainPath(StagingArea&, const DomainHash&,
                                                      const DomainHash&) override {
    return unused();
  }
  Result<DomainHash> LowestChainBlockAboveOrEqualToBlueScore(StagingArea&, const DomainHash&,
                                                             std::uint64_t) override {
    return unused();
  }
  Result<std::vector<DomainHash>> BlockWindow(StagingArea&, const DomainHash&, int) override {
    return unused();
  }
  Result<model::BlockWindowHeapSlice> BlockWindowEntries(StagingArea&, const DomainHash&,
                                                         int) override {
    return unused();
  }
  Result<std::vector<DomainHash>> DAABlockWindow(StagingArea&, const DomainHash&) override {
    return unused();
  }
  // The heap factories return a bare pointer and have no Result to carry the error, so a caller
  // gets null and must not dereference it.
  std::unique_ptr<model::BlockHeap> NewDownHeap(StagingArea&) override { return nullptr; }
  std::unique_ptr<model::BlockHeap> NewUpHeap(StagingArea&) override { return nullptr; }
  Result<DomainHash> SelectedChild(StagingArea&, const DomainHash&, const DomainHash&) override {
    return unused();
  }
  Result<std::unique_ptr<model::BlockIterator>> SelectedChildIterator(StagingArea&,
                                                                      const DomainHash&,
                                                                      const DomainHash&,
                                                                      bool) override {
    return unused();
  }

 private:
  // One helper serves every return type above, since an Error converts to a Result of any value
  // type.
  static Error unused() { return Error::New("the traversal manager is not used here"); }
};

// Invalidation returns nothing and there is no cache to drop, so that call is harmless at any
// time; only asking for a median time fails.
struct emptyPastMedianTime : model::PastMedianTimeManager {
  void InvalidateVirtualPastMedianTimeCache() override {}
  Result<std::int64_t> PastMedianTime(StagingArea&, const DomainHash&) override {
    return Error::New("the past median time manager is not used here");
  }
};
// Suits set-ups that stage no DAA data for a block. Where that step does run, blueScoreDAA below
// answers it instead of failing.
struct emptyDifficulty : model::DifficultyManager {
  Result<std::uint64_t> EstimateNetworkHashesPerSecond(const DomainHash&, int) override {
    return unused();
  }
  Result<std::uint32_t> RequiredDifficulty(StagingArea&, const DomainHash&) override {
    return unused();
  }
  Result<std::uint32_t> StageDAADataAndReturnRequiredDifficulty(StagingArea&, const DomainHash&,
                                                                bool) override {
    return unused();
  }

 private:
  static Error unused() { return Error::New("the difficulty manager is not used here"); }
};
// CheckBoundedMergeDepth fails like the rest instead of returning an empty success, which a caller
// would take for a block that passed the check.
struct emptyMergeDepth : model::MergeDepthManager {
  Result<void> CheckBoundedMergeDepth(StagingArea&, const DomainHash&, bool) override {
    return unused();
  }
  Result<std::vector<DomainHash>> NonBoundedMergeDepthViolatingBlues(StagingArea&,
                                                                     const DomainHash&,
                                                                     const DomainHash&) override {
    return unused();
  }
  Result<DomainHash> VirtualMergeDepthRoot(StagingArea&) override { return unused(); }
  Result<DomainHash> MergeDepthRoot(StagingArea&, const DomainHash&, bool) override {
    return unused();
  }

 private:
  static Error unused() { return Error::New("the merge depth manager is not used here"); }
};

// Expects each coinbase as it is, except for the blocks marked bad.
class fakeCoinbaseManager : public model::CoinbaseManager {
 public:
  // Succeeds with zero instead of failing. The expected coinbase below takes its value from
  // kCoinbaseValue and not from this subsidy.
  Result<std::uint64_t> CalcBlockSubsidy(StagingArea&, const DomainHash&) override { return 0; }
  // The result depends on the block hash only through badCoinbase. validateCoinbaseTransaction
  // passes in the extra data it extracted from the block's own coinbase, so the payload matches by
  // construction. What a test's coinbase must still get right is the coinbase subnetwork, a single
  // output of kCoinbaseValue with its second field empty, and defaults elsewhere.
  Result<model::ExpectedCoinbase> ExpectedCoinbaseTransaction(
      StagingArea&, const DomainHash& hash, const model::DomainCoinbaseData& data) override {
    auto tx = std::make_shared<DomainTransaction>();
    tx->SubnetworkID = utils::subnetworks::SubnetworkIDCoinbase;
    tx->Payload = data.ExtraData;
    tx->Outputs.push_back(DomainTransactionOutput{kCoinbaseValue, {}});
    // A marked block is expected to pay 1001 where its coinbase pays 1000, so the two transaction
    // hashes differ and verification ends in ErrBadCoinbaseTransaction.
    if (badCoinbase.contains(hash)) tx->Outputs[0].Value += 1;
    return model::ExpectedCoinbase{tx, false};
  }
  // Takes the whole payload as extra data without parsing it, so an empty or arbitrary payload is
  // accepted. The two zeros have no effect on validateCoinbaseTransaction, which reads only
  // CoinbaseData.
  Result<model::CoinbasePayloadData> ExtractCoinbaseDataBlueScoreAndSubsidy(
      const DomainTransaction& coinbase) override {
    auto data = std::make_shared<model::DomainCoinbaseData>();
    data->ExtraData = coinbase.Payload;
    return model::CoinbasePayloadData{0, data, 0};
  }
  static constexpr std::uint64_t kCoinbaseValue = 1000;
  // Only the presence of a key counts: a hash mapped to false is still treated as bad, and has to
  // be erased to become good again.
  std::unordered_map<DomainHash, bool> badCoinbase;
};

class fakeFinalityManager : public model::FinalityManager {
 public:
  // A request for the finality point of a particular block fails, so a test cannot mistake the
  // virtual's point for that block's.
  Result<DomainHash> FinalityPoint(StagingArea&, const DomainHash&, bool) override {
    return Error::New("only the virtual's finality point is used here");
  }
  Result<DomainHash> VirtualFinalityPoint(StagingArea&) override { return point; }
  // Holds a default-constructed hash until the test assigns it, and may be changed between calls
  // to move the finality point.
  DomainHash point;
};

// Gives the virtual the DAA score its blue score, as the blocks here have.
class blueScoreDAA : public model::DifficultyManager {
 public:
  explicit blueScoreDAA(processes::testfixtures::TestConsensus& tc) : tc_(tc) {}
  Result<std::uint64_t> EstimateNetworkHashesPerSecond(const DomainHash&, int) override {
    return Error::New("not used");
  }
  Result<std::uint32_t> RequiredDifficulty(StagingArea&, const DomainHash&) override {
    return Error::New("not used");
  }
  // The GHOSTDAG data of the block must already be staged in this area or stored, or the call
  // fails before staging anything. With blue score 7, blues A and B and red C, it stages the score
  // 7 and the added blocks A, B, C. Both writes stay in the caller's area and take effect only
  // when that is committed.
  Result<std::uint32_t> StageDAADataAndReturnRequiredDifficulty(StagingArea& area,
                                                                const DomainHash& hash,
                                                                bool) override {
    QEL_ASSIGN_OR_RETURN(auto data, tc_.ghostdagDataStore->Get(tc_.DB(), area, hash, false));
    tc_.daaBlocksStore->StageDAAScore(area, hash, data->BlueScore());
    std::vector<DomainHash> added = data->MergeSetBlues();
    added.insert(added.end(), data->MergeSetReds().begin(), data->MergeSetReds().end());
    tc_.daaBlocksStore->StageBlockDAAAddedBlocks(area, hash, added);
    // The same constant bits for each block, so the difficulty does not depend on the shape of the
    // DAG.
    return processes::testfixtures::kSketchBits;
  }

 private:
  processes::testfixtures::TestConsensus& tc_;
};

// The merge depth rule over a root the test sets; the kosherizing blues as
// the rule defines them.
class fakeMergeDepth : public model::MergeDepthManager {
 public:
  explicit fakeMergeDepth(processes::testfixtures::TestConsensus& tc) : tc_(tc) {}
  // Returns the blues of the merge set that have the given root on their selected parent chain, in
  // merge set order. With blues A and B and the root on the chain of A alone, the result is A; if
  // no blue qualifies it is empty, which is not an error.
  Result<std::vector<DomainHash>> NonBoundedMergeDepthViolatingBlues(
      StagingArea& area, const DomainHash& hash, const DomainHash& mergeDepthRoot) override {
    QEL_ASSIGN_OR_RETURN(auto data, tc_.ghostdagDataStore->Get(tc_.DB(), area, hash, false));
    std::vector<DomainHash> blues;
    for (const auto& blue : data->MergeSetBlues()) {
      // The root comes first and the blue second: the question is whether the root lies on the
      // blue's chain, and swapping them would ask the reverse.
      QEL_ASSIGN_OR_RETURN(bool inChain, tc_.dagTopologyManager->IsInSelectedParentChainOf(
                                             area, mergeDepthRoot, blue));
      if (inChain) blues.push_back(blue);
    }
    return blues;
  }
  Result<DomainHash> VirtualMergeDepthRoot(StagingArea&) override { return root; }
  Result<void> CheckBoundedMergeDepth(StagingArea&, const DomainHash&, bool) override {
    return Error::New("the merge depth check is not used here");
  }
  Result<DomainHash> MergeDepthRoot(StagingArea&, const DomainHash&, bool) override {
    return Error::New("only the virtual's merge depth root is used here");
  }
  // Used only by VirtualMergeDepthRoot; the filter above works on the root it is passed, so the
  // two agree only if the caller hands this one on.
  DomainHash root = model::VirtualGenesisBlockHash();

 private:
  processes::testfixtures::TestConsensus& tc_;
};

// Points the manager's stores at those of `tc`.
inline void useStoresOf(Dependencies& d, const testfixtures::TestConsensus& tc) {
  // Only stores are assigned. The managers and the other settings in the dependencies keep their
  // values and have to be filled in separately. A store replaced in the test consensus afterwards
  // does not reach the manager until this is called again.
  d.blockStatusStore = tc.blockStatusStore;
  d.ghostdagDataStore = tc.ghostdagDataStore;
  d.consensusStateStore = tc.consensusStateStore;
  d.multisetStore = tc.multisetStore;
  d.blockStore = tc.blockStore;
  d.utxoDiffStore = tc.utxoDiffStore;
  d.blockRelationStore = tc.relationStore;
  d.acceptanceDataStore = tc.acceptanceDataStore;
  d.blockHeaderStore = tc.headerStore;
  d.headersSelectedTipStore = tc.headersSelectedTipStore;
  d.pruningStore = tc.pruningStore;
  d.daaBlocksStore = tc.daaBlocksStore;
}

}  // namespace domain::consensus::processes::consensusstatemanager::testfakes
