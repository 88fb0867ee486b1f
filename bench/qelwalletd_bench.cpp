// The wallet daemon in turns with its baselines: GetBalance over the
// daemon's gRPC service with 10000 UTXOs (a node round trip for the DAA
// score, the sums per address, the answer) beside a raw unary call of the
// same service returning the same bytes; and one discovery batch of 1000
// indexes (2000 addresses derived, one balance request to a stand-in node,
// the reply read) beside deriving the same addresses alone.

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/in_turns.h"
#include "cmd/qelwallet/daemon/client/client.h"
#include "cmd/qelwallet/daemon/server/server.h"
#include "cmd/qelwallet/libqelwallet/testwallet.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "infrastructure/network/rpcclient/rpcstub/rpcstub.h"
#include "messages.pb.h"
#include "version/version.h"

namespace {

namespace daemonserver = cmd::qelwallet::daemon::server;
namespace rpcclient = infrastructure::network::rpcclient;
using Envelope = ::protowire::OxapadMessage;

// One timed sample makes this many calls in sequence on one stub, so it covers 20 round trips and
// not one.
constexpr int kCalls = 20;

// A node that knows no balances and sits at DAA score 1000000.
rpcclient::rpcstub::Handler quietNode() {
  auto base = rpcclient::rpcstub::NodeLike(version::Version());
  // The lambda keeps its own copy of base, because it runs long after quietNode has returned. Any
  // request other than the two answered here falls through to that base handler.
  return [base](const Envelope& request, rpcclient::rpcstub::Replier& reply) {
    Envelope answer;
    if (request.has_getblockdaginforequest()) {
      answer.mutable_getblockdaginforesponse()->set_virtualdaascore(1'000'000);
    } else if (request.has_getbalancesbyaddressesrequest()) {
      auto* r = answer.mutable_getbalancesbyaddressesresponse();
      // Every requested address gets an entry with no balance set, so the reply grows with the
      // request: a batch of 2000 addresses still has 2000 entries to read.
      for (const auto& address : request.getbalancesbyaddressesrequest().addresses()) {
        r->add_entries()->set_address(address);
      }
    } else {
      return base(request, reply);
    }
    reply.Send(answer);
    return rpcclient::rpcstub::Next::Continue;
  };
}

// Members are destroyed in reverse order, so the daemon, whose client is connected to the node,
// goes before the node does. Keep node declared first.
struct daemonFixture {
  std::unique_ptr<rpcclient::rpcstub::StubServer> node;
  std::unique_ptr<daemonserver::server> daemon;

  // On failure the benchmark is already marked as skipped, so the caller only has to return when
  // this gives false.
  bool Start(benchmark::State& state) {
    auto stub = rpcclient::rpcstub::StubServer::Start(quietNode());
    if (!stub) {
      state.SkipWithError(stub.error().Message().c_str());
      return false;
    }
    node = std::move(*stub);
    auto client = rpcclient::RPCClient::NewRPCClient(node->Address());
    if (!client) {
      state.SkipWithError(client.error().Message().c_str());
      return false;
    }
    const auto keys = cmd::qelwallet::libqelwallet::testwallet::FixedCosigners(1, false);
    auto file = cmd::qelwallet::keys::File::New({}, keys.extendedPublicKeys, 1, 0, false);
    daemon = std::make_unique<daemonserver::server>(*client, domain::dagconfig::SimnetParams(),
                                                    std::move(file));
    return true;
  }
};

// Answers GetBalance with fixed bytes.
class rawBalance final : public ::qelwalletd::qelwalletd::Service {
 public:
  ::qelwalletd::GetBalanceResponse answer;
  // The answer is read without a lock, so it must be filled before the service starts taking
  // calls.
  grpc::Status GetBalance(grpc::ServerContext*, const ::qelwalletd::GetBalanceRequest*,
                          ::qelwalletd::GetBalanceResponse* response) override {
    *response = answer;
    return grpc::Status::OK;
  }
};

// The server does not own the service, which must outlive it. A failed start gives a null pointer,
// which callers check.
std::unique_ptr<grpc::Server> serve(grpc::Service* service, int& port) {
  grpc::ServerBuilder builder;
  builder.SetMaxSendMessageSize(100'000'000);
  // Port 0 lets the system pick a free port. The chosen number is written to port during
  // BuildAndStart, so it is valid only after that call.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(service);
  return builder.BuildAndStart();
}

bool getBalance(::qelwalletd::qelwalletd::Stub* stub, ::qelwalletd::GetBalanceResponse& out) {
  // A ClientContext serves one call only, hence a new one each time. The deadline turns a hung
  // server into a failed call.
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  return stub->GetBalance(&context, {}, &out).ok();
}

void BM_DaemonGetBalance10000UTXOs(benchmark::State& state) {
  daemonFixture f;
  if (!f.Start(state)) return;
  std::vector<daemonserver::walletUTXO> utxos;
  std::map<std::string, daemonserver::walletAddress> set;
  const domain::consensus::model::externalapi::ScriptPublicKey script{{0x51}, 0};
  for (std::uint32_t i = 0; i < 10000; ++i) {
    domain::consensus::model::externalapi::HashArray bytes{};
    // Two bytes of the index are enough to keep 10000 IDs distinct: index 300 gives 44 and 1.
    bytes[0] = static_cast<std::uint8_t>(i);
    bytes[1] = static_cast<std::uint8_t>(i >> 8);
    domain::consensus::model::externalapi::DomainOutpoint outpoint{
        domain::consensus::model::externalapi::DomainTransactionID(bytes), i};
    // The UTXOs are spread over 100 addresses, 100 on each: indexes 50, 150 and 250 share one.
    const daemonserver::walletAddress address{i % 100, 0, 0};
    utxos.push_back({outpoint,
                     domain::consensus::utils::utxo::NewUTXOEntry(10000 - i, script, i % 3 == 0, i),
                     address});
  }
  // The addresses as discovery would have found them.
  auto found = f.daemon->addressesToQuery(0, 100);
  if (!found) return state.SkipWithError(found.error().Message().c_str());
  for (const auto& [text, address] : *found) {
    // The query also returns addresses of another key chain. Only those of key chain 0 are kept,
    // as the UTXOs above use no other.
    if (address.keyChain == 0) set[text] = address;
  }
  // The state is put in place before the server starts, so no call can see an empty wallet. Both
  // containers are moved from and must not be used afterwards.
  f.daemon->setUTXOsForTesting(std::move(utxos), std::move(set));
  int daemonPort = 0;
  auto daemonServer = serve(f.daemon.get(), daemonPort);
  auto daemonConn =
      cmd::qelwallet::daemon::client::Connect("127.0.0.1:" + std::to_string(daemonPort));
  if (!daemonServer || !daemonConn) return state.SkipWithError("cannot serve the daemon");
  rawBalance raw;
  // One untimed call captures the daemon's real answer, and the baseline then returns the same
  // content. This has to come before the baseline server starts.
  if (!getBalance(daemonConn->Client(), raw.answer))
    return state.SkipWithError("GetBalance failed");
  int rawPort = 0;
  auto rawServer = serve(&raw, rawPort);
  auto rawConn = cmd::qelwallet::daemon::client::Connect("127.0.0.1:" + std::to_string(rawPort));
  if (!rawServer || !rawConn) return state.SkipWithError("cannot serve the baseline");
  auto calls = [&state](::qelwalletd::qelwalletd::Stub* stub) {
    return benchutil::SecondsOf([&] {
      for (int i = 0; i < kCalls; ++i) {
        ::qelwalletd::GetBalanceResponse response;
        // SkipWithError only marks the run as failed; the loop still makes its remaining calls.
        if (!getBalance(stub, response)) state.SkipWithError("GetBalance failed");
        benchmark::DoNotOptimize(response);
      }
    });
  };
  benchutil::RunInTurns(
      state, [&] { return calls(daemonConn->Client()); }, [&] { return calls(rawConn->Client()); });
  state.counters["answer_bytes"] = static_cast<double>(raw.answer.ByteSizeLong());
  // A deadline of now cancels calls still in flight instead of waiting for them.
  daemonServer->Shutdown(std::chrono::system_clock::now());
  rawServer->Shutdown(std::chrono::system_clock::now());
}
BENCHMARK(BM_DaemonGetBalance10000UTXOs)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DaemonDiscoveryBatch(benchmark::State& state) {
  daemonFixture f;
  if (!f.Start(state)) return;
  benchutil::RunInTurns(
      state,
      [&] {
        return benchutil::SecondsOf([&] {
          // Each turn asks for the same range from index 0, so the samples stay comparable with
          // each other and with the derivation below.
          if (!f.daemon->collectAddressesWithLock(0, 1000)) state.SkipWithError("batch failed");
        });
      },
      [&] {
        return benchutil::SecondsOf([&] {
          auto addresses = f.daemon->addressesToQuery(0, 1000);
          // Each index yields two addresses, so 1000 indexes must give 2000. Any other size would
          // mean the two sides did different work.
          if (!addresses || addresses->size() != 2000) state.SkipWithError("derivation failed");
          benchmark::DoNotOptimize(addresses);
        });
      });
}
BENCHMARK(BM_DaemonDiscoveryBatch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace
