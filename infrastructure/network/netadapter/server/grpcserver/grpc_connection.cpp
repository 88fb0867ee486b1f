#include "infrastructure/network/netadapter/server/grpcserver/grpc_connection.h"

#include <google/protobuf/text_format.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "infrastructure/network/netadapter/server/grpcserver/log.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/protowire.h"
#include "messages.pb.h"
#include "util/channel/channel.h"
#include "util/mstime/duration.h"
#include "util/mstime/mstime.h"

namespace infrastructure::network::netadapter::server::grpcserver {

namespace errors = util::errors;
namespace appmessage = app::appmessage;

util::errors::Error StatusError(int code, const std::string& message) {
  return errors::Error::WithDetail(errors::Sprintf("rpc error: code = %d desc = %s", code, message),
                                   std::make_shared<GRPCStatusDetail>(code, message));
}

namespace {

// The block delay is read once per process, at the first sent message.
struct blockDelayState {
  std::mutex mu;
  bool read = false;
  std::int64_t seconds = 0;
  BlockDelayHooks hooks{[]() -> std::optional<std::string> {
                          const char* v = std::getenv("VELTAD_EXPERIMENTAL_DELAY");
                          if (v == nullptr) return std::nullopt;
                          return std::string(v);
                        },
                        [](std::chrono::seconds delay, util::sync::OneShotSignal& stop) {
                          (void)stop.WaitFor(delay);
                        }};
};

blockDelayState& delayState() {
  static blockDelayState state;
  return state;
}

// The delay in seconds and the wait to use, reading the environment on the
// first call. A value that is not a decimal integer is a fatal error.
std::pair<std::int64_t, BlockDelayHooks> blockDelay() {
  auto& s = delayState();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.read) {
    s.read = true;
    const auto text = s.hooks.readDelay();
    if (text && !text->empty()) {
      char* end = nullptr;
      errno = 0;
      const long long v = std::strtoll(text->c_str(), &end, 10);
      if (errno != 0 || end == text->c_str() || *end != '\0') {
        errors::Fatal(errors::Sprintf(
            "strconv.ParseInt: parsing \"%s\": invalid syntax (VELTAD_EXPERIMENTAL_DELAY)", *text));
      }
      s.seconds = v;
    }
  }
  return {s.seconds, s.hooks};
}

std::string dump(const ::protowire::OxapadMessage& envelope) {
  std::string out;
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.PrintToString(envelope, &out);
  return out;
}

bool traceEnabled() { return !(infrastructure::logger::LevelTrace < Log().Level()); }

}  // namespace

void SetBlockDelayHooksForTest(BlockDelayHooks hooks) {
  auto& s = delayState();
  std::lock_guard<std::mutex> lock(s.mu);
  s.hooks = std::move(hooks);
  s.read = false;
  s.seconds = 0;
}

gRPCConnection::gRPCConnection(std::string serverName, util::network::TCPAddress address,
                               std::unique_ptr<grpcStream> stream, bool outbound)
    : serverName_(std::move(serverName)),
      address_(std::move(address)),
      outbound_(outbound),
      stream_(std::move(stream)) {}

// The stream (and, for a dialled one, its call and channel) is released here,
// by the last user, after both loops have ended.
gRPCConnection::~gRPCConnection() = default;

std::shared_ptr<gRPCConnection> newConnection(std::string serverName,
                                              util::network::TCPAddress address,
                                              std::unique_ptr<grpcStream> stream, bool outbound) {
  return std::make_shared<gRPCConnection>(std::move(serverName), std::move(address),
                                          std::move(stream), outbound);
}

void gRPCConnection::SetOnDisconnectedHandler(OnDisconnectedHandler handler) {
  onDisconnectedHandler_ = std::move(handler);
}

void gRPCConnection::SetOnInvalidMessageHandler(OnInvalidMessageHandler handler) {
  onInvalidMessageHandler_.store(
      handler ? std::make_shared<OnInvalidMessageHandler>(std::move(handler)) : nullptr);
}

void gRPCConnection::invalidMessage(const errors::Error& err) {
  if (auto handler = onInvalidMessageHandler_.load()) (*handler)(err);
}

void gRPCConnection::SetReceiveDeadlines(std::chrono::milliseconds first,
                                         std::chrono::milliseconds later) {
  firstMessageDeadline_ = first;
  nextMessageDeadline_ = later;
}

void gRPCConnection::SetDrainTimeout(std::chrono::milliseconds drain) { drainTimeout_ = drain; }

namespace {

std::int64_t steadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

errors::Result<void> gRPCConnection::Start(std::shared_ptr<router::Router> router) {
  if (!onDisconnectedHandler_) errors::Fatal("onDisconnectedHandler is nil");
  router_ = std::move(router);
  lastReceivedMs_.store(steadyNowMs());
  {
    util::sync::MutexLock lock(&loopsLock_);
    loopsRunning_ = 2;
    supervisorRunning_ = true;
  }
  auto self = shared_from_this();
  auto started =
      TrySpawn("gRPCConnection.Start-connectionLoops", [self] { self->connectionLoops(); });
  if (!started) {
    // No loop runs: the connection ends here, as a refused one. Its owner
    // undoes its own registration (it may hold the lock the disconnect
    // handler takes), so the handler is dropped uncalled, which also ends
    // the reference cycle it usually closes.
    {
      util::sync::MutexLock lock(&loopsLock_);
      loopsRunning_ = 0;
      supervisorRunning_ = false;
      loopsDone_.SignalAll();
    }
    Log().Warnf("Refusing connection %s: %s", String(), started.error().Message());
    std::uint32_t expected = 1;
    if (isConnected_.compare_exchange_strong(expected, 0)) {
      stopChan_.Fire();
      if (outbound_) closeSend();
      onDisconnectedHandler_ = nullptr;
    }
    return started.error();
  }
  return errors::Ok();
}

void gRPCConnection::loopEnded() {
  util::sync::MutexLock lock(&loopsLock_);
  if (--loopsRunning_ == 0) loopsDone_.SignalAll();
}

void gRPCConnection::WaitForLoops() {
  util::sync::MutexLock lock(&loopsLock_);
  while (loopsRunning_ > 0) loopsDone_.Wait(&loopsLock_);
}

void gRPCConnection::WaitForTasks() {
  util::sync::MutexLock lock(&loopsLock_);
  while (loopsRunning_ > 0 || supervisorRunning_) loopsDone_.Wait(&loopsLock_);
}

void gRPCConnection::connectionLoops() {
  // Marks the end for WaitForTasks, after the disconnect handler and the
  // last log line.
  struct ended {
    gRPCConnection* c;
    ~ended() QEL_NO_THREAD_SAFETY_ANALYSIS {
      util::sync::MutexLock lock(&c->loopsLock_);
      c->supervisorRunning_ = false;
      c->loopsDone_.SignalAll();
    }
  } marker{this};
  // Room for both results and the close of the outgoing route, so no one
  // ever blocks on an event nobody reads.
  auto events = std::make_shared<util::channel::Channel<loopEvent>>(3);
  auto self = shared_from_this();
  // The route may close at any time from here on, also before the loops
  // start; the observer then runs at once.
  router_->OutgoingRoute()->OnClose([events] {
    (void)events->TrySend(loopEvent{loopEvent::Kind::routerClosed, std::nullopt});
  });
  auto resultOf = [](loopEvent::Kind kind, const errors::Result<void>& result) {
    return loopEvent{kind, result ? std::nullopt : std::optional<errors::Error>(result.error())};
  };
  // A loop the system refuses to start counts as ended at once, with the
  // refusal as its result: the connection then ends like any failed one.
  auto started = TrySpawn("gRPCConnection.receiveLoop", [self, events, resultOf] {
    auto result = self->receiveLoop();
    self->loopEnded();
    (void)events->TrySend(resultOf(loopEvent::Kind::receiveEnded, result));
  });
  if (!started) {
    loopEnded();
    (void)events->TrySend(loopEvent{loopEvent::Kind::receiveEnded, started.error()});
  }
  started = TrySpawn("gRPCConnection.sendLoop", [self, events, resultOf] {
    auto result = self->sendLoop();
    self->loopEnded();
    (void)events->TrySend(resultOf(loopEvent::Kind::sendEnded, result));
  });
  if (!started) {
    loopEnded();
    (void)events->TrySend(loopEvent{loopEvent::Kind::sendEnded, started.error()});
  }
  auto first = waitForFirstResult(*events);
  Disconnect();
  if (!first || !first->has_value()) return;
  const errors::Error& err = **first;
  if (const auto* status = err.As<GRPCStatusDetail>()) {
    if (status->Code() == kStatusCanceled) {
      Log().Debugf("connectionLoop canceled connection for %s: %s", String(), err.Message());
    } else {
      Log().Errorf("status error from connectionLoops for %s: %s", String(), err.Message());
    }
    return;
  }
  Log().Errorf("unknown error from connectionLoops for %s: %s", String(), err.Message());
}

std::optional<std::optional<errors::Error>> gRPCConnection::waitForFirstResult(
    util::channel::Channel<loopEvent>& events) {
  using clock = std::chrono::steady_clock;
  // Set once the router closes: the send loop then only drains what was
  // queued before, and must be done by this time.
  std::optional<clock::time_point> drainDue;
  const auto startDrain = [this, &drainDue] {
    if (!drainDue && drainTimeout_.count() > 0) drainDue = clock::now() + drainTimeout_;
  };
  bool receiving = true;
  while (true) {
    const auto now = clock::now();
    if (drainDue && now >= *drainDue) {
      Log().Infof("Disconnecting %s: the messages queued before its close were not taken within %s",
                  String(), util::mstime::FormatDuration(drainTimeout_));
      return std::nullopt;
    }
    // The next time anything is due: the end of the drain, a receive
    // deadline, or a look at which receive deadline applies.
    std::optional<clock::time_point> wake = drainDue;
    const auto earliest = [&wake](clock::time_point t) {
      if (!wake || t < *wake) wake = t;
    };
    if (receiving) {
      const bool anyYet = received_.load() > 0;
      const auto limit = anyYet ? nextMessageDeadline_ : firstMessageDeadline_;
      if (limit.count() > 0) {
        const clock::time_point due{
            std::chrono::milliseconds(lastReceivedMs_.load() + limit.count())};
        if (now >= due) {
          Log().Infof("Disconnecting %s: no %s message within %s", String(),
                      anyYet ? "further" : "first", util::mstime::FormatDuration(limit));
          return std::nullopt;
        }
        earliest(due);
      } else if (!anyYet && nextMessageDeadline_.count() > 0) {
        // Only the later deadline applies: look again when it could.
        earliest(now + std::chrono::milliseconds(200));
      }
    }
    auto event = wake ? events.ReceiveFor(*wake - now) : events.Receive();
    if (!event) {
      if (events.IsClosed()) return std::nullopt;
      continue;
    }
    switch (event->kind) {
      case loopEvent::Kind::routerClosed:
        startDrain();
        continue;
      case loopEvent::Kind::receiveEnded:
        // A message for a closed route means the router is closing: what
        // was queued before still goes out, within the drain time.
        if (!event->err && incomingRouteClosed_.load() && drainTimeout_.count() > 0) {
          receiving = false;
          startDrain();
          continue;
        }
        return std::move(event->err);
      case loopEvent::Kind::sendEnded:
        // Everything queued has left. A dialled stream has ended its
        // sending direction (see sendLoop) and waits for the peer to end
        // the stream, within the drain time.
        if (!event->err && outbound_ && receiving && drainTimeout_.count() > 0 &&
            router_->OutgoingRoute()->IsClosed()) {
          startDrain();
          continue;
        }
        return std::move(event->err);
    }
  }
}

errors::Result<void> gRPCConnection::receiveLoop() {
  std::uint64_t messageNumber = 0;
  while (IsConnected()) {
    ::protowire::OxapadMessage envelope;
    errors::Result<bool> received = false;
    {
      util::sync::ReaderMutexLock lock(&streamLock_);
      received = stream_->Recv(envelope);
    }
    if (!received) {
      if (received.error().As<InvalidEnvelopeDetail>() != nullptr) invalidMessage(received.error());
      return received.error();
    }
    if (!*received) return errors::Ok();
    lastReceivedMs_.store(steadyNowMs());
    received_.fetch_add(1);

    // The conversion moves text lists out of the envelope, so the trace shows
    // it as it arrived only if it is dumped first.
    const bool trace = traceEnabled();
    const std::string asReceived = trace ? dump(envelope) : std::string();
    auto message = protowire::ToAppMessage(&envelope);
    if (!message) {
      invalidMessage(message.error());
      return message.error();
    }
    messageNumber++;
    (*message)->SetMessageNumber(messageNumber);
    (*message)->SetReceivedAt(util::mstime::Now());

    const std::string command = (*message)->Command().String();
    Log().Debugf("incoming '%s' message from %s (message number %d)", command, String(),
                 messageNumber);
    if (trace) {
      Log().Tracef("incoming '%s' message from %s  (message number %d): %s", command, String(),
                   messageNumber, asReceived);
    }

    auto enqueued = router_->EnqueueIncomingMessage(*message);
    if (!enqueued) {
      const errors::Error& err = enqueued.error();
      if (err.Is(router::ErrRouteClosed())) {
        incomingRouteClosed_.store(true);
        return errors::Ok();
      }
      if (err.Is(router::ErrRouteCapacityReached())) return err;
      invalidMessage(err);
      return err;
    }
  }
  return errors::Ok();
}

errors::Result<void> gRPCConnection::sendLoop() {
  while (IsConnected()) {
    auto message = router_->OutgoingRoute()->Dequeue();
    if (!message) {
      if (!message.error().Is(router::ErrRouteClosed())) return message.error();
      // All that was queued has left. A dialled stream ends its sending
      // direction and lets the peer end the stream, so the peer reads all
      // of it: a cancel could overtake what it has not read yet. Done here,
      // not by the supervisor, which must stay free to cut the drain short
      // should even this wait on the peer.
      if (outbound_ && drainTimeout_.count() > 0 && IsConnected()) halfClose();
      return errors::Ok();
    }
    const auto [delay, hooks] = blockDelay();
    if (delay > 0 && (*message)->Command() == appmessage::CmdBlock) {
      hooks.wait(std::chrono::seconds(delay), stopChan_);
    }
    const std::string command = (*message)->Command().String();
    Log().Debugf("outgoing '%s' message to %s", command, String());

    auto envelope = protowire::FromAppMessage(**message);
    if (!envelope) return envelope.error();
    if (traceEnabled()) {
      Log().Tracef("outgoing '%s' message to %s: %s", command, String(), dump(**envelope));
    }
    util::sync::ReaderMutexLock lock(&streamLock_);
    QEL_RETURN_IF_ERROR(stream_->Send(**envelope));
  }
  return errors::Ok();
}

void gRPCConnection::halfClose() {
  util::sync::ReaderMutexLock lock(&streamLock_);
  stream_->CloseSend();
}

void gRPCConnection::closeSend() {
  // Cancelling first makes a Recv waiting on a silent peer return, so the
  // exclusive lock below is not held up by it.
  stream_->Cancel();
  util::sync::WriterMutexLock lock(&streamLock_);
  stream_->CloseSend();
}

void gRPCConnection::Disconnect() {
  std::uint32_t expected = 1;
  if (!isConnected_.compare_exchange_strong(expected, 0)) return;
  stopChan_.Fire();
  if (outbound_) {
    closeSend();
    Log().Debugf("Disconnected from %s", String());
  }
  Log().Debugf("Disconnecting from %s", String());
  // Released after the call: the handler usually holds what holds this
  // connection.
  auto handler = std::move(onDisconnectedHandler_);
  if (handler) handler();
  // The send loop must not wait on a route nobody fills any more; the
  // handler usually closed it already, a second close does nothing.
  if (router_) router_->OutgoingRoute()->Close();
}

}  // namespace infrastructure::network::netadapter::server::grpcserver
