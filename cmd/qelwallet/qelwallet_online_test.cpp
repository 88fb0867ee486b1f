// qelwallet's commands that talk to the daemon, each run as its own
// process against a stand-in daemon (a process too) whose answers the test
// fixes, so that the outputs can be compared byte for byte and the
// requests read back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "cmd/qelwallet/libqelwallet/address.h"
#include "cmd/qelwallet/libqelwallet/keys.h"
#include "cmd/qelwallet/libqelwallet/serialization/serialization.h"
#include "cmd/qelwallet/libqelwallet/testwallet.h"
#include "cmd/qelwallet/libqelwallet/transaction.h"
#include "cmd/qelwallet/wallet_test_util.h"
#include "domain/consensus/utils/consensushashing/sighash.h"
#include "domain/consensus/utils/txscript/engine.h"
#include "domain/consensus/utils/txscript/standard.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "domain/dagconfig/params.h"
#include "qelwalletd.pb.h"
#include "util/hex/hex.h"

namespace cmd::qelwallet {
namespace {

using ::testing::ElementsAre;
using testing::expectFile;
using testing::expectOutputs;
using ::testing::HasSubstr;
using testing::readWhole;
using testing::replaceAll;
using testing::runResult;
using testing::runWallet;
using ::testing::StartsWith;
using testing::writeWhole;
using util::testutil::Process;
namespace lib = libqelwallet;
namespace externalapi = domain::consensus::model::externalapi;
namespace txscript = domain::consensus::utils::txscript;
using namespace std::chrono_literals;

// Checks what the wallet's commands print and which requests they send, against a stub daemon
// whose replies are files. A test writes an answer or an error for a method, runs a command as a
// process, compares its output with the expected text and reads the requests back from the stub's
// standard output. Wallet keys come from fixed mnemonics, so the tests can compute addresses and
// build unsigned transactions themselves. The send test compares the broadcast bytes with those
// the daemon offered, and the sweep tests run the script engine over the signed inputs. An answer
// must be written before the command that needs it runs.
const char* const kPassword = "correct horse";

const domain::dagconfig::Params& params() { return domain::dagconfig::SimnetParams(); }

// Protobuf's C++ bytes fields are std::string, so raw transactions pass through here on their way
// into an answer or a comparison.
std::string toBytes(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The stand-in daemon, started as its own process on a port the kernel
// picks.
class stubDaemon {
 public:
  // Starts the stub on port 0 and learns the real port from the line it prints. A constructor
  // cannot use ASSERT macros, so a failed start is recorded and leaves the process null and the
  // address empty.
  stubDaemon() {
    auto p = Process::Start(
        QEL_DAEMON_STUB,
        {{"--listen=127.0.0.1:0", "--answers=" + dir_.Path()}, {}, "", std::nullopt});
    EXPECT_TRUE(p) << p.error().Message();
    if (!p) return;
    process_ = std::move(*p);
    auto line = process_->WaitForLine("^listening on ", 20s);
    EXPECT_TRUE(line) << line.error().Message();
    if (line) address_ = line->substr(std::string("listening on ").size());
  }

  const std::string& Address() const { return address_; }

  // Sets the reply for one method through a file named after it. Tests write it again between two
  // commands to change the reply while the stub keeps running.
  void Answer(const std::string& method, const google::protobuf::Message& response) {
    writeWhole(dir_.Path() + "/" + method + ".answer", response.SerializeAsString());
  }
  // Makes a method fail with this text, which the commands then print as an error with code
  // Unknown.
  void Fail(const std::string& method, const std::string& text) {
    writeWhole(dir_.Path() + "/" + method + ".error", text);
  }

  // The calls so far, in order: method and request bytes.
  std::vector<std::pair<std::string, std::string>> Calls() const {
    std::vector<std::pair<std::string, std::string>> calls;
    // The stub's standard output is the record of calls. With no process the list is empty rather
    // than a null access.
    std::istringstream out(process_ ? process_->Stdout() : "");
    std::string line;
    while (std::getline(out, line)) {
      if (line.starts_with("listening on ")) continue;
      // A line is the method, a blank and the request in hex: "NewAddress 0a01" gives the method
      // and two bytes. A request without set fields encodes to no bytes, so the hex part can be
      // empty.
      const auto blank = line.find(' ');
      calls.emplace_back(line.substr(0, blank),
                         toBytes(util::hex::Decode(line.substr(blank + 1)).value()));
    }
    return calls;
  }
  std::vector<std::string> Methods() const {
    std::vector<std::string> methods;
    for (const auto& call : Calls()) methods.push_back(call.first);
    return methods;
  }
  // The last request of `method`.
  template <typename Request>
  Request Last(const std::string& method) const {
    // Parsing clears the message first, so each match replaces the one before and the last one
    // stays. A method that was not called yields an empty request, so a check that a field is
    // false or zero does not by itself show that the call was made.
    Request request;
    for (const auto& [m, bytes] : Calls()) {
      if (m == method) {
        EXPECT_TRUE(request.ParseFromString(bytes));
      }
    }
    return request;
  }

 private:
  // Declared ahead of the process, so the answers' directory exists when the stub starts and is
  // removed after the process object is gone.
  util::testutil::TempDir dir_{"qelwalletd-stub"};
  std::unique_ptr<Process> process_;
  std::string address_;
};

// GoogleTest builds a new fixture for each test, so each has its own stub daemon and its list of
// calls starts empty.
class OnlineTest : public ::testing::Test {
 protected:
  util::testutil::TempDir dir_{"qelwallet-online"};
  stubDaemon daemon_;

  std::string path(const std::string& name) const { return (dir_.Dir() / name).string(); }

  // Runs a command aimed at the stand-in daemon.
  runResult run(std::vector<std::string> args,
                std::optional<std::string> stdinText = std::nullopt) const {
    args.push_back("--simnet");
    // sign and parse work without a daemon and are run without its address. The check looks at the
    // first argument, so the command's name has to come first here.
    if (args[0] != "sign" && args[0] != "parse") {
      args.push_back("-d");
      args.push_back(daemon_.Address());
    }
    return runWallet(args, dir_.Path(), std::move(stdinText));
  }

  // The single-key wallet of the fixed mnemonic `seed`, as `create` makes it.
  std::string createWallet(const std::string& name, std::uint8_t seed) const {
    // Calls runWallet directly, because run() would add the network option a second time and a
    // daemon address. The mnemonic is read from standard input, so the same seed gives the same
    // keys and the addresses that walletAddress computes for it.
    const runResult r =
        runWallet({"create", "--simnet", "--import", "-y", "-p", kPassword, "-f", path(name)},
                  dir_.Path(), lib::testwallet::FixedMnemonic(seed) + "\n");
    EXPECT_EQ(r.code, 0) << r.all;
    return path(name);
  }
};

// The seed selects the wallet: these tests use seed 1 for the user's own wallet and seed 2 for the
// recipient.
std::string walletAddress(std::uint8_t seed, const std::string& derivation) {
  auto keys = lib::testwallet::FixedCosigners(1, false, seed).extendedPublicKeys;
  return lib::Address(params(), keys, 1, derivation, false).value()->String();
}

// Runs balance four times: with a pending amount, verbose, with nothing pending, and on an empty
// answer. The stub's answer is replaced between the runs.
TEST_F(OnlineTest, Balance) {
  ::qelwalletd::GetBalanceResponse balances;
  // The totals match the rows below: 100,000,000 and 123,456,789,012 make the available
  // 123,556,789,012, and the middle row holds the whole pending amount.
  balances.set_available(123'556'789'012);
  balances.set_pending(250'000'000);
  auto* a = balances.add_addressbalances();
  a->set_address(walletAddress(1, "m/0/1"));
  a->set_available(100'000'000);
  auto* b = balances.add_addressbalances();
  b->set_address(walletAddress(1, "m/1/3"));
  b->set_pending(250'000'000);
  auto* c = balances.add_addressbalances();
  c->set_address(walletAddress(1, "m/0/2"));
  c->set_available(123'456'789'012);
  daemon_.Answer("GetBalance", balances);

  const runResult pending = run({"balance"});
  EXPECT_EQ(pending.code, 0) << pending.all;
  expectOutputs("balance_pending", pending);
  // Verbose: the rows and the total on standard output, the header and the
  // separators on standard error.
  const runResult verbose = run({"balance", "-v"});
  EXPECT_EQ(verbose.code, 0) << verbose.all;
  expectOutputs("balance_verbose", verbose);

  // Changes the total alone; the second row still has its pending amount. The run that follows is
  // not verbose.
  balances.set_pending(0);
  daemon_.Answer("GetBalance", balances);
  const runResult settled = run({"balance"});
  EXPECT_EQ(settled.code, 0) << settled.all;
  expectOutputs("balance_settled", settled);

  daemon_.Answer("GetBalance", ::qelwalletd::GetBalanceResponse{});
  const runResult empty = run({"balance", "-v"});
  EXPECT_EQ(empty.code, 0) << empty.all;
  expectOutputs("balance_empty_verbose", empty);
  // One call for each run: the verbose form asks the daemon for nothing more.
  EXPECT_THAT(daemon_.Methods(),
              ElementsAre("GetBalance", "GetBalance", "GetBalance", "GetBalance"));
}

// Covers a list of two addresses, an empty list, and the one address that new-address prints.
TEST_F(OnlineTest, Addresses) {
  ::qelwalletd::ShowAddressesResponse shown;
  shown.add_address(walletAddress(1, "m/0/1"));
  shown.add_address(walletAddress(1, "m/0/2"));
  daemon_.Answer("ShowAddresses", shown);
  const runResult two = run({"show-addresses"});
  EXPECT_EQ(two.code, 0) << two.all;
  expectOutputs("show_addresses", two);

  daemon_.Answer("ShowAddresses", ::qelwalletd::ShowAddressesResponse{});
  const runResult none = run({"show-addresses"});
  EXPECT_EQ(none.code, 0) << none.all;
  expectOutputs("show_addresses_none", none);

  ::qelwalletd::NewAddressResponse fresh;
  fresh.set_address(walletAddress(1, "m/0/3"));
  daemon_.Answer("NewAddress", fresh);
  const runResult made = run({"new-address"});
  EXPECT_EQ(made.code, 0) << made.all;
  expectOutputs("new_address", made);
}

// An error from the daemon has to end the command with code 1 and one line on standard error. A
// method with no answer file fails as unimplemented, one with an error file as unknown.
TEST_F(OnlineTest, DaemonFailuresArePrinted) {
  daemon_.Fail("GetBalance", "error from the daemon: the node is gone");
  const runResult failed = run({"balance"});
  EXPECT_EQ(failed.code, 1) << failed.all;
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err,
            "rpc error: code = Unknown desc = error from the daemon: the node is gone\n");
  // Nothing answers NewAddress.
  const runResult unanswered = run({"new-address"});
  EXPECT_EQ(unanswered.code, 1) << unanswered.all;
  EXPECT_EQ(unanswered.err,
            "rpc error: code = Unimplemented desc = method NewAddress not implemented\n");
  daemon_.Fail("Broadcast", "transaction rejected");
  // The argument is valid hex, so the command gets as far as the daemon and the error is the
  // daemon's.
  const runResult rejected = run({"broadcast", "-t", "00"});
  EXPECT_EQ(rejected.code, 1) << rejected.all;
  EXPECT_EQ(rejected.out, "");
  EXPECT_EQ(rejected.err, "rpc error: code = Unknown desc = transaction rejected\n");
}

TEST_F(OnlineTest, CreateUnsignedTransactionAndBroadcast) {
  ::qelwalletd::CreateUnsignedTransactionsResponse made;
  // Three bytes in two pieces stand for the transactions. They could not be decoded as such, so
  // the test also shows that the command passes them on unread.
  made.add_unsignedtransactions(std::string("\x01\x02", 2));
  made.add_unsignedtransactions(std::string("\xab", 1));
  daemon_.Answer("CreateUnsignedTransactions", made);
  const std::string to = walletAddress(2, "m/0/1");
  const std::string from1 = walletAddress(1, "m/0/1");
  const std::string from2 = walletAddress(1, "m/1/1");

  // Here -v takes the amount, while for balance it means verbose. The sender addresses are given
  // once by the short option and once by the long one, and both must arrive in that order.
  const runResult r = run({"create-unsigned-transaction", "-t", to, "-v", "0.29", "-a", from1,
                           "--from-address", from2, "-u"});
  EXPECT_EQ(r.code, 0) << r.all;
  // Transactions are written in hex and joined by an underscore. The notice goes to standard
  // error, so standard output holds nothing but what broadcast can read back.
  EXPECT_EQ(r.out, "0102_ab\n");
  EXPECT_EQ(r.err, "Created unsigned transaction\n");
  auto request =
      daemon_.Last<::qelwalletd::CreateUnsignedTransactionsRequest>("CreateUnsignedTransactions");
  EXPECT_EQ(request.address(), to);
  // 0.29 coins are 28,999,999.999999996 Teph, truncated.
  EXPECT_EQ(request.amount(), 28'999'999u);
  EXPECT_THAT(request.from(), ElementsAre(from1, from2));
  EXPECT_TRUE(request.useexistingchangeaddress());
  EXPECT_FALSE(request.issendall());

  const runResult all = run({"create-unsigned-transaction", "-t", to, "--send-all"});
  EXPECT_EQ(all.code, 0) << all.all;
  request =
      daemon_.Last<::qelwalletd::CreateUnsignedTransactionsRequest>("CreateUnsignedTransactions");
  // With --send-all the amount stays zero and the flag alone tells the daemon what to do.
  EXPECT_EQ(request.amount(), 0u);
  EXPECT_TRUE(request.issendall());
  EXPECT_FALSE(request.useexistingchangeaddress());
  EXPECT_EQ(request.from_size(), 0);

  // What create-unsigned-transaction wrote is what broadcast reads, from
  // the command line or from a file.
  ::qelwalletd::BroadcastResponse ids;
  ids.add_txids(std::string(64, 'a'));
  ids.add_txids(std::string(64, 'b'));
  daemon_.Answer("Broadcast", ids);
  // Written with its closing line break, so reading from a file has to cope with that.
  writeWhole(path("tx.hex"), r.out);
  // Both forms must send the same bytes; the one on the command line also has upper-case digits.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"broadcast", "-t", "0102_AB"}, {"broadcast", "-F", path("tx.hex")}}) {
    const runResult sent = run(args);
    EXPECT_EQ(sent.code, 0) << sent.all;
    expectOutputs("broadcast", sent);
    // The flag tells the daemon which encoding it gets: false for partially signed transactions,
    // as here, true for the plain ones that sweep sends.
    const auto broadcast = daemon_.Last<::qelwalletd::BroadcastRequest>("Broadcast");
    EXPECT_FALSE(broadcast.isdomain());
    EXPECT_THAT(broadcast.transactions(),
                ElementsAre(std::string("\x01\x02", 2), std::string("\xab", 1)));
  }
}

// Unsigned transactions of the wallet of seed 1, spending one output of
// each of its addresses m/0/1 and m/0/2.
std::vector<std::vector<std::uint8_t>> unsignedForWallet(std::uint8_t seed) {
  std::vector<std::vector<std::uint8_t>> out;
  auto keys = lib::testwallet::FixedCosigners(1, false, seed).extendedPublicKeys;
  // The index serves as address index, ID byte and amount in coins. The amounts are computed in 32
  // bits, which is enough up to 42.
  for (std::uint32_t i = 1; i <= 2; ++i) {
    const std::string derivation = "m/0/" + std::to_string(i);
    const auto address = lib::Address(params(), keys, 1, derivation, false).value();
    externalapi::HashArray id{};
    // First bytes 0x41 and 0x42 keep the two outpoints apart.
    id[0] = static_cast<std::uint8_t>(0x40 + i);
    lib::UTXO utxo{{externalapi::DomainTransactionID(id), 0},
                   domain::consensus::utils::utxo::NewUTXOEntry(
                       100'000'000 * i, txscript::PayToAddrScript(address.get()).value(), false, 7),
                   derivation};
    const auto to =
        util::NewAddressPublicKey(std::vector<std::uint8_t>(32, 9), params().Prefix).value();
    // Leaves 5,000 for the fee: the first transaction spends 100,000,000 and pays out 99,995,000.
    out.push_back(
        lib::CreateUnsignedTransaction(keys, 1, {{to, 100'000'000 * i - 5000}}, {utxo}).value());
  }
  return out;
}

// Sends twice, with the password as an option and then from standard input, and checks that
// signing changed nothing in the daemon's transactions but the signatures and the operation
// counts.
TEST_F(OnlineTest, SendSignsHereAndBroadcasts) {
  const std::string keysFile = createWallet("keys.json", 1);
  ::qelwalletd::CreateUnsignedTransactionsResponse made;
  const auto unsignedTxs = unsignedForWallet(1);
  for (const auto& tx : unsignedTxs) made.add_unsignedtransactions(toBytes(tx));
  daemon_.Answer("CreateUnsignedTransactions", made);
  ::qelwalletd::BroadcastResponse ids;
  ids.add_txids(std::string(64, 'c'));
  ids.add_txids(std::string(64, 'd'));
  daemon_.Answer("Broadcast", ids);
  const std::string to = walletAddress(2, "m/0/1");

  const runResult withOption =
      run({"send", "-t", to, "-v", "1.5", "-p", kPassword, "-f", keysFile});
  EXPECT_EQ(withOption.code, 0) << withOption.all;
  expectOutputs("send", withOption);
  auto request =
      daemon_.Last<::qelwalletd::CreateUnsignedTransactionsRequest>("CreateUnsignedTransactions");
  EXPECT_EQ(request.amount(), 150'000'000u);
  EXPECT_EQ(request.address(), to);
  auto broadcast = daemon_.Last<::qelwalletd::BroadcastRequest>("Broadcast");
  EXPECT_FALSE(broadcast.isdomain());
  // Has to be an ASSERT, as the loop below indexes both transactions.
  ASSERT_EQ(broadcast.transactions_size(), 2);
  for (int i = 0; i < 2; ++i) {
    const std::string& bytes = broadcast.transactions(i);
    const std::vector<std::uint8_t> signedTx(bytes.begin(), bytes.end());
    EXPECT_TRUE(lib::IsTransactionFullySigned(signedTx).value());
    // The same transaction, with the signatures added and each input's
    // signature operation counted.
    auto parsed = lib::serialization::DeserializePartiallySignedTransaction(signedTx).value();
    // The wallet has one key, so each input has a single signature slot and clearing the first is
    // enough.
    for (auto& input : parsed.PartiallySignedInputs)
      input.PubKeySignaturePairs[0].Signature.clear();
    for (auto& input : parsed.Tx.Inputs) {
      EXPECT_EQ(input.SigOpCount, 1);
      // The unsigned form has a count of zero, so it is put back before the bytes are compared.
      input.SigOpCount = 0;
    }
    // Comparing by index also shows that the transactions are broadcast in the order the daemon
    // gave them.
    EXPECT_EQ(lib::serialization::SerializePartiallySignedTransaction(parsed).value(),
              unsignedTxs[static_cast<std::size_t>(i)]);
  }

  // The password from standard input, and the signed transactions shown.
  const runResult withStdin =
      run({"send", "-t", to, "--send-all", "-s", "-f", keysFile}, std::string(kPassword) + "\n");
  EXPECT_EQ(withStdin.code, 0) << withStdin.all;
  broadcast = daemon_.Last<::qelwalletd::BroadcastRequest>("Broadcast");
  ASSERT_EQ(broadcast.transactions_size(), 2);
  // The expected file has $TX1 and $TX2 where the hex belongs. They are filled in from the
  // broadcast request, so what is printed must be what was sent.
  std::string expected =
      readWhole(std::string(QEL_WALLET_TESTDATA) + "/expected/send_serialized.stdout");
  expected = replaceAll(expected, "$TX1",
                        util::hex::Encode(std::vector<std::uint8_t>(
                            broadcast.transactions(0).begin(), broadcast.transactions(0).end())));
  expected = replaceAll(expected, "$TX2",
                        util::hex::Encode(std::vector<std::uint8_t>(
                            broadcast.transactions(1).begin(), broadcast.transactions(1).end())));
  EXPECT_EQ(withStdin.out, expected);
  EXPECT_EQ(withStdin.err, "");
  request =
      daemon_.Last<::qelwalletd::CreateUnsignedTransactionsRequest>("CreateUnsignedTransactions");
  EXPECT_TRUE(request.issendall());
  EXPECT_EQ(request.amount(), 0u);
  EXPECT_THAT(daemon_.Methods(), ElementsAre("CreateUnsignedTransactions", "Broadcast",
                                             "CreateUnsignedTransactions", "Broadcast"));
}

// Three ways for send to fail: a transaction of another wallet, a wrong password, and a multisig
// wallet that lacks a key. None may lead to a broadcast, although the stub has an answer ready for
// one.
TEST_F(OnlineTest, SendSendsNothingUnlessAllIsSigned) {
  const std::string keysFile = createWallet("keys.json", 1);
  const std::string to = walletAddress(2, "m/0/1");
  ::qelwalletd::BroadcastResponse ids;
  ids.add_txids(std::string(64, 'c'));
  daemon_.Answer("Broadcast", ids);

  // The second transaction belongs to another wallet.
  ::qelwalletd::CreateUnsignedTransactionsResponse made;
  made.add_unsignedtransactions(toBytes(unsignedForWallet(1)[0]));
  // The first transaction can be signed and this one, from seed 5, cannot. Sending them one at a
  // time would let the first one out before the failure.
  made.add_unsignedtransactions(toBytes(unsignedForWallet(5)[0]));
  daemon_.Answer("CreateUnsignedTransactions", made);
  const runResult foreign = run({"send", "-t", to, "-v", "1", "-p", kPassword, "-f", keysFile});
  EXPECT_EQ(foreign.code, 1) << foreign.all;
  EXPECT_EQ(foreign.out, "");
  EXPECT_EQ(foreign.err, "Public key doesn't match any of the transaction public keys\n");

  const runResult wrong = run({"send", "-t", to, "-v", "1", "-p", "wrong", "-f", keysFile});
  EXPECT_EQ(wrong.code, 1) << wrong.all;
  EXPECT_THAT(wrong.err,
              StartsWith("Password decryption failed. Sometimes this is a result of not "
                         "specifying the same keys file used by the wallet daemon process.\n"));
  EXPECT_THAT(wrong.err, HasSubstr("message authentication failed"));
  // Both runs asked for transactions and neither went on to broadcast. The daemon is thus asked
  // before a wrong password comes to light.
  EXPECT_THAT(daemon_.Methods(),
              ElementsAre("CreateUnsignedTransactions", "CreateUnsignedTransactions"));

  // A multisig keys file without all of its keys: nothing is asked of the
  // daemon.
  const auto cosigners = lib::testwallet::FixedCosigners(2, true);
  // The input is one mnemonic and then the other cosigner's public key, so the file holds one of
  // the two private keys.
  const runResult created = runWallet(
      {"create", "--simnet", "--import", "-y", "-p", kPassword, "-n", "2", "-f", path("m.json")},
      dir_.Path(),
      lib::testwallet::FixedMnemonic(1) + "\n" + cosigners.extendedPublicKeys[1] + "\n");
  ASSERT_EQ(created.code, 0) << created.all;
  const runResult multisig =
      run({"send", "-t", to, "-v", "1", "-p", kPassword, "-f", path("m.json")});
  EXPECT_EQ(multisig.code, 1) << multisig.all;
  EXPECT_EQ(multisig.err,
            "Cannot use 'send' command for multisig wallet without all of the keys\n");
  // Still the two calls from before: the multisig refusal comes ahead of any request.
  EXPECT_EQ(daemon_.Methods().size(), 2u);
}

// The key whose funds are swept, with its address and script.
struct sweptKey {
  std::vector<std::uint8_t> privateKey = std::vector<std::uint8_t>(32, 0x11);
  std::string address;
  externalapi::ScriptPublicKey script;
  // Derives the address and script from the private key, so the entries the stub hands out can
  // really be spent by the key given to sweep.
  sweptKey() {
    const auto publicKey = lib::PublicKeyFromPrivateKey(privateKey).value();
    const auto a = util::NewAddressPublicKey(publicKey, params().Prefix).value();
    address = a->String();
    script = txscript::PayToAddrScript(a.get()).value();
  }
  ::qelwalletd::GetExternalSpendableUTXOsResponse utxos(const std::vector<std::uint64_t>& amounts) {
    ::qelwalletd::GetExternalSpendableUTXOsResponse r;
    for (std::size_t i = 0; i < amounts.size(); ++i) {
      auto* e = r.add_entries();
      // 62 letters and the entry's number as two hex digits make a 64-digit ID: entry 5 ends in 05
      // and gets output index 1. The number is cast to one byte, so IDs are distinct for up to 256
      // entries.
      e->mutable_outpoint()->set_transactionid(
          std::string(62, 'e') +
          util::hex::Encode(std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)}));
      e->mutable_outpoint()->set_index(static_cast<std::uint32_t>(i % 4));
      e->mutable_utxoentry()->set_amount(amounts[i]);
      e->mutable_utxoentry()->set_blockdaascore(100 + i);
      e->mutable_utxoentry()->mutable_scriptpublickey()->set_scriptpublickey(
          util::hex::Encode(script.Script));
    }
    return r;
  }
};

// Each input of the swept transactions spends the key's script with a
// valid signature.
void expectSignedByKey(const std::string& bytes, const sweptKey& key,
                       const std::vector<std::uint64_t>& amounts, std::size_t& next) {
  // Sweep sends plain transactions, not the partially signed form that send uses, so a different
  // decoder is needed.
  auto tx = lib::serialization::DeserializeDomainTransaction(
      std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  ASSERT_TRUE(tx) << tx.error().Message();
  for (auto& input : tx->Inputs) {
    // next runs on from one transaction to the next, so inputs are matched to amounts in the order
    // the daemon listed them. A failed ASSERT leaves this function, not the whole test.
    ASSERT_LT(next, amounts.size());
    // The entry being spent is not part of the decoded transaction, so it is put back before the
    // engine runs. An amount from the wrong position would give the engine other data than the
    // signer had.
    input.UTXOEntry =
        domain::consensus::utils::utxo::NewUTXOEntry(amounts[next], key.script, false, 100);
    ++next;
  }
  // Made anew for each transaction and shared by the engines of its inputs.
  domain::consensus::utils::consensushashing::SighashReusedValues reused;
  for (std::size_t i = 0; i < tx->Inputs.size(); ++i) {
    auto engine = txscript::NewEngine(key.script, *tx, static_cast<int>(i), txscript::ScriptNoFlags,
                                      nullptr, nullptr, reused);
    ASSERT_TRUE(engine) << engine.error().Message();
    EXPECT_TRUE((*engine)->Execute()) << "input " << i;
  }
}

// Sweeps three outputs into one transaction and checks the address asked for, the order of the
// calls and the signatures.
TEST_F(OnlineTest, Sweep) {
  sweptKey key;
  const std::vector<std::uint64_t> amounts = {100'000'000, 200'000'000, 300'000'000};
  daemon_.Answer("GetExternalSpendableUTXOs", key.utxos(amounts));
  ::qelwalletd::NewAddressResponse destination;
  destination.set_address(walletAddress(1, "m/0/4"));
  daemon_.Answer("NewAddress", destination);
  ::qelwalletd::BroadcastResponse ids;
  ids.add_txids(std::string(64, 'f'));
  daemon_.Answer("Broadcast", ids);

  const runResult r = run({"sweep", "-k", util::hex::Encode(key.privateKey)});
  EXPECT_EQ(r.code, 0) << r.all;
  expectOutputs("sweep", r);
  EXPECT_EQ(
      daemon_.Last<::qelwalletd::GetExternalSpendableUTXOsRequest>("GetExternalSpendableUTXOs")
          .address(),
      key.address);
  // The destination is requested after the outputs have been found, and the broadcast comes last.
  EXPECT_THAT(daemon_.Methods(),
              ElementsAre("GetExternalSpendableUTXOs", "NewAddress", "Broadcast"));
  const auto broadcast = daemon_.Last<::qelwalletd::BroadcastRequest>("Broadcast");
  EXPECT_TRUE(broadcast.isdomain());
  ASSERT_EQ(broadcast.transactions_size(), 1);
  std::size_t next = 0;
  expectSignedByKey(broadcast.transactions(0), key, amounts, next);
}

// 200 outputs do not go into one transaction: the sweep splits them into three, and the stub
// returns an ID for each.
TEST_F(OnlineTest, SweepOfManyUTXOs) {
  sweptKey key;
  const std::vector<std::uint64_t> amounts(200, 1'000'000);
  daemon_.Answer("GetExternalSpendableUTXOs", key.utxos(amounts));
  ::qelwalletd::NewAddressResponse destination;
  destination.set_address(walletAddress(1, "m/0/5"));
  daemon_.Answer("NewAddress", destination);
  ::qelwalletd::BroadcastResponse ids;
  for (const char c : {'1', '2', '3'}) ids.add_txids(std::string(64, c));
  daemon_.Answer("Broadcast", ids);

  const runResult r = run({"sweep", "--private-key", util::hex::Encode(key.privateKey)});
  EXPECT_EQ(r.code, 0) << r.all;
  expectOutputs("sweep_many", r);
  const auto broadcast = daemon_.Last<::qelwalletd::BroadcastRequest>("Broadcast");
  ASSERT_EQ(broadcast.transactions_size(), 3);
  std::size_t next = 0;
  // The counter is shared by the three checks, so the second transaction goes on where the first
  // one stopped.
  for (const auto& tx : broadcast.transactions()) expectSignedByKey(tx, key, amounts, next);
  // Equality shows that no output was left out; the bound inside the helper catches inputs beyond
  // the list.
  EXPECT_EQ(next, amounts.size());
}

// Each case changes the stub's answers and expects exit code 1 with a message of its own. The
// check at the end covers all four runs.
TEST_F(OnlineTest, SweepRefusals) {
  sweptKey key;
  const std::string hexKey = util::hex::Encode(key.privateKey);
  daemon_.Answer("GetExternalSpendableUTXOs", ::qelwalletd::GetExternalSpendableUTXOsResponse{});
  const runResult none = run({"sweep", "-k", hexKey});
  EXPECT_EQ(none.code, 1) << none.all;
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "Could not find any spendable UTXOs in " + key.address + "\n");
  // With nothing to sweep, the command stops before it asks the wallet for a new address.
  EXPECT_THAT(daemon_.Methods(), ElementsAre("GetExternalSpendableUTXOs"));

  // Less than the fees: nothing is broadcast.
  daemon_.Answer("GetExternalSpendableUTXOs", key.utxos({9'999}));
  ::qelwalletd::NewAddressResponse destination;
  destination.set_address(walletAddress(1, "m/0/6"));
  daemon_.Answer("NewAddress", destination);
  // In the daemon test three inputs pay 30,000 in fees; 9,999 is one below a third of that.
  const runResult poor = run({"sweep", "-k", hexKey});
  EXPECT_EQ(poor.code, 1) << poor.all;
  // The "Sweeping..." notice is missing too, so this failure comes before any progress is printed.
  EXPECT_EQ(poor.out, "");
  EXPECT_EQ(poor.err, "transaction 1 of the sweep holds less than its fees\n");

  // A destination of another network.
  destination.set_address(
      util::NewAddressPublicKey(std::vector<std::uint8_t>(32, 1), util::Bech32PrefixOlvex)
          .value()
          ->String());
  daemon_.Answer("NewAddress", destination);
  // 50,000 is above the amount refused before, so the destination's network is what stops this
  // run.
  daemon_.Answer("GetExternalSpendableUTXOs", key.utxos({50'000}));
  const runResult foreign = run({"sweep", "-k", hexKey});
  EXPECT_EQ(foreign.code, 1) << foreign.all;
  EXPECT_THAT(foreign.err, StartsWith("decoded address is of wrong network"));

  // An entry the daemon left incomplete.
  auto broken = key.utxos({50'000});
  // Removes the amount and script but keeps the outpoint. The command has to name the entry,
  // counted from 0, instead of reading defaults from it.
  broken.mutable_entries(0)->clear_utxoentry();
  daemon_.Answer("GetExternalSpendableUTXOs", broken);
  const runResult incomplete = run({"sweep", "-k", hexKey});
  EXPECT_EQ(incomplete.code, 1) << incomplete.all;
  EXPECT_EQ(incomplete.err, "UTXO entry 0 is incomplete\n");
  for (const auto& method : daemon_.Methods()) EXPECT_NE(method, "Broadcast");
}

}  // namespace
}  // namespace cmd::qelwallet
