/*
 * A named, bounded message queue over a channel: senders get an error instead of waiting,
 * receivers wait. Failures wrap shared sentinel errors, so callers tell them apart with Is while
 * the text names the route. MaybeEnqueue uses this to log and drop messages that a closed or full
 * route refuses. Close and OnClose settle under one lock which of them runs the observer, so one
 * registered too late for Close still runs.
 */
#include "infrastructure/network/netadapter/router/route.h"

#include <utility>

#include "app/protocol/protocolerrors/protocolerrors.h"
#include "infrastructure/logger/logger.h"

namespace infrastructure::network::netadapter::router {

using util::errors::Error;
using util::errors::Result;
using util::errors::SourceLocation;

namespace protocolerrors = app::protocol::protocolerrors;

namespace {

logger::Logger& log() {
  static logger::Logger& l = logger::RegisterSubSystem("ROUT");
  return l;
}

// "route is closed" as its own node where it happened, so the place shows in
// a verbose print, still found as the sentinel.
Error routeClosedHere(SourceLocation where) {
  return Error::WithCause(ErrRouteClosed().Message(), ErrRouteClosed(), where);
}

// A channel of capacity 0 is a hand-off, not a queue: it would hold nothing
// a producer enqueued without waiting.
size_t checkedCapacity(const std::string& name, int capacity) {
  // Checked before the cast, since -1 as a size_t would be a huge capacity.
  QEL_CHECK(capacity >= 1, "route '%s' needs a capacity of at least 1, got %d", name, capacity);
  return static_cast<size_t>(capacity);
}

}  // namespace

const Error& ErrTimeout() {
  static const Error err = protocolerrors::New(false, "timeout expired");
  return err;
}

const Error& ErrRouteClosed() {
  static const Error err = Error::New("route is closed");
  return err;
}

const Error& ErrRouteCapacityReached() {
  static const Error err = protocolerrors::New(false, "route capacity has been reached");
  return err;
}

// The channel's check reads name_ because name has been moved from by then; name_ must therefore
// stay declared before channel_.
Route::Route(std::string name, int capacity)
    : name_(std::move(name)), capacity_(capacity), channel_(checkedCapacity(name_, capacity)) {}

// The message is given up even on failure. With a capacity of 2 and nothing dequeued, the third
// call returns the capacity error at once.
Result<void> Route::Enqueue(appmessage::MessagePtr message) {
  switch (channel_.TrySend(std::move(message))) {
    case util::channel::SendStatus::kSent:
      return util::errors::Ok();
    case util::channel::SendStatus::kClosed:
      return routeClosedHere(SourceLocation::current());
    case util::channel::SendStatus::kFull:
      return ErrRouteCapacityReached().Wrapf(SourceLocation::current(),
                                             "route '%s' reached capacity of %d", name_, capacity_);
  }
  QEL_FATAL("route '%s': unknown send status", name_);
}

// Ok means queued or dropped, so a caller that must know whether the message went in needs
// Enqueue.
Result<void> Route::MaybeEnqueue(appmessage::MessagePtr message) {
  auto result = Enqueue(std::move(message));
  if (result.has_value()) return result;
  if (result.error().Is(ErrRouteClosed())) {
    log().Infof("Couldn't send message to closed route '%s'", name_);
    return util::errors::Ok();
  }
  if (result.error().Is(ErrRouteCapacityReached())) {
    log().Infof("Capacity (%d) of route '%s' has been reached. Couldn't send message", capacity_,
                name_);
    return util::errors::Ok();
  }
  // Enqueue returns no other error today; a new kind would reach the caller here instead of being
  // dropped.
  return result;
}

Result<appmessage::MessagePtr> Route::Dequeue() {
  auto message = channel_.Receive();
  if (!message.has_value()) {
    return ErrRouteClosed().Wrapf(SourceLocation::current(), "route '%s' is closed", name_);
  }
  return std::move(*message);
}

Result<appmessage::MessagePtr> Route::DequeueWithTimeout(util::mstime::Duration timeout) {
  // The message is looked at before the closed state, so one received just as the route closes is
  // still delivered.
  auto message = channel_.ReceiveFor(timeout);
  if (message.has_value()) return std::move(*message);
  // Nothing came: either the route is closed and drained, or the time ran
  // out. A Close racing the time-out may report either.
  if (channel_.IsClosed()) return routeClosedHere(SourceLocation::current());
  return ErrTimeout().Wrapf(SourceLocation::current(), "route '%s' got timeout after %s", name_,
                            util::mstime::FormatDuration(timeout));
}

void Route::Close() {
  // Closed before the flag is set, so an observer finds the route closed whether Close or OnClose
  // runs it.
  channel_.Close();
  std::function<void()> observer;
  {
    util::sync::MutexLock lock(&closeObserverLock_);
    if (closeObserved_) return;
    closeObserved_ = true;
    // Moved out to be called after the lock is released: an observer that calls Close or OnClose
    // on this route would otherwise block on closeObserverLock_.
    observer = std::move(closeObserver_);
  }
  if (observer) observer();
}

void Route::OnClose(std::function<void()> observer) {
  {
    util::sync::MutexLock lock(&closeObserverLock_);
    if (!closeObserved_) {
      // There is room for one observer; a second registered before Close replaces the first.
      closeObserver_ = std::move(observer);
      return;
    }
  }
  // Close has already passed, so the observer runs now, on the caller's task and outside the lock.
  if (observer) observer();
}

std::shared_ptr<Route> NewRoute(std::string name) {
  return newRouteWithCapacity(std::move(name), DefaultMaxMessages);
}

std::shared_ptr<Route> newRouteWithCapacity(std::string name, int capacity) {
  return std::make_shared<Route>(std::move(name), capacity);
}

}  // namespace infrastructure::network::netadapter::router
