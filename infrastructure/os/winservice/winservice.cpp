#include "infrastructure/os/winservice/winservice.h"

#include <atomic>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "infrastructure/logger/logger.h"
#include "version/version.h"

namespace infrastructure::os::winservice {

using util::errors::Error;
using util::errors::Result;

namespace {

logger::Logger& log() { return logger::RegisterSubSystem("CNFG"); }

// Disconnects the manager on every way out of a command.
class connection {
 public:
  explicit connection(ServiceManager& m) : m_(m) {}
  ~connection() {
    if (connected_) m_.Disconnect();
  }
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;
  Result<void> open() {
    QEL_RETURN_IF_ERROR(m_.Connect());
    connected_ = true;
    return util::errors::Ok();
  }

 private:
  ServiceManager& m_;
  bool connected_ = false;
};

// Closes an opened service on every way out.
class openedService {
 public:
  openedService(ServiceManager& m, std::string name) : m_(m), name_(std::move(name)) {}
  ~openedService() { m_.CloseService(name_); }
  openedService(const openedService&) = delete;
  openedService& operator=(const openedService&) = delete;

 private:
  ServiceManager& m_;
  std::string name_;
};

// What Execute waits for: the main routine's end, its start, or a control
// request of the manager.
struct executeEvent {
  enum class Kind { kDone, kStarted, kRequest };
  Kind kind = Kind::kDone;
  Result<void> result;
  ChangeRequest request;
};

}  // namespace

const Error& ErrEventSourceNotFound() {
  static const Error e = Error::New("event-log source not found");
  return e;
}

Service::Service(MainFunc main, ServiceDescription description,
                 std::shared_ptr<const config::Config> cfg, Environment env)
    : main_(std::move(main)),
      description_(std::move(description)),
      cfg_(std::move(cfg)),
      env_(std::move(env)) {
  if (!env_.clock) env_.clock = util::mstime::SystemClock();
  if (!env_.sleep) env_.sleep = [](util::mstime::Duration d) { std::this_thread::sleep_for(d); };
  if (!env_.spawn) env_.spawn = util::panics::TaskWrapperFunc(log());
}

util::channel::Channel<signal::ShutdownRequest>& Service::shutdownRequests() const {
  return env_.shutdownRequests != nullptr ? *env_.shutdownRequests
                                          : signal::ShutdownRequestChannel();
}

std::string Service::executablePath(const std::string& arg0) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(arg0, ec);
  std::string path = ec ? arg0 : abs.lexically_normal().string();
  const auto sep = path.find_last_of("/\\");
  const std::string last = sep == std::string::npos ? path : path.substr(sep + 1);
  if (last.find('.') == std::string::npos) path += ".exe";
  return path;
}

Result<void> Service::performServiceCommand() {
  if (!env_.manager || !env_.eventLog) return Error::New(kNoServiceManager);
  const std::string& command = cfg_->Flags->ServiceOptions.ServiceCommand;
  if (command == "install") return installService();
  if (command == "remove") return removeService();
  if (command == "start") return startService();
  if (command == "stop") return controlService(kControlStop, kStateStopped);
  return Error::Newf("invalid service command [%s]", command);
}

Result<void> Service::installService() {
  const std::string exe = executablePath(env_.args.empty() ? std::string() : env_.args[0]);
  ServiceManager& m = *env_.manager;
  connection conn(m);
  QEL_RETURN_IF_ERROR(conn.open());
  if (m.OpenService(description_.Name)) {
    m.CloseService(description_.Name);
    return Error::Newf("service %s already exists", description_.Name);
  }
  QEL_RETURN_IF_ERROR(m.CreateService(ServiceConfig{.Name = description_.Name,
                                                    .ExecutablePath = exe,
                                                    .DisplayName = description_.DisplayName,
                                                    .Description = description_.Description}));
  openedService created(m, description_.Name);
  // A source left by an earlier install is replaced; none at all is the
  // usual case of a first install and no failure.
  if (auto removed = env_.eventLog->RemoveSource(description_.Name);
      !removed && !removed.error().Is(ErrEventSourceNotFound())) {
    return removed.error();
  }
  return env_.eventLog->InstallSource(description_.Name, kEventMessageFile, kEventTypesSupported);
}

Result<void> Service::removeService() {
  ServiceManager& m = *env_.manager;
  connection conn(m);
  QEL_RETURN_IF_ERROR(conn.open());
  if (!m.OpenService(description_.Name)) {
    return Error::Newf("service %s is not installed", description_.Name);
  }
  openedService opened(m, description_.Name);
  return m.DeleteService(description_.Name);
}

Result<void> Service::startService() {
  ServiceManager& m = *env_.manager;
  connection conn(m);
  QEL_RETURN_IF_ERROR(conn.open());
  if (auto r = m.OpenService(description_.Name); !r) {
    return Error::Newf("could not access service: %s", r.error().Message());
  }
  openedService opened(m, description_.Name);
  if (auto r = m.StartService(description_.Name, env_.args); !r) {
    return Error::Newf("could not start service: %s", r.error().Message());
  }
  return util::errors::Ok();
}

Result<void> Service::controlService(std::uint32_t cmd, std::uint32_t state) {
  ServiceManager& m = *env_.manager;
  connection conn(m);
  QEL_RETURN_IF_ERROR(conn.open());
  if (auto r = m.OpenService(description_.Name); !r) {
    return Error::Newf("could not access service: %s", r.error().Message());
  }
  openedService opened(m, description_.Name);
  auto status = m.ControlService(description_.Name, cmd);
  if (!status) return Error::Newf("could not send control=%d: %s", cmd, status.error().Message());
  const util::mstime::Time sent = env_.clock->Now();
  Status current = *status;
  while (current.State != state) {
    if (env_.clock->Now().Sub(sent) >= kControlTimeout) {
      return Error::Newf("timeout waiting for service to go to state=%d", state);
    }
    env_.sleep(kControlPollInterval);
    auto queried = m.QueryService(description_.Name);
    if (!queried) {
      return Error::Newf("could not retrieve service status: %s", queried.error().Message());
    }
    current = *queried;
  }
  return util::errors::Ok();
}

Result<void> Service::Start() {
  if (!env_.eventLog || !env_.dispatcher) return Error::New(kNoServiceManager);
  QEL_RETURN_IF_ERROR(env_.eventLog->Open(description_.Name));
  struct closer {
    EventLog& l;
    ~closer() { l.Close(); }
  } closeLog{*env_.eventLog};
  auto ran = env_.dispatcher->Run(
      description_.Name,
      [this](const std::vector<std::string>& args, util::channel::Channel<ChangeRequest>& requests,
             util::channel::Channel<Status>& statuses) {
        return Execute(args, requests, statuses);
      });
  if (!ran) {
    (void)env_.eventLog->Error(
        kEventID, util::errors::Sprintf("Service start failed: %s", ran.error().Message()));
    return ran.error();
  }
  return util::errors::Ok();
}

HandlerResult Service::Execute(const std::vector<std::string>& /*args*/,
                               util::channel::Channel<ChangeRequest>& requests,
                               util::channel::Channel<Status>& statuses) {
  constexpr std::uint32_t accepted = kAcceptStop | kAcceptShutdown;
  statuses.Send(Status{.State = kStateStartPending, .Accepts = 0});

  // One queue for the three things the loop waits for: the main routine's
  // end and start post into it, a forwarding task moves the manager's
  // requests into it until the request channel is closed.
  auto events = std::make_shared<util::channel::Channel<executeEvent>>(util::channel::kUnbounded);
  auto startedOnce = std::make_shared<std::atomic<bool>>(false);
  MainFunc mainRoutine = main_;
  env_.spawn("veltadMain-windows", [events, startedOnce, mainRoutine] {
    auto started = [events, startedOnce] {
      if (!startedOnce->exchange(true)) {
        events->Send(
            executeEvent{.kind = executeEvent::Kind::kStarted, .result = {}, .request = {}});
      }
    };
    events->Send(executeEvent{
        .kind = executeEvent::Kind::kDone, .result = mainRoutine(started), .request = {}});
  });
  std::thread forward([&requests, events] {
    while (auto r = requests.Receive()) {
      events->Send(executeEvent{.kind = executeEvent::Kind::kRequest, .result = {}, .request = *r});
    }
  });

  statuses.Send(Status{.State = kStateRunning, .Accepts = accepted});
  Result<void> mainResult;
  while (auto ev = events->Receive()) {
    if (ev->kind == executeEvent::Kind::kDone) {
      mainResult = ev->result;
      break;
    }
    if (ev->kind == executeEvent::Kind::kStarted) {
      logServiceStart();
      continue;
    }
    switch (ev->request.Cmd) {
      case kControlInterrogate:
        statuses.Send(ev->request.CurrentStatus);
        break;
      case kControlStop:
      case kControlShutdown:
        statuses.Send(Status{.State = kStateStopPending, .Accepts = 0});
        shutdownRequests().Send(signal::ShutdownRequest{});
        break;
      default:
        (void)env_.eventLog->Error(
            kEventID, util::errors::Sprintf("Unexpected control request #%d.", ev->request.Cmd));
        break;
    }
  }
  requests.Close();
  forward.join();
  if (!mainResult) (void)env_.eventLog->Error(kEventID, mainResult.error().Message());
  statuses.Send(Status{.State = kStateStopped, .Accepts = 0});
  return HandlerResult{.ServiceSpecificExitCode = false, .ExitCode = 0};
}

void Service::logServiceStart() {
  const config::Flags& flags = *cfg_->Flags;
  std::string summary =
      util::errors::Sprintf("%s version %s\n", description_.DisplayName, version::Version());
  summary += util::errors::Sprintf("Configuration file: %s\n", flags.ConfigFile);
  summary += util::errors::Sprintf("Application directory: %s\n", flags.AppDir);
  summary += util::errors::Sprintf("Logs directory: %s\n", flags.LogDir);
  if (auto r = env_.eventLog->Info(kEventID, summary); !r) {
    log().Errorf("Cannot write the start-up summary to the event log: %s", r.error().Message());
  }
}

RunResult serviceMain(MainFunc main, ServiceDescription description,
                      std::shared_ptr<const config::Config> cfg, Environment env) {
  auto dispatcher = env.dispatcher;
  if (!dispatcher) {
    if (cfg->Flags->ServiceOptions.ServiceCommand.empty()) {
      return RunResult{.IsServiceRun = false, .Err = util::errors::Ok()};
    }
    return RunResult{.IsServiceRun = true, .Err = Error::New(kNoServiceManager)};
  }
  Service s(std::move(main), std::move(description), cfg, std::move(env));
  if (!cfg->Flags->ServiceOptions.ServiceCommand.empty()) {
    return RunResult{.IsServiceRun = true, .Err = s.performServiceCommand()};
  }
  auto interactive = dispatcher->IsInteractive();
  if (!interactive) return RunResult{.IsServiceRun = false, .Err = interactive.error()};
  if (*interactive) return RunResult{.IsServiceRun = false, .Err = util::errors::Ok()};
  return RunResult{.IsServiceRun = true, .Err = s.Start()};
}

WinServiceMainFunc& WinServiceMain() {
  static WinServiceMainFunc f = [](MainFunc, const ServiceDescription&,
                                   std::shared_ptr<const config::Config> cfg) {
    if (cfg && !cfg->Flags->ServiceOptions.ServiceCommand.empty()) {
      return RunResult{.IsServiceRun = true, .Err = Error::New(kNoServiceManager)};
    }
    return RunResult{.IsServiceRun = false, .Err = util::errors::Ok()};
  };
  return f;
}

}  // namespace infrastructure::os::winservice
