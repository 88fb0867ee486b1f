/*
 * Builds log lines on the calling task, hands them to a backend, and keeps one process-wide table
 * of loggers keyed by subsystem tag. A write that passes its logger's level check arrives in
 * writeLine, which adds the header through formatHeader, renders the message and sends the line
 * down the channel taken from the backend. When a started backend no longer runs, or the channel
 * refuses the line, the fallback writer gets it. The level-setting functions work on the table
 * behind subsystemLoggers(); its mutex guards the map, while the levels are atomics that writers
 * read without a lock.
 */
#include "infrastructure/logger/logger.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "util/sync/sync.h"

namespace infrastructure::logger {

using util::errors::Error;
using util::errors::Result;
using util::errors::SourceLocation;

namespace {

// The width is itself an argument of the format: value 5 with width 2 gives "05". It is a minimum,
// so a longer number is written whole.
void appendPadded(std::string& buf, int value, int width) {
  fmt::format_to(std::back_inserter(buf), "{:0{}d}", value, width);
}

// The tags the node's modules register; listed here so that every one of them
// exists, at LevelOff, before any module's code runs, and "show" lists them
// all.
constexpr std::string_view kNodeSubsystems[] = {
    "ADXR", "BDAG", "BLTB", "BLVA", "CMGR", "CNFG", "DAA",  "DOMN", "MDMN", "MNDB", "NTAR", "PPMN",
    "PRFX", "PRNM", "PROT", "QELD", "REAC", "ROUT", "RPCS", "SCRP", "SYNC", "TXMP", "UTIL", "UTIN",
};

class registry {
 public:
  registry() {
    util::sync::MutexLock lock(&mu_);
    for (std::string_view tag : kNodeSubsystems) registerLocked(tag);
  }

  Logger& Register(std::string_view tag) QEL_REQUIRES(!mu_) {
    util::sync::MutexLock lock(&mu_);
    return registerLocked(tag);
  }

  // The logger of `tag`, or nullptr.
  Logger* Find(std::string_view tag) QEL_REQUIRES(!mu_) {
    util::sync::MutexLock lock(&mu_);
    auto it = subsystemLoggers_.find(std::string(tag));
    return it == subsystemLoggers_.end() ? nullptr : it->second.get();
  }

  void SetAll(Level level) QEL_REQUIRES(!mu_) {
    util::sync::MutexLock lock(&mu_);
    for (auto& [tag, logger] : subsystemLoggers_) logger->SetLevel(level);
  }

  std::vector<std::string> Tags() QEL_REQUIRES(!mu_) {
    std::vector<std::string> tags;
    {
      util::sync::MutexLock lock(&mu_);
      for (const auto& [tag, logger] : subsystemLoggers_) tags.push_back(tag);
    }
    // Sorts the copies after the lock is released: the map has no order of its own, and
    // registering need not wait for the sort.
    std::sort(tags.begin(), tags.end());
    return tags;
  }

 private:
  Logger& registerLocked(std::string_view tag) QEL_REQUIRES(mu_) {
    // operator[] inserts an empty pointer for a new tag, which the next line fills; a known tag
    // keeps its logger and level. The map holds pointers, so its growth never moves a Logger that
    // callers refer to.
    auto& slot = subsystemLoggers_[std::string(tag)];
    if (!slot) slot = std::make_unique<Logger>(std::string(tag), BackendLog());
    return *slot;
  }

  // subsystemLoggersMutex: guards the map; loggers live for the process once
  // created, so references to them stay valid without it.
  util::sync::Mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Logger>> subsystemLoggers_ QEL_GUARDED_BY(mu_);
};

// The local static is built once, on the first call, so other start-up code may register a tag
// before kRegistryBuilt is initialized.
registry& subsystemLoggers() {
  // Never destroyed: loggers are used until the very end of the process.
  static registry* const r = new registry();
  return *r;
}

// Builds the registry while the program starts, before main.
[[maybe_unused]] const bool kRegistryBuilt = (subsystemLoggers(), true);

Error invalidLevel(std::string_view text) {
  return Error::New(util::errors::Sprintf("'%s' Isn't a valid log level", std::string(text)));
}

}  // namespace

void formatHeader(std::string& buf, util::mstime::Time t, Level level, std::string_view tag,
                  std::uint32_t flags, const SourceLocation& where) {
  const auto date = t.Date();
  const auto clock = t.Clock();
  appendPadded(buf, date.year, 4);
  buf += '-';
  appendPadded(buf, date.month, 2);
  buf += '-';
  appendPadded(buf, date.day, 2);
  buf += ' ';
  appendPadded(buf, clock.hour, 2);
  buf += ':';
  appendPadded(buf, clock.minute, 2);
  buf += ':';
  appendPadded(buf, clock.second, 2);
  buf += '.';
  appendPadded(buf, t.Millisecond(), 3);
  buf += " [";
  buf += level.String();
  buf += "] ";
  buf += tag;
  if ((flags & (LogFlagShortFile | LogFlagLongFile)) != 0) {
    std::string_view file = where.file_name() != nullptr ? where.file_name() : "";
    unsigned line = where.line();
    if (file.empty()) {
      file = "???";
      line = 0;
    } else if ((flags & LogFlagShortFile) != 0) {
      if (const auto slash = file.find_last_of("/\\"); slash != std::string_view::npos) {
        file.remove_prefix(slash + 1);
      }
    }
    buf += ' ';
    buf += file;
    buf += ':';
    fmt::format_to(std::back_inserter(buf), "{}", line);
  }
  buf += ": ";
}

Logger::Logger(std::string tag, Backend& backend)
    : lvl_(LevelOff.value), tag_(std::move(tag)), b_(&backend), writeChan_(backend.writeChan_) {}

std::unique_ptr<Logger> Backend::Logger(std::string tag) {
  // Inside Backend the plain name Logger means this method, so the class is named through its
  // namespace.
  return std::make_unique<logger::Logger>(std::move(tag), *this);
}

void Logger::writeLine(logger::Level level, const SourceLocation& where, bool formatted,
                       RenderFn render, const void* renderArg) {
  Backend& b = *b_;
  // An unformatted line stops here before it is rendered. A formatted one is built first, so that
  // its text reaches standard error before the fatal error below.
  if (!formatted && !b.started()) QEL_FATAL("printing log without initializing");
  std::string line;
  line.reserve(normalLogSize);
  formatHeader(line, util::mstime::Now(), level, tag_, b.Flags(), where);
  render(line, renderArg);
  line += '\n';
  if (!b.IsRunning()) {
    if (!b.started()) {
      std::fwrite(line.data(), 1, line.size(), stderr);
      QEL_FATAL("Writing to the logger when it's not running");
    }
    // The backend has been closed (the process is ending) or its writer task
    // failed: keep the line rather than failing the task that wrote it.
    b.writeFallback(line);
    return;
  }
  logEntry entry{std::move(line), level};
  // The backend can close between the IsRunning check and this call, so a refused line still goes
  // to the fallback writer. This needs Send to leave entry untouched when it returns false.
  if (!writeChan_->Send(std::move(entry))) b.writeFallback(entry.log);
}

Logger& RegisterSubSystem(std::string_view tag) { return subsystemLoggers().Register(tag); }

Result<void> SetLogLevel(std::string_view tag, std::string_view levelText) {
  Logger* logger = subsystemLoggers().Find(tag);
  if (logger == nullptr) {
    return Error::New(util::errors::Sprintf("'%s' Isn't a valid subsystem", std::string(tag)));
  }
  auto [level, ok] = LevelFromString(levelText);
  if (!ok) return invalidLevel(levelText);
  logger->SetLevel(level);
  return util::errors::Ok();
}

void SetLogLevels(Level level) { subsystemLoggers().SetAll(level); }

Result<void> SetLogLevelsString(std::string_view levelText) {
  // The text is parsed before a logger is touched, so an unknown name changes no level.
  auto [level, ok] = LevelFromString(levelText);
  if (!ok) return invalidLevel(levelText);
  SetLogLevels(level);
  return util::errors::Ok();
}

Result<void> ParseAndSetLogLevels(std::string_view text) {
  if (text.find(',') == std::string_view::npos && text.find('=') == std::string_view::npos) {
    return SetLogLevelsString(text);
  }
  std::string_view rest = text;
  // For "PROT=debug,BDAG=trace" the first pass takes "PROT=debug" and cuts rest down to
  // "BDAG=trace"; there comma is npos, substr returns the whole remainder and the loop ends. A
  // trailing comma leaves an empty pair, which has no '=' and is an error.
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view pair = rest.substr(0, comma);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) {
      return Error::New(util::errors::Sprintf(
          "The specified debug level contains an invalid subsystem/level pair [%s]",
          std::string(pair)));
    }
    const std::string_view tag = pair.substr(0, eq);
    std::string_view levelText = pair.substr(eq + 1);
    levelText = levelText.substr(0, levelText.find('='));  // further parts are ignored
    // SetLogLevel would reject the tag too, but with a shorter message; checking here adds the
    // list of registered tags.
    if (subsystemLoggers().Find(tag) == nullptr) {
      const auto tags = SupportedSubsystems();
      return Error::New(
          util::errors::Sprintf("The specified subsystem [%s] is invalid -- supported subsytems %s",
                                std::string(tag), fmt::format("{}", fmt::join(tags, ", "))));
    }
    QEL_RETURN_IF_ERROR(SetLogLevel(tag, levelText));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return util::errors::Ok();
}

std::vector<std::string> SupportedSubsystems() { return subsystemLoggers().Tags(); }

}  // namespace infrastructure::logger
