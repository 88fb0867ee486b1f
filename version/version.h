#pragma once

// The program's version text, as shown by --version, in the user agent, in the
// handshake and in the extra data of template coinbase transactions.

#include <string>
#include <string_view>

namespace version {

inline constexpr int appMajor = 0;
inline constexpr int appMinor = 0;
inline constexpr int appPatch = 1;

// The version text: "0.0.1", or "0.0.1-<build tag>" when the build set one,
// or the text the build set outright. Computed once when the program starts;
// a build tag with characters other than letters, digits and dashes stops the
// program there.
const std::string& Version();

// The rule behind Version, for tests: `version` wins when not empty;
// otherwise "major.minor.patch", with "-appBuild" appended when appBuild is
// not empty. A forbidden character in appBuild raises the fatal error
// "appBuild string (%s) contains forbidden characters. Only alphanumeric
// characters and dashes are allowed".
std::string computeVersion(std::string_view version, std::string_view appBuild);

}  // namespace version
