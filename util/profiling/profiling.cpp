/*
 * Watches the size of the heap and saves a profile whenever a check finds it above the limit.
 * TrackHeap starts the watch as a task of its own; TrackHeapWith prepares the folder and then
 * loops, calling dumpHeap, which makes the profile and writes it out. The dumps of one run share a
 * file name, so a newer dump replaces the older one. MaskCommandLine stands apart from this and
 * hides secret option values in a list of arguments.
 */
#include "util/profiling/profiling.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>

#include "util/panics/panics.h"

namespace util::profiling {

using util::errors::Error;
using util::errors::Result;

namespace {

// Taken while the program starts, before main: every dump of one run goes to
// this one name.
const util::mstime::Time processStart = util::mstime::Now();

// On failure, created tells the caller how far it got: false when the file could not be opened,
// true when writing or closing failed, which can leave a partial file.
Result<void> writeFile(const std::string& path, const std::string& bytes, bool* created) {
  *created = false;
  // O_NOFOLLOW makes the call fail when the path itself is a symbolic link, and O_CLOEXEC keeps
  // the descriptor out of programs started meanwhile. O_TRUNC empties an earlier dump at once.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return Error::Newf("open %s: %s", path, std::strerror(errno));
  *created = true;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    // write may take fewer bytes than asked, so the loop goes on with the rest; a call interrupted
    // by a signal is repeated.
    const ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the cause of the failed write is kept first.
      const int err = errno;
      close(fd);
      return Error::Newf("write %s: %s", path, std::strerror(err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only on close, so its result counts too.
  if (close(fd) != 0) return Error::Newf("close %s: %s", path, std::strerror(errno));
  return util::errors::Ok();
}

// Failures are logged and not returned, so the tracking loop goes on and can try again at its next
// check.
void dumpHeap(const std::string& path, std::uint64_t heap, std::uint64_t limit,
              infrastructure::logger::Logger& log) {
  log.Infof("Saving heap statistics into %s (HeapAlloc=%d > %d=heapLimit)", path, heap, limit);
  // The profile is made before the file is opened, so a failed profile
  // leaves the previous dump in place.
  auto profile = HeapProfile();
  bool created = false;
  if (!profile) {
    log.Infof("Could not write heap profile: %s", profile.error().Message());
    return;
  }
  if (auto written = writeFile(path, *profile, &created); !written) {
    if (!created) {
      log.Infof("Could not create heap profile: %s", written.error().Message());
    } else {
      log.Infof("Could not write heap profile: %s", written.error().Message());
    }
  }
}

}  // namespace

std::string HeapDumpFileName(util::mstime::Time start) {
  // Milliseconds are cut off, so 1999 becomes second 1, and the name is in local time. Two starts
  // within the same second get the same name.
  const std::time_t secs = static_cast<std::time_t>(start.UnixMilliseconds() / 1000);
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "heap-%m-%d-%YT%H.%M.%S.pprof", &local);
  return buf;
}

const std::string& ProcessHeapDumpFileName() {
  static const std::string name = HeapDumpFileName(processStart);
  return name;
}

// Handles three forms: the value in the next argument, after "=", or joined to "-p". Each argument
// gives one entry in the result, so "-p", "x" becomes "-p", "***".
std::vector<std::string> MaskCommandLine(const std::vector<std::string>& args) {
  static constexpr std::string_view secret[] = {"--password", "-p", "--private-key", "--proxypass"};
  auto isSecret = [](std::string_view name) {
    for (auto s : secret) {
      if (name == s) return true;
    }
    return false;
  };
  std::vector<std::string> out;
  out.reserve(args.size());
  bool maskNext = false;
  for (const auto& arg : args) {
    if (maskNext) {
      out.emplace_back("***");
      maskNext = false;
      continue;
    }
    // The name ends at the first "=", so a value that holds further "=" signs is hidden as a
    // whole.
    const auto eq = arg.find('=');
    if (eq != std::string::npos && isSecret(std::string_view(arg).substr(0, eq))) {
      out.push_back(arg.substr(0, eq + 1) + "***");
    } else if (arg.size() > 2 && arg.rfind("-p", 0) == 0) {
      // The option parser also takes a short option's value joined to it
      // ("-phunter2").
      out.emplace_back("-p***");
    } else {
      out.push_back(arg);
      // A bare "-p" is too short for the branch above and ends up here, where it marks the next
      // argument as its value.
      maskNext = isSecret(arg);
    }
  }
  return out;
}

// Returns only when the dumps folder cannot be prepared or wait gives false. The default wait
// always gives true, so with it the loop runs as long as the process.
void TrackHeapWith(HeapTrackerOptions options, infrastructure::logger::Logger& log) {
  if (!options.wait) {
    options.wait = [](util::mstime::Duration d) {
      std::this_thread::sleep_for(d);
      return true;
    };
  }
  if (!options.heapBytes) options.heapBytes = HeapBytes;
  if (options.fileName.empty()) options.fileName = ProcessHeapDumpFileName();
  const std::filesystem::path dumps = std::filesystem::path(options.appDir) / "dumps";
  std::error_code ec;
  std::filesystem::create_directories(dumps, ec);
  // This replaces the permissions of an existing folder as well, leaving access to its owner
  // alone.
  if (!ec) std::filesystem::permissions(dumps, std::filesystem::perms::owner_all, ec);
  if (ec || !std::filesystem::is_directory(dumps, ec)) {
    log.Errorf("Could not create heap dumps folder at %s", dumps.string());
    return;
  }
  const std::string path = (dumps / options.fileName).string();
  // The wait comes first, so nothing is checked at the start. While the heap stays above the
  // limit, every check writes a new dump; a heap exactly at the limit writes none.
  while (options.wait(kHeapCheckInterval)) {
    const std::uint64_t heap = options.heapBytes();
    if (heap > options.limit) dumpHeap(path, heap, options.limit, log);
  }
}

void TrackHeap(const std::string& appDir, infrastructure::logger::Logger& log) {
  // The task may outlive this call, so it holds its own copy of appDir. log is held by reference
  // and must live as long as the task.
  util::panics::TaskWrapperFunc(log)("profiling.TrackHeap", [appDir, &log] {
    TrackHeapWith(HeapTrackerOptions{.appDir = appDir,
                                     .limit = kHeapLimit,
                                     .wait = nullptr,
                                     .heapBytes = nullptr,
                                     .fileName = ""},
                  log);
  });
}

}  // namespace util::profiling
