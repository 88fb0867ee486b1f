// The node's RPC service, each figure beside a raw baseline in turns: the
// verbose data of a 100-transaction block beside the block's plain RPC
// conversion, and a GetInfo round trip through the typed client to an
// in-process node beside a raw gRPC stream that writes the same request
// envelope to the same node and reads its answer.

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>
#include <vector>

#include "app/appmessage/rpc_domain_converters.h"
#include "app/rpc/rpccontext/verbosedata.h"
#include "app/rpc/testsupport/testsupport.h"
#include "bench/in_turns.h"
#include "domain/consensus/testharness/harness.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "infrastructure/network/rpcclient/rpcclient.h"
#include "messages.grpc.pb.h"
#include "messages.pb.h"

namespace {

namespace externalapi = domain::consensus::model::externalapi;
using Envelope = ::protowire::OxapadMessage;

// Used twice: as the number of outputs of the fan-out and as the number of transactions that spend
// them, one output each.
constexpr int kBlockTransactions = 100;
// Conversions in one timed turn; the item count must be multiplied by the same number, as with the
// round trips below.
constexpr int kConversions = 20;
constexpr int kRoundTrips = 200;

// A harness whose tip holds kBlockTransactions spending transactions.
util::errors::Result<externalapi::DomainBlock> blockOfManyTransactions(
    domain::consensus::testharness::Harness& h) {
  auto spendable = h.Spendable();
  // Mines until the harness has an output it can spend, for at most 200 blocks. A failed lookup
  // also ends the loop, so the error is tested before the empty list is.
  for (int i = 0; i < 200 && spendable && spendable->empty(); ++i) {
    QEL_RETURN_IF_ERROR(h.MineAndInsert());
    spendable = h.Spendable();
  }
  if (!spendable) return spendable.error();
  if (spendable->empty()) return util::errors::Error::New("no mature output");
  // Splits one output into 100, so that the next block can hold 100 transactions that do not
  // depend on one another.
  auto fanOut = std::make_shared<externalapi::DomainTransaction>(
      h.Spend({spendable->front()}, kBlockTransactions, 10000));
  // The fan-out has to be in a block before its outputs are looked up and spent.
  QEL_RETURN_IF_ERROR(h.MineAndInsert({fanOut}));
  QEL_ASSIGN_OR_RETURN(auto outputs, h.Spendable());
  std::vector<std::shared_ptr<externalapi::DomainTransaction>> transactions;
  const auto fanOutID = domain::consensus::utils::consensushashing::TransactionID(*fanOut);
  for (const auto& output : outputs) {
    // The harness may list other outputs too, such as coinbases; only those of the fan-out are
    // taken, which keeps the transactions alike.
    if (output.Outpoint.TransactionID != fanOutID) continue;
    transactions.push_back(
        std::make_shared<externalapi::DomainTransaction>(h.Spend({output}, 1, 1000)));
    if (transactions.size() == kBlockTransactions) break;
  }
  // Fewer than 100 would quietly measure a smaller block, so it is an error instead.
  if (transactions.size() != kBlockTransactions) {
    return util::errors::Error::New("not enough outputs to spend");
  }
  // The block returned is already inserted, and the verbose data is later looked up in the
  // consensus of this same harness.
  return h.MineAndInsert(transactions);
}

void BM_RPCBlockVerboseData(benchmark::State& state) {
  domain::consensus::testharness::Harness h;
  auto block = blockOfManyTransactions(h);
  if (!block) return state.SkipWithError(block.error().Message().c_str());
  benchutil::RunInTurns(
      state,
      [&] {
        return benchutil::SecondsOf([&] {
          for (int i = 0; i < kConversions; i++) {
            // A new RPC block each time, because the verbose data is written into it. The plain
            // conversion is thus part of this side as well, and the difference between the two
            // sides is the cost of the verbose data.
            auto rpcBlock = app::appmessage::DomainBlockToRPCBlock(*block);
            auto populated = app::rpc::rpccontext::PopulateBlockWithVerboseData(
                h.Consensus(), h.Params(), rpcBlock, *block->Header, &*block, true);
            if (!populated) state.SkipWithError(populated.error().Message().c_str());
            benchmark::DoNotOptimize(rpcBlock);
          }
        });
      },
      [&] {
        return benchutil::SecondsOf([&] {
          for (int i = 0; i < kConversions; i++) {
            auto rpcBlock = app::appmessage::DomainBlockToRPCBlock(*block);
            benchmark::DoNotOptimize(rpcBlock);
          }
        });
      });
  // With 15 iterations this reports 15 x 20 = 300 blocks.
  state.SetItemsProcessed(state.iterations() * kConversions);
}
BENCHMARK(BM_RPCBlockVerboseData)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

struct rawStream {
  explicit rawStream(const std::string& address) {
    grpc::ChannelArguments args;
    // Gives the channel its own connection. Channels in one process may otherwise share a
    // subchannel to the same address, and the typed client connects to it too.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
    // Must be set before the call starts on the next lines; the context's settings are read when
    // the stream is opened.
    ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    stub = ::protowire::RPC::NewStub(channel);
    rw = stub->MessageStream(&ctx);
  }
  ~rawStream() {
    // Cancelled first, because Finish waits for the call to end and the server might otherwise
    // keep the stream open.
    ctx.TryCancel();
    (void)rw->Finish();
  }
  bool RoundTrip(const Envelope& request, Envelope& answer) {
    // Takes the next message on the stream as the answer, without matching it to the request, so
    // only one request may be outstanding. A failed write skips the read.
    return rw->Write(request) && rw->Read(&answer);
  }

  // Declaration order matters: members are destroyed in reverse, so the stream goes before the
  // context and the channel it uses.
  std::shared_ptr<grpc::Channel> channel;
  grpc::ClientContext ctx;
  std::unique_ptr<::protowire::RPC::Stub> stub;
  std::unique_ptr<grpc::ClientReaderWriter<Envelope, Envelope>> rw;
};

void BM_RPCServiceGetInfoRoundTrip(benchmark::State& state) {
  // Declared first and so destroyed last, after the raw stream has been cancelled.
  app::rpc::testsupport::Node node;
  auto client = infrastructure::network::rpcclient::RPCClient::NewRPCClient(node.RPCAddress());
  if (!client) return state.SkipWithError(client.error().Message().c_str());
  rawStream raw(node.RPCAddress());
  Envelope request;
  // The request has no fields to fill, but the mutable accessor marks it as present; without this
  // call the envelope would carry no payload.
  request.mutable_getinforequest();
  benchutil::RunInTurns(
      state,
      [&] {
        return benchutil::SecondsOf([&] {
          for (int i = 0; i < kRoundTrips; i++) {
            auto info = (*client)->GetInfo();
            if (!info) state.SkipWithError(info.error().Message().c_str());
            benchmark::DoNotOptimize(info);
          }
        });
      },
      [&] {
        return benchutil::SecondsOf([&] {
          for (int i = 0; i < kRoundTrips; i++) {
            // A new answer for each round trip, so its allocation counts on the raw side too.
            Envelope answer;
            if (!raw.RoundTrip(request, answer)) state.SkipWithError("the raw stream failed");
            benchmark::DoNotOptimize(answer);
          }
        });
      },
      benchmark::kMicrosecond);
  (void)(*client)->Close();
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
}
BENCHMARK(BM_RPCServiceGetInfoRoundTrip)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15);

}  // namespace
