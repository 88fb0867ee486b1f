// The largest answer the RPC service gives in practice: a GetBlocksResponse
// of 100 blocks of 100 transactions, every block, transaction and output
// with its verbose data. What the node does to send it (FromAppMessage, then
// serialisation) stands beside raw protobuf serialisation and parse of the
// same envelope, and beside what a client does on receipt (parse, then
// ToAppMessage). All four read the same bytes, built once per benchmark.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "infrastructure/network/netadapter/server/grpcserver/protowire/protowire.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/rpc_fixture.h"
#include "messages.pb.h"

namespace {

namespace pw = infrastructure::network::netadapter::server::grpcserver::protowire;
namespace fx = pw::testfixture;

std::shared_ptr<app::appmessage::GetBlocksResponseMessage> getBlocksResponse() {
  auto m = app::appmessage::NewGetBlocksResponseMessage();
  for (std::uint32_t b = 0; b < 100; ++b) {
    m->BlockHashes.push_back(fx::hexOf(b));
    m->Blocks.push_back(fx::rpcBlock(b * 100, 100, true));
  }
  return m;
}

// The envelope the node sends for the response, built by the conversion so
// that the raw figures measure the very bytes it produces.
std::unique_ptr<::protowire::OxapadMessage> sentEnvelope(benchmark::State& state) {
  auto envelope = pw::FromAppMessage(*getBlocksResponse());
  if (!envelope) {
    state.SkipWithError(envelope.error().Message().c_str());
    return nullptr;
  }
  return std::move(*envelope);
}

void BM_RPCGetBlocksResponseFromAppMessageAndSerialise(benchmark::State& state) {
  const auto message = getBlocksResponse();
  std::string bytes;
  for (auto _ : state) {
    auto envelope = pw::FromAppMessage(*message);
    if (!envelope) {
      state.SkipWithError(envelope.error().Message().c_str());
      break;
    }
    bytes.clear();
    if (!(*envelope)->SerializeToString(&bytes)) {
      state.SkipWithError("serialise failed");
      break;
    }
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_RPCGetBlocksResponseFromAppMessageAndSerialise)->Unit(benchmark::kMillisecond);

void BM_RPCGetBlocksResponseRawSerialise(benchmark::State& state) {
  const auto envelope = sentEnvelope(state);
  if (envelope == nullptr) return;
  std::string bytes;
  for (auto _ : state) {
    bytes.clear();
    if (!envelope->SerializeToString(&bytes)) {
      state.SkipWithError("serialise failed");
      break;
    }
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_RPCGetBlocksResponseRawSerialise)->Unit(benchmark::kMillisecond);

void BM_RPCGetBlocksResponseRawParse(benchmark::State& state) {
  const auto envelope = sentEnvelope(state);
  if (envelope == nullptr) return;
  const std::string bytes = envelope->SerializeAsString();
  for (auto _ : state) {
    ::protowire::OxapadMessage decoded;
    if (!decoded.ParseFromString(bytes)) {
      state.SkipWithError("parse failed");
      break;
    }
    benchmark::DoNotOptimize(decoded.payload_case());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_RPCGetBlocksResponseRawParse)->Unit(benchmark::kMillisecond);

void BM_RPCGetBlocksResponseParseAndToAppMessage(benchmark::State& state) {
  const auto envelope = sentEnvelope(state);
  if (envelope == nullptr) return;
  const std::string bytes = envelope->SerializeAsString();
  for (auto _ : state) {
    ::protowire::OxapadMessage decoded;
    if (!decoded.ParseFromString(bytes)) {
      state.SkipWithError("parse failed");
      break;
    }
    auto message = pw::ToAppMessage(&decoded);
    if (!message) {
      state.SkipWithError(message.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(message->get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_RPCGetBlocksResponseParseAndToAppMessage)->Unit(benchmark::kMillisecond);

}  // namespace
