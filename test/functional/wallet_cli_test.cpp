// The wallet's command line beside a real veltad with its UTXO index, wallet
// daemons and the test miner, each command its own process: wallets made by
// `create`, their addresses and balances, sends, a transaction passed through
// files from creation to broadcast, and the sweep of a key the miner paid.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/qelwallet/libqelwallet/address.h"
#include "cmd/qelwallet/libqelwallet/testwallet.h"
#include "cmd/qelwallet/utils/format.h"
#include "test/functional/chain.h"
#include "test/functional/node.h"
#include "test/functional/wallet.h"
#include "util/errors/errors.h"
#include "util/hex/hex.h"
#include "util/testutil/result_matchers.h"
#include "util/testutil/temp_dir.h"

namespace test::functional {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using util::testutil::IsOk;
namespace rpcclient = infrastructure::network::rpcclient;
namespace lib = cmd::qelwallet::libqelwallet;
using cmd::qelwallet::utils::FormatQum;
using util::errors::Sprintf;

// Encrypts the keys files of both tests, and is given to the commands either with -p or as a line
// on standard input.
const char* const kPassword = "correct horse";
// Amounts are counted in the small unit, so 1.5 coins are 150,000,000.
constexpr std::uint64_t kTephPerCoin = 100'000'000;
// 10,000 of 100,000,000 is 0.0001 coin; a transaction with two inputs is expected to cost 20,000.
constexpr std::uint64_t kFeePerInput = 10'000;
// Mined to a foreign address after the blocks that pay the test, so that their rewards are shown
// as available and not as pending.
constexpr std::uint64_t kMaturingBlocks = 102;
const char* const kShowAddressesNote =
    "\nNote: the above are only addresses that were manually created by the 'new-address' "
    "command. If you want to see a list of all addresses, including change addresses, that have "
    "a positive balance, use the command 'balance -v'\n";

// The same layout as the helper in wallet.cpp, which sits in an unnamed namespace there and cannot
// be called from here.
std::string describe(const CtlResult& r) {
  return r.status.String() + "\n--- stdout ---\n" + r.out + "\n--- stderr ---\n" + r.err;
}

// The IDs a broadcast printed, one per line after "Transaction ID(s): ".
std::vector<std::string> broadcastIDs(const std::string& out) {
  // The heading has to be in the text: without it find gives npos and substr throws. It is matched
  // with the space before its line break, so the output of sweep, which has no such space, does
  // not fit.
  std::vector<std::string> ids;
  std::istringstream lines(out.substr(out.find("Transaction ID(s): \n")));
  std::string line;
  std::getline(lines, line);
  // An ID line is a tab and 64 hex digits, 65 characters in all. The first line of another shape
  // ends the list, so text printed after the IDs is not taken for one.
  while (std::getline(lines, line) && line.size() == 65 && line[0] == '\t') {
    ids.push_back(line.substr(1));
  }
  return ids;
}

void writeFile(const std::string& path, const std::string& text) {
  // Binary mode keeps the line breaks as the command printed them. The temporary stream is closed
  // at the end of the statement, so the next command finds the whole file.
  std::ofstream(path, std::ios::binary) << text;
}

// Each test gets its own node and home folder. Members are destroyed in reverse order: the daemons
// go first, then the RPC client and the node they depend on, and the home folder last.
class CommandLineOnNode : public ::testing::Test {
 protected:
  util::testutil::TempDir home_{"wallet-cli"};
  std::unique_ptr<Node> node_;
  std::shared_ptr<rpcclient::RPCClient> rpc_;
  std::vector<std::unique_ptr<WalletDaemon>> daemons_;

  void SetUp() override {
    auto node = Node::Start(NodeOptions().WithArgs({"--utxoindex"}));
    // A fatal failure here makes gtest skip the test body, but TearDown still runs.
    ASSERT_TRUE(node) << node.error().Message();
    node_ = std::move(*node);
    rpc_ = ConnectRPC(*node_);
    ASSERT_TRUE(rpc_) << node_->Log();
  }

  void TearDown() override {
    // The logs are long, so they are printed only for a failed test. node_ is tested below because
    // SetUp may have failed before setting it.
    if (!HasFailure()) return;
    for (const auto& daemon : daemons_) {
      std::cerr << "--- wallet daemon " << daemon->Address() << " ---\n" << daemon->Log() << "\n";
    }
    if (node_) std::cerr << "--- veltad ---\n" << node_->Log() << "\n";
  }

  std::string path(const std::string& name) const { return (home_.Dir() / name).string(); }

  // qelwallet with `args`, expected to succeed.
  CtlResult run(const std::vector<std::string>& args,
                std::optional<std::string> stdinText = std::nullopt) {
    auto r = RunWallet(args, home_.Path(), std::move(stdinText));
    // The message is evaluated only if the check fails, so error() is not called on a good result.
    // The failure is not fatal: the caller gets an empty CtlResult and goes on, and its own checks
    // on the output fail as well.
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return {};
    EXPECT_EQ(r->status.code, 0) << describe(*r);
    return *r;
  }

  // The same through `daemon`.
  CtlResult runOn(WalletDaemon& daemon, const std::vector<std::string>& args,
                  std::optional<std::string> stdinText = std::nullopt) {
    auto r = daemon.Run(args, std::move(stdinText));
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return {};
    EXPECT_EQ(r->status.code, 0) << describe(*r);
    return *r;
  }

  // The fixture owns the daemon. The pointer stays good as more are started, because the vector
  // moves the unique_ptrs and not the daemons. Null after a failed start, so callers must assert
  // on it before use.
  WalletDaemon* startDaemon(const std::string& keysFile) {
    WalletDaemonOptions options;
    options.keysFile = keysFile;
    options.rpcServer = node_->RPCAddress();
    options.home = home_.Path();
    auto daemon = WalletDaemon::Start(options);
    EXPECT_TRUE(daemon) << daemon.error().Message();
    if (!daemon) return nullptr;
    daemons_.push_back(std::move(*daemon));
    return daemons_.back().get();
  }

  // Asks the node and not the wallet, which gives the tests an independent figure to hold the
  // wallet's balances against. A failed query records a failure and counts as 0.
  std::uint64_t indexTotal(const std::string& address) {
    auto utxos = UTXOsOf(*rpc_, {address});
    EXPECT_TRUE(utxos) << utxos.error().Message();
    return utxos ? Total(*utxos) : 0;
  }

  void expectInMempool(const std::vector<std::string>& ids) {
    // An empty list would pass the loop below without checking anything. The ASSERTs here leave
    // only this helper; the test body runs on.
    ASSERT_FALSE(ids.empty());
    auto mempool = MempoolTransactionIDs(*rpc_);
    ASSERT_TRUE(mempool) << mempool.error().Message();
    for (const auto& id : ids) EXPECT_THAT(*mempool, Contains(id));
  }

  // Called after each broadcast, so that the next step begins with an empty mempool and the spent
  // outputs settled.
  void mineAll() {
    auto mined = MineUntilMempoolEmpty(*node_, *rpc_);
    EXPECT_TRUE(mined) << mined.error().Message();
  }

  // Waits until `balance` of `daemon` prints `expected`.
  void expectBalance(WalletDaemon& daemon, const std::string& expected) {
    std::string last;
    // A steady clock, so a change of the system time cannot shorten or stretch the wait.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      // Not runOn, which would record a test failure for a non-zero exit that a later round may
      // cure. Only a command that could not be run at all ends the wait early.
      auto r = daemon.Run({"balance", "--simnet"});
      ASSERT_TRUE(r) << r.error().Message();
      last = describe(*r);
      // The whole output has to match, line break included, so a balance with an extra pending
      // part is not accepted.
      if (r->status.code == 0 && r->out == expected) return;
      std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << "balance never printed\n" << expected << "last run: " << last;
  }
};

// Three wallets made by `create`: a single key, an ECDSA key, and a 2-of-3
// with the other two keys typed in. Each one's daemon hands out its first
// address, lists it, and finds a coinbase output paid to it.
TEST_F(CommandLineOnNode, CreatedWalletsGetAddressesAndBalances) {
  // What one round of the loop needs: the options and the typed answers for create, and the same
  // keys in the test's own hands, from which it derives the address at firstPath to compare with
  // the daemon's.
  struct kind {
    std::string name;
    std::vector<std::string> options;
    std::string stdinText;
    TestWallet keys;
    std::string firstPath;
  };
  std::vector<kind> kinds;
  kinds.push_back({"single",
                   {"--import", "-p", kPassword},
                   lib::testwallet::FixedMnemonic(11) + "\n",
                   SingleKeyWallet(11),
                   "m/0/1"});
  kinds.push_back({"ecdsa",
                   {"--ecdsa", "--import", "-p", kPassword},
                   lib::testwallet::FixedMnemonic(12) + "\n",
                   SingleKeyWallet(12, true),
                   "m/0/1"});
  {
    // The wallet holds the first mnemonic only, but all three public keys, since a multisig
    // address depends on every cosigner's key.
    auto cosigners = lib::testwallet::FixedCosigners(3, true, 13);
    TestWallet keys;
    keys.mnemonics = {cosigners.mnemonics[0]};
    keys.extendedPublicKeys = cosigners.extendedPublicKeys;
    keys.minimumSignatures = 2;
    // A multisig path has the cosigner's index in front: with index 1 the first address is at
    // m/1/0/1, where a single-key wallet has m/0/1. The index is worked out from the keys, not
    // assumed from their order in the list.
    auto cosignerIndex =
        lib::MinimumCosignerIndex({cosigners.extendedPublicKeys[0]}, cosigners.extendedPublicKeys);
    ASSERT_TRUE(cosignerIndex) << cosignerIndex.error().Message();
    // The mnemonic, the password twice, the two other keys.
    kinds.push_back({"2-of-3",
                     {"--import", "-m", "2", "-k", "1", "-n", "3"},
                     cosigners.mnemonics[0] + "\n" + kPassword + "\n" + kPassword + "\n" +
                         cosigners.extendedPublicKeys[1] + "\n" + cosigners.extendedPublicKeys[2] +
                         "\n",
                     keys,
                     Sprintf("m/%d/0/1", std::uint64_t{*cosignerIndex})});
  }

  // Both lists run parallel to kinds. A daemon that fails to start ends the test, so the indices
  // cannot drift apart.
  std::vector<WalletDaemon*> daemons;
  std::vector<std::string> addresses;
  for (const kind& k : kinds) {
    SCOPED_TRACE(k.name);
    const std::string keysFile = path(k.name + ".json");
    std::vector<std::string> args = {"create", "--simnet", "-f", keysFile};
    args.insert(args.end(), k.options.begin(), k.options.end());
    // The single-key kinds pass the password with -p and type only the mnemonic; the 2-of-3 kind
    // has no -p and so types the password as well.
    const CtlResult created = run(args, k.stdinText);
    EXPECT_THAT(created.out, HasSubstr("Wrote the keys into " + keysFile + "\n"));
    // The wallet's own key is number 1, from its mnemonic (-k 1), so the prompts for the others
    // start at #2.
    if (k.name == "2-of-3") {
      EXPECT_THAT(created.out, HasSubstr("Enter public key #2 here:\n"));
      EXPECT_THAT(created.out, HasSubstr("Enter public key #3 here:\n"));
    }
    WalletDaemon* daemon = startDaemon(keysFile);
    ASSERT_NE(daemon, nullptr);
    // Derived from the keys without the daemon, so the two checks below compare separate
    // computations.
    const std::string expected = k.keys.Address(k.firstPath).value();
    EXPECT_EQ(runOn(*daemon, {"new-address", "--simnet"}).out, "New address:\n" + expected + "\n");
    EXPECT_EQ(runOn(*daemon, {"show-addresses", "--simnet"}).out,
              "Addresses (1):\n" + expected + "\n" + kShowAddressesNote);
    daemons.push_back(daemon);
    addresses.push_back(expected);
  }

  // One block for each, then one paying elsewhere for the last reward: each
  // holds one coinbase output, pending.
  for (const auto& address : addresses) ASSERT_THAT(Mine(*node_, address, 1), IsOk());
  ASSERT_THAT(Mine(*node_, ForeignAddress(), 1), IsOk());
  // The daemons have been running since before the blocks were mined, so each has to notice the
  // new output by itself.
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    SCOPED_TRACE(kinds[i].name);
    const std::uint64_t amount = indexTotal(addresses[i]);
    // With nothing paid yet, the pending amount expected below would be meaningless.
    ASSERT_GT(amount, 0u);
    expectBalance(*daemons[i],
                  Sprintf("Total balance, QEL %s %s (pending)\n", FormatQum(0), FormatQum(amount)));
  }
}

// One wallet funded by the miner, and a raw key the miner paid too:
// balances plain and verbose, sends with the password given both ways, a
// transaction carried through files from creation to broadcast, and the
// sweep of the key into the wallet.
TEST_F(CommandLineOnNode, BalancesSendsTransactionFilesAndSweep) {
  const TestWallet wallet = SingleKeyWallet(21);
  const std::string keysFile = path("keys.json");
  // Made from the same mnemonic as wallet, so addresses derived in the test are those of the
  // daemon's wallet.
  ASSERT_THAT(CreateKeysFile(home_.Path(), keysFile, wallet.mnemonics[0], kPassword), IsOk());
  const std::string source = wallet.Address("m/0/1").value();
  const std::vector<std::uint8_t> key(32, 0x42);
  const std::string keyAddress = SchnorrKeyAddress(key).value();
  // Four rewards for the wallet and two for the raw key. The foreign blocks that follow also carry
  // the last of these rewards, as each is paid out by a later block.
  ASSERT_THAT(Mine(*node_, source, 4), IsOk());
  ASSERT_THAT(Mine(*node_, keyAddress, 2), IsOk());
  ASSERT_THAT(Mine(*node_, ForeignAddress(), kMaturingBlocks), IsOk());
  // Read before the first send, while this address holds all of the wallet's funds.
  const std::uint64_t funded = indexTotal(source);
  ASSERT_GT(funded, 4 * kTephPerCoin);
  WalletDaemon* daemon = startDaemon(keysFile);
  ASSERT_NE(daemon, nullptr);

  const std::string totalLine =
      Sprintf("Total balance, QEL %s %s\n", FormatQum(funded), FormatQum(0));
  expectBalance(*daemon, totalLine);
  const CtlResult verbose = runOn(*daemon, {"balance", "--simnet", "-v"});
  // Only one address holds funds, so there is one line for it before the total.
  EXPECT_EQ(verbose.out, source + " " + FormatQum(funded) + " " + FormatQum(0) + "\n" + totalLine);
  // The width of the heading: columns of 78 and 22 characters and the 7 of "Pending" make 107.
  const std::string dashes(107, '-');
  // The table's frame goes to standard error and the figures to standard output, so each stream is
  // compared separately. The frame ends in 49 spaces without a line break.
  EXPECT_EQ(verbose.err, Sprintf("%-78s%-22s%s\n", "Address", "Available", "Pending") + dashes +
                             "\n" + dashes + "\n" + std::string(49, ' '));

  // send with -p.
  const std::vector<std::string> sendTo = {"send", "--simnet",       "-f", keysFile,
                                           "-t",   ForeignAddress(), "-v", "1.5"};
  // A copy, because the second send needs the same arguments without the password.
  std::vector<std::string> withP = sendTo;
  withP.insert(withP.end(), {"-p", kPassword});
  const CtlResult first = runOn(*daemon, withP);
  EXPECT_THAT(first.out, StartsWith("Transactions were sent successfully\nTransaction ID(s): \n"));
  expectInMempool(broadcastIDs(first.out));
  mineAll();

  // send with the password on standard input, the transactions shown.
  std::vector<std::string> shown = sendTo;
  shown.push_back("--show-serialized");
  // With no -p among the arguments, the password is read from this line.
  const CtlResult second = runOn(*daemon, shown, std::string(kPassword) + "\n");
  EXPECT_THAT(second.out, HasSubstr("Transactions were sent successfully\nTransaction ID(s): \n"));
  const auto secondIDs = broadcastIDs(second.out);
  expectInMempool(secondIDs);
  const std::string serializedHeader =
      "Serialized Transaction(s) (can be parsed via the `parse` command or resent via "
      "`broadcast`): \n\t";
  const auto at = second.out.find(serializedHeader);
  ASSERT_NE(at, std::string::npos) << second.out;
  // The heading ends with the tab before the first hex digit, so the text starts right after it
  // and runs up to the next line break.
  const std::string hex = second.out.substr(
      at + serializedHeader.size(),
      second.out.find('\n', at + serializedHeader.size()) - at - serializedHeader.size());
  // With a single transaction, the hex taken above must belong to secondIDs[0].
  ASSERT_EQ(secondIDs.size(), 1u);
  EXPECT_THAT(run({"parse", "--simnet", "-t", hex}).out,
              StartsWith("Transaction #1 ID: \t" + secondIDs[0] + "\n"));
  mineAll();

  // create-unsigned-transaction, sign and broadcast through files; parse
  // shows the fee of 0.0001 per input.
  const CtlResult unsignedRun = runOn(
      *daemon, {"create-unsigned-transaction", "--simnet", "-t", ForeignAddress(), "-v", "2"});
  // The notice goes to standard error, which leaves standard output to the transaction alone; it
  // can be written to a file as it is. The sign step works the same way.
  EXPECT_EQ(unsignedRun.err, "Created unsigned transaction\n");
  writeFile(path("unsigned.txt"), unsignedRun.out);
  // sign and parse go through run and are given no daemon address: signing needs only the keys
  // file and the password. Creation and broadcast go through the daemon.
  const CtlResult signedRun =
      run({"sign", "--simnet", "-f", keysFile, "-p", kPassword, "-F", path("unsigned.txt")});
  EXPECT_EQ(signedRun.err, "The transaction is signed and ready to broadcast\n");
  writeFile(path("signed.txt"), signedRun.out);
  const CtlResult parsed = run({"parse", "--simnet", "-v", "-F", path("signed.txt")});
  std::uint64_t inputs = 0;
  // Counts the "Input " entries in the verbose listing; p + 1 moves the search past the last hit.
  for (std::size_t p = parsed.out.find("Input "); p != std::string::npos;
       p = parsed.out.find("Input ", p + 1)) {
    ++inputs;
  }
  // With no input counted, the fee expected below would be 0.
  EXPECT_GE(inputs, 1u);
  EXPECT_THAT(parsed.out,
              HasSubstr("\tRecipient: " + ForeignAddress() + " \tAmount: 2.00 Olvex\n"));
  EXPECT_THAT(parsed.out,
              HasSubstr(Sprintf("\nFee:\t%d Teph\n\n", std::int64_t(kFeePerInput * inputs))));
  const CtlResult broadcasted = runOn(*daemon, {"broadcast", "--simnet", "-F", path("signed.txt")});
  const auto ids = broadcastIDs(broadcasted.out);
  expectInMempool(ids);
  ASSERT_EQ(ids.size(), 1u);
  // The ID that parse worked out from the signed file has to be the one the daemon reports after
  // the broadcast.
  EXPECT_THAT(parsed.out, StartsWith("Transaction #1 ID: \t" + ids[0] + "\n"));
  mineAll();

  // The sweep: both of the key's outputs to the wallet's next external
  // address, one transaction, 0.0001 per input less.
  auto keyUTXOs = UTXOsOf(*rpc_, {keyAddress});
  ASSERT_TRUE(keyUTXOs) << keyUTXOs.error().Message();
  ASSERT_EQ(keyUTXOs->size(), 2u);
  // The two outputs make two inputs, so 20,000 is taken off their total.
  const std::uint64_t swept = Total(*keyUTXOs) - 2 * kFeePerInput;
  // The wallet's mined funds are at m/0/1, which makes m/0/2 the next external address.
  const std::string to = wallet.Address("m/0/2").value();
  const CtlResult sweep = runOn(*daemon, {"sweep", "--simnet", "-k", util::hex::Encode(key)});
  const auto idLine = sweep.out.find("\nTransaction ID(s):\n\t");
  ASSERT_NE(idLine, std::string::npos) << describe(sweep);
  // The text searched for is 21 characters long: a line break, 18 for the label, another line
  // break and a tab. The 64 hex digits of the ID follow.
  const std::string sweepID = sweep.out.substr(idLine + 21, 64);
  // The ID is taken from this same output, so the comparison proves the text around it; the
  // mempool check that follows proves the ID.
  EXPECT_EQ(sweep.out, "\nSweeping...\n\tFrom:\t " + keyAddress + "\n\tTo:\t " + to +
                           "\n\nTransaction ID(s):\n\t" + sweepID + "\n\tSwept:\t " +
                           FormatQum(swept) +
                           "  QEL\n\nTotal Funds swept (including transaction fees):\n\t " +
                           FormatQum(swept) + "  QEL\n");
  expectInMempool({sweepID});
  mineAll();
  // Asked of the node after mining: the key's address is empty, and the new one holds exactly the
  // swept amount.
  EXPECT_EQ(indexTotal(keyAddress), 0u);
  EXPECT_EQ(indexTotal(to), swept);
}

}  // namespace
}  // namespace test::functional
