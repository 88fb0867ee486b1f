/*
 * Serves the profiler's pages over HTTP on the loopback address. Start spawns a task that runs
 * serve, which checks the port, registers the handlers, binds and then blocks until the server
 * stops. The table in pages() drives both the index and the handlers that answer 501, so the two
 * agree on what this build lacks. Answers are built per request; a CPU profile also goes through a
 * temporary file and holds a process-wide lock meanwhile.
 */
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/panics/panics.h"
#include "util/profiling/heap_sample.h"
#include "util/profiling/profiling.h"

#if QEL_HAVE_GPERFTOOLS
#include <gperftools/profiler.h>
#endif

namespace util::profiling {

namespace {

constexpr const char* kIndexPath = "/debug/pprof";

// The profiles of the index, and whether this program can serve each.
struct page {
  const char* name;
  const char* what;
  // False makes serve register the 501 handler. True needs a handler of its own in serve, or the
  // path answers 404.
  bool served;
};

#if QEL_HAVE_GPERFTOOLS
constexpr bool kHaveGperftools = true;
#else
constexpr bool kHaveGperftools = false;
#endif

const std::vector<page>& pages() {
  static const std::vector<page> all = {
      {"heap", "a sample of the live heap objects", kHaveGperftools},
      {"allocs", "a sample of all past allocations", false},
      {"goroutine", "the stacks of all tasks", false},
      {"block", "stacks that led to blocking", false},
      {"mutex", "stacks of holders of contended locks", false},
      {"threadcreate", "stacks that led to new threads", false},
      {"cmdline", "the command line, secrets masked", true},
      {"profile", "a CPU profile (?seconds=N, at most 60)", kHaveGperftools},
      {"symbol", "symbol lookup", false},
      {"trace", "an execution trace", false},
  };
  return all;
}

std::string indexPage() {
  std::string html =
      "<html><head><title>/debug/pprof/</title></head><body>\n<p>Profiles:</p>\n<ul>\n";
  for (const auto& p : pages()) {
    html += util::errors::Sprintf("<li><a href=\"/debug/pprof/%s\">%s</a>: %s%s</li>\n", p.name,
                                  p.name, p.what, p.served ? "" : " (not in this build)");
  }
  html += "</ul>\n</body></html>\n";
  return html;
}

std::vector<std::string> processCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string cur;
  // The kernel ends each argument with a NUL, so two NULs in a row are an empty argument, which is
  // kept.
  for (char c : raw) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) args.push_back(cur);
  return args;
}

void notImplemented(httplib::Response& res, const std::string& name) {
  res.status = 501;
  res.set_content("the profile \"" + name + "\" is not available in this program\n",
                  "text/plain; charset=utf-8");
}

#if QEL_HAVE_GPERFTOOLS
constexpr int kDefaultCPUProfileSeconds = 30;

// One CPU profile at a time: the profiler is process-wide.
std::mutex& cpuProfileMutex() {
  static std::mutex mu;
  return mu;
}

void cpuProfile(const httplib::Request& req, httplib::Response& res) {
  int seconds = kDefaultCPUProfileSeconds;
  if (req.has_param("seconds")) {
    const std::string text = req.get_param_value("seconds");
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The whole text must be a positive int: "10s" stops early, 99999999999 is out of range and 0
    // is too small, and all of them give 400.
    if (ec != std::errc() || end != text.data() + text.size() || seconds <= 0) {
      res.status = 400;
      res.set_content("invalid seconds \"" + text + "\"\n", "text/plain; charset=utf-8");
      return;
    }
  }
  // A longer request is shortened, not refused: 90 records 60 seconds.
  if (seconds > kMaxCPUProfileSeconds) seconds = kMaxCPUProfileSeconds;
  // Does not wait: a second request gets 409 at once instead of blocking for up to a minute. The
  // lock is held until the function returns.
  std::unique_lock lock(cpuProfileMutex(), std::try_to_lock);
  if (!lock.owns_lock()) {
    res.status = 409;
    res.set_content("a CPU profile is already being recorded\n", "text/plain; charset=utf-8");
    return;
  }
  std::string path = (std::filesystem::temp_directory_path() / "qel-cpu-XXXXXX").string();
  // Replaces the X's in `path` itself and creates the file, so the name is unique. Only the name
  // is needed, because the profiler opens the file on its own.
  const int fd = mkstemp(path.data());
  if (fd < 0) {
    res.status = 500;
    res.set_content("cannot make a file for the CPU profile\n", "text/plain; charset=utf-8");
    return;
  }
  close(fd);
  if (ProfilerStart(path.c_str()) == 0) {
    std::filesystem::remove(path);
    res.status = 500;
    res.set_content("the CPU profiler cannot start\n", "text/plain; charset=utf-8");
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Must come before the file is read, since stopping writes out the remaining samples and closes
  // it.
  ProfilerStop();
  std::ifstream in(path, std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
  res.set_content(body, "application/octet-stream");
}
#endif

void serve(const std::string& port, infrastructure::logger::Logger& log) {
  int portNumber = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  // The number must fill the whole text, so an empty port, "http" and "6060x" are all refused
  // here, as are 0 and 70000.
  if (ec != std::errc() || end != port.data() + port.size() || portNumber < 1 ||
      portNumber > 65535) {
    log.Errorf("Profile server failed: invalid port \"%s\"", port);
    return;
  }
  const std::string address = "127.0.0.1:" + port;
  httplib::Server server;
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(kIndexPath, 303);
  });
  auto index = [](const httplib::Request&, httplib::Response& res) {
    res.set_content(indexPage(), "text/html; charset=utf-8");
  };
  server.Get(kIndexPath, index);
  server.Get("/debug/pprof/", index);
  server.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
    std::string text;
    // Masked on the argument list before joining, because a value in the "--x v" form is known
    // only by its place after the option.
    for (const auto& arg : MaskCommandLine(processCommandLine())) {
      if (!text.empty()) text += ' ';
      text += arg;
    }
    res.set_content(text + "\n", "text/plain; charset=utf-8");
  });
#if QEL_HAVE_GPERFTOOLS
  server.Get("/debug/pprof/heap", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(RawHeapSample(), "text/plain; charset=utf-8");
  });
  server.Get("/debug/pprof/profile", cpuProfile);
#endif
  for (const auto& p : pages()) {
    // Served pages got their handlers above. Without gperftools, heap and profile are unserved and
    // get the 501 handler here.
    if (p.served) continue;
    // Copied into the handler, which runs long after this loop has ended.
    const std::string name = p.name;
    server.Get("/debug/pprof/" + name, [name](const httplib::Request&, httplib::Response& res) {
      notImplemented(res, name);
    });
  }
  // Binding apart from listening lets a taken port be reported on its own, and the "listening"
  // line appear only once the port is held.
  if (!server.bind_to_port("127.0.0.1", portNumber)) {
    log.Errorf("Profile server failed: cannot listen on %s", address);
    return;
  }
  log.Infof("Profile server listening on %s", address);
  // Blocks here for as long as the server runs.
  if (!server.listen_after_bind()) log.Errorf("Profile server failed on %s", address);
}

}  // namespace

void Start(const std::string& port, infrastructure::logger::Logger& log) {
  // The port is copied because the caller's string may be gone when the task runs; the logger is
  // only referenced.
  util::panics::TaskWrapperFunc(log)("profiling.Start", [port, &log] { serve(port, log); });
}

}  // namespace util::profiling
