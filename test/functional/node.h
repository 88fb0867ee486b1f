#pragma once

// Test support: a real veltad process (on simnet unless told otherwise), with a temporary
// application folder and free loopback ports, as a user runs it.
//
// Every wait has a deadline and every failure carries the node's output
// (its log on standard output, and standard error), so a test that fails
// shows what the node did. The node is ended by its own PID only: Stop
// sends a signal and waits for the exit; the destructor kills a node still
// running and removes the folder the fixture made.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "infrastructure/network/rpcclient/rpcclient.h"
#include "util/errors/errors.h"
#include "util/testutil/process.h"
#include "util/testutil/temp_dir.h"

namespace test::functional {

using namespace std::chrono_literals;

struct NodeOptions {
  // The network, given as --<network>: "simnet" or "devnet".
  std::string network = "simnet";
  // Arguments after the fixture's own (--<network>, --appdir, --listen,
  // --rpclisten, --nodnsseed); a later option of the same name wins.
  std::vector<std::string> args;
  // The application folder given to --appdir; empty: a fresh temporary
  // folder, removed with the fixture.
  std::string appDir;
  // Ready means: the P2P server listens and, when `rpc` holds, the RPC
  // service answers GetInfo. Without `rpc`, --norpc is passed.
  bool rpc = true;
  // False: Start returns once the process runs, for tests of a start that
  // fails or of what happens before the node is ready.
  bool waitReady = true;
  std::chrono::milliseconds readyDeadline = 60s;
  // The P2P and RPC ports; 0: free ones picked by the fixture. Fixed ports
  // serve a node restarted where its clients expect it.
  int p2pPort = 0;
  int rpcPort = 0;

  // The same, one field at a time: NodeOptions().WithAppDir(d).WithoutRPC().
  NodeOptions& WithArgs(std::vector<std::string> value) {
    args = std::move(value);
    return *this;
  }
  NodeOptions& WithNetwork(std::string value) {
    network = std::move(value);
    return *this;
  }
  NodeOptions& WithAppDir(std::string value) {
    appDir = std::move(value);
    return *this;
  }
  NodeOptions& WithoutRPC() {
    rpc = false;
    return *this;
  }
  NodeOptions& WithoutWaiting() {
    waitReady = false;
    return *this;
  }
  NodeOptions& WithPorts(int p2p, int rpcService) {
    p2pPort = p2p;
    rpcPort = rpcService;
    return *this;
  }
};

// What a run of qelctl printed, and how it ended.
struct CtlResult {
  util::testutil::ExitStatus status;
  std::string out;
  std::string err;
};

class Node {
 public:
  // Starts veltad with `options` and, unless told not to, waits until it is
  // ready. A start on picked ports whose listener lost its port to another
  // process is tried once more on new ports. Errors carry the node's output: it could not
  // start, it ended, or it was not ready by the deadline (it is then killed).
  static util::errors::Result<std::unique_ptr<Node>> Start(NodeOptions options = {});

  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // The folder given to --appdir, and the network's folder inside it.
  const std::string& AppDir() const { return appDir_; }
  std::string NetworkDir() const;
  // The database folder and its version file.
  std::string DatabaseDir() const;
  std::string VersionFile() const;

  int P2PPort() const { return p2pPort_; }
  int RPCPort() const { return rpcPort_; }
  // "127.0.0.1:port".
  std::string P2PAddress() const;
  std::string RPCAddress() const;

  pid_t Pid() const { return process_->Pid(); }
  util::testutil::Process& Process() { return *process_; }

  // The node's output so far: its log lines (standard output) and standard
  // error, labelled.
  std::string Log() const { return process_->Output(); }
  // Waits for a log line matching `pattern` (see Process::WaitForLine).
  util::errors::Result<std::string> WaitForLog(const std::string& pattern,
                                               std::chrono::milliseconds deadline = 30s);

  // Sends `sig` to the node and waits for its exit.
  util::errors::Result<util::testutil::ExitStatus> Stop(int sig = SIGINT,
                                                        std::chrono::milliseconds deadline = 30s);
  // Waits for the node to end by itself.
  util::errors::Result<util::testutil::ExitStatus> WaitExit(
      std::chrono::milliseconds deadline = 30s);

  // Runs qelctl against this node's RPC address with `args` after
  // --rpcserver, and waits for it. Error: qelctl could not start or did not
  // end by the deadline (it is killed).
  util::errors::Result<CtlResult> Ctl(const std::vector<std::string>& args,
                                      std::chrono::milliseconds deadline = 30s) const;

  // Waits until `Ctl(args)` exits with 0 and its output contains `needle`,
  // retrying every 100 ms; returns that output. Error: the deadline passed
  // (with the last run's output and the node's log).
  util::errors::Result<CtlResult> CtlUntil(const std::vector<std::string>& args,
                                           const std::string& needle,
                                           std::chrono::milliseconds deadline = 30s) const;

 private:
  Node() = default;
  util::errors::Result<void> waitReady(std::chrono::milliseconds deadline);

  std::optional<util::testutil::TempDir> ownDir_;
  std::string appDir_;
  std::string network_ = "simnet";
  int p2pPort_ = 0;
  int rpcPort_ = 0;
  bool rpc_ = true;
  std::unique_ptr<util::testutil::Process> process_;
};

// The veltad and qelctl programs of this build.
const std::string& VeltadPath();
const std::string& QelctlPath();

// Runs veltad with exactly `args` and waits for it to end, for runs that end
// by themselves (bad options, --version, a refused database). Error: it
// could not start or did not end by the deadline (it is killed).
util::errors::Result<CtlResult> RunVeltad(const std::vector<std::string>& args,
                                          std::chrono::milliseconds deadline = 30s);

// Asks `pred` every `step` until it holds or `limit` has passed, and once
// more at the end: whether it held.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = 50ms);

// An RPC client of the node whose calls wait at most `timeout`; none when
// it could not be made.
std::shared_ptr<infrastructure::network::rpcclient::RPCClient> ConnectRPC(
    const Node& node, std::chrono::milliseconds timeout = 30s);

}  // namespace test::functional
