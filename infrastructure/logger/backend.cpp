/*
 * Moves finished log lines to a set of outputs on one background task, so that the outputs are
 * written one line at a time. Outputs are collected first; Run then freezes the list and starts
 * the task, which receives lines from the channel until Close closes it. Close waits for the task
 * before it closes the outputs, so none is written to after its own Close. Lines that can no
 * longer be handed over go to the fallback, which has its own mutex.
 */
#include "infrastructure/logger/backend.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "util/stacktrace/stacktrace.h"

namespace infrastructure::logger {

using util::errors::Error;
using util::errors::Result;

// An output of the backend with its minimum level.
class logWriter {
 public:
  virtual ~logWriter() = default;
  virtual Result<void> Close() = 0;
  virtual Level LogLevel() const = 0;
  virtual Result<std::size_t> Write(std::string_view bytes) = 0;
};

namespace {

class logWriterWrap : public logWriter {
 public:
  logWriterWrap(std::unique_ptr<WriteCloser> writer, Level level)
      : writer_(std::move(writer)), logLevel_(level) {}
  Result<void> Close() override { return writer_->Close(); }
  Level LogLevel() const override { return logLevel_; }
  Result<std::size_t> Write(std::string_view bytes) override { return writer_->Write(bytes); }

 private:
  std::unique_ptr<WriteCloser> writer_;
  Level logLevel_;
};

class streamWriter : public WriteCloser {
 public:
  explicit streamWriter(std::FILE* stream) : stream_(stream) {}
  Result<std::size_t> Write(std::string_view bytes) override {
    const std::size_t n = std::fwrite(bytes.data(), 1, bytes.size(), stream_);
    // Flushing after each write keeps a line from sitting in the stdio buffer if the process dies.
    std::fflush(stream_);
    if (n != bytes.size()) return Error::New(std::system_category().message(errno));
    return n;
  }
  Result<void> Close() override {
    std::fflush(stream_);
    return util::errors::Ok();
  }

 private:
  std::FILE* stream_;
};

Error alreadyRunning() { return Error::New("The logger is already running"); }

// mkdir -p with the given permissions for the folders it creates.
Result<void> makeFolders(const std::string& dir, mode_t mode) {
  // Visits each prefix that ends before a slash or at the end: "/a/b" gives "/a", then "/a/b".
  // Starting at 1 skips the root slash, and an empty dir creates nothing.
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), mode) == 0 || errno == EEXIST) {
      // EEXIST also covers a plain file of that name, so only a real folder lets the loop go on;
      // otherwise ENOTDIR becomes the reported reason.
      struct stat st {};
      if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      errno = ENOTDIR;
    }
    return Error::New(fmt::format("mkdir {}: {}", prefix, std::system_category().message(errno)));
  }
  return util::errors::Ok();
}

}  // namespace

std::uint32_t getDefaultFlags() {
  const char* value = std::getenv("LOGFLAGS");
  if (value == nullptr) return 0;
  std::uint32_t flags = 0;
  std::string_view rest(value);
  while (true) {
    const auto comma = rest.find(',');
    // Without a comma the count is npos, which takes the whole rest. "x,,longfile" yields "x", ""
    // and "longfile", so the result is 1.
    const std::string_view element = rest.substr(0, comma);
    if (element == "longfile") flags |= LogFlagLongFile;
    if (element == "shortfile") flags |= LogFlagShortFile;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return flags;
}

std::unique_ptr<WriteCloser> NewStdoutWriter() { return std::make_unique<streamWriter>(stdout); }
std::unique_ptr<WriteCloser> NewStderrWriter() { return std::make_unique<streamWriter>(stderr); }

Backend::Backend(std::uint32_t flags, std::unique_ptr<WriteCloser> fallback)
    : flag_(flags),
      writeChan_(util::channel::NewChannel<logEntry>(0)),
      fallback_(fallback ? std::move(fallback) : NewStderrWriter()) {}

// Joins the writer task through Close; destroying a thread that is still joinable would terminate
// the process.
Backend::~Backend() { Close(); }

Result<void> Backend::AddLogWriter(std::unique_ptr<WriteCloser> writer, Level level) {
  util::sync::MutexLock lock(&mu_);
  if (started()) return alreadyRunning();
  writers_.push_back(std::make_unique<logWriterWrap>(std::move(writer), level));
  return util::errors::Ok();
}

Result<void> Backend::AddLogFile(const std::string& path, Level level) {
  return AddLogFileWithCustomRotator(path, level, defaultThresholdKB, defaultMaxRolls);
}

Result<void> Backend::AddLogFileWithCustomRotator(const std::string& path, Level level,
                                                  std::uint64_t thresholdKB,
                                                  std::uint32_t maxRolls) {
  // Checked early so that a refused call creates no folder or file. AddLogWriter checks again
  // under mu_, and that check decides.
  if (started()) return alreadyRunning();
  if (const auto slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto made = makeFolders(path.substr(0, slash), 0700); !made) {
      return Error::New("failed to create log directory: " + made.error().Message());
    }
  }
  auto rotator = NewRotatingFileWriter(path, thresholdKB, maxRolls);
  if (!rotator) return Error::New("failed to create file rotator: " + rotator.error().Message());
  return AddLogWriter(std::move(*rotator), level);
}

Result<void> Backend::Run() {
  util::sync::MutexLock lock(&mu_);
  if (closed_) return util::errors::Ok();
  std::uint32_t expected = 0;
  // isRunning_ becomes 1 before started_ is set, so started_ with isRunning_ at 0 means that the
  // task has ended, not that it is about to start.
  if (started() || !isRunning_.compare_exchange_strong(expected, 1)) return alreadyRunning();
  started_ = true;
  std::vector<logWriter*> writers;
  // The task gets its own list of plain pointers because it must not take mu_: Close holds that
  // while joining. The pointers stay valid, as writers_ no longer changes after started_ is set.
  for (auto& w : writers_) writers.push_back(w.get());
  writerTask_ = std::thread([this, writers = std::move(writers)] { runBlocking(writers); });
  return util::errors::Ok();
}

void Backend::runBlocking(std::vector<logWriter*> writers) {
  try {
    while (auto entry = writeChan_->Receive()) {
      for (logWriter* w : writers) {
        // A failed write is ignored so that the other writers still get the line.
        if (w->LogLevel() <= entry->level) (void)w->Write(entry->log);
      }
    }
  } catch (const util::errors::FatalError& e) {
    std::fprintf(stderr, "Fatal error in the log backend's writer task: %s (%s:%u)\n%s\n",
                 e.Message().c_str(), e.Where().file_name(), e.Where().line(),
                 util::stacktrace::Symbolize(e.Stack()).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Fatal error in the log backend's writer task: %s\n%s\n", e.what(),
                 util::stacktrace::Current().c_str());
  }
  isRunning_ = 0;
  // Nothing takes lines any more: release the tasks that wait to hand one
  // over, they write it to the fallback instead.
  writeChan_->Close();
}

void Backend::Close() {
  util::sync::MutexLock lock(&mu_);
  if (closed_) return;
  closed_ = true;
  // Closing the channel must come before the join, since the task would otherwise wait in Receive
  // forever. Without a Run there is no task to join.
  writeChan_->Close();
  if (writerTask_.joinable()) writerTask_.join();
  for (auto& w : writers_) (void)w->Close();
}

void Backend::writeFallback(std::string_view line) {
  util::sync::MutexLock lock(&fallbackMu_);
  (void)fallback_->Write(line);
}

std::unique_ptr<Backend> NewBackend() { return NewBackendWithFlags(getDefaultFlags()); }

std::unique_ptr<Backend> NewBackendWithFlags(std::uint32_t flags) {
  return std::make_unique<Backend>(flags);
}

Backend& BackendLog() {
  // Initialising a local static is thread-safe, so simultaneous first calls get the same backend.
  static Backend* const backend = NewBackend().release();
  return *backend;
}

}  // namespace infrastructure::logger
