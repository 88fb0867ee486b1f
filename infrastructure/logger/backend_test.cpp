/*
 * Runs real backends against in-memory sinks, a blocking writer and temporary files, and checks
 * where lines end up. Most checks follow the same path: add writers, call Run, log through a
 * Logger, call Close, then read the results. Close matters before reading, because a logging call
 * only hands its line to the writer task and may return before the line is written. The concurrent
 * test combines level changes, logging and closing to check that no line is lost.
 */
#include "infrastructure/logger/backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "infrastructure/logger/logger.h"
#include "util/testutil/temp_dir.h"

namespace infrastructure::logger {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Collects the lines one writer receives; safe to read from any task.
struct Sink {
  std::mutex mu;
  std::vector<std::string> lines;
  bool closed = false;
  std::vector<std::string> Lines() {
    // The writer task may be appending at this moment, so callers get a copy made under the lock.
    std::lock_guard<std::mutex> l(mu);
    return lines;
  }
};

// The sink is shared with the test, which can therefore still read the lines after the backend has
// destroyed this writer.
class sinkWriter : public WriteCloser {
 public:
  explicit sinkWriter(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}
  util::errors::Result<std::size_t> Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> l(sink_->mu);
    sink_->lines.emplace_back(bytes);
    return bytes.size();
  }
  util::errors::Result<void> Close() override {
    std::lock_guard<std::mutex> l(sink_->mu);
    sink_->closed = true;
    return util::errors::Ok();
  }

 private:
  std::shared_ptr<Sink> sink_;
};

// The message part of a line, after the time stamp and the level.
std::string message(const std::string& line) {
  // The first colon followed by a space ends the prefix; the colons inside a time of day have no
  // space after them.
  const auto colon = line.find(": ");
  // Drops the two characters of the separator and the final line feed. For "x: ab\n" the size is 6
  // and the colon is at 1, so it takes 2 characters from position 3: "ab".
  return line.substr(colon + 2, line.size() - colon - 3);
}

TEST(BackendTest, RoutesEachLineToTheWritersItsLevelReaches) {
  auto main = std::make_shared<Sink>();
  auto err = std::make_shared<Sink>();
  auto out = std::make_shared<Sink>();
  Backend backend(0);
  ASSERT_TRUE(backend.AddLogWriter(std::make_unique<sinkWriter>(main), LevelTrace));
  ASSERT_TRUE(backend.AddLogWriter(std::make_unique<sinkWriter>(err), LevelWarn));
  ASSERT_TRUE(backend.AddLogWriter(std::make_unique<sinkWriter>(out), LevelInfo));
  ASSERT_TRUE(backend.Run());
  Logger log("PROT", backend);
  // The logger passes everything, so only the writers' own levels decide who gets a line.
  log.SetLevel(LevelTrace);

  struct Case {
    Level level;
    bool toMain, toErr, toOut;
  };
  // One row per level, lowest first. The expected lists keep this order: six lines for main, three
  // for err and four for out.
  const Case cases[] = {
      {LevelTrace, true, false, false}, {LevelDebug, true, false, false},
      {LevelInfo, true, false, true},   {LevelWarn, true, true, true},
      {LevelError, true, true, true},   {LevelCritical, true, true, true},
  };
  for (const auto& c : cases) log.Writef(c.level, "%s", std::string(c.level.String()));
  // Waits for the writer task, so the sinks are complete and the closed flags can be read without
  // their lock.
  backend.Close();

  auto messages = [](const std::shared_ptr<Sink>& s) {
    std::vector<std::string> m;
    for (const auto& l : s->Lines()) m.push_back(message(l));
    return m;
  };
  std::vector<std::string> wantMain, wantErr, wantOut;
  for (const auto& c : cases) {
    const std::string tag(c.level.String());
    if (c.toMain) wantMain.push_back(tag);
    if (c.toErr) wantErr.push_back(tag);
    if (c.toOut) wantOut.push_back(tag);
  }
  EXPECT_EQ(messages(main), wantMain);
  EXPECT_EQ(messages(err), wantErr);
  EXPECT_EQ(messages(out), wantOut);
  EXPECT_TRUE(main->closed && err->closed && out->closed);
}

TEST(BackendTest, WritersAreAddedBeforeRunAndRunIsOnce) {
  Backend backend(0);
  EXPECT_FALSE(backend.IsRunning());
  ASSERT_TRUE(backend.Run());
  EXPECT_TRUE(backend.IsRunning());
  auto again = backend.Run();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "The logger is already running");
  auto add = backend.AddLogWriter(NewStdoutWriter(), LevelInfo);
  ASSERT_FALSE(add.has_value());
  EXPECT_EQ(add.error().Message(), "The logger is already running");
  // The running check comes before any file work, so this path is never created.
  auto file = backend.AddLogFileWithCustomRotator("/tmp/never.log", LevelInfo, 1, 1);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().Message(), "The logger is already running");
  backend.Close();
  // The task resets the running flag before it ends, and Close joins it, so the flag is already
  // down here.
  EXPECT_FALSE(backend.IsRunning());
}

TEST(BackendTest, LoggingBeforeTheBackendRanIsFatal) {
  Backend backend(0);
  Logger log("TEST", backend);
  log.SetLevel(LevelInfo);
  // The level is tested before the state of the backend, so a suppressed line does not throw.
  log.Debugf("below the level: nothing happens");
  try {
    log.Infof("too early");
    FAIL();
  } catch (const util::errors::FatalError& e) {
    EXPECT_EQ(e.Message(), "Writing to the logger when it's not running");
  }
  try {
    // The unformatted call reports the same misuse with a different text, so both kinds are
    // checked.
    log.Info("too early");
    FAIL();
  } catch (const util::errors::FatalError& e) {
    EXPECT_EQ(e.Message(), "printing log without initializing");
  }
}

TEST(BackendTest, AfterCloseLinesGoToTheFallback) {
  auto sink = std::make_shared<Sink>();
  auto fallback = std::make_shared<Sink>();
  Backend backend(0, std::make_unique<sinkWriter>(fallback));
  ASSERT_TRUE(backend.AddLogWriter(std::make_unique<sinkWriter>(sink), LevelTrace));
  ASSERT_TRUE(backend.Run());
  Logger log("TEST", backend);
  log.SetLevel(LevelTrace);
  log.Infof("before");
  backend.Close();
  backend.Close();  // idempotent
  // Run was called once, so these lines are redirected rather than treated as fatal.
  log.Infof("after %d", 1);
  log.Info("after", 2);
  // Succeeds without starting a task; the next line logged must still reach the fallback.
  EXPECT_TRUE(backend.Run());  // does nothing once closed
  EXPECT_FALSE(backend.IsRunning());
  log.Info("after", 3);
  // Exactly one line shows that nothing logged after Close slipped through to the regular writer.
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_EQ(message(sink->Lines()[0]), "before");
  std::vector<std::string> late;
  for (const auto& l : fallback->Lines()) late.push_back(message(l));
  EXPECT_THAT(late, ElementsAre("after 1", "after 2", "after 3"));
}

// A writer that blocks in Write until released.
struct Gate {
  std::mutex mu;
  // Serves both directions: the writer announces that it has entered Write, and the test announces
  // that the gate is open. Each side waits with a condition, so a wake-up meant for the other does
  // no harm.
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
};
class gatedWriter : public WriteCloser {
 public:
  explicit gatedWriter(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  util::errors::Result<std::size_t> Write(std::string_view bytes) override {
    std::unique_lock<std::mutex> l(gate_->mu);
    ++gate_->entered;
    gate_->cv.notify_all();
    // Waiting releases the mutex, which lets the test read entered and set open. Once open, the
    // gate stays open, so the second line passes straight through.
    gate_->cv.wait(l, [&] { return gate_->open; });
    return bytes.size();
  }
  util::errors::Result<void> Close() override { return util::errors::Ok(); }

 private:
  std::shared_ptr<Gate> gate_;
};

TEST(BackendTest, AWriterWaitsUntilTheWriterTaskTookItsLine) {
  auto gate = std::make_shared<Gate>();
  Backend backend(0);
  ASSERT_TRUE(backend.AddLogWriter(std::make_unique<gatedWriter>(gate), LevelTrace));
  ASSERT_TRUE(backend.Run());
  Logger log("TEST", backend);
  log.SetLevel(LevelTrace);
  log.Infof("first");  // taken at once; the writer task then blocks in Write
  {
    std::unique_lock<std::mutex> l(gate->mu);
    // Makes sure that the writer task is stuck in Write and not back in Receive before the second
    // line is sent.
    gate->cv.wait(l, [&] { return gate->entered == 1; });
  }
  std::atomic<bool> returned{false};
  std::thread second([&] {
    log.Infof("second");
    returned = true;
  });
  // Gives the second task time to reach the hand-over. On a slow machine it may not get there, but
  // the check below still holds, so the delay cannot cause a false failure.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());  // nobody takes the line while the task is busy
  {
    std::lock_guard<std::mutex> l(gate->mu);
    gate->open = true;
  }
  // Frees the writer task, which returns to Receive and takes the second line; only then can the
  // join finish.
  gate->cv.notify_all();
  second.join();
  EXPECT_TRUE(returned.load());
  backend.Close();
}

TEST(BackendTest, LogFilesRotateBySize) {
  const util::testutil::TempDir temp("qel-rotate");
  const auto dir = temp.Dir();
  const auto path = dir / "a" / "b" / "test.log";
  Backend backend(0);
  // Neither "a" nor "b" exists yet, so this also covers creating nested folders. The limits are 1
  // KB per file and two rolled files.
  ASSERT_TRUE(backend.AddLogFileWithCustomRotator(path.string(), LevelTrace, 1, 2));
  ASSERT_TRUE(backend.Run());
  Logger log("TEST", backend);
  log.SetLevel(LevelTrace);
  // Each message has 49 characters, so with line feeds the lines take at least 5000 bytes. Three
  // files of 1024 bytes hold 3072, so the oldest rolls must be dropped.
  for (int i = 0; i < 100; ++i) log.Infof("line %03d %s", i, std::string(40, 'x'));
  backend.Close();

  struct stat st {};
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir / "a" / "b")) {
    names.push_back(e.path().filename().string());
    EXPECT_LE(std::filesystem::file_size(e.path()), 1024u) << e.path();
  }
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("test.1.log", "test.2.log", "test.log"));  // nothing compressed
  std::ifstream current(path);
  std::string last, line;
  while (std::getline(current, line)) last = line;
  // The newest line belongs in the file without a number.
  EXPECT_THAT(last, HasSubstr("line 099 "));
  std::ifstream older(dir / "a" / "b" / "test.1.log");
  std::getline(older, line);
  // A complete prefix at the start of the rolled file shows that the roll fell between two lines.
  EXPECT_THAT(line, HasSubstr("[INF] TEST: line "));
}

TEST(BackendTest, LogFileErrors) {
  const util::testutil::TempDir temp("qel-logfile-errors");
  const auto dir = temp.Dir();
  std::filesystem::create_directories(dir / "folder.log");
  std::ofstream(dir / "file") << "x";
  Backend backend(0);
  // A plain file stands where a folder is needed. mkdir reports that it exists, and the folder
  // check turns this into "Not a directory".
  auto noFolder =
      backend.AddLogFileWithCustomRotator((dir / "file" / "x.log").string(), LevelTrace, 1, 1);
  ASSERT_FALSE(noFolder.has_value());
  EXPECT_EQ(noFolder.error().Message(), "failed to create log directory: mkdir " +
                                            (dir / "file").string() + ": Not a directory");
  // The parent folder is fine here, but the path itself is a folder and cannot be opened as a log
  // file.
  auto noFile =
      backend.AddLogFileWithCustomRotator((dir / "folder.log").string(), LevelTrace, 1, 1);
  ASSERT_FALSE(noFile.has_value());
  EXPECT_THAT(noFile.error().Message(), ::testing::StartsWith("failed to create file rotator: "));
}

TEST(BackendTest, AddLogFileAndOwnLoggers) {
  const util::testutil::TempDir temp("qel-addlogfile");
  const auto path = temp.Dir() / "logs" / "wallet.log";
  Backend backend(0);
  ASSERT_TRUE(backend.AddLogFile(path.string(), LevelInfo));
  ASSERT_TRUE(backend.Run());
  auto own = backend.Logger("QWLT");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->Tag(), "QWLT");
  EXPECT_EQ(own->Level(), LevelOff);
  EXPECT_EQ(&own->backend(), &backend);
  // A new logger starts at LevelOff, so this line is dropped by the logger itself.
  own->Infof("silent at first");
  own->SetLevel(LevelDebug);
  // Passes the logger at LevelDebug but not the file at LevelInfo, so it is missing from the
  // expected lines too.
  own->Debugf("below the file's level");
  own->Infof("line %d", 1);
  own->Warn("line", 2);
  // Not in the registry: setting every registered logger leaves it alone.
  const auto tags = SupportedSubsystems();
  EXPECT_EQ(std::find(tags.begin(), tags.end(), "QWLT"), tags.end());
  EXPECT_FALSE(backend.AddLogFile((temp.Dir() / "late.log").string(), LevelInfo).has_value());
  backend.Close();
  std::ifstream in(path);
  std::vector<std::string> lines;
  // Cuts off the time stamp, which differs on each run, by starting at the bracket of the level.
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find('[')));
  EXPECT_THAT(lines, ElementsAre("[INF] QWLT: line 1", "[WRN] QWLT: line 2"));
}

TEST(BackendTest, DefaultFlagsComeFromLogflags) {
  struct Case {
    const char* value;
    std::uint32_t flags;
  };
  // Names must match exactly: capitals and a leading space are not accepted, while unknown and
  // empty elements are skipped without stopping the search.
  const Case cases[] = {
      {"", 0},
      {"shortfile", LogFlagShortFile},
      {"longfile", LogFlagLongFile},
      {"longfile,shortfile", LogFlagLongFile | LogFlagShortFile},
      {"LongFile", 0},
      {" shortfile", 0},
      {"x,,longfile", LogFlagLongFile},
  };
  for (const auto& c : cases) {
    setenv("LOGFLAGS", c.value, 1);
    EXPECT_EQ(getDefaultFlags(), c.flags) << c.value;
    EXPECT_EQ(NewBackend()->Flags(), c.flags) << c.value;
  }
  // Covers the case of no variable at all, as opposed to an empty one, and leaves the environment
  // clean for later tests.
  unsetenv("LOGFLAGS");
  EXPECT_EQ(getDefaultFlags(), 0u);
}

// Many tasks log while levels change and the backend closes under them: every
// line that passed its level is written whole, exactly once, either by the
// writer task or by the fallback, and each task's lines keep their order.
TEST(BackendTest, ConcurrentLoggingLevelChangesAndClose) {
  auto sink = std::make_shared<Sink>();
  auto fallback = std::make_shared<Sink>();
  // The source location in each line gives the checks below one more part that must arrive whole.
  Backend backend(LogFlagShortFile, std::make_unique<sinkWriter>(fallback));
  ASSERT_TRUE(backend.AddLogWriter(std::make_unique<sinkWriter>(sink), LevelTrace));
  ASSERT_TRUE(backend.Run());
  Logger steady("STDY", backend);
  Logger flapping("FLAP", backend);
  // Never changed afterwards, so each Infof of this logger must appear and no Tracef may. That
  // makes its line count exact.
  steady.SetLevel(LevelDebug);

  constexpr int kTasks = 8;
  constexpr int kLines = 300;
  std::atomic<bool> stop{false};
  std::thread levels([&] {
    for (int i = 0; !stop; ++i) {
      // Switches between everything and nothing, so how many of this logger's lines appear depends
      // on timing; they are checked for form but not counted.
      flapping.SetLevel(i % 2 == 0 ? LevelTrace : LevelOff);
      SetLogLevels(i % 2 == 0 ? LevelDebug : LevelOff);  // the registry, concurrently
      (void)SupportedSubsystems();
      std::this_thread::yield();
    }
    SetLogLevels(LevelOff);
  });
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        steady.Infof("task %d line %d", t, i);
        flapping.Trace("flap", t, i);
        steady.Tracef("below the level");
      }
    });
  }
  // Close in the middle of the stream, from two tasks at once.
  auto closeMidway = [&] {
    while (sink->Lines().size() < 50) std::this_thread::sleep_for(1ms);
    backend.Close();
  };
  // Both closers wait for 50 lines and then race. One does the work, and the other returns only
  // after the writers are closed.
  std::thread closer(closeMidway);
  std::thread secondCloser(closeMidway);
  for (auto& t : tasks) t.join();
  closer.join();
  secondCloser.join();
  // Set only after the logging tasks have ended, so levels keep changing during the whole run.
  stop = true;
  levels.join();

  std::vector<int> next(kTasks, 0);
  int steadyLines = 0;
  // All tasks are joined by now, so the lists can be read without their locks.
  for (const auto* lines : {&sink->lines, &fallback->lines}) {
    std::vector<int> nextInPart(kTasks, -1);
    for (const auto& l : *lines) {
      ASSERT_EQ(l.back(), '\n');
      ASSERT_EQ(std::count(l.begin(), l.end(), '\n'), 1) << l;
      int t = 0, i = 0;
      if (const auto at = l.find("task "); at != std::string::npos) {
        ASSERT_THAT(l, HasSubstr("[INF] STDY backend_test.cpp:"));
        ASSERT_EQ(std::sscanf(l.c_str() + at, "task %d line %d", &t, &i), 2) << l;
        // Strictly rising numbers rule out repeats and swaps within a list; gaps are allowed,
        // since the missing lines may be in the other one.
        EXPECT_GT(i, nextInPart[static_cast<std::size_t>(t)]) << l;
        nextInPart[static_cast<std::size_t>(t)] = i;
        ++steadyLines;
      } else {
        ASSERT_THAT(l, HasSubstr("[TRC] FLAP backend_test.cpp:"));
      }
    }
  }
  // Both lists together must hold 8 * 300 = 2400 lines.
  EXPECT_EQ(steadyLines, kTasks * kLines);
  EXPECT_TRUE(sink->closed);
  EXPECT_GE(sink->lines.size(), 50u);
  EXPECT_FALSE(fallback->lines.empty());  // the tasks outlived the backend
}

}  // namespace
}  // namespace infrastructure::logger
