#include "infrastructure/os/signal/signal.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "infrastructure/logger/logger.h"
#include "util/panics/panics.h"

namespace infrastructure::os::signal {

using util::errors::Error;
using util::errors::Result;

namespace {

// How long the listener waits on the signalfd before it looks for a queued
// shutdown request. A request waits at most this long to be taken.
constexpr int kRequestPollMs = 50;

sigset_t shutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void listen(int fd, std::shared_ptr<util::sync::OneShotSignal> shutdown) {
  auto& log = logger::RegisterSubSystem("QELD");
  auto& requests = ShutdownRequestChannel();
  try {
    // The RPC command fires the signal too; an interrupt after it only
    // finds a shutdown under way.
    auto onEvent = [&](const std::string& what) {
      if (!shutdown->Fired()) {
        log.Infof("%s. Shutting down...", what);
        shutdown->Fire();
      } else {
        log.Infof("%s. Already shutting down...", what);
      }
    };
    while (true) {
      pollfd p{fd, POLLIN, 0};
      const int n = poll(&p, 1, kRequestPollMs);
      if (n > 0) {
        signalfd_siginfo info{};
        while (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
          onEvent(util::errors::Sprintf("Received signal (%s)",
                                        SignalName(static_cast<int>(info.ssi_signo))));
        }
      } else if (n < 0 && errno != EINTR) {
        // Nothing the listener can do about a broken poll but keep taking
        // requests; pace it so it does not spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(kRequestPollMs));
      }
      while (requests.TryReceive()) onEvent("Shutdown requested");
    }
  } catch (...) {
    util::panics::HandlePanic(log, "InterruptListener");
  }
}

}  // namespace

util::channel::Channel<ShutdownRequest>& ShutdownRequestChannel() {
  static auto* channel = new util::channel::Channel<ShutdownRequest>(0);
  return *channel;
}

Result<void> BlockShutdownSignals() {
  const sigset_t set = shutdownSignals();
  const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (rc != 0) return Error::Newf("cannot block the shutdown signals: %s", std::strerror(rc));
  return util::errors::Ok();
}

const char* SignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "unknown signal";
  }
}

Result<std::shared_ptr<util::sync::OneShotSignal>> InterruptListener() {
  QEL_RETURN_IF_ERROR(BlockShutdownSignals());
  const sigset_t set = shutdownSignals();
  const int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return Error::Newf("cannot listen for shutdown signals: %s", std::strerror(errno));
  auto shutdown = std::make_shared<util::sync::OneShotSignal>();
  // A plain task: it lives as long as the process, like the log writer.
  std::thread(listen, fd, shutdown).detach();
  return shutdown;
}

}  // namespace infrastructure::os::signal
