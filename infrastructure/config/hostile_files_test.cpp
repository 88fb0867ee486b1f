// Hostile files in place of the configuration file and the override file:
// each must end in a clear error (or, for a harmless oddity, be read), never
// in a crash, a hang or exhausted memory. Every read runs in a child process
// that is killed when it overruns a generous limit, so that a regression
// fails the test instead of hanging the run.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "infrastructure/config/config.h"
#include "infrastructure/config/echo.h"
#include "infrastructure/config/network_flags.h"
#include "infrastructure/config/read_file.h"
#include "util/testutil/temp_dir.h"

namespace infrastructure::config {
namespace {

namespace fs = std::filesystem;

// The address and thread sanitizers reserve far more address space than any
// cap a test could set, so the cap is left off under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizer = true;
#else
constexpr bool kSanitizer = false;
#endif
#else
constexpr bool kSanitizer = false;
#endif

struct guardedResult {
  bool finished = false;  // false: killed at the time limit
  int exitCode = -1;      // -1 when a signal ended the child
  std::string text;       // what `fn` returned
};

// Runs `fn` in a child process, with its address space capped so that a
// reader that swallows an endless file fails fast instead of taking the
// machine's memory (not under a sanitizer, whose shadow memory the cap
// would refuse). The child is killed after `limit`.
guardedResult runGuarded(const std::function<std::string()>& fn, std::chrono::seconds limit) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (!kSanitizer) {
      const rlimit cap{rlim_t{2} << 30, rlim_t{2} << 30};
      ::setrlimit(RLIMIT_AS, &cap);
    }
    std::string text;
    int code = 0;
    try {
      text = fn();
    } catch (const std::exception& e) {
      text = std::string("exception: ") + e.what();
      code = 3;
    }
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(code);
  }
  ::close(fds[1]);
  guardedResult result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      result.finished = true;
      break;
    }
    result.text.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (!result.finished) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

constexpr auto kLimit = std::chrono::seconds(10);

class HostileFilesTest : public ::testing::Test {
 protected:
  std::string writeFile(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // The configuration file at `path` read by the whole load, as the node
  // reads it: "ok" and the outbound target, or the error.
  std::string loadWithConfigFile(const std::string& path) {
    LoadEnvironment env;
    env.args = {"/usr/bin/veltad", "--configfile=" + path};
    env.defaultAppDir = dir_ + "/.qel";
    env.getenv = [](std::string_view) { return std::optional<std::string>(); };
    std::ostringstream out, err;
    env.out = &out;
    env.err = &err;
    env.initLog = [](const std::string&, const std::string&) {};
    env.log = [](logger::Level, const std::string&) {};
    env.hasIPv6Loopback = [] { return false; };
    auto result = loadConfig(env);
    if (!result) return result.error().Message();
    return "ok outpeers=" + std::to_string(result->config->Flags->TargetOutboundPeers);
  }

  // The override file at `path` applied on devnet: "ok" and k, or the error.
  static std::string resolveWithOverrideFile(const std::string& path) {
    CLI::App app("test program");
    NetworkFlags flags;
    flags.AddOptions(app);
    std::vector<std::string> args{path, "--override-dag-params-file", "--devnet"};
    app.parse(args);
    auto result = flags.ResolveNetwork(app);
    if (!result) return result.error().Message();
    return "ok k=" + std::to_string(flags.NetParams().K);
  }

  util::testutil::TempDir tmp_{"qel-hostile"};
  std::string dir_ = tmp_.Path();
};

std::string configError(const std::string& message) {
  return "Error parsing config file: " + message + "\n\nUse veltad -h to show usage";
}

TEST_F(HostileFilesTest, ConfigurationAndOverrideReaders) {
  const std::string folder = dir_ + "/folder";
  fs::create_directory(folder);
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zeroLink = dir_ + "/zero";
  fs::create_symlink("/dev/zero", zeroLink);
  const std::string big = dir_ + "/big";
  {
    // Sparse: 20 MiB that take no disk space.
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 20 << 20), 0);
    ::close(fd);
  }
  const std::string deepText(100000, '[');
  const std::string deep = writeFile("deep", deepText);
  const std::string deepObject =
      writeFile("deep-object", "{\"k\": " + deepText + std::string(100000, ']') + "}");
  const std::string hugeDigits(100000, '9');
  const std::string hugeConfig = writeFile("huge.conf", "\n\nblockmaxmass=" + hugeDigits + "\n");
  const std::string hugeJSON = writeFile("huge.json", "{\"maxBlockMass\": " + hugeDigits + "}");
  const std::string exponent = writeFile("exponent.json", "{\"k\": 1e999}");
  const std::string wrapping =
      writeFile("wrapping.json", "{\"mergeSetSizeLimit\": 18446744073709551615}");
  const std::string bomConfig =
      writeFile("bom.conf", "\xEF\xBB\xBF[Application Options]\r\noutpeers=3\r\n");
  const std::string bomJSON = writeFile("bom.json", "\xEF\xBB\xBF{\"k\": 5}");
  const std::string nul = writeFile("nul", std::string("outpeers=1\0\0\0", 13));

  const std::string tooLarge = "the file is larger than the limit of 16 MiB (16777216 bytes)";
  const std::string cut = hugeDigits.substr(0, 200) + "... (100000 bytes)";
  const std::string overflow = "[json.exception.out_of_range.406] number overflow parsing '";
  struct Case {
    std::string what;
    std::string path;
    std::string wantConfig;    // from the configuration file reader
    std::string wantOverride;  // from the override file reader
  };
  const std::vector<Case> cases = {
      {"folder", folder, configError("open " + folder + ": a directory, not a regular file"),
       "open " + folder + ": a directory, not a regular file"},
      {"FIFO without a writer", fifo,
       configError("open " + fifo + ": a named pipe, not a regular file"),
       "open " + fifo + ": a named pipe, not a regular file"},
      {"/dev/zero", "/dev/zero",
       configError("open /dev/zero: a character device, not a regular file"),
       "open /dev/zero: a character device, not a regular file"},
      {"link to /dev/zero", zeroLink,
       configError("open " + zeroLink + ": a character device, not a regular file"),
       "open " + zeroLink + ": a character device, not a regular file"},
      {"20 MiB file", big, configError("read " + big + ": " + tooLarge),
       "read " + big + ": " + tooLarge},
      {"nesting of 100000", deep, configError("line 1: malformed section header"),
       "invalid override DAG params: nested deeper than 64 levels"},
      {"nesting of 100000 inside a value", deepObject,
       configError("line 1: missing '=' in setting"),
       "invalid override DAG params: nested deeper than 64 levels"},
      {"huge number in the file", hugeConfig,
       configError("line 3: invalid argument for flag `--blockmaxmass' (out of range for "
                   "uint64): " +
                   cut),
       "invalid override DAG params: [json.exception.parse_error.101] parse error at line 3, "
       "column 1: syntax error while parsing value - invalid literal; last read: "
       "'<U+000A><U+000A>b'"},
      {"huge number in JSON", hugeJSON, configError("line 1: missing '=' in setting"),
       "invalid override DAG params: " + overflow +
           hugeDigits.substr(0, kMessageEchoLimit - overflow.size()) + "... (100060 bytes)"},
      {"exponent beyond a double", exponent, configError("line 1: missing '=' in setting"),
       "invalid override DAG params: [json.exception.out_of_range.406] number overflow parsing "
       "'1e999'"},
      {"pruning depth that would wrap", wrapping, configError("line 1: missing '=' in setting"),
       "invalid override DAG params: the pruning depth (2 x finality depth 86400 + 4 x "
       "mergeSetSizeLimit 18446744073709551615 x k 18 + 2 x k + 2) does not fit 64 bits"},
      {"byte-order mark", bomConfig, "ok outpeers=3",
       "invalid override DAG params: [json.exception.parse_error.101] parse error at line 1, "
       "column 5: syntax error while parsing value - invalid literal; last read: "
       "'\\xef\\xbb\\xbf[A'"},
      {"byte-order mark in JSON", bomJSON, configError("line 1: missing '=' in setting"), "ok k=5"},
      {"NUL bytes", nul,
       configError("line 1: invalid argument for flag `--outpeers' (expected an integer): "
                   "1\\x00\\x00\\x00"),
       "invalid override DAG params: [json.exception.parse_error.101] parse error at line 1, "
       "column 1: syntax error while parsing value - invalid literal; last read: 'o'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto config = runGuarded([&] { return loadWithConfigFile(c.path); }, kLimit);
    ASSERT_TRUE(config.finished) << "the configuration reader hung";
    EXPECT_EQ(config.exitCode, 0) << config.text;
    EXPECT_EQ(config.text, c.wantConfig);
    auto override = runGuarded([&] { return resolveWithOverrideFile(c.path); }, kLimit);
    ASSERT_TRUE(override.finished) << "the override reader hung";
    EXPECT_EQ(override.exitCode, 0) << override.text;
    EXPECT_EQ(override.text, c.wantOverride);
  }
}

// The guard itself: a reader that hangs is reported, not waited for.
TEST(RunGuardedTest, KillsAHangingChild) {
  auto hung = runGuarded(
      [] {
        ::pause();
        return std::string("woke");
      },
      std::chrono::seconds(1));
  EXPECT_FALSE(hung.finished);
  EXPECT_EQ(hung.exitCode, -1);
}

TEST_F(HostileFilesTest, ReadRegularFileLimit) {
  const std::string ten = writeFile("ten", "0123456789");
  auto read = readRegularFile(ten, 10);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, "0123456789");
  const std::string eleven = writeFile("eleven", "0123456789a");
  read = readRegularFile(eleven, 10);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(),
            "read " + eleven + ": the file is larger than the limit of 10 bytes");
  // A file whose size says nothing of its content is held to the limit as it
  // is read.
  read = readRegularFile("/proc/self/status", 10);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(),
            "read /proc/self/status: the file is larger than the limit of 10 bytes");
  EXPECT_TRUE(readRegularFile("/proc/self/status"));

  read = readRegularFile(dir_ + "/missing\x1b[2J");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "open " + dir_ + "/missing\\x1b[2J: No such file or directory");
}

}  // namespace
}  // namespace infrastructure::config
