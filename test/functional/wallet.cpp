/*
 * Starts qelwallet and testminer as child processes and turns what they print and how they end
 * into Results. One-shot commands go through RunWallet, which waits for the exit; WalletDaemon
 * keeps a long-running process and adds a gRPC connection made on first use. The typed calls take
 * their stub from Client, go through the unary template and get the daemon's output added to an
 * error by withLog. The connection is torn down before the daemon is signalled, and a daemon's
 * home folder is reused for the commands run against it.
 */
#include "test/functional/wallet.h"

#include <thread>

namespace test::functional {

using util::errors::Error;
using util::errors::Result;
using util::testutil::ExitStatus;
using util::testutil::Process;
using util::testutil::ProcessOptions;

namespace {

// The text a daemon that lost its listening port to another process ends
// with.
constexpr const char* kPortTaken = "listen tcp";

// Both the daemon and the one-shot commands take their environment from here, so a command started
// by WalletDaemon::Run sees the same home as its daemon.
std::vector<std::string> homeEnvironment(const std::string& home) {
  return {"HOME=" + home, "LOCALAPPDATA=", "APPDATA="};
}

std::string describe(const CtlResult& r) {
  return r.status.String() + "\n--- stdout ---\n" + r.out + "\n--- stderr ---\n" + r.err;
}

}  // namespace

// The path is a macro that the build has to define as a string. The function-local static is set
// on the first call, and the reference stays good until the program ends.
const std::string& QelwalletPath() {
  static const std::string path = QEL_QELWALLET;
  return path;
}

const std::string& TestminerPath() {
  static const std::string path = QEL_TESTMINER;
  return path;
}

Result<CtlResult> RunWallet(const std::vector<std::string>& args, const std::string& home,
                            std::optional<std::string> stdinText,
                            std::chrono::milliseconds deadline) {
  // A command that runs and exits with a non-zero code is still a value here, not an error:
  // callers look at status.code themselves. This lets a test examine a refusal as well as a
  // success.
  ProcessOptions options;
  options.args = args;
  options.env = homeEnvironment(home);
  options.stdinText = std::move(stdinText);
  QEL_ASSIGN_OR_RETURN(auto process, Process::Start(QelwalletPath(), options));
  auto status = process->WaitExit(deadline);
  if (!status) return status.error();  // the handle kills it as it goes
  return CtlResult{*status, process->Stdout(), process->Stderr()};
}

Result<CtlResult> CreateKeysFile(const std::string& home, const std::string& keysFile,
                                 const std::string& mnemonic, const std::string& password,
                                 const std::vector<std::string>& extra,
                                 const std::string& extraStdin) {
  // The password goes in as an option, which leaves standard input to the mnemonic's line and then
  // extraStdin. The caller's extra options come after the fixed ones.
  std::vector<std::string> args = {"create", "--simnet", "--import", "-y",
                                   "-p",     password,   "-f",       keysFile};
  args.insert(args.end(), extra.begin(), extra.end());
  QEL_ASSIGN_OR_RETURN(CtlResult r, RunWallet(args, home, mnemonic + "\n" + extraStdin));
  // RunWallet reports only a failed start or a passed deadline, so an unsuccessful exit has to be
  // turned into an error here.
  if (!r.status.Exited() || r.status.code != 0) {
    return Error::Newf("qelwallet create failed: %s", describe(r));
  }
  return r;
}

Result<void> Mine(const Node& node, const std::string& payAddress, std::uint64_t blocks,
                  std::chrono::milliseconds deadline) {
  ProcessOptions options;
  options.args = {"--simnet", "-s",       node.RPCAddress(),     "--pay",
                  payAddress, "--blocks", std::to_string(blocks)};
  QEL_ASSIGN_OR_RETURN(auto miner, Process::Start(TestminerPath(), options));
  auto status = miner->WaitExit(deadline);
  if (!status) return status.error().Wrapf("testminer did not end\n%s", node.Log());
  // An ending that is not a normal exit counts as a failure too, whatever code holds.
  if (!status->Exited() || status->code != 0) {
    return Error::Newf("testminer %s\n%s\n%s", status->String(), miner->Output(), node.Log());
  }
  return util::errors::Ok();
}

Result<std::unique_ptr<WalletDaemon>> WalletDaemon::Start(WalletDaemonOptions options) {
  // The constructor is private, so std::make_unique cannot reach it. An early return on an error
  // destroys this half-built daemon, which the destructor allows for by testing connection_ first.
  std::unique_ptr<WalletDaemon> daemon(new WalletDaemon());
  daemon->options_ = std::move(options);
  // Refers to the daemon's own copy, because the parameter has been moved from.
  const WalletDaemonOptions& o = daemon->options_;
  // At most two rounds: only attempt 0 can reach the continue. If attempt 1 also ends with
  // kPortTaken on stderr, its error is returned.
  for (int attempt = 0;; ++attempt) {
    // Picked anew in each round. The port is free when chosen, but another process can take it
    // before the daemon binds it, which is what the second round is for.
    daemon->address_ = "127.0.0.1:" + std::to_string(util::testutil::FreeLoopbackPort());
    ProcessOptions process;
    process.args = {"start-daemon", "--simnet",  "-f", o.keysFile,
                    "-s",           o.rpcServer, "-l", daemon->address_};
    process.args.insert(process.args.end(), o.extraArgs.begin(), o.extraArgs.end());
    process.env = homeEnvironment(o.home);
    QEL_ASSIGN_OR_RETURN(daemon->process_, Process::Start(QelwalletPath(), process));
    // Without the wait there is no second round either: the caller gets the process just started
    // and has to watch it through WaitForLog or WaitExit.
    if (!o.waitSynced) return daemon;
    auto synced =
        daemon->process_->WaitForLine("Wallet is synced, ready for queries", o.readyDeadline);
    if (synced) return daemon;
    // Other failures are returned at once, since a new port would not cure them. The old process
    // gets up to ten seconds to end before the next round replaces its handle; the outcome of that
    // wait does not matter.
    if (attempt == 0 && daemon->process_->Stderr().find(kPortTaken) != std::string::npos) {
      (void)daemon->process_->WaitExit(10s);
      continue;
    }
    return synced.error().Wrap("the wallet daemon did not sync");
  }
}

// The body runs before the members are destroyed, so the connection is torn down while process_ is
// still held.
WalletDaemon::~WalletDaemon() {
  if (connection_) connection_->TearDown();
}

Error WalletDaemon::withLog(const Error& err) const {
  return err.Wrapf("wallet daemon at %s\n%s", address_, process_->Output());
}

Result<std::string> WalletDaemon::WaitForLog(const std::string& pattern,
                                             std::chrono::milliseconds deadline) {
  return process_->WaitForLine(pattern, deadline);
}

// Only a successful connection is kept, so a call after a failed one tries again. The stub belongs
// to connection_: the pointer must not be used after Stop or after this object is gone.
Result<::qelwalletd::qelwalletd::Stub*> WalletDaemon::Client() {
  if (!connection_) {
    auto connected = cmd::qelwallet::daemon::client::Connect(address_);
    if (!connected) return connected.error();
    connection_.emplace(std::move(*connected));
  }
  return connection_->Client();
}

// gRPC takes an absolute wall-clock time as the deadline, hence system_clock. A ClientContext
// serves one call only and can be neither copied nor moved, so each call gets its own on the heap.
std::unique_ptr<grpc::ClientContext> WalletDaemon::CallContext(std::chrono::milliseconds deadline) {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + deadline);
  return context;
}

namespace {

// Makes one blocking call through a pointer to a Stub method. A stub that could not be had is
// passed on as its error, without a call. A call that ran out of time, status code 4 in gRPC,
// reads "GetBalance: code 4: " and then the status text.
template <typename Response, typename Request, typename Call>
Result<Response> unary(Result<::qelwalletd::qelwalletd::Stub*> stub, const Request& request,
                       Call call, const char* name) {
  if (!stub) return stub.error();
  auto context = WalletDaemon::CallContext();
  Response response;
  const grpc::Status status = ((*stub)->*call)(context.get(), request, &response);
  if (!status.ok()) {
    return Error::Newf("%s: code %d: %s", name, static_cast<int>(status.error_code()),
                       status.error_message());
  }
  return response;
}

}  // namespace

Result<::qelwalletd::GetBalanceResponse> WalletDaemon::GetBalance() {
  auto r = unary<::qelwalletd::GetBalanceResponse>(Client(), ::qelwalletd::GetBalanceRequest{},
                                                   &::qelwalletd::qelwalletd::Stub::GetBalance,
                                                   "GetBalance");
  if (!r) return withLog(r.error());
  return r;
}

Result<std::string> WalletDaemon::NewAddress() {
  auto r = unary<::qelwalletd::NewAddressResponse>(Client(), ::qelwalletd::NewAddressRequest{},
                                                   &::qelwalletd::qelwalletd::Stub::NewAddress,
                                                   "NewAddress");
  if (!r) return withLog(r.error());
  return r->address();
}

Result<std::vector<std::string>> WalletDaemon::ShowAddresses() {
  auto r = unary<::qelwalletd::ShowAddressesResponse>(
      Client(), ::qelwalletd::ShowAddressesRequest{},
      &::qelwalletd::qelwalletd::Stub::ShowAddresses, "ShowAddresses");
  if (!r) return withLog(r.error());
  // Copied out of the response, which is destroyed on return.
  return std::vector<std::string>(r->address().begin(), r->address().end());
}

Result<::qelwalletd::SendResponse> WalletDaemon::Send(const ::qelwalletd::SendRequest& request) {
  auto r = unary<::qelwalletd::SendResponse>(Client(), request,
                                             &::qelwalletd::qelwalletd::Stub::Send, "Send");
  if (!r) return withLog(r.error());
  return r;
}

Result<::qelwalletd::GetBalanceResponse> WalletDaemon::WaitForBalance(
    const std::function<bool(const ::qelwalletd::GetBalanceResponse&)>& done,
    std::chrono::milliseconds deadline) {
  // The clock is read only between polls. A GetBalance begun just before the end may finish after
  // it, and its answer still counts if done accepts it. With a deadline of zero no call is made
  // and the error says "no answer".
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::string last = "no answer";
  while (std::chrono::steady_clock::now() < until) {
    auto balance = GetBalance();
    if (balance) {
      if (done(*balance)) return balance;
      last = balance->ShortDebugString();
    } else {
      // A failed call does not end the wait; its message is kept for the final error and the next
      // round asks again.
      last = balance.error().Message();
    }
    std::this_thread::sleep_for(100ms);
  }
  return withLog(Error::Newf("the balance was not reached within %dms; last answer: %s",
                             static_cast<long long>(deadline.count()), last));
}

Result<CtlResult> WalletDaemon::Run(std::vector<std::string> args,
                                    std::optional<std::string> stdinText) const {
  // The address goes last, after the caller's own arguments. As in RunWallet, a non-zero exit
  // comes back as a value.
  args.push_back("-d");
  args.push_back(address_);
  return RunWallet(args, options_.home, std::move(stdinText));
}

Result<ExitStatus> WalletDaemon::Stop(int sig, std::chrono::milliseconds deadline) {
  // Done before the signal, so that the daemon does not have to shut down with this client still
  // connected. The reset also makes a later Client connect afresh instead of handing out a dead
  // stub.
  if (connection_) {
    connection_->TearDown();
    connection_.reset();
  }
  // A daemon that has already ended is not signalled; WaitExit then reports how it ended. process_
  // is kept, so Log still works after a stop.
  if (!process_->Status()) QEL_RETURN_IF_ERROR(process_->Signal(sig));
  return process_->WaitExit(deadline);
}

Result<ExitStatus> WalletDaemon::WaitExit(std::chrono::milliseconds deadline) {
  return process_->WaitExit(deadline);
}

}  // namespace test::functional
