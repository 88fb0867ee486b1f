// Two real veltad --simnet processes joined on loopback, one mined by the
// test miner program and then the other: blocks and a spend relayed between
// them as between two operators' nodes.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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
#include "test/functional/node.h"
#include "test/spender/spender.h"
#include "util/testutil/process.h"
#include "util/testutil/result_matchers.h"

namespace test::functional {
namespace {

using infrastructure::network::rpcclient::RPCClient;
using util::testutil::IsOk;

// A node's tips and virtual parents, each sorted, so that two nodes compare
// whatever order their DAG walks give.
struct DagView {
  std::vector<std::string> tips;
  std::vector<std::string> virtualParents;
  std::uint64_t daaScore = 0;
  bool operator==(const DagView& other) const {
    return tips == other.tips && virtualParents == other.virtualParents;
  }
};

std::optional<DagView> dagView(RPCClient& client) {
  auto info = client.GetBlockDAGInfo();
  if (!info) return std::nullopt;
  DagView view{(*info)->TipHashes, (*info)->VirtualParentHashes, (*info)->VirtualDAAScore};
  std::sort(view.tips.begin(), view.tips.end());
  std::sort(view.virtualParents.begin(), view.virtualParents.end());
  return view;
}

std::string describe(const std::optional<DagView>& view) {
  if (!view) return "(no answer)";
  std::string text = "tips:";
  for (const auto& hash : view->tips) text += " " + hash;
  text += "; virtual parents:";
  for (const auto& hash : view->virtualParents) text += " " + hash;
  return text;
}

std::unique_ptr<util::testutil::Process> startMiner(const Node& node, const std::string& payTo,
                                                    int blocks) {
  // 100 ms between blocks: ten a second.
  auto miner = util::testutil::Process::Start(
      QEL_TESTMINER, {{"--simnet", "-s", node.RPCAddress(), "--pay", payTo, "--blocks",
                       std::to_string(blocks), "--interval", "100"},
                      {},
                      "",
                      std::nullopt});
  if (!miner) return nullptr;
  return std::move(*miner);
}

std::string lastMinedHash(const util::testutil::Process& miner) {
  std::istringstream out(miner.Stdout());
  const std::regex line("mined block [0-9]+: ([0-9a-f]{64})");
  std::string last;
  for (std::string text; std::getline(out, text);) {
    std::smatch match;
    if (std::regex_search(text, match, line)) last = match[1];
  }
  return last;
}

TEST(RelayedVeltadTest, MinedOnEitherNodeBothAgreeAndASpendIsMinedOnBoth) {
  const auto& params = domain::dagconfig::SimnetParams();
  const spender::Spender wallet(31, params);
  const spender::Spender payee(32, params);

  auto startedA = Node::Start(NodeOptions().WithArgs({"--utxoindex"}));
  ASSERT_THAT(startedA, IsOk());
  auto& a = **startedA;
  auto startedB = Node::Start(NodeOptions().WithArgs({"--utxoindex", "--connect", a.P2PAddress()}));
  ASSERT_THAT(startedB, IsOk()) << a.Log();
  auto& b = **startedB;
  const auto logs = [&] { return "--- A ---\n" + a.Log() + "\n--- B ---\n" + b.Log(); };

  auto clientA = ConnectRPC(a);
  auto clientB = ConnectRPC(b);
  ASSERT_TRUE(clientA && clientB) << logs();
  ASSERT_TRUE(Eventually(
      [&] {
        auto peers = clientA->GetConnectedPeerInfo();
        return peers && !(*peers)->Infos.empty();
      },
      10s))
      << logs();

  const auto agreeAfter = [&](util::testutil::Process& miner, const std::string& where) {
    SCOPED_TRACE(where);
    auto mined = miner.WaitExit(180s);
    ASSERT_THAT(mined, IsOk()) << miner.Output() << logs();
    ASSERT_EQ(mined->code, 0) << miner.Output() << logs();
    const std::string last = lastMinedHash(miner);
    ASSERT_FALSE(last.empty()) << miner.Output();
    std::optional<DagView> viewA;
    std::optional<DagView> viewB;
    const bool agreed = Eventually(
        [&] {
          viewA = dagView(*clientA);
          viewB = dagView(*clientB);
          return viewA && viewB && *viewA == *viewB &&
                 std::find(viewA->tips.begin(), viewA->tips.end(), last) != viewA->tips.end();
        },
        1s, 5ms);
    EXPECT_TRUE(agreed) << "last block " << last << "\nA " << describe(viewA) << "\nB "
                        << describe(viewB) << "\n"
                        << logs();
  };

  const auto waitForScore = [&](RPCClient& client, std::uint64_t atLeast,
                                util::testutil::Process& miner) {
    std::uint64_t score = 0;
    EXPECT_TRUE(Eventually(
        [&] {
          auto view = dagView(client);
          if (view) score = view->daaScore;
          return score >= atLeast;
        },
        120s))
        << miner.Output() << logs();
    return score;
  };
  const auto spendTo = [&](const spender::Spender& to, std::uint64_t score) -> std::string {
    auto coins = wallet.SpendableCoins(*clientA, score);
    EXPECT_THAT(coins, IsOk());
    if (!coins || coins->empty()) return "";
    auto tx = wallet.Spend({coins->front()}, to.ScriptPublicKey(), 1'000'000'000, 100'000);
    EXPECT_THAT(tx, IsOk());
    if (!tx) return "";
    auto submitted = spender::Spender::Submit(*clientA, *tx);
    EXPECT_THAT(submitted, IsOk()) << logs();
    return submitted ? *submitted : "";
  };
  // The spend is in a block on both: the payee's coin is in both indexes,
  // and neither pool holds it any longer.
  const auto minedOnBoth = [&](const spender::Spender& to, const std::string& id) {
    for (auto* client : {clientA.get(), clientB.get()}) {
      auto balance = client->GetBalanceByAddress(to.Address());
      ASSERT_THAT(balance, IsOk());
      EXPECT_EQ((*balance)->Balance, 1'000'000'000u) << logs();
      EXPECT_FALSE(client->GetMempoolEntry(id, true, false).has_value()) << logs();
    }
  };

  // 300 blocks on A; a spend submitted to A while they are mined. A's own
  // miner takes it from A's pool before its ID is announced, so it reaches
  // B in a block.
  auto minerA = startMiner(a, wallet.Address(), 300);
  ASSERT_TRUE(minerA) << logs();
  const std::uint64_t scoreA = waitForScore(*clientA, params.BlockCoinbaseMaturity + 20, *minerA);
  const std::string firstId = spendTo(payee, scoreA);
  ASSERT_FALSE(firstId.empty());
  agreeAfter(*minerA, "mined on A");
  minedOnBoth(payee, firstId);

  // Then 100 blocks on B, and a spend submitted to A, which mines nothing
  // now: it can only reach a block through B's pool, so B holds it in its
  // pool or in one of its own blocks within two seconds.
  const spender::Spender relayedPayee(33, params);
  const auto beforeB = dagView(*clientB);
  ASSERT_TRUE(beforeB) << logs();
  auto minerB = startMiner(b, wallet.Address(), 100);
  ASSERT_TRUE(minerB) << logs();
  const std::uint64_t scoreB = waitForScore(*clientB, beforeB->daaScore + 20, *minerB);
  const std::string relayedId = spendTo(relayedPayee, scoreB);
  ASSERT_FALSE(relayedId.empty());
  const bool reachedB = Eventually(
      [&] {
        if (clientB->GetMempoolEntry(relayedId, true, false).has_value()) return true;
        auto balance = clientB->GetBalanceByAddress(relayedPayee.Address());
        return balance && (*balance)->Balance > 0;
      },
      2s, 5ms);
  EXPECT_TRUE(reachedB) << "spend " << relayedId << " not in B's pool nor in B's blocks\n"
                        << logs();
  agreeAfter(*minerB, "mined on B");
  minedOnBoth(relayedPayee, relayedId);

  (void)clientA->Close();
  (void)clientB->Close();
  for (Node* node : {&b, &a}) {
    auto exit = node->Stop(SIGINT, 30s);
    ASSERT_THAT(exit, IsOk());
    EXPECT_EQ(exit->code, 0) << node->Log();
  }
}

}  // namespace
}  // namespace test::functional
