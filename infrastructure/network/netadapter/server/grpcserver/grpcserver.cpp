#include "infrastructure/network/netadapter/server/grpcserver/grpcserver.h"

#include <arpa/inet.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/proto_buffer_writer.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "infrastructure/network/netadapter/server/grpcserver/grpc_connection.h"
#include "infrastructure/network/netadapter/server/grpcserver/log.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/protowire.h"
#include "messages.grpc.pb.h"
#include "messages.pb.h"
#include "util/mstime/duration.h"
#include "util/panics/panics.h"
#include "util/sync/sync.h"

namespace infrastructure::network::netadapter::server::grpcserver {

namespace errors = util::errors;
using Envelope = ::protowire::OxapadMessage;
// The streams carry raw buffers: a received envelope's bytes are checked
// before they are parsed (see decode).
using ServerStream = grpc::ServerReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>;
using ClientStream = grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>;

namespace {

constexpr const char* kP2PMethod = "/protowire.P2P/MessageStream";
constexpr const char* kRPCMethod = "/protowire.RPC/MessageStream";
constexpr auto kStopTimeout = std::chrono::seconds(2);
constexpr auto kDialTimeout = std::chrono::seconds(1);
// Streams a server without an inbound limit still serves at once.
constexpr int kUnlimitedStreams = 1024;
// Threads for the library's pollers and their replacements.
constexpr int kSpareThreads = 16;

errors::Error invalidEnvelope(const errors::Error& cause) {
  return errors::Error::WithDetail(cause.Message(), std::make_shared<InvalidEnvelopeDetail>());
}

// The envelope in a received buffer. Its bytes are checked before the parse
// builds anything from them; both read the buffer's slices in place.
errors::Result<void> decode(grpc::ByteBuffer& buffer, Envelope& out) {
  {
    grpc::ProtoBufferReader reader(&buffer);
    if (!reader.status().ok()) {
      return invalidEnvelope(errors::Error::New("received message cannot be read"));
    }
    if (auto checked = protowire::CheckEnvelopeBytes(&reader); !checked) {
      return invalidEnvelope(checked.error());
    }
  }
  grpc::ProtoBufferReader reader(&buffer);
  if (!reader.status().ok() || !out.ParseFromZeroCopyStream(&reader)) {
    return invalidEnvelope(errors::Error::New("received message cannot be parsed"));
  }
  return errors::Ok();
}

errors::Result<grpc::ByteBuffer> encode(const Envelope& message) {
  grpc::ByteBuffer buffer;
  bool own = false;
  const grpc::Status status =
      grpc::SerializationTraits<Envelope>::Serialize(message, &buffer, &own);
  if (!status.ok())
    return errors::Error::Newf("cannot serialize a message: %s", status.error_message());
  return buffer;
}

// An accepted stream. The handler that owns it returns only after the
// connection's loops have ended, so the pointers outlive every use.
class serverStream final : public grpcStream {
 public:
  serverStream(grpc::ServerContext* ctx, ServerStream* rw) : ctx_(ctx), rw_(rw) {}
  errors::Result<bool> Recv(Envelope& out) override {
    grpc::ByteBuffer buffer;
    if (rw_->Read(&buffer)) {
      QEL_RETURN_IF_ERROR(decode(buffer, out));
      return true;
    }
    if (ctx_->IsCancelled()) return StatusError(kStatusCanceled, "context canceled");
    return false;
  }
  errors::Result<void> Send(const Envelope& message) override {
    QEL_ASSIGN_OR_RETURN(auto buffer, encode(message));
    if (rw_->Write(buffer)) return errors::Ok();
    if (ctx_->IsCancelled()) return StatusError(kStatusCanceled, "context canceled");
    return StatusError(static_cast<int>(grpc::StatusCode::UNAVAILABLE), "transport is closing");
  }
  void Cancel() override { ctx_->TryCancel(); }
  void CloseSend() override {}

 private:
  grpc::ServerContext* const ctx_;
  ServerStream* const rw_;
};

class clientStream;

// The dials of one server that have not yet handed their connection over.
// Shared with the streams, which may outlive the server.
class dialRegistry {
 public:
  // False once the server has stopped: the dial must not go on.
  bool Add(clientStream* dial) QEL_REQUIRES(!mu_);
  void Forget(clientStream* dial) QEL_REQUIRES(!mu_);
  bool Stopped() QEL_REQUIRES(!mu_) {
    util::sync::MutexLock lock(&mu_);
    return stopped_;
  }
  // Refuses every later dial and cancels those in progress, whose stream
  // opening would otherwise wait on the peer as long as it likes.
  void Stop() QEL_REQUIRES(!mu_);

 private:
  // Guards stopped_ and dials_; held while a dial is cancelled, so its
  // stream is not freed meanwhile.
  util::sync::Mutex mu_;
  bool stopped_ QEL_GUARDED_BY(mu_) = false;
  std::set<clientStream*> dials_ QEL_GUARDED_BY(mu_);
};

// A dialled stream, owning its call and channel. Released by the
// connection's last user after both loops: the call is cancelled (so Finish
// cannot wait on the peer) and finished, then the stream, the context and
// the channel are freed in that order.
class clientStream final : public grpcStream {
 public:
  clientStream(std::shared_ptr<grpc::Channel> channel, std::shared_ptr<dialRegistry> dials)
      : channel_(std::move(channel)),
        dials_(std::move(dials)),
        ctx_(std::make_unique<grpc::ClientContext>()) {
    ctx_->set_compression_algorithm(GRPC_COMPRESS_GZIP);
  }
  ~clientStream() override {
    dials_->Forget(this);
    if (rw_) {
      ctx_->TryCancel();
      (void)rw_->Finish();
    }
    rw_.reset();
    ctx_.reset();
    channel_.reset();
  }
  bool Open() {
    const grpc::internal::RpcMethod method(kP2PMethod, grpc::internal::RpcMethod::BIDI_STREAMING,
                                           channel_);
    rw_.reset(grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
        channel_.get(), method, ctx_.get()));
    return rw_ != nullptr;
  }
  std::string Peer() const { return ctx_->peer(); }
  errors::Result<bool> Recv(Envelope& out) override {
    grpc::ByteBuffer buffer;
    if (rw_->Read(&buffer)) {
      QEL_RETURN_IF_ERROR(decode(buffer, out));
      return true;
    }
    if (cancelled_.load()) return StatusError(kStatusCanceled, "context canceled");
    return false;
  }
  errors::Result<void> Send(const Envelope& message) override {
    QEL_ASSIGN_OR_RETURN(auto buffer, encode(message));
    if (rw_->Write(buffer)) return errors::Ok();
    if (cancelled_.load()) return StatusError(kStatusCanceled, "context canceled");
    return StatusError(static_cast<int>(grpc::StatusCode::UNAVAILABLE), "transport is closing");
  }
  // Safe before the stream is open too: the call is then cancelled as it
  // starts.
  void Cancel() override {
    cancelled_.store(true);
    ctx_->TryCancel();
  }
  void CloseSend() override {
    // A second WritesDone on one call would abort the process.
    if (!sendClosed_.exchange(true)) (void)rw_->WritesDone();
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  const std::shared_ptr<dialRegistry> dials_;
  std::unique_ptr<grpc::ClientContext> ctx_;
  std::unique_ptr<ClientStream> rw_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> sendClosed_{false};
};

bool dialRegistry::Add(clientStream* dial) {
  util::sync::MutexLock lock(&mu_);
  if (stopped_) return false;
  dials_.insert(dial);
  return true;
}

void dialRegistry::Forget(clientStream* dial) {
  util::sync::MutexLock lock(&mu_);
  dials_.erase(dial);
}

void dialRegistry::Stop() {
  util::sync::MutexLock lock(&mu_);
  stopped_ = true;
  for (auto* dial : dials_) dial->Cancel();
}

std::string percentDecode(const std::string& in) {
  std::string out;
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] == '%' && i + 2 < in.size()) {
      const std::string hex = in.substr(i + 1, 2);
      char* end = nullptr;
      const long v = std::strtol(hex.c_str(), &end, 16);
      if (end == hex.c_str() + 2) {
        out += static_cast<char>(v);
        i += 2;
        continue;
      }
    }
    out += in[i];
  }
  return out;
}

// host:port with the host an IP literal (an IPv6 one in brackets, maybe with
// a zone).
bool parseHostPort(const std::string& text, bool wantV6, util::network::TCPAddress& out) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size()) return false;
  std::string host = text.substr(0, colon);
  const std::string portText = text.substr(colon + 1);
  std::uint32_t port = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return false;
  }
  util::network::TCPAddress addr;
  addr.Port = static_cast<std::uint16_t>(port);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
    const auto pct = host.find('%');
    if (pct != std::string::npos) {
      addr.Zone = host.substr(pct + 1);
      host = host.substr(0, pct);
    }
    std::uint8_t buf[16];
    if (inet_pton(AF_INET6, host.c_str(), buf) != 1) return false;
    addr.IP.assign(buf, buf + 16);
  } else {
    if (wantV6) return false;
    std::uint8_t buf[4];
    if (inet_pton(AF_INET, host.c_str(), buf) != 1) return false;
    addr.IP.assign(buf, buf + 4);
  }
  out = std::move(addr);
  return true;
}

grpc::Status refuse(const std::string& text) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, text);
}

class gRPCServer;

// The one method of the P2P or the RPC service, on raw buffers: the method
// path and the stream's bytes are those of the generated service.
class streamService final : public grpc::Service {
 public:
  streamService(gRPCServer* s, const char* path, std::string taskName)
      : server_(s), taskName_(std::move(taskName)) {
    AddMethod(new grpc::internal::RpcServiceMethod(
        path, grpc::internal::RpcMethod::BIDI_STREAMING,
        new grpc::internal::BidiStreamingHandler<streamService, grpc::ByteBuffer, grpc::ByteBuffer>(
            [](streamService* service, grpc::ServerContext* ctx, ServerStream* stream) {
              return service->MessageStream(ctx, stream);
            },
            this)));
  }
  grpc::Status MessageStream(grpc::ServerContext* ctx, ServerStream* stream);

 private:
  gRPCServer* const server_;
  const std::string taskName_;
};

// One gRPC server per listening address, with its own service object (a
// service registers with one server only). The server is declared last so
// it is destroyed before the service it serves.
struct listener {
  std::unique_ptr<grpc::Service> service;
  std::unique_ptr<grpc::Server> server;
};

class gRPCServer final : public P2PServer {
 public:
  gRPCServer(ServiceKind kind, std::vector<std::string> addresses, int maxMessageSize,
             int maxInboundConnections, std::string name, infrastructure::config::DialFunc dial,
             TransportLimits limits)
      : kind_(kind),
        listeningAddresses_(std::move(addresses)),
        maxMessageSize_(maxMessageSize),
        maxInboundConnections_(maxInboundConnections),
        name_(std::move(name)),
        dial_(std::move(dial)),
        limits_(limits),
        threadQuota_(name_ + " server threads") {
    if (limits_.maxThreads > 0) threadQuota_.SetMaxThreads(limits_.maxThreads);
  }

  ~gRPCServer() override {
    if (!stopped_) {
      for (auto& l : listeners_) l->server->Shutdown(std::chrono::system_clock::now());
    }
    joinHandlers();
  }

  void SetOnConnectedHandler(OnConnectedHandler handler) override {
    onConnectedHandler_ = std::move(handler);
  }

  errors::Result<void> Start() override {
    if (!onConnectedHandler_) return errors::Error::New("onConnectedHandler is nil");
    for (const auto& address : listeningAddresses_) QEL_RETURN_IF_ERROR(listenOn(address));
    return errors::Ok();
  }

  errors::Result<void> Stop() override {
    if (stopped_) return errors::Ok();
    stopped_ = true;
    dials_->Stop();
    auto done = std::make_shared<util::sync::OneShotSignal>();
    auto listeners = listeners_;
    // Shutdown waits for every handler, so it never runs on a handler's
    // own thread; its deadline forces the stop.
    const auto deadline = std::chrono::system_clock::now() + kStopTimeout;
    auto started = TrySpawn("gRPCServer.Stop", [listeners, done, deadline] {
      for (auto& l : listeners) l->server->Shutdown(deadline);
      done->Fire();
    });
    if (!started) {
      // No task to spare: the same stop on this one, forced at the same
      // deadline.
      for (auto& l : listeners) l->server->Shutdown(deadline);
      done->Fire();
    }
    if (!done->WaitFor(kStopTimeout)) {
      Log().Warnf("Could not gracefully stop %s: timed out after %s", name_,
                  util::mstime::FormatDuration(kStopTimeout));
      done->Wait();
    }
    joinHandlers();
    return errors::Ok();
  }

  errors::Result<std::shared_ptr<Connection>> Connect(const std::string& address) override;
  // Opens a dialled stream within limits_.openStream: the peer decides
  // when a stream may start, and one that lets none start would hold the
  // dial, and the connection manager with it, for good.
  errors::Result<void> openStream(clientStream& stream, const std::string& address);

  grpc::Status handleInboundConnection(grpc::ServerContext* ctx, ServerStream* stream)
      QEL_REQUIRES(!countLock_);

 private:
  errors::Result<void> listenOn(const std::string& address);
  // Also takes one of the stream places of the TCP connection `peer`.
  errors::Result<int> incrementInboundConnectionCountAndLimitIfRequired(const std::string& peer)
      QEL_REQUIRES(!countLock_);
  void decrementInboundConnectionCount(const std::string& peer) QEL_REQUIRES(!countLock_);
  // Shutdown has waited for every handler, but through the transport
  // library's own synchronisation; taking the lock each handler takes last
  // orders their last steps before whatever follows here (freeing this
  // object), also for the thread sanitizer.
  void joinHandlers() QEL_EXCLUDES(countLock_) { util::sync::MutexLock lock(&countLock_); }

  const ServiceKind kind_;
  const std::vector<std::string> listeningAddresses_;
  const int maxMessageSize_;
  const int maxInboundConnections_;
  const std::string name_;
  const infrastructure::config::DialFunc dial_;
  const TransportLimits limits_;
  // Shared by the servers of every listening address.
  grpc::ResourceQuota threadQuota_;
  OnConnectedHandler onConnectedHandler_;
  const std::shared_ptr<dialRegistry> dials_ = std::make_shared<dialRegistry>();
  std::vector<std::shared_ptr<listener>> listeners_;
  bool stopped_ = false;
  // Guards inboundConnectionCount_.
  util::sync::Mutex countLock_;
  int inboundConnectionCount_ QEL_GUARDED_BY(countLock_) = 0;
  // Streams held per TCP connection (the gRPC peer text names one).
  std::map<std::string, int> streamsPerConnection_ QEL_GUARDED_BY(countLock_);
  std::chrono::steady_clock::time_point lastLimitWarning_ QEL_GUARDED_BY(countLock_){};
};

grpc::Status streamService::MessageStream(grpc::ServerContext* ctx, ServerStream* stream) {
  try {
    return server_->handleInboundConnection(ctx, stream);
  } catch (...) {
    util::panics::HandlePanic(Log(), taskName_);
  }
  return grpc::Status::OK;
}

errors::Result<void> gRPCServer::listenOn(const std::string& address) {
  auto l = std::make_shared<listener>();
  if (kind_ == ServiceKind::P2P) {
    l->service = std::make_unique<streamService>(this, kP2PMethod, "p2pServer.MessageStream");
  } else {
    l->service = std::make_unique<streamService>(this, kRPCMethod, "rpcServer.MessageStream");
  }
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
  builder.SetMaxReceiveMessageSize(maxMessageSize_);
  builder.SetMaxSendMessageSize(maxMessageSize_);
  // With port reuse a taken port would bind without error and never serve.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.SetResourceQuota(threadQuota_);
  if (limits_.maxStreamsPerConnection > 0) {
    builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, limits_.maxStreamsPerConnection);
  }
  if (limits_.handshake.count() > 0) {
    builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS,
                               static_cast<int>(limits_.handshake.count()));
  }
  if (limits_.idleConnection.count() > 0) {
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS,
                               static_cast<int>(limits_.idleConnection.count()));
  }
  builder.RegisterService(l->service.get());
  l->server = builder.BuildAndStart();
  if (!l->server || port == 0) {
    if (l->server) l->server->Shutdown(std::chrono::system_clock::now());
    return errors::Error::Newf("listen tcp %s: cannot bind the address", address)
        .Wrapf("%s error listening on %s", name_, address);
  }
  auto serving =
      TrySpawn(errors::Sprintf("%s.gRPCServer.listenOn-Serve", name_), [l] { l->server->Wait(); });
  if (!serving) {
    l->server->Shutdown(std::chrono::system_clock::now());
    return serving.error().Wrapf("%s error listening on %s", name_, address);
  }
  listeners_.push_back(l);
  const auto colon = address.rfind(':');
  const std::string actual = address.substr(0, colon) + ":" + std::to_string(port);
  Log().Infof("%s Server listening on %s", name_, actual);
  return errors::Ok();
}

errors::Result<int> gRPCServer::incrementInboundConnectionCountAndLimitIfRequired(
    const std::string& peer) {
  util::sync::MutexLock lock(&countLock_);
  if (maxInboundConnections_ > 0 && inboundConnectionCount_ >= maxInboundConnections_) {
    // A burst of refused streams warns once a second; the rest go to the
    // debug level.
    const auto now = std::chrono::steady_clock::now();
    if (now - lastLimitWarning_ >= std::chrono::seconds(1)) {
      lastLimitWarning_ = now;
      Log().Warnf("Limit of %d %s inbound connections has been exceeded", maxInboundConnections_,
                  name_);
    } else {
      Log().Debugf("Limit of %d %s inbound connections has been exceeded", maxInboundConnections_,
                   name_);
    }
    return errors::Error::Newf("limit of %d %s inbound connections has been exceeded",
                               maxInboundConnections_, name_);
  }
  int& streams = streamsPerConnection_[peer];
  if (limits_.maxStreamsPerConnection > 0 && streams >= limits_.maxStreamsPerConnection) {
    Log().Debugf("Refusing another %s stream from %s: it holds %d", name_, peer, streams);
    return errors::Error::Newf("limit of %d %s streams per connection has been exceeded",
                               limits_.maxStreamsPerConnection, name_);
  }
  streams++;
  return ++inboundConnectionCount_;
}

void gRPCServer::decrementInboundConnectionCount(const std::string& peer) {
  util::sync::MutexLock lock(&countLock_);
  inboundConnectionCount_--;
  auto it = streamsPerConnection_.find(peer);
  if (it != streamsPerConnection_.end() && --it->second <= 0) streamsPerConnection_.erase(it);
}

// The connected handler, with a refused task turned into a refused
// connection: whatever the handler had set up is dropped with it.
errors::Result<void> connectOrRefuse(const OnConnectedHandler& handler,
                                     const std::shared_ptr<gRPCConnection>& connection) {
  try {
    return handler(connection);
  } catch (const std::system_error& e) {
    Log().Warnf("Refusing connection %s: cannot start its tasks: %s", connection->String(),
                e.what());
    connection->Disconnect();
    return errors::Error::Newf("cannot start the tasks of %s: %s", connection->String(), e.what());
  }
}

grpc::Status gRPCServer::handleInboundConnection(grpc::ServerContext* ctx, ServerStream* stream) {
  const std::string peer = ctx->peer();
  auto count = incrementInboundConnectionCountAndLimitIfRequired(peer);
  if (!count) return refuse(count.error().Message());
  struct decrement {
    gRPCServer* s;
    const std::string& peer;
    ~decrement() { s->decrementInboundConnectionCount(peer); }
  } guard{this, peer};

  if (peer.empty()) return refuse("Error getting stream peer info from context");
  util::network::TCPAddress address;
  if (!ParsePeerAddress(peer, address)) return refuse("non-tcp connections are not supported");

  auto connection =
      newConnection(name_, address, std::make_unique<serverStream>(ctx, stream), false);
  connection->SetReceiveDeadlines(limits_.firstMessage, limits_.nextMessage);
  connection->SetDrainTimeout(limits_.drain);
  auto connected = connectOrRefuse(onConnectedHandler_, connection);
  if (!connected) {
    // The stream dies with this handler; nothing may still use it.
    ctx->TryCancel();
    connection->WaitForLoops();
    return refuse(connected.error().Message());
  }
  Log().Infof("%s Incoming connection from %s #%d", name_, address.String(), *count);
  connection->StopChan().Wait();
  // Returning frees the stream, so the loops must have let go of it first;
  // cancelling ends a read or write in progress.
  ctx->TryCancel();
  connection->WaitForLoops();
  return grpc::Status::OK;
}

errors::Result<void> gRPCServer::openStream(clientStream& stream, const std::string& address) {
  const auto failed = [&](const std::string& why) {
    return errors::Error::New(why).Wrapf("%s error getting client stream for %s", name_, address);
  };
  if (limits_.openStream.count() <= 0) {
    if (!stream.Open()) return failed("failed to open the stream");
    return errors::Ok();
  }
  struct attempt {
    util::sync::OneShotSignal done;
    std::atomic<bool> opened{false};
  };
  auto a = std::make_shared<attempt>();
  // The task is waited for before this returns, so the stream outlives it.
  auto started = TrySpawn("gRPCServer.Connect-openStream", [a, s = &stream] {
    a->opened.store(s->Open());
    a->done.Fire();
  });
  if (!started)
    return started.error().Wrapf("%s error getting client stream for %s", name_, address);
  if (!a->done.WaitFor(limits_.openStream)) {
    stream.Cancel();
    a->done.Wait();
    return failed("context deadline exceeded");
  }
  if (!a->opened.load()) return failed("failed to open the stream");
  return errors::Ok();
}

errors::Result<std::shared_ptr<Connection>> gRPCServer::Connect(const std::string& address) {
  Log().Debugf("%s Dialing to %s", name_, address);
  if (!onConnectedHandler_) return errors::Error::New("onConnectedHandler is nil");
  const auto stopped = [&] {
    return errors::Error::New("the server is stopped")
        .Wrapf("%s error connecting to %s", name_, address);
  };
  if (dials_->Stopped()) return stopped();
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(maxMessageSize_);
  args.SetMaxSendMessageSize(maxMessageSize_);
  // Two dials to one address must be two TCP connections: each is a peer.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);

  std::shared_ptr<grpc::Channel> channel;
  util::network::TCPAddress peerAddress;
  bool viaProxy = false;
  if (dial_) {
    // Through the proxy: gRPC must not open a direct connection of its own.
    auto conn = dial_("tcp", address, kDialTimeout);
    if (!conn) return conn.error().Wrapf("%s error connecting to %s", name_, address);
    if (!parseHostPort(address, false, peerAddress) && !parseHostPort(address, true, peerAddress)) {
      return errors::Error::New("non-tcp addresses are not supported");
    }
    channel = grpc::CreateCustomInsecureChannelFromFd(address, conn->Release(), args);
    viaProxy = true;
  } else {
    channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
  }
  // A channel over a socket has no connectivity state to wait on (asking
  // aborts the process); its dial already connected within the time-out.
  if (!viaProxy && !channel->WaitForConnected(std::chrono::system_clock::now() + kDialTimeout)) {
    return errors::Error::New("context deadline exceeded")
        .Wrapf("%s error connecting to %s", name_, address);
  }
  // From here on a failure frees the stream, which closes the channel.
  auto stream = std::make_unique<clientStream>(std::move(channel), dials_);
  // Until its connection is handed over, a stop of this server cancels the
  // dial; the stream leaves the registry by itself when it goes.
  clientStream* const dial = stream.get();
  if (!dials_->Add(dial)) return stopped();
  QEL_RETURN_IF_ERROR(openStream(*stream, address));
  if (!viaProxy) {
    const std::string peer = stream->Peer();
    if (peer.empty()) {
      return errors::Error::Newf("%s error getting stream peer info from context for %s", name_,
                                 address);
    }
    if (!ParsePeerAddress(peer, peerAddress)) {
      return errors::Error::New("non-tcp addresses are not supported");
    }
  }
  auto connection = newConnection(name_, peerAddress, std::move(stream), true);
  connection->SetDrainTimeout(limits_.drain);
  QEL_RETURN_IF_ERROR(connectOrRefuse(onConnectedHandler_, connection));
  dials_->Forget(dial);
  Log().Infof("%s Connected to %s", name_, address);
  return std::shared_ptr<Connection>(connection);
}

}  // namespace

bool ParsePeerAddress(const std::string& peer, util::network::TCPAddress& out) {
  if (peer.rfind("ipv4:", 0) == 0) return parseHostPort(percentDecode(peer.substr(5)), false, out);
  if (peer.rfind("ipv6:", 0) == 0) return parseHostPort(percentDecode(peer.substr(5)), true, out);
  return false;
}

TransportLimits DefaultTransportLimits(ServiceKind kind, int maxInboundConnections) {
  TransportLimits limits;
  const int streams = maxInboundConnections > 0 ? maxInboundConnections : kUnlimitedStreams;
  // Each held stream keeps its handler thread; as many again may be
  // refusing a stream at once.
  limits.maxThreads = 2 * streams + kSpareThreads;
  if (kind == ServiceKind::P2P) {
    limits.maxStreamsPerConnection = 1;
    // A peer sends its version as soon as it connects, and pings at least
    // every two minutes after.
    limits.firstMessage = std::chrono::seconds(30);
    limits.nextMessage = std::chrono::minutes(5);
  }
  return limits;
}

std::unique_ptr<P2PServer> newGRPCServer(ServiceKind kind,
                                         std::vector<std::string> listeningAddresses,
                                         int maxMessageSize, int maxInboundConnections,
                                         std::string name, infrastructure::config::DialFunc dial,
                                         std::optional<TransportLimits> limits) {
  RouteLibraryLogs();
  Log().Debugf("Created new %s GRPC server with maxMessageSize %d and maxInboundConnections %d",
               name, maxMessageSize, maxInboundConnections);
  return std::make_unique<gRPCServer>(
      kind, std::move(listeningAddresses), maxMessageSize, maxInboundConnections, std::move(name),
      std::move(dial), limits.value_or(DefaultTransportLimits(kind, maxInboundConnections)));
}

errors::Result<std::unique_ptr<P2PServer>> NewP2PServer(
    std::vector<std::string> listeningAddresses, int maxInboundConnections,
    infrastructure::config::DialFunc proxyDial) {
  return newGRPCServer(ServiceKind::P2P, std::move(listeningAddresses), p2pMaxMessageSize,
                       maxInboundConnections, "P2P", std::move(proxyDial));
}

errors::Result<std::unique_ptr<Server>> NewRPCServer(std::vector<std::string> listeningAddresses,
                                                     int maxInboundConnections) {
  return std::unique_ptr<Server>(newGRPCServer(ServiceKind::RPC, std::move(listeningAddresses),
                                               RPCMaxMessageSize, maxInboundConnections, "RPC"));
}

}  // namespace infrastructure::network::netadapter::server::grpcserver
