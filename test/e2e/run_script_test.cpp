// scripts/run.sh as a user runs it, with installing and building skipped
// and its ports moved by environment: it starts the node, the wallet daemon
// and the miner, a second run resumes them, Ctrl-C stops them in order, and
// bad input is refused by name with nothing left running.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test/e2e/programs.h"
#include "util/testutil/process.h"
#include "util/testutil/result_matchers.h"
#include "util/testutil/temp_dir.h"

namespace test::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using util::testutil::IsOk;
using util::testutil::Process;
using util::testutil::ProcessOptions;

// A file that cannot be opened reads as an empty string, so a lock file that was never made looks
// the same as a released one.
std::string readWhole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The children run.sh recorded in its lock: name and PID.
std::map<std::string, pid_t> recordedChildren(const std::string& lockFile) {
  std::map<std::string, pid_t> children;
  std::istringstream lines(readWhole(lockFile));
  std::string name;
  long pid = 0;
  // "run.sh 100", "veltad 101" gives {veltad: 101}. The script's own line is left out because the
  // test holds that process by its handle; reading stops at the first pair that is not a name and
  // a number.
  while (lines >> name >> pid) {
    if (name != "run.sh") children[name] = static_cast<pid_t>(pid);
  }
  return children;
}

// The command name each recorded child runs under.
std::string commOf(const std::string& name) {
  // The lock names the daemon by its role while /proc shows the program. Without this mapping Gone
  // would compare two different names and report a running daemon as gone.
  return name == "qelwallet-daemon" ? "qelwallet" : name;
}

class RunScriptTest : public ::testing::Test {
 protected:
  // The ports are probed and not held, so two calls may return the same one; they are drawn again
  // until all three differ, as run.sh refuses equal ports.
  RunScriptTest() {
    p2pPort_ = util::testutil::FreeLoopbackPort();
    do rpcPort_ = util::testutil::FreeLoopbackPort();
    while (rpcPort_ == p2pPort_);
    do walletPort_ = util::testutil::FreeLoopbackPort();
    while (walletPort_ == p2pPort_ || walletPort_ == rpcPort_);
  }

  std::string runDir() const { return (dir_.Dir() / "run").string(); }
  std::string lockFile() const { return runDir() + "/run.lock"; }
  std::string daemonAddress() const { return "localhost:" + std::to_string(walletPort_); }

  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> all = {"QEL_RUN_DIR=" + runDir(),
                                    "QEL_SKIP_INSTALL=1",
                                    "QEL_SKIP_BUILD=1",
                                    "QEL_BUILD_DIR=" + BuildDir(),
                                    "QEL_RUN_P2P_PORT=" + std::to_string(p2pPort_),
                                    "QEL_RUN_RPC_PORT=" + std::to_string(rpcPort_),
                                    "QEL_RUN_WALLET_PORT=" + std::to_string(walletPort_)};
    // The extra entries go last. RefusesBadInputByName sets names that are already in the list and
    // needs the later value to win.
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }

  // Returns null after a recorded failure, since the ASSERT macros cannot be used in a function
  // that returns a value.
  std::unique_ptr<Process> start(const std::vector<std::string>& extraEnv = {}) const {
    ProcessOptions options;
    options.env = env(extraEnv);
    auto script = Process::Start(RunScriptPath(), options);
    EXPECT_TRUE(script) << script.error().Message();
    return script ? std::move(*script) : nullptr;
  }

  // Starts run.sh and waits until the network runs; the recorded children.
  std::map<std::string, pid_t> startNetwork(std::unique_ptr<Process>& script) {
    script = start();
    if (!script) return {};
    auto ready = script->WaitForLine("^Ctrl-C stops the network", 180s);
    EXPECT_TRUE(ready) << ready.error().Message();
    if (!ready) return {};
    // The lock is read only after the ready line, because before it the children may not all be
    // recorded yet.
    auto children = recordedChildren(lockFile());
    EXPECT_EQ(children.size(), 3u) << readWhole(lockFile());
    return children;
  }

  // Everything the run left behind: each recorded child gone, the lock
  // released.
  void expectNothingLeft(const std::map<std::string, pid_t>& children) const {
    for (const auto& [name, pid] : children) {
      // A zombie counts as running for Gone, so this also shows that each child was reaped and not
      // merely stopped.
      EXPECT_TRUE(Gone(pid, commOf(name))) << name << " (PID " << pid << ") still runs";
    }
    // Released means empty here: the file itself may remain.
    EXPECT_EQ(readWhole(lockFile()), "");
  }

  util::testutil::TempDir dir_{"e2e-run"};
  int p2pPort_ = 0;
  int rpcPort_ = 0;
  int walletPort_ = 0;
};

TEST_F(RunScriptTest, RunsResumesAndStopsInOrder) {
  // Both values are carried from the first round to the second, where they show that the same
  // wallet and the same DAG were taken up again.
  std::string address;
  std::uint64_t blocksBefore = 0;
  // The first run creates the wallet and stops on SIGINT; the second
  // resumes the same node and wallet and stops on SIGTERM.
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "first run" : "second run");
    std::unique_ptr<Process> script;
    const auto children = startNetwork(script);
    ASSERT_EQ(children.size(), 3u) << (script ? script->Output() : "");
    const std::string out = script->Stdout();

    // The match holds iterators into the searched text, so it is used on named strings that
    // outlive it and never on a temporary.
    std::smatch match;
    ASSERT_TRUE(std::regex_search(out, match, std::regex("paying (veltasim:[a-z0-9]+)"))) << out;
    if (sig == SIGINT) {
      EXPECT_THAT(out, HasSubstr("created the wallet"));
      address = match[1];
    } else {
      EXPECT_THAT(out, Not(HasSubstr("created the wallet")));
      EXPECT_EQ(match[1], address);
    }
    EXPECT_THAT(out, HasSubstr("Logs: " + runDir() + "/logs"));
    EXPECT_THAT(out, HasSubstr("GetBlockDagInfo"));

    // The password: drawn at random, the owner's alone, on no command line.
    const std::string passwordFile = runDir() + "/wallet/password";
    struct stat info {};
    ASSERT_EQ(::stat(passwordFile.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also holds, leaving the permissions to
    // compare with read and write for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string password = readWhole(passwordFile);
    EXPECT_TRUE(std::regex_match(password, std::regex("[0-9a-f]{48}\n"))) << password;
    for (const auto& [name, pid] : children) {
      std::string cmdline = readWhole("/proc/" + std::to_string(pid) + "/cmdline");
      // The first 48 characters leave out the closing newline. With it the search would hardly
      // find a password given as an argument, as arguments in cmdline end with a zero byte.
      EXPECT_THAT(cmdline, Not(HasSubstr(password.substr(0, 48)))) << name;
    }

    // The miner pays the wallet; the node's DAG grows from where it was.
    ASSERT_THAT(
        WaitUntil("a positive wallet balance", 90s,
                  [&](std::string& last) {
                    // Returning true when the script has ended saves waiting out the 90 seconds;
                    // the assertion on Status after the wait then fails with its output.
                    if (script->WaitExit(0ms)) {
                      last = "run.sh ended:\n" + script->Output();
                      return true;  // told below
                    }
                    auto run = RunToEnd(QelwalletPath(), {"balance", "-d", daemonAddress()});
                    if (!run) {
                      last = run.error().Message();
                      return false;
                    }
                    last = Describe(*run);
                    auto balance = ParseBalance(run->out);
                    // Pending coins count as well, so the test need not wait until the mined coins
                    // can be spent. Output without a balance line gives an error, which reads as
                    // "not yet".
                    return balance && balance->Total() > 0;
                  }),
        IsOk());
    ASSERT_FALSE(script->Status()) << script->Output();
    auto dag = RunToEnd(
        functional::QelctlPath(),
        {"--simnet", "--rpcserver", "127.0.0.1:" + std::to_string(rpcPort_), "GetBlockCount"});
    ASSERT_TRUE(dag && dag->status.code == 0) << (dag ? Describe(*dag) : dag.error().Message());
    // The count is printed as a quoted string in the JSON, so the pattern includes the quotes.
    ASSERT_TRUE(std::regex_search(dag->out, match, std::regex("\"blockCount\": \"([0-9]+)\"")))
        << dag->out;
    const std::uint64_t blocks = std::stoull(match[1]);
    // The first round needs more than 0 blocks and the second more than the first round counted,
    // which a node started afresh would not have at once.
    EXPECT_GT(blocks, blocksBefore);
    blocksBefore = blocks;

    ASSERT_THAT(script->Signal(sig), IsOk());
    auto exit = script->WaitExit(120s);
    ASSERT_TRUE(exit) << exit.error().Message();
    EXPECT_TRUE(exit->Exited() && exit->code == 0) << exit->String() << script->Output();
    // Read again, because `out` was taken before the signal and holds none of the stop messages.
    const std::string stopped = script->Stdout();
    // Positions in the output stand for the order of stopping: the miner first, then the wallet
    // daemon, and last the node that both of them use.
    const auto miner = stopped.find("stopping testminer");
    const auto daemon = stopped.find("stopping qelwallet-daemon");
    const auto node = stopped.find("stopping veltad");
    EXPECT_TRUE(miner != std::string::npos && miner < daemon && daemon < node) << stopped;
    for (const auto& [name, pid] : children) {
      EXPECT_THAT(stopped,
                  HasSubstr(name + " (PID " + std::to_string(pid) + ") ended with exit code 0"));
    }
    expectNothingLeft(children);
  }
}

TEST_F(RunScriptTest, ChildThatDiesStopsTheOthers) {
  std::unique_ptr<Process> script;
  const auto children = startNetwork(script);
  ASSERT_EQ(children.size(), 3u) << (script ? script->Output() : "");
  const pid_t miner = children.at("testminer");
  // SIGKILL cannot be caught, so the miner has no chance to end in an orderly way. A shell reports
  // such an end as 128 + 9 = 137, the code expected below.
  ASSERT_EQ(::kill(miner, SIGKILL), 0);
  auto exit = script->WaitExit(120s);
  ASSERT_TRUE(exit) << exit.error().Message();
  // The script's own exit code is 1 here, against 0 for a stop that was asked for.
  EXPECT_TRUE(exit->Exited() && exit->code == 1) << exit->String();
  EXPECT_THAT(script->Stderr(), HasSubstr("testminer (PID " + std::to_string(miner) +
                                          ") ended unexpectedly with exit code 137; its logs: " +
                                          runDir() + "/logs/testminer.log"));
  EXPECT_THAT(script->Stdout(), HasSubstr("stopping qelwallet-daemon"));
  EXPECT_THAT(script->Stdout(), HasSubstr("stopping veltad"));
  expectNothingLeft(children);
}

// A listening socket on a loopback port, held for the test.
class listener {
 public:
  // Close-on-exec keeps the socket out of the run.sh started meanwhile, so the port is held by the
  // test process alone.
  explicit listener(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    // Each step runs only if the one before it succeeded. The result is kept for ok() because a
    // constructor cannot use ASSERT.
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::listen(fd_, 1) == 0;
  }
  ~listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

TEST_F(RunScriptTest, RefusesBadInputByName) {
  const std::string empty = (dir_.Dir() / "empty-build").string();
  std::filesystem::create_directories(empty);
  struct badInput {
    std::string name;
    std::vector<std::string> env;
    std::string message;
  };
  // Each case breaks one setting of an otherwise good environment. "80a" begins with digits, so it
  // would pass a parser that stops at the first other character, and 65536 is one above the
  // highest port. A message may be just the start of what is printed, as it is searched for as a
  // substring.
  const std::vector<badInput> cases = {
      {"missing build",
       {"QEL_BUILD_DIR=" + empty},
       empty + "/veltad is missing: build it with ./scripts/build.sh"},
      {"port not a number",
       {"QEL_RUN_WALLET_PORT=80a"},
       "QEL_RUN_WALLET_PORT must be a port number from 1 to 65535, not \"80a\""},
      {"port out of range", {"QEL_RUN_P2P_PORT=65536"}, "QEL_RUN_P2P_PORT must be a port number"},
      {"ports alike",
       {"QEL_RUN_RPC_PORT=" + std::to_string(p2pPort_)},
       "the P2P, RPC and wallet ports must differ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = RunToEnd(RunScriptPath(), {}, std::nullopt, 60s, env(c.env));
    ASSERT_TRUE(run) << run.error().Message();
    EXPECT_EQ(run->status.code, 1) << Describe(*run);
    EXPECT_THAT(run->err, HasSubstr("run.sh: error: " + c.message)) << Describe(*run);
    // The refusal has to come before the first program starts, so that there is nothing to stop.
    EXPECT_THAT(run->out, Not(HasSubstr("veltad started")));
  }
}

TEST_F(RunScriptTest, RefusesATakenPort) {
  const listener taken(rpcPort_);
  ASSERT_TRUE(taken.ok());
  auto run = RunToEnd(RunScriptPath(), {}, std::nullopt, 60s, env());
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->status.code, 1) << Describe(*run);
  EXPECT_THAT(run->err, HasSubstr("port " + std::to_string(rpcPort_) +
                                  " (node RPC) is taken by another program"));
  EXPECT_THAT(run->out, Not(HasSubstr("veltad started")));
  // A refused port gives the lock back, so the user can simply run again; a stale lock, in
  // contrast, is left in place.
  EXPECT_EQ(readWhole(lockFile()), "");
}

TEST_F(RunScriptTest, RefusesALockedOrStaleRunFolder) {
  // The test writes the lock file before run.sh runs, so it has to make the folder itself.
  std::filesystem::create_directories(runDir());
  {
    SCOPED_TRACE("held by a running run.sh");
    const int fd = ::open(lockFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    // The temporary stream is flushed and closed at the end of this statement, before run.sh reads
    // the file. flock is advisory and belongs to `fd`, so writing through another descriptor
    // neither fails nor releases it.
    std::ofstream(lockFile()) << "run.sh 4242\n";
    auto run = RunToEnd(RunScriptPath(), {}, std::nullopt, 60s, env());
    ::close(fd);
    ASSERT_TRUE(run) << run.error().Message();
    EXPECT_EQ(run->status.code, 1) << Describe(*run);
    EXPECT_THAT(run->err, HasSubstr(runDir() + " is in use by another run.sh (PID 4242)"));
    // The refused run must leave the holder's record as it was, since that names the processes
    // still in use.
    EXPECT_EQ(readWhole(lockFile()), "run.sh 4242\n");
  }
  {
    SCOPED_TRACE("left by a run that was killed");
    // These PIDs lie above the highest one Linux hands out, 4194304, so no live process can have
    // them by chance. No flock is held in this case, which is what tells a stale lock from one in
    // use.
    const std::string stale = "run.sh 2147483600\nveltad 2147483601\n";
    std::ofstream(lockFile()) << stale;
    auto run = RunToEnd(RunScriptPath(), {}, std::nullopt, 60s, env());
    ASSERT_TRUE(run) << run.error().Message();
    EXPECT_EQ(run->status.code, 1) << Describe(*run);
    EXPECT_THAT(run->err, HasSubstr("stale lock " + lockFile() +
                                    ": an earlier run ended without stopping its programs; none "
                                    "of them runs any more. Remove " +
                                    lockFile() + " to start again"));
    EXPECT_THAT(run->out, Not(HasSubstr("veltad started")));
    EXPECT_EQ(readWhole(lockFile()), stale);
  }
  {
    SCOPED_TRACE("left by a killed run whose node still runs");
    // A stand-in for the orphaned node: a program of that name that waits.
    const std::string standIn = (dir_.Dir() / "veltad").string();
    // Linux takes the command name from the file that is run, so the copy shows up as "veltad" in
    // /proc; started from its own path it would be called "sleep".
    std::filesystem::copy_file("/bin/sleep", standIn);
    auto orphan = Process::Start(standIn, {{"60"}, {}, "", std::nullopt});
    ASSERT_THAT(orphan, IsOk());
    const std::string pid = std::to_string((*orphan)->Pid());
    // The script's PID is dead and the node's is alive, so the message must list the node alone.
    std::ofstream(lockFile()) << "run.sh 2147483600\nveltad " << pid << "\n";
    auto run = RunToEnd(RunScriptPath(), {}, std::nullopt, 60s, env());
    ASSERT_TRUE(run) << run.error().Message();
    EXPECT_EQ(run->status.code, 1) << Describe(*run);
    EXPECT_THAT(run->err, HasSubstr("stale lock " + lockFile() +
                                    ": an earlier run ended without stopping its programs; still "
                                    "running: veltad (PID " +
                                    pid + "). Stop them, then remove " + lockFile()));
    EXPECT_FALSE((*orphan)->WaitExit(0ms)) << "run.sh must not end what it did not start";
  }
}

}  // namespace
}  // namespace test::e2e
