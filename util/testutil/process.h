#pragma once

// Test support: a handle to a started program (a node, the wallet, the
// control client, a child helper). Its standard output and error go to files
// that can be read while it runs, and every wait has a deadline, so a child
// that hangs or never prints what a test awaits fails the test instead of
// hanging it. The handle ends its own child, by that child's PID only.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/errors/errors.h"

namespace util::testutil {

struct ProcessOptions {
  std::vector<std::string> args;  // after the program path
  // NAME=value entries added to the test's own environment (a later entry
  // of a name replaces an earlier one).
  std::vector<std::string> env;
  std::string workDir;                   // empty: the test's own
  std::optional<std::string> stdinText;  // none: standard input is /dev/null
};

// How a process ended: its exit code, or the signal that killed it.
struct ExitStatus {
  int code = -1;   // -1 when a signal ended it
  int signal = 0;  // 0 when it exited
  bool Exited() const { return signal == 0; }
  std::string String() const;
};

class Process {
 public:
  // Starts `path`. Errors: the output folder cannot be made, or the program
  // cannot be started ("cannot start %s: %s", for a path that does not exist
  // or is not executable).
  static util::errors::Result<std::unique_ptr<Process>> Start(const std::string& path,
                                                              ProcessOptions options = {});

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills the child with SIGKILL while it still runs, reaps it and removes
  // its output files.
  ~Process();

  pid_t Pid() const { return pid_; }
  const std::string& StdoutPath() const { return outPath_; }
  const std::string& StderrPath() const { return errPath_; }
  // What the child printed so far.
  std::string Stdout() const;
  std::string Stderr() const;
  // Both, labelled, for a failure message.
  std::string Output() const;

  // Waits for a line of standard output or error (a complete line, or the
  // text after the last newline) in which the ECMAScript regular expression
  // `pattern` finds a match, and returns that line. Lines seen by an earlier
  // call are not searched again. Errors, each with the child's output: the
  // deadline passed, or the child ended without printing such a line.
  util::errors::Result<std::string> WaitForLine(const std::string& pattern,
                                                std::chrono::milliseconds deadline);

  // Sends `sig` to the child. An error once the child has been reaped.
  util::errors::Result<void> Signal(int sig);

  // Waits for the child to end. Error, with the child's output, when it is
  // still running at the deadline (it is left running).
  util::errors::Result<ExitStatus> WaitExit(std::chrono::milliseconds deadline);

  // The exit status once the child has been reaped.
  std::optional<ExitStatus> Status() const { return status_; }

 private:
  Process() = default;
  // Reaps the child if it has ended; true when it has.
  bool poll();
  util::errors::Error withOutput(const std::string& what) const;

  pid_t pid_ = -1;
  std::string dir_;
  std::string outPath_;
  std::string errPath_;
  std::string inPath_;
  std::optional<ExitStatus> status_;
  // How far WaitForLine has searched each stream.
  std::size_t outSearched_ = 0;
  std::size_t errSearched_ = 0;
};

// A TCP port on 127.0.0.1 that was free a moment ago (the kernel picked it
// for a bound socket that is closed again). Another process may still take
// it before the caller binds it; tests that lose that race retry once.
int FreeLoopbackPort();

}  // namespace util::testutil
