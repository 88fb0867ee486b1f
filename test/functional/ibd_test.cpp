// A fresh veltad downloading a long DAG from another, as a new operator's
// node joins: node A mines 3000 blocks alone (spends among them) and a fresh
// node B dials it and downloads everything. On simnet the pruning point
// stays at the genesis and B goes by headers, then bodies; on a devnet of
// short pruning depth A's pruning point moves and B starts from A's pruning
// point proof. Once whole, and once stopped with SIGINT in the middle of
// the bodies and started again on the same folder. Either way B ends with
// A's DAG and A's UTXO set.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "domain/dagconfig/params.h"
#include "infrastructure/network/rpcclient/rpcclient.h"
#include "test/functional/mined_dag.h"
#include "test/functional/node.h"
#include "test/spender/spender.h"
#include "util/testutil/process.h"
#include "util/testutil/result_matchers.h"
#include "util/testutil/temp_dir.h"

namespace test::functional {
namespace {

using infrastructure::network::rpcclient::RPCClient;
using util::testutil::IsOk;

// 3000 blocks, spends among them.
const MiningPlan kPlan;
const int kBlocks = kPlan.Blocks();

// What two nodes with the same DAG and UTXO set answer alike: the DAG
// info (tips and virtual parents sorted, whatever order a node's walk
// gives) and, from the UTXO index, the two keys' balances and the supply.
struct NodeState {
  std::uint64_t blockCount = 0;
  std::uint64_t headerCount = 0;
  std::vector<std::string> tips;
  std::vector<std::string> virtualParents;
  std::string pruningPoint;
  std::uint64_t virtualDAAScore = 0;
  std::int64_t pastMedianTime = 0;
  double difficulty = 0;
  std::uint64_t walletBalance = 0;
  std::uint64_t payeeBalance = 0;
  std::uint64_t circulating = 0;

  bool operator==(const NodeState&) const = default;

  std::string String() const {
    std::ostringstream out;
    out << "blocks " << blockCount << ", headers " << headerCount << ", DAA score "
        << virtualDAAScore << ", past median time " << pastMedianTime << ", difficulty "
        << difficulty << ", pruning point " << pruningPoint << ", tips:";
    for (const auto& hash : tips) out << " " << hash;
    out << "; virtual parents:";
    for (const auto& hash : virtualParents) out << " " << hash;
    out << "; balances " << walletBalance << " and " << payeeBalance << ", supply " << circulating;
    return out.str();
  }
};

std::optional<NodeState> stateOf(RPCClient& client, const spender::Spender& wallet,
                                 const spender::Spender& payee) {
  auto info = client.GetBlockDAGInfo();
  auto walletBalance = client.GetBalanceByAddress(wallet.Address());
  auto payeeBalance = client.GetBalanceByAddress(payee.Address());
  auto supply = client.GetCoinSupply();
  if (!info || !walletBalance || !payeeBalance || !supply) return std::nullopt;
  NodeState state{
      (*info)->BlockCount,          (*info)->HeaderCount,      (*info)->TipHashes,
      (*info)->VirtualParentHashes, (*info)->PruningPointHash, (*info)->VirtualDAAScore,
      (*info)->PastMedianTime,      (*info)->Difficulty,       (*walletBalance)->Balance,
      (*payeeBalance)->Balance,     (*supply)->CirculatingTeph};
  std::sort(state.tips.begin(), state.tips.end());
  std::sort(state.virtualParents.begin(), state.virtualParents.end());
  return state;
}

std::string describe(const std::optional<NodeState>& state) {
  return state ? state->String() : "(no answer)";
}

// A network the download runs on.
struct downloadCase {
  std::string name;
  // The network ("simnet", "devnet") and, when set, the JSON of a file of
  // its parameters passed to --override-dag-params-file.
  std::string network;
  std::string overriddenParams;
  domain::dagconfig::Params& (*params)();
  // Whether kBlocks move A's pruning point, so that a fresh node cannot
  // reach A's DAG by headers alone and downloads from A's pruning point
  // proof.
  bool prunes = false;
  // What B logs of a whole download, in order.
  std::vector<std::string> wholeDownload;
};

void PrintTo(const downloadCase& c, std::ostream* out) { *out << c.name; }

std::string caseName(const ::testing::TestParamInfo<downloadCase>& info) { return info.param.name; }

// Node A with kBlocks blocks mined by the test miner, its coinbase outputs
// paid to `wallet_`, which spends some of them to `payee_` on the way.
class InitialBlockDownloadTest : public ::testing::TestWithParam<downloadCase> {
 protected:
  InitialBlockDownloadTest()
      : params_(GetParam().params()), wallet_(41, params_), payee_(42, params_) {}

  void SetUp() override {
    if (!GetParam().overriddenParams.empty()) {
      const std::string file = (dir_.Dir() / "dag-params.json").string();
      std::ofstream(file) << GetParam().overriddenParams;
      overrides_ = {"--override-dag-params-file", file};
    }
    plan_.network = {"--" + GetParam().network};
    plan_.network.insert(plan_.network.end(), overrides_.begin(), overrides_.end());
    auto started = Node::Start(nodeOptions({"--utxoindex"}));
    ASSERT_THAT(started, IsOk());
    a_ = std::move(*started);
    clientA_ = ConnectRPC(*a_);
    ASSERT_TRUE(clientA_) << a_->Log();

    ASSERT_THAT(MineWithSpends(*a_, wallet_, payee_, plan_), IsOk()) << a_->Log();

    // Every spend is in a block: the payee holds them all.
    auto state = stateOf(*clientA_, wallet_, payee_);
    ASSERT_TRUE(state) << a_->Log();
    ASSERT_EQ(state->headerCount, static_cast<std::uint64_t>(kBlocks) + 1) << state->String();
    ASSERT_EQ(state->payeeBalance, static_cast<std::uint64_t>(kPlan.Spends()) * kPlan.paid)
        << state->String();
    ASSERT_EQ(state->pruningPoint != params_.GenesisHash.String(), GetParam().prunes)
        << state->String();
    stateA_ = *state;

    // What B must end with: A's state, but for the bodies below A's pruning
    // point, which A mined and keeps (those in its pruning point's
    // difficulty window) and B, downloading from the proof, never sees. A's
    // DAG is a chain (one miner), so B holds the bodies of the pruning point
    // and of the blocks above it, one per DAA score.
    wanted_ = stateA_;
    if (GetParam().prunes) {
      ASSERT_EQ(stateA_.tips.size(), 1u) << stateA_.String();
      auto pruningPoint = clientA_->GetBlock(stateA_.pruningPoint, false);
      auto tip = clientA_->GetBlock(stateA_.tips.front(), false);
      ASSERT_TRUE(pruningPoint && tip) << a_->Log();
      wanted_.blockCount =
          (*tip)->Block->Header.DAAScore - (*pruningPoint)->Block->Header.DAAScore + 1;
    }
  }

  // A node of the case's network with `args` after its own.
  NodeOptions nodeOptions(std::vector<std::string> args) const {
    args.insert(args.begin(), overrides_.begin(), overrides_.end());
    return NodeOptions().WithNetwork(GetParam().network).WithArgs(std::move(args));
  }

  void TearDown() override {
    if (clientA_) (void)clientA_->Close();
    if (!a_) return;
    auto exit = a_->Stop(SIGINT, 30s);
    ASSERT_THAT(exit, IsOk());
    EXPECT_EQ(exit->code, 0) << a_->Log();
  }

  // B's state once it equals A's, or a failure with both states and logs.
  void expectSameStateAs(Node& b, std::chrono::milliseconds limit) {
    auto clientB = ConnectRPC(b);
    ASSERT_TRUE(clientB) << b.Log();
    std::optional<NodeState> stateB;
    const bool same = Eventually(
        [&] {
          stateB = stateOf(*clientB, wallet_, payee_);
          return stateB && *stateB == wanted_;
        },
        limit);
    (void)clientB->Close();
    EXPECT_TRUE(same) << "A " << stateA_.String() << "\nwanted " << wanted_.String() << "\nB "
                      << describe(stateB) << "\n--- B ---\n"
                      << b.Log();
  }

  std::unique_ptr<Node> startB(const std::string& appDir = "") {
    auto options = nodeOptions({"--utxoindex", "--connect", a_->P2PAddress()});
    if (!appDir.empty()) options.WithAppDir(appDir);
    auto started = Node::Start(options);
    EXPECT_THAT(started, IsOk()) << a_->Log();
    return started ? std::move(*started) : nullptr;
  }

  util::testutil::TempDir dir_{"ibd-test"};
  std::vector<std::string> overrides_;
  MiningPlan plan_;
  const domain::dagconfig::Params& params_;
  const spender::Spender wallet_;
  const spender::Spender payee_;
  std::unique_ptr<Node> a_;
  std::shared_ptr<RPCClient> clientA_;
  NodeState stateA_;
  NodeState wanted_;
};

TEST_P(InitialBlockDownloadTest, AFreshNodeDownloadsTheWholeDAGWithinThreeMinutes) {
  const auto began = std::chrono::steady_clock::now();
  auto b = startB();
  ASSERT_TRUE(b);
  for (const auto& line : GetParam().wholeDownload) {
    ASSERT_THAT(b->WaitForLog(line, 180s), IsOk()) << a_->Log();
  }
  const auto spent = std::chrono::steady_clock::now() - began;
  ASSERT_NO_FATAL_FAILURE(
      expectSameStateAs(*b, std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::max<std::chrono::steady_clock::duration>(0s, 180s - spent))));

  auto exit = b->Stop(SIGINT, 30s);
  ASSERT_THAT(exit, IsOk());
  EXPECT_EQ(exit->code, 0) << b->Log();
}

TEST_P(InitialBlockDownloadTest, ANodeStoppedDuringTheBodiesFinishesTheDownloadOnItsNextStart) {
  util::testutil::TempDir dir("ibd-restart");
  auto b = startB(dir.Path());
  ASSERT_TRUE(b);

  // A is frozen as soon as B reports its first bodies, so that B is surely
  // still waiting for more when it is told to stop.
  ASSERT_THAT(b->WaitForLog("IBD: Processed [0-9]+ blocks \\(", 180s), IsOk()) << a_->Log();
  ASSERT_THAT(a_->Process().Signal(SIGSTOP), IsOk());
  struct thaw {
    Node& node;
    ~thaw() { (void)node.Process().Signal(SIGCONT); }
  } thawA{*a_};

  // B has every header and only some of the bodies, and it settles there.
  auto clientB = ConnectRPC(*b);
  ASSERT_TRUE(clientB) << b->Log();
  std::optional<NodeState> partial;
  std::optional<NodeState> previous;
  ASSERT_TRUE(Eventually(
      [&] {
        previous = partial;
        partial = stateOf(*clientB, wallet_, payee_);
        return partial && previous && partial->blockCount == previous->blockCount;
      },
      30s, 200ms))
      << describe(partial) << "\n"
      << b->Log();
  (void)clientB->Close();
  ASSERT_EQ(partial->headerCount, wanted_.headerCount) << b->Log();
  ASSERT_LT(partial->blockCount, wanted_.blockCount)
      << "the download ended before it could be interrupted\n"
      << b->Log();
  const std::string firstLog = b->Log();
  ASSERT_EQ(firstLog.find("finished successfully"), std::string::npos) << firstLog;

  auto stopped = b->Stop(SIGINT, 30s);
  ASSERT_THAT(stopped, IsOk());
  EXPECT_EQ(stopped->code, 0) << b->Log();
  b.reset();
  ASSERT_THAT(a_->Process().Signal(SIGCONT), IsOk());

  // Started again on its folder, B downloads only the bodies it lacks.
  b = startB(dir.Path());
  ASSERT_TRUE(b);
  const std::uint64_t missing = wanted_.blockCount - partial->blockCount;
  ASSERT_THAT(b->WaitForLog("IBD started with peer", 60s), IsOk()) << a_->Log();
  ASSERT_THAT(
      b->WaitForLog("IBD: Processed " + std::to_string(missing) + " blocks \\(100%\\)", 60s),
      IsOk())
      << a_->Log();
  ASSERT_THAT(b->WaitForLog("IBD with peer .* finished successfully", 60s), IsOk()) << a_->Log();
  ASSERT_NO_FATAL_FAILURE(expectSameStateAs(*b, 60s));

  auto exit = b->Stop(SIGINT, 30s);
  ASSERT_THAT(exit, IsOk());
  EXPECT_EQ(exit->code, 0) << b->Log();
}

// On simnet the pruning depth (twice a finality of 60000 blocks and more)
// is far above kBlocks: B downloads every header and then every body.
INSTANTIATE_TEST_SUITE_P(
    Headers, InitialBlockDownloadTest,
    ::testing::Values(downloadCase{
        "Simnet",
        "simnet",
        "",
        &domain::dagconfig::SimnetParams,
        false,
        {"IBD started with peer", "IBD: Processed [0-9]+ block headers \\([0-9]+%\\)",
         "IBD: Processed " + std::to_string(kBlocks) + " block headers \\(100%\\)",
         "IBD: Processed [0-9]+ blocks \\([0-9]+%\\)",
         "IBD: Processed " + std::to_string(kBlocks) + " blocks \\(100%\\)",
         "IBD with peer .* finished successfully"}}),
    caseName);

// A devnet whose pruning depth kBlocks pass: A's pruning point moves and B
// downloads from A's pruning point proof, A's pruning point and its UTXO
// set, and then the headers and bodies above it.
INSTANTIATE_TEST_SUITE_P(PruningPointProof, InitialBlockDownloadTest,
                         ::testing::Values(downloadCase{
                             "PrunedDevnet",
                             "devnet",
                             kShortPruningDevnetParams,
                             &domain::dagconfig::DevnetParams,
                             true,
                             {"IBD started with peer", "Starting IBD with headers proof",
                              "IBD: Processed [0-9]+ block headers \\(100%\\)",
                              "IBD: Processed [0-9]+ blocks \\(100%\\)",
                              "IBD with peer .* finished successfully"}}),
                         caseName);

}  // namespace
}  // namespace test::functional
