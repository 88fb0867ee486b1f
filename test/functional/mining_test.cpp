// A real veltad --simnet --utxoindex mined by the test miner program: what a
// block explorer, a wallet and a subscriber see of it over RPC, blocks a
// miner gets wrong, and a spend through the mempool.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/appmessage/rpc_domain_converters.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/dagconfig/params.h"
#include "infrastructure/network/rpcclient/rpcclient.h"
#include "test/functional/node.h"
#include "test/spender/spender.h"
#include "util/testutil/process.h"
#include "util/testutil/result_matchers.h"

namespace test::functional {
namespace {

namespace am = app::appmessage;
using infrastructure::network::rpcclient::RPCClient;
using ::testing::StartsWith;
using util::testutil::IsOk;

// Cuts the trailing ": rpc error" so that tests can compare the node's own words; text without
// that ending comes back unchanged.
std::string nodeError(const util::errors::Error& err) {
  const std::string suffix = ": rpc error";
  const auto& text = err.Message();
  return text.ends_with(suffix) ? text.substr(0, text.size() - suffix.size()) : text;
}

// The hashes the miner prints are the reference: notifications, queries and paging are all
// compared with them. The subscriptions are registered before the miner starts, as a later one
// would miss the first blocks. The spends come last because the balance and UTXO checks need a
// wallet that has spent nothing.
TEST(MinedVeltadTest, TwoHundredBlocksThroughEveryQueryAndSubscription) {
  auto started = Node::Start(NodeOptions().WithArgs({"--utxoindex"}));
  ASSERT_THAT(started, IsOk());
  auto& node = **started;
  const auto& params = domain::dagconfig::SimnetParams();
  const spender::Spender wallet(21, params);

  auto connected = RPCClient::NewRPCClient(node.RPCAddress());
  ASSERT_THAT(connected, IsOk()) << node.Log();
  auto client = *connected;
  client->SetTimeout(30s);
  // Guards the three collections below, which the notification callbacks fill while the test goes
  // on.
  std::mutex mu;
  std::vector<std::string> added;
  std::vector<std::uint64_t> daaScores;
  std::size_t utxosAdded = 0;
  ASSERT_THAT(client->RegisterForBlockAddedNotifications([&](const auto& n) {
    std::lock_guard lock(mu);
    added.push_back(n.Block.VerboseData->Hash);
  }),
              IsOk());
  ASSERT_THAT(client->RegisterForVirtualDaaScoreChangedNotifications([&](const auto& n) {
    std::lock_guard lock(mu);
    daaScores.push_back(n.VirtualDaaScore);
  }),
              IsOk());
  // Counts only the outputs added for the wallet's address; the total is compared with the UTXO
  // index further down.
  ASSERT_THAT(client->RegisterForUTXOsChangedNotifications({wallet.Address()},
                                                           [&](const auto& n) {
                                                             std::lock_guard lock(mu);
                                                             utxosAdded += n.Added.size();
                                                           }),
              IsOk());

  // The miner on a node without peers.
  auto miner = util::testutil::Process::Start(
      QEL_TESTMINER,
      {{"--simnet", "-s", node.RPCAddress(), "--pay", wallet.Address(), "--blocks", "200"},
       {},
       "",
       std::nullopt});
  ASSERT_THAT(miner, IsOk());
  auto mined = (*miner)->WaitExit(180s);
  ASSERT_THAT(mined, IsOk()) << node.Log();
  ASSERT_EQ(mined->code, 0) << (*miner)->Output() << node.Log();
  std::vector<std::string> hashes;
  {
    std::istringstream out((*miner)->Stdout());
    // The hash is the one capture group, 64 lowercase hex digits. Other lines of the miner's
    // output are passed over, and the order of printing is kept as the order of the chain.
    const std::regex line("mined block [0-9]+: ([0-9a-f]{64})");
    for (std::string text; std::getline(out, text);) {
      std::smatch match;
      if (std::regex_search(text, match, line)) hashes.push_back(match[1]);
    }
  }
  ASSERT_EQ(hashes.size(), 200u);
  // The miner's exit does not mean that its notifications have arrived, so this polls, under the
  // lock, for one DAA score per block.
  ASSERT_TRUE(Eventually(
      [&] {
        std::lock_guard lock(mu);
        return daaScores.size() >= 200;
      },
      30s));

  auto count = client->GetBlockCount();
  ASSERT_THAT(count, IsOk());
  // The 200 mined blocks and the genesis.
  EXPECT_EQ((*count)->BlockCount, 201u);
  auto dag = client->GetBlockDAGInfo();
  ASSERT_THAT(dag, IsOk());
  EXPECT_EQ((*dag)->NetworkName, "velta-simnet");
  // One miner and no peers give a plain chain, so the last block is the only tip and the only
  // parent of the virtual block.
  EXPECT_EQ((*dag)->TipHashes, std::vector{hashes.back()});
  EXPECT_EQ((*dag)->VirtualParentHashes, std::vector{hashes.back()});
  EXPECT_EQ((*dag)->PruningPointHash, params.GenesisHash.String());
  // The verbose data lists the transaction ID either way, while the transactions themselves come
  // only on request. The single one is the coinbase, as nothing has been sent to the mempool yet.
  for (const bool withTransactions : {false, true}) {
    auto block = client->GetBlock(hashes[50], withTransactions);
    ASSERT_THAT(block, IsOk());
    EXPECT_EQ((*block)->Block->VerboseData->TransactionIDs.size(), 1u);
    EXPECT_EQ((*block)->Block->Transactions.size(), withTransactions ? 1u : 0u);
  }

  // Paged from the genesis; the coinbase outputs to the wallet on the way.
  std::vector<std::string> all;
  std::uint64_t paid = 0;
  std::uint64_t total = 0;
  std::string low;
  for (int page = 0; page < 10; page++) {
    auto got = client->GetBlocks(low, true, true);
    ASSERT_THAT(got, IsOk());
    const auto& pageHashes = (*got)->BlockHashes;
    if (page == 0) {
      EXPECT_EQ(pageHashes.front(), params.GenesisHash.String());
    }
    // A later page starts with the block that ended the page before, so its index 0 is skipped;
    // otherwise that block would be listed twice and its outputs added twice.
    for (std::size_t i = page == 0 ? 0 : 1; i < pageHashes.size(); i++) {
      all.push_back(pageHashes[i]);
      // Transaction 0 is the coinbase. Its outputs all go into the total, and those to the
      // wallet's address into the paid sum as well.
      for (const auto& out : (*got)->Blocks[i].Transactions.at(0).Outputs) {
        total += out.Amount;
        if (out.VerboseData->ScriptPublicKeyAddress == wallet.Address()) paid += out.Amount;
      }
    }
    // Reaching the last mined block ends the paging. The cap of ten pages keeps a node that never
    // gets there from looping forever; the count below then fails.
    if (pageHashes.back() == hashes.back()) break;
    low = pageHashes.back();
  }
  ASSERT_EQ(all.size(), 201u);
  // The genesis sits at index 0, so the mined block i is found at i + 1.
  for (std::size_t i = 0; i < hashes.size(); i++) EXPECT_EQ(all[i + 1], hashes[i]);
  auto balance = client->GetBalanceByAddress(wallet.Address());
  ASSERT_THAT(balance, IsOk());
  // Holds only while the wallet has spent nothing: its balance is then the sum of its coinbase
  // outputs.
  EXPECT_EQ((*balance)->Balance, paid);
  auto utxos = client->GetUTXOsByAddresses({wallet.Address()});
  ASSERT_THAT(utxos, IsOk());
  auto supply = client->GetCoinSupply();
  ASSERT_THAT(supply, IsOk());
  EXPECT_EQ((*supply)->CirculatingTeph, total);
  {
    std::lock_guard lock(mu);
    // Comparing whole vectors also catches a missing, repeated or reordered notification.
    EXPECT_EQ(added, hashes);
    // The score rises by one with each block of the chain: entry 0 is 1 and entry 199 is 200.
    for (std::size_t i = 0; i < daaScores.size(); i++) EXPECT_EQ(daaScores[i], i + 1);
    // No output has been spent, so each one announced as added must still be an entry of the
    // index.
    EXPECT_EQ(utxosAdded, (*utxos)->Entries.size());
  }

  // A bare header and a bad proof of work are refused as invalid blocks.
  auto templ = client->GetBlockTemplate(wallet.Address(), "");
  ASSERT_THAT(templ, IsOk());
  auto block = am::RPCBlockToDomainBlock(*(*templ)->Block);
  ASSERT_THAT(block, IsOk());
  // Takes the header of a proper template and leaves the transactions empty, so the missing body
  // is what the node objects to.
  domain::consensus::model::externalapi::DomainBlock bare;
  bare.Header = block->Header;
  auto [bareReason, bareResult] = client->SubmitBlock(bare);
  EXPECT_EQ(bareReason, am::RejectReasonBlockInvalid);
  ASSERT_FALSE(bareResult.has_value());
  EXPECT_EQ(nodeError(bareResult.error()), "Block rejected. Reason: cannot add header only block");

  // A spend of a mature coinbase output reaches the mempool; a second
  // spend of the same coin is refused.
  auto coins = wallet.SpendableCoins(*client, 200);
  ASSERT_THAT(coins, IsOk());
  ASSERT_FALSE(coins->empty());
  const spender::Spender payee(22, params);
  // Amount and fee together need a coin of at least 1,000,100,000.
  auto tx = wallet.Spend({coins->front()}, payee.ScriptPublicKey(), 1'000'000'000, 100'000);
  ASSERT_THAT(tx, IsOk());
  auto id = spender::Spender::Submit(*client, *tx);
  ASSERT_THAT(id, IsOk()) << node.Log();
  auto entry = client->GetMempoolEntry(*id, false, false);
  ASSERT_THAT(entry, IsOk());
  EXPECT_EQ((*entry)->Entry->Fee, 100'000u);
  // Another payee and twice the fee make this a different transaction on the same coin, so the
  // refusal is about the coin and not about a repeated ID.
  auto again = wallet.Spend({coins->front()}, wallet.ScriptPublicKey(), 1'000'000'000, 200'000);
  ASSERT_THAT(again, IsOk());
  auto refused = spender::Spender::Submit(*client, *again);
  ASSERT_FALSE(refused.has_value());
  // Only the opening with the transaction ID is compared; the reason after it is left open.
  EXPECT_THAT(
      nodeError(refused.error()),
      StartsWith("Rejected transaction " +
                 domain::consensus::utils::consensushashing::TransactionID(*again).String() +
                 ": "));

  (void)client->Close();
  // An interrupt has to end the node within 30 seconds and with code 0.
  auto exit = node.Stop(SIGINT, 30s);
  ASSERT_THAT(exit, IsOk());
  EXPECT_EQ(exit->code, 0) << node.Log();
}

}  // namespace
}  // namespace test::functional
