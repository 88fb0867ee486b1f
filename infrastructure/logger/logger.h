#pragma once

// The single logging facility of every program: per-subsystem loggers that
// format lines on the caller's task and hand them to the process-wide backend.
//
// A line reads
//   2024-01-02 13:04:05.006 [INF] PROT: message
// with the local date and time on the millisecond clock, the level's tag, the
// subsystem tag, the source location when LOGFLAGS asks for it, and the
// message. Every registered logger starts at LevelOff and writes nothing until
// its level is set (--loglevel); a line below the logger's level costs one
// comparison.

#include <fmt/format.h>
#include <fmt/printf.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "infrastructure/logger/backend.h"
#include "infrastructure/logger/level.h"
#include "util/channel/channel.h"
#include "util/errors/errors.h"
#include "util/mstime/mstime.h"

namespace infrastructure::logger {

// A value rendered only when the line that carries it is written: pass costly
// texts as a LogClosure so that a line below the level does not build them.
class LogClosure {
 public:
  explicit LogClosure(std::function<std::string()> f) : f_(std::move(f)) {}
  std::string String() const { return f_(); }

 private:
  std::function<std::string()> f_;
};

// How a value of a line is rendered: an error by its message, a value with a
// String() operation (LogClosure, hashes, ...) by that text, anything else
// as fmt renders it.
template <typename T>
decltype(auto) loggable(const T& value) {
  if constexpr (std::is_base_of_v<util::errors::Error, T>) {
    return value.Message();
  } else if constexpr (requires { value.String(); }) {
    return value.String();
  } else {
    return (value);
  }
}

// A printf-style format and the place of the call that passed it.
class Format {
 public:
  Format(const char* text,  // NOLINT: implicit, so that callers pass literals
         util::errors::SourceLocation where = util::errors::SourceLocation::current())
      : text_(text), where_(where) {}
  Format(const std::string& text,  // NOLINT: implicit
         util::errors::SourceLocation where = util::errors::SourceLocation::current())
      : text_(text.c_str()), where_(where) {}
  const char* Text() const { return text_; }
  const util::errors::SourceLocation& Where() const { return where_; }

 private:
  const char* text_;
  util::errors::SourceLocation where_;
};

// The first value of a line written without a format, and the place of the
// call. It refers to the caller's value, which lives until the call returns,
// and renders it only if the line is written.
class Value {
 public:
  template <typename T>
  Value(const T& value,  // NOLINT: implicit
        util::errors::SourceLocation where = util::errors::SourceLocation::current())
      : value_(&value), append_(&appendErased<T>), where_(where) {}
  void AppendTo(std::string& out) const { append_(out, value_); }
  const util::errors::SourceLocation& Where() const { return where_; }

  template <typename T>
  static void Append(std::string& out, const T& value) {
    fmt::format_to(std::back_inserter(out), "{}", loggable(value));
  }

 private:
  template <typename T>
  static void appendErased(std::string& out, const void* value) {
    Append(out, *static_cast<const T*>(value));
  }
  const void* value_;
  void (*append_)(std::string&, const void*);
  util::errors::SourceLocation where_;
};

// The logger of one subsystem tag. Any task may write through it.
class Logger {
 public:
  // A logger of `tag` writing to `backend`, which must outlive it, at
  // LevelOff. Programs obtain theirs from RegisterSubSystem.
  Logger(std::string tag, Backend& backend);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  logger::Level Level() const { return logger::Level{lvl_.load(std::memory_order_relaxed)}; }
  void SetLevel(logger::Level level) { lvl_.store(level.value, std::memory_order_relaxed); }
  const std::string& Tag() const { return tag_; }

  // Writes a line when `level` is at least the logger's level: the format
  // (printf-style, as util::errors::Sprintf) applied to the values (see loggable). Logging before
  // the backend ever ran is a broken invariant (fatal error "Writing to the
  // logger when it's not running", after the line went to standard error);
  // once it has stopped, lines go to its fallback writer.
  template <typename... Args>
  void Writef(logger::Level level, Format format, const Args&... args) {
    if (level < Level()) return;
    auto render = [&](std::string& out) {
      out += util::errors::Sprintf(format.Text(), loggable(args)...);
    };
    writeLine(level, format.Where(), true, &invokeRender<decltype(render)>, &render);
  }

  // As Writef without a format: the values one after the other, separated by
  // a blank. Before the backend ever ran: fatal error "printing log without
  // initializing".
  template <typename... Args>
  void Write(logger::Level level, Value first, const Args&... rest) {
    if (level < Level()) return;
    auto render = [&](std::string& out) {
      first.AppendTo(out);
      ((out += ' ', Value::Append(out, rest)), ...);
    };
    writeLine(level, first.Where(), false, &invokeRender<decltype(render)>, &render);
  }

  template <typename... Args>
  void Tracef(Format format, const Args&... args) {
    Writef(LevelTrace, format, args...);
  }
  template <typename... Args>
  void Debugf(Format format, const Args&... args) {
    Writef(LevelDebug, format, args...);
  }
  template <typename... Args>
  void Infof(Format format, const Args&... args) {
    Writef(LevelInfo, format, args...);
  }
  template <typename... Args>
  void Warnf(Format format, const Args&... args) {
    Writef(LevelWarn, format, args...);
  }
  template <typename... Args>
  void Errorf(Format format, const Args&... args) {
    Writef(LevelError, format, args...);
  }
  template <typename... Args>
  void Criticalf(Format format, const Args&... args) {
    Writef(LevelCritical, format, args...);
  }

  template <typename... Args>
  void Trace(Value first, const Args&... rest) {
    Write(LevelTrace, first, rest...);
  }
  template <typename... Args>
  void Debug(Value first, const Args&... rest) {
    Write(LevelDebug, first, rest...);
  }
  template <typename... Args>
  void Info(Value first, const Args&... rest) {
    Write(LevelInfo, first, rest...);
  }
  template <typename... Args>
  void Warn(Value first, const Args&... rest) {
    Write(LevelWarn, first, rest...);
  }
  template <typename... Args>
  void Error(Value first, const Args&... rest) {
    Write(LevelError, first, rest...);
  }
  template <typename... Args>
  void Critical(Value first, const Args&... rest) {
    Write(LevelCritical, first, rest...);
  }

  // The backend this logger writes to.
  Backend& backend() const { return *b_; }

 private:
  using RenderFn = void (*)(std::string&, const void*);
  template <typename F>
  static void invokeRender(std::string& out, const void* f) {
    (*static_cast<const F*>(f))(out);
  }
  // Builds the line (header, message, line feed) and hands it to the writer
  // task, waiting until the task took it.
  void writeLine(logger::Level level, const util::errors::SourceLocation& where, bool formatted,
                 RenderFn render, const void* renderArg);

  std::atomic<std::uint32_t> lvl_;
  const std::string tag_;
  Backend* const b_;
  const std::shared_ptr<util::channel::Channel<logEntry>> writeChan_;
};

// The header of a line at time `t` (rounded to the millisecond): "date time
// [LVL] TAG", the source location when `flags` ask for it, then ": ".
void formatHeader(std::string& buf, util::mstime::Time t, Level level, std::string_view tag,
                  std::uint32_t flags, const util::errors::SourceLocation& where);

// ---- The registry of subsystem loggers, all writing to BackendLog(). ----

// The logger of `tag`, created at LevelOff on first request; the same logger
// for every later request. The node's tags are registered when the program
// starts.
Logger& RegisterSubSystem(std::string_view tag);

// Sets the level of the logger of `tag`. Errors: "'%s' Isn't a valid
// subsystem" (the tag), "'%s' Isn't a valid log level" (the level text).
util::errors::Result<void> SetLogLevel(std::string_view tag, std::string_view levelText);

// Sets every registered logger to `level`.
void SetLogLevels(Level level);

// Sets every registered logger to the level named by `levelText`. Error:
// "'%s' Isn't a valid log level".
util::errors::Result<void> SetLogLevelsString(std::string_view levelText);

// Applies a --loglevel value: one level for every logger ("debug"), or
// comma-separated TAG=level pairs applied in order; pairs applied before an
// error keep their level. Errors: "'%s' Isn't a valid log level", "The
// specified debug level contains an invalid subsystem/level pair [%s]", "The
// specified subsystem [%s] is invalid -- supported subsytems %s".
util::errors::Result<void> ParseAndSetLogLevels(std::string_view text);

// The registered tags in ascending byte order.
std::vector<std::string> SupportedSubsystems();

// ---- Start-up and measuring. ----

// Attaches the node's writers to BackendLog() (the main log file at every
// level, rotated at 280000 KB with 64 rolls; the error log file from warnings,
// rotated at 100000 KB with 8 rolls; standard output from info) and starts the
// writer task. A failure is printed to standard error and ends the process
// with exit code 1.
void InitLog(const std::string& logFile, const std::string& errLogFile);

// Attaches standard output at `level` to BackendLog() and starts the writer
// task; a failure ends the process with exit code 1.
void InitLogStdout(Level level);

// Writes "<name> start" at the trace level and returns the function that
// writes "<name> end. Took: <elapsed>" when the operation ends. Without a
// trace log at the start, neither line is written.
std::function<void()> LogAndMeasureExecutionTime(Logger& log, std::string_view name);

// LogAndMeasureExecutionTime over a scope: the end line is written on every
// way out of the scope the object is made in.
class ScopedExecutionTime {
 public:
  ScopedExecutionTime(Logger& log, std::string_view name)
      : end_(LogAndMeasureExecutionTime(log, name)) {}
  ~ScopedExecutionTime() { end_(); }
  ScopedExecutionTime(const ScopedExecutionTime&) = delete;
  ScopedExecutionTime& operator=(const ScopedExecutionTime&) = delete;

 private:
  std::function<void()> end_;
};

// Writes `start` at the trace level at once and `end` on every way out of the
// scope. REQUIRES: both texts outlive the object (string literals do).
class ScopedTrace {
 public:
  ScopedTrace(Logger& log, const char* start, const char* end) : log_(log), end_(end) {
    log_.Tracef("%s", start);
  }
  ~ScopedTrace() { log_.Tracef("%s", end_); }
  ScopedTrace(const ScopedTrace&) = delete;
  ScopedTrace& operator=(const ScopedTrace&) = delete;

 private:
  Logger& log_;
  const char* end_;
};

// Writes at the debug level "<name>: used memory: %d bytes, total: %d bytes":
// the bytes of heap objects in use and the heap memory obtained from the
// operating system and not returned. Gathered only if the line is written.
void LogMemoryStats(Logger& log, std::string name);

}  // namespace infrastructure::logger
