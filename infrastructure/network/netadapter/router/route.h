#pragma once

// A route: a named, bounded, first-in-first-out queue of messages between
// the task that fills it and the task that drains it.
//
// Enqueue never waits: a full route refuses the message at once, so a
// connection's receive task never stalls on a slow flow and a broadcast never
// stalls on a slow peer. The full and closed checks and the insertion happen
// under the channel's one lock, so nothing is ever inserted into a closed
// route. Dequeue still hands out what was queued before Close.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "app/appmessage/message.h"
#include "util/channel/channel.h"
#include "util/errors/errors.h"
#include "util/mstime/duration.h"
#include "util/sync/sync.h"

namespace infrastructure::network::netadapter::router {

namespace appmessage = app::appmessage;

// The capacity of an incoming route unless the caller gives another.
inline constexpr int DefaultMaxMessages = 200;
// The capacity of every outgoing route.
inline constexpr int outgoingRouteMaxMessages = 131272;

// A protocol error without ban, cause "timeout expired".
const util::errors::Error& ErrTimeout();
// A plain error "route is closed".
const util::errors::Error& ErrRouteClosed();
// A protocol error without ban, cause "route capacity has been reached".
const util::errors::Error& ErrRouteCapacityReached();

class Route {
 public:
  // `capacity` must be at least 1 (fatal otherwise): a route always holds
  // what it accepted until it is dequeued.
  Route(std::string name, int capacity);
  Route(const Route&) = delete;
  Route& operator=(const Route&) = delete;

  // Appends the message without waiting. Fails with "route is closed"
  // (wrapping ErrRouteClosed) once the route is closed, and with "route '%s'
  // reached capacity of %d: route capacity has been reached" (wrapping
  // ErrRouteCapacityReached) when it holds `capacity` messages.
  util::errors::Result<void> Enqueue(appmessage::MessagePtr message);

  // Enqueue that drops the message, logs it at info level and succeeds when
  // the route is closed or full.
  util::errors::Result<void> MaybeEnqueue(appmessage::MessagePtr message);

  // The oldest message, waiting as long as needed; once the route is closed
  // and empty, "route '%s' is closed: route is closed" (wrapping
  // ErrRouteClosed).
  util::errors::Result<appmessage::MessagePtr> Dequeue();

  // As Dequeue, waiting at most `timeout` on the steady clock. A closed,
  // empty route fails at once with "route is closed"; a time-out fails with
  // "route '%s' got timeout after %s: timeout expired" (wrapping ErrTimeout).
  util::errors::Result<appmessage::MessagePtr> DequeueWithTimeout(util::mstime::Duration timeout);

  // Closes the route for good and wakes every waiting Dequeue once the queued
  // messages are taken. A second Close does nothing.
  void Close() QEL_REQUIRES(!closeObserverLock_);
  bool IsClosed() const { return channel_.IsClosed(); }
  // Has `observer` called once the route is closed: by the first Close,
  // after the close, or here at once when the route is closed already. One
  // observer per route; a later one replaces an earlier one not yet called.
  // It may run under the router's map lock, so it must not wait or take
  // another router's or route's lock.
  void OnClose(std::function<void()> observer) QEL_REQUIRES(!closeObserverLock_);

  const std::string& Name() const { return name_; }
  int Capacity() const { return capacity_; }

 private:
  const std::string name_;
  const int capacity_;
  util::channel::Channel<appmessage::MessagePtr> channel_;
  // Guards closeObserver_ and closeObserved_.
  util::sync::Mutex closeObserverLock_;
  std::function<void()> closeObserver_ QEL_GUARDED_BY(closeObserverLock_);
  bool closeObserved_ QEL_GUARDED_BY(closeObserverLock_) = false;
};

// A route of capacity DefaultMaxMessages.
std::shared_ptr<Route> NewRoute(std::string name);
std::shared_ptr<Route> newRouteWithCapacity(std::string name, int capacity);

}  // namespace infrastructure::network::netadapter::router
