// A node in this process with its UTXO index, its RPC service on loopback,
// the test miner program mining to the spender's key, and the spender's
// transactions through the mempool: what a miner, a wallet and a block
// explorer see of it over RPC.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/appmessage/rpc_domain_converters.h"
#include "app/appmessage/rpc_messages.h"
#include "app/protocol/testsupport/testsupport.h"
#include "app/rpc/testsupport/testsupport.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "infrastructure/network/netadapter/id/id.h"
#include "infrastructure/network/rpcclient/rpcclient.h"
#include "test/spender/spender.h"
#include "util/testutil/process.h"
#include "util/testutil/result_matchers.h"

namespace test::spender {
namespace {

namespace am = app::appmessage;
using app::protocol::testsupport::Eventually;
using app::rpc::testsupport::Node;
using app::rpc::testsupport::NodeOptions;
using infrastructure::network::rpcclient::RPCClient;
using ::testing::StartsWith;
using util::testutil::IsOk;
using namespace std::chrono_literals;

// Opens a new connection on each call, so each test talks to the node through a client of its own
// and closes it at the end. A failed connection ends the run through QEL_CHECK instead of
// returning null.
std::shared_ptr<RPCClient> clientOf(Node& node) {
  auto client = RPCClient::NewRPCClient(node.RPCAddress());
  // The conditional is needed because error() must not be read from a result that holds a value.
  QEL_CHECK(client.has_value(), "cannot connect to the node: %s",
            client ? std::string() : client.error().Message());
  (*client)->SetTimeout(std::chrono::seconds(30));
  return *client;
}

// Cuts one trailing ": rpc error" so that tests can compare the node's own words: "Transaction X
// was not found: rpc error" becomes "Transaction X was not found". Text without that ending comes
// back unchanged.
std::string nodeError(const util::errors::Error& err) {
  const std::string suffix = ": rpc error";
  const auto& text = err.Message();
  return text.ends_with(suffix) ? text.substr(0, text.size() - suffix.size()) : text;
}

// Runs the test miner against `node` for `blocks` blocks paying `pay`; the
// hashes it printed, in order.
std::vector<std::string> runMiner(Node& node, const std::string& pay, int blocks) {
  auto miner = util::testutil::Process::Start(
      QEL_TESTMINER,
      {{"--simnet", "-s", node.RPCAddress(), "--pay", pay, "--blocks", std::to_string(blocks)},
       {},
       "",
       std::nullopt});
  // A miner that cannot start, outlives the 120 seconds or ends with a code other than 0 stops the
  // whole run, so callers never see the hashes of a failed one.
  QEL_CHECK(miner.has_value(), "cannot start the miner");
  auto status = (*miner)->WaitExit(120s);
  QEL_CHECK(status.has_value() && status->Exited() && status->code == 0, "the miner failed: %s",
            (*miner)->Output());
  std::vector<std::string> hashes;
  std::istringstream out((*miner)->Stdout());
  // Searched for within each line, so text before or after is allowed; lines without a match are
  // skipped. The number of hashes is not checked against `blocks` here, which is left to the
  // callers.
  const std::regex line("mined block [0-9]+: ([0-9a-f]{64})");
  for (std::string text; std::getline(out, text);) {
    std::smatch match;
    if (std::regex_search(text, match, line)) hashes.push_back(match[1]);
  }
  return hashes;
}

// What one subscribed client received, in order.
struct received {
  // Guards all the fields below: the notification callbacks lock it for each write, and the tests
  // lock it when they read.
  std::mutex mu;
  std::vector<std::string> blocks;
  std::vector<std::uint64_t> daaScores;
  // One entry per added output, so an address repeats; removed outputs are only counted.
  std::vector<std::string> utxoAddresses;
  std::size_t utxosAdded = 0;
  std::size_t utxosRemoved = 0;

  // Takes the lock itself so that Eventually can poll it. A caller must not already hold mu, which
  // is not recursive.
  std::size_t daaCount() {
    std::lock_guard lock(mu);
    return daaScores.size();
  }
};

// One node and one chain of 200 blocks serve all the tests here, and what a test mines or submits
// stays for the next. The two tests that count on exactly 200 blocks and no spends must therefore
// run before SpendsThroughTheMempool, as they do in declaration order.
class MinedNode : public ::testing::Test {
 protected:
  // Everything is subscribed before the miner starts, so that the notifications of the very first
  // block are recorded too. A failed step ends the run, as no test could work without it.
  static void SetUpTestSuite() {
    // A stalled peer is cut off for its full route, not for a late pong.
    auto timing = app::protocol::testsupport::FastTiming();
    timing.PongWait = 30s;
    timing.FlowWait = 30s;
    node_ = new Node(NodeOptions{.UTXOIndex = true, .Timing = timing});
    spender_ = new Spender(7, node_->Params());
    watcher_ = new std::shared_ptr<RPCClient>(clientOf(*node_));
    auto& w = **watcher_;
    seen_ = new received();
    QEL_CHECK(w.RegisterForBlockAddedNotifications([](const auto& n) {
                 std::lock_guard lock(seen_->mu);
                 // A block without verbose data is recorded as an empty string: it then shows up
                 // as a mismatch with the mined hashes instead of being dereferenced.
                 seen_->blocks.push_back(n.Block.VerboseData ? n.Block.VerboseData->Hash : "");
               }).has_value(),
              "no block-added subscription");
    QEL_CHECK(w.RegisterForVirtualDaaScoreChangedNotifications([](const auto& n) {
                 std::lock_guard lock(seen_->mu);
                 seen_->daaScores.push_back(n.VirtualDaaScore);
               }).has_value(),
              "no DAA score subscription");
    // Limited to the spender's address, which lets a test check that outputs of other addresses
    // are not reported.
    QEL_CHECK(w.RegisterForUTXOsChangedNotifications({spender_->Address()},
                                                     [](const auto& n) {
                                                       std::lock_guard lock(seen_->mu);
                                                       for (const auto& e : n.Added) {
                                                         seen_->utxoAddresses.push_back(e.Address);
                                                       }
                                                       seen_->utxosAdded += n.Added.size();
                                                       seen_->utxosRemoved += n.Removed.size();
                                                     })
                  .has_value(),
              "no UTXO subscription");
    // Returns when the miner process has ended, but notifications arrive on their own time, hence
    // the wait below before any test reads them.
    mined_ = new std::vector<std::string>(runMiner(*node_, spender_->Address(), 200));
    // The index is updated before the DAA score is announced.
    QEL_CHECK(Eventually([] { return seen_->daaCount() >= 200; }, 30s),
              "the notifications of 200 blocks did not come");
  }
  static void TearDownTestSuite() {
    (void)(*watcher_)->Close();
    // The watcher goes before seen_, because its callbacks write through that pointer.
    delete watcher_;
    delete node_;
    delete spender_;
    delete seen_;
    delete mined_;
  }

  static Node* node_;
  static Spender* spender_;
  static std::shared_ptr<RPCClient>* watcher_;
  static received* seen_;
  // The hashes of the first 200 blocks in mining order. Blocks mined later by a test are not
  // added, so back() is the tip only until then.
  static std::vector<std::string>* mined_;
};

Node* MinedNode::node_ = nullptr;
Spender* MinedNode::spender_ = nullptr;
std::shared_ptr<RPCClient>* MinedNode::watcher_ = nullptr;
received* MinedNode::seen_ = nullptr;
std::vector<std::string>* MinedNode::mined_ = nullptr;

TEST_F(MinedNode, TheDAGAsMined) {
  const auto& mined = *mined_;
  ASSERT_EQ(mined.size(), 200u);
  const auto& params = node_->Params();
  auto client = clientOf(*node_);
  auto count = client->GetBlockCount();
  ASSERT_THAT(count, IsOk());
  // The genesis block and the 200 mined ones.
  EXPECT_EQ((*count)->BlockCount, 201u);
  EXPECT_EQ((*count)->HeaderCount, 201u);
  auto dag = client->GetBlockDAGInfo();
  ASSERT_THAT(dag, IsOk());
  // A single tip, also the only parent of the virtual block: each block was built on the one
  // before, so the DAG is a plain chain.
  EXPECT_EQ((*dag)->TipHashes, std::vector{mined.back()});
  EXPECT_EQ((*dag)->VirtualParentHashes, std::vector{mined.back()});
  EXPECT_EQ((*dag)->PruningPointHash, params.GenesisHash.String());
  // One score for each mined block; the genesis adds none, so this is 200 where the block count is
  // 201.
  EXPECT_EQ((*dag)->VirtualDAAScore, 200u);

  // The transaction IDs are listed either way, while the transactions themselves come only on
  // request. Nothing has been submitted yet, so the coinbase is the only one.
  for (const bool withTransactions : {false, true}) {
    auto block = client->GetBlock(mined[100], withTransactions);
    ASSERT_THAT(block, IsOk());
    const auto& b = *(*block)->Block;
    ASSERT_EQ(b.VerboseData->TransactionIDs.size(), 1u);
    ASSERT_EQ(b.Transactions.size(), withTransactions ? 1u : 0u);
    if (withTransactions) {
      EXPECT_EQ(b.Transactions[0].VerboseData->TransactionID, b.VerboseData->TransactionIDs[0]);
    }
  }

  // Paged from the genesis: it comes first, and only the last page reaches
  // the selected tip (and would end with its anticone).
  std::vector<std::string> all;
  // Empty asks for the blocks from the genesis on; after that it is the last hash of the page
  // before.
  std::string low;
  // The bound keeps a node that never reaches the tip from looping forever; the count after the
  // loop then fails.
  for (int page = 0; page < 10; page++) {
    auto got = client->GetBlocks(low, false, false);
    ASSERT_THAT(got, IsOk());
    const auto& hashes = (*got)->BlockHashes;
    ASSERT_FALSE(hashes.empty());
    if (page == 0) {
      EXPECT_EQ(hashes.front(), params.GenesisHash.String());
    }
    EXPECT_TRUE((*got)->Blocks.empty());
    // Each page starts with the `low` it was asked for, already stored as the end of the page
    // before, so later pages drop their first hash.
    all.insert(all.end(), hashes.begin() + (page == 0 ? 0 : 1), hashes.end());
    const bool last = hashes.back() == mined.back();
    if (!last) {
      EXPECT_LE(hashes.size(), params.MergeSetSizeLimit + 3);
    }
    if (last) break;
    low = hashes.back();
  }
  // A gap or a hash taken twice between pages would change this count.
  ASSERT_EQ(all.size(), 201u);
  // all[0] is the genesis, so the mined hashes are shifted by one: all[1] is mined[0] and all[200]
  // is mined[199].
  for (std::size_t i = 0; i < mined.size(); i++) EXPECT_EQ(all[i + 1], mined[i]);
  (void)client->Close();
}

// Adds up the outputs of every block and compares the sums with what the UTXO index answers. A
// plain sum is enough only while nothing has been spent, since a spent output would stay in the
// blocks but leave the index.
TEST_F(MinedNode, UTXOsBalanceAndSupplyMatchTheCoinbaseOutputs) {
  auto client = clientOf(*node_);
  std::uint64_t toSpender = 0;
  std::uint64_t total = 0;
  std::size_t outputs = 0;
  std::string low;
  for (;;) {
    auto page = client->GetBlocks(low, true, true);
    ASSERT_THAT(page, IsOk());
    // Skips the first block of later pages, which repeats the end of the page before; counting it
    // twice would raise the sums.
    for (std::size_t i = low.empty() ? 0 : 1; i < (*page)->Blocks.size(); i++) {
      const auto& block = (*page)->Blocks[i];
      for (const auto& tx : block.Transactions) {
        for (const auto& out : tx.Outputs) {
          // Counts every output, whoever it pays, for the comparison with the coin supply; the
          // other two sums take only the spender's.
          total += out.Amount;
          if (out.VerboseData->ScriptPublicKeyAddress == spender_->Address()) {
            toSpender += out.Amount;
            outputs++;
          }
        }
      }
    }
    // Ends only on a page whose last hash is the 200th block's, so that block must still be the
    // tip here.
    if ((*page)->BlockHashes.back() == mined_->back()) break;
    low = (*page)->BlockHashes.back();
  }
  // Every block's coinbase pays the blocks it merged, so the last block's
  // own reward is not out yet.
  ASSERT_GT(outputs, 150u);
  auto utxos = client->GetUTXOsByAddresses({spender_->Address()});
  ASSERT_THAT(utxos, IsOk());
  EXPECT_EQ((*utxos)->Entries.size(), outputs);
  std::uint64_t listed = 0;
  for (const auto& e : (*utxos)->Entries) listed += e.UTXOEntry->Amount;
  EXPECT_EQ(listed, toSpender);
  auto balance = client->GetBalanceByAddress(spender_->Address());
  ASSERT_THAT(balance, IsOk());
  // The balance includes coinbase outputs that are still too young to spend, since toSpender sums
  // them whatever their age.
  EXPECT_EQ((*balance)->Balance, toSpender);
  auto supply = client->GetCoinSupply();
  ASSERT_THAT(supply, IsOk());
  EXPECT_EQ((*supply)->CirculatingTeph, total);

  // The subscriber got every block in order, DAA scores 1 to 200, and the
  // coinbase outputs under the address as it subscribed.
  std::lock_guard lock(seen_->mu);
  EXPECT_EQ(seen_->blocks, *mined_);
  ASSERT_EQ(seen_->daaScores.size(), 200u);
  // The entry at index i holds score i + 1, so a missing, repeated or reordered notification fails
  // at its own position.
  for (std::size_t i = 0; i < 200; i++) EXPECT_EQ(seen_->daaScores[i], i + 1);
  EXPECT_EQ(seen_->utxosAdded, outputs);
  // No output of the spender has been used as an input so far.
  EXPECT_EQ(seen_->utxosRemoved, 0u);
  for (const auto& address : seen_->utxoAddresses) EXPECT_EQ(address, spender_->Address());
  (void)client->Close();
}

// Puts one transaction in the pool and one among the orphans, reads both back through each mix of
// the two query flags, then mines the pooled one.
TEST_F(MinedNode, SpendsThroughTheMempool) {
  auto client = clientOf(*node_);
  auto dag = client->GetBlockDAGInfo();
  ASSERT_THAT(dag, IsOk());
  auto coins = spender_->SpendableCoins(*client, (*dag)->VirtualDAAScore);
  ASSERT_THAT(coins, IsOk());
  ASSERT_GE(coins->size(), 4u);
  const Spender payee(8, node_->Params());
  const Spender orphanPayee(9, node_->Params());
  constexpr std::uint64_t kAmount = 1'000'000'000;
  constexpr std::uint64_t kFee = 100'000;

  // A transaction of the pool, and an orphan: a spend of a transaction the
  // node has not seen.
  auto pooled = spender_->Spend({(*coins)[0]}, payee.ScriptPublicKey(), kAmount, kFee);
  ASSERT_THAT(pooled, IsOk());
  auto pooledID = Spender::Submit(*client, *pooled);
  ASSERT_THAT(pooledID, IsOk());
  // The ID is computed here from the transaction itself, so the node's answer is checked against
  // an independent value.
  const auto expectedID = domain::consensus::utils::consensushashing::TransactionID(*pooled);
  EXPECT_EQ(*pooledID, expectedID.String());
  // Signed but never submitted: the node cannot know its outputs, which is what makes the next
  // transaction an orphan.
  auto parent = spender_->Spend({(*coins)[1]}, spender_->ScriptPublicKey(), kAmount, kFee);
  ASSERT_THAT(parent, IsOk());
  // The first output of `parent`, described by hand because the node has no such entry to hand
  // out. It must carry the amount and script that `parent` really pays.
  const Coin parentOutput{
      {domain::consensus::utils::consensushashing::TransactionID(*parent), 0},
      domain::consensus::utils::utxo::NewUTXOEntry(kAmount, spender_->ScriptPublicKey(), false, 0)};
  // Pays 999,800,000 of the 1,000,000,000 with a fee of 100,000, which leaves 100,000 as change to
  // the spender. The query by address below counts on that change output.
  auto orphan =
      spender_->Spend({parentOutput}, orphanPayee.ScriptPublicKey(), kAmount - 2 * kFee, kFee);
  ASSERT_THAT(orphan, IsOk());
  // The last argument decides whether an orphan is accepted. The same transaction is refused with
  // false and taken with true, so the refusal does not block a second try.
  auto notAllowed = Spender::Submit(*client, *orphan, false);
  ASSERT_FALSE(notAllowed.has_value());
  const std::string orphanID =
      domain::consensus::utils::consensushashing::TransactionID(*orphan).String();
  EXPECT_THAT(nodeError(notAllowed.error()), StartsWith("Rejected transaction " + orphanID + ": "));
  ASSERT_THAT(Spender::Submit(*client, *orphan, true), IsOk());

  // A second spend of the pooled transaction's coin is refused by rule.
  auto doubleSpend = spender_->Spend({(*coins)[0]}, orphanPayee.ScriptPublicKey(), kAmount, kFee);
  ASSERT_THAT(doubleSpend, IsOk());
  auto refused = Spender::Submit(*client, *doubleSpend);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(
      nodeError(refused.error()),
      StartsWith("Rejected transaction " +
                 domain::consensus::utils::consensushashing::TransactionID(*doubleSpend).String() +
                 ": "));

  // Two query flags, then which of the two transactions must be visible under them.
  struct row {
    bool includeOrphanPool;
    bool filterTransactionPool;
    bool pooledSeen;
    bool orphanSeen;
  };
  // includeOrphanPool adds the orphans and filterTransactionPool leaves out the pool. Filtering
  // without orphans therefore shows nothing, and both flags together show only the orphan.
  for (const auto& r : std::vector<row>{{false, false, true, false},
                                        {true, false, true, true},
                                        {false, true, false, false},
                                        {true, true, false, true}}) {
    SCOPED_TRACE(::testing::Message() << "includeOrphanPool " << r.includeOrphanPool
                                      << ", filterTransactionPool " << r.filterTransactionPool);
    auto one = client->GetMempoolEntry(*pooledID, r.includeOrphanPool, r.filterTransactionPool);
    if (r.pooledSeen) {
      ASSERT_THAT(one, IsOk());
      EXPECT_EQ((*one)->Entry->Fee, kFee);
      EXPECT_FALSE((*one)->Entry->IsOrphan);
      EXPECT_EQ((*one)->Entry->Transaction.VerboseData->TransactionID, *pooledID);
      // No block holds it yet.
      EXPECT_TRUE((*one)->Entry->Transaction.VerboseData->BlockHash.empty());
      EXPECT_EQ((*one)->Entry->Transaction.Outputs[0].VerboseData->ScriptPublicKeyAddress,
                payee.Address());
    } else {
      ASSERT_FALSE(one.has_value());
      EXPECT_EQ(nodeError(one.error()), "Transaction " + *pooledID + " was not found");
    }
    auto theOrphan =
        client->GetMempoolEntry(orphanID, r.includeOrphanPool, r.filterTransactionPool);
    EXPECT_EQ(theOrphan.has_value(), r.orphanSeen);
    if (theOrphan) {
      EXPECT_TRUE((*theOrphan)->Entry->IsOrphan);
    }

    auto all = client->GetMempoolEntries(r.includeOrphanPool, r.filterTransactionPool);
    ASSERT_THAT(all, IsOk());
    std::vector<std::pair<std::string, bool>> listed;
    for (const auto& e : (*all)->Entries) {
      listed.emplace_back(e.Transaction.VerboseData->TransactionID, e.IsOrphan);
    }
    std::vector<std::pair<std::string, bool>> expected;
    if (r.pooledSeen) expected.emplace_back(*pooledID, false);
    if (r.orphanSeen) expected.emplace_back(orphanID, true);
    // The comparison depends on order: with both visible, the pooled transaction must be listed
    // before the orphan.
    EXPECT_EQ(listed, expected);

    auto byAddress = client->GetMempoolEntriesByAddresses(
        {spender_->Address(), payee.Address(), orphanPayee.Address()}, r.includeOrphanPool,
        r.filterTransactionPool);
    ASSERT_THAT(byAddress, IsOk());
    // For each address, how many transactions send from it and how many pay it.
    std::map<std::string, std::pair<std::size_t, std::size_t>> sendingReceiving;
    for (const auto& e : (*byAddress)->Entries) {
      sendingReceiving[e.Address] = {e.Sending.size(), e.Receiving.size()};
    }
    // An address without any visible transaction must be absent, not listed with zeros: in the row
    // that shows nothing this map stays empty.
    std::map<std::string, std::pair<std::size_t, std::size_t>> want;
    if (r.pooledSeen) {
      // The pooled spend sends from the spender, pays the payee and gives
      // the spender its change.
      want[spender_->Address()] = {1, 1};
      want[payee.Address()] = {0, 1};
    }
    if (r.orphanSeen) want[orphanPayee.Address()] = {0, 1};
    // The orphan's change goes back to the spender; its input is unknown.
    if (r.orphanSeen) {
      // With both visible the spender goes from {1, 1} to {1, 2}. With only the orphan, operator[]
      // first creates {0, 0} and the result is {0, 1}.
      want[spender_->Address()].second += 1;
    }
    EXPECT_EQ(sendingReceiving, want);
  }

  // Mined, the pooled spend leaves the mempool and pays the payee.
  runMiner(*node_, spender_->Address(), 2);
  // Polled, as the miner's exit does not promise that the index has caught up. The exact amount
  // also shows that the refused double spend and the orphan paid nothing to this key.
  ASSERT_TRUE(Eventually([&] {
    auto paid = client->GetBalanceByAddress(payee.Address());
    return paid && (*paid)->Balance == kAmount;
  }));
  // Looks in both the pool and the orphans, so the transaction cannot merely have moved from one
  // to the other.
  EXPECT_FALSE(client->GetMempoolEntry(*pooledID, true, false).has_value());
  (void)client->Close();
}

// A peer that stopped reading leaves its outgoing route full: a submitted
// transaction is answered with its ID all the same, the peer is cut off when
// the announcement finds its route full, and the node goes on.
TEST_F(MinedNode, SubmitTransactionWhileAPeersRouteIsFull) {
  auto client = clientOf(*node_);
  auto& context = node_->ProtocolManager().Context();
  app::protocol::testsupport::ScriptedPeer peer(node_->P2PAddress(), false);
  auto id = infrastructure::network::netadapter::id::GenerateID();
  ASSERT_THAT(id, IsOk());
  // Carries the node's own network name, as a peer of that network would.
  auto version = am::NewMsgVersion(std::nullopt, *id, node_->Params().Name, std::nullopt, 5);
  version->Services = am::DefaultServices;
  ASSERT_TRUE(peer.Handshake(version));
  ASSERT_TRUE(peer.Expect(am::CmdRequestAddresses));
  // An empty list is enough to answer the node's request for addresses.
  ASSERT_TRUE(peer.Send(*am::NewMsgAddresses({})));
  ASSERT_TRUE(peer.Expect(am::CmdPing));
  // The peer must be registered before Peers().at(0) is used below.
  ASSERT_TRUE(Eventually([&] { return context.HasPeers(); }));
  // Comes before the filling, as a peer that still reads would drain the route again.
  peer.StopReading();
  ASSERT_TRUE(app::protocol::testsupport::FillOutgoingRoute(context.Peers().at(0)));

  auto dag = client->GetBlockDAGInfo();
  ASSERT_THAT(dag, IsOk());
  auto coins = spender_->SpendableCoins(*client, (*dag)->VirtualDAAScore);
  ASSERT_THAT(coins, IsOk());
  ASSERT_FALSE(coins->empty());
  const Spender payee(10, node_->Params());
  // Takes the last coin, where the mempool test takes the first two.
  auto tx = spender_->Spend({coins->back()}, payee.ScriptPublicKey(), 500'000'000, 100'000);
  ASSERT_THAT(tx, IsOk());
  auto submitted = Spender::Submit(*client, *tx);
  ASSERT_THAT(submitted, IsOk());
  EXPECT_EQ(*submitted, domain::consensus::utils::consensushashing::TransactionID(*tx).String());
  EXPECT_THAT(client->GetMempoolEntry(*submitted, false, false), IsOk());
  // The scripted peer is the only one, so having no peers left means that it was cut off.
  EXPECT_TRUE(Eventually([&] { return !context.HasPeers(); }));
  EXPECT_THAT(client->GetInfo(), IsOk());
  (void)client->Close();
}

}  // namespace
}  // namespace test::spender

namespace test::spender {
namespace {

// The test miner mines while three clients query, subscribe and submit at
// once: every answer comes, and each subscriber sees every block once.
TEST(MinedNodeConcurrency, AMinerAndThreeClients) {
  Node node(NodeOptions{.UTXOIndex = true});
  const Spender spender(11, node.Params());
  constexpr int kBlocks = 60;
  std::vector<std::shared_ptr<RPCClient>> clients;
  // Held by pointer because the callbacks keep the address of each entry, which must not move
  // while the vector grows; the mutex inside could not be moved either.
  std::vector<std::unique_ptr<received>> seen;
  for (int i = 0; i < 3; i++) {
    clients.push_back(clientOf(node));
    seen.push_back(std::make_unique<received>());
    auto* s = seen.back().get();
    ASSERT_THAT(clients.back()->RegisterForBlockAddedNotifications([s](const auto& n) {
      std::lock_guard lock(s->mu);
      s->blocks.push_back(n.Block.VerboseData->Hash);
    }),
                IsOk());
    ASSERT_THAT(clients.back()->RegisterForUTXOsChangedNotifications({spender.Address()},
                                                                     [s](const auto& n) {
                                                                       std::lock_guard lock(s->mu);
                                                                       s->utxosAdded +=
                                                                           n.Added.size();
                                                                     }),
                IsOk());
    ASSERT_THAT(clients.back()->RegisterForVirtualDaaScoreChangedNotifications([s](const auto& n) {
      std::lock_guard lock(s->mu);
      s->daaScores.push_back(n.VirtualDaaScore);
    }),
                IsOk());
  }
  // Set by the test thread and read by the three query threads, hence atomic.
  std::atomic<bool> done{false};
  std::mutex failureMu;
  std::vector<std::string> failures;
  std::vector<std::thread> queries;
  for (int i = 0; i < 3; i++) {
    // The client and i are copied, since the loop moves on while the thread runs. The rest is
    // captured by reference, which holds because all threads are joined before the test ends.
    queries.emplace_back([&, client = clients[static_cast<std::size_t>(i)], i] {
      // Records a failure and returns whether the call succeeded, so a chain with && stops at the
      // first failed call. The thread itself goes on with its next round.
      const auto check = [&](const auto& result) {
        if (result.has_value()) return true;
        std::lock_guard lock(failureMu);
        failures.push_back(result.error().Message());
        return false;
      };
      while (!done) {
        // Each thread keeps to one kind of work: the DAG and its blocks, the UTXO index, or the
        // mempool and spends.
        switch (i) {
          case 0:
            (void)(check(client->GetBlockDAGInfo()) && check(client->GetBlocks("", true, true)));
            break;
          case 1:
            (void)(check(client->GetUTXOsByAddresses({spender.Address()})) &&
                   check(client->GetCoinSupply()));
            break;
          default: {
            auto dag = client->GetBlockDAGInfo();
            if (!check(dag) || !check(client->GetMempoolEntries(true, false))) break;
            auto coins = spender.SpendableCoins(*client, (*dag)->VirtualDAAScore);
            // No spendable coin is not a failure. The break leaves only the switch, so the loop
            // asks again with a fresh DAA score.
            if (!check(coins) || coins->empty()) break;
            // Pays half of the coin back to the spender's own key, so the amount fits whatever the
            // coin is worth.
            auto tx = spender.Spend({coins->front()}, spender.ScriptPublicKey(),
                                    coins->front().Entry->Amount() / 2, 100'000);
            // A spend is refused while an earlier one of the same coin
            // waits in the mempool; either way it is answered.
            if (check(tx)) (void)Spender::Submit(*client, *tx);
          }
        }
      }
    });
  }
  // Runs in the test thread while the three others keep querying, and returns once the 60 blocks
  // are mined.
  const auto mined = runMiner(node, spender.Address(), kBlocks);
  for (const auto& s : seen) {
    EXPECT_TRUE(Eventually([&] { return s->daaCount() >= kBlocks; }, 60s));
  }
  // Set only after the notifications have been waited for, so the queries go on while these are
  // still being delivered.
  done = true;
  // Joined before `failures` is read, which is why that read needs no lock.
  for (auto& t : queries) t.join();
  EXPECT_THAT(failures, ::testing::IsEmpty());
  for (const auto& s : seen) {
    std::lock_guard lock(s->mu);
    // A missed block would make this smaller and a repeated one larger than the miner's own count.
    EXPECT_EQ(s->blocks.size(), mined.size());
  }
  // Closed while `seen` still exists, because the callbacks hold pointers into it.
  for (auto& client : clients) (void)client->Close();
}

}  // namespace
}  // namespace test::spender
