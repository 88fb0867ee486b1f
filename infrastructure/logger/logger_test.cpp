/*
 * Tests levels, the line header, loggers and the registry in this process, and the start-up of the
 * log in a child process. The logger tests write through CapturedLog, which owns a backend and
 * gives out the lines once that backend is closed. The registry tests work on the process-wide
 * table instead, where a level or a new tag outlasts the test that set it; tests that change
 * levels there set them back to off, and the exact list of tags is compared before an extra one is
 * registered. The start-up tests compare the child's exit code and output, and the log files it
 * leaves.
 */
#include "infrastructure/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "infrastructure/logger/testfixtures/capture_writer.h"
#include "util/testutil/child_process.h"
#include "util/testutil/temp_dir.h"

namespace infrastructure::logger {
namespace {

using testfixtures::CaptureWriter;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using util::errors::SourceLocation;

// The header shows local time, so the fixed expectations hold only in UTC. tzset makes the C
// library read the changed variable; the setting stays for the rest of the process.
void useUtc() {
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(LevelTest, NamesAndParsing) {
  const std::string_view tags[] = {"TRC", "DBG", "INF", "WRN", "ERR", "CRT", "OFF", "OFF"};
  for (std::uint32_t v = 0; v < 8; ++v) EXPECT_EQ(Level{v}.String(), tags[v]);
  EXPECT_EQ(Level{1000}.String(), "OFF");

  struct Case {
    const char* text;
    Level level;
    bool ok;
  };
  // Rejected texts must come back as LevelInfo with false. Text is neither trimmed nor matched by
  // prefix: " info" and "warning" both fail, though "info" and "warn" pass.
  const Case cases[] = {
      {"trc", LevelTrace, true},   {"TRACE", LevelTrace, true},  {"dbg", LevelDebug, true},
      {"Debug", LevelDebug, true}, {"inf", LevelInfo, true},     {"info", LevelInfo, true},
      {"wrn", LevelWarn, true},    {"warn", LevelWarn, true},    {"err", LevelError, true},
      {"ERROR", LevelError, true}, {"crt", LevelCritical, true}, {"critical", LevelCritical, true},
      {"off", LevelOff, true},     {"OFF", LevelOff, true},      {"warning", LevelInfo, false},
      {"", LevelInfo, false},      {" info", LevelInfo, false},  {"show", LevelInfo, false},
  };
  for (const auto& c : cases) {
    auto [level, ok] = LevelFromString(c.text);
    EXPECT_EQ(ok, c.ok) << c.text;
    EXPECT_EQ(level, c.level) << c.text;
  }
}

TEST(FormatHeaderTest, Cases) {
  useUtc();
  using Tp = std::chrono::system_clock::time_point;
  // 2024-01-02 13:04:05.006 UTC
  const auto t = util::mstime::UnixMilliseconds(1704200645006);
  const SourceLocation where{"/src/app/protocol/flow.cpp", 120, "f"};
  const SourceLocation windows{"C:\\src\\flow.cpp", 7, "f"};
  const SourceLocation unknown{"", 55, "f"};
  struct Case {
    util::mstime::Time time;
    Level level;
    std::uint32_t flags;
    SourceLocation where;
    const char* want;
  };
  const Case cases[] = {
      {t, LevelInfo, 0, where, "2024-01-02 13:04:05.006 [INF] PROT: "},
      {t, LevelWarn, LogFlagShortFile, where, "2024-01-02 13:04:05.006 [WRN] PROT flow.cpp:120: "},
      {t, LevelWarn, LogFlagLongFile, where,
       "2024-01-02 13:04:05.006 [WRN] PROT /src/app/protocol/flow.cpp:120: "},
      {t, LevelWarn, LogFlagLongFile | LogFlagShortFile, where,
       "2024-01-02 13:04:05.006 [WRN] PROT flow.cpp:120: "},
      {t, LevelError, LogFlagShortFile, windows, "2024-01-02 13:04:05.006 [ERR] PROT flow.cpp:7: "},
      {t, LevelTrace, LogFlagShortFile, unknown, "2024-01-02 13:04:05.006 [TRC] PROT ???:0: "},
      {t, Level{9}, 0, where, "2024-01-02 13:04:05.006 [OFF] PROT: "},
      // 12:00:00.9996 is written as 12:00:01.000.
      {util::mstime::ToMSTime(
           Tp(std::chrono::seconds(1704196800) + std::chrono::microseconds(999600))),
       LevelInfo, 0, where, "2024-01-02 12:00:01.000 [INF] PROT: "},
      {util::mstime::UnixMilliseconds(-62135596800000), LevelDebug, 0, where,
       "0001-01-01 00:00:00.000 [DBG] PROT: "},
  };
  for (const auto& c : cases) {
    std::string buf;
    formatHeader(buf, c.time, c.level, "PROT", c.flags, c.where);
    EXPECT_EQ(buf, c.want);
  }
}

// A running backend with one writer that takes every level; lines are read
// after Close.
struct CapturedLog {
  explicit CapturedLog(std::uint32_t flags = 0)
      : lines(std::make_shared<std::vector<std::string>>()),
        backend(std::make_unique<Backend>(flags)),
        log("TEST", *backend) {
    EXPECT_TRUE(backend->AddLogWriter(std::make_unique<CaptureWriter>(lines), LevelTrace));
    EXPECT_TRUE(backend->Run());
    // A new logger is at LevelOff, so without this no line would reach the writer.
    log.SetLevel(LevelTrace);
  }
  // The messages, without the time stamp.
  std::vector<std::string> Messages() {
    // Close comes first, as the writer task may still be adding to lines until then. The stamp
    // "2024-01-02 13:04:05.006 " has 24 characters, so what is kept begins at the bracket before
    // the level.
    backend->Close();
    std::vector<std::string> out;
    for (const auto& l : *lines) out.push_back(l.substr(24));
    return out;
  }
  // log refers to *backend, so backend is declared before it: it is built earlier and destroyed
  // later.
  std::shared_ptr<std::vector<std::string>> lines;
  std::unique_ptr<Backend> backend;
  Logger log;
};

TEST(LoggerTest, WritesFormattedAndPlainLines) {
  CapturedLog c;
  c.log.Infof("block %s has %d parents", "abc", 3);
  c.log.Warn("plain", 42, std::string("values"));
  // A line feed in the message is kept and another is added, hence the two in the expected text.
  c.log.Errorf("ends in a line feed\n");
  c.log.Criticalf("%d%%", 100);
  c.log.Debug("one");
  c.log.Write(LevelError, "direct", 1);
  c.log.Writef(LevelTrace, "direct %s", "f");
  EXPECT_THAT(c.Messages(),
              ::testing::ElementsAre(
                  "[INF] TEST: block abc has 3 parents\n", "[WRN] TEST: plain 42 values\n",
                  "[ERR] TEST: ends in a line feed\n\n", "[CRT] TEST: 100%\n", "[DBG] TEST: one\n",
                  "[ERR] TEST: direct 1\n", "[TRC] TEST: direct f\n"));
}

TEST(LoggerTest, LinesCarryTheDateAndTimeOfTheMillisecondClock) {
  CapturedLog c;
  c.log.Infof("now");
  c.backend->Close();
  ASSERT_EQ(c.lines->size(), 1u);
  EXPECT_THAT((*c.lines)[0],
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} "
                           "\\[INF\\] TEST: now\n"));
}

TEST(LoggerTest, LinesBelowTheLevelAreNotRendered) {
  CapturedLog c;
  int rendered = 0;
  // Counts its calls, which tells a line that was never rendered from one that was rendered and
  // then dropped.
  const LogClosure closure([&] {
    ++rendered;
    return std::string("costly");
  });
  c.log.SetLevel(LevelWarn);
  c.log.Info(closure);
  c.log.Infof("%s", closure);
  EXPECT_EQ(rendered, 0);
  c.log.Warn("value:", closure);
  c.log.Warnf("format: %s", closure);
  EXPECT_EQ(rendered, 2);
  c.log.SetLevel(LevelOff);
  c.log.Criticalf("dropped");
  EXPECT_THAT(c.Messages(), ::testing::ElementsAre("[WRN] TEST: value: costly\n",
                                                   "[WRN] TEST: format: costly\n"));
}

TEST(LoggerTest, SourceLocationIsTheCallerOfTheLevelOperation) {
  for (std::uint32_t flags : {LogFlagShortFile, LogFlagShortFile | LogFlagLongFile}) {
    CapturedLog c(flags);
    // The call has to stay directly below this statement for the number to fit. The location is a
    // default argument of Format and Value, evaluated where the caller's text is converted, so it
    // names this file and not logger.h.
    const unsigned line = __LINE__ + 1;
    c.log.Warnf("message");
    const unsigned plainLine = __LINE__ + 1;
    c.log.Warn("plain");
    const auto messages = c.Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], fmt::format("[WRN] TEST logger_test.cpp:{}: message\n", line));
    EXPECT_EQ(messages[1], fmt::format("[WRN] TEST logger_test.cpp:{}: plain\n", plainLine));
  }
  CapturedLog longFile(LogFlagLongFile);
  longFile.log.Infof("x");
  const auto messages = longFile.Messages();
  ASSERT_EQ(messages.size(), 1u);
  // Only the end of the path is compared, as the part before it depends on where the sources are
  // built.
  EXPECT_THAT(messages[0], HasSubstr("/infrastructure/logger/logger_test.cpp:"));
}

TEST(LoggerTest, MeasuresExecutionTimeAndMemory) {
  CapturedLog c;
  // The start line is written at once. done writes the end line through a reference to c.log, so
  // it must be called while c lives.
  auto done = LogAndMeasureExecutionTime(c.log, "sync");
  done();
  LogMemoryStats(c.log, "heap");
  const auto messages = c.Messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "[TRC] TEST: sync start\n");
  EXPECT_THAT(messages[1], MatchesRegex("\\[TRC\\] TEST: sync end\\. Took: [0-9.]+(ns|µs|ms|s)\n"));
  EXPECT_THAT(messages[2], MatchesRegex("\\[DBG\\] TEST: heap: used memory: [0-9]+ bytes, total: "
                                        "[0-9]+ bytes\n"));
}

// Must hold the same tags as kNodeSubsystems in logger.cpp, in ascending byte order, since
// SupportedSubsystems sorts its result.
const std::vector<std::string> kNodeTags = {
    "ADXR", "BDAG", "BLTB", "BLVA", "CMGR", "CNFG", "DAA",  "DOMN", "MDMN", "MNDB", "NTAR", "PPMN",
    "PRFX", "PRNM", "PROT", "QELD", "REAC", "ROUT", "RPCS", "SCRP", "SYNC", "TXMP", "UTIL", "UTIN"};

TEST(RegistryTest, NodeTagsExistAtOffAndRegisteringIsIdempotent) {
  // The registry offers no way to remove a tag, so this exact comparison has to come before ZZTS
  // is registered below.
  EXPECT_EQ(SupportedSubsystems(), kNodeTags);
  for (const auto& tag : kNodeTags) EXPECT_EQ(RegisterSubSystem(tag).Level(), LevelOff) << tag;
  Logger& a = RegisterSubSystem("ZZTS");
  Logger& b = RegisterSubSystem("ZZTS");
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.Level(), LevelOff);
  EXPECT_EQ(a.Tag(), "ZZTS");
  EXPECT_EQ(&RegisterSubSystem("PROT"), &RegisterSubSystem("PROT"));
  EXPECT_EQ(SupportedSubsystems().back(), "ZZTS");
  // A new logger writes nothing at any level, so no backend needs to run.
  a.Criticalf("dropped");
  a.Critical("dropped");
}

TEST(RegistryTest, ParseAndSetLogLevels) {
  // The node's tags (and any a test registered), sorted.
  const std::string supported = fmt::format("{}", fmt::join(SupportedSubsystems(), ", "));
  // Compares only the beginning, since ZZTS may already be registered and sorts after the node's
  // tags.
  EXPECT_THAT(supported, ::testing::StartsWith("ADXR, BDAG, BLTB, BLVA, CMGR, CNFG, DAA, DOMN, "
                                               "MDMN, MNDB, NTAR, PPMN, PRFX, PRNM, PROT, QELD, "
                                               "REAC, ROUT, RPCS, SCRP, SYNC, TXMP, UTIL, UTIN"));
  struct Case {
    const char* text;
    const char* err;  // empty: success
    Level prot;       // afterwards
    Level bdag;
    Level others;
  };
  // Pairs take effect in order and stay after a later error: with "PROT=debug,BDAG" PROT ends at
  // debug though the call fails. A comma rules out the single-level form, so "info," is read as a
  // pair and sets nothing.
  const Case cases[] = {
      {"debug", "", LevelDebug, LevelDebug, LevelDebug},
      {"DEBUG", "", LevelDebug, LevelDebug, LevelDebug},
      {"dbg", "", LevelDebug, LevelDebug, LevelDebug},
      {"warning", "'warning' Isn't a valid log level", LevelOff, LevelOff, LevelOff},
      {"show", "'show' Isn't a valid log level", LevelOff, LevelOff, LevelOff},
      {"PROT=debug", "", LevelDebug, LevelOff, LevelOff},
      {"PROT=debug,BDAG=trace", "", LevelDebug, LevelTrace, LevelOff},
      {"PROT=debug,BDAG",
       "The specified debug level contains an invalid subsystem/level pair [BDAG]", LevelDebug,
       LevelOff, LevelOff},
      {"prot=debug", "", LevelOff, LevelOff, LevelOff},  // err filled below
      {"PROT=debug=x", "", LevelDebug, LevelOff, LevelOff},
      {"info,", "The specified debug level contains an invalid subsystem/level pair [info]",
       LevelOff, LevelOff, LevelOff},
      {"BDAG=trace,PROT=loud", "'loud' Isn't a valid log level", LevelOff, LevelTrace, LevelOff},
      {"PROT=", "'' Isn't a valid log level", LevelOff, LevelOff, LevelOff},
  };
  for (const auto& c : cases) {
    // Puts every logger back to off, so that a level seen below comes from this case alone.
    SetLogLevels(LevelOff);
    auto result = ParseAndSetLogLevels(c.text);
    std::string wantErr = c.err;
    // The message lists the tags registered at run time, so the constant table cannot hold it.
    if (std::string_view(c.text) == "prot=debug") {
      wantErr = "The specified subsystem [prot] is invalid -- supported subsytems " + supported;
    }
    if (wantErr.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(result.has_value()) << c.text << ": " << result.error().Message();
    } else {
      ASSERT_FALSE(result.has_value()) << c.text;
      EXPECT_EQ(result.error().Message(), wantErr) << c.text;
    }
    EXPECT_EQ(RegisterSubSystem("PROT").Level(), c.prot) << c.text;
    EXPECT_EQ(RegisterSubSystem("BDAG").Level(), c.bdag) << c.text;
    EXPECT_EQ(RegisterSubSystem("UTIL").Level(), c.others) << c.text;
  }
  SetLogLevels(LevelOff);
}

TEST(RegistryTest, SetLogLevelErrors) {
  auto unknownTag = SetLogLevel("NOPE", "info");
  ASSERT_FALSE(unknownTag.has_value());
  EXPECT_EQ(unknownTag.error().Message(), "'NOPE' Isn't a valid subsystem");
  auto unknownLevel = SetLogLevel("PROT", "verbose");
  ASSERT_FALSE(unknownLevel.has_value());
  EXPECT_EQ(unknownLevel.error().Message(), "'verbose' Isn't a valid log level");
  auto all = SetLogLevelsString("loud");
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().Message(), "'loud' Isn't a valid log level");
  ASSERT_TRUE(SetLogLevel("PROT", "WRN"));
  EXPECT_EQ(RegisterSubSystem("PROT").Level(), LevelWarn);
  SetLogLevels(LevelOff);
}

// A file that cannot be opened gives an empty string, so a missing log shows up as a failed search
// for its lines.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(InitLogTest, RoutesLevelsToTheNodeWriters) {
  const util::testutil::TempDir temp("qel-initlog");
  const auto dir = temp.Dir();
  // A child process keeps the writers that InitLog attaches to the process-wide backend out of the
  // other tests.
  auto r = util::testutil::RunChild(QEL_LOGGER_TEST_HELPER, {"init", (dir / "logs").string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string mainLog = readFile(dir / "logs" / "qel.log");
  const std::string errLog = readFile(dir / "logs" / "qel_err.log");
  // The main log is attached at LevelTrace and takes all four lines; the error log starts at
  // warnings and standard output at info.
  for (const char* line : {"[DBG] PROT: debug line 1\n", "[INF] PROT: info line 2\n",
                           "[WRN] PROT: warn line 3\n", "[CRT] PROT: critical line 4\n"}) {
    EXPECT_THAT(mainLog, HasSubstr(line));
  }
  EXPECT_THAT(errLog, ::testing::Not(HasSubstr("info line")));
  EXPECT_THAT(errLog, HasSubstr("[WRN] PROT: warn line 3\n"));
  EXPECT_THAT(errLog, HasSubstr("[CRT] PROT: critical line 4\n"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("debug line")));
  // The pattern has to match the whole output, so an extra, missing or reordered line fails the
  // test.
  EXPECT_THAT(r.out, MatchesRegex("[-0-9]+ [0-9:.]+ \\[INF\\] PROT: info line 2\n"
                                  "[-0-9]+ [0-9:.]+ \\[WRN\\] PROT: warn line 3\n"
                                  "[-0-9]+ [0-9:.]+ \\[CRT\\] PROT: critical line 4\n"
                                  "closed\n"));
}

TEST(InitLogTest, AFileThatCannotBeAddedEndsTheProcess) {
  const util::testutil::TempDir temp("qel-initlog-file");
  const auto file = temp.Dir() / "file";
  // A plain file where a folder is needed makes creating "logs" beneath it fail. The temporary
  // stream closes at the end of the statement, so the file is complete before the child starts.
  std::ofstream(file) << "not a folder";
  auto r =
      util::testutil::RunChild(QEL_LOGGER_TEST_HELPER, {"init-only", (file / "logs").string()});
  EXPECT_EQ(r.exitCode, 1);
  // TRC appears because InitLog adds the main log first, at LevelTrace, and the process ends at
  // that failure.
  EXPECT_EQ(r.err, "Error adding log file " + (file / "logs" / "qel.log").string() +
                       " as log rotator for level TRC: failed to create log directory: mkdir " +
                       file.string() + ": Not a directory");
}

}  // namespace
}  // namespace infrastructure::logger
