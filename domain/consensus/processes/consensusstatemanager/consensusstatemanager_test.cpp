#include "domain/consensus/processes/consensusstatemanager/consensusstatemanager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "domain/consensus/datastructures/blockwindowheapslicestore/blockwindowheapslicestore.h"
#include "domain/consensus/datastructures/daawindowstore/daawindowstore.h"
#include "domain/consensus/processes/consensusstatemanager/consensusstatemanager_impl.h"
#include "domain/consensus/processes/consensusstatemanager/testfakes.h"
#include "domain/consensus/processes/dagtraversalmanager/dagtraversalmanager.h"
#include "domain/consensus/processes/testfixtures/dagsketch.h"
#include "domain/consensus/processes/testfixtures/testconsensus.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "domain/consensus/utils/blockheader/blockheader.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/merkle/merkle.h"
#include "domain/consensus/utils/multiset/multiset.h"
#include "domain/consensus/utils/subnetworks/subnetworks.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "util/staging/staging.h"

namespace domain::consensus::processes::consensusstatemanager {
namespace {

using model::externalapi::DomainTransactionInput;
using model::externalapi::DomainTransactionOutput;
using model::externalapi::UTXOEntryPtr;
using testfixtures::DAGSketch;
using testfixtures::SketchBlock;
using testfixtures::TestConsensus;
using util::errors::Error;
using util::errors::Result;
namespace consensushashing = utils::consensushashing;
using namespace testfakes;  // NOLINT: the test's own stand-ins

constexpr std::uint64_t kMaturity = 3;

// The rules of the transaction validator that decide acceptance here:
// coinbase maturity and amounts, from the spending block's DAA score.
class fakeTransactionValidator : public model::TransactionValidator {
 public:
  explicit fakeTransactionValidator(TestConsensus& tc) : tc_(tc) {}
  void PopulateMass(DomainTransaction&) override {}
  Result<void> ValidateTransactionInContextAndPopulateFee(StagingArea& area, DomainTransaction& tx,
                                                          const DomainHash& pov) override {
    if (plainError) return Error::New("the disk is on fire");
    QEL_ASSIGN_OR_RETURN(auto daaScore, tc_.daaBlocksStore->DAAScore(tc_.DB(), area, pov));
    std::uint64_t in = 0;
    for (const auto& input : tx.Inputs) {
      const auto& entry = *input.UTXOEntry;
      if (entry.IsCoinbase() && daaScore < entry.BlockDAAScore() + kMaturity) {
        return ruleerrors::ErrImmatureSpend().Wrap("immature");
      }
      in += entry.Amount();
    }
    std::uint64_t out = 0;
    for (const auto& output : tx.Outputs) out += output.Value;
    if (out > in) return ruleerrors::ErrSpendTooHigh().Wrap("too high");
    tx.Fee = in - out;
    return util::errors::Ok();
  }
  Result<void> ValidateTransactionInContextIgnoringUTXO(StagingArea&, const DomainTransaction&,
                                                        const DomainHash&, std::int64_t) override {
    return util::errors::Ok();
  }
  Result<void> ValidateTransactionInIsolation(const DomainTransaction&, std::uint64_t) override {
    return util::errors::Ok();
  }

  // Fails every validation with an error that is not a rule error.
  bool plainError = false;

 private:
  TestConsensus& tc_;
};

// A spend of output `output` of transaction `tx` of block `block`.
struct Spend {
  std::string block;
  std::size_t tx = 0;
  std::uint32_t output = 0;
};
struct TxSpec {
  std::vector<Spend> spends;
  std::vector<std::uint64_t> outputs;
};

struct OracleEntry {
  std::uint64_t amount;
  std::uint64_t daaScore;
  bool coinbase;
  friend bool operator==(const OracleEntry&, const OracleEntry&) = default;
};
using OracleSet = std::map<DomainOutpoint, OracleEntry>;
struct OracleAcceptance {
  DomainHash block;
  std::vector<std::pair<bool, std::uint64_t>> txs;  // accepted, fee
  friend bool operator==(const OracleAcceptance&, const OracleAcceptance&) = default;
};
struct OraclePast {
  OracleSet set;
  std::vector<OracleAcceptance> acceptance;
  std::vector<DomainHash> acceptedIDs;
};

class ConsensusStateManagerTest : public ::testing::Test {
 protected:
  explicit ConsensusStateManagerTest(
      testfixtures::TestConsensusOptions options = testfixtures::DefaultTestConsensusOptions())
      : tc_(options), sketch_(tc_) {
    validator_ = std::make_shared<fakeTransactionValidator>(tc_);
    coinbase_ = std::make_shared<fakeCoinbaseManager>();
    finality_ = std::make_shared<fakeFinalityManager>();
    mergeDepth_ = std::make_shared<fakeMergeDepth>(tc_);
  }

  void makeManager() {
    Dependencies d;
    d.databaseContext = tc_.Database().SharedManager();
    d.maxBlockParents = 10;
    d.mergeSetSizeLimit = mergeSetSizeLimit_;
    d.genesisHash = genesis_;
    d.ghostdagManager = tc_.ghostdagManager;
    d.dagTopologyManager = tc_.dagTopologyManager;
    d.dagTraversalManager = dagtraversalmanager::New(
        tc_.Database().SharedManager(), tc_.dagTopologyManager, tc_.ghostdagDataStore,
        tc_.reachabilityManager, tc_.ghostdagManager,
        datastructures::daawindowstore::New(tc_.Database().Prefix(), 0, false),
        datastructures::blockwindowheapslicestore::New(0, false), tc_.headerStore, genesis_, 2641);
    d.pastMedianTimeManager = std::make_shared<emptyPastMedianTime>();
    d.transactionValidator = validator_;
    d.coinbaseManager = coinbase_;
    d.mergeDepthManager = mergeDepth_;
    d.finalityManager = finality_;
    d.difficultyManager = std::make_shared<blueScoreDAA>(tc_);
    testfakes::useStoresOf(d, tc_);
    csm_ = std::make_unique<consensusStateManager>(std::move(d));
  }

  // The genesis: StatusUTXOValid, an empty diff from the (empty) virtual UTXO
  // set, an empty multiset; the virtual's selected parent.
  void addGenesis() {
    auto hash = sketch_.Add("G");
    ASSERT_TRUE(hash.has_value()) << hash.error().Message();
    genesis_ = *hash;
    storeBody("G", {});
    StagingArea area;
    // As a real genesis: no selected parent, nothing merged.
    const auto& sketched = *sketch_.GHOSTDAGData(genesis_);
    tc_.ghostdagDataStore->Stage(
        area, genesis_,
        model::externalapi::NewBlockGHOSTDAGData(sketched.BlueScore(), sketched.BlueWork(),
                                                 std::nullopt, {}, {}, {}),
        false);
    tc_.blockStatusStore->Stage(area, genesis_, BlockStatus::StatusUTXOValid);
    tc_.utxoDiffStore->Stage(area, genesis_, utils::utxo::NewUTXODiff(), std::nullopt);
    tc_.multisetStore->Stage(area, genesis_, *utils::multiset::New());
    setVirtualSelectedParent(area, genesis_);
    ASSERT_TRUE(util::staging::CommitAllChanges(tc_.DB(), area).has_value());
    makeManager();
  }

  void setVirtualSelectedParent(StagingArea& area, const DomainHash& hash) {
    tc_.ghostdagDataStore->Stage(
        area, model::VirtualBlockHash(),
        model::externalapi::NewBlockGHOSTDAGData(0, 0, hash, {hash}, {}, {}), false);
  }

  // Adds a block with a coinbase and the given transactions, status pending,
  // its header committing to the oracle's past unless `badCommitment`.
  DomainHash add(const std::string& name, std::vector<std::string> parents,
                 std::vector<TxSpec> txs = {}, bool badCommitment = false) {
    SketchBlock block;
    block.parents = std::move(parents);
    sketch_.SetCommitments(
        [this, badCommitment](const std::string& blockName, const BlockGHOSTDAGData& data) {
          OraclePast past = oracleFor(data);
          auto ms = oracleMultiset(past.set);
          std::sort(past.acceptedIDs.begin(), past.acceptedIDs.end());
          DomainHash root = merkleOfIDs(past.acceptedIDs);
          if (badRoots_.contains(blockName)) root = DomainHash();
          DomainHash commitment = ms->Hash();
          if (badCommitment) commitment = DomainHash();
          return std::make_pair(root, commitment);
        });
    auto hash = sketch_.Add(name, block);
    EXPECT_TRUE(hash.has_value()) << hash.error().Message();
    storeBody(name, txs);
    StagingArea area;
    tc_.blockStatusStore->Stage(area, *hash, BlockStatus::StatusUTXOPendingVerification);
    EXPECT_TRUE(util::staging::CommitAllChanges(tc_.DB(), area).has_value());
    return *hash;
  }

  static DomainHash merkleOfIDs(const std::vector<DomainHash>& ids) {
    return utils::merkle::MerkleRoot(ids);
  }

  void storeBody(const std::string& name, const std::vector<TxSpec>& txs) {
    const DomainHash hash = sketch_.Hash(name);
    DomainBlock block;
    StagingArea area;
    auto header = tc_.headerStore->BlockHeader(tc_.DB(), area, hash);
    ASSERT_TRUE(header.has_value());
    block.Header = *header;
    auto coinbase = std::make_shared<DomainTransaction>();
    coinbase->SubnetworkID = utils::subnetworks::SubnetworkIDCoinbase;
    coinbase->Payload.assign(name.begin(), name.end());
    coinbase->Outputs.push_back(DomainTransactionOutput{fakeCoinbaseManager::kCoinbaseValue, {}});
    block.Transactions.push_back(coinbase);
    for (const auto& spec : txs) {
      auto tx = std::make_shared<DomainTransaction>();
      for (const auto& spend : spec.spends) {
        DomainTransactionInput input;
        input.PreviousOutpoint = {
            consensushashing::TransactionID(*bodies_.at(spend.block)[spend.tx]), spend.output};
        tx->Inputs.push_back(input);
      }
      for (auto value : spec.outputs) tx->Outputs.push_back(DomainTransactionOutput{value, {}});
      block.Transactions.push_back(tx);
    }
    bodies_[name] = block.Transactions;
    byHash_[hash] = name;
    tc_.blockStore->Stage(area, hash, block);
    tc_.daaBlocksStore->StageDAAScore(area, hash, sketch_.GHOSTDAGData(hash)->BlueScore());
    ASSERT_TRUE(util::staging::CommitAllChanges(tc_.DB(), area).has_value());
  }

  // The selected chain replayed: the selected parent's past, then the merge
  // set in GHOSTDAG order, each block's transactions in order.
  OraclePast oracleFor(const BlockGHOSTDAGData& data) {
    if (!data.SelectedParent().has_value() ||
        *data.SelectedParent() == model::VirtualGenesisBlockHash()) {
      return {};
    }
    const DomainHash sp = *data.SelectedParent();
    OraclePast past;
    past.set = oracle(sp).set;
    std::vector<DomainHash> rest;
    for (const auto& h : data.MergeSetBlues()) {
      if (h != sp) rest.push_back(h);
    }
    for (const auto& h : data.MergeSetReds()) rest.push_back(h);
    std::sort(rest.begin(), rest.end(), [&](const DomainHash& a, const DomainHash& b) {
      return tc_.ghostdagManager->Less(a, *sketch_.GHOSTDAGData(a), b, *sketch_.GHOSTDAGData(b));
    });
    rest.insert(rest.begin(), sp);
    const std::uint64_t daaScore = data.BlueScore();
    for (const auto& merged : rest) {
      OracleAcceptance acceptance{merged, {}};
      const auto& txs = bodies_.at(byHash_.at(merged));
      for (std::size_t i = 0; i < txs.size(); ++i) {
        const auto& tx = *txs[i];
        bool accepted = true;
        std::uint64_t in = 0;
        for (const auto& input : tx.Inputs) {
          auto it = past.set.find(input.PreviousOutpoint);
          if (it == past.set.end() ||
              (it->second.coinbase && daaScore < it->second.daaScore + kMaturity)) {
            accepted = false;
            break;
          }
          in += it->second.amount;
        }
        std::uint64_t out = 0;
        for (const auto& o : tx.Outputs) out += o.Value;
        if (i == 0)
          accepted = merged == sp;
        else if (accepted && out > in)
          accepted = false;
        std::uint64_t fee = 0;
        if (accepted) {
          if (i != 0) fee = in - out;
          for (const auto& input : tx.Inputs) past.set.erase(input.PreviousOutpoint);
          const auto id = consensushashing::TransactionID(tx);
          for (std::uint32_t o = 0; o < tx.Outputs.size(); ++o) {
            past.set[{id, o}] = OracleEntry{tx.Outputs[o].Value, daaScore, i == 0};
          }
          past.acceptedIDs.push_back(id.AsHash());
        }
        acceptance.txs.emplace_back(accepted, fee);
      }
      past.acceptance.push_back(std::move(acceptance));
    }
    return past;
  }

  // Whether each of the block's own transactions but the coinbase is valid
  // against the block's past alone.
  bool ownTransactionsValid(const DomainHash& hash, const OracleSet& past) {
    const std::uint64_t daaScore = sketch_.GHOSTDAGData(hash)->BlueScore();
    const auto& txs = bodies_.at(byHash_.at(hash));
    for (std::size_t i = 1; i < txs.size(); ++i) {
      std::uint64_t in = 0;
      for (const auto& input : txs[i]->Inputs) {
        auto it = past.find(input.PreviousOutpoint);
        if (it == past.end()) return false;
        if (it->second.coinbase && daaScore < it->second.daaScore + kMaturity) return false;
        in += it->second.amount;
      }
      std::uint64_t out = 0;
      for (const auto& o : txs[i]->Outputs) out += o.Value;
      if (out > in) return false;
    }
    return true;
  }

  OraclePast oracle(const DomainHash& hash) {
    if (hash == genesis_) return {};
    return oracleFor(*sketch_.GHOSTDAGData(hash));
  }

  static std::unique_ptr<Multiset> oracleMultiset(const OracleSet& set) {
    auto ms = utils::multiset::New();
    for (const auto& [outpoint, e] : set) {
      auto entry = utils::utxo::NewUTXOEntry(e.amount, {}, e.coinbase, e.daaScore);
      ms->Add(*utils::utxo::SerializeUTXO(*entry, outpoint));
    }
    return ms;
  }

  // The set a past UTXO diff describes over the (empty) virtual UTXO set.
  static OracleSet asSet(const UTXODiff& diff) {
    EXPECT_EQ(diff.ToRemove().Len(), 0);
    OracleSet set;
    auto it = diff.ToAdd().Iterator();
    for (bool ok = it->First(); ok; ok = it->Next()) {
      auto [outpoint, entry] = *it->Get();
      set[outpoint] = OracleEntry{entry->Amount(), entry->BlockDAAScore(), entry->IsCoinbase()};
    }
    return set;
  }

  static std::vector<OracleAcceptance> asOracle(const AcceptanceData& data) {
    std::vector<OracleAcceptance> out;
    for (const auto& block : data) {
      OracleAcceptance a{block->BlockHash, {}};
      for (const auto& tx : block->TransactionAcceptanceData) {
        a.txs.emplace_back(tx->IsAccepted, tx->IsAccepted ? tx->Fee : 0);
        EXPECT_EQ(tx->TransactionInputUTXOEntries.size(),
                  tx->IsAccepted ? tx->Transaction->Inputs.size() : 0u);
      }
      out.push_back(std::move(a));
    }
    return out;
  }

  OracleSet restored(const DomainHash& hash) {
    StagingArea area;
    auto diff = csm_->restorePastUTXO(area, hash);
    EXPECT_TRUE(diff.has_value()) << diff.error().Message();
    return diff.has_value() ? asSet(**diff) : OracleSet{};
  }

  BlockStatus committedStatus(const DomainHash& hash) {
    StagingArea area;
    return *tc_.blockStatusStore->Get(tc_.DB(), area, hash);
  }

  TestConsensus tc_;
  DAGSketch sketch_;
  DomainHash genesis_;
  std::shared_ptr<fakeTransactionValidator> validator_;
  std::shared_ptr<fakeCoinbaseManager> coinbase_;
  std::shared_ptr<fakeFinalityManager> finality_;
  std::shared_ptr<fakeMergeDepth> mergeDepth_;
  std::uint64_t mergeSetSizeLimit_ = 180;
  std::unique_ptr<consensusStateManager> csm_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<DomainTransaction>>> bodies_;
  std::unordered_map<DomainHash, std::string> byHash_;
  // Blocks whose header gets a zero accepted ID merkle root.
  std::set<std::string> badRoots_;
};

// Coinbase spends before and after maturity, chained spends across merged
// blocks and double spends in parallel blocks, on a DAG with merges.
TEST_F(ConsensusStateManagerTest, PastUTXOAndAcceptanceDataMatchTheReplayedChain) {
  addGenesis();
  add("A", {"G"});
  add("B", {"A"});
  add("C", {"B"}, {{{{"A", 0, 0}}, {400, 500}}});  // A's coinbase, still immature when accepted
  add("D", {"C"});
  add("E", {"D"}, {{{{"A", 0, 0}}, {300, 600}}});                       // the same, now mature
  add("F1", {"E"}, {{{{"B", 0, 0}}, {900}}});                           // parallel double spend ...
  add("F2", {"E"}, {{{{"B", 0, 0}}, {800}}, {{{"C", 0, 0}}, {1000}}});  // ... of B's coinbase
  add("H", {"F1", "F2"}, {{{{"E", 1, 1}}, {550}}});                     // E's second output
  add("I", {"H"});
  add("X", {"H"});
  // P is bluer than Q, so K accepts P's transaction before Q's, which spends
  // its output without having it in its own past.
  add("P", {"I", "X"}, {{{{"H", 1, 0}}, {500}}});
  add("Q", {"I"}, {{{{"P", 1, 0}}, {100}}});
  add("K", {"P", "Q"});
  add("L", {"K"});

  for (const DomainHash& hash : sketch_.Blocks()) {
    if (hash == genesis_) continue;
    const std::string& name = sketch_.Name(hash);
    StagingArea area;
    auto got = csm_->CalculatePastUTXOAndAcceptanceData(area, hash);
    ASSERT_TRUE(got.has_value()) << name << ": " << got.error().Message();
    OraclePast want = oracle(hash);
    EXPECT_EQ(asSet(*got->PastUTXODiff), want.set) << name;
    EXPECT_EQ(asOracle(got->Acceptance), want.acceptance) << name;
    EXPECT_EQ(got->Multiset->Hash(), oracleMultiset(want.set)->Hash()) << name;

    // The block's header commits to the same past.
    auto block = tc_.blockStore->Block(tc_.DB(), area, hash);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ((*block)->Header->UTXOCommitment(), got->Multiset->Hash()) << name;
    auto verified =
        csm_->verifyUTXO(area, **block, hash, got->PastUTXODiff, got->Acceptance, *got->Multiset);
    EXPECT_EQ(verified.has_value(), ownTransactionsValid(hash, want.set))
        << name << ": " << (verified.has_value() ? "" : verified.error().Message());

    // Kept as a diff from the virtual UTXO set, as for the virtual's
    // selected parent, so that the blocks above can build on it.
    StagingArea keep;
    tc_.utxoDiffStore->Stage(keep, hash, got->PastUTXODiff, std::nullopt);
    tc_.multisetStore->Stage(keep, hash, *got->Multiset);
    tc_.blockStatusStore->Stage(keep, hash, BlockStatus::StatusUTXOValid);
    ASSERT_TRUE(util::staging::CommitAllChanges(tc_.DB(), keep).has_value());
  }

  // Spot checks of the replay itself.
  auto accepted = [&](const std::string& block, const std::string& merged, std::size_t tx) {
    for (const auto& a : oracle(sketch_.Hash(block)).acceptance) {
      if (a.block == sketch_.Hash(merged)) return a.txs.at(tx).first;
    }
    ADD_FAILURE() << merged << " not merged by " << block;
    return false;
  };
  EXPECT_FALSE(accepted("D", "C", 1));                        // immature coinbase spend
  EXPECT_TRUE(accepted("F1", "E", 1));                        // mature
  EXPECT_NE(accepted("H", "F1", 1), accepted("H", "F2", 1));  // one double spend wins
  EXPECT_TRUE(accepted("K", "P", 1));
  EXPECT_TRUE(accepted("K", "Q", 1));  // spends what P's accepted transaction made
}

TEST_F(ConsensusStateManagerTest, GenesisGivesItsStoredDiffAndMultiset) {
  addGenesis();
  StagingArea area;
  auto got = csm_->CalculatePastUTXOAndAcceptanceData(area, genesis_);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(got->Acceptance.empty());
  EXPECT_EQ(got->PastUTXODiff->ToAdd().Len(), 0);
  EXPECT_EQ(got->Multiset->Hash(), utils::multiset::New()->Hash());
}

TEST_F(ConsensusStateManagerTest, PopulationReportsEveryMissingOutpointAndKeepsGivenEntries) {
  addGenesis();
  DomainTransaction tx;
  DomainOutpoint missing1{model::externalapi::DomainTransactionID(), 1};
  DomainOutpoint missing2{model::externalapi::DomainTransactionID(), 2};
  DomainOutpoint given{model::externalapi::DomainTransactionID(), 3};
  tx.Inputs.resize(3);
  tx.Inputs[0].PreviousOutpoint = missing1;
  tx.Inputs[1].PreviousOutpoint = given;
  auto entry = utils::utxo::NewUTXOEntry(5, {}, false, 1);
  tx.Inputs[1].UTXOEntry = entry;
  tx.Inputs[2].PreviousOutpoint = missing2;
  StagingArea area;
  auto got = csm_->PopulateTransactionWithUTXOEntries(area, tx);
  ASSERT_FALSE(got.has_value());
  const auto* detail = got.error().As<ruleerrors::ErrMissingTxOut>();
  ASSERT_NE(detail, nullptr) << got.error().Message();
  EXPECT_EQ(detail->MissingOutpoints, (std::vector<DomainOutpoint>{missing1, missing2}));
  EXPECT_EQ(tx.Inputs[1].UTXOEntry, entry);
}

TEST_F(ConsensusStateManagerTest, VerificationReportsTheFirstFailingCheck) {
  addGenesis();
  const DomainHash a = add("A", {"G"});
  const DomainHash bad = add("X", {"A"}, {}, /*badCommitment=*/true);
  badRoots_ = {"Y", "Z"};
  const DomainHash badRoot = add("Y", {"A"});
  const DomainHash badBoth = add("Z", {"A"}, {}, /*badCommitment=*/true);
  badRoots_.clear();
  struct Case {
    const char* name;
    DomainHash block;
    bool badCoinbase;
    const Error& want;
    const char* text;
  } cases[] = {
      {"commitment", bad, true, ruleerrors::ErrBadUTXOCommitment(), "UTXO commitment is invalid"},
      {"root", badRoot, true, ruleerrors::ErrBadMerkleRoot(),
       "accepted ID merkle root is invalid - block header indicates"},
      {"commitment before root", badBoth, false, ruleerrors::ErrBadUTXOCommitment(),
       "UTXO commitment is invalid - block header indicates"},
      {"coinbase", a, true, ruleerrors::ErrBadCoinbaseTransaction(),
       "coinbase transaction is not built as expected: ErrBadCoinbaseTransaction"},
  };
  // X's selected parent must be valid to compute its past.
  StagingArea prep;
  auto aPast = csm_->CalculatePastUTXOAndAcceptanceData(prep, a);
  ASSERT_TRUE(aPast.has_value());
  StagingArea keep;
  tc_.utxoDiffStore->Stage(keep, a, aPast->PastUTXODiff, std::nullopt);
  tc_.multisetStore->Stage(keep, a, *aPast->Multiset);
  ASSERT_TRUE(util::staging::CommitAllChanges(tc_.DB(), keep).has_value());
  for (const auto& c : cases) {
    coinbase_->badCoinbase.clear();
    if (c.badCoinbase) coinbase_->badCoinbase[c.block] = true;
    StagingArea area;
    auto past = csm_->CalculatePastUTXOAndAcceptanceData(area, c.block);
    ASSERT_TRUE(past.has_value()) << c.name;
    auto block = tc_.blockStore->Block(tc_.DB(), area, c.block);
    auto got = csm_->verifyUTXO(area, **block, c.block, past->PastUTXODiff, past->Acceptance,
                                *past->Multiset);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(got.error().Is(c.want)) << c.name << ": " << got.error().Message();
    EXPECT_NE(got.error().Message().find(c.text), std::string::npos) << got.error().Message();
  }
}

TEST_F(ConsensusStateManagerTest, GenesisPassesTheCommitmentCheckWhateverItsHeaderSays) {
  addGenesis();
  const DomainHash a = add("A", {"G"});
  auto multiset = utils::multiset::New();
  multiset->Add(std::vector<std::uint8_t>{1, 2, 3});
  StagingArea area;
  auto genesisBlock = tc_.blockStore->Block(tc_.DB(), area, genesis_);
  auto aBlock = tc_.blockStore->Block(tc_.DB(), area, a);
  EXPECT_TRUE(csm_->validateUTXOCommitment(**genesisBlock, genesis_, *multiset).has_value());
  auto got = csm_->validateUTXOCommitment(**aBlock, a, *multiset);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "block " + a.String() + " UTXO commitment is invalid - block header indicates " +
                (*aBlock)->Header->UTXOCommitment().String() + ", but calculated value is " +
                multiset->Hash().String() + ": ErrBadUTXOCommitment");
}

// An error that is no rule violation says nothing about the block: it is
// returned, and the block stays pending.
TEST_F(ConsensusStateManagerTest, AFailureThatIsNoRuleErrorLeavesTheBlockPending) {
  addGenesis();
  add("A", {"G"});
  add("B", {"A"});
  add("C", {"B"});
  const DomainHash d = add("D", {"C"}, {{{{"A", 0, 0}}, {500}}});
  validator_->plainError = true;
  StagingArea area;
  auto got = csm_->resolveBlockStatus(area, d, true);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "the disk is on fire");
  EXPECT_EQ(committedStatus(d), BlockStatus::StatusUTXOPendingVerification);
}

TEST_F(ConsensusStateManagerTest, ThirdBlockInvalidDisqualifiesItAndCommitsTheOlderOnes) {
  addGenesis();
  const DomainHash a = add("A", {"G"});
  const DomainHash b = add("B", {"A"});
  const DomainHash c = add("C", {"B"}, {}, /*badCommitment=*/true);
  const DomainHash d = add("D", {"C"});
  StagingArea area;
  auto got = csm_->resolveBlockStatus(area, d, true);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Status, BlockStatus::StatusDisqualifiedFromChain);
  EXPECT_FALSE(got->ReversalData.has_value());
  // Each block below the requested one was committed on its own.
  EXPECT_EQ(committedStatus(a), BlockStatus::StatusUTXOValid);
  EXPECT_EQ(committedStatus(b), BlockStatus::StatusUTXOValid);
  EXPECT_EQ(committedStatus(c), BlockStatus::StatusDisqualifiedFromChain);
  EXPECT_EQ(committedStatus(d), BlockStatus::StatusUTXOPendingVerification);
  EXPECT_EQ(*tc_.blockStatusStore->Get(tc_.DB(), area, d),
            BlockStatus::StatusDisqualifiedFromChain);

  // Resolving again stages nothing and answers the committed status.
  StagingArea again;
  auto second = csm_->resolveBlockStatus(again, c, true);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Status, BlockStatus::StatusDisqualifiedFromChain);
  EXPECT_FALSE(tc_.blockStatusStore->IsStaged(again));

  StagingArea iter;
  auto it = csm_->RestorePastUTXOSetIterator(iter, c);
  ASSERT_FALSE(it.has_value());
  EXPECT_EQ(it.error().Message(),
            "block " + c.String() +
                ", has status 'DisqualifiedFromChain', and therefore can't restore it's UTXO set. "
                "Only blocks with status 'Valid' can be restored.");
}

TEST_F(ConsensusStateManagerTest, SingleBlockResolutionLinksTheDiffsWithoutReversal) {
  addGenesis();
  const DomainHash a = add("A", {"G"}, {});
  StagingArea area;
  auto got = csm_->resolveBlockStatus(area, a, true);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Status, BlockStatus::StatusUTXOValid);
  EXPECT_FALSE(got->ReversalData.has_value());
  // A is the new selected tip: the old one points to it, it to the virtual.
  EXPECT_EQ(*tc_.utxoDiffStore->UTXODiffChild(tc_.DB(), area, genesis_), a);
  EXPECT_FALSE(*tc_.utxoDiffStore->HasUTXODiffChild(tc_.DB(), area, a));
  setVirtualSelectedParent(area, a);
  ASSERT_TRUE(util::staging::CommitAllChanges(tc_.DB(), area).has_value());

  // A lower block beside the selected tip is stored relative to it.
  const DomainHash b = add("B", {"A"});
  const DomainHash side = add("S", {"G"});
  StagingArea tipArea;
  ASSERT_TRUE(csm_->resolveBlockStatus(tipArea, b, true).has_value());
  setVirtualSelectedParent(tipArea, b);
  ASSERT_TRUE(util::staging::CommitAllChanges(tc_.DB(), tipArea).has_value());
  StagingArea sideArea;
  auto sideGot = csm_->resolveBlockStatus(sideArea, side, true);
  ASSERT_TRUE(sideGot.has_value()) << sideGot.error().Message();
  EXPECT_EQ(sideGot->Status, BlockStatus::StatusUTXOValid);
  EXPECT_EQ(*tc_.utxoDiffStore->UTXODiffChild(tc_.DB(), sideArea, side), b);
  ASSERT_TRUE(util::staging::CommitAllChanges(tc_.DB(), sideArea).has_value());
  for (const DomainHash& h : {genesis_, a, b, side}) {
    EXPECT_EQ(restored(h), oracle(h).set) << sketch_.Name(h);
  }
}

TEST_F(ConsensusStateManagerTest, ResolutionRefusesWhatItCannotBuildOn) {
  addGenesis();
  const DomainHash a = add("A", {"G"});
  const DomainHash b = add("B", {"A"});
  struct Case {
    const char* name;
    DomainHash block;
    DomainHash changed;
    BlockStatus status;
    std::string text;
  } cases[] = {
      {"genesis below another block", a, genesis_, BlockStatus::StatusUTXOPendingVerification,
       "the genesis " + genesis_.String() + " cannot be resolved below another block"},
      {"header-only selected parent", b, a, BlockStatus::StatusHeaderOnly,
       "cannot resolve the status of block " + b.String() + ": the selected parent " + a.String() +
           " of its unverified chain has status 'HeaderOnly'"},
  };
  for (const auto& c : cases) {
    StagingArea area;
    tc_.blockStatusStore->Stage(area, c.changed, c.status);
    auto got = csm_->resolveBlockStatus(area, c.block, false);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.text) << c.name;
  }
}

TEST_F(ConsensusStateManagerTest, ALoopOfDiffChildrenIsAnErrorNotAHang) {
  addGenesis();
  const DomainHash a = add("A", {"G"});
  StagingArea area;
  tc_.utxoDiffStore->Stage(area, a, utils::utxo::NewUTXODiff(), genesis_);
  tc_.utxoDiffStore->Stage(area, genesis_, utils::utxo::NewUTXODiff(), a);
  ASSERT_TRUE(util::staging::CommitAllChanges(tc_.DB(), area).has_value());
  StagingArea read;
  auto got = csm_->restorePastUTXO(read, a);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "the UTXO diff children of block " + a.String() + " loop back to block " + a.String());
}

// A chain resolved in one go, reversed, with the reversal interrupted after
// every number of commits: every block's past stays what the replay gives,
// and a second call completes the reversal.
// The parameter is the write that fails (0: none); each commit of the
// reversal writes a diff and a child, six blocks are rewritten.
class ReversalTest : public ConsensusStateManagerTest, public ::testing::WithParamInterface<int> {};

TEST_P(ReversalTest, KeepsEveryPastAndResumesAfterAFailure) {
  const int failAt = GetParam();
  {
    addGenesis();
    add("A", {"G"});
    add("B", {"A"});
    add("C", {"B"});
    add("D", {"C"});
    add("E", {"D"}, {{{{"A", 0, 0}}, {100, 900}}});
    const DomainHash e = add("F", {"E"}, {{{{"E", 1, 1}}, {800}}, {{{"B", 0, 0}}, {1000}}});
    StagingArea area;
    auto resolved = csm_->resolveBlockStatus(area, e, true);
    ASSERT_TRUE(resolved.has_value()) << resolved.error().Message();
    ASSERT_EQ(resolved->Status, BlockStatus::StatusUTXOValid);
    ASSERT_TRUE(resolved->ReversalData.has_value());
    // The caller makes the tip the virtual's selected parent and commits.
    setVirtualSelectedParent(area, e);
    ASSERT_TRUE(util::staging::CommitAllChanges(tc_.DB(), area).has_value());

    std::vector<DomainHash> chain;
    for (const char* n : {"G", "A", "B", "C", "D", "E", "F"}) chain.push_back(sketch_.Hash(n));
    for (const auto& h : chain) EXPECT_EQ(restored(h), oracle(h).set) << sketch_.Name(h);

    if (failAt > 0) {
      tc_.Database().Faults().FailNthWrite(failAt);
      auto failed = csm_->ReverseUTXODiffs(e, *resolved->ReversalData);
      tc_.Database().Faults().FailNthWrite(0);
      EXPECT_FALSE(failed.has_value());
      // Consistent between any two commits, also across a restart.
      tc_.Reopen();
      makeManager();
      for (const auto& h : chain) EXPECT_EQ(restored(h), oracle(h).set) << sketch_.Name(h);
    }
    auto done = csm_->ReverseUTXODiffs(e, *resolved->ReversalData);
    ASSERT_TRUE(done.has_value()) << done.error().Message();
    for (const auto& h : chain) EXPECT_EQ(restored(h), oracle(h).set) << sketch_.Name(h);
    // Every block of the chain now points up to the block above it.
    StagingArea read;
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
      auto child = tc_.utxoDiffStore->UTXODiffChild(tc_.DB(), read, chain[i]);
      ASSERT_TRUE(child.has_value()) << sketch_.Name(chain[i]);
      EXPECT_EQ(*child, chain[i + 1]) << sketch_.Name(chain[i]);
    }
    EXPECT_FALSE(*tc_.utxoDiffStore->HasUTXODiffChild(tc_.DB(), read, e));

    StagingArea iterArea;
    auto it = csm_->RestorePastUTXOSetIterator(iterArea, e);
    ASSERT_TRUE(it.has_value()) << it.error().Message();
    OracleSet fromIterator;
    for (bool ok = (*it)->First(); ok; ok = (*it)->Next()) {
      auto [outpoint, entry] = *(*it)->Get();
      fromIterator[outpoint] = {entry->Amount(), entry->BlockDAAScore(), entry->IsCoinbase()};
    }
    EXPECT_TRUE((*it)->Close().has_value());
    EXPECT_EQ(fromIterator, oracle(e).set);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryCommit, ReversalTest, ::testing::Range(0, 13));

TEST_F(ConsensusStateManagerTest, FinalityIsJudgedFromThePruningPointBelowIt) {
  addGenesis();
  const DomainHash a = add("A", {"G"});
  const DomainHash b = add("B", {"A"});
  const DomainHash side = add("S", {"G"});
  StagingArea prune;
  ASSERT_TRUE(tc_.pruningStore->StagePruningPoint(tc_.DB(), prune, a).has_value());
  ASSERT_TRUE(util::staging::CommitAllChanges(tc_.DB(), prune).has_value());
  struct Case {
    DomainHash finalityPoint, block;
    FinalityViolation want;
  } cases[] = {
      {a, b, {false, false}},           // in the chain
      {b, side, {true, true}},          // above the pruning point
      {genesis_, side, {true, false}},  // below the pruning point: the pruning point decides
      {genesis_, genesis_, {false, false}},
  };
  for (const auto& c : cases) {
    finality_->point = c.finalityPoint;
    StagingArea area;
    auto got = csm_->isViolatingFinality(area, c.block);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->IsViolatingFinality, c.want.IsViolatingFinality) << sketch_.Name(c.block);
    EXPECT_EQ(got->ShouldSendNotification, c.want.ShouldSendNotification) << sketch_.Name(c.block);
  }
}

// The virtual: adding blocks, picking its parents, resolving it.
class VirtualTest : public ConsensusStateManagerTest {
 protected:
  explicit VirtualTest(
      testfixtures::TestConsensusOptions options = testfixtures::DefaultTestConsensusOptions())
      : ConsensusStateManagerTest(options) {}

  // The genesis as the block processor hands it over: pending, an empty diff
  // and multiset; then added to the virtual.
  void startWithGenesis() {
    auto hash = sketch_.Add("G");
    ASSERT_TRUE(hash.has_value()) << hash.error().Message();
    genesis_ = *hash;
    storeBody("G", {});
    StagingArea area;
    const auto& sketched = *sketch_.GHOSTDAGData(genesis_);
    tc_.ghostdagDataStore->Stage(
        area, genesis_,
        model::externalapi::NewBlockGHOSTDAGData(sketched.BlueScore(), sketched.BlueWork(),
                                                 std::nullopt, {}, {}, {}),
        false);
    tc_.blockStatusStore->Stage(area, genesis_, BlockStatus::StatusUTXOPendingVerification);
    tc_.utxoDiffStore->Stage(area, genesis_, utils::utxo::NewUTXODiff(), std::nullopt);
    tc_.multisetStore->Stage(area, genesis_, *utils::multiset::New());
    tc_.consensusStateStore->StageVirtualUTXODiff(area, utils::utxo::NewUTXODiff());
    ASSERT_TRUE(tc_.pruningStore->StagePruningPoint(tc_.DB(), area, genesis_).has_value());
    ASSERT_TRUE(util::staging::CommitAllChanges(tc_.DB(), area).has_value());
    finality_->point = genesis_;
    makeManager();
    auto added = addBlock(genesis_, true);
    ASSERT_TRUE(added.has_value()) << added.error().Message();
    EXPECT_EQ(added->SelectedParentChainChanges, nullptr);
  }

  // AddBlock in a fresh area, committed, then the reversal it asks for.
  Result<model::AddBlockResult> addBlock(const DomainHash& hash, bool updateVirtual) {
    StagingArea area;
    QEL_ASSIGN_OR_RETURN(auto result, csm_->AddBlock(area, hash, updateVirtual));
    QEL_RETURN_IF_ERROR(util::staging::CommitAllChanges(tc_.DB(), area));
    if (result.ReversalData.has_value()) {
      QEL_RETURN_IF_ERROR(csm_->ReverseUTXODiffs(hash, *result.ReversalData));
    }
    return result;
  }

  DomainHash addToVirtual(const std::string& name, std::vector<std::string> parents,
                          std::vector<TxSpec> txs = {}, bool badCommitment = false) {
    const DomainHash hash = add(name, std::move(parents), std::move(txs), badCommitment);
    auto added = addBlock(hash, true);
    EXPECT_TRUE(added.has_value()) << name << ": " << added.error().Message();
    expectConsistentVirtual(name);
    return hash;
  }

  // A block with a header and a status only, for parent selection.
  DomainHash sketchOnly(const std::string& name, std::vector<std::string> parents,
                        BlockStatus status) {
    SketchBlock block;
    block.parents = std::move(parents);
    auto hash = sketch_.Add(name, block);
    EXPECT_TRUE(hash.has_value()) << name;
    StagingArea area;
    tc_.blockStatusStore->Stage(area, *hash, status);
    EXPECT_TRUE(util::staging::CommitAllChanges(tc_.DB(), area).has_value());
    return *hash;
  }
  Result<std::vector<DomainHash>> pick(const std::vector<DomainHash>& tips) {
    StagingArea area;
    return csm_->pickVirtualParents(area, tips);
  }
  // The blocks in decreasing GHOSTDAG order.
  std::vector<DomainHash> ranked(std::vector<DomainHash> blocks) {
    std::sort(blocks.begin(), blocks.end(), [&](const DomainHash& a, const DomainHash& b) {
      return tc_.ghostdagManager->Less(b, *sketch_.GHOSTDAGData(b), a, *sketch_.GHOSTDAGData(a));
    });
    return blocks;
  }

  // A block added without moving the virtual, as during initial download.
  DomainHash addPending(const std::string& name, std::vector<std::string> parents,
                        bool badCommitment = false) {
    const DomainHash hash = add(name, std::move(parents), {}, badCommitment);
    auto added = addBlock(hash, false);
    EXPECT_TRUE(added.has_value()) << name << ": " << added.error().Message();
    return hash;
  }
  std::vector<DomainHash> chainNames(const std::string& prefix, int from, int to) {
    std::vector<DomainHash> out;
    for (int i = from; i <= to; ++i) out.push_back(sketch_.Hash(prefix + std::to_string(i)));
    return out;
  }
  void restart() {
    tc_.Reopen();
    makeManager();
  }

  std::vector<DomainHash> storedTips() {
    StagingArea area;
    auto tips = tc_.consensusStateStore->Tips(area, tc_.DB());
    EXPECT_TRUE(tips.has_value());
    return tips.has_value() ? *tips : std::vector<DomainHash>{};
  }
  std::vector<DomainHash> virtualParents() {
    StagingArea area;
    auto parents = tc_.dagTopologyManager->Parents(area, model::VirtualBlockHash());
    EXPECT_TRUE(parents.has_value());
    return parents.has_value() ? *parents : std::vector<DomainHash>{};
  }
  DomainHash virtualSelectedParent() {
    StagingArea area;
    auto sp = csm_->virtualSelectedParent(area);
    EXPECT_TRUE(sp.has_value());
    return sp.has_value() ? *sp : DomainHash();
  }
  std::vector<DomainHash> hashes(const std::vector<std::string>& names) {
    std::vector<DomainHash> out;
    for (const auto& name : names) out.push_back(sketch_.Hash(name));
    return out;
  }

  static OracleSet applyTo(OracleSet set, const UTXODiff& diff) {
    auto removed = diff.ToRemove().Iterator();
    for (bool ok = removed->First(); ok; ok = removed->Next()) set.erase(removed->Get()->first);
    auto added = diff.ToAdd().Iterator();
    for (bool ok = added->First(); ok; ok = added->Next()) {
      auto [outpoint, entry] = *added->Get();
      set[outpoint] = OracleEntry{entry->Amount(), entry->BlockDAAScore(), entry->IsCoinbase()};
    }
    return set;
  }
  // A valid block's past UTXO set, rebuilt through its diffs.
  OracleSet restoredOverVirtual(const DomainHash& hash) {
    StagingArea area;
    auto diff = csm_->restorePastUTXO(area, hash);
    EXPECT_TRUE(diff.has_value()) << diff.error().Message();
    return diff.has_value() ? applyTo(virtualSet(), **diff) : OracleSet{};
  }

  OracleSet virtualSet() {
    StagingArea area;
    OracleSet set;
    auto it = tc_.consensusStateStore->VirtualUTXOSetIterator(tc_.DB(), area);
    EXPECT_TRUE(it.has_value());
    if (!it.has_value()) return set;
    for (bool ok = (*it)->First(); ok; ok = (*it)->Next()) {
      auto [outpoint, entry] = *(*it)->Get();
      set[outpoint] = OracleEntry{entry->Amount(), entry->BlockDAAScore(), entry->IsCoinbase()};
    }
    EXPECT_TRUE((*it)->Close().has_value());
    return set;
  }

  // The committed virtual UTXO set is what the virtual's merge set yields,
  // and the selected parent's diff, without a diff child, takes it to the
  // selected parent's past.
  void expectConsistentVirtual(const std::string& when) {
    StagingArea area;
    auto data = tc_.ghostdagDataStore->Get(tc_.DB(), area, model::VirtualBlockHash(), false);
    ASSERT_TRUE(data.has_value());
    const OracleSet set = virtualSet();
    EXPECT_EQ(set, oracleFor(**data).set) << when;
    const DomainHash sp = *(*data)->SelectedParent();
    auto hasChild = tc_.utxoDiffStore->HasUTXODiffChild(tc_.DB(), area, sp);
    ASSERT_TRUE(hasChild.has_value());
    EXPECT_FALSE(*hasChild) << when;
    auto diff = tc_.utxoDiffStore->UTXODiff(tc_.DB(), area, sp);
    ASSERT_TRUE(diff.has_value());
    const OracleSet applied = applyTo(set, **diff);
    EXPECT_EQ(applied, oracle(sp).set) << when << ": " << sketch_.Name(sp);
  }
};

TEST_F(VirtualTest, GenesisBecomesTheOnlyTipAndTheVirtualsParent) {
  startWithGenesis();
  EXPECT_EQ(committedStatus(genesis_), BlockStatus::StatusUTXOValid);
  EXPECT_EQ(storedTips(), std::vector<DomainHash>{genesis_});
  EXPECT_EQ(virtualParents(), std::vector<DomainHash>{genesis_});
  expectConsistentVirtual("genesis");
}

// Spends across forks and merges; after every update the virtual set and the
// selected parent's diff agree with the replayed chain.
TEST_F(VirtualTest, EveryUpdateKeepsTheSelectedParentsPastRestorable) {
  startWithGenesis();
  addToVirtual("A", {"G"});
  addToVirtual("B", {"A"});
  addToVirtual("C", {"B"});
  addToVirtual("D", {"C"});
  addToVirtual("E1", {"D"}, {{{{"A", 0, 0}}, {300, 600}}});  // parallel double spends
  addToVirtual("E2", {"D"}, {{{{"A", 0, 0}}, {800}}});       // of A's coinbase
  EXPECT_EQ(storedTips(), hashes({"E2", "E1"}));
  addToVirtual("F", {"E1"}, {{{{"E1", 1, 1}}, {550}}});
  EXPECT_EQ(storedTips(), hashes({"F", "E2"}));
  addToVirtual("H", {"F", "E2"});
  EXPECT_EQ(storedTips(), hashes({"H"}));
  EXPECT_EQ(virtualParents(), hashes({"H"}));
  for (const char* name : {"A", "B", "C", "D", "E1", "F", "H"}) {
    EXPECT_EQ(committedStatus(sketch_.Hash(name)), BlockStatus::StatusUTXOValid) << name;
    EXPECT_EQ(restoredOverVirtual(sketch_.Hash(name)), oracle(sketch_.Hash(name)).set) << name;
  }
}

TEST_F(VirtualTest, ABlockThatDoesNotBeatTheSelectedParentStaysPendingButIsMerged) {
  startWithGenesis();
  addToVirtual("A", {"G"});
  addToVirtual("B", {"A"});
  const DomainHash side = addToVirtual("S", {"G"});
  EXPECT_EQ(committedStatus(side), BlockStatus::StatusUTXOPendingVerification);
  EXPECT_EQ(storedTips(), hashes({"S", "B"}));
  EXPECT_EQ(virtualSelectedParent(), sketch_.Hash("B"));
  EXPECT_EQ(virtualParents(), hashes({"B", "S"}));
}

TEST_F(VirtualTest, WithoutUpdatingTheVirtualOnlyTheTipsChange) {
  startWithGenesis();
  addToVirtual("A", {"G"});
  const DomainHash b = add("B", {"A"});
  auto added = addBlock(b, false);
  ASSERT_TRUE(added.has_value()) << added.error().Message();
  ASSERT_NE(added->SelectedParentChainChanges, nullptr);
  EXPECT_TRUE(added->SelectedParentChainChanges->Added.empty());
  EXPECT_TRUE(added->SelectedParentChainChanges->Removed.empty());
  EXPECT_EQ(added->VirtualUTXODiff->ToAdd().Len(), 0);
  EXPECT_EQ(added->VirtualUTXODiff->ToRemove().Len(), 0);
  EXPECT_FALSE(added->ReversalData.has_value());
  EXPECT_EQ(committedStatus(b), BlockStatus::StatusUTXOPendingVerification);
  EXPECT_EQ(storedTips(), hashes({"B"}));
  EXPECT_EQ(virtualParents(), hashes({"A"}));
  expectConsistentVirtual("after B");
}

TEST_F(VirtualTest, ChainChangesFollowTheVirtualAcrossAReorg) {
  startWithGenesis();
  addToVirtual("A", {"G"});
  const DomainHash b = add("B", {"A"});
  auto added = addBlock(b, true);
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(added->SelectedParentChainChanges->Added, hashes({"B"}));
  EXPECT_TRUE(added->SelectedParentChainChanges->Removed.empty());
  addToVirtual("S1", {"G"});
  addToVirtual("S2", {"S1"});
  const DomainHash s3 = add("S3", {"S2"});
  added = addBlock(s3, true);
  ASSERT_TRUE(added.has_value()) << added.error().Message();
  EXPECT_EQ(added->SelectedParentChainChanges->Removed, hashes({"B", "A"}));
  EXPECT_EQ(added->SelectedParentChainChanges->Added, hashes({"S1", "S2", "S3"}));
  expectConsistentVirtual("after the reorg");

  StagingArea area;
  auto path = csm_->GetVirtualSelectedParentChainFromBlock(area, b);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->Removed, hashes({"B", "A"}));
  EXPECT_EQ(path->Added, hashes({"S1", "S2", "S3"}));
}

TEST_F(VirtualTest, ACandidateThatViolatesFinalityIsNotResolved) {
  startWithGenesis();
  addToVirtual("A", {"G"});
  addToVirtual("S1", {"G"});
  finality_->point = sketch_.Hash("A");
  const DomainHash s2 = add("S2", {"S1"});
  auto added = addBlock(s2, true);
  ASSERT_TRUE(added.has_value()) << added.error().Message();
  EXPECT_EQ(committedStatus(s2), BlockStatus::StatusUTXOPendingVerification);
  EXPECT_EQ(virtualSelectedParent(), sketch_.Hash("A"));
}

TEST_F(VirtualTest, ADisqualifiedCandidateLeavesTheVirtualOnItsParent) {
  startWithGenesis();
  addToVirtual("A", {"G"});
  const DomainHash bad = addToVirtual("B", {"A"}, {}, /*badCommitment=*/true);
  EXPECT_EQ(committedStatus(bad), BlockStatus::StatusDisqualifiedFromChain);
  EXPECT_EQ(storedTips(), hashes({"B"}));
  EXPECT_EQ(virtualParents(), hashes({"A"}));
}

// Parallel valid tips: the best is the selected parent, at most 30 more are
// taken and tried four best first, then the worst.
TEST_F(VirtualTest, ParentsAreTriedBestFirstThenWorst) {
  startWithGenesis();
  struct Case {
    std::size_t tips;
    std::vector<std::size_t> wantCandidates;  // c0 is the best after the selected parent
  } cases[] = {
      {5, {0, 1, 2, 3}},
      {11, {0, 1, 2, 3, 9, 5, 6, 7, 8}},
      {31, {0, 1, 2, 3, 29, 28, 27, 26, 25}},
      {40, {0, 1, 2, 3, 29, 28, 27, 26, 25}},
  };
  std::size_t made = 0;
  for (const auto& c : cases) {
    std::vector<DomainHash> tips;
    for (std::size_t i = 0; i < c.tips; ++i) {
      tips.push_back(sketchOnly("T" + std::to_string(made++), {"G"}, BlockStatus::StatusUTXOValid));
    }
    const auto order = ranked(tips);
    std::vector<DomainHash> want{order[0]};
    for (std::size_t i : c.wantCandidates) want.push_back(order[1 + i]);
    auto got = pick(tips);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, want) << c.tips << " tips";
  }
}

TEST_F(VirtualTest, TheSelectedParentIsTheBestValidBlockBelowTheCandidates) {
  startWithGenesis();
  const DomainHash a = sketchOnly("A", {"G"}, BlockStatus::StatusUTXOValid);
  const DomainHash b1 = sketchOnly("B1", {"A"}, BlockStatus::StatusUTXOPendingVerification);
  const DomainHash b2 = sketchOnly("B2", {"A"}, BlockStatus::StatusDisqualifiedFromChain);
  sketchOnly("H", {"A"}, BlockStatus::StatusHeaderOnly);

  auto got = pick({b1, b2});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, std::vector<DomainHash>{a});

  // A enters the heap only once every child with a body was passed over.
  got = pick({b1});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "virtual has no valid parent candidates");
}

// The tip's child I was refused for its body after its header was accepted;
// a new candidate D on the same tip is disqualified. The search must still
// come down to the tip.
TEST_F(VirtualTest, AnInvalidChildDoesNotHoldTheSearchAboveItsValidParent) {
  startWithGenesis();
  const DomainHash a = sketchOnly("A", {"G"}, BlockStatus::StatusUTXOValid);
  sketchOnly("I", {"A"}, BlockStatus::StatusInvalid);
  const DomainHash d = sketchOnly("D", {"A"}, BlockStatus::StatusDisqualifiedFromChain);
  auto got = pick({d});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, std::vector<DomainHash>{a});
}

TEST_F(VirtualTest, NoValidBlockAnywhereIsAnError) {
  startWithGenesis();
  StagingArea area;
  tc_.blockStatusStore->Stage(area, genesis_, BlockStatus::StatusUTXOPendingVerification);
  ASSERT_TRUE(util::staging::CommitAllChanges(tc_.DB(), area).has_value());
  const DomainHash a = sketchOnly("A", {"G"}, BlockStatus::StatusUTXOPendingVerification);
  auto got = pick({a});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "virtual has no valid parent candidates");
}

// With a merge set limit of 5, B5 would bring in B5..B1: B1 takes its place,
// and Y, in B1's future, is no longer tried.
TEST_F(VirtualTest, ACandidateThatOverflowsTheMergeSetIsReplacedByItsAncestor) {
  mergeSetSizeLimit_ = 5;
  startWithGenesis();
  std::string last = "G";
  for (int i = 0; i < 7; ++i) {
    const std::string name = "A" + std::to_string(i);
    sketchOnly(name, {last}, BlockStatus::StatusUTXOValid);
    last = name;
  }
  last = "G";
  for (int i = 0; i < 6; ++i) {
    const std::string name = "B" + std::to_string(i);
    sketchOnly(name, {last}, BlockStatus::StatusUTXOPendingVerification);
    last = name;
  }
  const DomainHash y = sketchOnly("Y", {"B3"}, BlockStatus::StatusUTXOPendingVerification);
  auto got = pick({sketch_.Hash("A6"), sketch_.Hash("B5"), y});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, hashes({"A6", "B1"}));
}

// k = 1 makes the side chain red in the virtual's merge set.
class VirtualTestK1 : public VirtualTest {
 protected:
  static testfixtures::TestConsensusOptions options() {
    auto o = testfixtures::DefaultTestConsensusOptions();
    o.k = 1;
    return o;
  }
  VirtualTestK1() : VirtualTest(options()) {}
};

TEST_F(VirtualTestK1, AParentAboveARedBelowTheMergeDepthRootIsDropped) {
  startWithGenesis();
  for (const auto& [name, parent] : std::vector<std::pair<std::string, std::string>>{
           {"A0", "G"}, {"A1", "A0"}, {"A2", "A1"}, {"A3", "A2"}}) {
    sketchOnly(name, {parent}, BlockStatus::StatusUTXOValid);
  }
  sketchOnly("S0", {"G"}, BlockStatus::StatusUTXOPendingVerification);
  sketchOnly("S1", {"S0"}, BlockStatus::StatusUTXOPendingVerification);
  const auto tips = hashes({"A3", "S1"});

  // The root below the reds: nothing breaks the rule.
  mergeDepth_->root = genesis_;
  auto got = pick(tips);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, hashes({"A3", "S1"}));

  // The root on the chain above them: S1 merges reds nothing kosherizes.
  mergeDepth_->root = sketch_.Hash("A1");
  got = pick(tips);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, hashes({"A3"}));
}

// On disk, so that a restart reads only what was committed.
class VirtualTestOnDisk : public VirtualTest {
 protected:
  static testfixtures::TestConsensusOptions options() {
    auto o = testfixtures::DefaultTestConsensusOptions();
    o.backing = testfixtures::Backing::kTempFolder;
    return o;
  }
  VirtualTestOnDisk() : VirtualTest(options()) {}
};

// 250 pending blocks in chunks of 100: the 100th oldest, then the 200th, then
// the tip; the database is closed and opened between the chunks.
TEST_F(VirtualTestOnDisk, ResolutionGoesChunkByChunkAndResumesAfterARestart) {
  startWithGenesis();
  std::string last = "G";
  for (int i = 0; i < 250; ++i) {
    const std::string name = "C" + std::to_string(i);
    addPending(name, {last});
    last = name;
  }
  struct Chunk {
    int newest;
    bool complete;
  } chunks[] = {{99, false}, {199, false}, {249, true}};
  int oldest = 0;
  for (const auto& chunk : chunks) {
    auto got = csm_->ResolveVirtual(100);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_NE(got->ChangeSet, nullptr);
    EXPECT_EQ(got->IsCompletelyResolved, chunk.complete) << chunk.newest;
    const DomainHash newest = sketch_.Hash("C" + std::to_string(chunk.newest));
    EXPECT_EQ(got->ChangeSet->VirtualParents, std::vector<DomainHash>{newest});
    EXPECT_EQ(got->ChangeSet->VirtualSelectedParentChainChanges->Added,
              chainNames("C", oldest, chunk.newest));
    EXPECT_TRUE(got->ChangeSet->VirtualSelectedParentChainChanges->Removed.empty());
    EXPECT_EQ(committedStatus(newest), BlockStatus::StatusUTXOValid);
    if (chunk.newest < 249) {
      EXPECT_EQ(committedStatus(sketch_.Hash("C" + std::to_string(chunk.newest + 1))),
                BlockStatus::StatusUTXOPendingVerification);
    }
    restart();
    expectConsistentVirtual("after C" + std::to_string(chunk.newest));
    oldest = chunk.newest + 1;
  }
  EXPECT_EQ(restoredOverVirtual(sketch_.Hash("C150")), oracle(sketch_.Hash("C150")).set);

  auto again = csm_->ResolveVirtual(100);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(again->ChangeSet, nullptr);
  EXPECT_TRUE(again->IsCompletelyResolved);
}

// The virtual on A0; a heavier pending chain P0..P3 beside it, which the
// resolution verifies, puts under the virtual and reverses. The parameter
// is the write that fails (0: none), as a stop of the node there would; the
// database is then closed and opened, and resolution runs again. Whatever
// the write, the end is what an uninterrupted run gives: the same virtual,
// statuses and pasts, and a consistent virtual UTXO set.
class ResolutionStopTest : public VirtualTestOnDisk, public ::testing::WithParamInterface<int> {};

TEST_P(ResolutionStopTest, EndsAsAnUninterruptedRunAfterAStopAtAnyWrite) {
  const int failAt = GetParam();
  startWithGenesis();
  addToVirtual("A0", {"G"});
  for (const auto& [name, parent] : std::vector<std::pair<std::string, std::string>>{
           {"P0", "G"}, {"P1", "P0"}, {"P2", "P1"}, {"P3", "P2"}}) {
    const DomainHash hash = add(name, {parent});
    auto added = addBlock(hash, false);
    ASSERT_TRUE(added.has_value()) << name << ": " << added.error().Message();
  }

  tc_.Database().Faults().FailNthWrite(failAt);
  auto first = csm_->ResolveVirtual(0);
  const bool interrupted = !first.has_value();
  tc_.Database().Faults().FailNthWrite(0);
  if (failAt == 0) {
    ASSERT_FALSE(interrupted) << first.error().Message();
  }
  restart();
  if (interrupted) expectConsistentVirtual("after the stop at write " + std::to_string(failAt));

  bool complete = !interrupted && first->IsCompletelyResolved;
  for (int calls = 0; calls < 5 && !complete; ++calls) {
    auto again = csm_->ResolveVirtual(0);
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    complete = again->IsCompletelyResolved;
  }
  ASSERT_TRUE(complete);
  restart();
  expectConsistentVirtual("after resolving again");
  EXPECT_EQ(virtualSelectedParent(), sketch_.Hash("P3"));
  auto parents = virtualParents();
  std::sort(parents.begin(), parents.end());
  auto want = hashes({"P3", "A0"});
  std::sort(want.begin(), want.end());
  EXPECT_EQ(parents, want);
  for (const char* name : {"G", "A0", "P0", "P1", "P2", "P3"}) {
    const DomainHash hash = sketch_.Hash(name);
    EXPECT_EQ(committedStatus(hash), BlockStatus::StatusUTXOValid) << name;
    EXPECT_EQ(restoredOverVirtual(hash), oracle(hash).set) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryWrite, ResolutionStopTest, ::testing::Range(0, 60));

// The chunk's processing point moves up until it beats the virtual's chain.
TEST_F(VirtualTest, TheProcessingPointMovesUpUntilItBeatsTheSelectedParent) {
  startWithGenesis();
  std::string last = "G";
  for (int i = 0; i < 5; ++i) {
    const std::string name = "A" + std::to_string(i);
    addToVirtual(name, {last});
    last = name;
  }
  last = "G";
  for (int i = 0; i < 12; ++i) {
    const std::string name = "P" + std::to_string(i);
    addPending(name, {last});
    last = name;
  }
  const DomainHash a4 = sketch_.Hash("A4");
  // P3 is the newest of the 4 oldest, below A4; the first P above A4 wins.
  int want = 3;
  while (!tc_.ghostdagManager->Less(
      a4, *sketch_.GHOSTDAGData(a4), sketch_.Hash("P" + std::to_string(want)),
      *sketch_.GHOSTDAGData(sketch_.Hash("P" + std::to_string(want))))) {
    ++want;
  }
  ASSERT_GT(want, 3);
  auto got = csm_->ResolveVirtual(4);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_NE(got->ChangeSet, nullptr);
  EXPECT_FALSE(got->IsCompletelyResolved);
  EXPECT_EQ(got->ChangeSet->VirtualParents, chainNames("P", want, want));
  EXPECT_EQ(got->ChangeSet->VirtualSelectedParentChainChanges->Removed,
            hashes({"A4", "A3", "A2", "A1", "A0"}));
  EXPECT_EQ(got->ChangeSet->VirtualSelectedParentChainChanges->Added, chainNames("P", 0, want));
  expectConsistentVirtual("first chunk");

  for (int calls = 0; calls < 5 && !got->IsCompletelyResolved; ++calls) {
    got = csm_->ResolveVirtual(4);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    expectConsistentVirtual("a later chunk");
  }
  EXPECT_TRUE(got->IsCompletelyResolved);
  // The lighter chain is merged once the pending tip is resolved.
  EXPECT_EQ(virtualParents(), hashes({"P11", "A4"}));
}

// A long pending chain that cannot beat the selected parent is resolved whole
// and merged; it never heads the virtual, and no later call is stuck on it.
TEST_F(VirtualTest, ALongerLighterChainIsResolvedWholeAndNeverHeadsTheVirtual) {
  startWithGenesis();
  for (const auto& [name, parent] : std::vector<std::pair<std::string, std::string>>{
           {"A0", "G"}, {"A1", "A0"}, {"A2", "A1"}, {"A3", "A2"}}) {
    addToVirtual(name, {parent});
  }
  addToVirtual("A4", {"A3"}, {}, /*badCommitment=*/true);
  addPending("L0", {"G"});
  addPending("L1", {"L0"});
  addPending("L2", {"L1"});
  auto got = csm_->ResolveVirtual(1);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(got->IsCompletelyResolved);
  ASSERT_NE(got->ChangeSet, nullptr);
  EXPECT_TRUE(got->ChangeSet->VirtualSelectedParentChainChanges->Added.empty());
  EXPECT_TRUE(got->ChangeSet->VirtualSelectedParentChainChanges->Removed.empty());
  for (const char* name : {"L0", "L1", "L2"}) {
    EXPECT_EQ(committedStatus(sketch_.Hash(name)), BlockStatus::StatusUTXOValid) << name;
  }
  EXPECT_EQ(virtualParents(), hashes({"A3", "L2"}));
  expectConsistentVirtual("after the lighter chain");
}

// A disqualified processing point keeps its status and the virtual stays; the
// next call no longer offers that chain.
TEST_F(VirtualTest, ADisqualifiedProcessingPointLeavesTheVirtualAndIsSkippedNextTime) {
  startWithGenesis();
  addPending("C0", {"G"});
  addPending("C1", {"C0"});
  addPending("C2", {"C1"}, /*badCommitment=*/true);
  addPending("C3", {"C2"});

  auto got = csm_->ResolveVirtual(0);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->ChangeSet, nullptr);
  EXPECT_FALSE(got->IsCompletelyResolved);
  restart();
  EXPECT_EQ(committedStatus(sketch_.Hash("C1")), BlockStatus::StatusUTXOValid);
  EXPECT_EQ(committedStatus(sketch_.Hash("C2")), BlockStatus::StatusDisqualifiedFromChain);
  EXPECT_EQ(committedStatus(sketch_.Hash("C3")), BlockStatus::StatusDisqualifiedFromChain);
  EXPECT_EQ(virtualParents(), std::vector<DomainHash>{genesis_});
  expectConsistentVirtual("after the disqualified chain");

  // No tip left to resolve.
  got = csm_->ResolveVirtual(0);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->ChangeSet, nullptr);
  EXPECT_TRUE(got->IsCompletelyResolved);

  const DomainHash d = addPending("D", {"G"});
  got = csm_->ResolveVirtual(0);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_NE(got->ChangeSet, nullptr);
  EXPECT_TRUE(got->IsCompletelyResolved);
  EXPECT_EQ(got->ChangeSet->VirtualParents, std::vector<DomainHash>{d});
  expectConsistentVirtual("after D");
}

// A pending tip lighter than the virtual's selected parent resolves, but the
// virtual keeps its selected parent and merges it.
TEST_F(VirtualTest, APendingTipThatDoesNotBeatTheSelectedParentDoesNotHeadTheVirtual) {
  startWithGenesis();
  addToVirtual("A0", {"G"});
  addToVirtual("A1", {"A0"});
  addToVirtual("A2", {"A1"});
  addToVirtual("A3", {"A2"}, {}, /*badCommitment=*/true);
  const DomainHash l1 = (addPending("L0", {"G"}), addPending("L1", {"L0"}));

  auto got = csm_->ResolveVirtual(0);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_NE(got->ChangeSet, nullptr);
  EXPECT_TRUE(got->IsCompletelyResolved);
  EXPECT_EQ(committedStatus(l1), BlockStatus::StatusUTXOValid);
  EXPECT_EQ(virtualParents(), hashes({"A2", "L1"}));
  EXPECT_TRUE(got->ChangeSet->VirtualSelectedParentChainChanges->Added.empty());
  EXPECT_TRUE(got->ChangeSet->VirtualSelectedParentChainChanges->Removed.empty());
  expectConsistentVirtual("after L1");
  EXPECT_EQ(restoredOverVirtual(l1), oracle(l1).set);

  // L1 is now a valid tip that is not the selected parent: nothing is
  // verified and the virtual stays as it is.
  got = csm_->ResolveVirtual(0);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_NE(got->ChangeSet, nullptr);
  EXPECT_TRUE(got->IsCompletelyResolved);
  EXPECT_EQ(got->ChangeSet->VirtualParents, hashes({"A2", "L1"}));
  expectConsistentVirtual("resolved again");
}

TEST_F(VirtualTest, ATipThatViolatesFinalityIsNotResolved) {
  startWithGenesis();
  addToVirtual("A0", {"G"});
  addToVirtual("A1", {"A0"});
  finality_->point = sketch_.Hash("A0");
  addPending("S0", {"G"});
  const DomainHash s2 = (addPending("S1", {"S0"}), addPending("S2", {"S1"}));
  auto got = csm_->ResolveVirtual(0);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->ChangeSet, nullptr);
  EXPECT_TRUE(got->IsCompletelyResolved);
  EXPECT_EQ(committedStatus(s2), BlockStatus::StatusUTXOPendingVerification);
  EXPECT_EQ(virtualSelectedParent(), sketch_.Hash("A1"));
}

}  // namespace
}  // namespace domain::consensus::processes::consensusstatemanager
