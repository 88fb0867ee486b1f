// The daemon as the command line runs it: a real process against a stand-in
// node on 127.0.0.1, called over its gRPC service.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/qelwallet/daemon/client/client.h"
#include "cmd/qelwallet/keys/keys.h"
#include "cmd/qelwallet/libqelwallet/address.h"
#include "cmd/qelwallet/libqelwallet/testwallet.h"
#include "domain/dagconfig/params.h"
#include "infrastructure/network/rpcclient/rpcstub/rpcstub.h"
#include "messages.pb.h"
#include "util/testutil/process.h"
#include "util/testutil/temp_dir.h"
#include "version/version.h"

namespace cmd::qelwallet::daemon {
namespace {

using infrastructure::network::rpcclient::rpcstub::Next;
using infrastructure::network::rpcclient::rpcstub::Replier;
using infrastructure::network::rpcclient::rpcstub::StubServer;
using util::testutil::Process;
using Envelope = ::protowire::OxapadMessage;
using namespace std::chrono_literals;

// Each test starts a daemon process against a fakeNode whose balances, outputs and faults it sets,
// then judges the daemon by its answers, log lines, keys file and exit code. The request path runs
// from the daemon through StubServer into the handler of fakeNode, which answers the wallet's
// queries itself and leaves the rest to a stock node. The test thread and the server's threads
// share the fakeNode, so its state is atomic or locked, and it has to be declared before the
// server. Most daemon state settles in the background, so the tests wait for a log line or poll
// with eventually.
constexpr std::uint64_t kCoin = 100'000'000;

const domain::dagconfig::Params& params() { return domain::dagconfig::SimnetParams(); }

// Derived once and shared, since the address helpers ask for the keys thousands of times.
const std::vector<std::string>& walletKeys() {
  static const auto keys = libqelwallet::testwallet::FixedCosigners(1, false).extendedPublicKeys;
  return keys;
}

// A single-key wallet has no cosigner level in its paths: addressAt(0, 1) is m/0/1 on the external
// chain, and chain 1 is the internal one that change goes to.
std::string addressAt(std::uint8_t chain, std::uint32_t index) {
  auto keys = walletKeys();
  auto address = libqelwallet::Address(
      params(), keys, 1, "m/" + std::to_string(chain) + "/" + std::to_string(index), false);
  return address.value()->String();
}

// The wallet's addresses of both chains below 3100, for reading the node's
// requests back as indexes.
const std::map<std::string, std::pair<std::uint8_t, std::uint32_t>>& knownAddresses() {
  // Built at the first call and kept, because 6200 addresses are costly to derive for each case.
  // The bound of 3100 comes from the furthest expected batch, 100 indexes from 3000.
  static const auto known = [] {
    std::map<std::string, std::pair<std::uint8_t, std::uint32_t>> m;
    for (std::uint32_t i = 0; i < 3100; ++i) {
      for (const std::uint8_t chain : {std::uint8_t{0}, std::uint8_t{1}}) {
        m[addressAt(chain, i)] = {chain, i};
      }
    }
    return m;
  }();
  return known;
}

struct utxo {
  std::string address;
  std::string txID;  // 64 hexadecimal digits
  std::uint32_t index = 0;
  std::uint64_t amount = 0;
  std::uint64_t blockDAAScore = 0;
  bool coinbase = false;
};

std::string txID(char digit) { return std::string(64, digit); }

// A node with a UTXO index whose answers the test sets.
class fakeNode {
 public:
  // The test changes these while the server's threads read them, so they are atomic; a new value
  // applies from the next request on.
  std::atomic<std::uint64_t> daaScore{0};
  std::atomic<bool> noUTXOIndex{false};
  std::atomic<bool> lies{false};
  // Each answer waits this long, so that callers' requests overlap.
  std::atomic<int> delayMillis{0};

  void SetBalance(const std::string& address, std::uint64_t balance) {
    std::lock_guard l(mu_);
    balances_[address] = balance;
  }
  void AddUTXO(const utxo& u) {
    std::lock_guard l(mu_);
    utxos_.push_back(u);
  }
  // The output stays in the node's UTXO list. Only the mempool answer shows it as spent, so it is
  // up to the daemon to combine the two.
  void SpendInMempool(const std::string& id, std::uint32_t index) {
    std::lock_guard l(mu_);
    mempoolSpends_.emplace_back(id, index);
  }
  // The copy is made under the lock, so a test can walk through it while the daemon goes on
  // asking.
  std::vector<std::vector<std::string>> BalanceRequests() {
    std::lock_guard l(mu_);
    return balanceRequests_;
  }
  std::vector<std::pair<bool, bool>> MempoolFlags() {
    std::lock_guard l(mu_);
    return mempoolFlags_;
  }

  infrastructure::network::rpcclient::rpcstub::Handler Handler() {
    // The stock handler answers what this node does not know, such as the requests made while
    // connecting.
    auto base = infrastructure::network::rpcclient::rpcstub::NodeLike(version::Version());
    // The function keeps a bare pointer to the node, so the node must outlive every server started
    // with it, including one started later on the same port.
    return [this, base](const Envelope& request, Replier& reply) {
      Envelope answer;
      if (!answerKnown(request, answer)) return base(request, reply);
      // The lock was released when answerKnown returned, so several requests can wait here at
      // once; waiting under the lock would put them back in single file.
      if (delayMillis > 0) reply.Wait(std::chrono::milliseconds(delayMillis.load()));
      reply.Send(answer);
      return Next::Continue;
    };
  }

 private:
  // Fills in the answer and returns true for the four requests that the tests control. False
  // leaves the answer empty and passes the request on.
  bool answerKnown(const Envelope& request, Envelope& answer) {
    std::lock_guard l(mu_);
    if (request.has_getbalancesbyaddressesrequest()) {
      const auto& asked = request.getbalancesbyaddressesrequest().addresses();
      // Recorded before any fault is applied, so refused requests are counted too, in the order of
      // arrival.
      balanceRequests_.emplace_back(asked.begin(), asked.end());
      auto* r = answer.mutable_getbalancesbyaddressesresponse();
      // The refusal travels inside a regular response, so the connection stays up and the daemon
      // has to look at the error field.
      if (noUTXOIndex) {
        r->mutable_error()->set_message(
            "Method unavailable when veltad is run without --utxoindex");
        return true;
      }
      // Index 999,999 is far beyond what discovery asks for in these tests, so this entry is one
      // the daemon did not request.
      if (lies) {
        auto* e = r->add_entries();
        e->set_address(addressAt(0, 999'999));
        e->set_balance(1);
      }
      // Each address asked for gets an entry, with zero for an unknown one, so an unused address
      // is reported and not left out.
      for (const auto& address : asked) {
        auto* e = r->add_entries();
        e->set_address(address);
        const auto found = balances_.find(address);
        e->set_balance(found == balances_.end() ? 0 : found->second);
      }
      return true;
    }
    if (request.has_getutxosbyaddressesrequest()) {
      const auto& asked = request.getutxosbyaddressesrequest().addresses();
      const std::set<std::string> wanted(asked.begin(), asked.end());
      auto* r = answer.mutable_getutxosbyaddressesresponse();
      for (const auto& u : utxos_) {
        if (!wanted.contains(u.address)) continue;
        auto* e = r->add_entries();
        e->set_address(u.address);
        e->mutable_outpoint()->set_transactionid(u.txID);
        e->mutable_outpoint()->set_index(u.index);
        e->mutable_utxoentry()->set_amount(u.amount);
        e->mutable_utxoentry()->set_blockdaascore(u.blockDAAScore);
        e->mutable_utxoentry()->set_iscoinbase(u.coinbase);
        e->mutable_utxoentry()->mutable_scriptpublickey()->set_scriptpublickey("51");
      }
      return true;
    }
    if (request.has_getmempoolentriesbyaddressesrequest()) {
      const auto& m = request.getmempoolentriesbyaddressesrequest();
      mempoolFlags_.emplace_back(m.includeorphanpool(), m.filtertransactionpool());
      auto* r = answer.mutable_getmempoolentriesbyaddressesresponse();
      // All spends are placed in one transaction under the first address asked for, whoever owns
      // the outputs. The daemon therefore has to match them by outpoint and not by address.
      if (!mempoolSpends_.empty() && m.addresses_size() > 0) {
        auto* byAddress = r->add_entries();
        byAddress->set_address(m.addresses(0));
        auto* tx = byAddress->add_sending()->mutable_transaction();
        tx->set_subnetworkid(std::string(40, '0'));
        for (const auto& [id, index] : mempoolSpends_) {
          auto* in = tx->add_inputs();
          in->mutable_previousoutpoint()->set_transactionid(id);
          in->mutable_previousoutpoint()->set_index(index);
        }
      }
      return true;
    }
    if (request.has_getblockdaginforequest()) {
      answer.mutable_getblockdaginforesponse()->set_virtualdaascore(daaScore.load());
      return true;
    }
    return false;
  }

  // Guards the containers below. The atomics above are read without it.
  std::mutex mu_;
  std::map<std::string, std::uint64_t> balances_;
  std::vector<utxo> utxos_;
  std::vector<std::pair<std::string, std::uint32_t>> mempoolSpends_;
  std::vector<std::vector<std::string>> balanceRequests_;
  std::vector<std::pair<bool, bool>> mempoolFlags_;
};

// Port 0 lets the system choose. On failure the test is marked as failed and gets null, so callers
// check the pointer before they use it.
std::unique_ptr<StubServer> startStub(fakeNode& node, int port = 0) {
  auto stub = StubServer::Start(node.Handler(), port);
  EXPECT_TRUE(stub) << stub.error().Message();
  return stub ? std::move(*stub) : nullptr;
}

// A single-key wallet's keys file in `dir`, with the given last used indexes.
std::string writeKeysFile(const util::testutil::TempDir& dir, std::uint32_t external = 0,
                          std::uint32_t internal = 0) {
  const std::string path = (dir.Dir() / "keys.json").string();
  // The mnemonic entry holds a few filler bytes instead of real ciphertext. That is enough here,
  // since no test in this suite gets as far as decrypting it to sign.
  auto file = keys::File::New({{{1, 2, 3}, {4, 5}}}, walletKeys(), 1, 0, false);
  EXPECT_TRUE(file.SetPath(params(), path, true));
  EXPECT_TRUE(file.Save());
  // A new file starts with both indexes at zero, so only other values need to be set.
  if (external != 0) {
    EXPECT_TRUE(file.SetLastUsedExternalIndex(external));
  }
  if (internal != 0) {
    EXPECT_TRUE(file.SetLastUsedInternalIndex(internal));
  }
  return path;
}

// One daemon process with its own port and log folder, and a connection opened on demand. Unlike
// the keys file, which the test supplies and can read afterwards, the logs go away with this
// object.
class daemonRun {
 public:
  daemonRun(const std::string& rpcServer, const std::string& keysFile,
            std::vector<std::string> extra = {})
      : listen_("127.0.0.1:" + std::to_string(util::testutil::FreeLoopbackPort())) {
    std::vector<std::string> args = {"--listen=" + listen_, "--rpcserver=" + rpcServer,
                                     "--keys-file=" + keysFile, "--logdir=" + logs_.Path()};
    // Extra arguments come last, so an option given twice takes the caller's value.
    // StartUpRefusals relies on this to replace one good setting at a time.
    for (auto& e : extra) args.push_back(std::move(e));
    util::testutil::ProcessOptions options;
    options.args = std::move(args);
    auto started = Process::Start(QEL_DAEMON_TEST_HELPER, std::move(options));
    EXPECT_TRUE(started) << started.error().Message();
    if (started) process_ = std::move(*started);
  }

  Process& process() { return *process_; }
  const std::string& listen() const { return listen_; }

  // Connects once the service answers.
  ::qelwalletd::qelwalletd::Stub* client() {
    if (connection_) return connection_->Client();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Connect waits about a second for a daemon by itself, so the loop has no pause of its own.
      auto connected = client::Connect(listen_);
      if (connected) {
        connection_ = std::make_unique<client::Connection>(std::move(*connected));
        return connection_->Client();
      }
      if (process_->Status()) break;
    }
    ADD_FAILURE() << "the daemon never answered\n" << process_->Output();
    return nullptr;
  }

  // The text is a regular expression, so literal dots and parentheses need a backslash. A timeout
  // marks the test as failed but returns only from this helper.
  void awaitLine(const std::string& pattern, std::chrono::milliseconds deadline = 60s) {
    auto line = process_->WaitForLine(pattern, deadline);
    ASSERT_TRUE(line) << line.error().Message();
  }

  // The connection is closed while the process is still a live member; the process goes next, and
  // the log folder, declared first, goes last.
  ~daemonRun() {
    if (connection_) connection_->TearDown();
  }

 private:
  util::testutil::TempDir logs_{"qel-daemon"};
  std::string listen_;
  std::unique_ptr<Process> process_;
  std::unique_ptr<client::Connection> connection_;
};

std::unique_ptr<grpc::ClientContext> deadline() {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + 20s);
  return context;
}

::qelwalletd::GetBalanceResponse balance(daemonRun& d) {
  ::qelwalletd::GetBalanceResponse response;
  auto* c = d.client();
  if (c == nullptr) return response;
  // A failed call marks the test as failed even inside a retry loop. Where errors are expected for
  // a while, as after a node restart, the test has to call GetBalance itself.
  const auto status = c->GetBalance(deadline().get(), {}, &response);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return response;
}

// Polls every 50 ms and asks once more after the limit, so a condition that came true during the
// last sleep still counts. The predicate can run many times and must tolerate that.
template <typename F>
bool eventually(F pred, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// The rows fit one rule. A recent pass starts at 0 and takes 1000 indexes at a time while a
// batch's first index is below the highest used index plus 1000. With 1000 used, the batch at 1000
// runs and the one at 2000 does not; with 1001 used, 2000 is below 2001 and a third batch runs.
// Each cycle then looks at 100 distant indexes past the furthest one asked so far, and repeats the
// recent pass.
TEST(WalletDaemonTest, DiscoveryCoversTheUsedIndexes) {
  const std::string synced = "Wallet is synced, ready for queries";
  struct discoveryCase {
    std::uint8_t chain;
    std::uint32_t used;  // 0: nothing used
    bool recorded;       // the keys file already holds the used index
    // The balance requests in order, as (first index, index count): the
    // first recent pass, then each cycle's distant batch and recent pass.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> batches;
    // Patterns for awaitLine. The row with 1001 expects a second progress line, since 1000 of 1001
    // is 99.90 percent; with 1000 used, the pass ends before another is due.
    std::vector<std::string> lines;  // in order
  };
  const std::vector<discoveryCase> cases = {
      {0, 0, false, {{0, 1000}, {1000, 100}, {0, 1000}, {1100, 100}}, {synced}},
      {0,
       5,
       false,
       {{0, 1000}, {1000, 1000}, {2000, 100}, {0, 1000}, {1000, 1000}},
       {"0 addresses of 5 processed \\(0\\.00%\\)\\.\\.\\.", synced}},
      {1,
       5,
       false,
       {{0, 1000}, {1000, 1000}, {2000, 100}, {0, 1000}, {1000, 1000}},
       {"0 addresses of 5 processed \\(0\\.00%\\)\\.\\.\\.", synced}},
      {0,
       1000,
       true,
       {{0, 1000}, {1000, 1000}, {2000, 100}, {0, 1000}, {1000, 1000}},
       {"0 addresses of 1000 processed \\(0\\.00%\\)\\.\\.\\.", synced}},
      {0,
       1001,
       true,
       {{0, 1000}, {1000, 1000}, {2000, 1000}, {3000, 100}},
       {"0 addresses of 1001 processed \\(0\\.00%\\)\\.\\.\\.",
        "1000 addresses of 1001 processed \\(99\\.90%\\)\\.\\.\\.", synced}},
      // Found only by the distant batch: the recent pass runs again.
      {0,
       1000,
       false,
       {{0, 1000}, {1000, 100}, {0, 1000}, {1000, 1000}, {2000, 100}},
       {synced, "An additional set of previously used addresses found, processing\\.\\.\\.",
        "0 addresses of 1000 processed \\(0\\.00%\\)\\.\\.\\.", synced}},
  };
  const auto& known = knownAddresses();
  for (const auto& c : cases) {
    SCOPED_TRACE("chain " + std::to_string(c.chain) + " used " + std::to_string(c.used) +
                 (c.recorded ? " recorded" : ""));
    fakeNode node;
    // Set before the server starts, so the very first balance request already sees it.
    if (c.used != 0) node.SetBalance(addressAt(c.chain, c.used), kCoin);
    auto stub = startStub(node);
    ASSERT_NE(stub, nullptr);
    util::testutil::TempDir dir("qel-daemon");
    // Only the index of the chain under test is recorded; the other chain stays at zero.
    const std::uint32_t recorded = c.recorded ? c.used : 0;
    const std::string keysPath =
        c.chain == 0 ? writeKeysFile(dir, recorded, 0) : writeKeysFile(dir, 0, recorded);
    daemonRun d(stub->Address(), keysPath);
    for (const auto& line : c.lines) d.awaitLine(line);
    if (c.used == 0) {
      EXPECT_EQ(d.process().Stdout().find("processed"), std::string::npos) << d.process().Output();
    }
    // The requests arrive over several cycles, so the test waits for enough of them. Later ones
    // may follow, and only the expected number is compared.
    ASSERT_TRUE(eventually([&] { return node.BalanceRequests().size() >= c.batches.size(); }));
    const auto requests = node.BalanceRequests();
    for (size_t b = 0; b < c.batches.size(); ++b) {
      const auto [first, count] = c.batches[b];
      // Addresses are turned back into chain and index and compared as sets, so their order within
      // a request is free.
      std::set<std::pair<std::uint8_t, std::uint32_t>> got;
      for (const auto& address : requests[b]) {
        const auto found = known.find(address);
        ASSERT_NE(found, known.end()) << "batch " << b << " asked an address beyond 3100";
        got.insert(found->second);
      }
      std::set<std::pair<std::uint8_t, std::uint32_t>> want;
      // Both chains are asked in the same request, so a batch of 1000 indexes carries 2000
      // addresses.
      for (std::uint32_t i = first; i < first + count; ++i) {
        want.insert({0, i});
        want.insert({1, i});
      }
      EXPECT_EQ(got, want) << "batch " << b;
      // A set hides duplicates, so the plain size is checked as well: an address asked twice would
      // show up here.
      EXPECT_EQ(requests[b].size(), 2 * count) << "batch " << b;
    }
    auto onDisk = keys::ReadKeysFile(params(), keysPath);
    ASSERT_TRUE(onDisk) << onDisk.error().Message();
    // Whether the index was recorded beforehand or discovered now, the file has to hold it while
    // the daemon is still running.
    EXPECT_EQ(c.chain == 0 ? onDisk->LastUsedExternalIndex() : onDisk->LastUsedInternalIndex(),
              c.used);
    ASSERT_TRUE(d.process().Signal(SIGINT));
    auto exited = d.process().WaitExit(10s);
    ASSERT_TRUE(exited) << exited.error().Message();
    EXPECT_EQ(exited->code, 0) << d.process().Output();
  }
}

// One daemon is taken through maturity, a mempool spend, external outputs, new addresses and
// shutdown. The steps build on each other: the node's score and the mempool spend set early on
// still apply in the later blocks.
TEST(WalletDaemonTest, BalancesAddressesAndShutdown) {
  fakeNode node;
  const std::string used = addressAt(0, 1);
  node.SetBalance(used, 7 * kCoin);
  // Both outputs come from score 1000, but only the first is a coinbase, so at score 1100 it alone
  // has to wait.
  node.AddUTXO({used, txID('a'), 0, 5 * kCoin, 1000, true});
  node.AddUTXO({used, txID('b'), 1, 2 * kCoin, 1000, false});
  node.daaScore = 1100;
  // The address belongs to the wallet's keys, but no balance is set for it, so discovery does not
  // count it as used and its outputs stay out of the wallet's balance.
  const std::string external = addressAt(0, 2900);
  node.AddUTXO({external, txID('c'), 0, 10000, 10, true});
  node.AddUTXO({external, txID('c'), 1, 10001, 10, true});
  node.AddUTXO({external, txID('c'), 2, 20000, 1001, true});
  node.AddUTXO({external, txID('c'), 3, 1, 1000, false});
  auto stub = startStub(node);
  ASSERT_NE(stub, nullptr);
  util::testutil::TempDir dir("qel-daemon");
  const std::string keysPath = writeKeysFile(dir);
  daemonRun d(stub->Address(), keysPath);
  d.awaitLine("Wallet is synced, ready for queries");
  auto* c = d.client();
  ASSERT_NE(c, nullptr);

  // The block's score plus the maturity is still pending; one more is not.
  ASSERT_TRUE(eventually([&] { return balance(d).available() == 2 * kCoin; }));
  auto b = balance(d);
  EXPECT_EQ(b.pending(), 5 * kCoin);
  ASSERT_EQ(b.addressbalances_size(), 1);
  EXPECT_EQ(b.addressbalances(0).address(), used);
  // There is no retry after this change, so the daemon has to judge maturity by the node's score
  // at the time of the call. 1000 plus 100 is now below 1101, and the 5 coins become available.
  node.daaScore = 1101;
  b = balance(d);
  EXPECT_EQ(b.available(), 7 * kCoin);
  EXPECT_EQ(b.pending(), 0u);

  // A spend waiting in the mempool takes its output out at the next refresh.
  node.SpendInMempool(txID('b'), 1);
  EXPECT_TRUE(eventually([&] { return balance(d).available() == 5 * kCoin; }));
  for (const auto& [orphans, filter] : node.MempoolFlags()) {
    EXPECT_TRUE(orphans);
    EXPECT_FALSE(filter);
  }

  {
    ::qelwalletd::GetExternalSpendableUTXOsRequest request;
    request.set_address(external);
    ::qelwalletd::GetExternalSpendableUTXOsResponse response;
    const auto status = c->GetExternalSpendableUTXOs(deadline().get(), request, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    std::vector<std::uint32_t> kept;
    for (const auto& e : response.entries()) {
      kept.push_back(e.outpoint().index());
      EXPECT_EQ(e.address(), "");
      EXPECT_EQ(e.outpoint().transactionid(), txID('c'));
    }
    // The coinbase of exactly 10,000 at index 0 is dropped, while 10,001 at index 1 passes. Index
    // 2 is a coinbase from score 1001, still immature at 1101. Index 3 is no coinbase, so neither
    // its size of 1 nor its age counts against it.
    EXPECT_EQ(kept, (std::vector<std::uint32_t>{1, 3}));
  }
  {
    ::qelwalletd::GetExternalSpendableUTXOsRequest request;
    request.set_address("veltasim:nonsense");
    ::qelwalletd::GetExternalSpendableUTXOsResponse response;
    const auto status = c->GetExternalSpendableUTXOs(deadline().get(), request, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_FALSE(status.error_message().empty());
  }
  {
    // No destination: the call fails with the decoder's text.
    ::qelwalletd::SendResponse response;
    const auto status = c->Send(deadline().get(), {}, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_FALSE(status.error_message().empty());
  }

  ::qelwalletd::ShowAddressesResponse shown;
  // The list ends at the last used external index, which discovery set to 1.
  ASSERT_TRUE(c->ShowAddresses(deadline().get(), {}, &shown).ok());
  EXPECT_EQ(std::vector<std::string>(shown.address().begin(), shown.address().end()),
            std::vector<std::string>{used});
  ::qelwalletd::NewAddressResponse fresh;
  ASSERT_TRUE(c->NewAddress(deadline().get(), {}, &fresh).ok());
  // The new address is the one after the last used index, and the call moves that index on, so the
  // next list has two entries.
  EXPECT_EQ(fresh.address(), addressAt(0, 2));
  ASSERT_TRUE(c->ShowAddresses(deadline().get(), {}, &shown).ok());
  EXPECT_EQ(std::vector<std::string>(shown.address().begin(), shown.address().end()),
            (std::vector<std::string>{used, addressAt(0, 2)}));
  auto onDisk = keys::ReadKeysFile(params(), keysPath);
  ASSERT_TRUE(onDisk);
  // The index is already on disk once NewAddress has answered, so a restart would not hand out the
  // same address again.
  EXPECT_EQ(onDisk->LastUsedExternalIndex(), 2u);

  // Both calls answer; the daemon ends once.
  ::qelwalletd::ShutdownResponse done;
  ASSERT_TRUE(c->Shutdown(deadline().get(), {}, &done).ok());
  // The second call comes while the daemon is already stopping and still has to get a normal
  // answer.
  EXPECT_TRUE(c->Shutdown(deadline().get(), {}, &done).ok());
  auto exited = d.process().WaitExit(10s);
  ASSERT_TRUE(exited) << exited.error().Message();
  EXPECT_EQ(exited->code, 0) << d.process().Output();
  const std::string out = d.process().Stdout();
  // The first and the last occurrence are at the same place, so the line was not logged twice.
  EXPECT_EQ(out.find("daemon stopped"), out.rfind("daemon stopped")) << out;
}

// An error reported by the node during the sync, or an answer that does not match the question, is
// fatal and gives exit code 1. A lost connection is not: the restart test expects the daemon to
// live through it.
TEST(WalletDaemonTest, ANodeThatFailsOrLiesEndsTheDaemon) {
  struct fatalCase {
    std::string name;
    bool noIndex;
    bool lies;
    std::string cause;
  };
  const std::vector<fatalCase> cases = {
      {"no UTXO index", true, false, "Method unavailable when veltad is run without --utxoindex"},
      {"unrequested address", false, true,
       "Got result from address " + addressAt(0, 999'999) + " even though it wasn't requested"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeNode node;
    // The faults are in place before the daemon starts, so its first balance request already meets
    // them.
    node.noUTXOIndex = c.noIndex;
    node.lies = c.lies;
    auto stub = startStub(node);
    ASSERT_NE(stub, nullptr);
    util::testutil::TempDir dir("qel-daemon");
    daemonRun d(stub->Address(), writeKeysFile(dir));
    auto exited = d.process().WaitExit(30s);
    ASSERT_TRUE(exited) << exited.error().Message();
    EXPECT_EQ(exited->code, 1) << d.process().Output();
    const std::string err = d.process().Stderr();
    EXPECT_NE(err.find("error syncing the wallet: "), std::string::npos) << err;
    EXPECT_NE(err.find(c.cause), std::string::npos) << err;
    // The detailed form names where the error was made.
    EXPECT_NE(err.find("\n    at "), std::string::npos) << err;
  }
}

TEST(WalletDaemonTest, StartUpRefusals) {
  fakeNode node;
  auto stub = startStub(node);
  ASSERT_NE(stub, nullptr);
  util::testutil::TempDir dir("qel-daemon");
  const std::string keysPath = writeKeysFile(dir);
  // The port was free a moment ago and nothing was started on it, so the dial finds no node.
  const std::string closed = "127.0.0.1:" + std::to_string(util::testutil::FreeLoopbackPort());
  struct refusalCase {
    std::vector<std::string> args;
    std::string text;
  };
  // Each row spoils a single setting while the others stay good, so the message can be traced to
  // that setting.
  const std::vector<refusalCase> cases = {
      {{"--listen=0.0.0.0:18082"},
       "the wallet daemon listens only on loopback addresses: 0.0.0.0:18082"},
      {{"--listen=127.0.0.1"}, "Error listening to TCP on 127.0.0.1"},
      {{"--keys-file=" + dir.Path() + "/missing.json"}, "Error reading keys file"},
      {{"--rpcserver=" + closed}, "Error connecting to RPC server " + closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    daemonRun d(stub->Address(), keysPath, c.args);
    auto exited = d.process().WaitExit(30s);
    ASSERT_TRUE(exited) << exited.error().Message();
    EXPECT_EQ(exited->code, 1) << d.process().Output();
    EXPECT_NE(d.process().Stderr().find(c.text), std::string::npos) << d.process().Output();
  }
}

TEST(WalletDaemonTest, InterruptStopsWithinTwoSeconds) {
  fakeNode node;
  auto stub = startStub(node);
  ASSERT_NE(stub, nullptr);
  util::testutil::TempDir dir("qel-daemon");
  daemonRun d(stub->Address(), writeKeysFile(dir));
  d.awaitLine("Wallet is synced, ready for queries");
  // The client stays connected while the signal is sent, so an open connection must not hold up
  // the exit.
  ASSERT_NE(d.client(), nullptr);
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(d.process().Signal(SIGINT));
  auto exited = d.process().WaitExit(5s);
  ASSERT_TRUE(exited) << exited.error().Message();
  EXPECT_EQ(exited->code, 0) << d.process().Output();
  // The limit is half a second above the two seconds, as slack for a busy machine. The wait of 5
  // seconds is longer, so a slow exit is reported as slow rather than as missing.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2500ms);
}

TEST(WalletDaemonTest, ANodeRestartGivesWarningsThenRightBalances) {
  fakeNode node;
  const std::string used = addressAt(0, 3);
  node.SetBalance(used, kCoin);
  node.AddUTXO({used, txID('d'), 0, kCoin, 10, false});
  auto stub = startStub(node);
  ASSERT_NE(stub, nullptr);
  // The port is noted before the server goes, because the daemon keeps dialling the address it was
  // started with.
  const int port = stub->Port();
  util::testutil::TempDir dir("qel-daemon");
  daemonRun d(stub->Address(), writeKeysFile(dir));
  d.awaitLine("Wallet is synced, ready for queries");
  ASSERT_TRUE(eventually([&] { return balance(d).available() == kCoin; }));

  stub.reset();
  d.awaitLine("WRN", 30s);
  // Added while the node is down, so the balance of 3 coins can only come from a refresh after the
  // reconnect, not from what the daemon remembered.
  node.AddUTXO({used, txID('e'), 0, 2 * kCoin, 10, false});
  std::unique_ptr<StubServer> restarted;
  ASSERT_TRUE(eventually([&] {
    // The port may not be free again at once, so the start is retried until it succeeds.
    auto again = StubServer::Start(node.Handler(), port);
    if (again) restarted = std::move(*again);
    return restarted != nullptr;
  }));
  EXPECT_TRUE(eventually(
      [&] {
        ::qelwalletd::GetBalanceResponse response;
        // Calls may fail until the daemon has reconnected; they count as not yet, without failing
        // the test.
        auto status = d.client()->GetBalance(deadline().get(), {}, &response);
        return status.ok() && response.available() == 3 * kCoin;
      },
      60s))
      << d.process().Output();
  EXPECT_FALSE(d.process().Status()) << d.process().Output();
}

// Eight threads share one stub and send calls whose right answers are known per thread, so an
// answer delivered to the wrong caller shows up as a wrong amount.
TEST(WalletDaemonTest, ConcurrentCallersGetTheirOwnAnswers) {
  fakeNode node;
  const std::string used = addressAt(0, 1);
  node.SetBalance(used, 4 * kCoin);
  node.AddUTXO({used, txID('a'), 0, 4 * kCoin, 10, false});
  node.daaScore = 5000;
  constexpr int kCallers = 8;
  std::vector<std::string> externals;
  for (int i = 0; i < kCallers; ++i) {
    // Each caller has its own address and its own amount: caller 3 asks for index 3003 and must
    // get 1003. No balance is set for these addresses, so the wallet's own total stays at 4 coins.
    externals.push_back(addressAt(1, 3000 + static_cast<std::uint32_t>(i)));
    node.AddUTXO({externals.back(), txID('f'), static_cast<std::uint32_t>(i),
                  1000 + static_cast<std::uint64_t>(i), 10, false});
  }
  auto stub = startStub(node);
  ASSERT_NE(stub, nullptr);
  util::testutil::TempDir dir("qel-daemon");
  daemonRun d(stub->Address(), writeKeysFile(dir));
  d.awaitLine("Wallet is synced, ready for queries");
  ASSERT_TRUE(eventually([&] { return balance(d).available() == 4 * kCoin; }));
  // Fetched once before the threads start, because client() fills in its connection on first use
  // without a lock.
  auto* c = d.client();
  ASSERT_NE(c, nullptr);
  // Switched on only after the sync, so it slows the concurrent calls and not the start.
  node.delayMillis = 2;

  // The threads only count, and the test thread judges the totals after the join. A failed call
  // and a wrong answer are kept apart because they point to different causes.
  std::atomic<int> wrong{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      // Each of the 25 rounds makes two calls, so the eight threads send 400 between them.
      for (int round = 0; round < 25; ++round) {
        ::qelwalletd::GetExternalSpendableUTXOsRequest request;
        request.set_address(externals[static_cast<size_t>(i)]);
        ::qelwalletd::GetExternalSpendableUTXOsResponse utxos;
        if (!c->GetExternalSpendableUTXOs(deadline().get(), request, &utxos).ok()) {
          ++failed;
        } else if (utxos.entries_size() != 1 ||
                   utxos.entries(0).utxoentry().amount() != 1000 + static_cast<std::uint64_t>(i)) {
          ++wrong;
        }
        ::qelwalletd::GetBalanceResponse b;
        if (!c->GetBalance(deadline().get(), {}, &b).ok()) {
          ++failed;
        } else if (b.available() != 4 * kCoin) {
          ++wrong;
        }
      }
    });
  }
  // The threads use locals by reference, so all of them must have ended before the totals are read
  // and those locals go out of scope.
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failed.load(), 0) << d.process().Output();
}

}  // namespace
}  // namespace cmd::qelwallet::daemon
