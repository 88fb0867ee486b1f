// Payment latency on a local network of two veltad nodes, A and B (B
// connected to A), and a wallet daemon on A: from `qelwallet send` on the
// wallet until the transaction is in B's mempool (the command line, the
// daemon's selection, the signing, the broadcast through A and the relay to
// B), beside the raw baseline: the RPC SubmitTransaction round trip on A of
// a transaction of the same shape (one coinbase input of 15 coins, 1 coin
// paid, change back), built and signed by the same wallet beforehand.
//
// The processes start once per benchmark run. Before each measurement one
// block is mined and seen by both nodes, which empties the mempools, and
// the wallet daemon is given time to see it; the send then comes in the
// window in which a node relays transactions (nearly synced: less than
// about 2.6 s after the newest block) and announces them at once (500 ms
// after the last announcement, which the block's handling restarts).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/appmessage/rpc_domain_converters.h"
#include "bench/in_turns.h"
#include "cmd/qelwallet/libqelwallet/transaction.h"
#include "domain/dagconfig/params.h"
#include "infrastructure/network/rpcclient/rpcclient.h"
#include "test/e2e/programs.h"
#include "test/functional/node.h"
#include "util/address.h"
#include "util/hex/hex.h"
#include "util/testutil/temp_dir.h"

namespace {

using infrastructure::network::rpcclient::RPCClient;
using test::e2e::Wallet;
using test::functional::Node;
using test::functional::NodeOptions;
using namespace std::chrono_literals;

constexpr int kMeasurements = 8;

// A fixed address of no wallet, paid by the blocks between measurements and
// by the payments.
std::string payee() {
  return util::NewAddressPublicKey(std::vector<std::uint8_t>(32, 7),
                                   domain::dagconfig::SimnetParams().Prefix)
      .value()
      ->String();
}

std::shared_ptr<RPCClient> clientOf(const Node& node) {
  auto client = RPCClient::NewRPCClient(node.RPCAddress());
  if (!client) return nullptr;
  (*client)->SetTimeout(std::chrono::seconds(30));
  return *client;
}

std::size_t mempoolSize(RPCClient& client) {
  auto entries = client.GetMempoolEntries(false, false);
  return entries && *entries ? (*entries)->Entries.size() : 0;
}

struct network {
  util::testutil::TempDir dir{"payment-bench"};
  std::unique_ptr<Node> a;
  std::unique_ptr<Node> b;
  std::unique_ptr<Wallet> wallet;
  std::shared_ptr<RPCClient> clientA;
  std::shared_ptr<RPCClient> clientB;
  std::string to = payee();

  util::errors::Result<void> Start() {
    QEL_ASSIGN_OR_RETURN(a, Node::Start(NodeOptions().WithArgs({"--utxoindex"})));
    QEL_ASSIGN_OR_RETURN(b, Node::Start(NodeOptions().WithArgs({"--connect", a->P2PAddress()})));
    QEL_ASSIGN_OR_RETURN(wallet, Wallet::Create(dir.Path(), "payer", "bench password"));
    QEL_RETURN_IF_ERROR(wallet->StartDaemon(a->RPCAddress()));
    QEL_ASSIGN_OR_RETURN(const std::string address, wallet->NewAddress());
    // Coinbase outputs mature after 100 blocks: enough of them for every
    // measurement of both sides.
    QEL_RETURN_IF_ERROR(test::e2e::Mine(a->RPCAddress(), address, 100 + 2 * kMeasurements + 10));
    clientA = clientOf(*a);
    clientB = clientOf(*b);
    if (!clientA || !clientB) return util::errors::Error::New("cannot connect to the nodes");
    return util::errors::Ok();
  }

  // One block, seen by both nodes, and time for the daemon to see it.
  util::errors::Result<void> NextBlock() {
    QEL_RETURN_IF_ERROR(test::e2e::Mine(a->RPCAddress(), to, 1));
    QEL_RETURN_IF_ERROR(test::e2e::WaitUntil(
        "both nodes on the same block, mempools empty", 30s, [&](std::string&) {
          auto countA = clientA->GetBlockCount();
          auto countB = clientB->GetBlockCount();
          return countA && countB && (*countA)->BlockCount == (*countB)->BlockCount &&
                 mempoolSize(*clientA) == 0 && mempoolSize(*clientB) == 0;
        }));
    std::this_thread::sleep_for(1200ms);
    return util::errors::Ok();
  }
};

void BM_PaymentToPeerMempoolBesideSubmitTransaction(benchmark::State& state) {
  network net;
  if (auto started = net.Start(); !started) {
    return state.SkipWithError(started.error().Message().c_str());
  }
  benchutil::RunInTurns(
      state,
      [&] {
        if (auto block = net.NextBlock(); !block) {
          state.SkipWithError(block.error().Message().c_str());
          return 0.0;
        }
        return benchutil::SecondsOf([&] {
          auto sender = util::testutil::Process::Start(
              test::e2e::QelwalletPath(), {{"send", "--simnet", "-d", net.wallet->DaemonAddress(),
                                            "-f", net.wallet->KeysFile(), "-t", net.to, "-v", "1"},
                                           {},
                                           "",
                                           net.wallet->Password() + "\n"});
          if (!sender) return state.SkipWithError(sender.error().Message().c_str());
          const auto until = std::chrono::steady_clock::now() + 30s;
          while (mempoolSize(*net.clientB) == 0) {
            if (std::chrono::steady_clock::now() > until) {
              return state.SkipWithError(
                  ("the payment never reached B: " + (*sender)->Output()).c_str());
            }
            std::this_thread::sleep_for(1ms);
          }
          (void)(*sender)->WaitExit(30s);
        });
      },
      [&] {
        if (auto block = net.NextBlock(); !block) {
          state.SkipWithError(block.error().Message().c_str());
          return 0.0;
        }
        auto unsignedTx = net.wallet->Run("create-unsigned-transaction", {"-t", net.to, "-v", "1"});
        auto built = test::e2e::Succeeded(unsignedTx, "create-unsigned-transaction");
        if (!built) {
          state.SkipWithError(built.error().Message().c_str());
          return 0.0;
        }
        std::string hex = unsignedTx->out.substr(0, unsignedTx->out.find('\n'));
        auto signedTx = net.wallet->RunWithPassword("sign", {"-t", hex});
        if (auto ok = test::e2e::Succeeded(signedTx, "sign"); !ok) {
          state.SkipWithError(ok.error().Message().c_str());
          return 0.0;
        }
        std::string out = signedTx->out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        auto bytes = util::hex::Decode(out.substr(out.rfind('\n') + 1));
        if (!bytes) {
          state.SkipWithError("the signed transaction is not hexadecimal");
          return 0.0;
        }
        auto tx = cmd::qelwallet::libqelwallet::ExtractTransaction(*bytes, false);
        if (!tx) {
          state.SkipWithError(tx.error().Message().c_str());
          return 0.0;
        }
        const auto rpcTx = app::appmessage::DomainTransactionToRPCTransaction(*tx);
        return benchutil::SecondsOf([&] {
          auto submitted = net.clientA->SubmitTransaction(rpcTx, false);
          if (!submitted || !*submitted || (*submitted)->Error) {
            state.SkipWithError("SubmitTransaction failed");
          }
        });
      });
}
BENCHMARK(BM_PaymentToPeerMempoolBesideSubmitTransaction)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kMeasurements);

}  // namespace
