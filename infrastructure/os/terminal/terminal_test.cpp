/*
 * Tests ReadPassword through the helper program, once on a pseudo-terminal and once on piped
 * input. For the terminal tests, ptyChild forks the helper onto the replica side and keeps the
 * master side, through which it types, collects output and reads the echo flag. Those tests wait
 * for the prompt, then for echo to go off, and only then type or send a signal. The piped cases
 * compare exit code and printed lines.
 */
#include "infrastructure/os/terminal/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/testutil/process.h"
#include "util/testutil/result_matchers.h"

namespace infrastructure::os::terminal {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using util::testutil::IsOk;
using util::testutil::Process;
using util::testutil::ProcessOptions;

const std::string kHelper = QEL_OS_TEST_HELPER;
const std::string kPrompt = "Enter password for the key file:";

// The helper with a pseudo-terminal as its controlling terminal and its
// standard input, output and error. Every wait has a deadline; the child is
// killed by its PID when the object goes.
class ptyChild {
 public:
  // When openpty or fork fails, pid_ stays at or becomes -1 and started() is false; a test must
  // check that before it uses the child.
  explicit ptyChild(const std::vector<std::string>& args) {
    std::vector<std::string> argvText = {kHelper};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into argvText, which must not change from here on. The list is built
    // before the fork because allocating memory is not async-signal-safe.
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    int replica = -1;
    if (openpty(&master_, &replica, nullptr, nullptr, nullptr) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      setsid();
      // Works because setsid has just made the child a session leader without a controlling
      // terminal.
      ioctl(replica, TIOCSCTTY, 0);
      dup2(replica, 0);
      dup2(replica, 1);
      dup2(replica, 2);
      // The replica may itself be descriptor 0, 1 or 2 if that number was free; closing it then
      // would take away a standard stream.
      if (replica > 2) close(replica);
      close(master_);
      execv(argv[0], argv.data());
      _exit(127);
    }
    // With this copy gone only the child's side keeps the replica open, so reads from the master
    // fail after the child ends instead of waiting.
    close(replica);
  }
  ~ptyChild() {
    // Once exit_ is set the child has been reaped and its PID may belong to another process. A
    // failed fork must not get here either: kill with -1 signals every process it may.
    if (pid_ > 0 && !exit_) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (master_ >= 0) close(master_);
  }
  ptyChild(const ptyChild&) = delete;
  ptyChild& operator=(const ptyChild&) = delete;

  bool started() const { return pid_ > 0 && master_ >= 0; }
  pid_t pid() const { return pid_; }
  const std::string& output() const { return out_; }

  // Reads what the child printed until `text` shows up.
  bool waitFor(const std::string& text, std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    // Searches everything collected so far, so text that arrived earlier or was split over two
    // reads is found too.
    while (out_.find(text) == std::string::npos) {
      if (!readSome(until)) return false;
    }
    return true;
  }

  // Waits until the terminal's echo flag is `on`. Reading the terminal's
  // state through the master side shows what the child set.
  bool waitEcho(bool on, std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    while (Clock::now() < until) {
      // A failed state read gives nullopt, which equals neither true nor false, so the loop just
      // tries again.
      if (echo() == on) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::optional<bool> echo() const {
    termios t{};
    if (tcgetattr(master_, &t) != 0) return std::nullopt;
    return (t.c_lflag & ECHO) != 0;
  }

  void type(const std::string& text) {
    // A fatal assertion leaves only this method; the calling test goes on.
    ASSERT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // The exit code, or -signal; nullopt at the deadline.
  std::optional<int> waitExit(std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    while (Clock::now() < until) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // The sign keeps the two endings apart: exit code 1 gives 1, while death by SIGINT, signal
        // 2, gives -2.
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        drain();
        return exit_;
      }
      std::this_thread::sleep_for(5ms);
      drain();
    }
    return std::nullopt;
  }

 private:
  bool readSome(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    // Must come before poll, which takes a negative timeout as no deadline at all.
    if (left.count() <= 0) return false;
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[512];
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    out_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  void drain() {
    while (readSome(Clock::now() + 1ms)) {
    }
  }

  int master_ = -1;
  pid_t pid_ = -1;
  std::string out_;
  // Set once the child has been reaped. Another waitExit after that finds no child and runs to its
  // deadline.
  std::optional<int> exit_;
};

TEST(ReadPasswordTest, NoEchoWhileReadingEchoAfter) {
  ptyChild child({"password", "s3cret pass"});
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.waitFor(kPrompt, 10s)) << child.output();
  // The prompt is written before echo is turned off, so seeing it is not enough: text typed in
  // between would be echoed.
  ASSERT_TRUE(child.waitEcho(false, 10s)) << child.output();
  child.type("s3cret pass\n");
  ASSERT_TRUE(child.waitFor("password matched", 10s)) << child.output();
  EXPECT_EQ(child.waitExit(10s), 0) << child.output();
  // An echo would have come ahead of "password matched" in the same stream, so it would already be
  // in the collected output.
  EXPECT_EQ(child.output().find("s3cret"), std::string::npos) << child.output();
  EXPECT_EQ(child.echo(), true);
}

// A user who gives up at the prompt gets the terminal back as it was.
TEST(ReadPasswordTest, SignalDuringThePromptRestoresEcho) {
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signo));
    ptyChild child({"password", "unused"});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.waitFor(kPrompt, 10s)) << child.output();
    ASSERT_TRUE(child.waitEcho(false, 10s)) << child.output();
    // No line feed, so the terminal keeps the text in its line buffer and the helper is still
    // reading when the signal comes.
    child.type("half typed");
    ASSERT_EQ(kill(child.pid(), signo), 0);
    // Exit code 1 shows that the prompt's own signal handling ended the process; the default
    // action would give -signo.
    EXPECT_EQ(child.waitExit(10s), 1) << child.output();
    EXPECT_EQ(child.echo(), true);
    EXPECT_EQ(child.output().find("half typed"), std::string::npos) << child.output();
  }
}

struct PipedCase {
  std::string name;
  std::string input;
  int wantCode;
  std::string wantLine;
};

// Standard input that is not a terminal (a pipe, a file) gives its next
// line, and nothing endless is read.
TEST(ReadPasswordTest, InputThatIsNotATerminal) {
  // The endless line has 65537 bytes and no line feed: 65536 are stored and the next one is
  // refused. A wrong password still exits with 0, because the read itself succeeded; only a failed
  // read exits with 1.
  const std::vector<PipedCase> cases = {
      {"next line", "pw\nrest\n", 0, "^password matched$"},
      {"carriage return dropped", "pw\r\n", 0, "^password matched$"},
      {"another line", "other\n", 0, "^password differs$"},
      {"empty line", "\n", 0, "^password differs$"},
      {"no line feed", "pw", 1, "^no password was read: the input ended$"},
      {"nothing", "", 1, "^no password was read: the input ended$"},
      {"endless line", std::string(kMaxPasswordBytes + 1, 'x'), 1,
       "^the password is longer than 65536 bytes$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions options;
    options.args = {"password", "pw"};
    options.stdinText = c.input;
    auto started = Process::Start(kHelper, options);
    ASSERT_THAT(started, IsOk());
    Process& p = **started;
    auto exit = p.WaitExit(10s);
    ASSERT_THAT(exit, IsOk());
    EXPECT_EQ(exit->code, c.wantCode) << p.Output();
    EXPECT_THAT(p.WaitForLine(c.wantLine, 1s), IsOk());
    // rfind from position 0 can match only at the start, so this is a prefix test. The line feed
    // follows the prompt in the failing cases too, as it is written after the read whatever its
    // result.
    EXPECT_EQ(p.Stdout().rfind(kPrompt + "\n", 0), 0u) << p.Output();
  }
}

}  // namespace
}  // namespace infrastructure::os::terminal
