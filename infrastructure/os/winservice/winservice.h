#pragma once

// Running the node as a service of a service control manager: the service
// commands (install, remove, start, stop) and the service handler that
// answers the manager while the node's main routine runs on a task of its
// own.
//
// The manager, its event log and its dispatcher are reached through the
// three interfaces below. This platform has no service control manager: the
// default WinServiceMain refuses every service command and runs the node in
// the console; the operations of Service run over whatever implementation
// they are given (the tests give fakes).
//
// The numbers below are those of the manager's interface and go to it
// unchanged.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "infrastructure/config/config.h"
#include "infrastructure/os/signal/signal.h"
#include "util/channel/channel.h"
#include "util/errors/errors.h"
#include "util/mstime/clock.h"
#include "util/mstime/duration.h"
#include "util/panics/panics.h"

namespace infrastructure::os::winservice {

// Service states.
inline constexpr std::uint32_t kStateStopped = 1;
inline constexpr std::uint32_t kStateStartPending = 2;
inline constexpr std::uint32_t kStateStopPending = 3;
inline constexpr std::uint32_t kStateRunning = 4;
// Control commands.
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
// Accepted controls: stop (1) and shutdown (4).
inline constexpr std::uint32_t kAcceptStop = 1;
inline constexpr std::uint32_t kAcceptShutdown = 4;
// Event log: the one event identifier, and the event types the source
// supports (error, warning and information).
inline constexpr std::uint32_t kEventID = 1;
inline constexpr std::uint32_t kEventTypesSupported = 7;
inline constexpr const char* kEventMessageFile = "%SystemRoot%\\System32\\EventCreate.exe";

// controlService's wait for the target state.
inline constexpr util::mstime::Duration kControlPollInterval = std::chrono::milliseconds(300);
inline constexpr util::mstime::Duration kControlTimeout = std::chrono::seconds(10);

struct Status {
  std::uint32_t State = 0;
  std::uint32_t Accepts = 0;
  bool operator==(const Status&) const = default;
};

// A control request of the manager, with the status last reported.
struct ChangeRequest {
  std::uint32_t Cmd = 0;
  Status CurrentStatus;
};

struct ServiceDescription {
  std::string Name;
  std::string DisplayName;
  std::string Description;
};

// A service as created: a service of its own process, started on demand,
// with normal error control and full access rights.
struct ServiceConfig {
  std::string Name;
  std::string ExecutablePath;
  std::string DisplayName;
  std::string Description;
};

// The service control manager. Services are named by their service name;
// every call but Connect needs a connection.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual util::errors::Result<void> Connect() = 0;
  virtual void Disconnect() = 0;
  // Opens the service (an error when it does not exist or cannot be
  // reached); CloseService closes what OpenService opened.
  virtual util::errors::Result<void> OpenService(const std::string& name) = 0;
  virtual void CloseService(const std::string& name) = 0;
  virtual util::errors::Result<void> CreateService(const ServiceConfig& config) = 0;
  virtual util::errors::Result<void> DeleteService(const std::string& name) = 0;
  virtual util::errors::Result<void> StartService(const std::string& name,
                                                  const std::vector<std::string>& args) = 0;
  // Sends a control command; the answer is the status it returned.
  virtual util::errors::Result<Status> ControlService(const std::string& name,
                                                      std::uint32_t cmd) = 0;
  virtual util::errors::Result<Status> QueryService(const std::string& name) = 0;
};

// The event log: its source registration and the writing of entries.
class EventLog {
 public:
  virtual ~EventLog() = default;
  // Error ErrEventSourceNotFound when there is no such source.
  virtual util::errors::Result<void> RemoveSource(const std::string& name) = 0;
  virtual util::errors::Result<void> InstallSource(const std::string& name,
                                                   const std::string& messageFile,
                                                   std::uint32_t types) = 0;
  virtual util::errors::Result<void> Open(const std::string& source) = 0;
  virtual void Close() = 0;
  virtual util::errors::Result<void> Error(std::uint32_t eventID, const std::string& text) = 0;
  virtual util::errors::Result<void> Info(std::uint32_t eventID, const std::string& text) = 0;
};

// The sentinel of a missing event-log source.
const util::errors::Error& ErrEventSourceNotFound();

// The service handler the dispatcher calls: the service's arguments, the
// manager's control requests (the handler closes the channel when it
// returns), the status reports it sends (the handler waits while the
// channel is full, so the dispatcher keeps reading it). Returns whether the exit code is
// the service's own, and the exit code.
struct HandlerResult {
  bool ServiceSpecificExitCode = false;
  std::uint32_t ExitCode = 0;
};
using Handler = std::function<HandlerResult(const std::vector<std::string>& args,
                                            util::channel::Channel<ChangeRequest>& requests,
                                            util::channel::Channel<Status>& statuses)>;

// The manager's side of a service process.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // Whether a user started the process (from a console) rather than the
  // manager.
  virtual util::errors::Result<bool> IsInteractive() = 0;
  // Runs `handler` for the service `name`; returns once it has returned.
  virtual util::errors::Result<void> Run(const std::string& name, Handler handler) = 0;
};

// The node's main routine: `started` is to be called once the components
// run (later calls do nothing); the result is the routine's error.
using MainFunc = std::function<util::errors::Result<void>(std::function<void()> started)>;

// The text every service command fails with on this platform.
inline constexpr const char* kNoServiceManager =
    "service commands are not available on this platform";

// What a service run needs of its surroundings. Without a manager, event
// log or dispatcher, the operations that need one fail with
// kNoServiceManager.
struct Environment {
  std::shared_ptr<ServiceManager> manager;
  std::shared_ptr<EventLog> eventLog;
  std::shared_ptr<Dispatcher> dispatcher;
  // The program's command line, its path first.
  std::vector<std::string> args;
  // Time and sleep of controlService's wait.
  std::shared_ptr<util::mstime::Clock> clock;
  std::function<void(util::mstime::Duration)> sleep;
  // Where stop and shutdown controls send their request; the process's
  // ShutdownRequestChannel when null.
  util::channel::Channel<signal::ShutdownRequest>* shutdownRequests = nullptr;
  // Spawns "veltadMain-windows"; a spawn of the CNFG logger when empty.
  util::panics::SpawnFunc spawn;
};

class Service {
 public:
  Service(MainFunc main, ServiceDescription description, std::shared_ptr<const config::Config> cfg,
          Environment env);

  // Runs the service command of the configuration: "install", "remove",
  // "start" or "stop", compared exactly; anything else fails with "invalid
  // service command [%s]".
  util::errors::Result<void> performServiceCommand();
  util::errors::Result<void> installService();
  util::errors::Result<void> removeService();
  util::errors::Result<void> startService();
  // Sends `cmd` and waits, polling every 300 ms on the clock, until the
  // service reaches `state`; fails after 10 s.
  util::errors::Result<void> controlService(std::uint32_t cmd, std::uint32_t state);
  // Runs as the service: opens the event log and runs the dispatcher with
  // Execute as the handler.
  util::errors::Result<void> Start();
  HandlerResult Execute(const std::vector<std::string>& args,
                        util::channel::Channel<ChangeRequest>& requests,
                        util::channel::Channel<Status>& statuses);
  // Writes the start-up summary to the event log as an information entry.
  void logServiceStart();

  // The executable path a service is installed with: the absolute form of
  // `arg0`, with ".exe" appended when its last path element (after the last
  // "/" or "\") has no ".".
  static std::string executablePath(const std::string& arg0);

 private:
  util::channel::Channel<signal::ShutdownRequest>& shutdownRequests() const;

  MainFunc main_;
  ServiceDescription description_;
  std::shared_ptr<const config::Config> cfg_;
  Environment env_;
};

// The result of a service run attempt: whether the run was a service run
// (the program then ends with the error, exit code 1 for an error), and the
// error.
struct RunResult {
  bool IsServiceRun = false;
  util::errors::Result<void> Err;
};

// Runs the service command, or the service when the manager started the
// process; answers "not a service run" for an interactive start.
RunResult serviceMain(MainFunc main, ServiceDescription description,
                      std::shared_ptr<const config::Config> cfg, Environment env);

using WinServiceMainFunc = std::function<RunResult(MainFunc, const ServiceDescription&,
                                                   std::shared_ptr<const config::Config>)>;

// The replaceable entry point the program calls before running the node.
// Its default, the only one on this platform: a service command fails with
// kNoServiceManager (a service run, so the program ends with exit code 1);
// without one the run is not a service run and the node runs in the console.
// Replaced, if at all, at process start before any other thread runs.
WinServiceMainFunc& WinServiceMain();

}  // namespace infrastructure::os::winservice
