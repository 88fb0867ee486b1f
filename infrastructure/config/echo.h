#pragma once

// How text that came from outside (a command-line value, a line of the
// configuration file, a value of the override file, a library's message that
// quotes them) appears in an error message: short enough to read, and never
// able to move the cursor, ring the bell or garble a terminal.

#include <cstddef>
#include <string>
#include <string_view>

namespace infrastructure::config {

// The longest echo of a value, in bytes, before it is cut.
inline constexpr std::size_t kEchoLimit = 200;
// The longest echo of a library's message, which may quote a whole value
// next to its own words.
inline constexpr std::size_t kMessageEchoLimit = 2 * kEchoLimit;

// `value` with every byte outside printable ASCII written as \xNN, cut to at
// most `limit` bytes (an escape is never split); a cut echo ends with
// "... (N bytes)", N being the length of the whole value. Printable text,
// backslashes included, is left as it is, so echoing an echo changes nothing.
std::string echoValue(std::string_view value, std::size_t limit = kEchoLimit);

}  // namespace infrastructure::config
