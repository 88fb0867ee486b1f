#include "infrastructure/os/winservice/winservice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/sync/oneshot.h"
#include "util/sync/sync.h"
#include "util/testutil/process.h"
#include "util/testutil/result_matchers.h"
#include "version/version.h"

namespace infrastructure::os::winservice {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using util::errors::Error;
using util::errors::Result;
using util::testutil::ErrorText;
using util::testutil::IsOk;

const ServiceDescription kDescription{
    .Name = "veltadsvc", .DisplayName = "veltad Service", .Description = "The node."};

// A service control manager in memory. Each fault can be switched on by a
// test; every call is counted where a test needs it.
class fakeManager final : public ServiceManager {
 public:
  struct service {
    ServiceConfig config;
    std::uint32_t state = kStateStopped;
    std::vector<std::string> startArgs;
  };

  Result<void> Connect() override {
    if (failConnect) return Error::New("access denied");
    connected = true;
    return util::errors::Ok();
  }
  void Disconnect() override { connected = false; }
  Result<void> OpenService(const std::string& name) override {
    requireConnected();
    if (services.count(name) == 0) return Error::New("The specified service does not exist");
    ++openCount;
    return util::errors::Ok();
  }
  void CloseService(const std::string&) override { --openCount; }
  Result<void> CreateService(const ServiceConfig& config) override {
    requireConnected();
    services[config.Name] = service{.config = config, .state = kStateStopped, .startArgs = {}};
    ++openCount;
    return util::errors::Ok();
  }
  Result<void> DeleteService(const std::string& name) override {
    services.erase(name);
    return util::errors::Ok();
  }
  Result<void> StartService(const std::string& name,
                            const std::vector<std::string>& args) override {
    if (failStart) return Error::New("the service did not respond");
    services[name].startArgs = args;
    services[name].state = kStateRunning;
    return util::errors::Ok();
  }
  Result<Status> ControlService(const std::string& name, std::uint32_t cmd) override {
    if (failControl) return Error::New("the service cannot accept control messages");
    lastControl = cmd;
    services[name].state = kStateStopPending;
    return Status{.State = kStateStopPending, .Accepts = 0};
  }
  Result<Status> QueryService(const std::string& name) override {
    if (failQuery) return Error::New("the handle is invalid");
    ++queries;
    if (stopsAfterQueries && queries >= *stopsAfterQueries) services[name].state = kStateStopped;
    return Status{.State = services[name].state, .Accepts = 0};
  }

  void requireConnected() const {
    if (!connected) ADD_FAILURE() << "a call without a connection";
  }

  std::map<std::string, service> services;
  bool connected = false;
  int openCount = 0;
  int queries = 0;
  std::uint32_t lastControl = 0;
  std::optional<int> stopsAfterQueries;  // never stops when empty
  bool failConnect = false, failStart = false, failControl = false, failQuery = false;
};

struct entry {
  std::string type;
  std::uint32_t id = 0;
  std::string text;
  bool operator==(const entry&) const = default;
};

void PrintTo(const entry& e, std::ostream* os) { *os << e.type << " #" << e.id << " " << e.text; }

class fakeEventLog final : public EventLog {
 public:
  Result<void> RemoveSource(const std::string& name) override {
    if (failRemove) return Error::New("registry is read-only");
    if (sources.erase(name) == 0) return ErrEventSourceNotFound();
    return util::errors::Ok();
  }
  Result<void> InstallSource(const std::string& name, const std::string& messageFile,
                             std::uint32_t types) override {
    sources[name] = {messageFile, types};
    return util::errors::Ok();
  }
  Result<void> Open(const std::string& source) override {
    if (failOpen) return Error::New("no such event source");
    openSource = source;
    return util::errors::Ok();
  }
  void Close() override { openSource.reset(); }
  Result<void> Error(std::uint32_t id, const std::string& text) override QEL_REQUIRES(!mu_) {
    return add(entry{.type = "error", .id = id, .text = text});
  }
  Result<void> Info(std::uint32_t id, const std::string& text) override QEL_REQUIRES(!mu_) {
    return add(entry{.type = "info", .id = id, .text = text});
  }

  std::vector<entry> Entries() QEL_REQUIRES(!mu_) {
    util::sync::MutexLock lock(&mu_);
    return entries_;
  }
  bool WaitEntries(std::size_t n) QEL_REQUIRES(!mu_) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (Entries().size() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  std::map<std::string, std::pair<std::string, std::uint32_t>> sources;
  std::optional<std::string> openSource;
  bool failRemove = false, failOpen = false;

 private:
  Result<void> add(entry e) QEL_REQUIRES(!mu_) {
    util::sync::MutexLock lock(&mu_);
    entries_.push_back(std::move(e));
    return util::errors::Ok();
  }
  // Guards entries_: the service handler and the main routine's task write.
  util::sync::Mutex mu_;
  std::vector<entry> entries_ QEL_GUARDED_BY(mu_);
};

class fakeDispatcher final : public Dispatcher {
 public:
  Result<bool> IsInteractive() override {
    if (failInteractive) return Error::New("cannot open the process token");
    return interactive;
  }
  Result<void> Run(const std::string& name, Handler handler) override {
    ranFor = name;
    if (failRun) return Error::New("the service process could not connect to the controller");
    util::channel::Channel<ChangeRequest> requests(util::channel::kUnbounded);
    util::channel::Channel<Status> statuses(util::channel::kUnbounded);
    // The manager stops the service once it runs.
    requests.TrySend(ChangeRequest{.Cmd = kControlStop, .CurrentStatus = {}});
    result = handler({name}, requests, statuses);
    while (auto s = statuses.TryReceive()) reported.push_back(s->State);
    return util::errors::Ok();
  }

  bool interactive = true;
  bool failInteractive = false, failRun = false;
  std::string ranFor;
  HandlerResult result;
  std::vector<std::uint32_t> reported;
};

std::shared_ptr<const config::Config> configWith(const std::string& command) {
  auto flags = std::make_shared<config::Flags>(config::defaultFlags("/srv/Qel"));
  flags->ServiceOptions.ServiceCommand = command;
  flags->ConfigFile = "/srv/Qel/qel.conf";
  flags->AppDir = "/srv/Qel";
  flags->LogDir = "/srv/Qel/logs";
  auto cfg = std::make_shared<config::Config>();
  cfg->Flags = flags;
  return cfg;
}

// A service over fakes, with a clock that moves only when the service
// sleeps.
struct harness {
  std::shared_ptr<fakeManager> manager = std::make_shared<fakeManager>();
  std::shared_ptr<fakeEventLog> eventLog = std::make_shared<fakeEventLog>();
  std::shared_ptr<fakeDispatcher> dispatcher = std::make_shared<fakeDispatcher>();
  std::shared_ptr<util::mstime::ManualClock> clock =
      std::make_shared<util::mstime::ManualClock>(1'700'000'000'000);
  util::channel::Channel<signal::ShutdownRequest> shutdownRequests{0};

  Environment env(std::vector<std::string> args = {"/opt/qel/veltad", "--utxoindex"}) {
    auto c = clock;
    return Environment{.manager = manager,
                       .eventLog = eventLog,
                       .dispatcher = dispatcher,
                       .args = std::move(args),
                       .clock = clock,
                       .sleep = [c](util::mstime::Duration d) { c->Advance(d); },
                       .shutdownRequests = &shutdownRequests,
                       .spawn = {}};
  }
  Service service(const std::string& command, MainFunc main = nullptr) {
    if (!main) main = [](std::function<void()>) { return util::errors::Ok(); };
    return Service(std::move(main), kDescription, configWith(command), env());
  }
};

std::string summary() {
  return "veltad Service version " + version::Version() +
         "\nConfiguration file: /srv/Qel/qel.conf\nApplication directory: /srv/Qel\nLogs "
         "directory: /srv/Qel/logs\n";
}

// ---- Service commands ----

TEST(ServiceCommandTest, CommandsAreComparedExactly) {
  for (const std::string command : {"Install", "INSTALL", "install ", "pause", "uninstall"}) {
    harness h;
    EXPECT_THAT(h.service(command).performServiceCommand(),
                ErrorText("invalid service command [" + command + "]"));
    EXPECT_TRUE(h.manager->services.empty());
  }
}

TEST(ServiceCommandTest, InstallThenInstallAgain) {
  harness h;
  auto s = h.service("install");
  ASSERT_THAT(s.performServiceCommand(), IsOk());
  ASSERT_EQ(h.manager->services.count("veltadsvc"), 1u);
  const ServiceConfig& created = h.manager->services["veltadsvc"].config;
  EXPECT_EQ(created.ExecutablePath, "/opt/qel/veltad.exe");
  EXPECT_EQ(created.DisplayName, "veltad Service");
  EXPECT_EQ(created.Description, "The node.");
  // The missing source of a first install is no failure.
  ASSERT_EQ(h.eventLog->sources.count("veltadsvc"), 1u);
  EXPECT_EQ(h.eventLog->sources["veltadsvc"],
            std::make_pair(std::string("%SystemRoot%\\System32\\EventCreate.exe"), 7u));
  EXPECT_FALSE(h.manager->connected);
  EXPECT_EQ(h.manager->openCount, 0);

  EXPECT_THAT(s.performServiceCommand(), ErrorText("service veltadsvc already exists"));
  EXPECT_FALSE(h.manager->connected);
  EXPECT_EQ(h.manager->openCount, 0);
}

TEST(ServiceCommandTest, InstallReplacesAnOldEventSourceAndReportsOtherFailures) {
  harness h;
  h.eventLog->sources["veltadsvc"] = {"old.dll", 1};
  ASSERT_THAT(h.service("install").installService(), IsOk());
  EXPECT_EQ(h.eventLog->sources["veltadsvc"].second, 7u);

  harness failing;
  failing.eventLog->failRemove = true;
  EXPECT_THAT(failing.service("install").installService(), ErrorText("registry is read-only"));
}

TEST(ServiceCommandTest, ExecutablePath) {
  struct pathCase {
    std::string arg0, want;
  };
  const std::string cwd = std::filesystem::current_path().string();
  const std::vector<pathCase> cases = {
      {"/opt/qel/veltad", "/opt/qel/veltad.exe"},
      {"/opt/qel/veltad.exe", "/opt/qel/veltad.exe"},
      {"/opt/qel/veltad.bin", "/opt/qel/veltad.bin"},
      // A dot in a folder's name is not the file's extension.
      {"/opt/qel.d/veltad", "/opt/qel.d/veltad.exe"},
      {"/opt/a.b\\veltad", "/opt/a.b\\veltad.exe"},
      {"bin/veltad", cwd + "/bin/veltad.exe"},
      {"./veltad", cwd + "/veltad.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(Service::executablePath(c.arg0), c.want) << c.arg0;
}

TEST(ServiceCommandTest, RemoveAndStart) {
  harness h;
  EXPECT_THAT(h.service("remove").performServiceCommand(),
              ErrorText("service veltadsvc is not installed"));
  EXPECT_THAT(h.service("start").performServiceCommand(),
              ErrorText("could not access service: The specified service does not exist"));
  ASSERT_THAT(h.service("install").performServiceCommand(), IsOk());

  h.manager->failStart = true;
  EXPECT_THAT(h.service("start").performServiceCommand(),
              ErrorText("could not start service: the service did not respond"));
  h.manager->failStart = false;
  ASSERT_THAT(h.service("start").performServiceCommand(), IsOk());
  EXPECT_THAT(h.manager->services["veltadsvc"].startArgs,
              ElementsAre("/opt/qel/veltad", "--utxoindex"));

  ASSERT_THAT(h.service("remove").performServiceCommand(), IsOk());
  EXPECT_TRUE(h.manager->services.empty());
  // The event-log source stays registered.
  EXPECT_EQ(h.eventLog->sources.count("veltadsvc"), 1u);
  EXPECT_FALSE(h.manager->connected);
  EXPECT_EQ(h.manager->openCount, 0);
}

TEST(ServiceCommandTest, AFailedConnectionIsReturnedUnchanged) {
  for (const std::string command : {"install", "remove", "start", "stop"}) {
    harness h;
    h.manager->failConnect = true;
    EXPECT_THAT(h.service(command).performServiceCommand(), ErrorText("access denied")) << command;
  }
}

struct stopCase {
  std::string name;
  std::optional<int> stopsAfterQueries;
  bool failControl = false, failQuery = false;
  std::optional<std::string> wantError;
  std::chrono::milliseconds wantElapsed;
};

TEST(ServiceCommandTest, StopWaitsForTheStoppedState) {
  const std::vector<stopCase> cases = {
      {"stops after three polls", 3, false, false, std::nullopt, 900ms},
      {"never stops", std::nullopt, false, false, "timeout waiting for service to go to state=1",
       10'200ms},
      {"control refused", 1, true, false,
       "could not send control=1: the service cannot accept control messages", 0ms},
      {"status unreadable", 1, false, true,
       "could not retrieve service status: the handle is invalid", 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness h;
    h.manager->services["veltadsvc"].state = kStateRunning;
    h.manager->stopsAfterQueries = c.stopsAfterQueries;
    h.manager->failControl = c.failControl;
    h.manager->failQuery = c.failQuery;
    const auto start = h.clock->Now();
    auto stopped = h.service("stop").performServiceCommand();
    if (c.wantError) {
      EXPECT_THAT(stopped, ErrorText(*c.wantError));
    } else {
      EXPECT_THAT(stopped, IsOk());
      EXPECT_EQ(h.manager->lastControl, kControlStop);
    }
    EXPECT_EQ(h.clock->Now().Sub(start), c.wantElapsed);
    EXPECT_FALSE(h.manager->connected);
    EXPECT_EQ(h.manager->openCount, 0);
  }
}

// ---- The service handler ----

struct executeCase {
  std::string name;
  std::vector<ChangeRequest> requests;  // sent once the node has started
  int shutdownsBeforeExit;              // the main routine returns after this many
  std::optional<std::string> mainError;
  std::vector<Status> wantStatuses;
  std::vector<entry> wantEntries;
};

TEST(ExecuteTest, ReportsStatesAndAnswersControls) {
  const Status running{.State = kStateRunning, .Accepts = 5};
  const Status startPending{.State = kStateStartPending, .Accepts = 0};
  const Status stopPending{.State = kStateStopPending, .Accepts = 0};
  const Status stopped{.State = kStateStopped, .Accepts = 0};
  const entry started{.type = "info", .id = 1, .text = summary()};
  const std::vector<executeCase> cases = {
      {"stop",
       {{kControlStop, running}},
       1,
       std::nullopt,
       {startPending, running, stopPending, stopped},
       {started}},
      {"shutdown after interrogate and pause",
       {{kControlInterrogate, running}, {2, running}, {kControlShutdown, running}},
       1,
       std::nullopt,
       {startPending, running, running, stopPending, stopped},
       {started, {.type = "error", .id = 1, .text = "Unexpected control request #2."}}},
      {"a second stop while stopping",
       {{kControlStop, running}, {kControlStop, stopPending}},
       2,
       std::nullopt,
       {startPending, running, stopPending, stopPending, stopped},
       {started}},
      {"the node fails",
       {{kControlStop, running}},
       1,
       "database is corrupt",
       {startPending, running, stopPending, stopped},
       {started, {.type = "error", .id = 1, .text = "database is corrupt"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness h;
    util::sync::OneShotSignal stopNode;
    std::thread listener([&] {
      for (int i = 0; i < c.shutdownsBeforeExit; ++i) {
        if (!h.shutdownRequests.ReceiveFor(10s)) return;
      }
      stopNode.Fire();
    });
    auto mainError = c.mainError;
    auto s = h.service("", [&stopNode, mainError](std::function<void()> startedFn) {
      startedFn();
      startedFn();  // a second report changes nothing
      // Bounded: a handler that never asks for the shutdown fails the case.
      if (!stopNode.WaitFor(10s)) return Result<void>(Error::New("never asked to stop"));
      if (mainError) return Result<void>(Error::New(*mainError));
      return util::errors::Ok();
    });
    util::channel::Channel<ChangeRequest> requests(util::channel::kUnbounded);
    util::channel::Channel<Status> statuses(util::channel::kUnbounded);
    HandlerResult result;
    std::thread handler([&] { result = s.Execute({"veltadsvc"}, requests, statuses); });
    ASSERT_TRUE(h.eventLog->WaitEntries(1));
    for (const auto& r : c.requests) requests.TrySend(r);
    handler.join();
    listener.join();
    EXPECT_FALSE(result.ServiceSpecificExitCode);
    EXPECT_EQ(result.ExitCode, 0u);
    std::vector<Status> got;
    while (auto st = statuses.TryReceive()) got.push_back(*st);
    EXPECT_EQ(got, c.wantStatuses);
    EXPECT_EQ(h.eventLog->Entries(), c.wantEntries);
    EXPECT_TRUE(requests.IsClosed());
  }
}

// ---- Service runs ----

TEST(ServiceMainTest, ChoosesCommandServiceOrConsole) {
  {
    harness h;
    auto run = serviceMain(nullptr, kDescription, configWith("Install"), h.env());
    EXPECT_TRUE(run.IsServiceRun);
    EXPECT_THAT(run.Err, ErrorText("invalid service command [Install]"));
  }
  {
    harness h;
    auto run = serviceMain(nullptr, kDescription, configWith(""), h.env());
    EXPECT_FALSE(run.IsServiceRun);
    EXPECT_THAT(run.Err, IsOk());
    EXPECT_EQ(h.dispatcher->ranFor, "");
  }
  {
    harness h;
    h.dispatcher->failInteractive = true;
    auto run = serviceMain(nullptr, kDescription, configWith(""), h.env());
    EXPECT_FALSE(run.IsServiceRun);
    EXPECT_THAT(run.Err, ErrorText("cannot open the process token"));
  }
}

TEST(ServiceMainTest, StartedByTheManager) {
  harness h;
  h.dispatcher->interactive = false;
  // The manager's stop request reaches the listener, which ends the node.
  util::sync::OneShotSignal stopNode;
  std::thread listener([&] {
    if (h.shutdownRequests.ReceiveFor(10s)) stopNode.Fire();
  });
  auto run = serviceMain(
      [&stopNode](std::function<void()>) {
        if (!stopNode.WaitFor(10s)) return Result<void>(Error::New("never asked to stop"));
        return util::errors::Ok();
      },
      kDescription, configWith(""), h.env());
  listener.join();
  EXPECT_TRUE(run.IsServiceRun);
  EXPECT_THAT(run.Err, IsOk());
  EXPECT_EQ(h.dispatcher->ranFor, "veltadsvc");
  EXPECT_THAT(h.dispatcher->reported,
              ElementsAre(kStateStartPending, kStateRunning, kStateStopPending, kStateStopped));
  EXPECT_FALSE(h.eventLog->openSource.has_value());
  EXPECT_TRUE(h.eventLog->Entries().empty());
}

TEST(ServiceMainTest, StartFailures) {
  {
    harness h;
    h.eventLog->failOpen = true;
    EXPECT_THAT(h.service("").Start(), ErrorText("no such event source"));
    EXPECT_EQ(h.dispatcher->ranFor, "");
  }
  {
    harness h;
    h.dispatcher->failRun = true;
    EXPECT_THAT(h.service("").Start(),
                ErrorText("the service process could not connect to the controller"));
    const std::vector<entry> want = {
        {.type = "error",
         .id = 1,
         .text = "Service start failed: the service process could not connect to the controller"}};
    EXPECT_EQ(h.eventLog->Entries(), want);
    EXPECT_FALSE(h.eventLog->openSource.has_value());
  }
}

// ---- This platform ----

TEST(WinServiceMainTest, NoServiceManagerHere) {
  auto run = WinServiceMain()(nullptr, kDescription, configWith("install"));
  EXPECT_TRUE(run.IsServiceRun);
  EXPECT_THAT(run.Err, ErrorText("service commands are not available on this platform"));
  run = WinServiceMain()(nullptr, kDescription, configWith(""));
  EXPECT_FALSE(run.IsServiceRun);
  EXPECT_THAT(run.Err, IsOk());
}

TEST(WinServiceMainTest, AnEnvironmentWithoutAManagerRefusesCommands) {
  auto run = serviceMain(nullptr, kDescription, configWith("stop"), Environment{});
  EXPECT_TRUE(run.IsServiceRun);
  EXPECT_THAT(run.Err, ErrorText("service commands are not available on this platform"));
  run = serviceMain(nullptr, kDescription, configWith(""), Environment{});
  EXPECT_FALSE(run.IsServiceRun);
  EXPECT_THAT(run.Err, IsOk());
  Service s(nullptr, kDescription, configWith("install"), Environment{});
  EXPECT_THAT(s.performServiceCommand(),
              ErrorText("service commands are not available on this platform"));
  EXPECT_THAT(s.Start(), ErrorText("service commands are not available on this platform"));
}

TEST(WinServiceMainTest, TheProgramRefusesServiceCommands) {
  struct programCase {
    std::vector<std::string> args;
    int wantCode;
    std::string wantLine;
  };
  const std::vector<programCase> cases = {
      {{"service", "--service", "install"},
       1,
       "^service commands are not available on this platform$"},
      {{"service", "--service=stop"}, 1, "^service commands are not available on this platform$"},
      {{"service"}, 0, "^console run$"},
  };
  for (const auto& c : cases) {
    util::testutil::ProcessOptions options;
    options.args = c.args;
    auto started = util::testutil::Process::Start(QEL_OS_TEST_HELPER, options);
    ASSERT_THAT(started, IsOk());
    auto& p = **started;
    auto exit = p.WaitExit(10s);
    ASSERT_THAT(exit, IsOk());
    EXPECT_EQ(exit->code, c.wantCode) << p.Output();
    EXPECT_THAT(p.WaitForLine(c.wantLine, 1s), IsOk());
  }
}

}  // namespace
}  // namespace infrastructure::os::winservice
