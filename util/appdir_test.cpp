/*
 * Passes system names straight to appDir, so that the layouts of several systems are checked on
 * one machine. The Windows cases set both environment variables for one table row at a time, while
 * most home-based cases compare only the end of the path, because the home folder depends on who
 * runs the test.
 */
#include "util/appdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace util {
namespace {

// Sets or clears an environment variable for the life of the object.
class ScopedEnv {
 public:
  // The old value is copied before setenv or unsetenv can invalidate the pointer from getenv.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty when the variable was not set at all, which the destructor must tell apart from a
  // variable set to "".
  std::optional<std::string> old_;
};

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

TEST(AppDirTest, Windows) {
  struct Case {
    const char* local;
    const char* roamingDir;
    bool roaming;
    const char* want;
  };
  const Case cases[] = {
      {"/local", "/roaming", false, "/local/Qel"},
      {"/local", "/roaming", true, "/roaming/Qel"},
      {"", "/roaming", false, "/roaming/Qel"},
      {nullptr, "/roaming", false, "/roaming/Qel"},
      {"", "", false, "."},
      {"/local/", "", false, "/local/Qel"},
  };
  for (const auto& c : cases) {
    ScopedEnv local("LOCALAPPDATA", c.local);
    ScopedEnv roaming("APPDATA", c.roamingDir);
    EXPECT_EQ(appDir("windows", "qel", c.roaming), c.want);
    EXPECT_EQ(appDir("windows", ".qel", c.roaming), c.want);
  }
}

TEST(AppDirTest, NameForms) {
  EXPECT_EQ(appDir("linux", "", false), ".");
  EXPECT_EQ(appDir("linux", ".", false), ".");
  EXPECT_EQ(appDir("linux", ".qel", false), appDir("linux", "qel", false));
  EXPECT_TRUE(endsWith(appDir("linux", "qel", false), "/.qel"));
  EXPECT_TRUE(endsWith(appDir("freebsd", "Qelwallet", false), "/.qelwallet"));
  EXPECT_TRUE(endsWith(appDir("darwin", "qel", false), "/Library/Application Support/Qel"));
  EXPECT_TRUE(endsWith(appDir("plan9", "Qel", false), "/qel"));
  // Holds where currentSystem returns "linux", that is, with neither _WIN32 nor __APPLE__ defined.
  EXPECT_EQ(AppDir("qel", false), appDir("linux", "qel", false));
}

}  // namespace
}  // namespace util
