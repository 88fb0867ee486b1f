#pragma once

// The per-user folder where a program keeps its data.

#include <string>
#include <string_view>

namespace util {

// The application folder of `appName` on the system the program runs on.
std::string AppDir(std::string_view appName, bool roaming);

// The application folder of `appName` as the operating system `goos`
// ("windows", "darwin", "plan9", or any other for the Unix form) places it:
// %LOCALAPPDATA%\Name (%APPDATA% when roaming or LOCALAPPDATA is empty),
// ~/Library/Application Support/Name, ~/name or ~/.name. A leading "." of
// the name is dropped; "." when nothing fits. Joined with this system's
// separator and cleaned.
std::string appDir(std::string_view goos, std::string_view appName, bool roaming);

}  // namespace util
