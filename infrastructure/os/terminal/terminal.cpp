#include "infrastructure/os/terminal/terminal.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <termios.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

namespace infrastructure::os::terminal {

using util::errors::Error;
using util::errors::Result;

namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a prompt that cannot be shown does not stop the read
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Echo off on a terminal for as long as the object lives.
class echoOff {
 public:
  echoOff(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  ~echoOff() { tcsetattr(fd_, TCSANOW, &saved_); }
  echoOff(const echoOff&) = delete;
  echoOff& operator=(const echoOff&) = delete;

 private:
  int fd_;
  termios saved_;
};

// While it lives, SIGINT and SIGTERM restore the terminal (when there is one)
// and end the process with exit code 1. The signals are blocked in the
// calling thread and taken from a signalfd by a task of its own: the program
// may already block them everywhere (its interrupt listener does), and a
// handler would then never run.
class signalWatch {
 public:
  signalWatch(int termFd, std::optional<termios> saved) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &set, &oldMask_) != 0) return;
    masked_ = true;
    sigFd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    stopFd_ = eventfd(0, EFD_CLOEXEC);
    if (sigFd_ < 0 || stopFd_ < 0) return;
    task_ = std::thread([this, termFd, saved] {
      pollfd fds[2] = {{sigFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      while (true) {
        const int n = poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (fds[1].revents & POLLIN) != 0) return;
        if ((fds[0].revents & POLLIN) != 0) {
          if (saved) tcsetattr(termFd, TCSANOW, &*saved);
          writeAll(STDOUT_FILENO, "\n");
          std::_Exit(1);
        }
      }
    });
  }
  ~signalWatch() {
    if (task_.joinable()) {
      const std::uint64_t one = 1;
      if (write(stopFd_, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) {
        task_.join();
      } else {
        task_.detach();  // cannot be woken; it only waits for a signal
      }
    }
    if (sigFd_ >= 0) close(sigFd_);
    if (stopFd_ >= 0) close(stopFd_);
    if (masked_) pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
  }
  signalWatch(const signalWatch&) = delete;
  signalWatch& operator=(const signalWatch&) = delete;

 private:
  sigset_t oldMask_{};
  bool masked_ = false;
  int sigFd_ = -1;
  int stopFd_ = -1;
  std::thread task_;
};

Result<std::string> readLine(int fd) {
  std::string line;
  while (true) {
    char c = 0;
    const ssize_t n = read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Newf("cannot read the password: %s", std::strerror(errno));
    }
    if (n == 0) return Error::New("no password was read: the input ended");
    if (c == '\n') break;
    if (line.size() == kMaxPasswordBytes) {
      return Error::Newf("the password is longer than %d bytes", kMaxPasswordBytes);
    }
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

Result<std::string> ReadPassword(std::string_view prompt, int inFd, int outFd) {
  std::optional<termios> saved;
  if (isatty(inFd) == 1) {
    termios state{};
    if (tcgetattr(inFd, &state) != 0) {
      return Error::Newf("cannot read the terminal's state: %s", std::strerror(errno));
    }
    saved = state;
  }
  signalWatch watch(inFd, saved);
  writeAll(outFd, prompt);
  std::optional<echoOff> restore;
  if (saved) {
    termios quiet = *saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (tcsetattr(inFd, TCSANOW, &quiet) != 0) {
      return Error::Newf("cannot turn the terminal's echo off: %s", std::strerror(errno));
    }
    restore.emplace(inFd, *saved);
  }
  auto line = readLine(inFd);
  restore.reset();
  writeAll(outFd, "\n");
  return line;
}

}  // namespace infrastructure::os::terminal
