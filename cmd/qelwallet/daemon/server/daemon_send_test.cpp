// The transaction methods as the command line calls them: daemon processes
// on 127.0.0.1 against a stand-in node that keeps a UTXO set and a mempool
// and checks the scripts of what it is sent.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/qelwallet/daemon/client/client.h"
#include "cmd/qelwallet/keys/crypto.h"
#include "cmd/qelwallet/keys/keys.h"
#include "cmd/qelwallet/libqelwallet/address.h"
#include "cmd/qelwallet/libqelwallet/testwallet.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/txscript/standard.h"
#include "domain/dagconfig/params.h"
#include "infrastructure/network/rpcclient/rpcstub/ledger.h"
#include "util/testutil/process.h"
#include "util/testutil/temp_dir.h"

namespace cmd::qelwallet::daemon {
namespace {

using infrastructure::network::rpcclient::rpcstub::Ledger;
using infrastructure::network::rpcclient::rpcstub::StubServer;
using util::testutil::Process;
using namespace std::chrono_literals;

// Each test runs real daemon processes against a Ledger that the test itself serves, then compares
// what the caller was told with what reached the ledger. The fixture starts the ledger's server; a
// walletDaemon writes a keys file, starts a process on it and connects at the first call. The
// order is the same throughout: fund an address, wait for the sync line, wait for the balance, and
// only then create, sign or send. Amounts are whole numbers of the smallest unit, kCoin of them to
// a coin.
constexpr std::uint64_t kCoin = 100'000'000;

const domain::dagconfig::Params& params() { return domain::dagconfig::SimnetParams(); }

// The keys differ from those of the wallets under test, so a payment here leaves the wallet. Each
// call has to give the same address, because a test sends to the result of one call and reads the
// balance at the result of another.
std::string foreignAddress() {
  auto keys = libqelwallet::testwallet::FixedCosigners(1, false, 9).extendedPublicKeys;
  return libqelwallet::Address(params(), keys, 1, "m/0/0", false).value()->String();
}

// The ledger is funded by script rather than by address, so the text is decoded with the network's
// prefix and turned into the script that pays it.
domain::consensus::model::externalapi::ScriptPublicKey scriptOf(const std::string& address) {
  auto decoded = util::DecodeAddress(address, params().Prefix).value();
  return domain::consensus::utils::txscript::PayToAddrScript(decoded.get()).value();
}

// One wallet: its keys file, its daemon process, its connection.
class walletDaemon {
  // The first member is destroyed last, so the keys file and the logs are there for as long as the
  // process runs.
  util::testutil::TempDir dir_{"qel-daemon-send"};
  std::vector<std::string> publicKeys_;
  std::uint32_t minimumSignatures_;
  std::uint32_t cosignerIndex_ = 0;
  std::string listen_;

 public:
  walletDaemon(const std::string& rpcServer, const std::string& mnemonic,
               std::vector<std::string> publicKeys, std::uint32_t minimumSignatures,
               const std::string& password)
      : publicKeys_(std::move(publicKeys)),
        minimumSignatures_(minimumSignatures),
        listen_("127.0.0.1:" + std::to_string(util::testutil::FreeLoopbackPort())) {
    // The parameter publicKeys was moved from in the initialiser list, so the body reads
    // publicKeys_. More than one key selects the multisig derivation, which gives a different
    // account key for the same mnemonic.
    auto own = libqelwallet::MasterPublicKeyFromMnemonic(params(), mnemonic, publicKeys_.size() > 1)
                   .value();
    // The wallet's place among the cosigners follows from its own key. The keys file and address()
    // must use the same index, or the test would fund a branch that the daemon does not treat as
    // its own.
    cosignerIndex_ = libqelwallet::MinimumCosignerIndex({own}, publicKeys_).value();
    keysPath = (dir_.Dir() / "keys.json").string();
    // The mnemonic is stored encrypted under this password, so Send and Sign succeed only when the
    // request carries the same one.
    auto file = keys::File::New({keys::EncryptMnemonic(mnemonic, password).value()}, publicKeys_,
                                minimumSignatures_, cosignerIndex_, false);
    // The path is set before Save, and both come before the process starts, since the daemon reads
    // the file as it comes up.
    EXPECT_TRUE(file.SetPath(params(), keysPath, true));
    EXPECT_TRUE(file.Save());
    util::testutil::ProcessOptions options;
    options.args = {"--listen=" + listen_, "--rpcserver=" + rpcServer, "--keys-file=" + keysPath,
                    "--logdir=" + dir_.Path()};
    auto started = Process::Start(QEL_DAEMON_TEST_HELPER, std::move(options));
    EXPECT_TRUE(started) << started.error().Message();
    if (started) process = std::move(*started);
  }
  ~walletDaemon() {
    if (connection_) connection_->TearDown();
  }

  // The wallet's address (chain, index) on its own cosigner branch.
  std::string address(std::uint8_t chain, std::uint32_t index) const {
    auto keys = publicKeys_;
    // A single key has no cosigner level: address(0, 1) is m/0/1. With several keys and cosigner
    // index 1 it is m/1/0/1.
    const std::string path = keys.size() < 2
                                 ? "m/" + std::to_string(chain) + "/" + std::to_string(index)
                                 : "m/" + std::to_string(cosignerIndex_) + "/" +
                                       std::to_string(chain) + "/" + std::to_string(index);
    return libqelwallet::Address(params(), keys, minimumSignatures_, path, false).value()->String();
  }

  ::qelwalletd::qelwalletd::Stub* client() {
    if (connection_) return connection_->Client();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The loop needs no sleep, because a Connect that finds no daemon takes about a second itself.
    while (std::chrono::steady_clock::now() < deadline) {
      auto connected = client::Connect(listen_);
      if (connected) {
        connection_ = std::make_unique<client::Connection>(std::move(*connected));
        return connection_->Client();
      }
      // A process that has exited will never answer, so the remaining time is not waited out.
      if (process->Status()) break;
    }
    ADD_FAILURE() << "the daemon never answered\n" << process->Output();
    return nullptr;
  }

  // A failed ASSERT in a helper returns from the helper only. The test is marked as failed but
  // goes on with its next line.
  void awaitSynced() {
    auto line = process->WaitForLine("Wallet is synced, ready for queries", 60s);
    ASSERT_TRUE(line) << line.error().Message();
  }

  // Waits until the balance (available plus pending) reads `total`.
  bool awaitBalance(std::uint64_t total) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      // A ClientContext serves one call, so each round makes a new one. A call that fails counts
      // as not there yet and is tried again.
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + 20s);
      ::qelwalletd::GetBalanceResponse b;
      if (client()->GetBalance(&context, {}, &b).ok() && b.available() + b.pending() == total) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The file is read afresh instead of asking the daemon, so the number is what would survive a
  // restart.
  std::uint32_t internalIndexOnDisk() {
    return keys::ReadKeysFile(params(), keysPath).value().LastUsedInternalIndex();
  }

  std::string keysPath;
  // Ended before the folder of its files goes.
  std::unique_ptr<Process> process;

 private:
  // Declared after the process and therefore destroyed before it; the destructor's body has
  // already torn the connection down by then.
  std::unique_ptr<client::Connection> connection_;
};

// The context cannot be copied or moved, hence the pointer. In deadline().get() the temporary
// lives until the end of the full expression, which covers a blocking call but nothing after it.
std::unique_ptr<grpc::ClientContext> deadline() {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + 60s);
  return context;
}

struct fixture {
  // The server's handler works on this ledger, so the ledger is declared first and outlives the
  // server.
  Ledger ledger{params()};
  std::unique_ptr<StubServer> stub;
  fixture() {
    ledger.SetVirtualDAAScore(1000);
    auto started = StubServer::Start(ledger.Handler());
    EXPECT_TRUE(started) << started.error().Message();
    if (started) stub = std::move(*started);
  }
};

const libqelwallet::testwallet::cosigners& single() {
  static const auto w = libqelwallet::testwallet::FixedCosigners(1, false);
  return w;
}

TEST(WalletDaemonSendTest, SendIsInTheMempoolAtOnceAndPaysAfterABlock) {
  fixture f;
  ASSERT_NE(f.stub, nullptr);
  walletDaemon d(f.stub->Address(), single().mnemonics[0], single().extendedPublicKeys, 1, "pw");
  // Three outputs of 10 coins go to one address. The daemon is already running, so its first pass
  // may miss them; awaitBalance then waits for a later refresh.
  f.ledger.Fund(scriptOf(d.address(0, 1)), 10 * kCoin, 3, 1);
  d.awaitSynced();
  ASSERT_TRUE(d.awaitBalance(30 * kCoin)) << d.process->Output();

  ::qelwalletd::SendRequest request;
  request.set_toaddress(foreignAddress());
  // 12.5 coins is more than one output holds, so the payment needs two inputs and still fits one
  // transaction.
  request.set_amount(12 * kCoin + kCoin / 2);
  request.set_password("pw");
  ::qelwalletd::SendResponse response;
  const auto status = d.client()->Send(deadline().get(), request, &response);
  ASSERT_TRUE(status.ok()) << status.error_message() << d.process->Output();
  ASSERT_EQ(response.txids_size(), 1);
  ASSERT_EQ(response.signedtransactions_size(), 1);
  // There is no waiting here: the transaction has to be in the mempool by the time Send returns.
  const auto mempool = f.ledger.Mempool();
  ASSERT_EQ(mempool.size(), 1u);
  // The reported ID is compared with one computed from the transaction the node received, not from
  // the copy in the response.
  EXPECT_EQ(response.txids(0),
            domain::consensus::utils::consensushashing::TransactionID(mempool[0]).String());
  // Change went to the first internal address, and the new index is on disk before Send answers.
  EXPECT_EQ(d.internalIndexOnDisk(), 1u);

  // Afterwards the wallet holds one untouched output of 10 coins and 7.4998 coins of change,
  // 17.4998 in all.
  f.ledger.Mine();
  EXPECT_EQ(f.ledger.Balance(foreignAddress()), 12 * kCoin + kCoin / 2);
  // Two inputs of 10 coins paid 0.0001 each.
  EXPECT_TRUE(d.awaitBalance(30 * kCoin - (12 * kCoin + kCoin / 2) - 2 * 10000))
      << d.process->Output();
}

TEST(WalletDaemonSendTest, WrongPasswordSubmitsNothingAndKeepsTheIndex) {
  fixture f;
  ASSERT_NE(f.stub, nullptr);
  walletDaemon d(f.stub->Address(), single().mnemonics[0], single().extendedPublicKeys, 1, "pw");
  f.ledger.Fund(scriptOf(d.address(0, 1)), 10 * kCoin, 1, 1);
  d.awaitSynced();
  ASSERT_TRUE(d.awaitBalance(10 * kCoin)) << d.process->Output();
  ::qelwalletd::SendRequest request;
  request.set_toaddress(foreignAddress());
  request.set_amount(kCoin);
  request.set_password("not the password");
  ::qelwalletd::SendResponse response;
  const auto status = d.client()->Send(deadline().get(), request, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_NE(status.error_message().find(keys::kAuthenticationFailed), std::string::npos)
      << status.error_message();
  // Decryption fails before anything is submitted, and the index reserved for change is not
  // written to the file.
  EXPECT_EQ(f.ledger.SubmitAttempts(), 0);
  EXPECT_EQ(d.internalIndexOnDisk(), 0u);
}

TEST(WalletDaemonSendTest, BroadcastOfThreeWithTheSecondRefused) {
  fixture f;
  ASSERT_NE(f.stub, nullptr);
  walletDaemon d(f.stub->Address(), single().mnemonics[0], single().extendedPublicKeys, 1, "pw");
  for (std::uint32_t a = 1; a <= 3; ++a) {
    f.ledger.Fund(scriptOf(d.address(0, a)), kCoin, 1, static_cast<std::uint8_t>(a));
  }
  d.awaitSynced();
  ASSERT_TRUE(d.awaitBalance(3 * kCoin)) << d.process->Output();
  ::qelwalletd::SignRequest sign;
  sign.set_password("pw");
  for (std::uint32_t a = 1; a <= 3; ++a) {
    ::qelwalletd::CreateUnsignedTransactionsRequest create;
    create.set_address(foreignAddress());
    create.set_amount(kCoin / 2);
    // Each request names one source address holding one output, so the three transactions spend
    // different coins and none depends on another.
    create.add_from(d.address(0, a));
    create.set_useexistingchangeaddress(true);
    ::qelwalletd::CreateUnsignedTransactionsResponse created;
    const auto status = d.client()->CreateUnsignedTransactions(deadline().get(), create, &created);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(created.unsignedtransactions_size(), 1);
    sign.add_unsignedtransactions(created.unsignedtransactions(0));
  }
  ::qelwalletd::SignResponse signedTxs;
  ASSERT_TRUE(d.client()->Sign(deadline().get(), sign, &signedTxs).ok());
  ASSERT_EQ(signedTxs.signedtransactions_size(), 3);

  // Submissions are counted from 1, so the first transaction is accepted and the second is turned
  // down.
  f.ledger.RefuseSubmission(2, "the node says no");
  ::qelwalletd::BroadcastRequest broadcast;
  *broadcast.mutable_transactions() = signedTxs.signedtransactions();
  ::qelwalletd::BroadcastResponse ids;
  const auto status = d.client()->Broadcast(deadline().get(), broadcast, &ids);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "error submitting transaction: the node says no: rpc error");
  // Broadcast stops at the first refusal: two attempts, one acceptance, the third never tried. The
  // caller receives no IDs, although the first transaction did go out.
  EXPECT_EQ(ids.txids_size(), 0);
  EXPECT_EQ(f.ledger.SubmitAttempts(), 2);
  EXPECT_EQ(f.ledger.Accepted().size(), 1u);
}

TEST(WalletDaemonSendTest, TwoOfTwoMultisigSignedOnTwoDaemons) {
  fixture f;
  ASSERT_NE(f.stub, nullptr);
  // Each keys file holds its own mnemonic and both account keys.
  const auto cosigners = libqelwallet::testwallet::FixedCosigners(2, true, 4);
  walletDaemon d1(f.stub->Address(), cosigners.mnemonics[0], cosigners.extendedPublicKeys, 2,
                  "one");
  walletDaemon d2(f.stub->Address(), cosigners.mnemonics[1], cosigners.extendedPublicKeys, 2,
                  "two");
  const std::string funded = d1.address(0, 1);
  f.ledger.Fund(scriptOf(funded), 5 * kCoin, 1, 7);
  d1.awaitSynced();
  d2.awaitSynced();
  // Only d1 chooses outputs, so only its balance has to settle. d2 signs what it is handed.
  ASSERT_TRUE(d1.awaitBalance(5 * kCoin)) << d1.process->Output();

  ::qelwalletd::CreateUnsignedTransactionsRequest create;
  create.set_address(foreignAddress());
  create.set_amount(2 * kCoin);
  ::qelwalletd::CreateUnsignedTransactionsResponse created;
  auto status = d1.client()->CreateUnsignedTransactions(deadline().get(), create, &created);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(created.unsignedtransactions_size(), 1);

  ::qelwalletd::SignRequest sign;
  sign.set_password("one");
  *sign.mutable_unsignedtransactions() = created.unsignedtransactions();
  ::qelwalletd::SignResponse once;
  // A partly signed transaction is a normal result of Sign, not an error; the missing signature
  // shows up only when it is broadcast.
  status = d1.client()->Sign(deadline().get(), sign, &once);
  ASSERT_TRUE(status.ok()) << status.error_message();

  // One signature of two is not enough to go out.
  ::qelwalletd::BroadcastRequest early;
  *early.mutable_transactions() = once.signedtransactions();
  ::qelwalletd::BroadcastResponse ids;
  status = d1.client()->Broadcast(deadline().get(), early, &ids);
  EXPECT_EQ(status.error_message(), "missing 1 signatures");
  // The daemon counts the signatures itself and refuses before it contacts the node.
  EXPECT_EQ(f.ledger.SubmitAttempts(), 0);

  // The second wallet gets the output of the first, not the unsigned original, so the signatures
  // add up.
  sign.set_password("two");
  *sign.mutable_unsignedtransactions() = once.signedtransactions();
  ::qelwalletd::SignResponse twice;
  status = d2.client()->Sign(deadline().get(), sign, &twice);
  ASSERT_TRUE(status.ok()) << status.error_message();

  ::qelwalletd::BroadcastRequest broadcast;
  *broadcast.mutable_transactions() = twice.signedtransactions();
  // A fully signed transaction is no longer tied to its last signer, so d1 can send out what d2
  // completed.
  status = d1.client()->Broadcast(deadline().get(), broadcast, &ids);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(ids.txids_size(), 1);
  ASSERT_EQ(f.ledger.Accepted().size(), 1u);
  f.ledger.Mine();
  EXPECT_EQ(f.ledger.Balance(foreignAddress()), 2 * kCoin);
  // The whole 5-coin output was spent, and the change of about 3 coins went to a different
  // address.
  EXPECT_EQ(f.ledger.Balance(funded), 0u);
}

}  // namespace
}  // namespace cmd::qelwallet::daemon
