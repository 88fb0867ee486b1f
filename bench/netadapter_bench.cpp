// The transport against a raw gRPC stream of the same envelopes on the same
// service, in the same run: a small round trip, one-way throughput of 1 MiB
// block messages, and one 64 MiB block under gzip. The raw side skips only
// the node's own work (conversion, routes, loops), so the gap is its cost.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "app/appmessage/p2p_messages.h"
#include "infrastructure/config/config.h"
#include "infrastructure/network/netadapter/netadapter.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/p2p_fixture.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/protowire.h"
#include "messages.grpc.pb.h"
#include "messages.pb.h"
#include "util/testutil/process.h"

namespace {

namespace appmessage = app::appmessage;
namespace netadapter = infrastructure::network::netadapter;
namespace router = netadapter::router;
namespace wire = netadapter::server::grpcserver::protowire;
using Envelope = ::protowire::OxapadMessage;

std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

// A relayed block of about `bytes`, carried in one transaction's payload.
appmessage::MessagePtr blockOf(size_t bytes) {
  // The fixture block must hold at least one transaction, since only the payload of its first one
  // is replaced.
  auto b = std::make_shared<appmessage::MsgBlock>(wire::testfixture::block(1, 1));
  // One repeated byte compresses extremely well, so under gzip few bytes cross the loopback and
  // the time goes mostly to processing the message, not to sending it.
  b->Transactions[0].Payload = std::vector<std::uint8_t>(bytes, 0x5a);
  return b;
}

Envelope envelopeOf(const appmessage::Message& m) {
  return *std::move(wire::FromAppMessage(m)).value();
}

// Two net adapters on loopback. The listener's flow answers each Ping with a
// Pong and, after every `ackEvery` blocks, one Pong.
struct adapterPair {
  // Both initializers are set before Start and P2PConnect, so the connection's routes and flow are
  // in place from its beginning. The benchmarks use out and replies as soon as the constructor
  // returns, so the dialer's initializer must have run by then.
  explicit adapterPair(int ackEvery) {
    const int port = util::testutil::FreeLoopbackPort();
    listener = make({loopback(port)});
    dialer = make({});
    listener->SetP2PRouterInitializer([this, ackEvery](std::shared_ptr<router::Router> r,
                                                       std::shared_ptr<netadapter::NetConnection>) {
      auto in = std::move(r->AddIncomingRoute("bench", {appmessage::CmdPing, appmessage::CmdBlock}))
                    .value();
      // The thread holds its own shared pointers to the route and the router, so both stay alive
      // until the loop ends, whatever the adapter does with the connection.
      flows.emplace_back([in, r, ackEvery] {
        int blocks = 0;
        for (;;) {
          auto m = in->Dequeue();
          if (!m) return;
          // A Ping short-circuits the test and leaves the block counter alone. With ackEvery 16,
          // blocks 1 to 15 give a non-zero remainder and the 16th gives 0 and a Pong; with 1,
          // every block is answered.
          if ((*m)->Command() == appmessage::CmdPing || ++blocks % ackEvery == 0) {
            if (!r->OutgoingRoute()->Enqueue(appmessage::NewMsgPong(1))) return;
          }
        }
      });
    });
    dialer->SetP2PRouterInitializer(
        [this](std::shared_ptr<router::Router> r, std::shared_ptr<netadapter::NetConnection> c) {
          replies = std::move(r->AddIncomingRoute("bench", {appmessage::CmdPong})).value();
          out = r->OutgoingRoute();
          connection = c;
        });
    auto none = [](std::shared_ptr<router::Router>, std::shared_ptr<netadapter::NetConnection>) {};
    listener->SetRPCRouterInitializer(none);
    dialer->SetRPCRouterInitializer(none);
    (void)listener->Start();
    (void)dialer->Start();
    (void)dialer->P2PConnect(loopback(port));
  }
  // Disconnecting first and waiting until the listener counts no P2P connection means neither
  // adapter is stopped with the benchmark's connection still open.
  ~adapterPair() {
    connection->Disconnect();
    while (listener->P2PConnectionCount() != 0) std::this_thread::yield();
    (void)dialer->Stop();
    (void)listener->Stop();
    // A std::thread destroyed while joinable terminates the process. The join returns once the
    // flow's Dequeue or Enqueue fails and its loop exits.
    for (auto& t : flows) t.join();
  }
  static std::unique_ptr<netadapter::NetAdapter> make(std::vector<std::string> listeners) {
    infrastructure::config::Config cfg;
    cfg.Flags = std::make_shared<infrastructure::config::Flags>();
    cfg.Flags->Listeners = std::move(listeners);
    return std::move(netadapter::NewNetAdapter(cfg)).value();
  }
  std::unique_ptr<netadapter::NetAdapter> listener;
  std::unique_ptr<netadapter::NetAdapter> dialer;
  // Filled by the listener's initializer, one thread per connection, and joined in the destructor.
  std::vector<std::thread> flows;
  std::shared_ptr<router::Route> replies;
  std::shared_ptr<router::Route> out;
  std::shared_ptr<netadapter::NetConnection> connection;
};

// The same service answered by hand: reads envelopes, answers a Ping with
// `pong` and every `ackEvery`-th block with one `pong`.
class rawService final : public ::protowire::P2P::Service {
 public:
  rawService(int ackEvery, Envelope pong) : ackEvery_(ackEvery), pong_(std::move(pong)) {}
  grpc::Status MessageStream(grpc::ServerContext*,
                             grpc::ServerReaderWriter<Envelope, Envelope>* stream) override {
    Envelope in;
    // Local to the call, so each stream counts its blocks from zero.
    int blocks = 0;
    // Read returns false once the client has called WritesDone or the stream has broken, which is
    // how the handler ends.
    while (stream->Read(&in)) {
      if (in.has_ping() || ++blocks % ackEvery_ == 0) {
        if (!stream->Write(pong_)) break;
      }
    }
    return grpc::Status::OK;
  }

 private:
  const int ackEvery_;
  const Envelope pong_;
};

struct rawPair {
  explicit rawPair(int ackEvery) : service(ackEvery, envelopeOf(*appmessage::NewMsgPong(1))) {
    grpc::ServerBuilder b;
    int port = 0;
    // Port 0 lets the system choose a free port. gRPC writes the number into port during
    // BuildAndStart, so the channel's address can only be formed after that call.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    // The limit of 1 GiB is needed because gRPC by default refuses received messages above 4 MiB,
    // and the largest block here is 64 MiB.
    b.SetMaxReceiveMessageSize(1 << 30);
    b.SetMaxSendMessageSize(1 << 30);
    b.RegisterService(&service);
    server = b.BuildAndStart();
    grpc::ChannelArguments a;
    a.SetMaxReceiveMessageSize(1 << 30);
    a.SetMaxSendMessageSize(1 << 30);
    channel = grpc::CreateCustomChannel(loopback(port), grpc::InsecureChannelCredentials(), a);
    stub = ::protowire::P2P::NewStub(channel);
    // Must be set before the stream is opened, because the call takes its settings from the
    // context at that moment. It covers what the client sends.
    ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    stream = stub->MessageStream(&ctx);
  }
  // WritesDone ends the server's read loop, and Finish waits for the resulting status, so Shutdown
  // finds no call of this stream still running.
  ~rawPair() {
    (void)stream->WritesDone();
    (void)stream->Finish();
    server->Shutdown();
  }
  // Members are destroyed in reverse order, so the service outlives the server that uses it and
  // the context outlives its stream. Keep this order.
  rawService service;
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<::protowire::P2P::Stub> stub;
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReaderWriter<Envelope, Envelope>> stream;
};

void BM_RoundTripNetAdapter(benchmark::State& state) {
  adapterPair pair(1);
  const auto ping = appmessage::NewMsgPing(1);
  for (auto _ : state) {
    (void)pair.out->Enqueue(ping);
    benchmark::DoNotOptimize(pair.replies->Dequeue());
  }
}
// The work is spread over other threads, so wall time is measured; the CPU time of the benchmark
// thread would miss most of it.
BENCHMARK(BM_RoundTripNetAdapter)->UseRealTime();

void BM_RoundTripRawGRPC(benchmark::State& state) {
  rawPair pair(1);
  const Envelope ping = envelopeOf(*appmessage::NewMsgPing(1));
  Envelope reply;
  for (auto _ : state) {
    pair.stream->Write(ping);
    pair.stream->Read(&reply);
  }
}
BENCHMARK(BM_RoundTripRawGRPC)->UseRealTime();

// Also passed as ackEvery, so each iteration earns exactly one Pong. Sending fewer blocks than
// ackEvery would leave the final read waiting; sending more would let replies pile up.
constexpr int kBlocksPerIteration = 16;

void BM_BlockThroughputNetAdapter(benchmark::State& state) {
  adapterPair pair(kBlocksPerIteration);
  const auto block = blockOf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    for (int i = 0; i < kBlocksPerIteration; i++) (void)pair.out->Enqueue(block);
    benchmark::DoNotOptimize(pair.replies->Dequeue());
  }
  // Counts payload bytes only: 16 blocks of 1 MiB make 16 MiB per iteration.
  state.SetBytesProcessed(state.iterations() * kBlocksPerIteration * state.range(0));
}
BENCHMARK(BM_BlockThroughputNetAdapter)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BlockThroughputRawGRPC(benchmark::State& state) {
  rawPair pair(kBlocksPerIteration);
  // Converted once, outside the timed loop, so the raw side pays for serialization and transport
  // but not for building the envelope.
  const Envelope block = envelopeOf(*blockOf(static_cast<size_t>(state.range(0))));
  Envelope reply;
  for (auto _ : state) {
    for (int i = 0; i < kBlocksPerIteration; i++) pair.stream->Write(block);
    pair.stream->Read(&reply);
  }
  state.SetBytesProcessed(state.iterations() * kBlocksPerIteration * state.range(0));
}
BENCHMARK(BM_BlockThroughputRawGRPC)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

// One block per iteration, acknowledged: the gzip of 64 MiB dominates.
void BM_HugeBlockGzipNetAdapter(benchmark::State& state) {
  adapterPair pair(1);
  const auto block = blockOf(64u << 20);
  for (auto _ : state) {
    (void)pair.out->Enqueue(block);
    benchmark::DoNotOptimize(pair.replies->Dequeue());
  }
  state.SetBytesProcessed(state.iterations() * (64 << 20));
}
BENCHMARK(BM_HugeBlockGzipNetAdapter)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_HugeBlockGzipRawGRPC(benchmark::State& state) {
  rawPair pair(1);
  const Envelope block = envelopeOf(*blockOf(64u << 20));
  Envelope reply;
  for (auto _ : state) {
    pair.stream->Write(block);
    pair.stream->Read(&reply);
  }
  state.SetBytesProcessed(state.iterations() * (64 << 20));
}
BENCHMARK(BM_HugeBlockGzipRawGRPC)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
