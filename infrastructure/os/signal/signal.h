#pragma once

// The node's shutdown signal and the interrupt listener that fires it.
//
// SIGINT and SIGTERM both ask for a shutdown: a console user presses Ctrl-C,
// a service manager or `kill` sends SIGTERM. The listener reads them from a
// signalfd, so they must be blocked in every thread: a program calls
// BlockShutdownSignals first thing in main, before any other thread exists
// (threads inherit the mask). A thread that still had them unblocked would
// take the signal and the process would die without shutting down.

#include <memory>

#include "util/channel/channel.h"
#include "util/errors/errors.h"
#include "util/sync/oneshot.h"

namespace infrastructure::os::signal {

struct ShutdownRequest {};

// The process-wide channel without buffer on which the service handler asks
// for a shutdown. A Send waits until the listener has taken the request; the
// listener takes requests for as long as the process lives.
util::channel::Channel<ShutdownRequest>& ShutdownRequestChannel();

// Blocks SIGINT and SIGTERM in the calling thread. Error: the system's text.
util::errors::Result<void> BlockShutdownSignals();

// Makes the shutdown signal and starts the plain task that fires it on the
// first SIGINT, SIGTERM or shutdown request, logging under QELD
// "Received signal (%s). Shutting down..." or "Shutdown requested. Shutting
// down...", and every later one (also the first one after someone else,
// such as the RPC command, fired the signal) with "Already shutting
// down..." in place of "Shutting down...". The task ends with the process. Called once per run;
// it blocks both signals in the calling thread too. Error: the signalfd
// cannot be made (the system's text).
util::errors::Result<std::shared_ptr<util::sync::OneShotSignal>> InterruptListener();

// The name a shutdown signal is logged with ("interrupt", "terminated").
const char* SignalName(int signo);

}  // namespace infrastructure::os::signal
