#pragma once
// One P2P or RPC connection over a bidirectional gRPC stream of envelopes,
// and its three tasks: the receive loop (envelope to message, numbered and
// stamped, onto the route of its command), the send loop (outgoing route to
// envelope to stream) and the supervisor that disconnects as soon as either
// ends.
//
// Stream discipline: at most one Recv and one Send run at once, each under
// streamLock_ shared; closing the sending direction after a drain takes it
// shared (no Send runs then), at the disconnect exclusively.
// Whoever owns the gRPC stream must not free it before WaitForLoops returns.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "infrastructure/network/netadapter/router/router.h"
#include "infrastructure/network/netadapter/server/server.h"
#include "util/channel/channel.h"
#include "util/errors/errors.h"
#include "util/network/tcpaddress.h"
#include "util/sync/oneshot.h"
#include "util/sync/sync.h"

namespace protowire {
class OxapadMessage;
}  // namespace protowire

namespace infrastructure::network::netadapter::server::grpcserver {

// The gRPC status an error came from (code 1 is Canceled).
class GRPCStatusDetail final : public util::errors::ErrorDetail {
 public:
  GRPCStatusDetail(int code, std::string message) : code_(code), message_(std::move(message)) {}
  int Code() const { return code_; }
  const std::string& Message() const { return message_; }

 private:
  int code_;
  std::string message_;
};

inline constexpr int kStatusCanceled = 1;

// Marks a stream's receive error as a message the peer sent that cannot be
// taken (its bytes do not parse, or hold more than any valid message), so
// the connection reports it as an invalid message.
class InvalidEnvelopeDetail final : public util::errors::ErrorDetail {};

// An error carrying a gRPC status; its text is "rpc error: code = %d desc = %s".
util::errors::Error StatusError(int code, const std::string& message);

// The stream under a connection, one per gRPC call.
class grpcStream {
 public:
  virtual ~grpcStream() = default;
  // Fills `out` with the next envelope; false at a clean end of stream.
  virtual util::errors::Result<bool> Recv(::protowire::OxapadMessage& out) = 0;
  virtual util::errors::Result<void> Send(const ::protowire::OxapadMessage& message) = 0;
  // Makes a Recv or Send in progress return (cancels the call). Thread-safe.
  virtual void Cancel() = 0;
  // Closes the sending direction of a client stream; nothing on a server
  // stream. Called with no Send in progress; a Recv may be. A second call
  // does nothing.
  virtual void CloseSend() = 0;
};

// The module's block delay source, replaceable by tests: `readDelay` gives
// the environment's value (none when unset), `wait` waits the delay unless
// the signal fires first.
struct BlockDelayHooks {
  std::function<std::optional<std::string>()> readDelay;
  std::function<void(std::chrono::seconds, util::sync::OneShotSignal&)> wait;
};
// Installs `hooks` and forgets any delay read so far, so the next sent
// message reads it again.
void SetBlockDelayHooksForTest(BlockDelayHooks hooks);

// How long the messages queued before a connection's router closed (a final
// reject among them) may take to leave. A peer that reads gets them all; one
// that stopped reading loses its stream when the time is up, instead of
// holding its connection, its tasks and its queue for as long as it keeps
// the TCP connection open.
inline constexpr std::chrono::seconds kDrainTimeout{5};

class gRPCConnection final : public Connection,
                             public std::enable_shared_from_this<gRPCConnection> {
 public:
  // `outbound` tells whether this node dialled the connection.
  gRPCConnection(std::string serverName, util::network::TCPAddress address,
                 std::unique_ptr<grpcStream> stream, bool outbound);
  ~gRPCConnection() override;

  const util::network::TCPAddress& Address() const override { return address_; }
  void Disconnect() override QEL_REQUIRES(!streamLock_, !loopsLock_);
  bool IsConnected() const override { return isConnected_.load() != 0; }
  bool IsOutbound() const override { return outbound_; }
  void SetOnDisconnectedHandler(OnDisconnectedHandler handler) override;
  void SetOnInvalidMessageHandler(OnInvalidMessageHandler handler) override;
  util::errors::Result<void> Start(std::shared_ptr<router::Router> router) override
      QEL_REQUIRES(!loopsLock_, !streamLock_);
  std::string String() const override { return address_.String(); }

  // Disconnects when no message has arrived within `first` of the start, or
  // within `later` of the previous message; zero means no limit. A peer that
  // holds a stream without talking, or trickles a message too slowly to
  // finish it, then gives its place back. Set before Start.
  void SetReceiveDeadlines(std::chrono::milliseconds first, std::chrono::milliseconds later);
  // The time the queued messages get once the outgoing route has closed
  // (kDrainTimeout unless set; zero means no limit). Set before Start.
  void SetDrainTimeout(std::chrono::milliseconds drain);

  util::sync::OneShotSignal& StopChan() { return stopChan_; }
  // Returns once both loops have ended (at once when never started).
  void WaitForLoops() QEL_REQUIRES(!loopsLock_);
  void WaitForTasks() override QEL_REQUIRES(!loopsLock_);

 private:
  void connectionLoops() QEL_REQUIRES(!streamLock_, !loopsLock_);
  util::errors::Result<void> receiveLoop() QEL_REQUIRES(!streamLock_);
  util::errors::Result<void> sendLoop() QEL_REQUIRES(!streamLock_);
  void loopEnded() QEL_REQUIRES(!loopsLock_);
  // What the supervisor waits for: a loop's end with its result, or the
  // close of the outgoing route.
  struct loopEvent {
    enum class Kind { receiveEnded, sendEnded, routerClosed };
    Kind kind;
    std::optional<util::errors::Error> err;
  };
  // Waits for the loop result that ends the connection; nullopt when a
  // missed receive deadline or the end of the drain time ends it instead.
  std::optional<std::optional<util::errors::Error>> waitForFirstResult(
      util::channel::Channel<loopEvent>& events);
  void invalidMessage(const util::errors::Error& err);
  void closeSend() QEL_REQUIRES(!streamLock_);
  // Ends the sending direction of a dialled stream, beside a receive in
  // progress; called by the send loop once all has left.
  void halfClose() QEL_REQUIRES(!streamLock_);

  const std::string serverName_;
  const util::network::TCPAddress address_;
  const bool outbound_;
  // Guards the use of stream_ (shared for one Recv or Send, exclusive to
  // close the sending direction).
  util::sync::SharedMutex streamLock_;
  std::unique_ptr<grpcStream> stream_;
  std::shared_ptr<router::Router> router_;
  util::sync::OneShotSignal stopChan_;
  OnDisconnectedHandler onDisconnectedHandler_;
  std::atomic<std::shared_ptr<OnInvalidMessageHandler>> onInvalidMessageHandler_;
  std::atomic<std::uint32_t> isConnected_{1};
  // Guards loopsRunning_.
  util::sync::Mutex loopsLock_;
  util::sync::CondVar loopsDone_;
  int loopsRunning_ QEL_GUARDED_BY(loopsLock_) = 0;
  bool supervisorRunning_ QEL_GUARDED_BY(loopsLock_) = false;
  std::chrono::milliseconds firstMessageDeadline_{0};
  std::chrono::milliseconds nextMessageDeadline_{0};
  std::chrono::milliseconds drainTimeout_{kDrainTimeout};
  // Set by the receive loop when it ended on a closed incoming route: the
  // router is closing, and the send loop may still be draining.
  std::atomic<bool> incomingRouteClosed_{false};
  // Steady-clock time of the start or of the last received message, in
  // milliseconds since the clock's epoch.
  std::atomic<std::int64_t> lastReceivedMs_{0};
  std::atomic<std::uint64_t> received_{0};
};

std::shared_ptr<gRPCConnection> newConnection(std::string serverName,
                                              util::network::TCPAddress address,
                                              std::unique_ptr<grpcStream> stream, bool outbound);

}  // namespace infrastructure::network::netadapter::server::grpcserver
