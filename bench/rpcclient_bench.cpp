// The RPC clients against the raw stream of the same envelopes to the same
// stand-in node, in turns: a GetInfo round trip through the typed client
// (routes, pairing, two conversions) beside a raw gRPC stream that writes
// the request envelope and reads the answer; and PostJSON beside the raw
// protobuf JSON of the same envelope posted on a raw stream.

#include <benchmark/benchmark.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "bench/in_turns.h"
#include "infrastructure/network/rpcclient/grpcclient/grpcclient.h"
#include "infrastructure/network/rpcclient/rpcclient.h"
#include "infrastructure/network/rpcclient/rpcstub/rpcstub.h"
#include "messages.grpc.pb.h"
#include "messages.pb.h"
#include "version/version.h"

namespace {

namespace rpcclient = infrastructure::network::rpcclient;
using Envelope = ::protowire::OxapadMessage;

// One timed turn makes 200 round trips on a stream that is already open, so connecting is left out
// of the figures. Fifteen iterations report 15 x 200 = 3000 items.
constexpr int kRoundTrips = 200;

// A raw client stream of envelopes, as the generated stub gives it.
struct rawStream {
  explicit rawStream(const std::string& address) {
    grpc::ChannelArguments args;
    // Keeps this channel off the process-wide subchannel pool, so the raw stream and the client
    // under test do not end up on one connection.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
    // Applies to the call opened below and has no effect on it if set later.
    ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    stub = ::protowire::RPC::NewStub(channel);
    rw = stub->MessageStream(&ctx);
  }
  // Ends the stream in two steps: the cancel makes the call finish on this side, then Finish
  // collects its status, which is dropped because a cancelled call is expected here.
  ~rawStream() {
    ctx.TryCancel();
    (void)rw->Finish();
  }
  bool RoundTrip(const Envelope& request, Envelope& answer) {
    // Strictly one write, then one read; an extra message from the server would be taken for the
    // answer to the next request.
    return rw->Write(request) && rw->Read(&answer);
  }

  std::shared_ptr<grpc::Channel> channel;
  // The context serves a single call and must outlive it, which is why it stands before the
  // stream: the stream is destroyed first.
  grpc::ClientContext ctx;
  std::unique_ptr<::protowire::RPC::Stub> stub;
  std::unique_ptr<grpc::ClientReaderWriter<Envelope, Envelope>> rw;
};

void BM_RPCClientGetInfoRoundTrip(benchmark::State& state) {
  auto stub =
      rpcclient::rpcstub::StubServer::Start(rpcclient::rpcstub::NodeLike(version::Version()));
  if (!stub) return state.SkipWithError(stub.error().Message().c_str());
  auto client = rpcclient::RPCClient::NewRPCClient((*stub)->Address());
  if (!client) return state.SkipWithError(client.error().Message().c_str());
  // A second connection to the same stub, so both sides are answered by one server and differ only
  // in the client code.
  rawStream raw((*stub)->Address());
  Envelope request;
  // Selects the GetInfo request in the envelope, though it has nothing to set. The envelope is
  // built once and sent unchanged each time.
  request.mutable_getinforequest();
  benchutil::RunInTurns(
      state,
      [&] {
        return benchutil::SecondsOf([&] {
          for (int i = 0; i < kRoundTrips; i++) {
            // The typed call returns a result that may hold an error; a failure marks the whole
            // benchmark as skipped and no figure is reported for it.
            auto info = (*client)->GetInfo();
            if (!info) state.SkipWithError(info.error().Message().c_str());
            benchmark::DoNotOptimize(info);
          }
        });
      },
      [&] {
        return benchutil::SecondsOf([&] {
          for (int i = 0; i < kRoundTrips; i++) {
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
BENCHMARK(BM_RPCClientGetInfoRoundTrip)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15);

void BM_PostJSONRoundTrip(benchmark::State& state) {
  auto stub =
      rpcclient::rpcstub::StubServer::Start(rpcclient::rpcstub::NodeLike(version::Version()));
  if (!stub) return state.SkipWithError(stub.error().Message().c_str());
  // Connects the lower-level client directly, since PostJSON takes and returns text and needs none
  // of the typed messages.
  auto client = rpcclient::grpcclient::GRPCClient::Connect((*stub)->Address());
  if (!client) return state.SkipWithError(client.error().Message().c_str());
  rawStream raw((*stub)->Address());
  // The JSON form of the envelope that the GetInfo benchmark builds with its mutable accessor: the
  // request is present and empty. Both sides start from this text.
  const std::string requestJSON = R"({"getInfoRequest":{}})";
  google::protobuf::util::JsonPrintOptions options;
  // Prints fields that hold their default value as well; protobuf leaves zeros, false and empty
  // strings out of the JSON otherwise, which would make the text shorter.
  options.always_print_primitive_fields = true;
  benchutil::RunInTurns(
      state,
      [&] {
        return benchutil::SecondsOf([&] {
          for (int i = 0; i < kRoundTrips; i++) {
            auto answer = (*client)->PostJSON(requestJSON);
            if (!answer) state.SkipWithError(answer.error().Message().c_str());
            benchmark::DoNotOptimize(answer);
          }
        });
      },
      [&] {
        return benchutil::SecondsOf([&] {
          for (int i = 0; i < kRoundTrips; i++) {
            // Declared inside the loop because parsing the request and printing the answer are
            // part of the work compared, not setup.
            Envelope request;
            Envelope answer;
            std::string text;
            // The steps run from left to right and stop at the first failure, so nothing is sent
            // unless the text parsed and nothing is printed unless an answer came.
            if (!google::protobuf::util::JsonStringToMessage(requestJSON, &request).ok() ||
                !raw.RoundTrip(request, answer) ||
                !google::protobuf::util::MessageToJsonString(answer, &text, options).ok()) {
              state.SkipWithError("the raw JSON post failed");
            }
            benchmark::DoNotOptimize(text);
          }
        });
      },
      benchmark::kMicrosecond);
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
}
BENCHMARK(BM_PostJSONRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace
