// Runs a program with SIGINT already pending, as if the user pressed Ctrl-C
// the moment it started:
//
//   pending_signal PROGRAM ARGS...
//
// The signal is blocked, sent to this process and left pending; exec keeps
// both the mask and the pending signal, so the program finds the interrupt
// waiting as soon as it listens for one. Exit code 2: bad usage or the exec
// failed.

#include <signal.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return 2;
  if (kill(getpid(), SIGINT) != 0) return 2;
  execv(argv[1], argv + 1);
  std::perror("execv");
  return 2;
}
