/*
 * Checks the command-line masking, the heap tracker and the HTTP endpoint through the functions of
 * profiling.h. The tracker tests run TrackHeapWith on the test's own thread with a fake wait and a
 * fixed heap size, so no real interval passes. Log lines reach a captureLog from the backend's
 * writer task, which is why tests poll for them with Await. The endpoint's pages are read from a
 * helper process, whose command line and environment the test picks, while port failures run Start
 * in this process. The status expected of the heap and CPU pages depends on
 * QEL_TEST_HAVE_GPERFTOOLS.
 */
#include "util/profiling/profiling.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "infrastructure/logger/backend.h"
#include "profile.pb.h"
#include "util/profiling/gunzip_test_util.h"
#include "util/sync/sync.h"
#include "util/testutil/process.h"
#include "util/testutil/result_matchers.h"
#include "util/testutil/temp_dir.h"

namespace util::profiling {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using util::testutil::IsOk;
using util::testutil::TempDir;

// A logger whose lines a test reads back.
class captureLog {
 public:
  captureLog() : backend_(0) {
    EXPECT_THAT(
        backend_.AddLogWriter(std::make_unique<writer>(this), infrastructure::logger::LevelTrace),
        IsOk());
    EXPECT_THAT(backend_.Run(), IsOk());
    log_ = std::make_unique<infrastructure::logger::Logger>("PROF", backend_);
    log_->SetLevel(infrastructure::logger::LevelInfo);
  }
  // Runs before the members are destroyed, so the backend is closed while mu_ and lines_ still
  // exist for its writer.
  ~captureLog() { backend_.Close(); }

  infrastructure::logger::Logger& log() { return *log_; }
  std::vector<std::string> Lines() QEL_REQUIRES(!mu_) {
    // Returns a copy made under the lock, so callers can walk the lines while the writer task goes
    // on appending.
    util::sync::MutexLock lock(&mu_);
    return lines_;
  }
  // The lines that hold `what`, once there are at least `n` of them.
  std::vector<std::string> Await(const std::string& what, std::size_t n) QEL_REQUIRES(!mu_) {
    // Lines arrive on another task, so this polls every 5 ms. After 10 s it returns what it has,
    // and a missing line then shows as a wrong size in the caller instead of a hang.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (true) {
      // Rebuilt from all lines in each round, so no line is counted twice. More than `n` matches
      // are returned too, which lets callers notice extra lines.
      std::vector<std::string> found;
      for (const auto& l : Lines()) {
        if (l.find(what) != std::string::npos) found.push_back(l);
      }
      if (found.size() >= n || std::chrono::steady_clock::now() > until) return found;
      std::this_thread::sleep_for(5ms);
    }
  }

 private:
  class writer : public infrastructure::logger::WriteCloser {
   public:
    explicit writer(captureLog* c) : c_(c) {}
    util::errors::Result<std::size_t> Write(std::string_view bytes) override {
      util::sync::MutexLock lock(&c_->mu_);
      // Each call becomes one element, and the tests that count lines depend on that. The view is
      // copied because it need not outlive the call.
      c_->lines_.emplace_back(bytes);
      return bytes.size();
    }
    util::errors::Result<void> Close() override { return util::errors::Ok(); }

   private:
    captureLog* c_;
  };
  // Guards lines_: the backend's writer task appends, the test reads.
  util::sync::Mutex mu_;
  std::vector<std::string> lines_ QEL_GUARDED_BY(mu_);
  // Declared after mu_ and lines_ and so destroyed before them: it owns the writer, which uses
  // both. log_ is built from this backend and therefore comes after it.
  infrastructure::logger::Backend backend_;
  std::unique_ptr<infrastructure::logger::Logger> log_;
};

// ---- The command line ----

TEST(MaskCommandLineTest, SecretValuesAreMasked) {
  struct maskCase {
    std::vector<std::string> args, want;
  };
  // The argument after a bare secret option counts as its value whatever it looks like: in
  // "--password --password" the second one becomes "***". With "=", all that follows the first "="
  // is the value, so "--proxypass=x=y" leaves nothing of "x=y".
  const std::vector<maskCase> cases = {
      {{"veltad", "--password=hunter2"}, {"veltad", "--password=***"}},
      {{"veltad", "-p", "hunter2", "--utxoindex"}, {"veltad", "-p", "***", "--utxoindex"}},
      {{"w", "--private-key", "abc", "--proxypass=x=y"},
       {"w", "--private-key", "***", "--proxypass=***"}},
      {{"w", "-p=hunter2", "--password", "--password"}, {"w", "-p=***", "--password", "***"}},
      // A secret option last has no value to hide.
      {{"w", "--proxypass"}, {"w", "--proxypass"}},
      // Other options keep their values, also those that start alike.
      {{"w", "-phunter2", "-p-x"}, {"w", "-p***", "-p***"}},
      {{"w", "--passwords=1", "--pass", "x", "--profile=6060"},
       {"w", "--passwords=1", "--pass", "x", "--profile=6060"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_THAT(MaskCommandLine(c.args), ElementsAreArray(c.want));
}

// ---- The heap tracker ----

TEST(HeapDumpFileNameTest, MonthDayYearThenTime) {
  const char* oldTZ = std::getenv("TZ");
  // Copied at once, because setenv may invalidate the pointer that getenv returned. After this,
  // oldTZ only tells whether TZ was set.
  const std::string saved = oldTZ != nullptr ? oldTZ : "";
  setenv("TZ", "UTC", 1);
  // Makes the C library read TZ again. The file name uses local time, so the expected names hold
  // only with the zone pinned to UTC.
  tzset();
  // 2024-03-15 14:05:09 UTC.
  EXPECT_EQ(HeapDumpFileName(util::mstime::UnixMilliseconds(1710511509000)),
            "heap-03-15-2024T14.05.09.pprof");
  // Midnight on the first of January shows that every field keeps its leading zeros.
  EXPECT_EQ(HeapDumpFileName(util::mstime::UnixMilliseconds(946684800000)),
            "heap-01-01-2000T00.00.00.pprof");
  // The zone belongs to the whole process, so later tests need the old one back. A TZ that was not
  // set is removed, since an empty value is not the same as none.
  if (oldTZ != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(ProcessHeapDumpFileName(), ProcessHeapDumpFileName());
}

// A tracker that stops after `checks` intervals, with the heap size given.
struct trackerRun {
  int waits = 0;
  int heapReads = 0;
  // The functions capture `this`, so the trackerRun must outlive the tracker that uses its
  // options.
  HeapTrackerOptions options(const std::string& appDir, std::uint64_t limit, int checks,
                             std::uint64_t heap) {
    return HeapTrackerOptions{.appDir = appDir,
                              .limit = limit,
                              .wait =
                                  [this, checks](util::mstime::Duration d) {
                                    EXPECT_EQ(d, kHeapCheckInterval);
                                    // With `checks` 6 the calls see 0 to 5 and return true, then
                                    // the seventh sees 6 and ends the tracker. That gives six heap
                                    // reads and leaves waits at 7.
                                    return waits++ < checks;
                                  },
                              .heapBytes =
                                  [this, heap] {
                                    ++heapReads;
                                    return heap;
                                  },
                              .fileName = "heap-01-02-2026T03.04.05.pprof"};
  }
};

std::string readAll(const std::filesystem::path& p) {
  // Reads the bytes unchanged, as a gzip file needs: istreambuf_iterator does not skip white
  // space. A file that cannot be opened gives an empty string.
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(TrackHeapTest, AboveTheLimitEveryCheckRewritesOneFile) {
  TempDir dir("qel-profiling");
  captureLog logs;
  trackerRun run;
  const std::string appDir = (dir.Dir() / "Qel" / "simnet").string();
  // The dump of an earlier run under the same name, longer than a new one:
  // nothing of it may remain.
  std::filesystem::create_directories(std::filesystem::path(appDir) / "dumps");
  // The temporary stream closes at the end of the statement, so the whole 1 MiB is on disk before
  // the tracker starts.
  std::ofstream(std::filesystem::path(appDir) / "dumps" / "heap-01-02-2026T03.04.05.pprof")
      << std::string(1 << 20, 'x');
  // A limit of 0 with a heap of 5000 puts each of the six checks above the limit.
  TrackHeapWith(run.options(appDir, 0, 6, 5000), logs.log());
  EXPECT_EQ(run.heapReads, 6);
  const auto dumps = std::filesystem::path(appDir) / "dumps";
  struct stat st {};
  ASSERT_EQ(stat(dumps.c_str(), &st), 0);
  // The test made this folder itself, with 0755 under a umask of 022, so the tracker must also
  // tighten a folder that already exists.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dumps)) {
    files.push_back(e.path().filename().string());
  }
  // Six dumps leave a single file, and no temporary file stays beside it.
  EXPECT_THAT(files, ElementsAre("heap-01-02-2026T03.04.05.pprof"));
  perftools::profiles::Profile p;
  ASSERT_TRUE(p.ParseFromString(gunzip(readAll(dumps / files[0]))));
  // One type for objects and one for bytes. At least one sample is certain, since a heap without
  // sampled stacks is reported as a single total.
  EXPECT_EQ(p.sample_type_size(), 2);
  EXPECT_GE(p.sample_size(), 1);
  const auto saving = logs.Await("Saving heap statistics into", 6);
  ASSERT_EQ(saving.size(), 6u);
  EXPECT_THAT(saving[0],
              HasSubstr("[INF] PROF: Saving heap statistics into " + (dumps / files[0]).string() +
                        " (HeapAlloc=5000 > 0=heapLimit)"));
}

TEST(TrackHeapTest, BelowTheLimitNothingIsWritten) {
  TempDir dir("qel-profiling");
  captureLog logs;
  trackerRun run;
  // The heap equals the limit here: only a heap strictly above it is dumped.
  TrackHeapWith(run.options(dir.Path(), 5000, 6, 5000), logs.log());
  EXPECT_EQ(run.heapReads, 6);
  // is_empty throws when the folder is missing, so this also shows that the tracker created it.
  EXPECT_TRUE(std::filesystem::is_empty(dir.Dir() / "dumps"));
}

TEST(TrackHeapTest, UncreatableFolderEndsTheTracker) {
  TempDir dir("qel-profiling");
  // A regular file cannot have children, so creating "dumps" below it fails even for root, which a
  // test based on permissions could not promise.
  const auto file = dir.Dir() / "not-a-folder";
  std::ofstream(file) << "x";
  captureLog logs;
  trackerRun run;
  TrackHeapWith(run.options(file.string(), 0, 6, 5000), logs.log());
  // No wait and no heap read: the tracker gave up before its first interval.
  EXPECT_EQ(run.waits, 0);
  EXPECT_EQ(run.heapReads, 0);
  const auto errors = logs.Await("[ERR]", 1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0],
              HasSubstr("Could not create heap dumps folder at " + (file / "dumps").string()));
}

TEST(TrackHeapTest, AFailedDumpIsTriedAgain) {
  TempDir dir("qel-profiling");
  captureLog logs;
  trackerRun run;
  // A folder where the dump belongs.
  std::filesystem::create_directories(dir.Dir() / "dumps" / "heap-01-02-2026T03.04.05.pprof");
  TrackHeapWith(run.options(dir.Path(), 0, 3, 5000), logs.log());
  // Three reads and three error lines show that a failed dump does not end the loop.
  EXPECT_EQ(run.heapReads, 3);
  EXPECT_EQ(logs.Await("Could not create heap profile: ", 3).size(), 3u);
}

// ---- The endpoint ----

// The local addresses (hexadecimal, as the kernel shows them) on which the
// process `pid` listens on TCP `port`, IPv4 and IPv6.
std::vector<std::string> listenAddresses(pid_t pid, int port) {
  std::vector<std::string> found;
  char portHex[8];
  // The kernel writes the port as four upper-case hexadecimal digits, so 6060 is looked up as
  // "17AC".
  std::snprintf(portHex, sizeof portHex, "%04X", port);
  for (const char* table : {"tcp", "tcp6"}) {
    // These tables hold the sockets of the process's whole network namespace, so the port and the
    // state pick the rows.
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const auto colon = local.find(':');
      if (state == "0A" && colon != std::string::npos && local.substr(colon + 1) == portHex) {
        found.push_back(local.substr(0, colon));
      }
    }
  }
  return found;
}

httplib::Result get(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5s);
  // Must be longer than the CPU profile a test asks for, because that answer comes only after the
  // recording. Without an answer the result is false, so callers check it before use.
  client.set_read_timeout(10s);
  return client.Get(path);
}

TEST(ProfileServerTest, PagesOnLoopback) {
  const int port = util::testutil::FreeLoopbackPort();
  util::testutil::ProcessOptions options;
  options.args = {
      std::to_string(port), "--password=hunter2", "-p", "hunter3", "--proxypass", "hunter4",
      "--utxoindex"};
  options.env = {"TCMALLOC_SAMPLE_PARAMETER=524288"};
  auto started = util::testutil::Process::Start(QEL_PROFILING_TEST_HELPER, options);
  ASSERT_THAT(started, IsOk());
  auto& helper = **started;
  // The line is logged after the port is bound, so the requests below cannot come too early. The
  // "$" keeps port 6060 from matching 60601.
  ASSERT_THAT(helper.WaitForLine(R"(\[INF\] PROF: Profile server listening on 127\.0\.0\.1:)" +
                                     std::to_string(port) + "$",
                                 10s),
              IsOk());

  // 127.0.0.1 alone, as the kernel stores it.
  EXPECT_THAT(listenAddresses(helper.Pid(), port), ElementsAre("0100007F"));

  auto root = get(port, "/");
  ASSERT_TRUE(root) << httplib::to_string(root.error());
  // The client does not follow redirects by default, so the 303 itself is visible.
  EXPECT_EQ(root->status, 303);
  EXPECT_EQ(root->get_header_value("Location"), "/debug/pprof");

  auto index = get(port, "/debug/pprof");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  // "goroutine" is listed although its page answers 501: the index names unserved profiles too.
  for (const char* name : {"heap", "cmdline", "profile", "goroutine"}) {
    EXPECT_THAT(index->body, HasSubstr(std::string("/debug/pprof/") + name));
  }

  auto cmdline = get(port, "/debug/pprof/cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_EQ(cmdline->status, 200);
  EXPECT_THAT(cmdline->body, HasSubstr("--password=*** -p *** --proxypass *** --utxoindex"));
  // The three secrets share the prefix "hunter", so one check covers them all.
  EXPECT_THAT(cmdline->body, Not(HasSubstr("hunter")));

  for (const char* name :
       {"goroutine", "allocs", "block", "mutex", "threadcreate", "symbol", "trace"}) {
    auto page = get(port, std::string("/debug/pprof/") + name);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 501) << name;
  }
  auto unknown = get(port, "/debug/pprof/nothing-here");
  ASSERT_TRUE(unknown);
  // A name outside the table is 404, unlike a known profile that cannot be served, which is 501.
  EXPECT_EQ(unknown->status, 404);

  auto heap = get(port, "/debug/pprof/heap");
  auto badSeconds = get(port, "/debug/pprof/profile?seconds=abc");
  auto cpu = get(port, "/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(heap);
  ASSERT_TRUE(badSeconds);
  ASSERT_TRUE(cpu);
#if QEL_TEST_HAVE_GPERFTOOLS
  EXPECT_EQ(heap->status, 200);
  EXPECT_THAT(heap->body, HasSubstr("heap profile:"));
  EXPECT_EQ(badSeconds->status, 400);
  EXPECT_EQ(cpu->status, 200);
#else
  EXPECT_EQ(heap->status, 501);
  // Without the profiler the fallback handler answers before `seconds` is looked at, so a bad
  // value gives 501 and not 400.
  EXPECT_EQ(badSeconds->status, 501);
  EXPECT_EQ(cpu->status, 501);
#endif
  EXPECT_THAT(helper.Stderr(), Not(HasSubstr("hunter")));
}

TEST(ProfileServerTest, TakenPortOrBadPortIsOneErrorLine) {
  // Holds a port on 127.0.0.1 the way another program would.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free one, which getsockname reads back below.
  addr.sin_port = 0;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  // Each value fails at another step: the taken port when binding, "http" when parsed as a number,
  // and 70000 at the upper bound of 65535.
  for (const std::string& p : {port, std::string("http"), std::string("70000")}) {
    SCOPED_TRACE(p);
    captureLog logs;
    Start(p, logs.log());
    const auto errors = logs.Await("[ERR] PROF: Profile server failed", 1);
    ASSERT_EQ(errors.size(), 1u);
    // The task ended after its one line.
    std::this_thread::sleep_for(100ms);
    std::size_t errorLines = 0;
    // Counts every error line, whatever its text, so a second, different error would show. Each
    // comparison adds 0 or 1.
    for (const auto& l : logs.Lines()) errorLines += l.find("[ERR]") != std::string::npos;
    EXPECT_EQ(errorLines, 1u);
  }
  // Closed only after the loop, since the port must stay taken while Start tries it.
  close(fd);
}

}  // namespace
}  // namespace util::profiling
