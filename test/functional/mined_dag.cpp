/*
 * Alternates the external test miner with a wallet on RPC, so that the blocks a node receives have
 * spends to carry. MineWithSpends first calls Mine for an opening stretch. Each round then reads
 * the virtual DAA score, picks coins at that score, submits their spends and calls Mine again. The
 * first error ends the run.
 */
#include "test/functional/mined_dag.h"

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "infrastructure/network/rpcclient/rpcclient.h"
#include "util/testutil/process.h"

namespace test::functional {

namespace errors = util::errors;
using infrastructure::network::rpcclient::RPCClient;

// Runs the miner as a child process, with the network options ahead of the node's address, the
// payee and the block count.
errors::Result<void> Mine(const Node& node, const std::vector<std::string>& network,
                          const std::string& payTo, int blocks) {
  util::testutil::ProcessOptions options;
  options.args = network;
  options.args.insert(options.args.end(), {"-s", node.RPCAddress(), "--pay", payTo, "--blocks",
                                           std::to_string(blocks)});
  QEL_ASSIGN_OR_RETURN(auto miner, util::testutil::Process::Start(QEL_TESTMINER, options));
  // The two minutes cover the whole call, not one block.
  QEL_ASSIGN_OR_RETURN(util::testutil::ExitStatus mined, miner->WaitExit(120s));
  if (mined.code != 0) {
    return errors::Error::Newf("the test miner ended with %s: %s", mined.String(), miner->Output());
  }
  return errors::Ok();
}

errors::Result<void> MineWithSpends(const Node& node, const spender::Spender& wallet,
                                    const spender::Spender& payee, const MiningPlan& plan) {
  QEL_ASSIGN_OR_RETURN(std::shared_ptr<RPCClient> client,
                       RPCClient::NewRPCClient(node.RPCAddress()));
  client->SetTimeout(30s);
  // The macros return from this lambda and not from the function, so the client is closed on
  // failure too.
  const auto mined = [&]() -> errors::Result<void> {
    QEL_RETURN_IF_ERROR(Mine(node, plan.network, wallet.Address(), plan.firstBlocks));
    // A coin stays in the index until the block spending it is accepted.
    std::set<std::string> spent;
    for (int round = 0; round < plan.rounds; round++) {
      QEL_ASSIGN_OR_RETURN(auto info, client->GetBlockDAGInfo());
      QEL_ASSIGN_OR_RETURN(std::vector<spender::Coin> coins,
                           wallet.SpendableCoins(*client, info->VirtualDAAScore));
      int submitted = 0;
      for (const auto& coin : coins) {
        if (submitted == plan.spendsPerRound) break;
        // The set outlives the rounds: a coin already used is skipped without counting towards the
        // round's spends.
        if (!spent.insert(coin.Outpoint.String()).second) continue;
        QEL_ASSIGN_OR_RETURN(auto tx,
                             wallet.Spend({coin}, payee.ScriptPublicKey(), plan.paid, plan.fee));
        QEL_RETURN_IF_ERROR(spender::Spender::Submit(*client, tx));
        submitted++;
      }
      if (submitted < plan.spendsPerRound) {
        return errors::Error::Newf("round %d: only %d mature coins to spend", round, submitted);
      }
      // Mining follows the submissions, so these blocks can take them up. The default plan ends at
      // 200 + 28 x 100 = 3000 blocks and 84 spends.
      QEL_RETURN_IF_ERROR(Mine(node, plan.network, wallet.Address(), plan.blocksPerRound));
    }
    return errors::Ok();
  }();
  (void)client->Close();
  return mined;
}

}  // namespace test::functional
