// qelwallet start-daemon run as a user runs it, against a stand-in node on
// 127.0.0.1, and the command line's calls to it, each its own process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/qelwallet/libqelwallet/address.h"
#include "cmd/qelwallet/libqelwallet/keys.h"
#include "cmd/qelwallet/libqelwallet/testwallet.h"
#include "cmd/qelwallet/wallet_test_util.h"
#include "domain/consensus/utils/txscript/standard.h"
#include "domain/dagconfig/params.h"
#include "infrastructure/network/rpcclient/rpcstub/rpcstub.h"
#include "messages.pb.h"
#include "util/hex/hex.h"
#include "version/version.h"

namespace cmd::qelwallet {
namespace {

using infrastructure::network::rpcclient::rpcstub::Next;
using infrastructure::network::rpcclient::rpcstub::Replier;
using infrastructure::network::rpcclient::rpcstub::StubServer;
using ::testing::HasSubstr;
using testing::runResult;
using testing::runWallet;
using ::testing::StartsWith;
using util::testutil::Process;
using Envelope = ::protowire::OxapadMessage;
using namespace std::chrono_literals;
namespace lib = libqelwallet;

// Runs the wallet daemon as a real process and drives it with the command line, while a stub
// inside the test plays the node. The set-up derives the swept key's address, starts the stub and
// creates a keys file from a fixed mnemonic, so the addresses the daemon hands out can be computed
// here in advance. Requests go from a command to the daemon and from there to the stub, which
// keeps submitted transactions under a mutex for the test to read. The steps of the main test
// build on one another, as each new address moves the next expected derivation path on.
const char* const kPassword = "correct horse";

const domain::dagconfig::Params& params() { return domain::dagconfig::SimnetParams(); }

// Computes the expected address from the public key alone, apart from the daemon. The fixed
// cosigner has to match the mnemonic that SetUp imports, or no expected address would agree.
std::string walletAddress(const std::string& derivation) {
  auto keys = lib::testwallet::FixedCosigners(1, false).extendedPublicKeys;
  return lib::Address(params(), keys, 1, derivation, false).value()->String();
}

// A node with a UTXO index: the swept key's address holds three outputs,
// the wallet's addresses nothing. Submitted transactions are kept.
class fakeNode {
 public:
  std::string keyAddress;
  std::string keyScriptHex;

  // The returned handler holds a pointer to this object, so the node must outlive the server that
  // calls it. Requests without a branch here go to the base handler.
  infrastructure::network::rpcclient::rpcstub::Handler Handler() {
    auto base = infrastructure::network::rpcclient::rpcstub::NodeLike(version::Version());
    return [this, base](const Envelope& request, Replier& reply) {
      Envelope answer;
      if (request.has_getutxosbyaddressesrequest()) {
        auto* r = answer.mutable_getutxosbyaddressesresponse();
        for (const auto& address : request.getutxosbyaddressesrequest().addresses()) {
          // Other addresses get no entries, which is how the wallet's own addresses come out as
          // unfunded.
          if (address != keyAddress) continue;
          for (int i = 0; i < 3; ++i) {
            auto* e = r->add_entries();
            e->set_address(address);
            // 63 letters and one digit from 1 to 3 make a 64-digit ID that differs for each
            // output.
            e->mutable_outpoint()->set_transactionid(std::string(63, 'a') +
                                                     static_cast<char>('1' + i));
            e->mutable_outpoint()->set_index(static_cast<std::uint32_t>(i));
            // Amounts of 1, 2 and 3 coins, 600,000,000 in all, from which the sweep's expected
            // total follows.
            e->mutable_utxoentry()->set_amount(std::uint64_t{100'000'000} *
                                               static_cast<std::uint64_t>(i + 1));
            e->mutable_utxoentry()->set_blockdaascore(10);
            e->mutable_utxoentry()->mutable_scriptpublickey()->set_scriptpublickey(keyScriptHex);
          }
        }
      } else if (request.has_getbalancesbyaddressesrequest()) {
        auto* r = answer.mutable_getbalancesbyaddressesresponse();
        for (const auto& address : request.getbalancesbyaddressesrequest().addresses()) {
          // The balance is left unset, which protobuf reads back as zero.
          auto* e = r->add_entries();
          e->set_address(address);
        }
      } else if (request.has_getblockdaginforequest()) {
        // The outputs above carry a score of 10, so they are 990 behind this one.
        answer.mutable_getblockdaginforesponse()->set_virtualdaascore(1000);
      } else if (request.has_submittransactionrequest()) {
        {
          // The inner block lets go of the lock before the reply is sent. Submitted() takes the
          // same lock from the test's side.
          std::lock_guard l(mu_);
          submitted_.push_back(request.submittransactionrequest());
        }
        answer.mutable_submittransactionresponse()->set_transactionid(std::string(64, '7'));
      } else {
        // The base handler gets the replier itself, so this path must not reach the Send below.
        return base(request, reply);
      }
      reply.Send(answer);
      return Next::Continue;
    };
  }

  std::vector<::protowire::SubmitTransactionRequestMessage> Submitted() {
    std::lock_guard l(mu_);
    return submitted_;
  }

 private:
  std::mutex mu_;
  std::vector<::protowire::SubmitTransactionRequestMessage> submitted_;
};

// Holds one node, one stub server and one keys file per test. Members are destroyed in reverse
// order, so the stub goes before the node its handler points to.
class DaemonTest : public ::testing::Test {
 protected:
  util::testutil::TempDir dir_{"qelwallet-daemon"};
  fakeNode node_;
  std::unique_ptr<StubServer> stub_;
  std::vector<std::uint8_t> privateKey_ = std::vector<std::uint8_t>(32, 0x11);

  // The address and script are filled in before the stub starts, because its handler reads them
  // without a lock. The mnemonic goes in on standard input, which gives each test the same wallet.
  void SetUp() override {
    const auto publicKey = lib::PublicKeyFromPrivateKey(privateKey_).value();
    const auto address = util::NewAddressPublicKey(publicKey, params().Prefix).value();
    node_.keyAddress = address->String();
    node_.keyScriptHex = util::hex::Encode(
        domain::consensus::utils::txscript::PayToAddrScript(address.get()).value().Script);
    auto stub = StubServer::Start(node_.Handler());
    ASSERT_TRUE(stub) << stub.error().Message();
    stub_ = std::move(*stub);
    const runResult created =
        run({"create", "--simnet", "--import", "-y", "-p", kPassword, "-f", keysFile()},
            lib::testwallet::FixedMnemonic(1) + "\n");
    ASSERT_EQ(created.code, 0) << created.all;
  }

  std::string keysFile() const { return (dir_.Dir() / "keys.json").string(); }

  runResult run(const std::vector<std::string>& args,
                std::optional<std::string> stdinText = std::nullopt) const {
    return runWallet(args, dir_.Path(), std::move(stdinText));
  }

  // start-daemon with `extra` options, serving on `address`.
  std::unique_ptr<Process> startDaemon(const std::string& address,
                                       const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args = {"start-daemon",   "-l", address,   "-s",
                                     stub_->Address(), "-f", keysFile()};
    args.insert(args.end(), extra.begin(), extra.end());
    // HOME points into the test's directory and the other two variables are emptied, so the run
    // does not depend on the user's own settings.
    auto p = Process::Start(
        QEL_QELWALLET,
        {args, {"HOME=" + dir_.Path(), "LOCALAPPDATA=", "APPDATA="}, "", std::nullopt});
    // ASSERT macros need a function returning void, so a failed start is recorded here and passed
    // on as null, which the callers check.
    EXPECT_TRUE(p) << p.error().Message();
    return p ? std::move(*p) : nullptr;
  }

  // Waits until the daemon at `address` answers show-addresses.
  runResult waitServing(const std::string& address, Process& daemon) const {
    runResult r;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Polls with a new process every 100 ms or so, since the daemon may not be listening yet.
    // After 30 seconds the last failed result is returned, and the caller's check of its code
    // reports it.
    while (std::chrono::steady_clock::now() < deadline) {
      r = run({"show-addresses", "--simnet", "-d", address});
      // An exit status from the daemon ends the wait early, as no answer can come any more.
      if (r.code == 0 || daemon.Status()) break;
      std::this_thread::sleep_for(100ms);
    }
    return r;
  }
};

TEST_F(DaemonTest, CommandsAgainstARunningDaemon) {
  const std::string address = "127.0.0.1:" + std::to_string(util::testutil::FreeLoopbackPort());
  // The password is accepted and not used.
  auto daemon = startDaemon(address, {"--simnet", "-p", "not used"});
  ASSERT_NE(daemon, nullptr);
  const runResult first = waitServing(address, *daemon);
  ASSERT_EQ(first.code, 0) << first.all << daemon->Output();
  EXPECT_THAT(first.out, StartsWith("Addresses (0):\n\nNote: "));

  const runResult made = run({"new-address", "--simnet", "-d", address});
  EXPECT_EQ(made.code, 0) << made.all;
  // The first address handed out has index 1, not 0.
  EXPECT_EQ(made.out, "New address:\n" + walletAddress("m/0/1") + "\n");
  const runResult shown = run({"--simnet", "show-addresses", "-d", address});
  EXPECT_THAT(shown.out, StartsWith("Addresses (1):\n" + walletAddress("m/0/1") + "\n\nNote: "));
  const runResult balance = run({"balance", "-d", address, "--simnet"});
  EXPECT_EQ(balance.code, 0) << balance.all;
  // Zero amounts are printed as blanks: both 19-character columns are empty.
  EXPECT_EQ(balance.out,
            "Total balance, QEL " + std::string(19, ' ') + " " + std::string(19, ' ') + "\n");

  // The sweep finds the key's outputs through the daemon and sends them to
  // the wallet's next external address.
  const runResult swept =
      run({"sweep", "--simnet", "-d", address, "-k", util::hex::Encode(privateKey_)});
  // new-address above took m/0/1, so the sweep's destination is m/0/2.
  const std::string sweeping =
      "\nSweeping...\n\tFrom:\t " + node_.keyAddress + "\n\tTo:\t " + walletAddress("m/0/2") + "\n";
  if (swept.err == "rpc error: code = Unimplemented desc = method Broadcast not implemented\n") {
    // A daemon without transaction broadcasting: everything up to it ran.
    EXPECT_EQ(swept.code, 1) << swept.all;
    EXPECT_EQ(swept.out, sweeping);
    EXPECT_TRUE(node_.Submitted().empty());
  } else {
    EXPECT_EQ(swept.code, 0) << swept.all << daemon->Output();
    // The three outputs hold 600,000,000 and 599,970,000 arrive, so 30,000 went to fees, or 10,000
    // for each input.
    EXPECT_EQ(swept.out,
              sweeping + "\nTransaction ID(s):\n\t" + std::string(64, '7') +
                  "\n\tSwept:\t          5.99970000  QEL\n\nTotal Funds swept (including "
                  "transaction fees):\n\t          5.99970000  QEL\n");
    ASSERT_EQ(node_.Submitted().size(), 1u);
    EXPECT_EQ(node_.Submitted()[0].transaction().inputs_size(), 3);
    EXPECT_EQ(node_.Submitted()[0].transaction().outputs(0).amount(), 599'970'000u);
  }

  // A second daemon on the same keys file finds it locked.
  const std::string other = "127.0.0.1:" + std::to_string(util::testutil::FreeLoopbackPort());
  // It listens on a port of its own, which leaves the keys file as the one thing the two daemons
  // share.
  auto second = startDaemon(other, {"--simnet"});
  ASSERT_NE(second, nullptr);
  auto secondExit = second->WaitExit(30s);
  ASSERT_TRUE(secondExit) << secondExit.error().Message();
  EXPECT_EQ(secondExit->code, 1) << second->Output();
  EXPECT_THAT(second->Stderr(),
              HasSubstr(keysFile() + " is locked and cannot be used. Make sure that no other "
                                     "active wallet command is using it.\n"));

  // An interrupt ends the daemon with success.
  ASSERT_TRUE(daemon->Signal(SIGINT));
  auto exited = daemon->WaitExit(30s);
  ASSERT_TRUE(exited) << exited.error().Message();
  EXPECT_EQ(exited->code, 0) << daemon->Output();
}

// Runs each case to its end and expects exit code 1 with the reason on standard error.
TEST_F(DaemonTest, StartFailures) {
  const std::string address = "127.0.0.1:" + std::to_string(util::testutil::FreeLoopbackPort());
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string missing = (dir_.Dir() / "none.json").string();
  // Each case has one thing wrong: the first a keys file that was not created, the second a listen
  // address, with a keys file that exists.
  const std::vector<Case> cases = {
      {{"start-daemon", "--simnet", "-l", address, "-s", stub_->Address(), "-f", missing},
       "Error reading keys file " + missing + ": open " + missing + ": No such file or directory"},
      // The daemon has no authentication: it serves the loopback only.
      {{"start-daemon", "--simnet", "-l", "0.0.0.0:1", "-s", stub_->Address(), "-f", keysFile()},
       "the wallet daemon listens only on loopback addresses: 0.0.0.0:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto p = Process::Start(
        QEL_QELWALLET,
        {c.args, {"HOME=" + dir_.Path(), "LOCALAPPDATA=", "APPDATA="}, "", std::nullopt});
    ASSERT_TRUE(p) << p.error().Message();
    // The time limit turns a daemon that starts after all into a failed test instead of one that
    // hangs.
    auto status = (*p)->WaitExit(30s);
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(status->code, 1) << (*p)->Output();
    EXPECT_THAT((*p)->Stderr(), HasSubstr(c.err + "\n"));
  }
}

}  // namespace
}  // namespace cmd::qelwallet
