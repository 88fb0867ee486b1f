/*
 * Gives protocol tests an in-memory log, real nodes on loopback and a peer driven step by step.
 * Log lines pass through one writer into a store that the query functions copy out, and the same
 * writer can be made to block. A Node wires domain, adapter, address book, connection manager and
 * protocol manager together and starts the adapter once they are in place. A ScriptedPeer has a
 * reader thread that feeds a channel, from which the test's thread takes messages, setting aside
 * the ones it did not ask for.
 */
#include "app/protocol/testsupport/testsupport.h"

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "domain/dagconfig/params.h"
#include "domain/domain_test_support.h"
#include "infrastructure/logger/backend.h"
#include "infrastructure/network/addressmanager/test_support.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/protowire.h"
#include "messages.grpc.pb.h"
#include "messages.pb.h"
#include "util/channel/channel.h"
#include "util/mstime/clock.h"
#include "util/testutil/process.h"

namespace app::protocol::testsupport {

namespace {

namespace wire = infrastructure::network::netadapter::server::grpcserver::protowire;

// Never destroyed: the log writer task still writes while the test
// program's static objects are torn down at exit.
std::mutex& logMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
// Read and written only under logMutex. Nothing here removes a line, so a search also finds what
// earlier tests of the same process logged.
std::vector<std::string>& logStore() {
  static auto* lines = new std::vector<std::string>;
  return *lines;
}

// The line HoldLog writes, on which the writer then waits.
constexpr std::string_view kHoldLine = "the test holds the log here";

// A two-way signal between the test and the log writer: held is the test's wish that the writer
// stop, stuck is the writer's answer that it has. Both sides wait on the same cv, each with its
// own condition, and change the flags under mu.
struct logHold {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  bool stuck = false;
};
logHold& hold() {
  static auto* h = new logHold;
  return *h;
}

class lockedWriter final : public infrastructure::logger::WriteCloser {
 public:
  util::errors::Result<std::size_t> Write(std::string_view bytes) override {
    {
      // Scoped so that logMutex is free again before the wait below: LogLines and CountLogLines
      // keep working while the log is held.
      std::lock_guard<std::mutex> lock(logMutex());
      logStore().emplace_back(bytes);
    }
    if (bytes.find(kHoldLine) != std::string_view::npos) {
      auto& h = hold();
      std::unique_lock<std::mutex> lock(h.mu);
      h.stuck = true;
      h.cv.notify_all();
      h.cv.wait(lock, [&h] { return !h.held; });
      h.stuck = false;
    }
    return bytes.size();
  }
  util::errors::Result<void> Close() override { return util::errors::Ok(); }
};

}  // namespace

void StartLogCapture() {
  // A function-local static is initialized once even under concurrent calls, so the writer is
  // added a single time however many nodes a test makes.
  static const bool started = [] {
    auto& backend = infrastructure::logger::BackendLog();
    (void)backend.AddLogWriter(std::make_unique<lockedWriter>(),
                               infrastructure::logger::LevelTrace);
    (void)backend.Run();
    common::Log().SetLevel(infrastructure::logger::LevelDebug);
    return true;
  }();
  (void)started;
}

std::vector<std::string> LogLines() {
  std::lock_guard<std::mutex> lock(logMutex());
  return logStore();
}

std::size_t CountLogLines(const std::string& text) {
  std::size_t n = 0;
  for (const auto& line : LogLines()) {
    if (line.find(text) != std::string::npos) ++n;
  }
  return n;
}

// Needs StartLogCapture to have run: only lockedWriter sets stuck, and without it the wait at the
// end would not return.
void HoldLog() {
  auto& h = hold();
  {
    std::lock_guard<std::mutex> lock(h.mu);
    // Set before the line is logged: a writer that met the line with held still false would pass
    // it without stopping.
    h.held = true;
  }
  common::Log().Warnf("%s", std::string(kHoldLine));
  std::unique_lock<std::mutex> lock(h.mu);
  // Waits for stuck and not just for the log call to return, because another task writes the line
  // and may not have reached it yet.
  h.cv.wait(lock, [&h] { return h.stuck; });
}

void ReleaseLog() {
  auto& h = hold();
  std::lock_guard<std::mutex> lock(h.mu);
  h.held = false;
  h.cv.notify_all();
}

bool WaitForLogLine(const std::string& text, std::chrono::milliseconds limit) {
  return Eventually([&] { return CountLogLines(text) > 0; }, limit);
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the deadline, so that a limit of 0 still tests the predicate once and a
  // condition met during the final sleep is not missed.
  return pred();
}

common::Timing FastTiming() {
  common::Timing t;
  t.FlowWait = std::chrono::milliseconds(800);
  t.ShortFlowWait = std::chrono::milliseconds(300);
  t.ProofWait = std::chrono::milliseconds(1500);
  t.PingPeriod = std::chrono::milliseconds(200);
  t.PongWait = std::chrono::milliseconds(800);
  return t;
}

std::shared_ptr<netadapter::NetConnection> FakeNetConnection(bool outbound) {
  return netadapter::newNetConnection(
      std::make_shared<fakeConnection>(outbound),
      [](std::shared_ptr<netadapter::router::Router>, std::shared_ptr<netadapter::NetConnection>) {
      },
      "fake");
}

bool FillOutgoingRoute(const std::shared_ptr<peer::Peer>& p, std::chrono::milliseconds limit) {
  // Large enough that the transport's buffers fill after a few dozen, so
  // that the send task soon waits on the stalled peer and takes no more.
  std::vector<am::NetAddress> addresses;
  for (int i = 0; i < static_cast<int>(am::MaxAddressesPerMsg); i++) {
    addresses.push_back(am::NewNetAddressIPPort(
        {10, 1, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}, 16111));
  }
  const am::MessagePtr bulky = am::NewMsgAddresses(std::move(addresses));
  const auto& route = p->Connection()->Router()->OutgoingRoute();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool full = false;
  std::chrono::steady_clock::time_point fullSince{};
  while (std::chrono::steady_clock::now() < deadline) {
    auto queued = route->Enqueue(bulky);
    if (queued) {
      // An accepted message shows that the route had room, so the full period starts over. Refused
      // at 0 ms, accepted at 50 ms and refused again at 60 ms, the route counts as full from 60
      // ms, and the call returns true at 360 ms at the earliest.
      full = false;
      continue;
    }
    if (!queued.error().Is(netadapter::router::ErrRouteCapacityReached())) return false;
    const auto now = std::chrono::steady_clock::now();
    if (!full) {
      full = true;
      fullSince = now;
    }
    if (now - fullSince >= std::chrono::milliseconds(300)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// ---- Node ----

struct Node::impl {
  // Members are destroyed in reverse order: the protocol manager goes first, then the connection
  // manager, book and adapter it was built on, and after them the domain, the config and the
  // parameters the config points at.
  std::string address;
  // What cfg's active network points at.
  std::unique_ptr<domain::dagconfig::Params> params;
  infrastructure::config::Config cfg;
  domain::testsupport::node domainNode;
  std::unique_ptr<netadapter::NetAdapter> adapter;
  std::shared_ptr<infrastructure::network::addressmanager::AddressManager> book;
  std::shared_ptr<infrastructure::network::connmanager::ConnectionManager> connections;
  std::unique_ptr<Manager> manager;
  bool stopped = false;
};

Node::Node(NodeOptions options) : impl_(std::make_unique<impl>()) {
  StartLogCapture();
  auto& m = *impl_;
  m.cfg.Flags = std::make_shared<infrastructure::config::Flags>();
  auto& flags = *m.cfg.Flags;
  // The node and its consensus on one network, so that the genesis the
  // flows compare with is the one the consensus holds.
  m.params = std::make_unique<domain::dagconfig::Params>(
      options.Params ? *options.Params : domain::testsupport::testConfig().Params);
  flags.NetworkFlags.ActiveNetParams = m.params.get();
  flags.RPCMaxClients = 0;
  flags.EnableBanning = options.EnableBanning;
  flags.UserAgentComments = options.UserAgentComments;
  flags.MaxInboundPeers = options.MaxInboundPeers;
  flags.TargetOutboundPeers = 0;
  flags.DisableDNSSeed = true;
  if (options.Listen) {
    m.address = "127.0.0.1:" + std::to_string(util::testutil::FreeLoopbackPort());
    flags.Listeners = {m.address};
  } else {
    flags.DisableListen = true;
  }
  auto consensusConfig = domain::testsupport::testConfig();
  consensusConfig.Params = *m.params;
  auto started = m.domainNode.start(domain::testsupport::testOptions(), consensusConfig);
  QEL_CHECK(started.has_value(), "cannot start the test domain");
  auto transportConfig = m.cfg;
  if (options.TransportMaxInboundPeers != 0) {
    // Flags is a shared_ptr, so a copied config still points at the same flags. Fresh ones keep
    // this limit out of m.cfg: with MaxInboundPeers 117 and TransportMaxInboundPeers 3, the
    // adapter is given 3 and the other components 117.
    transportConfig.Flags = std::make_shared<infrastructure::config::Flags>(flags);
    transportConfig.Flags->MaxInboundPeers = options.TransportMaxInboundPeers;
  }
  auto adapter = netadapter::NewNetAdapter(transportConfig);
  QEL_CHECK(adapter.has_value(), "cannot make the net adapter");
  m.adapter = std::move(*adapter);
  namespace ams = infrastructure::network::addressmanager;
  auto bookConfig = ams::testsupport::quietConfig(true);
  bookConfig.Listeners = flags.Listeners;
  auto book = ams::New(
      bookConfig, m.domainNode.db,
      ams::testsupport::quietEnvironment(
          std::make_shared<util::mstime::ManualClock>(util::mstime::Now().UnixMilliseconds())));
  QEL_CHECK(book.has_value(), "cannot make the address book");
  m.book = std::move(*book);
  m.connections = infrastructure::network::connmanager::New(
      m.cfg, infrastructure::network::connmanager::NewP2PNetwork(*m.adapter), m.book);
  auto manager =
      NewManager(m.cfg, m.domainNode.d.get(), *m.adapter, m.book, m.connections, options.Timing);
  QEL_CHECK(manager.has_value(), "cannot make the protocol manager");
  m.manager = std::move(*manager);
  m.adapter->SetRPCRouterInitializer([](std::shared_ptr<netadapter::router::Router>,
                                        std::shared_ptr<netadapter::NetConnection>) {});
  // Started last, because peers can connect from here on and the protocol manager must already
  // exist.
  auto running = m.adapter->Start();
  QEL_CHECK(running.has_value(), "cannot start the net adapter");
}

Node::~Node() {
  // The connection manager stops first, as it works through the adapter; the protocol manager is
  // closed only after the adapter was told to stop.
  impl_->connections->Stop();
  (void)impl_->adapter->Stop();
  impl_->manager->Close();
}

const std::string& Node::Address() const { return impl_->address; }
infrastructure::config::Config& Node::Config() { return impl_->cfg; }
Manager& Node::ProtocolManager() { return *impl_->manager; }
domain::Domain& Node::Domain() { return *impl_->domainNode.d; }
netadapter::NetAdapter& Node::Adapter() { return *impl_->adapter; }
infrastructure::network::addressmanager::AddressManager& Node::Book() { return *impl_->book; }
infrastructure::network::connmanager::ConnectionManager& Node::Connections() {
  return *impl_->connections;
}
util::errors::Result<void> Node::Connect(const std::string& address) {
  return impl_->adapter->P2PConnect(address);
}

// ---- ScriptedPeer ----

struct ScriptedPeer::impl {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<::protowire::P2P::Stub> stub;
  // Declared before stream, because a gRPC client context must outlive the call made with it.
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReaderWriter<::protowire::OxapadMessage, ::protowire::OxapadMessage>>
      stream;
  // gRPC allows one write at a time on a stream, and both the test and the reader's automatic
  // replies write.
  std::mutex writeMu;
  util::channel::Channel<am::MessagePtr> received{1 << 20};
  // Guards seen, which the reader thread fills. The stash has no lock, since only the calls that
  // take messages touch it.
  std::mutex seenMu;
  std::vector<am::MessageCommand> seen;
  // Received and not yet expected, in order.
  std::deque<am::MessagePtr> stash;
  std::mutex pauseMu;
  std::condition_variable pauseCv;
  bool paused = false;
  bool ending = false;
  std::thread reader;
};

ScriptedPeer::ScriptedPeer(const std::string& address, bool answers)
    : impl_(std::make_unique<impl>()) {
  auto& m = *impl_;
  // A connection of its own, as a separate peer has: no subchannel shared
  // with the other peers of the test.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  m.channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
  m.stub = ::protowire::P2P::NewStub(m.channel);
  // Limits the whole stream, not one message: 60 seconds after construction the call expires, and
  // reads and writes fail from then on.
  m.ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  m.stream = m.stub->MessageStream(&m.ctx);
  m.reader = std::thread([&m, answers] {
    ::protowire::OxapadMessage envelope;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(m.pauseMu);
        m.pauseCv.wait(lock, [&m] { return !m.paused || m.ending; });
        if (m.ending) break;
      }
      if (!m.stream->Read(&envelope)) break;
      auto message = wire::ToAppMessage(&envelope);
      // An envelope that does not convert leaves no trace: neither Received nor Expect nor Next
      // will show it.
      if (!message) continue;
      {
        // Recorded before the message is queued, so a command that Expect or Next has returned is
        // already in Received.
        std::lock_guard<std::mutex> lock(m.seenMu);
        m.seen.push_back((*message)->Command());
      }
      if (answers) {
        // As a live peer would: pongs and an empty address list.
        std::unique_ptr<::protowire::OxapadMessage> reply;
        if ((*message)->Command() == am::CmdPing) {
          reply = std::move(*wire::FromAppMessage(
              *am::NewMsgPong(static_cast<const am::MsgPing&>(**message).Nonce)));
        } else if ((*message)->Command() == am::CmdRequestAddresses) {
          reply = std::move(*wire::FromAppMessage(*am::NewMsgAddresses({})));
        }
        if (reply) {
          std::lock_guard<std::mutex> lock(m.writeMu);
          (void)m.stream->Write(*reply);
        }
      }
      (void)m.received.TrySend(*message);
      envelope.Clear();
    }
    // Closed only after the reader's last message, which is what lets WaitClosed take a closed,
    // empty channel as the end.
    m.received.Close();
  });
}

ScriptedPeer::~ScriptedPeer() {
  {
    std::lock_guard<std::mutex> lock(impl_->pauseMu);
    impl_->ending = true;
  }
  impl_->pauseCv.notify_all();
  // Makes a blocked Read return; without it the join would wait for the node or the deadline.
  // Finish comes after the join, when no read is running any more.
  impl_->ctx.TryCancel();
  impl_->reader.join();
  (void)impl_->stream->Finish();
}

bool ScriptedPeer::SendRaw(const ::protowire::OxapadMessage& envelope) {
  std::lock_guard<std::mutex> lock(impl_->writeMu);
  return impl_->stream->Write(envelope);
}

bool ScriptedPeer::Send(const am::Message& message) {
  auto envelope = wire::FromAppMessage(message);
  QEL_CHECK(envelope.has_value(), "a test message without an envelope");
  return SendRaw(**envelope);
}

// Looks through the stash first, then through new arrivals, appending the others to the stash so
// that their order is kept. If the node sent Ping, Version, VerAck, Expect(CmdVersion) returns the
// Version and leaves Ping in the stash and VerAck in the channel. Call Expect and Next from one
// thread, as the stash is not locked.
am::MessagePtr ScriptedPeer::Expect(am::MessageCommand command, std::chrono::milliseconds limit) {
  auto& stash = impl_->stash;
  for (auto it = stash.begin(); it != stash.end(); ++it) {
    if ((*it)->Command() == command) {
      auto found = *it;
      stash.erase(it);
      return found;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // The deadline covers the whole search, so a run of other messages does not extend it.
    if (now >= deadline) return nullptr;
    auto next = impl_->received.ReceiveFor(deadline - now);
    if (!next) return nullptr;
    if ((*next)->Command() == command) return *next;
    stash.push_back(*next);
  }
}

am::MessagePtr ScriptedPeer::Next(std::chrono::milliseconds limit) {
  auto& stash = impl_->stash;
  // The stash holds older messages than the channel, so it is emptied first.
  if (!stash.empty()) {
    auto found = stash.front();
    stash.pop_front();
    return found;
  }
  auto next = impl_->received.ReceiveFor(limit);
  return next ? *next : nullptr;
}

std::vector<am::MessageCommand> ScriptedPeer::Received() {
  std::lock_guard<std::mutex> lock(impl_->seenMu);
  return impl_->seen;
}

void ScriptedPeer::StopReading() {
  std::lock_guard<std::mutex> lock(impl_->pauseMu);
  impl_->paused = true;
}

void ScriptedPeer::ResumeReading() {
  {
    std::lock_guard<std::mutex> lock(impl_->pauseMu);
    impl_->paused = false;
  }
  impl_->pauseCv.notify_all();
}

// Closed alone is not enough: messages that came before the end may still be queued. The stash is
// neither checked nor emptied.
bool ScriptedPeer::WaitClosed(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (impl_->received.IsClosed() && impl_->received.Len() == 0) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Drops what is still queued: a test that waits for the end no longer
    // reads messages.
    (void)impl_->received.ReceiveFor(std::min<std::chrono::steady_clock::duration>(
        deadline - now, std::chrono::milliseconds(20)));
  }
}

std::shared_ptr<am::MsgVersion> ScriptedPeer::VersionFor(Node& node) {
  auto id = netadapter::id::GenerateID();
  QEL_CHECK(id.has_value(), "no peer ID");
  auto version =
      am::NewMsgVersion(std::nullopt, *id, node.Config().NetParams().Name, std::nullopt, 5);
  version->Services = am::DefaultServices;
  return version;
}

// Gives up at the first step that fails. Each Expect has its own default limit of 10 seconds, so a
// node that is slow at every answer can take almost 30. Other messages that arrive in between stay
// in the stash for later calls.
bool ScriptedPeer::Handshake(const std::shared_ptr<am::MsgVersion>& version) {
  if (!Send(*version)) return false;
  if (!Expect(am::CmdVersion)) return false;
  if (!Send(*am::NewMsgVerAck())) return false;
  if (!Expect(am::CmdVerAck)) return false;
  if (!Expect(am::CmdReady)) return false;
  return Send(*am::NewMsgReady());
}

}  // namespace app::protocol::testsupport
