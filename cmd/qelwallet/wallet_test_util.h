#pragma once

// Test support for running qelwallet as a user runs it: one real process
// per command, a home folder of the test's own, the outputs compared byte
// for byte with the files under testdata/expected.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "util/testutil/process.h"
#include "util/testutil/temp_dir.h"

namespace cmd::qelwallet::testing {

using namespace std::chrono_literals;

struct runResult {
  int code = -1;
  std::string out;
  std::string err;
  std::string all;  // both, labelled, for failure messages
};

// Runs qelwallet with `args` and `stdinText` (none: /dev/null), HOME set to
// `home`, and waits for it to end.
inline runResult runWallet(const std::vector<std::string>& args, const std::string& home,
                           std::optional<std::string> stdinText = std::nullopt) {
  runResult r;
  auto p = util::testutil::Process::Start(
      QEL_QELWALLET, {args, {"HOME=" + home, "LOCALAPPDATA=", "APPDATA="}, "", stdinText});
  EXPECT_TRUE(p) << p.error().Message();
  if (!p) return r;
  auto status = (*p)->WaitExit(60s);
  EXPECT_TRUE(status) << status.error().Message();
  r.out = (*p)->Stdout();
  r.err = (*p)->Stderr();
  r.all = (*p)->Output();
  if (status) r.code = status->code;
  return r;
}

inline std::string readWhole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

inline void writeWhole(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Every occurrence of `from` in `text` replaced by `to`.
inline std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Compares `actual` with testdata/expected/`name`. With QEL_WRITE_EXPECTED
// set in the environment the file is written instead, for a new case; the
// written file must then be read and checked by eye before it is committed.
inline void expectFile(const std::string& name, const std::string& actual) {
  const std::string path = std::string(QEL_WALLET_TESTDATA) + "/expected/" + name;
  if (std::getenv("QEL_WRITE_EXPECTED") != nullptr) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    writeWhole(path, actual);
    return;
  }
  ASSERT_TRUE(std::filesystem::exists(path)) << "no expected file " << path;
  EXPECT_EQ(actual, readWhole(path)) << "differs from " << path;
}

// Both streams of a run against their files: `name`.stdout and
// `name`.stderr, with `tempDir` written as "$TMP".
inline void expectOutputs(const std::string& name, const runResult& r,
                          const std::string& tempDir = "") {
  expectFile(name + ".stdout", replaceAll(r.out, tempDir, "$TMP"));
  expectFile(name + ".stderr", replaceAll(r.err, tempDir, "$TMP"));
}

}  // namespace cmd::qelwallet::testing
