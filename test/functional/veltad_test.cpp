// veltad as a user runs it: start-up on a temporary folder, the database
// version file, the shutdown on a signal, and the starts that must fail
// with a clear error and exit code 1, never a crash.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "test/functional/node.h"
#include "util/testutil/result_matchers.h"
#include "version/version.h"

namespace test::functional {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using util::testutil::IsOk;

// Starts veltad on folders prepared in various states and compares its log, the files it leaves
// and its exit code with what each start should give. Starts that must succeed go through
// startListening; a refused start uses Node::Start without waiting and then WaitExit, or RunVeltad
// when the test gives the whole command line. Checks on shutdown lines come after the exit has
// been waited for, since the log is not complete before that. A file that cannot be opened reads
// as an empty string, so a missing version file shows up as a mismatch with the expected content.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the parent folders and replaces an existing file. Binary mode keeps zero bytes and line
// ends as given, and the temporary stream is closed at the end of its statement, so a node started
// afterwards sees the whole content.
void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// True when a TCP connect to 127.0.0.1:`port` is accepted.
bool acceptsTCP(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A loopback port without a listener refuses at once, so a false answer needs no timeout.
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Starts a node and waits until it is ready (its RPC service answers, or
// with --norpc its P2P server listens).
std::unique_ptr<Node> startListening(NodeOptions options = {}) {
  auto node = Node::Start(std::move(options));
  EXPECT_THAT(node, IsOk());
  // The failure is already recorded; null lets the caller's ASSERT_TRUE end the test.
  if (!node) return nullptr;
  return std::move(*node);
}

// The text of an exit with `code`.
std::string exited(int code) {
  // Built through ExitStatus itself, so the expected text follows whatever wording String uses.
  util::testutil::ExitStatus status;
  status.code = code;
  return status.String();
}

// Expects `lines` in `log` in this order.
void expectInOrder(const std::string& log, const std::vector<std::string>& lines) {
  // The search resumes behind each match, and other text may stand between. For the log "B A" and
  // the lines A, B: A is found at 2, the search goes on from 3, and B is reported although it
  // occurs earlier.
  std::size_t at = 0;
  for (const auto& line : lines) {
    const auto found = log.find(line, at);
    // ASSERT leaves this helper only; the calling test goes on with its next statement.
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << line << "\n" << log;
    at = found + line.size();
  }
}

// The lines of a node that had started fully, with the database closed after veltad's own part has
// ended. A run that ends sooner logs fewer of them: a refused database gives only the last, a
// component that cannot be made the last two.
const std::vector<std::string> kShutdownLines = {
    "[INF] QELD: Gracefully shutting down veltad...",
    "[WRN] QELD: veltad shutting down",
    "[INF] QELD: veltad shutdown complete",
    "[INF] QELD: Gracefully shutting down the database...",
    "[INF] QELD: Shutdown complete",
};

TEST(VeltadTest, StartsOnAFreshFolderAndShutsDownOnEitherSignal) {
  struct signalCase {
    int sig;
    std::string name;
  };
  // The name is the node's own word for the signal and becomes part of the expected log line
  // below.
  for (const auto& c : std::vector<signalCase>{{SIGINT, "interrupt"}, {SIGTERM, "terminated"}}) {
    SCOPED_TRACE(c.name);
    auto node = startListening();
    ASSERT_TRUE(node);
    // Exactly one character, without a line end: the version test below shows that "1\n" is
    // refused.
    EXPECT_EQ(readFile(node->VersionFile()), "1");
    struct stat st {};
    ASSERT_EQ(::stat(node->DatabaseDir().c_str(), &st), 0);
    // The mask keeps the group and other bits: mode 0700 gives 0 and passes, 0755 gives 0055 and
    // fails.
    EXPECT_EQ(st.st_mode & 0077, 0u) << "the database folder is for its owner only";
    EXPECT_THAT(node->Log(), HasSubstr("[INF] QELD: Version " + version::Version() + "\n"));
    EXPECT_THAT(node->Log(),
                HasSubstr("[INF] QELD: Loading database from '" + node->DatabaseDir() + "'"));
    EXPECT_THAT(node->Log(), Not(HasSubstr("UTXO index started")));
    EXPECT_THAT(node->Log(), Not(HasSubstr("has no effect")));

    auto exit = node->Stop(c.sig, 5s);
    ASSERT_THAT(exit, IsOk()) << node->Log();
    EXPECT_EQ(exit->String(), exited(0)) << node->Log();
    std::vector<std::string> lines = {"[INF] QELD: Received signal (" + c.name +
                                      "). Shutting down..."};
    lines.insert(lines.end(), kShutdownLines.begin(), kShutdownLines.end());
    expectInOrder(node->Log(), lines);
    // Checked after the exit, so it covers the shutdown as well as the start.
    EXPECT_THAT(node->Log(), Not(HasSubstr("[ERR]")));

    // The database was closed cleanly: the next start on the folder takes
    // it as it is, without checking it as after a crash.
    auto again = startListening(NodeOptions().WithAppDir(node->AppDir()));
    // The folder belongs to the first fixture and is removed by its destructor, so that object has
    // to stay in scope while the second node runs. Its process has already ended, which leaves the
    // database free to open.
    ASSERT_TRUE(again);
    EXPECT_EQ(readFile(node->VersionFile()), "1");
    EXPECT_THAT(again->Log(), Not(HasSubstr("Checking the stored consensus state")));
    auto second = again->Stop(c.sig, 5s);
    ASSERT_THAT(second, IsOk());
    EXPECT_EQ(second->code, 0) << again->Log();
  }
}

TEST(VeltadTest, TheVersionFileDecidesWhetherTheDatabaseOpens) {
  struct versionCase {
    std::string name;
    // Written to datadir2/version before the start; nullopt: no file, but
    // the folder exists.
    std::optional<std::string> content;
    // Empty: the node starts.
    std::string wantError;
  };
  // The garbage case passes its length, 2 control bytes and 7 letters making 9, because a plain C
  // string would end at the leading zero byte. The expected messages hold the escaped form, a
  // backslash and an n in place of a real line end.
  const std::vector<versionCase> cases = {
      {"no version file", std::nullopt, ""},
      {"the current version", "1", ""},
      {"another version", "2", "Invalid database version 2. Expected version: 1"},
      {"a line end", "1\n", "cannot parse the database version \"1\\n\": invalid syntax"},
      {"garbage", std::string("\x00\x01garbage", 9),
       "cannot parse the database version \"\\x00\\x01garbage\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::testutil::TempDir dir("veltad-test");
    // Spelled out because no node exists yet that could be asked for its DatabaseDir. The
    // temporary folder is declared before the node, so it is removed only after the node has
    // ended.
    const std::string db = (dir.Dir() / "velta-simnet" / "datadir2").string();
    fs::create_directories(db);
    if (c.content) writeFile(db + "/version", *c.content);
    if (c.wantError.empty()) {
      auto node = startListening(NodeOptions().WithAppDir(dir.Path()));
      ASSERT_TRUE(node);
      // Where no file was there before, the node has written it; where it held "1", it is
      // unchanged.
      EXPECT_EQ(readFile(db + "/version"), "1");
      auto exit = node->Stop(SIGINT, 5s);
      ASSERT_THAT(exit, IsOk());
      EXPECT_EQ(exit->code, 0) << node->Log();
      continue;
    }
    // Waiting for readiness would turn the expected end into an error from Start, and there would
    // be no Node left to ask for its exit status and log.
    auto node = Node::Start(NodeOptions().WithAppDir(dir.Path()).WithoutWaiting());
    ASSERT_THAT(node, IsOk());
    auto exit = (*node)->WaitExit(30s);
    ASSERT_THAT(exit, IsOk());
    EXPECT_EQ(exit->String(), exited(1)) << (*node)->Log();
    EXPECT_THAT((*node)->Log(), HasSubstr("[ERR] QELD: Loading database failed: " + c.wantError));
    // The refusal is the end of the run, in order, with nothing opened.
    EXPECT_THAT((*node)->Log(), HasSubstr("[INF] QELD: Shutdown complete"));
    // The version is checked before the database is opened, so a refusal shows neither the loading
    // line nor any closing of components or database.
    EXPECT_THAT((*node)->Log(), Not(HasSubstr("Loading database from")));
    EXPECT_THAT((*node)->Log(), Not(HasSubstr("Gracefully shutting down")));
    // Each refused case has content, so the optional can be read here; the case without a file
    // took the branch above.
    EXPECT_EQ(readFile(db + "/version"), *c.content) << "a refused file stays as it was";
  }
}

TEST(VeltadTest, ADamagedDatabaseFolderIsRepairedOrRefusedNeverACrash) {
  {
    // Store files that make no database: repaired, checked, then served.
    util::testutil::TempDir dir("veltad-test");
    const std::string db = (dir.Dir() / "velta-simnet" / "datadir2").string();
    // A valid version lets the start get past the version check and reach the damaged store.
    writeFile(db + "/version", "1");
    // In LevelDB's layout CURRENT names the live manifest. No such manifest is written here, so
    // the store cannot be opened as it stands.
    writeFile(db + "/CURRENT", "MANIFEST-000099\n");
    writeFile(db + "/000005.ldb", std::string(4096, '\x5a'));
    auto node = startListening(NodeOptions().WithAppDir(dir.Path()).WithoutRPC());
    ASSERT_TRUE(node);
    EXPECT_THAT(node->Log(), HasSubstr("Checking the stored consensus state after a repair"));
    auto exit = node->Stop(SIGINT, 5s);
    ASSERT_THAT(exit, IsOk());
    EXPECT_EQ(exit->code, 0) << node->Log();
  }
  {
    // A file where the database folder belongs.
    util::testutil::TempDir dir("veltad-test");
    // Only the parent folder is created; datadir2 itself is a plain file, so opening a path
    // beneath it fails with the system's "Not a directory".
    writeFile((dir.Dir() / "velta-simnet" / "datadir2").string(), "not a folder");
    auto node = Node::Start(NodeOptions().WithAppDir(dir.Path()).WithoutRPC().WithoutWaiting());
    ASSERT_THAT(node, IsOk());
    auto exit = (*node)->WaitExit(30s);
    ASSERT_THAT(exit, IsOk());
    EXPECT_EQ(exit->String(), exited(1)) << (*node)->Log();
    EXPECT_THAT((*node)->Log(), HasSubstr("[ERR] QELD: Loading database failed: cannot open "));
    EXPECT_THAT((*node)->Log(), HasSubstr("Not a directory"));
  }
}

TEST(VeltadTest, ResetDBStartsOverWithOrWithoutAFolder) {
  util::testutil::TempDir dir("veltad-test");
  const std::string db = (dir.Dir() / "velta-simnet" / "datadir2").string();
  // No folder yet.
  auto first = startListening(NodeOptions().WithArgs({"--reset-db"}).WithAppDir(dir.Path()));
  ASSERT_TRUE(first);
  EXPECT_EQ(readFile(db + "/version"), "1");
  auto exit = first->Stop(SIGINT, 5s);
  ASSERT_THAT(exit, IsOk());
  EXPECT_EQ(exit->code, 0) << first->Log();

  // A folder the node would refuse goes, with everything in it.
  writeFile(db + "/version", "2");
  // Tells a removed folder from one whose version file was merely rewritten: both would read "1"
  // afterwards, but only the removed one has lost this file.
  writeFile(db + "/leftover", "x");
  auto second = startListening(NodeOptions().WithArgs({"--reset-db"}).WithAppDir(dir.Path()));
  ASSERT_TRUE(second);
  EXPECT_EQ(readFile(db + "/version"), "1");
  EXPECT_FALSE(fs::exists(db + "/leftover"));
  exit = second->Stop(SIGINT, 5s);
  ASSERT_THAT(exit, IsOk());
  EXPECT_EQ(exit->code, 0) << second->Log();
}

TEST(VeltadTest, AnInterruptBeforeTheStartStillEndsInOrder) {
  util::testutil::TempDir dir("veltad-test");
  const int p2p = util::testutil::FreeLoopbackPort();
  util::testutil::ProcessOptions options;
  // The helper takes the program to run as its first argument, so veltad's path leads and veltad's
  // own options follow.
  options.args = {VeltadPath(), "--simnet",   "--appdir",
                  dir.Path(),   "--listen",   "127.0.0.1:" + std::to_string(p2p),
                  "--norpc",    "--nodnsseed"};
  auto process = util::testutil::Process::Start(QEL_PENDING_SIGNAL, options);
  ASSERT_THAT(process, IsOk());
  // The helper's exec keeps the process, so this is the exit of veltad itself. Code 2 would mean
  // that the helper failed before veltad ran.
  auto exit = (*process)->WaitExit(30s);
  ASSERT_THAT(exit, IsOk());
  const std::string log = (*process)->Output();
  EXPECT_EQ(exit->code, 0) << log;
  EXPECT_THAT(log, HasSubstr("[INF] QELD: Received signal (interrupt). Shutting down..."));
  EXPECT_THAT(log, HasSubstr("[INF] QELD: Shutdown complete"));
  // No component was made, so none was started or stopped.
  EXPECT_THAT(log, Not(HasSubstr("Server listening")));
  EXPECT_THAT(log, Not(HasSubstr("Gracefully shutting down veltad")));
}

TEST(VeltadTest, NoRPCLeavesTheRPCPortClosed) {
  auto node = startListening(NodeOptions().WithoutRPC());
  ASSERT_TRUE(node);
  // The open P2P port shows that the probe works, so the failed connect on the RPC port means that
  // nothing listens there.
  EXPECT_TRUE(acceptsTCP(node->P2PPort()));
  EXPECT_FALSE(acceptsTCP(node->RPCPort())) << "--rpclisten was given, --norpc wins";
  EXPECT_THAT(node->Log(), Not(HasSubstr("RPC Server listening")));
  auto exit = node->Stop(SIGTERM, 5s);
  ASSERT_THAT(exit, IsOk());
  EXPECT_EQ(exit->code, 0) << node->Log();
}

TEST(VeltadTest, OptionsWithoutEffectAreNamedInAWarning) {
  auto node = startListening(
      NodeOptions().WithArgs({"--banduration=1h", "--banthreshold=50", "--whitelist=10.0.0.0/8"}));
  ASSERT_TRUE(node);
  const std::string log = node->Log();
  // The option asked for 1h, yet the warning gives the length in force, 24 hours. The second start
  // below passes that same length and so gets no warning.
  EXPECT_THAT(log, HasSubstr("[WRN] QELD: --banduration has no effect: a ban lasts 24h0m0s\n"));
  EXPECT_THAT(log, HasSubstr("[WRN] QELD: --banthreshold has no effect"));
  EXPECT_THAT(log, HasSubstr("[WRN] QELD: --whitelist has no effect"));
  ASSERT_THAT(node->Stop(SIGINT, 5s), IsOk());

  // Their defaults, given explicitly, change nothing and warn of nothing.
  auto quiet = startListening(NodeOptions().WithArgs({"--banduration=24h", "--banthreshold=100"}));
  ASSERT_TRUE(quiet);
  EXPECT_THAT(quiet->Log(), Not(HasSubstr("has no effect")));
  ASSERT_THAT(quiet->Stop(SIGINT, 5s), IsOk());
}

TEST(VeltadTest, StartsThatFailEndWithExitCodeOneAndTheirReason) {
  util::testutil::TempDir dir("veltad-test");
  const std::string appDir = dir.Path();
  struct failCase {
    std::string name;
    std::vector<std::string> args;
    std::string wantOutput;
  };
  // The component failure has to stay last: the run after the loop picks it with cases.back() to
  // look at how the database is closed.
  const std::vector<failCase> cases = {
      {"an unknown option",
       {"--simnet", "--appdir", appDir, "--no-such-option"},
       "Error parsing command line arguments"},
      {"a service command",
       {"--simnet", "--appdir", appDir, "--service", "install"},
       "service commands are not available on this platform"},
      {"a component that cannot be made",
       {"--simnet", "--appdir", appDir, "--norpc", "--nolisten", "--nodnsseed",
        "--protocol-version", "4"},
       "[ERR] QELD: Unable to start veltad: configured protocol version 4 is obsolete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // RunVeltad adds nothing to the arguments, so each case names the network and folder itself.
    auto run = RunVeltad(c.args);
    ASSERT_THAT(run, IsOk());
    EXPECT_EQ(run->status.String(), exited(1)) << run->out << run->err;
    EXPECT_THAT(run->out + run->err, HasSubstr(c.wantOutput));
  }
  // The component failure came after the database opened: it was closed.
  auto run = RunVeltad(cases.back().args);
  ASSERT_THAT(run, IsOk());
  expectInOrder(run->out, {"[INF] QELD: Gracefully shutting down the database...",
                           "[INF] QELD: Shutdown complete"});
}

TEST(VeltadTest, ATakenFolderOrPortIsRefused) {
  auto node = startListening(NodeOptions().WithoutRPC());
  ASSERT_TRUE(node);

  // A second node on the same folder: the database is in use.
  const int p2p = util::testutil::FreeLoopbackPort();
  // A free port of its own leaves the folder as the only clash. The next run turns this round,
  // with a fresh folder and the port already taken.
  auto sameFolder = RunVeltad({"--simnet", "--appdir", node->AppDir(), "--listen",
                               "127.0.0.1:" + std::to_string(p2p), "--norpc", "--nodnsseed"});
  ASSERT_THAT(sameFolder, IsOk());
  EXPECT_EQ(sameFolder->status.code, 1) << sameFolder->out << sameFolder->err;
  EXPECT_THAT(sameFolder->out, HasSubstr("[ERR] QELD: Loading database failed: "));

  // A second node on the same P2P port: the net adapter cannot start.
  util::testutil::TempDir other("veltad-test");
  auto samePort = RunVeltad({"--simnet", "--appdir", other.Path(), "--listen", node->P2PAddress(),
                             "--norpc", "--nodnsseed"});
  ASSERT_THAT(samePort, IsOk());
  EXPECT_EQ(samePort->status.code, 1) << samePort->out << samePort->err;
  EXPECT_THAT(samePort->out + samePort->err, HasSubstr("Error starting the net adapter: "));

  // The first node served on through both.
  EXPECT_TRUE(acceptsTCP(node->P2PPort()));
  auto exit = node->Stop(SIGINT, 5s);
  ASSERT_THAT(exit, IsOk());
  EXPECT_EQ(exit->code, 0) << node->Log();
}

}  // namespace
}  // namespace test::functional
