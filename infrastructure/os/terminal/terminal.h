#pragma once

// Reading a password from the terminal without echo.

#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "util/errors/errors.h"

namespace infrastructure::os::terminal {

// The longest password line read; a longer line is refused rather than read
// without end.
inline constexpr std::size_t kMaxPasswordBytes = 64 * 1024;

// Writes `prompt` to `outFd` without a line feed, reads one line from `inFd`
// and writes a line feed. When `inFd` is a terminal its echo is off while the
// line is read and the terminal's state is restored on every way out. While
// the prompt waits, SIGINT or SIGTERM restores the terminal and ends the
// process with exit code 1 (the user gave up; there is nothing to return).
// When `inFd` is not a terminal, its next line is the answer.
//
// The answer is the line without its line feed (and without a carriage
// return before it). Errors: the input ends before a line feed ("no password
// was read: the input ended"); the line is longer than kMaxPasswordBytes
// ("the password is longer than %d bytes"); the terminal or the input fails
// (the system's text). Reads the input one byte at a time, so nothing after
// the line is consumed.
util::errors::Result<std::string> ReadPassword(std::string_view prompt, int inFd = STDIN_FILENO,
                                               int outFd = STDOUT_FILENO);

}  // namespace infrastructure::os::terminal
