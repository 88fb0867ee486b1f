#pragma once

// Test and benchmark support: a long DAG mined on a real veltad by the test
// miner program, with spends among its blocks, so that a node downloading
// it validates transactions and not only coinbases. The coinbase outputs pay
// `wallet`, which spends some of them to `payee` between the rounds.

#include <cstdint>
#include <string>
#include <vector>

#include "test/functional/node.h"
#include "test/spender/spender.h"
#include "util/errors/errors.h"

namespace test::functional {

// The parameters of a devnet (for --override-dag-params-file) whose
// pruning depth, 2 x 100 + 4 x 20 x 10 + 2 x 10 + 2 = 1022 blocks, a
// MiningPlan passes: the pruning point moves, so a fresh node downloads
// from a pruning point proof. One block a millisecond, as on simnet.
inline constexpr const char* kShortPruningDevnetParams =
    R"({"k": 10, "mergeSetSizeLimit": 20, "targetTimePerBlockInMilliSeconds": 1, )"
    R"("finalityDuration": 100})";

struct MiningPlan {
  // The test miner's network options: those the node runs with.
  std::vector<std::string> network = {"--simnet"};
  // Mined before the first spend, so that the first coinbase outputs
  // mature (a coinbase maturity of 100 blocks, the networks' default).
  int firstBlocks = 200;
  // Each round submits `spendsPerRound` spends of mature coins, each paying
  // `paid` to the payee with `fee`, and then mines `blocksPerRound` blocks.
  int rounds = 28;
  int blocksPerRound = 100;
  int spendsPerRound = 3;
  std::uint64_t paid = 10'000'000;
  std::uint64_t fee = 100'000;

  int Blocks() const { return firstBlocks + rounds * blocksPerRound; }
  int Spends() const { return rounds * spendsPerRound; }
};

// Mines `plan` on `node` (which runs with --utxoindex) through its RPC
// service; the test miner waits for nothing between blocks. `wallet` and `payee` are keys of that
// network. Errors, with the miner's output: the miner failed or took more than two minutes for a
// round, a spend was refused, or too few coins were mature for a round.
util::errors::Result<void> MineWithSpends(const Node& node, const spender::Spender& wallet,
                                          const spender::Spender& payee, const MiningPlan& plan);

// Mines `blocks` blocks paying `payTo` on `node`, which runs on `network`,
// and waits for the miner to end. Errors as MineWithSpends's.
util::errors::Result<void> Mine(const Node& node, const std::vector<std::string>& network,
                                const std::string& payTo, int blocks);

}  // namespace test::functional
