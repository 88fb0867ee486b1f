// The whole system on one machine, as its users run it: two nodes, wallets
// with their daemons and the test miner. Coins are mined to a wallet and
// mature, a second node syncs from the first, a payment shows in both
// mempools and then in the other wallet, a key is swept, a 2-of-2 multisig
// wallet spends, every qelctl command is answered, and everything stops
// cleanly.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "cmd/qelwallet/libqelwallet/keys.h"
#include "cmd/qelwallet/libqelwallet/testwallet.h"
#include "domain/dagconfig/params.h"
#include "test/e2e/programs.h"
#include "test/functional/node.h"
#include "util/address.h"
#include "util/hex/hex.h"
#include "util/testutil/result_matchers.h"
#include "util/testutil/temp_dir.h"

namespace test::e2e {
namespace {

using functional::Node;
using functional::NodeOptions;
using json = nlohmann::json;
using ::testing::HasSubstr;
using util::errors::Result;
using util::testutil::IsOk;

constexpr std::uint64_t kFeePerInput = 10'000;

// The address of a raw Schnorr private key on simnet.
std::string addressOfKey(const std::array<std::uint8_t, 32>& key) {
  auto publicKey = cmd::qelwallet::libqelwallet::PublicKeyFromPrivateKey(key);
  QEL_CHECK(publicKey.has_value(), "no public key");
  auto address =
      util::NewAddressPublicKey(*publicKey, domain::dagconfig::SimnetParams().Prefix).value();
  return address->String();
}

// The last line a command printed: what follows a password prompt.
std::string lastLine(const std::string& out) {
  std::string text = out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text.substr(text.rfind('\n') + 1);
}

// qelctl's answer as JSON: the response object under its one key.
Result<json> ask(const Node& node, const std::vector<std::string>& args) {
  auto run = node.Ctl(args);
  QEL_RETURN_IF_ERROR(Succeeded(run, "qelctl " + args.front()));
  json answer = json::parse(run->out, nullptr, false);
  if (!answer.is_object() || answer.size() != 1) {
    return util::errors::Error::Newf("qelctl %s printed no response: %s", args.front(),
                                     Describe(*run));
  }
  return answer.begin().value();
}

// The mempool entry of `txID` in the node's GetMempoolEntries; null when it
// is not there.
json mempoolEntry(const Node& node, const std::string& txID, std::string& last) {
  auto entries = ask(node, {"GetMempoolEntries", "false", "false"});
  if (!entries) {
    last = entries.error().Message();
    return nullptr;
  }
  last = entries->dump();
  for (const auto& entry : (*entries)["entries"]) {
    if (entry["transaction"]["verboseData"]["transactionId"] == txID) return entry;
  }
  return nullptr;
}

// Everything the test started, so that a failure shows what each program
// did.
struct everything {
  std::unique_ptr<Node> a;
  std::unique_ptr<Node> b;
  std::vector<std::unique_ptr<Wallet>> wallets;
  std::unique_ptr<SteadyMiner> miner;

  Wallet& Add(std::unique_ptr<Wallet> wallet) { return *wallets.emplace_back(std::move(wallet)); }

  ~everything() {
    if (!::testing::Test::HasFailure()) return;
    if (a) std::cerr << "--- node A ---\n" << a->Log() << "\n";
    if (b) std::cerr << "--- node B ---\n" << b->Log() << "\n";
    for (const auto& wallet : wallets) {
      std::cerr << "--- daemon of " << wallet->KeysFile() << " ---\n"
                << wallet->DaemonLog() << "\n";
    }
    if (miner) std::cerr << "--- steady miner ---\n" << miner->Output() << "\n";
  }
};

// The scenario. Node B connects to A either from the start, following
// every block by relay, or late, once A holds 150 blocks and more, and then
// downloads the DAG (initial block download).
void runScenario(bool lateNode) {
  util::testutil::TempDir dir("e2e-network");
  everything all;

  // Node A with the UTXO index, two wallets, their daemons and addresses.
  auto a = Node::Start(NodeOptions().WithArgs({"--utxoindex"}));
  ASSERT_THAT(a, IsOk());
  all.a = std::move(*a);
  Node& nodeA = *all.a;
  if (!lateNode) {
    auto b = Node::Start(NodeOptions().WithArgs({"--connect", nodeA.P2PAddress()}));
    ASSERT_THAT(b, IsOk());
    all.b = std::move(*b);
  }

  auto w1 = Wallet::Create(dir.Path(), "wallet1", "first password");
  ASSERT_THAT(w1, IsOk());
  auto w2 = Wallet::Create(dir.Path(), "wallet2", "second password");
  ASSERT_THAT(w2, IsOk());
  Wallet& wallet1 = all.Add(std::move(*w1));
  Wallet& wallet2 = all.Add(std::move(*w2));
  ASSERT_THAT(wallet1.StartDaemon(nodeA.RPCAddress()), IsOk());
  ASSERT_THAT(wallet2.StartDaemon(nodeA.RPCAddress()), IsOk());
  auto x1 = wallet1.NewAddress();
  ASSERT_THAT(x1, IsOk());
  auto x2 = wallet2.NewAddress();
  ASSERT_THAT(x2, IsOk());
  ASSERT_NE(*x1, *x2);

  // 150 blocks to X1: the first 50 are all still maturing, then more.
  ASSERT_THAT(Mine(nodeA.RPCAddress(), *x1, 50), IsOk());
  ASSERT_THAT(
      wallet1.WaitForBalance("wallet 1's mined coins pending",
                             [](const Balance& b) { return b.pending > 0 && b.available == 0; }),
      IsOk());
  ASSERT_THAT(Mine(nodeA.RPCAddress(), *x1, 100), IsOk());

  // Then mining goes on, paying a key neither wallet holds.
  std::array<std::uint8_t, 32> minerKey{};
  minerKey.fill(0x5a);
  all.miner = std::make_unique<SteadyMiner>(nodeA.RPCAddress(), addressOfKey(minerKey), 250ms);
  SteadyMiner& miner = *all.miner;
  ASSERT_THAT(miner.Start(), IsOk());
  ASSERT_THAT(wallet1.WaitForBalance("wallet 1's mined coins available",
                                     [](const Balance& b) { return b.available > 0; }),
              IsOk());

  // Node B syncs from A; while no block comes their DAGs must be alike.
  ASSERT_THAT(miner.Pause(), IsOk());
  if (lateNode) {
    auto b = Node::Start(NodeOptions().WithArgs({"--connect", nodeA.P2PAddress()}));
    ASSERT_THAT(b, IsOk());
    all.b = std::move(*b);
    ASSERT_THAT(all.b->WaitForLog("IBD with peer .* finished successfully", 120s), IsOk());
  }
  Node& nodeB = *all.b;
  ASSERT_THAT(WaitUntil("node B's DAG equal to node A's", 30s,
                        [&](std::string& last) {
                          auto infoA = ask(nodeA, {"GetBlockDagInfo"});
                          auto infoB = ask(nodeB, {"GetBlockDagInfo"});
                          if (!infoA || !infoB) {
                            last = !infoA ? infoA.error().Message() : infoB.error().Message();
                            return false;
                          }
                          last = "A: " + infoA->dump() + "\nB: " + infoB->dump();
                          return *infoA == *infoB && (*infoA)["error"].is_null();
                        }),
              IsOk());
  ASSERT_THAT(miner.Start(), IsOk());

  // Wallet 1's total once no reward for X1 is still due: it stays put while
  // blocks come.
  Balance before;
  ASSERT_THAT(WaitUntil(
                  "wallet 1's total settling", 60s,
                  [&](std::string& last) {
                    auto first = wallet1.GetBalance();
                    const std::size_t mined = miner.Mined();
                    std::this_thread::sleep_for(1500ms);
                    auto second = wallet1.GetBalance();
                    if (!first || !second) {
                      last = !first ? first.error().Message() : second.error().Message();
                      return false;
                    }
                    last =
                        std::to_string(first->Total()) + " then " + std::to_string(second->Total());
                    before = *second;
                    return first->Total() == second->Total() && miner.Mined() >= mined + 2;
                  },
                  0ms),
              IsOk());

  // The payment, while no block takes it from the mempools. A node relays
  // transactions only while nearly synced, for about 2.6 s after the newest
  // block; and it announces transaction IDs at most every 500 ms, counted
  // from its last announcement or from the last block, whose handling
  // announces too (an empty list restarts the interval): IDs queued sooner
  // wait for the next block. So the send comes between the two.
  ASSERT_THAT(miner.Pause(), IsOk());
  std::this_thread::sleep_for(700ms);
  auto sent = wallet1.Send(*x2, "12.5");
  ASSERT_THAT(sent, IsOk());
  ASSERT_EQ(sent->size(), 1u);
  const std::string paymentID = sent->front();
  json entryA;
  ASSERT_THAT(WaitUntil("the payment in both mempools", 20s,
                        [&](std::string& last) {
                          std::string seenA, seenB;
                          entryA = mempoolEntry(nodeA, paymentID, seenA);
                          const json entryB = mempoolEntry(nodeB, paymentID, seenB);
                          last = "A: " + seenA + "\nB: " + seenB;
                          return !entryA.is_null() && !entryB.is_null();
                        }),
              IsOk());
  const std::size_t inputs = entryA["transaction"]["inputs"].size();
  ASSERT_GE(inputs, 1u);
  EXPECT_EQ(entryA["fee"], std::to_string(inputs * kFeePerInput));

  ASSERT_THAT(miner.Start(), IsOk());
  const std::uint64_t payment = 12 * kTephPerCoin + kTephPerCoin / 2;
  ASSERT_THAT(wallet2.WaitForBalance("12.5 in wallet 2",
                                     [&](const Balance& b) { return b.Total() == payment; }),
              IsOk());
  const std::uint64_t expected = before.Total() - payment - inputs * kFeePerInput;
  ASSERT_THAT(wallet1.WaitForBalance("wallet 1 down by the payment and its fee",
                                     [&](const Balance& b) { return b.Total() == expected; }),
              IsOk());

  // Sweep: coins sent to a bare key move into wallet 2, less the fee of
  // their one input.
  std::array<std::uint8_t, 32> sweptKey{};
  sweptKey.fill(0x33);
  ASSERT_THAT(wallet1.Send(addressOfKey(sweptKey), "3"), IsOk());
  const std::string keyHex = util::hex::Encode(std::span<const std::uint8_t>(sweptKey));
  ASSERT_THAT(WaitUntil(
                  "a sweep of the key's coins", 60s,
                  [&](std::string& last) {
                    auto run = wallet2.Run("sweep", {"-k", keyHex});
                    if (run && run->status.Exited() && run->status.code == 0) return true;
                    last = run ? Describe(*run) : run.error().Message();
                    return false;
                  },
                  500ms),
              IsOk());
  const std::uint64_t afterSweep = payment + 3 * kTephPerCoin - kFeePerInput;
  ASSERT_THAT(wallet2.WaitForBalance("the swept coins in wallet 2",
                                     [&](const Balance& b) { return b.Total() == afterSweep; }),
              IsOk());

  // A 2-of-2 multisig wallet: funded, then a spend built by its daemon,
  // signed by each cosigner and broadcast.
  const auto cosigners = cmd::qelwallet::libqelwallet::testwallet::FixedCosigners(2, true, 21);
  auto m1 = Wallet::CreateImported(dir.Path(), "cosigner1", "cosigner one", cosigners.mnemonics[0],
                                   {cosigners.extendedPublicKeys[1]}, 2);
  ASSERT_THAT(m1, IsOk());
  auto m2 = Wallet::CreateImported(dir.Path(), "cosigner2", "cosigner two", cosigners.mnemonics[1],
                                   {cosigners.extendedPublicKeys[0]}, 2);
  ASSERT_THAT(m2, IsOk());
  Wallet& multisig = all.Add(std::move(*m1));
  ASSERT_THAT(multisig.StartDaemon(nodeA.RPCAddress()), IsOk());
  auto multisigAddress = multisig.NewAddress();
  ASSERT_THAT(multisigAddress, IsOk());
  ASSERT_THAT(wallet1.Send(*multisigAddress, "5"), IsOk());
  ASSERT_THAT(
      multisig.WaitForBalance("5 in the multisig wallet",
                              [](const Balance& b) { return b.available == 5 * kTephPerCoin; }),
      IsOk());
  auto unsignedTx = multisig.Run("create-unsigned-transaction", {"-t", *x2, "-v", "2"});
  ASSERT_THAT(Succeeded(unsignedTx, "create-unsigned-transaction"), IsOk());
  const std::string unsignedHex = lastLine(unsignedTx->out);
  auto signedOnce = multisig.RunWithPassword("sign", {"-t", unsignedHex});
  ASSERT_THAT(Succeeded(signedOnce, "the first signature"), IsOk());
  EXPECT_THAT(signedOnce->err, HasSubstr("Successfully signed transaction"));
  const std::string onceHex = lastLine(signedOnce->out);
  auto signedTwice = (*m2)->RunWithPassword("sign", {"-t", onceHex});
  ASSERT_THAT(Succeeded(signedTwice, "the second signature"), IsOk());
  EXPECT_THAT(signedTwice->err, HasSubstr("The transaction is signed and ready to broadcast"));
  const std::string twiceHex = lastLine(signedTwice->out);
  ASSERT_THAT(Succeeded(multisig.Run("broadcast", {"-t", twiceHex}), "broadcast"), IsOk());
  ASSERT_THAT(wallet2.WaitForBalance(
                  "the multisig spend in wallet 2",
                  [&](const Balance& b) { return b.Total() == afterSweep + 2 * kTephPerCoin; }),
              IsOk());

  // Every qelctl command against A answers with a JSON response and exit
  // code 0; what the node refuses is in the response's error field.
  auto dagInfo = ask(nodeA, {"GetBlockDagInfo"});
  ASSERT_THAT(dagInfo, IsOk());
  const std::string tip = (*dagInfo)["tipHashes"][0];
  const std::string pruningPoint = (*dagInfo)["pruningPointHash"];
  // A block to submit: a template, which needs no proof of work on simnet.
  auto blockTemplate = ask(nodeA, {"GetBlockTemplate", *x2, "e2e"});
  ASSERT_THAT(blockTemplate, IsOk());
  const std::string templateBlock = (*blockTemplate)["block"].dump();
  const std::vector<std::vector<std::string>> commands = {
      {"AddPeer", "127.0.0.1:1", "false"},
      {"GetConnectedPeerInfo"},
      {"GetPeerAddresses"},
      {"GetCurrentNetwork"},
      {"GetInfo"},
      {"GetBlock", tip, "true"},
      {"GetBlocks", pruningPoint, "true", "true"},
      {"GetHeaders", pruningPoint, "10", "true"},
      {"GetBlockCount"},
      {"GetBlockDagInfo"},
      {"GetSelectedTipHash"},
      {"GetVirtualSelectedParentBlueScore"},
      {"GetVirtualSelectedParentChainFromBlock", pruningPoint, "true"},
      {"ResolveFinalityConflict", tip},
      {"EstimateNetworkHashesPerSecond", "100", "-"},
      {"GetBlockTemplate", *x2, "e2e"},
      {"SubmitBlock", templateBlock, "false"},
      {"GetMempoolEntry", paymentID, "true", "false"},
      {"GetMempoolEntries", "true", "false"},
      {"GetMempoolEntriesByAddresses", *x1 + "," + *x2, "true", "false"},
      {"SubmitTransaction", "{}", "false"},
      {"GetUtxosByAddresses", *x2},
      {"GetBalanceByAddress", *x2},
      {"GetCoinSupply"},
      {"Ban", "127.0.0.2"},
      {"Unban", "127.0.0.2"},
  };
  auto listed = nodeA.Ctl({"--list-commands"});
  ASSERT_THAT(listed, IsOk());
  for (const auto& command : commands) {
    EXPECT_THAT(listed->out, HasSubstr("\t" + command.front())) << command.front();
    auto run = nodeA.Ctl(command);
    ASSERT_THAT(run, IsOk());
    EXPECT_EQ(run->status.code, 0) << command.front() << ": " << Describe(*run);
    const json answer = json::parse(run->out, nullptr, false);
    ASSERT_TRUE(answer.is_object() && answer.size() == 1) << Describe(*run);
    const std::string key = answer.begin().key();
    EXPECT_TRUE(key.ends_with("Response")) << key;
  }
  EXPECT_EQ(std::count(listed->out.begin(), listed->out.end(), '\t'), 26);

  // Shutdown: A by RPC, the rest by SIGINT, each with exit code 0.
  ASSERT_THAT(miner.Pause(), IsOk());
  auto shutDown = nodeA.Ctl({"--json", R"({"shutDownRequest":{}})"});
  ASSERT_THAT(Succeeded(shutDown, "the shutdown request"), IsOk());
  EXPECT_THAT(shutDown->out, HasSubstr("shutDownResponse"));
  ASSERT_THAT(nodeA.WaitForLog("Shutdown complete", 60s), IsOk());
  auto exitA = nodeA.WaitExit(30s);
  ASSERT_THAT(exitA, IsOk());
  EXPECT_TRUE(exitA->Exited() && exitA->code == 0) << exitA->String();
  for (const auto& wallet : all.wallets) {
    auto exit = wallet->StopDaemon();
    ASSERT_THAT(exit, IsOk());
    EXPECT_TRUE(exit->Exited() && exit->code == 0) << exit->String() << wallet->DaemonLog();
  }
  auto exitB = nodeB.Stop(SIGINT, 60s);
  ASSERT_THAT(exitB, IsOk());
  EXPECT_TRUE(exitB->Exited() && exitB->code == 0) << exitB->String();
  EXPECT_THAT(ChildrenOf(getpid()), ::testing::IsEmpty());
}

TEST(NetworkTest, NodeConnectedFromTheStartFollowsMinesPaysSweepsSignsAndShutsDown) {
  runScenario(false);
}

TEST(NetworkTest, LateNodeSyncsMinesPaysSweepsSignsAndShutsDown) { runScenario(true); }

}  // namespace
}  // namespace test::e2e
