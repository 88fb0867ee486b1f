// The process side of the operating-system tests, set up as a program's main
// sets itself up (shutdown signals blocked before any other thread):
//
//   os_test_helper listen              the interrupt listener, logging to stdout
//   os_test_helper request             as listen, and two shutdown requests
//   os_test_helper fire                as listen, and the signal fired by the
//                                      program itself (as the RPC command does)
//   os_test_helper limits WANT MIN     execenv::Initialize
//   os_test_helper service ARGS...     the node's options, then WinServiceMain
//   os_test_helper password EXPECTED   one password prompt; says whether the
//                                      answer matched, never the answer
//   os_test_helper lock PATH           takes the lock and holds it
//
// Exit codes: 0 done, 1 the operation failed (its error on stderr), 2 usage.

#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "infrastructure/config/config.h"
#include "infrastructure/logger/logger.h"
#include "infrastructure/os/execenv/execenv.h"
#include "infrastructure/os/filelock/filelock.h"
#include "infrastructure/os/signal/signal.h"
#include "infrastructure/os/terminal/terminal.h"
#include "infrastructure/os/winservice/winservice.h"

namespace {

namespace os = infrastructure::os;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int fail(const util::errors::Error& e) {
  std::fputs((e.Message() + "\n").c_str(), stderr);
  return 1;
}

// Stays alive for the test to look at, and ends by itself should the test
// never end it.
int linger() {
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
}

int listen(const std::string& mode) {
  infrastructure::logger::InitLogStdout(infrastructure::logger::LevelInfo);
  infrastructure::logger::SetLogLevels(infrastructure::logger::LevelInfo);
  auto shutdown = os::signal::InterruptListener();
  if (!shutdown) return fail(shutdown.error());
  if (mode == "fire") (*shutdown)->Fire();
  say("listening");
  if (mode == "request") {
    for (int i = 0; i < 2; ++i) {
      os::signal::ShutdownRequestChannel().Send(os::signal::ShutdownRequest{});
      say("request taken");
    }
  }
  (*shutdown)->Wait();
  say("shutdown signal fired");
  return linger();
}

int limits(const std::string& want, const std::string& min) {
  auto done = os::execenv::Initialize(os::limits::DesiredLimits{.FileLimitWant = std::stoull(want),
                                                                .FileLimitMin = std::stoull(min)});
  if (!done) return fail(done.error());
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  say("open-file limit " + std::to_string(lim.rlim_cur));
  return 0;
}

int service(int argc, char** argv) {
  auto flags = std::make_shared<infrastructure::config::Flags>(
      infrastructure::config::defaultFlags("/nonexistent/Qel"));
  auto parser = infrastructure::config::newConfigParser(
      *flags, infrastructure::config::ParserBehaviour::kFull, "veltad");
  try {
    std::vector<std::string> args(argv + 2, argv + argc);
    std::reverse(args.begin(), args.end());
    parser->parse(args);
  } catch (const CLI::Error& e) {
    std::fputs((std::string(e.what()) + "\n").c_str(), stderr);
    return 2;
  }
  auto cfg = std::make_shared<infrastructure::config::Config>();
  cfg->Flags = flags;
  auto run = os::winservice::WinServiceMain()(
      [](std::function<void()>) { return util::errors::Ok(); },
      os::winservice::ServiceDescription{
          .Name = "veltadsvc", .DisplayName = "veltad Service", .Description = "test"},
      cfg);
  if (!run.Err) return fail(run.Err.error());
  say(run.IsServiceRun ? "service run" : "console run");
  return 0;
}

int password(const std::string& expected) {
  auto answer = os::terminal::ReadPassword("Enter password for the key file:");
  if (!answer) return fail(answer.error());
  say(*answer == expected ? "password matched" : "password differs");
  return 0;
}

int lock(const std::string& path) {
  if (auto locked = os::filelock::TryLock(path); !locked) return fail(locked.error());
  say("locked");
  return linger();
}

}  // namespace

int main(int argc, char** argv) {
  if (auto blocked = os::signal::BlockShutdownSignals(); !blocked) return fail(blocked.error());
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "listen" || mode == "request" || mode == "fire") return listen(mode);
  if (mode == "limits" && argc == 4) return limits(argv[2], argv[3]);
  if (mode == "service") return service(argc, argv);
  if (mode == "password" && argc == 3) return password(argv[2]);
  if (mode == "lock" && argc == 3) return lock(argv[2]);
  return 2;
}
