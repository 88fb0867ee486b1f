/*
 * Works out a per-user data folder from an operating system name, a program name and the
 * environment. AppDir supplies the system name fixed at compile time and appDir does the rest: it
 * picks a base folder, sets the case of the name's first letter and joins the parts. A missing
 * name or base folder gives ".", so the caller gets a usable relative path and not an error.
 */
#include "util/appdir.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace util {

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The home folder the system records for the current user, or HOME.
std::string homeDir() {
  // The strings in pw point into buf, so buf has to live until pw_dir is copied into the returned
  // string.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && result->pw_dir[0] != '\0') {
    return result->pw_dir;
  }
  return env("HOME");
}

// Joins the parts and cleans the result: no "." or empty elements, ".."
// resolved lexically, no trailing separator.
std::string join(std::initializer_list<std::string_view> parts) {
  std::filesystem::path p;
  for (auto part : parts) p /= std::filesystem::path(part);
  std::string out = p.lexically_normal().string();
  // Stopping at one character keeps the root "/" from becoming empty.
  while (out.size() > 1 && out.back() == std::filesystem::path::preferred_separator) {
    out.pop_back();
  }
  return out.empty() ? "." : out;
}

std::string currentSystem() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

}  // namespace

std::string appDir(std::string_view goos, std::string_view appName, bool roaming) {
  if (appName.empty() || appName == ".") return ".";
  if (appName.front() == '.') appName.remove_prefix(1);

  // Only the first byte changes, so "qelWallet" becomes "QelWallet" or stays "qelWallet". The cast
  // to unsigned char keeps toupper and tolower defined for bytes above 127.
  std::string upper(appName);
  std::string lower(appName);
  if (!upper.empty()) {
    upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
    lower[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[0])));
  }

  std::string home = homeDir();

  if (goos == "windows") {
    std::string folder = env("LOCALAPPDATA");
    if (roaming || folder.empty()) folder = env("APPDATA");
    if (folder.empty()) return ".";
    return join({folder, upper});
  }
  if (home.empty()) return ".";
  if (goos == "darwin") return join({home, "Library", "Application Support", upper});
  if (goos == "plan9") return join({home, lower});
  return join({home, "." + lower});
}

std::string AppDir(std::string_view appName, bool roaming) {
  return appDir(currentSystem(), appName, roaming);
}

}  // namespace util
