#include "app/app.h"

#include <iostream>
#include <utility>
#include <vector>

#include "app/component_manager.h"
#include "app/database.h"
#include "app/log.h"
#include "infrastructure/logger/backend.h"
#include "infrastructure/os/execenv/execenv.h"
#include "infrastructure/os/signal/signal.h"
#include "util/profiling/profiling.h"
#include "version/version.h"

namespace app {

using util::errors::Result;
namespace os = infrastructure::os;

namespace {

// Actions run in the reverse order of their registration when the scope
// that holds them ends, also while a failure unwinds it (a fatal error is
// still reported and the log still closed).
class exitActions {
 public:
  exitActions() = default;
  exitActions(const exitActions&) = delete;
  exitActions& operator=(const exitActions&) = delete;
  ~exitActions() {
    while (!actions_.empty()) {
      auto action = std::move(actions_.back());
      actions_.pop_back();
      try {
        action();
      } catch (...) {
        // An action that fails leaves the process in no state to go on.
        util::panics::HandlePanic(Log(), "MAIN");
      }
    }
  }
  void Add(std::function<void()> action) { actions_.push_back(std::move(action)); }

 private:
  std::vector<std::function<void()>> actions_;
};

}  // namespace

const os::winservice::ServiceDescription& serviceDescription() {
  static const os::winservice::ServiceDescription description{
      .Name = "veltadsvc",
      .DisplayName = "veltad Service",
      .Description =
          "Downloads and stays synchronized with the Olvex blockDAG and provides DAG "
          "services to applications.",
  };
  return description;
}

void warnAboutIgnoredOptions(const infrastructure::config::Flags& flags) {
  namespace config = infrastructure::config;
  if (flags.BanDuration != config::defaultBanDuration) {
    Log().Warnf("--banduration has no effect: a ban lasts %s",
                util::mstime::FormatDuration(config::defaultBanDuration));
  }
  if (flags.BanThreshold != config::defaultBanThreshold) {
    Log().Warn(
        "--banthreshold has no effect: with --enablebanning a peer is banned for a protocol "
        "violation that calls for it, without any score");
  }
  if (!flags.Whitelists.empty()) {
    Log().Warn("--whitelist has no effect: no peer is exempt from banning");
  }
}

Result<void> veltadApp::main(std::function<void()> started) {
  auto listening = os::signal::InterruptListener();
  if (!listening) {
    Log().Error(listening.error());
    return listening.error();
  }
  const std::shared_ptr<util::sync::OneShotSignal> interrupt = *listening;
  exitActions atExit;
  atExit.Add([] { Log().Info("Shutdown complete"); });

  Log().Infof("Version %s", version::Version());
  warnAboutIgnoredOptions(*cfg_->Flags);

  if (!cfg_->Flags->Profile.empty()) util::profiling::Start(cfg_->Flags->Profile, Log());
  util::profiling::TrackHeap(cfg_->Flags->AppDir, Log());

  if (interrupt->Fired()) return util::errors::Ok();

  if (cfg_->Flags->ResetDatabase) {
    if (auto removed = removeDatabase(*cfg_); !removed) {
      Log().Error(removed.error());
      return removed.error();
    }
  }

  auto opened = openDB(*cfg_);
  if (!opened) {
    Log().Errorf("Loading database failed: %s", opened.error().Verbose());
    return opened.error();
  }
  std::shared_ptr<infrastructure::db::database::Database> database = std::move(*opened);
  // Cleared when the components did not stop in time: they may still be
  // inside the database, and closing it under them would crash the node on
  // its way out. Left open, the next start finds an unclean stop and checks
  // the stored state.
  auto componentsStopped = std::make_shared<bool>(true);
  atExit.Add([database, componentsStopped] {
    Log().Info("Gracefully shutting down the database...");
    if (!*componentsStopped) {
      Log().Error(
          "Failed to close the database: the components are still running; the next start "
          "checks the stored state");
      return;
    }
    if (auto closed = database->Close(); !closed) {
      Log().Errorf("Failed to close the database: %s", closed.error().Message());
    }
  });

  if (interrupt->Fired()) return util::errors::Ok();

  auto made = NewComponentManager(*cfg_, database, interrupt);
  if (!made) {
    Log().Errorf("Unable to start veltad: %s", made.error().Verbose());
    return made.error();
  }
  auto componentManager = std::make_shared<std::shared_ptr<ComponentManager>>(std::move(*made));
  atExit.Add([componentManager, componentsStopped] {
    *componentsStopped =
        shutdownComponents([cm = *componentManager] { cm->Stop(); }, kShutdownTimeout);
    // Stopped: nothing runs in the components any more, so they can go
    // before the database closes. Otherwise the stop task keeps them.
    if (*componentsStopped) componentManager->reset();
  });

  (*componentManager)->Start();
  if (started) started();
  interrupt->Wait();
  return util::errors::Ok();
}

Result<void> StartApp(int argc, const char* const* argv) {
  if (auto initialized = os::execenv::Initialize(desiredLimits); !initialized) {
    std::cerr << initialized.error().Message() << std::endl;
    return initialized.error();
  }

  auto cfg = infrastructure::config::LoadConfig(argc, argv);
  if (!cfg) {
    std::cerr << cfg.error().Message() << std::endl;
    return cfg.error();
  }

  // Destroyed last: closes the log after everything below wrote to it.
  struct closeLog {
    ~closeLog() { infrastructure::logger::BackendLog().Close(); }
  } logCloser;
  try {
    auto app = std::make_shared<veltadApp>(*cfg);
    auto run = os::winservice::WinServiceMain()(
        [app](std::function<void()> started) { return app->main(std::move(started)); },
        serviceDescription(), *cfg);
    if (!run.Err) {
      // A service command that fails would otherwise end the program with
      // exit code 1 and no word of why.
      std::cerr << run.Err.error().Message() << std::endl;
      return run.Err;
    }
    if (run.IsServiceRun) return util::errors::Ok();
    return app->main(nullptr);
  } catch (...) {
    util::panics::HandlePanic(Log(), "MAIN");
    throw;
  }
}

}  // namespace app
