/*
 * Runs a veltad process for a test and talks to it with the qelctl program. Node::Start chooses
 * the directory and ports, launches the process and, unless told otherwise, waits in waitReady
 * until the P2P listener and then the RPC service answer. Ctl makes one qelctl call, and CtlUntil
 * repeats it until the wanted text appears. Stop and WaitExit collect the exit status. Time limits
 * that span several steps are turned into one end point, from which each step gets what is left.
 */
#include "test/functional/node.h"

#include <signal.h>

#include <filesystem>
#include <thread>

namespace test::functional {

using util::errors::Error;
using util::errors::Result;
using util::testutil::ExitStatus;
using util::testutil::Process;
using util::testutil::ProcessOptions;

namespace {

// The text a listener that lost its port leaves in the node's output.
constexpr const char* kPortTaken = "Error starting the net adapter";

std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

// Output is read after the exit, so it is whole. A nonzero exit code is still a result here;
// errors are a failed start or a missed deadline.
Result<CtlResult> runToEnd(const std::string& path, std::vector<std::string> args,
                           std::chrono::milliseconds deadline) {
  ProcessOptions options;
  options.args = std::move(args);
  QEL_ASSIGN_OR_RETURN(auto process, Process::Start(path, options));
  auto status = process->WaitExit(deadline);
  if (!status) return status.error();  // the handle kills it as it goes
  return CtlResult{*status, process->Stdout(), process->Stderr()};
}

}  // namespace

const std::string& VeltadPath() {
  static const std::string path = QEL_VELTAD;
  return path;
}

const std::string& QelctlPath() {
  static const std::string path = QEL_QELCTL;
  return path;
}

Result<CtlResult> RunVeltad(const std::vector<std::string>& args,
                            std::chrono::milliseconds deadline) {
  return runToEnd(VeltadPath(), args, deadline);
}

// The returned handle owns the process and, if no directory was given, a temporary one as well.
// When the node does not become ready, the caller gets only the error.
Result<std::unique_ptr<Node>> Node::Start(NodeOptions options) {
  std::unique_ptr<Node> node(new Node());
  if (options.appDir.empty()) {
    node->ownDir_.emplace("veltad-test");
    node->appDir_ = node->ownDir_->Path();
  } else {
    node->appDir_ = options.appDir;
  }
  node->rpc_ = options.rpc;
  node->network_ = options.network;
  for (int attempt = 0;; ++attempt) {
    // Ports count as fixed only when both are given; with one of them zero, both are picked here.
    const bool fixedPorts = options.p2pPort != 0 && options.rpcPort != 0;
    if (fixedPorts) {
      node->p2pPort_ = options.p2pPort;
      node->rpcPort_ = options.rpcPort;
    } else {
      node->p2pPort_ = util::testutil::FreeLoopbackPort();
      node->rpcPort_ = util::testutil::FreeLoopbackPort();
      // The two picks are independent and may agree, but the listeners need different ports.
      while (node->rpcPort_ == node->p2pPort_) {
        node->rpcPort_ = util::testutil::FreeLoopbackPort();
      }
    }
    ProcessOptions process;
    process.args = {"--" + options.network, "--appdir",    node->appDir_,      "--listen",
                    node->P2PAddress(),     "--rpclisten", node->RPCAddress(), "--nodnsseed"};
    if (!options.rpc) process.args.push_back("--norpc");
    // The caller's arguments go last, after the ones set here.
    process.args.insert(process.args.end(), options.args.begin(), options.args.end());
    QEL_ASSIGN_OR_RETURN(node->process_, Process::Start(VeltadPath(), process));
    // Without the wait, the node may not be listening yet when the caller gets it.
    if (!options.waitReady) return node;
    auto ready = node->waitReady(options.readyDeadline);
    if (ready) return node;
    // A port that was free when picked can be taken by another process before the node binds it.
    // The node's output tells this case from other failures.
    const bool portTaken = node->process_->Output().find(kPortTaken) != std::string::npos;
    // Tries once more, with new ports and the same directory, after waiting for the old process to
    // end. Fixed ports are not retried, as the same ones would be used again.
    if (attempt == 0 && portTaken && !fixedPorts) {
      (void)node->process_->WaitExit(10s);
      continue;
    }
    return ready.error();
  }
}

Node::~Node() = default;

// Both waits share one deadline: of 30 seconds, a listener that takes 12 leaves 18 for RPC.
Result<void> Node::waitReady(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(until -
                                                                 std::chrono::steady_clock::now());
  };
  auto listening = process_->WaitForLine("P2P Server listening on " + P2PAddress(), left());
  if (!listening) return listening.error().Wrap("veltad did not become ready");
  // With RPC turned off, qelctl would have nothing to reach, so the listener's line is enough.
  if (!rpc_) return util::errors::Ok();
  auto answered = CtlUntil({"GetInfo"}, "p2pId", left());
  if (!answered) return answered.error().Wrap("veltad's RPC service did not answer");
  return util::errors::Ok();
}

std::string Node::NetworkDir() const {
  return (std::filesystem::path(appDir_) / ("velta-" + network_)).string();
}

std::string Node::DatabaseDir() const {
  return (std::filesystem::path(NetworkDir()) / "datadir2").string();
}

// For the network "simnet" this is velta-simnet/datadir2/version under the application directory.
std::string Node::VersionFile() const {
  return (std::filesystem::path(DatabaseDir()) / "version").string();
}

std::string Node::P2PAddress() const { return loopback(p2pPort_); }
std::string Node::RPCAddress() const { return loopback(rpcPort_); }

Result<std::string> Node::WaitForLog(const std::string& pattern,
                                     std::chrono::milliseconds deadline) {
  return process_->WaitForLine(pattern, deadline);
}

Result<ExitStatus> Node::Stop(int sig, std::chrono::milliseconds deadline) {
  // A process that has already ended gets no signal; its status is still returned below.
  if (!process_->Status()) QEL_RETURN_IF_ERROR(process_->Signal(sig));
  return process_->WaitExit(deadline);
}

Result<ExitStatus> Node::WaitExit(std::chrono::milliseconds deadline) {
  return process_->WaitExit(deadline);
}

Result<CtlResult> Node::Ctl(const std::vector<std::string>& args,
                            std::chrono::milliseconds deadline) const {
  std::vector<std::string> all = {"--rpcserver", RPCAddress()};
  all.insert(all.end(), args.begin(), args.end());
  return runToEnd(QelctlPath(), std::move(all), deadline);
}

// Succeeds only on a run that exits with code 0 and has the needle in its standard output. Failed
// runs are expected while the node starts, so they are retried after 100 ms.
Result<CtlResult> Node::CtlUntil(const std::vector<std::string>& args, const std::string& needle,
                                 std::chrono::milliseconds deadline) const {
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::string last = "qelctl never ran";
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // A deadline of zero or less ends here before the first run, and the error then says that
    // qelctl never ran.
    if (left <= 0ms) break;
    std::vector<std::string> withTimeout = {"--timeout", "5"};
    withTimeout.insert(withTimeout.end(), args.begin(), args.end());
    // One hanging run cannot use up the whole wait: it gets 10 seconds, or less if less is left,
    // such as 3 seconds of the last 3.
    auto run = Ctl(withTimeout, std::min<std::chrono::milliseconds>(left, 10s));
    if (run) {
      if (run->status.Exited() && run->status.code == 0 &&
          run->out.find(needle) != std::string::npos) {
        return run;
      }
      // Kept for the final error, which shows the latest run only, followed by the node's log.
      last = "qelctl " + run->status.String() + "\n--- stdout ---\n" + run->out +
             "\n--- stderr ---\n" + run->err;
    } else {
      last = run.error().Message();
    }
    std::this_thread::sleep_for(100ms);
  }
  return Error::Newf("no answer holding \"%s\" to qelctl %s within %dms; last run: %s\n%s", needle,
                     args.empty() ? std::string() : args.front(),
                     static_cast<long long>(deadline.count()), last, Log());
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit,
                std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  // A last look after the limit, for a condition met during the final sleep; the predicate thus
  // runs at least once even with a limit of zero.
  return pred();
}

// Gives null when the connection fails, without the reason, so callers must check before use.
std::shared_ptr<infrastructure::network::rpcclient::RPCClient> ConnectRPC(
    const Node& node, std::chrono::milliseconds timeout) {
  auto connected = infrastructure::network::rpcclient::RPCClient::NewRPCClient(node.RPCAddress());
  if (!connected) return nullptr;
  (*connected)->SetTimeout(timeout);
  return *connected;
}

}  // namespace test::functional
