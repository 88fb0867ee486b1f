#pragma once

// The running task's stack trace, as return addresses and as text.

#include <string>
#include <vector>

namespace util::stacktrace {

// The return addresses of the calling task's stack, innermost first, without
// the frames of Capture itself and of the `skip` callers above it.
std::vector<void*> Capture(int skip = 0);

// One line per frame, innermost first: "#0 0x4011d6 function+0x16 (object)".
// Function names come from the dynamic symbol table (programs are linked with
// -rdynamic); a frame without a name shows its object and offset only.
std::string Symbolize(const std::vector<void*>& frames);

// The calling task's stack trace as text.
std::string Current();

}  // namespace util::stacktrace
