// The protocol layer against the transport it stands on, in turns.
//
// A connection to Ready: one in-process node dials another on loopback and
// both run the version exchange and Ready (ban check, two handshake tasks,
// twenty flow routes and tasks per side), beside a raw gRPC stream opened
// on a fresh TCP connection that carries the same six envelopes in the
// same order to a server answering them by hand.
//
// A broadcast of one block inventory to 100 ready peers through the flow
// context (a snapshot of the ready peers under their lock) beside the net
// adapter's P2PBroadcast of it to the same connections.

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/appmessage/p2p_messages.h"
#include "app/protocol/flows/handshake/handshake.h"
#include "app/protocol/peer/peer.h"
#include "app/protocol/testsupport/testsupport.h"
#include "bench/in_turns.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/protowire.h"
#include "messages.grpc.pb.h"
#include "messages.pb.h"

namespace {

namespace am = app::appmessage;
namespace testsupport = app::protocol::testsupport;
namespace netadapter = infrastructure::network::netadapter;
namespace wire = netadapter::server::grpcserver::protowire;
using Envelope = ::protowire::OxapadMessage;

constexpr auto kWaitLimit = std::chrono::seconds(20);

Envelope envelopeOf(const am::Message& m) { return *std::move(wire::FromAppMessage(m)).value(); }

// The first peer of `node` past its Ready exchange (its handshake routes
// are gone), or none.
bool pastReady(testsupport::Node& node) {
  for (const auto& p : node.ProtocolManager().Peers()) {
    if (p->Connection()->Router()->CountIncomingRoutes().Commands <= 39) return true;
  }
  return false;
}

bool spinUntil(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// The handshake answered by hand: a Version is answered with a Version and
// a VerAck, the VerAck with a Ready; the peer's Ready ends it.
class rawHandshakeService final : public ::protowire::P2P::Service {
 public:
  explicit rawHandshakeService(const am::Message& version)
      : version_(envelopeOf(version)),
        verAck_(envelopeOf(*am::NewMsgVerAck())),
        ready_(envelopeOf(*am::NewMsgReady())) {}

  grpc::Status MessageStream(grpc::ServerContext*,
                             grpc::ServerReaderWriter<Envelope, Envelope>* stream) override {
    Envelope in;
    while (stream->Read(&in)) {
      if (in.has_version()) {
        if (!stream->Write(version_) || !stream->Write(verAck_)) break;
      } else if (in.has_verack()) {
        if (!stream->Write(ready_)) break;
      } else if (in.has_ready()) {
        std::lock_guard<std::mutex> lock(mu_);
        ++readies_;
        cv_.notify_all();
      }
    }
    return grpc::Status::OK;
  }

  // Waits for the `n`th Ready.
  bool WaitReadies(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kWaitLimit, [&] { return readies_ >= n; });
  }

 private:
  const Envelope version_;
  const Envelope verAck_;
  const Envelope ready_;
  std::mutex mu_;
  std::condition_variable cv_;
  int readies_ = 0;
};

void BM_ConnectionToReady(benchmark::State& state) {
  testsupport::NodeOptions options;
  // A closed connection's last flow ends at the next ping tick: short, so
  // the peers are gone before the next measurement.
  options.Timing.PingPeriod = std::chrono::milliseconds(20);
  testsupport::Node listener(options);
  testsupport::Node dialer(options);

  // The Version the listener itself sends, so both sides carry the same
  // bytes.
  const app::protocol::peer::Peer stranger(testsupport::FakeNetConnection());
  auto version =
      app::protocol::flows::handshake::BuildVersion(listener.ProtocolManager().Context(), stranger);
  rawHandshakeService service(*version);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  if (!server) return state.SkipWithError("no raw server");
  const std::string rawAddress = "127.0.0.1:" + std::to_string(port);
  const Envelope versionEnvelope = envelopeOf(*version);
  const Envelope verAckEnvelope = envelopeOf(*am::NewMsgVerAck());
  const Envelope readyEnvelope = envelopeOf(*am::NewMsgReady());
  int rawReadies = 0;

  benchutil::RunInTurns(
      state,
      [&] {
        const double seconds = benchutil::SecondsOf([&] {
          if (!dialer.Connect(listener.Address())) state.SkipWithError("cannot dial");
          if (!spinUntil([&] { return pastReady(listener) && pastReady(dialer); })) {
            state.SkipWithError("the nodes never became ready");
          }
        });
        for (const auto& p : dialer.ProtocolManager().Peers()) p->Connection()->Disconnect();
        if (!spinUntil([&] {
              return listener.ProtocolManager().Peers().empty() &&
                     dialer.ProtocolManager().Peers().empty() &&
                     listener.Adapter().P2PConnectionCount() == 0 &&
                     dialer.Adapter().P2PConnectionCount() == 0;
            })) {
          state.SkipWithError("the peers never left");
        }
        return seconds;
      },
      [&] {
        // A TCP connection of its own, as a new peer has.
        grpc::ChannelArguments args;
        args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        std::shared_ptr<grpc::Channel> channel;
        std::unique_ptr<::protowire::P2P::Stub> stub;
        grpc::ClientContext ctx;
        std::unique_ptr<grpc::ClientReaderWriter<Envelope, Envelope>> stream;
        const double seconds = benchutil::SecondsOf([&] {
          channel = grpc::CreateCustomChannel(rawAddress, grpc::InsecureChannelCredentials(), args);
          stub = ::protowire::P2P::NewStub(channel);
          stream = stub->MessageStream(&ctx);
          Envelope in;
          bool ok = stream->Write(versionEnvelope) && stream->Read(&in) && stream->Read(&in) &&
                    stream->Write(verAckEnvelope) && stream->Read(&in) &&
                    stream->Write(readyEnvelope) && service.WaitReadies(++rawReadies);
          if (!ok) state.SkipWithError("the raw handshake failed");
        });
        ctx.TryCancel();
        (void)stream->Finish();
        return seconds;
      },
      benchmark::kMicrosecond);
  server->Shutdown(std::chrono::system_clock::now());
}
BENCHMARK(BM_ConnectionToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

constexpr int kPeers = 100;
constexpr int kBroadcasts = 1000;

void BM_BroadcastToHundredPeers(benchmark::State& state) {
  testsupport::NodeOptions options;
  options.Listen = false;
  testsupport::Node node(options);
  auto& context = node.ProtocolManager().Context();
  // Ready peers over connections without a transport: only the protocol's
  // and the adapter's own work is measured, no send task competes.
  std::vector<std::shared_ptr<netadapter::NetConnection>> connections;
  for (int i = 0; i < kPeers; i++) {
    auto p = std::make_shared<app::protocol::peer::Peer>(testsupport::FakeNetConnection());
    std::array<std::uint8_t, netadapter::id::IDLength> id{};
    id[0] = static_cast<std::uint8_t>(i);
    id[1] = 0xbe;
    p->Connection()->SetID(netadapter::id::ID(id));
    if (!context.AddToPeers(p)) return state.SkipWithError("cannot add a peer");
    connections.push_back(p->Connection());
  }
  const am::MessagePtr inv = am::NewMsgInvBlock(app::protocol::peer::externalapi::DomainHash());
  auto drain = [&] {
    for (const auto& c : connections) {
      const auto& route = c->Router()->OutgoingRoute();
      while (route->DequeueWithTimeout(std::chrono::milliseconds(0))) {
      }
    }
  };
  benchutil::RunInTurns(
      state,
      [&] {
        const double seconds = benchutil::SecondsOf([&] {
          for (int i = 0; i < kBroadcasts; i++) {
            if (!context.Broadcast(inv)) state.SkipWithError("the broadcast failed");
          }
        });
        drain();
        return seconds;
      },
      [&] {
        const double seconds = benchutil::SecondsOf([&] {
          for (int i = 0; i < kBroadcasts; i++) {
            if (!node.Adapter().P2PBroadcast(connections, inv)) {
              state.SkipWithError("the broadcast failed");
            }
          }
        });
        drain();
        return seconds;
      },
      benchmark::kMicrosecond);
  for (const auto& c : connections) c->Disconnect();
  state.SetItemsProcessed(state.iterations() * kBroadcasts);
}
BENCHMARK(BM_BroadcastToHundredPeers)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace
