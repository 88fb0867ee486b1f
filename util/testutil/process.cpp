/*
 * Starts a program with its output going to files in a fresh temporary folder, then follows it by
 * polling its status and, when a line is awaited, reading the files again. Start fills in the
 * paths and the pid; poll() stores the exit status once, and signalling, waiting and destruction
 * go by whether it is set. Destroying the object kills a child not yet reaped and removes the
 * folder, so outputs must be read before that. A wait that runs out of time carries both outputs
 * in its error.
 */
#include "util/testutil/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <system_error>
#include <thread>

extern char** environ;

namespace util::testutil {

namespace errors = util::errors;

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(5);

// A file that cannot be opened reads as empty, so a search in it simply finds nothing.
std::string readFrom(const std::string& path, std::size_t offset) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(static_cast<std::streamoff>(offset));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Searches `path` from `*searched` on. Complete lines are searched once and
// passed over; the text after the last newline is searched each time, since
// it may still grow into a matching line.
std::optional<std::string> searchLines(const std::string& path, std::size_t* searched,
                                       const std::regex& re) {
  const std::string text = readFrom(path, *searched);
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t end = text.find('\n', begin);
    const std::string line =
        text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (std::regex_search(line, re)) {
      // The lines before this one were counted as they were passed.
      *searched += (end == std::string::npos ? text.size() : end + 1) - begin;
      return line;
    }
    if (end == std::string::npos) break;
    // For "ab\ncd" without a match this passes over 3 bytes, so the next call starts at "cd".
    begin = end + 1;
    *searched += line.size() + 1;
  }
  return std::nullopt;
}

// The test's environment with `extra` laid over it, name by name.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> merged;
  // Maps a name to its place in merged, so a later entry replaces an earlier one of the same name:
  // with A=1 inherited and A=2 in extra, only A=2 remains.
  std::map<std::string, std::size_t> index;
  const auto put = [&](const std::string& entry) {
    const std::string name = entry.substr(0, entry.find('='));
    const auto it = index.find(name);
    if (it != index.end()) {
      merged[it->second] = entry;
    } else {
      index.emplace(name, merged.size());
      merged.push_back(entry);
    }
  };
  for (char** e = environ; *e != nullptr; ++e) put(*e);
  for (const auto& entry : extra) put(entry);
  return merged;
}

// The pointers lead into the given strings, which must stay alive and unchanged until the spawn.
// The closing null ends the list, as posix_spawn expects.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A child either exits or is ended by a signal, so at most one of the two fields is set here.
ExitStatus decode(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  return s;
}

}  // namespace

std::string ExitStatus::String() const {
  if (Exited()) return "exit code " + std::to_string(code);
  return std::string("signal ") + strsignal(signal);
}

errors::Result<std::unique_ptr<Process>> Process::Start(const std::string& path,
                                                        ProcessOptions options) {
  std::unique_ptr<Process> p(new Process);
  std::string pattern = (std::filesystem::temp_directory_path() / "qel-process-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so afterwards pattern holds the real folder name.
  if (mkdtemp(pattern.data()) == nullptr) {
    return errors::Error::Newf("cannot create an output folder from %s: %s", pattern,
                               std::strerror(errno));
  }
  // From here on the destructor removes the folder, also on the error returns below.
  p->dir_ = pattern;
  p->outPath_ = p->dir_ + "/stdout";
  p->errPath_ = p->dir_ + "/stderr";
  std::string inPath = "/dev/null";
  if (options.stdinText) {
    p->inPath_ = p->dir_ + "/stdin";
    std::ofstream in(p->inPath_, std::ios::binary);
    in << *options.stdinText;
    // Flushing before the spawn puts the whole text in the file before the child opens it, and
    // makes a failed write show up here.
    if (!in.flush()) return errors::Error::Newf("cannot write %s", p->inPath_);
    inPath = p->inPath_;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, p->outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, p->errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  if (!options.workDir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());
  }
  // The child starts with no signal blocked and the usual dispositions,
  // whatever the test runner set for itself.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without these flags the mask and the default set above would have no effect.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argStore{path};
  argStore.insert(argStore.end(), options.args.begin(), options.args.end());
  std::vector<std::string> envStore = mergedEnvironment(options.env);
  auto argv = pointers(argStore);
  auto envp = pointers(envStore);
  const int rc = posix_spawn(&p->pid_, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno, hence rc in the message. The
  // pid is unspecified after a failure, and -1 keeps the destructor from killing or waiting for
  // it.
  if (rc != 0) {
    p->pid_ = -1;
    return errors::Error::Newf("cannot start %s: %s", path, std::strerror(rc));
  }
  return p;
}

Process::~Process() {
  // A stored status means the child was reaped and its pid may belong to another process by now,
  // so only an unreaped child is killed and waited for.
  if (pid_ > 0 && !status_) {
    (void)kill(pid_, SIGKILL);
    int status = 0;
    // Waiting again after an interrupting signal makes sure the killed child is reaped and leaves
    // no zombie.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (!dir_.empty()) {
    // With an error code remove_all reports a failed removal there instead of throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::string Process::Stdout() const { return readFrom(outPath_, 0); }
std::string Process::Stderr() const { return readFrom(errPath_, 0); }

std::string Process::Output() const {
  return "--- stdout of pid " + std::to_string(pid_) + " ---\n" + Stdout() +
         "\n--- stderr of pid " + std::to_string(pid_) + " ---\n" + Stderr();
}

errors::Error Process::withOutput(const std::string& what) const {
  return errors::Error::New(what + "\n" + Output());
}

// Reaps the child at most once and keeps its status, since a reaped pid cannot be waited for
// again. WNOHANG makes waitpid return 0 at once while the child still runs.
bool Process::poll() {
  if (status_) return true;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = decode(status);
    return true;
  }
  return false;
}

errors::Result<std::string> Process::WaitForLine(const std::string& pattern,
                                                 std::chrono::milliseconds deadline) {
  std::regex re;
  try {
    re = std::regex(pattern, std::regex::ECMAScript);
  } catch (const std::regex_error& e) {
    return errors::Error::Newf("bad pattern %s: %s", pattern, e.what());
  }
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // Reap first, search second: a child that printed its line and then
    // ended still counts as having printed it.
    const bool ended = poll();
    // Standard output is searched before standard error, each from its own offset. The offsets
    // outlive the call, so a second call with the same pattern finds a later line, not the same
    // one again.
    if (auto line = searchLines(outPath_, &outSearched_, re)) return *line;
    if (auto line = searchLines(errPath_, &errSearched_, re)) return *line;
    if (ended) {
      return withOutput("pid " + std::to_string(pid_) + " ended (" + status_->String() +
                        ") without printing a line matching \"" + pattern + "\"");
    }
    // Checked after the search, so even a deadline of zero gets one full look at both files.
    if (std::chrono::steady_clock::now() >= until) {
      return withOutput("no line matching \"" + pattern + "\" from pid " + std::to_string(pid_) +
                        " within " + std::to_string(deadline.count()) + " ms");
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

errors::Result<void> Process::Signal(int sig) {
  if (status_) {
    return errors::Error::Newf("pid %d has already ended (%s)", pid_, status_->String());
  }
  // A child that ended but is not reaped yet still owns its PID, so this
  // can never reach another process.
  if (kill(pid_, sig) != 0) {
    return errors::Error::Newf("cannot signal pid %d: %s", pid_, std::strerror(errno));
  }
  return errors::Ok();
}

errors::Result<ExitStatus> Process::WaitExit(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!poll()) {
    if (std::chrono::steady_clock::now() >= until) {
      return withOutput("pid " + std::to_string(pid_) + " still runs after " +
                        std::to_string(deadline.count()) + " ms");
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  // The loop ends only once poll() has a status stored, so this is set; a later call returns the
  // same status without waiting.
  return *status_;
}

// Binding to port 0 makes the system pick a free port, which getsockname then reports. The socket
// is closed before the return, so the port is not reserved for the caller. Returns 0 when a step
// fails.
int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

}  // namespace util::testutil
