// Transactions made by wallet daemons beside a real veltad with its UTXO
// index, blocks from the test miner: a payment between two wallets, a send
// from hundreds of small outputs that needs split transactions and their
// merge, and a 2-of-2 multisig signed in turn by two daemons.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>

#include "cmd/qelwallet/libqelwallet/serialization/serialization.h"
#include "cmd/qelwallet/libqelwallet/testwallet.h"
#include "test/functional/chain.h"
#include "test/functional/node.h"
#include "test/functional/wallet.h"
#include "util/testutil/result_matchers.h"
#include "util/testutil/temp_dir.h"

namespace test::functional {
namespace {

using ::testing::Contains;
using util::testutil::IsOk;
namespace rpcclient = infrastructure::network::rpcclient;
namespace lib = cmd::qelwallet::libqelwallet;

const char* const kPassword = "correct horse";
constexpr std::uint64_t kTephPerCoin = 100'000'000;
constexpr std::uint64_t kFeePerInput = 10'000;
// Blocks paying elsewhere after a wallet's blocks: the maturity, and one
// more for the coinbase that pays the last of the wallet's blocks.
constexpr std::uint64_t kMaturingBlocks = 102;

std::uint64_t total(const ::qelwalletd::GetBalanceResponse& b) {
  return b.available() + b.pending();
}

// What a daemon's send handed out: the transactions as the partially signed
// form has them, with the amounts of the outputs they spend.
struct sentTransaction {
  std::uint64_t inputs = 0;
  std::uint64_t spent = 0;
  std::uint64_t paid = 0;
};

std::vector<sentTransaction> readSent(const google::protobuf::RepeatedPtrField<std::string>& all) {
  std::vector<sentTransaction> sent;
  for (const auto& bytes : all) {
    auto tx = lib::serialization::DeserializePartiallySignedTransaction(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_TRUE(tx) << tx.error().Message();
    if (!tx) continue;
    sentTransaction s;
    s.inputs = tx->Tx.Inputs.size();
    for (const auto& input : tx->PartiallySignedInputs) s.spent += input.PrevOutput.Value;
    for (const auto& output : tx->Tx.Outputs) s.paid += output.Value;
    sent.push_back(s);
  }
  return sent;
}

class WalletsOnNode : public ::testing::Test {
 protected:
  struct wallet {
    TestWallet keys;
    std::string keysFile;
    std::unique_ptr<WalletDaemon> daemon;
  };

  util::testutil::TempDir home_{"wallet-send"};
  std::unique_ptr<Node> node_;
  std::shared_ptr<rpcclient::RPCClient> rpc_;
  // A deque: the tests hold references to earlier wallets while adding more.
  std::deque<wallet> wallets_;

  void SetUp() override {
    auto node = Node::Start(NodeOptions().WithArgs({"--utxoindex"}));
    ASSERT_TRUE(node) << node.error().Message();
    node_ = std::move(*node);
    rpc_ = ConnectRPC(*node_);
    ASSERT_TRUE(rpc_) << node_->Log();
  }

  void TearDown() override {
    if (!HasFailure()) return;
    for (std::size_t i = 0; i < wallets_.size(); ++i) {
      if (wallets_[i].daemon) {
        std::cerr << "--- wallet daemon " << i + 1 << " ---\n" << wallets_[i].daemon->Log() << "\n";
      }
    }
    if (node_) std::cerr << "--- veltad ---\n" << node_->Log() << "\n";
  }

  // A keys file made by the command line (`extra` options, `extraStdin`
  // after the mnemonic), and its daemon once synced.
  wallet& addWallet(TestWallet keys, const std::vector<std::string>& extra = {},
                    const std::string& extraStdin = "") {
    wallet& w = wallets_.emplace_back();
    w.keys = std::move(keys);
    w.keysFile = (home_.Dir() / ("keys" + std::to_string(wallets_.size()) + ".json")).string();
    auto created =
        CreateKeysFile(home_.Path(), w.keysFile, w.keys.mnemonics[0], kPassword, extra, extraStdin);
    EXPECT_TRUE(created) << created.error().Message();
    if (!created) return w;
    WalletDaemonOptions options;
    options.keysFile = w.keysFile;
    options.rpcServer = node_->RPCAddress();
    options.home = home_.Path();
    auto daemon = WalletDaemon::Start(options);
    EXPECT_TRUE(daemon) << daemon.error().Message();
    if (daemon) w.daemon = std::move(*daemon);
    return w;
  }

  // Blocks paying `address`, then enough paying elsewhere for all of their
  // rewards to be paid and mature.
  void fund(const std::string& address, std::uint64_t blocks) {
    ASSERT_THAT(Mine(*node_, address, blocks), IsOk());
    ASSERT_THAT(Mine(*node_, ForeignAddress(), kMaturingBlocks), IsOk());
  }

  std::uint64_t indexTotal(const std::vector<std::string>& addresses) {
    auto utxos = UTXOsOf(*rpc_, addresses);
    EXPECT_TRUE(utxos) << utxos.error().Message();
    return utxos ? Total(*utxos) : 0;
  }

  // Waits until `w`'s daemon reports `amount` available and nothing
  // pending.
  void waitAvailable(wallet& w, std::uint64_t amount) {
    auto b = w.daemon->WaitForBalance(
        [&](const auto& r) { return r.available() == amount && r.pending() == 0; }, 60s);
    ASSERT_TRUE(b) << b.error().Message();
  }

  void expectInMempool(const google::protobuf::RepeatedPtrField<std::string>& ids) {
    auto mempool = MempoolTransactionIDs(*rpc_);
    ASSERT_TRUE(mempool) << mempool.error().Message();
    for (const auto& id : ids) EXPECT_THAT(*mempool, Contains(id));
  }

  // Mines blocks paying elsewhere until the mempool is empty.
  void mineAll() {
    auto mined = MineUntilMempoolEmpty(*node_, *rpc_);
    EXPECT_TRUE(mined) << mined.error().Message();
  }
};

// Wallet 1, funded by the miner, pays 12.5 coins to wallet 2: the payment is
// in the mempool at once, wallet 2 has it available after the next block,
// and wallet 1 is down by the amount and a fee of 0.0001 per input.
TEST_F(WalletsOnNode, SendBetweenTwoWallets) {
  wallet& one = addWallet(SingleKeyWallet(1));
  wallet& two = addWallet(SingleKeyWallet(2));
  ASSERT_FALSE(HasFailure());
  const std::string source = one.keys.Address("m/0/1").value();
  fund(source, 3);
  ASSERT_FALSE(HasFailure());
  const std::uint64_t funded = indexTotal({source});
  ASSERT_GT(funded, 13 * kTephPerCoin);
  waitAvailable(one, funded);
  ASSERT_FALSE(HasFailure());

  auto destination = two.daemon->NewAddress();
  ASSERT_TRUE(destination) << destination.error().Message();
  ::qelwalletd::SendRequest send;
  send.set_toaddress(*destination);
  send.set_amount(12 * kTephPerCoin + kTephPerCoin / 2);
  send.set_password(kPassword);
  auto sent = one.daemon->Send(send);
  ASSERT_TRUE(sent) << sent.error().Message();
  ASSERT_GE(sent->txids_size(), 1);
  expectInMempool(sent->txids());
  std::uint64_t inputs = 0;
  for (const auto& tx : readSent(sent->signedtransactions())) inputs += tx.inputs;

  mineAll();
  waitAvailable(two, 12 * kTephPerCoin + kTephPerCoin / 2);
  auto after = one.daemon->WaitForBalance(
      [&](const auto& b) { return total(b) == funded - 1250000000 - kFeePerInput * inputs; });
  EXPECT_TRUE(after) << after.error().Message() << "\ninputs: " << inputs;
}

// About 300 outputs of 0.1 coin, made by fan-out transactions the test
// builds with the wallet library, pay 25 coins only through split
// transactions and their merge: the node takes every one of them, a block
// holds them all, and the balances add up to the fees of their inputs.
TEST_F(WalletsOnNode, SendFromManySmallOutputsSplitsAndMerges) {
  const TestWallet funder = SingleKeyWallet(9);
  const std::string funderAddress = funder.Address("m/0/1").value();
  fund(funderAddress, 4);
  ASSERT_FALSE(HasFailure());
  wallet& small = addWallet(SingleKeyWallet(3));
  wallet& payee = addWallet(SingleKeyWallet(4));
  ASSERT_FALSE(HasFailure());
  const std::string smallAddress = small.keys.Address("m/0/1").value();

  // Three fan-outs, each from one mature coinbase output: 100 outputs of
  // 0.1 coin to the wallet, the rest back to the funder.
  auto coinbases = UTXOsOf(*rpc_, {funderAddress});
  ASSERT_TRUE(coinbases) << coinbases.error().Message();
  ASSERT_GE(coinbases->size(), 3u);
  constexpr std::uint64_t kSmall = kTephPerCoin / 10;
  constexpr std::uint64_t kFanOutFee = 1'000'000;
  for (int i = 0; i < 3; ++i) {
    const auto& coinbase = (*coinbases)[static_cast<std::size_t>(i)];
    ASSERT_TRUE(coinbase.UTXOEntry.has_value());
    std::vector<std::pair<std::string, std::uint64_t>> payments(100, {smallAddress, kSmall});
    payments.emplace_back(funderAddress, coinbase.UTXOEntry->Amount - 100 * kSmall - kFanOutFee);
    auto fanOut = SubmitWalletTransaction(*rpc_, funder, {{coinbase, "m/0/1"}}, payments);
    ASSERT_TRUE(fanOut) << fanOut.error().Message();
  }
  mineAll();
  ASSERT_FALSE(HasFailure());
  waitAvailable(small, 300 * kSmall);
  ASSERT_FALSE(HasFailure());

  auto destination = payee.daemon->NewAddress();
  ASSERT_TRUE(destination) << destination.error().Message();
  ::qelwalletd::SendRequest send;
  send.set_toaddress(*destination);
  send.set_amount(25 * kTephPerCoin);
  send.set_password(kPassword);
  auto sent = small.daemon->Send(send);
  ASSERT_TRUE(sent) << sent.error().Message();
  // Splits, then their merge.
  ASSERT_GE(sent->txids_size(), 3);
  expectInMempool(sent->txids());
  const auto transactions = readSent(sent->signedtransactions());
  ASSERT_EQ(transactions.size(), static_cast<std::size_t>(sent->txids_size()));
  std::uint64_t fees = 0;
  for (const auto& tx : transactions) {
    EXPECT_EQ(tx.spent - tx.paid, kFeePerInput * tx.inputs);
    fees += tx.spent - tx.paid;
  }

  mineAll();
  waitAvailable(payee, 25 * kTephPerCoin);
  auto left = small.daemon->WaitForBalance(
      [&](const auto& b) { return total(b) == 300 * kSmall - 25 * kTephPerCoin - fees; });
  EXPECT_TRUE(left) << left.error().Message() << "\nfees: " << fees;
  // The node's index agrees.
  EXPECT_EQ(indexTotal({*destination}), 25 * kTephPerCoin);
  if (left) {
    std::vector<std::string> addresses;
    for (const auto& a : left->addressbalances()) addresses.push_back(a.address());
    EXPECT_EQ(indexTotal(addresses), 300 * kSmall - 25 * kTephPerCoin - fees);
  }
}

// A 2-of-2 multisig: each keys file holds its own mnemonic and the other's
// public key. Daemon 1 creates and signs, daemon 2 signs, daemon 1
// broadcasts, and the node accepts the transaction.
TEST_F(WalletsOnNode, TwoOfTwoMultisigSignedByTwoDaemons) {
  auto cosigners = lib::testwallet::FixedCosigners(2, true, 5);
  TestWallet multisig;
  multisig.extendedPublicKeys = cosigners.extendedPublicKeys;
  multisig.minimumSignatures = 2;
  const std::vector<std::string> twoOfTwo = {"-m", "2", "-k", "1", "-n", "2"};
  TestWallet first = multisig;
  first.mnemonics = {cosigners.mnemonics[0]};
  TestWallet second = multisig;
  second.mnemonics = {cosigners.mnemonics[1]};
  wallet& one = addWallet(first, twoOfTwo, cosigners.extendedPublicKeys[1] + "\n");
  wallet& two = addWallet(second, twoOfTwo, cosigners.extendedPublicKeys[0] + "\n");
  ASSERT_FALSE(HasFailure());

  auto address = one.daemon->NewAddress();
  ASSERT_TRUE(address) << address.error().Message();
  fund(*address, 2);
  ASSERT_FALSE(HasFailure());
  const std::uint64_t funded = indexTotal({*address});
  ASSERT_GT(funded, 5 * kTephPerCoin);
  waitAvailable(one, funded);
  waitAvailable(two, funded);
  ASSERT_FALSE(HasFailure());

  auto stub = one.daemon->Client();
  ASSERT_TRUE(stub) << stub.error().Message();
  ::qelwalletd::CreateUnsignedTransactionsRequest create;
  create.set_address(ForeignAddress());
  create.set_amount(5 * kTephPerCoin);
  ::qelwalletd::CreateUnsignedTransactionsResponse created;
  auto status =
      (*stub)->CreateUnsignedTransactions(WalletDaemon::CallContext().get(), create, &created);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_GE(created.unsignedtransactions_size(), 1);

  auto sign = [](wallet& w, const google::protobuf::RepeatedPtrField<std::string>& txs) {
    auto client = w.daemon->Client();
    EXPECT_TRUE(client) << client.error().Message();
    ::qelwalletd::SignRequest request;
    *request.mutable_unsignedtransactions() = txs;
    request.set_password(kPassword);
    ::qelwalletd::SignResponse response;
    if (!client) return response;
    auto s = (*client)->Sign(WalletDaemon::CallContext().get(), request, &response);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return response;
  };
  const auto half = sign(one, created.unsignedtransactions());
  ASSERT_EQ(half.signedtransactions_size(), created.unsignedtransactions_size());
  for (const auto& tx : half.signedtransactions()) {
    auto complete = lib::IsTransactionFullySigned(
        std::span(reinterpret_cast<const std::uint8_t*>(tx.data()), tx.size()));
    ASSERT_TRUE(complete) << complete.error().Message();
    EXPECT_FALSE(*complete);
  }
  const auto full = sign(two, half.signedtransactions());
  ASSERT_EQ(full.signedtransactions_size(), created.unsignedtransactions_size());

  ::qelwalletd::BroadcastRequest broadcast;
  *broadcast.mutable_transactions() = full.signedtransactions();
  ::qelwalletd::BroadcastResponse broadcasted;
  status = (*stub)->Broadcast(WalletDaemon::CallContext().get(), broadcast, &broadcasted);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(broadcasted.txids_size(), created.unsignedtransactions_size());
  expectInMempool(broadcasted.txids());
  mineAll();
  std::uint64_t fees = 0;
  for (const auto& tx : readSent(full.signedtransactions())) fees += tx.spent - tx.paid;
  EXPECT_GT(fees, 0u);
  auto left = two.daemon->WaitForBalance(
      [&](const auto& b) { return total(b) == funded - 5 * kTephPerCoin - fees; });
  EXPECT_TRUE(left) << left.error().Message();
}

}  // namespace
}  // namespace test::functional
