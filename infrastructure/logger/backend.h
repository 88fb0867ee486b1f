#pragma once

// The log backend: a list of output writers, each with its own minimum level,
// and one writer task that takes finished lines from an unbuffered channel and
// hands each line to every writer whose level it reaches.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "infrastructure/logger/level.h"
#include "util/channel/channel.h"
#include "util/errors/errors.h"
#include "util/sync/sync.h"

namespace infrastructure::logger {

// Flags of a backend: when either is set, every line carries the source
// location of the code that wrote it (the short form wins when both are).
inline constexpr std::uint32_t LogFlagLongFile = 1;
inline constexpr std::uint32_t LogFlagShortFile = 2;

// Initial capacity of a line's buffer; longer lines grow it.
inline constexpr std::size_t normalLogSize = 512;
inline constexpr std::uint64_t defaultThresholdKB = 100000;
inline constexpr std::uint32_t defaultMaxRolls = 8;

// The flags named by the environment variable LOGFLAGS: its value split at
// ","; "longfile" and "shortfile" (exact) set their flag, anything else is
// ignored.
std::uint32_t getDefaultFlags();

// A byte sink the backend writes lines to and closes at the end: a file,
// standard output, a test capture.
class WriteCloser {
 public:
  virtual ~WriteCloser() = default;
  virtual util::errors::Result<std::size_t> Write(std::string_view bytes) = 0;
  virtual util::errors::Result<void> Close() = 0;
};

// Standard output. Close flushes it but leaves it open: the process still
// prints after the log is closed.
std::unique_ptr<WriteCloser> NewStdoutWriter();

// Standard error, unbuffered; Close leaves it open.
std::unique_ptr<WriteCloser> NewStderrWriter();

// A log file that rolls over once it would pass thresholdKB kilobytes: the
// file "name.ext" becomes "name.1.ext", older rolls move up by one, and at most
// maxRolls rolled files are kept. Rolled files are not compressed. Appends to
// an existing file. Error: the text of the failure to open the file.
util::errors::Result<std::unique_ptr<WriteCloser>> NewRotatingFileWriter(const std::string& path,
                                                                         std::uint64_t thresholdKB,
                                                                         std::uint32_t maxRolls);

// One finished line: its bytes, line feed included, and its level.
struct logEntry {
  std::string log;
  Level level;
};

class logWriter;
class Logger;

class Backend {
 public:
  // A backend with the given flags, no writers, not running. Lines written
  // after the writer task ended go to `fallback` (standard error when null).
  explicit Backend(std::uint32_t flags, std::unique_ptr<WriteCloser> fallback = nullptr);
  // Closes the backend.
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Appends a writer that receives the lines of `level` and above. Refused
  // with "The logger is already running" once Run was called.
  util::errors::Result<void> AddLogWriter(std::unique_ptr<WriteCloser> writer, Level level)
      QEL_REQUIRES(!mu_);

  // Appends a rotated log file (see NewRotatingFileWriter), creating its folder
  // and the missing parents with permissions 0700. Errors: "The logger is
  // already running"; "failed to create log directory: %+v"; "failed to create
  // file rotator: %s".
  util::errors::Result<void> AddLogFileWithCustomRotator(const std::string& path, Level level,
                                                         std::uint64_t thresholdKB,
                                                         std::uint32_t maxRolls) QEL_REQUIRES(!mu_);

  // AddLogFileWithCustomRotator with the rotation of the wallet's log files:
  // 100000 KB per file and 8 rolled files.
  util::errors::Result<void> AddLogFile(const std::string& path, Level level) QEL_REQUIRES(!mu_);

  // A new logger of `tag` at LevelOff writing to this backend, which must
  // outlive it. Unlike RegisterSubSystem it is not entered in the table of
  // subsystem loggers, so --loglevel does not reach it.
  std::unique_ptr<logger::Logger> Logger(std::string tag);

  // Starts the writer task. Error: "The logger is already running" when it
  // was started before. After Close it does nothing.
  util::errors::Result<void> Run() QEL_REQUIRES(!mu_);

  bool IsRunning() const { return isRunning_.load() == 1; }

  // Stops taking lines, waits until the writer task has handed every line it
  // took to the writers and ended, then closes every writer (errors ignored).
  // May be called more than once and from several tasks; every call returns
  // once the writers are closed. Lines written meanwhile or afterwards go to
  // the fallback writer.
  void Close() QEL_REQUIRES(!mu_);

  std::uint32_t Flags() const { return flag_; }

 private:
  friend class logger::Logger;

  // True once Run was called: a line written before that is a broken
  // invariant, one written after the writer task ended is only redirected.
  bool started() const { return started_.load(); }
  void writeFallback(std::string_view line) QEL_REQUIRES(!fallbackMu_);
  void runBlocking(std::vector<logWriter*> writers);

  const std::uint32_t flag_;
  std::atomic<std::uint32_t> isRunning_{0};
  std::atomic<bool> started_{false};
  const std::shared_ptr<util::channel::Channel<logEntry>> writeChan_;

  // Guards the writer list and the writer task's life: taken by
  // AddLogWriter, Run and Close (for its whole run, so Close calls queue up).
  util::sync::Mutex mu_;
  std::vector<std::unique_ptr<logWriter>> writers_ QEL_GUARDED_BY(mu_);
  std::thread writerTask_ QEL_GUARDED_BY(mu_);
  bool closed_ QEL_GUARDED_BY(mu_) = false;

  // Serialises lines written to the fallback writer by several tasks.
  util::sync::Mutex fallbackMu_;
  std::unique_ptr<WriteCloser> fallback_ QEL_GUARDED_BY(fallbackMu_);
};

// A backend with the flags of LOGFLAGS.
std::unique_ptr<Backend> NewBackend();
std::unique_ptr<Backend> NewBackendWithFlags(std::uint32_t flags);

// The process-wide backend every registered logger writes to, created on
// first use with the flags of LOGFLAGS. It is never destroyed, so tasks that
// still log while the process ends find it.
Backend& BackendLog();

}  // namespace infrastructure::logger
