/*
 * Drives the wallet program and the test miner as child processes and turns what they print into
 * values a test can check. For a short command, RunToEnd collects the exit status and both output
 * streams, Succeeded turns a bad exit into an error, and a parser picks the wanted value out of
 * the text. The wallet daemon and the steady miner outlive a call, so their Process handles are
 * kept in members and polled. StartDaemon sets the address that the daemon's commands pass with
 * -d, so it comes before NewAddress, GetBalance and Send.
 */
#include "test/e2e/programs.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace test::e2e {

using util::errors::Error;
using util::errors::Result;
using util::testutil::ExitStatus;
using util::testutil::Process;
using util::testutil::ProcessOptions;

namespace {

// The sub-commands that talk to the daemon, and those that read the keys
// file.
const std::set<std::string>& daemonCommands() {
  // `send` stands in this set and in the keys file set, so Run gives it both -d and -f. Being
  // static inside a function, the set is built on first use and does not depend on the order in
  // which globals are initialised.
  static const std::set<std::string> names = {
      "balance",   "send",           "sweep",      "create-unsigned-transaction",
      "broadcast", "show-addresses", "new-address"};
  return names;
}

const std::set<std::string>& keysFileCommands() {
  // Run adds -f for these names alone; a new sub-command that reads the keys file has to be listed
  // here or its caller must pass the file itself.
  static const std::set<std::string> names = {"create", "send", "sign", "dump-unencrypted-data",
                                              "start-daemon"};
  return names;
}

// Reaps the process if it has ended; true when it has.
bool ended(Process& process) { return process.WaitExit(0ms).has_value(); }

// Never negative: a moment already past gives 0ms. The cast drops fractions, so 0.9ms left also
// gives 0ms, which is why WaitUntil adds 1ms to its sleep.
std::chrono::milliseconds leftUntil(std::chrono::steady_clock::time_point until) {
  return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                           until - std::chrono::steady_clock::now()));
}

// Whole coins with 8 decimals as printed by the wallet, in Teph; blanks
// are zero.
Result<std::uint64_t> parseCoins(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return std::uint64_t{0};
  const std::string number = text.substr(first, text.find_last_not_of(' ') - first + 1);
  const auto dot = number.find('.');
  // Exactly 8 decimals are required because the digits after the dot are read as a plain count of
  // Teph: "1.5" would otherwise add 5 Teph in place of 50000000.
  if (dot == std::string::npos || number.size() - dot - 1 != 8 ||
      !std::all_of(number.begin(), number.end(),
                   [](char c) { return c == '.' || (c >= '0' && c <= '9'); })) {
    return Error::Newf("not an amount: \"%s\"", text);
  }
  // For "12.50000000" the dot is at 2, so this is 12 * 100000000 + 50000000 = 1250000000 Teph.
  // Integers keep the amount exact where a double could round it.
  return std::stoull(number.substr(0, dot)) * kTephPerCoin + std::stoull(number.substr(dot + 1));
}

}  // namespace

const std::string& QelwalletPath() {
  static const std::string path = QEL_QELWALLET;
  return path;
}

const std::string& TestminerPath() {
  static const std::string path = QEL_TESTMINER;
  return path;
}

const std::string& RunScriptPath() {
  static const std::string path = QEL_RUN_SCRIPT;
  return path;
}

const std::string& BuildDir() {
  static const std::string path = QEL_BUILD_DIR;
  return path;
}

Result<CtlResult> RunToEnd(const std::string& path, std::vector<std::string> args,
                           std::optional<std::string> stdinText, std::chrono::milliseconds deadline,
                           std::vector<std::string> env) {
  ProcessOptions options;
  options.args = std::move(args);
  options.env = std::move(env);
  options.stdinText = std::move(stdinText);
  QEL_ASSIGN_OR_RETURN(auto process, Process::Start(path, options));
  auto status = process->WaitExit(deadline);
  if (!status) return status.error();  // the handle kills it as it goes
  // A non-zero exit is still a value here, not an error, so that tests can check refusals; callers
  // that need success pass the result through Succeeded.
  return CtlResult{*status, process->Stdout(), process->Stderr()};
}

std::string Describe(const CtlResult& run) {
  return run.status.String() + "\n--- stdout ---\n" + run.out + "\n--- stderr ---\n" + run.err;
}

// Joins two kinds of failure: the program could not be run to its end, where `run` holds an error
// and there is no output to show, and it ended badly, where the output is added.
Result<void> Succeeded(const Result<CtlResult>& run, const std::string& what) {
  if (!run) return run.error().Wrap(what);
  if (!run->status.Exited() || run->status.code != 0) {
    return Error::Newf("%s failed: %s", what, Describe(*run));
  }
  return util::errors::Ok();
}

Result<void> WaitUntil(const std::string& what, std::chrono::milliseconds deadline,
                       const std::function<bool(std::string& last)>& check,
                       std::chrono::milliseconds period) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::string last;
  while (true) {
    // The check comes before the clock, so it runs at least once even with a deadline of 0ms. A
    // check that blocks is not interrupted, so the whole wait can outlast the deadline by the
    // length of one check.
    if (check(last)) return util::errors::Ok();
    if (std::chrono::steady_clock::now() >= until) break;
    // The last sleep is cut to end just past the deadline, which leaves room for one final check.
    // With a period of 200ms and 50ms left it sleeps 51ms, checks again and then gives up.
    std::this_thread::sleep_for(std::min(period, leftUntil(until) + 1ms));
  }
  return Error::Newf("%s did not happen within %dms; last seen: %s", what,
                     static_cast<long long>(deadline.count()), last);
}

namespace {

// The command name and the parent of `pid` from /proc; none once it is
// gone.
struct procStat {
  std::string comm;
  pid_t parent = 0;
};

std::optional<procStat> readStat(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  // The file cannot be opened or read once the process is gone, and that is how Gone learns of it.
  if (!std::getline(file, text)) return std::nullopt;
  // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
  const auto open = text.find('(');
  // The search runs from the end because the name itself may hold a closing parenthesis: "12 (a)
  // b) S 1" gives the name "a) b", where a search from the front would stop at "a".
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  procStat stat;
  stat.comm = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  rest >> state >> stat.parent;
  return stat;
}

}  // namespace

bool Gone(pid_t pid, const std::string& comm) {
  const auto stat = readStat(pid);
  // Linux keeps just the first 15 characters of a command name, so the expected name is cut the
  // same way; a longer one would otherwise never match and a live process would count as gone.
  return !stat || stat->comm != comm.substr(0, 15);
}

std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    // The empty name is tested apart since all_of holds for an empty range, and stol throws on an
    // empty string. Entries of /proc that are not processes, such as "meminfo", are skipped here.
    if (name.empty() || !std::all_of(name.begin(), name.end(),
                                     [](unsigned char c) { return std::isdigit(c) != 0; }))
      continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    const auto stat = readStat(pid);
    // A process can end between the listing and this read; it then has no stat and is left out.
    if (stat && stat->parent == parent) children.push_back(pid);
  }
  return children;
}

Result<Balance> ParseBalance(const std::string& out) {
  // "Total balance, QEL " then the available and the pending amount, each
  // 19 characters wide (blank when zero), one space apart.
  const std::string head = "Total balance, QEL ";
  const auto at = out.find(head);
  // 39 is 19 + 1 + 19. With the 19 characters of the head at position 0, the available amount
  // fills 19 to 37 and the pending one 39 to 57, so at least 58 characters are needed. Cutting by
  // width and not at spaces keeps a blank amount in its place.
  if (at == std::string::npos || out.size() < at + head.size() + 39) {
    return Error::Newf("no total balance in \"%s\"", out);
  }
  Balance balance;
  QEL_ASSIGN_OR_RETURN(balance.available, parseCoins(out.substr(at + head.size(), 19)));
  QEL_ASSIGN_OR_RETURN(balance.pending, parseCoins(out.substr(at + head.size() + 20, 19)));
  return balance;
}

// Wallet.

Result<std::unique_ptr<Wallet>> Wallet::create(const std::string& dir, const std::string& name,
                                               const std::string& password,
                                               std::vector<std::string> args,
                                               const std::string& stdinText) {
  // The constructor is private, so make_unique cannot call it. The keys file is set before Run,
  // which passes it on to `create` with -f.
  std::unique_ptr<Wallet> wallet(new Wallet());
  wallet->keysFile_ = (std::filesystem::path(dir) / (name + ".json")).string();
  wallet->password_ = password;
  auto run = wallet->Run("create", std::move(args), stdinText);
  QEL_RETURN_IF_ERROR(Succeeded(run, "qelwallet create of " + name));
  return wallet;
}

Result<std::unique_ptr<Wallet>> Wallet::Create(const std::string& dir, const std::string& name,
                                               const std::string& password) {
  return create(dir, name, password, {}, password + "\n" + password + "\n");
}

Result<std::unique_ptr<Wallet>> Wallet::CreateImported(const std::string& dir,
                                                       const std::string& name,
                                                       const std::string& password,
                                                       const std::string& mnemonic,
                                                       const std::vector<std::string>& cosignerKeys,
                                                       std::uint32_t minSignatures) {
  // -n counts this wallet's own key as well: two cosigner keys with minSignatures 2 give "-n 3 -m
  // 2", and no cosigners give "-n 1".
  std::vector<std::string> args = {"--import", "-n", std::to_string(cosignerKeys.size() + 1), "-m",
                                   std::to_string(minSignatures)};
  std::string typed = mnemonic + "\n" + password + "\n" + password + "\n";
  for (const auto& key : cosignerKeys) typed += key + "\n";
  return create(dir, name, password, std::move(args), typed);
}

Wallet::~Wallet() = default;

Result<CtlResult> Wallet::Run(const std::string& subCommand, std::vector<std::string> args,
                              std::optional<std::string> stdinText,
                              std::chrono::milliseconds deadline) const {
  std::vector<std::string> all = {subCommand, "--simnet"};
  // Until StartDaemon has run the address is empty and no -d is passed. It is not cleared by
  // StopDaemon, so later commands still name the stopped daemon's address.
  if (daemonCommands().contains(subCommand) && !daemonAddress_.empty()) {
    all.insert(all.end(), {"-d", daemonAddress_});
  }
  if (keysFileCommands().contains(subCommand)) all.insert(all.end(), {"-f", keysFile_});
  all.insert(all.end(), args.begin(), args.end());
  return RunToEnd(QelwalletPath(), std::move(all), std::move(stdinText), deadline);
}

Result<CtlResult> Wallet::RunWithPassword(const std::string& subCommand,
                                          std::vector<std::string> args) const {
  return Run(subCommand, std::move(args), password_ + "\n");
}

Result<void> Wallet::StartDaemon(const std::string& rpcAddress,
                                 std::chrono::milliseconds deadline) {
  // One deadline covers both attempts, so a retry gets just the time the first one left.
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (int attempt = 0;; ++attempt) {
    // The port is merely free at this moment and another process may take it before the daemon
    // listens, hence a new port for each attempt. The address is stored before the wait because
    // the Run inside the check reads it.
    daemonAddress_ = "127.0.0.1:" + std::to_string(util::testutil::FreeLoopbackPort());
    ProcessOptions options;
    options.args = {"start-daemon", "--simnet", "-f",       keysFile_,
                    "--rpcserver",  rpcAddress, "--listen", daemonAddress_};
    QEL_ASSIGN_OR_RETURN(daemon_, Process::Start(QelwalletPath(), options));
    std::string lastAnswer;
    auto ready = WaitUntil(
        "the wallet daemon answering", leftUntil(until),
        [&](std::string& last) {
          // Ending the wait at once for a dead daemon means that `ready` alone does not show
          // success; the test after the wait asks again whether it still runs.
          if (ended(*daemon_)) return true;  // told below
          auto run = Run("show-addresses", {}, std::nullopt, 30s);
          if (run && run->status.Exited() && run->status.code == 0) return true;
          last = run ? Describe(*run) : run.error().Message();
          lastAnswer = last;
          return false;
        },
        250ms);
    if (ready && !ended(*daemon_)) return util::errors::Ok();
    // A daemon that lost its port to another process is tried once more.
    (void)daemon_->WaitExit(1s);
    // Just the first attempt may be repeated, and just when the daemon has ended with a message
    // about its port; another cause would come back the same way. The first letter of "address" is
    // left out so that either case matches.
    if (attempt == 0 && daemon_->Status()) {
      const std::string out = daemon_->Output();
      if (out.find("ddress already in use") != std::string::npos ||
          out.find("Failed to listen") != std::string::npos) {
        continue;
      }
    }
    const std::string why = ready ? "the wallet daemon ended" : ready.error().Message();
    return Error::Newf("%s\n--- daemon output ---\n%s", why, daemon_->Output());
  }
}

Result<ExitStatus> Wallet::StopDaemon(std::chrono::milliseconds deadline) {
  if (!daemon_) return Error::New("the wallet daemon was never started");
  // A daemon that has already ended gets no signal, and its exit status is still what the caller
  // receives. The handle is kept, so DaemonLog works after the stop.
  if (!ended(*daemon_)) QEL_RETURN_IF_ERROR(daemon_->Signal(SIGINT));
  return daemon_->WaitExit(deadline);
}

std::string Wallet::DaemonLog() const { return daemon_ ? daemon_->Output() : std::string(); }

Result<std::string> Wallet::NewAddress() const {
  auto run = Run("new-address", {});
  QEL_RETURN_IF_ERROR(Succeeded(run, "qelwallet new-address"));
  const std::string head = "New address:\n";
  const auto at = run->out.find(head);
  if (at == std::string::npos) return Error::Newf("no new address in %s", Describe(*run));
  const auto begin = at + head.size();
  // Without a closing newline, find gives npos and the count becomes huge; substr then takes all
  // that is left.
  return run->out.substr(begin, run->out.find('\n', begin) - begin);
}

Result<Balance> Wallet::GetBalance() const {
  auto run = Run("balance", {});
  QEL_RETURN_IF_ERROR(Succeeded(run, "qelwallet balance"));
  return ParseBalance(run->out);
}

Result<Balance> Wallet::WaitForBalance(const std::string& what,
                                       const std::function<bool(const Balance&)>& accept,
                                       std::chrono::milliseconds deadline) const {
  Balance seen;
  auto waited = WaitUntil(
      what, deadline,
      [&](std::string& last) {
        auto balance = GetBalance();
        // A failed query does not end the wait: its message is kept as the last thing seen and the
        // next round asks again.
        if (!balance) {
          last = balance.error().Message();
          return false;
        }
        seen = *balance;
        last = "available " + std::to_string(seen.available) + " Teph, pending " +
               std::to_string(seen.pending) + " Teph";
        return accept(seen);
      },
      300ms);
  if (!waited) return waited.error().Wrapf("wallet %s; daemon log:\n%s", keysFile_, DaemonLog());
  return seen;
}

Result<std::vector<std::string>> Wallet::Send(const std::string& address,
                                              const std::string& coins) const {
  auto run = RunWithPassword("send", {"-t", address, "-v", coins});
  QEL_RETURN_IF_ERROR(Succeeded(run, "qelwallet send"));
  std::vector<std::string> ids;
  std::istringstream lines(run->out);
  // Lines with a leading tab count as transaction IDs only after the success heading, so indented
  // text printed before it is not mistaken for one.
  bool listed = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Transactions were sent successfully")) {
      listed = true;
    } else if (listed && line.starts_with("\t")) {
      ids.push_back(line.substr(line.find_first_not_of('\t')));
    }
  }
  // An exit code of 0 is not enough: a caller may rely on getting at least one ID.
  if (ids.empty()) return Error::Newf("qelwallet send named no transaction: %s", Describe(*run));
  return ids;
}

// Miners.

Result<void> Mine(const std::string& rpcAddress, const std::string& address, std::uint64_t blocks,
                  std::chrono::milliseconds deadline) {
  auto run = RunToEnd(
      TestminerPath(),
      {"--simnet", "--rpcserver", rpcAddress, "--pay", address, "--blocks", std::to_string(blocks)},
      std::nullopt, deadline);
  return Succeeded(run, "testminer of " + std::to_string(blocks) + " blocks");
}

SteadyMiner::~SteadyMiner() = default;

Result<void> SteadyMiner::Start() {
  if (Running()) return Error::New("the steady miner runs already");
  ProcessOptions options;
  options.args = {"--simnet", "--rpcserver", rpcAddress_,
                  "--pay",    address_,      "--blocks",
                  "0",        "--interval",  std::to_string(interval_.count())};
  QEL_ASSIGN_OR_RETURN(process_, Process::Start(TestminerPath(), options));
  // The colon keeps "mined block 10: " from matching. If this wait fails the handle stays, so
  // Output can still be read.
  auto first = process_->WaitForLine("^mined block 1: ", 60s);
  if (!first) return first.error().Wrap("the steady miner mined nothing");
  return util::errors::Ok();
}

Result<void> SteadyMiner::Pause() {
  if (!process_) return Error::New("the steady miner was never started");
  if (!ended(*process_)) QEL_RETURN_IF_ERROR(process_->Signal(SIGINT));
  QEL_ASSIGN_OR_RETURN(const ExitStatus status, process_->WaitExit(30s));
  // A miner that died by itself before the pause is reported here too, since its status is checked
  // in the same way.
  if (!status.Exited() || status.code != 0) {
    return Error::Newf("the steady miner ended with %s: %s", status.String(), process_->Output());
  }
  return util::errors::Ok();
}

// Asking also reaps a miner that has ended; a const method can do so because the pointer is const
// here, not the process behind it.
bool SteadyMiner::Running() const { return process_ && !ended(*process_); }

std::size_t SteadyMiner::Mined() const {
  if (!process_) return 0;
  const std::string out = process_->Stdout();
  std::size_t count = 0;
  // Counts the printed lines and does not read their numbers. Start replaces the handle, so the
  // count begins again with each run.
  for (auto at = out.find("mined block "); at != std::string::npos;
       at = out.find("mined block ", at + 1)) {
    count++;
  }
  return count;
}

std::string SteadyMiner::Output() const { return process_ ? process_->Output() : std::string(); }

}  // namespace test::e2e
