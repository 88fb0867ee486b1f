#pragma once

// Test and benchmark support: a fresh folder of its own under the system's
// temporary folder, removed with everything in it when the object goes.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace util::testutil {

class TempDir {
 public:
  // `prefix` names the folder for whoever finds one left behind by a killed
  // run; the rest of the name is unique, so concurrent runs never share one.
  explicit TempDir(const std::string& prefix = "qel-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot create a temporary folder from " + pattern);
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // The folder as a path, for joining names to it.
  std::filesystem::path Dir() const { return path_; }

 private:
  std::string path_;
};

}  // namespace util::testutil
