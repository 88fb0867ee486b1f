// The component manager over a real database and real loopback servers, and
// the time limit of the component shutdown.

#include "app/component_manager.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "app/database.h"
#include "app/log.h"
#include "infrastructure/logger/backend.h"
#include "util/testutil/process.h"
#include "util/testutil/result_matchers.h"
#include "util/testutil/temp_dir.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using util::testutil::IsOk;

// Keeps the node application's lines, behind a lock: the writer is the
// log's own task.
class lineCapture final : public infrastructure::logger::WriteCloser {
 public:
  explicit lineCapture(std::shared_ptr<util::sync::Mutex> mu,
                       std::shared_ptr<std::vector<std::string>> lines)
      : mu_(std::move(mu)), lines_(std::move(lines)) {}
  util::errors::Result<std::size_t> Write(std::string_view bytes) override {
    // Past the time stamp: "[INF] QELD: text\n".
    const std::string line(bytes.substr(std::min<std::size_t>(24, bytes.size())));
    if (line.find(" QELD: ") != std::string::npos) {
      util::sync::MutexLock lock(mu_.get());
      lines_->push_back(line);
    }
    return bytes.size();
  }
  util::errors::Result<void> Close() override { return util::errors::Ok(); }

 private:
  std::shared_ptr<util::sync::Mutex> mu_;
  std::shared_ptr<std::vector<std::string>> lines_;
};

// The process-wide log, captured: ctest runs every test in a process of its
// own, and each test makes one of these.
class capturedLog {
 public:
  capturedLog() {
    auto& backend = infrastructure::logger::BackendLog();
    EXPECT_THAT(backend.AddLogWriter(std::make_unique<lineCapture>(mu_, lines_),
                                     infrastructure::logger::LevelTrace),
                IsOk());
    EXPECT_THAT(backend.Run(), IsOk());
    Log().SetLevel(infrastructure::logger::LevelTrace);
  }
  // The lines so far; Close first to be sure every line is in.
  std::vector<std::string> Lines() const {
    util::sync::MutexLock lock(mu_.get());
    return *lines_;
  }
  void Close() { infrastructure::logger::BackendLog().Close(); }

 private:
  std::shared_ptr<util::sync::Mutex> mu_ = std::make_shared<util::sync::Mutex>();
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
};

// True when a TCP connect to 127.0.0.1:`port` is accepted.
bool acceptsTCP(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// A simnet node's configuration in a temporary folder, on free loopback
// ports, loaded as the program loads it.
struct nodeSetup {
  util::testutil::TempDir dir{"app-test"};
  int p2pPort = util::testutil::FreeLoopbackPort();
  int rpcPort = util::testutil::FreeLoopbackPort();
  std::shared_ptr<infrastructure::config::Config> cfg;
  std::shared_ptr<infrastructure::db::database::Database> db;

  explicit nodeSetup(std::vector<std::string> extra = {}) {
    while (rpcPort == p2pPort) rpcPort = util::testutil::FreeLoopbackPort();
    infrastructure::config::LoadEnvironment env;
    env.args = {"veltad",      "--simnet",
                "--appdir",    (dir.Dir() / "app").string(),
                "--listen",    "127.0.0.1:" + std::to_string(p2pPort),
                "--rpclisten", "127.0.0.1:" + std::to_string(rpcPort),
                "--nodnsseed"};
    env.args.insert(env.args.end(), extra.begin(), extra.end());
    env.defaultAppDir = (dir.Dir() / "home").string();
    env.getenv = [](std::string_view) { return std::nullopt; };
    env.out = &out;
    env.err = &err;
    env.hasIPv6Loopback = [] { return false; };
    auto loaded = infrastructure::config::loadConfig(env);
    EXPECT_THAT(loaded, IsOk());
    if (!loaded) return;
    cfg = loaded->config;
    // The load set every logger to --loglevel; only the node application's
    // lines are wanted, and only when a test captures them.
    infrastructure::logger::SetLogLevels(infrastructure::logger::LevelOff);
    if (infrastructure::logger::BackendLog().IsRunning()) {
      Log().SetLevel(infrastructure::logger::LevelTrace);
    }
    auto opened = openDB(*cfg);
    EXPECT_THAT(opened, IsOk());
    if (opened) db = *opened;
  }

  std::ostringstream out, err;
};

TEST(ComponentManagerTest, StartAndStopActOnceEach) {
  capturedLog log;
  nodeSetup node;
  ASSERT_TRUE(node.db);
  auto interrupt = std::make_shared<util::sync::OneShotSignal>();
  auto made = NewComponentManager(*node.cfg, node.db, interrupt);
  ASSERT_THAT(made, IsOk());
  auto& cm = **made;
  EXPECT_EQ(cm.UTXOIndex(), nullptr);
  EXPECT_FALSE(acceptsTCP(node.p2pPort)) << "nothing listens before Start";

  cm.Start();
  cm.Start();  // a second start would fail to listen on the taken ports
  EXPECT_TRUE(acceptsTCP(node.p2pPort));
  EXPECT_TRUE(acceptsTCP(node.rpcPort));

  cm.Stop();
  EXPECT_FALSE(acceptsTCP(node.p2pPort));
  EXPECT_FALSE(acceptsTCP(node.rpcPort));
  EXPECT_TRUE(cm.Domain().ConsensusEventsChannel()->IsClosed());
  cm.Stop();
  cm.Stop();
  EXPECT_FALSE(interrupt->Fired()) << "stopping the components is no request to shut down";

  made->reset();
  EXPECT_THAT(node.db->Close(), IsOk());
  log.Close();
  const auto lines = log.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[TRC] QELD: Starting veltad\n"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[WRN] QELD: veltad shutting down\n"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "[INF] QELD: veltad is already in the process of shutting down\n"),
            2);
  EXPECT_THAT(lines, Not(Contains("[INF] QELD: UTXO index started\n")));
}

TEST(ComponentManagerTest, TheUTXOIndexComesWithItsOption) {
  capturedLog log;
  nodeSetup node({"--utxoindex"});
  ASSERT_TRUE(node.db);
  auto made =
      NewComponentManager(*node.cfg, node.db, std::make_shared<util::sync::OneShotSignal>());
  ASSERT_THAT(made, IsOk());
  EXPECT_NE((*made)->UTXOIndex(), nullptr);
  // The index over the new database holds the genesis coinbase's outputs
  // (none spendable on simnet) and is synced.
  EXPECT_THAT((*made)->UTXOIndex()->GetCirculatingTephSupply(), IsOk());
  (*made)->Stop();
  made->reset();
  EXPECT_THAT(node.db->Close(), IsOk());
  log.Close();
  EXPECT_THAT(log.Lines(), Contains("[INF] QELD: UTXO index started\n"));
}

TEST(ComponentManagerTest, AComponentThatCannotBeMadeFailsTheCreation) {
  nodeSetup node({"--protocol-version", "4"});
  ASSERT_TRUE(node.db);
  auto made =
      NewComponentManager(*node.cfg, node.db, std::make_shared<util::sync::OneShotSignal>());
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().Message(), "configured protocol version 4 is obsolete");
  // What was made before stays usable for an orderly close.
  EXPECT_THAT(node.db->Close(), IsOk());
}

TEST(ShutdownComponentsTest, AStopThatHangsIsLeftRunningAtTheLimit) {
  capturedLog log;
  auto release = std::make_shared<util::sync::OneShotSignal>();
  auto finished = std::make_shared<util::sync::OneShotSignal>();
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(shutdownComponents(
      [release, finished] {
        release->Wait();
        finished->Fire();
      },
      150ms));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 150ms);
  EXPECT_FALSE(finished->Fired());
  release->Fire();
  EXPECT_TRUE(finished->WaitFor(10s)) << "the stop goes on after the wait ended";

  EXPECT_TRUE(shutdownComponents([] {}, 10s));
  log.Close();
  EXPECT_THAT(log.Lines(), ::testing::ElementsAre(
                               "[INF] QELD: Gracefully shutting down veltad...\n",
                               "[CRT] QELD: Graceful shutdown timed out 150ms. Terminating...\n",
                               "[INF] QELD: veltad shutdown complete\n",
                               "[INF] QELD: Gracefully shutting down veltad...\n",
                               "[INF] QELD: veltad shutdown complete\n"));
}

TEST(ShutdownComponentsTest, TheLimitIsTwoMinutes) {
  EXPECT_EQ(util::mstime::FormatDuration(kShutdownTimeout), "2m0s");
}

}  // namespace
}  // namespace app
