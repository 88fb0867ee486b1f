#include "version/version.h"

#include <cstdio>
#include <cstdlib>

#include "util/errors/errors.h"

#ifndef QEL_APP_BUILD
#define QEL_APP_BUILD ""
#endif
#ifndef QEL_VERSION
#define QEL_VERSION ""
#endif

namespace version {
namespace {

constexpr std::string_view kValidCharacters =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-";

// Runs the check before main, so a bad build tag stops the program before it
// does anything. No task exists yet to catch the fatal error, so its text is
// printed here.
[[maybe_unused]] const bool kVersionChecked = [] {
  try {
    (void)Version();
  } catch (const util::errors::FatalError& e) {
    std::fprintf(stderr, "%s\n", e.Message().c_str());
    std::_Exit(1);
  }
  return true;
}();

}  // namespace

std::string computeVersion(std::string_view version, std::string_view appBuild) {
  if (!version.empty()) return std::string(version);
  std::string text = util::errors::Sprintf("%d.%d.%d", appMajor, appMinor, appPatch);
  if (appBuild.empty()) return text;
  for (char c : appBuild) {
    if (kValidCharacters.find(c) == std::string_view::npos) {
      QEL_FATAL(
          "appBuild string (%s) contains forbidden characters. Only alphanumeric characters and "
          "dashes are allowed",
          std::string(appBuild));
    }
  }
  return util::errors::Sprintf("%s-%s", text, std::string(appBuild));
}

const std::string& Version() {
  static const std::string text = computeVersion(QEL_VERSION, QEL_APP_BUILD);
  return text;
}

}  // namespace version
