// qelwallet run as a user runs it, with no daemon: the command line itself,
// and the commands on keys files and transactions.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/qelwallet/keys/keys.h"
#include "cmd/qelwallet/libqelwallet/address.h"
#include "cmd/qelwallet/libqelwallet/bip39.h"
#include "cmd/qelwallet/libqelwallet/keys.h"
#include "cmd/qelwallet/libqelwallet/serialization/serialization.h"
#include "cmd/qelwallet/libqelwallet/testwallet.h"
#include "cmd/qelwallet/libqelwallet/transaction.h"
#include "cmd/qelwallet/wallet_test_util.h"
#include "domain/consensus/utils/subnetworks/subnetworks.h"
#include "domain/consensus/utils/txscript/standard.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "domain/dagconfig/params.h"
#include "util/hex/hex.h"

namespace cmd::qelwallet {
namespace {

using ::testing::EndsWith;
using testing::expectOutputs;
using ::testing::HasSubstr;
using testing::readWhole;
using testing::runResult;
using testing::runWallet;
using ::testing::StartsWith;
using testing::writeWhole;
namespace lib = libqelwallet;
namespace externalapi = domain::consensus::model::externalapi;

// The order is that of the top-level help: HelpOfEverySubCommand looks for each name after the
// place where it found the one before, so a new command has to go in here at the position where
// the help prints it.
const char* const kSubCommands[] = {"create",
                                    "balance",
                                    "send",
                                    "sweep",
                                    "create-unsigned-transaction",
                                    "sign",
                                    "broadcast",
                                    "parse",
                                    "show-addresses",
                                    "new-address",
                                    "dump-unencrypted-data",
                                    "start-daemon"};

// Holds a space, so it works only as one whole element of an argument list or as one whole line of
// standard input. The tests use it both ways, since a command given no -p asks for the password.
const char* const kPassword = "correct horse";

// Base of the tests below. googletest builds a new fixture object for each test, so each has its
// own dir_ and a keys file written by one test is not there for the next. Files that a test must
// find again go through path(), which puts them in that directory.
class WalletTest : public ::testing::Test {
 protected:
  // Serves as the wallet's home directory as well as the place for keys files and transaction
  // files, so a command run without -f still works with this directory as its home and not the
  // developer's.
  util::testutil::TempDir dir_{"qelwallet-test"};
  std::string home() const { return dir_.Path(); }
  std::string path(const std::string& name) const { return (dir_.Dir() / name).string(); }
  // Leaving stdinText out passes nullopt, which is a different thing from piping in an empty
  // string. Tests of commands that ask for something give the full text up front, one line per
  // question in the order the questions come.
  runResult run(const std::vector<std::string>& args,
                std::optional<std::string> stdinText = std::nullopt) const {
    return runWallet(args, home(), std::move(stdinText));
  }

  // A keys file made by `create --import` from the mnemonics with seeds
  // `seeds`; `others` are the cosigners' keys typed in.
  std::string createWallet(const std::string& name, const std::vector<std::uint8_t>& seeds,
                           const std::vector<std::string>& others = {},
                           std::uint32_t minimumSignatures = 1, bool ecdsa = false) const {
    // The lines must follow the order in which create asks: first a mnemonic for each own key,
    // then the cosigners' public keys. With seeds {1} and two others the input is three lines.
    // Since -p is given below, no password lines stand between the two groups.
    std::string input;
    for (const auto seed : seeds) input += lib::testwallet::FixedMnemonic(seed) + "\n";
    for (const auto& key : others) input += key + "\n";
    // -k counts the keys this wallet holds mnemonics for and -n counts these plus the cosigners'
    // keys. For seeds {1} and two others that is -k 1 -n 3; -k greater than -n is refused by
    // create.
    std::vector<std::string> args = {"create",   "--simnet",
                                     "--import", "-y",
                                     "-p",       kPassword,
                                     "-f",       path(name),
                                     "-k",       std::to_string(seeds.size()),
                                     "-n",       std::to_string(seeds.size() + others.size()),
                                     "-m",       std::to_string(minimumSignatures)};
    if (ecdsa) args.push_back("--ecdsa");
    const runResult r = run(args, input);
    // EXPECT and not ASSERT, because googletest's ASSERT macros return without a value and cannot
    // stand in a function that returns a string. After a failed create the path is still returned,
    // and the test goes on to fail where it uses the file.
    EXPECT_EQ(r.code, 0) << r.all;
    return path(name);
  }
};

// Help is a success: exit code 0, the text on standard output and nothing on standard error. This
// holds for the program alone and for each sub-command with either spelling of the option.
TEST_F(WalletTest, HelpOfEverySubCommand) {
  const runResult top = run({"-h"});
  EXPECT_EQ(top.code, 0) << top.all;
  EXPECT_EQ(top.err, "");
  // The sub-commands are listed in their order, with their descriptions.
  std::size_t at = 0;
  // Searching from the last hit checks the order as well as the presence of the names.
  for (const char* name : kSubCommands) {
    // The space after the name keeps "create" from matching the line of
    // "create-unsigned-transaction", and the two before it keep the name from matching inside
    // running text.
    const auto found = top.out.find(std::string("  ") + name + " ", at);
    EXPECT_NE(found, std::string::npos) << name << "\n" << top.out;
    // After a miss the old position is kept. Taking npos over would make each later search fail
    // too and hide which name is really absent.
    at = found == std::string::npos ? at : found;
  }
  EXPECT_THAT(top.out, HasSubstr("Sends all funds associated with the given schnorr private key "
                                 "to a new address of the current wallet"));

  // The network options are looked for in each sub-command's help because they can be given after
  // the sub-command as well as before it.
  for (const char* name : kSubCommands) {
    for (const char* help : {"-h", "--help"}) {
      SCOPED_TRACE(std::string(name) + " " + help);
      const runResult r = run({name, help});
      EXPECT_EQ(r.code, 0) << r.all;
      EXPECT_EQ(r.err, "");
      EXPECT_THAT(r.out, HasSubstr(std::string("Usage: qelwallet ") + name + " [OPTIONS]"));
      EXPECT_THAT(r.out, HasSubstr("--testnet"));
      EXPECT_THAT(r.out, HasSubstr("--override-dag-params-file"));
    }
  }
  // Long descriptions in the sub-command's own help.
  EXPECT_THAT(run({"balance", "-h"}).out,
              StartsWith("Shows the balance for a public address in Olvex\n"));
  EXPECT_THAT(run({"dump-unencrypted-data", "-h"}).out,
              StartsWith("Prints the unencrypted wallet data including its private keys. Anyone "
                         "that sees it can access the funds. Use only on safe environment.\n"));
  // A network option ahead of -h does not get in the way of the help.
  EXPECT_THAT(run({"send", "--simnet", "-h"}).out,
              StartsWith("Sends a Olvex transaction to a public address\n"));
}

// A table of command lines that all fail with code 1 and print nothing on standard output. Several
// rows combine two faults, such as a wrong amount and a keys file that does not exist; the message
// expected then shows which check comes first.
TEST_F(WalletTest, CommandLinesThatNeedNoDaemon) {
  // A free port on the loopback address, where no daemon is expected to listen, so a command that
  // dials it gets the "not running" error. A row that names this address but expects another
  // message shows that the command stopped before dialling.
  const std::string nowhere = "127.0.0.1:" + std::to_string(util::testutil::FreeLoopbackPort());
  const std::string notRunning =
      "qelwallet daemon is not running, start it with `qelwallet start-daemon`\n";
  const std::string exactlyOne = "exactly one of --send-amount and --send-all must be given\n";
  // A message about this file proves that the command got past its option checks, as the file is
  // never created.
  const std::string missingKeys = "open " + path("none.json") + ": No such file or directory\n";
  // One command line with its expected exit code and standard error. Standard output is not a
  // field, since the loop below expects it empty in each row.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // the whole of standard error, or a prefix ending in "*"
  };
  // Some rows sit at a limit. An amount of 0 counts as not given, so "-v 0" fails the same rule as
  // no amount at all. The bound 184467440737.09551616 is 2^64 divided by 10^8, the first amount
  // whose count of smallest units no longer fits in 64 bits. 4294967296 is 2^32, one more than a
  // 32-bit number holds, so it passes the decimal check and fails in the conversion.
  const std::vector<Case> cases = {
      {{}, 1, "A subcommand is required\n"},
      {{"--testnet"}, 1, "A subcommand is required\n"},
      {{"bogus"}, 1, "A subcommand is required\n"},
      {{"balance", "--bogus"}, 1, "The following argument was not expected: --bogus\n"},
      {{"balance", "extra"}, 1, "The following argument was not expected: extra\n"},
      {{"sweep", "--show-serialized"},
       1,
       "The following argument was not expected: --show-serialized\n"},
      // A required option left out fails in the parser.
      {{"send", "-v", "1"}, 1, "--to-address is required\n"},
      {{"create-unsigned-transaction", "--send-all"}, 1, "--to-address is required\n"},
      // The amount rule, before anything is read or dialled.
      {{"send", "-t", "x", "-d", nowhere, "-f", path("none.json")}, 1, exactlyOne},
      {{"send", "-t", "x", "--send-all", "-v", "1", "-f", path("none.json")}, 1, exactlyOne},
      {{"send", "-t", "x", "-v", "0", "-f", path("none.json")}, 1, exactlyOne},
      {{"create-unsigned-transaction", "-t", "x", "-d", nowhere}, 1, exactlyOne},
      {{"create-unsigned-transaction", "-t", "x", "--send-all", "-v", "0.5", "-d", nowhere},
       1,
       exactlyOne},
      {{"send", "-t", "x", "-v", "-1", "-f", path("none.json")},
       1,
       "--send-amount must not be negative\n"},
      {{"create-unsigned-transaction", "-t", "x", "--send-amount=-0.5", "-d", nowhere},
       1,
       "--send-amount must not be negative\n"},
      {{"create-unsigned-transaction", "-t", "x", "-v", "nan", "-d", nowhere},
       1,
       "--send-amount must be a number\n"},
      {{"create-unsigned-transaction", "-t", "x", "-v", "1e300", "-d", nowhere},
       1,
       "--send-amount must be less than 184467440737.09551616\n"},
      {{"send", "-t", "x", "-v", "lots"}, 1, "*"},
      // Passing the rule, the command goes on to read the keys file.
      {{"send", "-t", "x", "--send-all", "-f", path("none.json")}, 1, missingKeys},
      {{"send", "-t", "x", "-v", "0.5", "-f", path("none.json")}, 1, missingKeys},
      {{"create-unsigned-transaction", "-t", "x", "-v", "0.5", "-d", nowhere}, 1, notRunning},
      // Unsigned numbers are decimal.
      {{"create", "-m", "0x10"}, 1, "--min-signatures: value 0x10 is not a decimal number\n"},
      {{"create", "-n", "-1"}, 1, "--num-public-keys: value -1 is not a decimal number\n"},
      {{"create", "-k", "4294967296"}, 1, "Could not convert: --num-private-keys = 4294967296\n"},
      {{"start-daemon", "-w", "soon"}, 1, "--wait-timeout: value soon is not a decimal number\n"},
      {{"create", "-k", "2", "-n", "1", "-p", "x", "-f", path("k.json")},
       1,
       "--num-private-keys (2) cannot be greater than --num-public-keys (1)\n"},
      // Networks.
      {{"--devnet", "parse", "--override-dag-params-file", path("none.json")},
       1,
       "open " + path("none.json") + ": No such file or directory\n"},
      {{"--override-dag-params-file", path("none.json"), "parse", "-t", "00"},
       1,
       "override-dag-params-file is allowed only when using devnet\n"},
      // The daemon's commands.
      {{"balance", "-d", nowhere}, 1, notRunning},
      {{"show-addresses", "-d", nowhere}, 1, notRunning},
      {{"new-address", "-d", nowhere}, 1, notRunning},
      {{"sweep", "-k", std::string(64, '1'), "-d", nowhere}, 1, notRunning},
      // broadcast dials before it looks at its options.
      {{"broadcast", "-d", nowhere}, 1, notRunning},
      // The transaction options.
      {{"parse"}, 1, "Either --transaction or --transaction-file is required\n"},
      {{"parse", "-t", "00", "-F", path("tx")},
       1,
       "Both --transaction and --transaction-file cannot be passed at the same time\n"},
      {{"sign", "-f", path("none.json")},
       1,
       "Either --transaction or --transaction-file is required\n"},
      {{"parse", "-F", path("tx")},
       1,
       "Could not read hex from " + path("tx") + ": open " + path("tx") +
           ": No such file or directory\n"},
      {{"parse", "-t", "0g"}, 1, "encoding/hex: invalid byte: U+0067 'g'\n"},
      {{"parse", "-t", "0a0b"}, 1, "failed to parse partially signed transaction\n"},
      {{"sweep", "-k", "zz"}, 1, "encoding/hex: invalid byte: U+007A 'z'\n"},
      {{"sweep", "-k", "00"},
       1,
       "Failed to deserialize private key: private key must be 32 bytes, got 1\n"},
      {{"sweep", "-k", std::string(64, '0')}, 1, "Failed to deserialize private key: *"},
      {{"dump-unencrypted-data", "-y", "-f", path("none.json")}, 1, missingKeys},
  };
  // The checks in the loop are EXPECTs, so one failing row does not keep the rest from running,
  // and the trace names the row by its arguments.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const runResult r = run(c.args);
    EXPECT_EQ(r.code, c.code) << r.all;
    EXPECT_EQ(r.out, "") << r.all;
    // A trailing "*" is cut off and the rest compared as a prefix. A lone "*" leaves the empty
    // prefix, which matches any text: that row, "-v lots", fixes the exit code and the empty
    // standard output but not the wording.
    if (!c.err.empty() && c.err.back() == '*') {
      EXPECT_THAT(r.err, StartsWith(c.err.substr(0, c.err.size() - 1))) << r.all;
    } else {
      EXPECT_EQ(r.err, c.err) << r.all;
    }
  }
  // The row with -k 2 and -n 1 names this file; the refusal must come before anything is written
  // to it.
  EXPECT_FALSE(std::filesystem::exists(path("k.json")));
}

TEST_F(WalletTest, MultipleNetworksErrorIsWrittenTwice) {
  const std::string message =
      "Multiple networks parameters (testnet, simnet, devnet, etc.) cannot be usedtogether. "
      "Please choose only one network\n";
  // The two options stand before the sub-command, after it, or one on each side. The mixed rows
  // matter most: options from both places have to be counted together for the conflict to be seen.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--testnet", "balance", "--devnet"},
                                             {"--testnet", "--simnet", "balance"},
                                             {"balance", "--simnet", "--devnet"},
                                             {"--simnet", "parse", "-t", "00", "--testnet"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const runResult r = run(args);
    EXPECT_EQ(r.code, 1) << r.all;
    EXPECT_EQ(r.out, "");
    // First with the sub-command's help after it, then alone.
    EXPECT_THAT(r.err, ::testing::AnyOf(StartsWith(message + "Shows the balance"),
                                        StartsWith(message + "Parse the given")));
    EXPECT_THAT(r.err, HasSubstr("Usage: qelwallet "));
    // The line feed in front makes the closing message stand on a line of its own, after the help,
    // and so tells it apart from the one at the start.
    EXPECT_THAT(r.err, EndsWith("\n" + message));
  }
}

// A partially signed transaction spending `inputs` (Teph each) to the
// outputs given, for the parse command.
std::vector<std::uint8_t> pstx(const std::vector<std::uint64_t>& inputs,
                               const std::vector<externalapi::DomainTransactionOutput>& outputs) {
  // The transaction and its list of partially signed inputs are filled side by side in one loop,
  // because parse refuses a transaction in which the two differ in length.
  lib::serialization::PartiallySignedTransaction tx;
  tx.Tx.SubnetworkID = domain::consensus::utils::subnetworks::SubnetworkIDNative;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    externalapi::HashArray id{};
    // The first byte tells the inputs apart in the output: a0 for input 0, a1 for input 1. The
    // last byte is set too, so the two ends of the printed id differ.
    id[0] = static_cast<std::uint8_t>(0xa0 + i);
    id[31] = 0x01;
    externalapi::DomainTransactionInput in;
    in.PreviousOutpoint = {externalapi::DomainTransactionID(id), static_cast<std::uint32_t>(i)};
    tx.Tx.Inputs.push_back(in);
    lib::serialization::PartiallySignedInput psi;
    // The amount spent is carried here, in the previous output, and not in the transaction input
    // itself.
    psi.PrevOutput.Value = inputs[i];
    psi.PrevOutput.ScriptPublicKey = {externalapi::ScriptBytes(std::vector<std::uint8_t>{0x51}), 0};
    psi.MinimumSignatures = 1;
    // The key is not a real one and no signature is given with it; parse accepts such an entry, so
    // these transactions can be made without a wallet.
    psi.PubKeySignaturePairs.push_back({"key", {}});
    tx.PartiallySignedInputs.push_back(psi);
  }
  tx.Tx.Outputs = outputs;
  return lib::serialization::SerializePartiallySignedTransaction(tx).value();
}

// Builds an output to an address made from 32 copies of keyByte, so different bytes give different
// recipients with no key generation. The prefix in params belongs to the address text; the script
// in the transaction does not fix the network that parse later shows.
externalapi::DomainTransactionOutput payTo(std::uint8_t keyByte, std::uint64_t value,
                                           const domain::dagconfig::Params& params) {
  const auto address =
      util::NewAddressPublicKey(std::vector<std::uint8_t>(32, keyByte), params.Prefix).value();
  return {value, domain::consensus::utils::txscript::PayToAddrScript(address.get()).value()};
}

TEST_F(WalletTest, NetworkOptionsBeforeAndAfterTheSubCommand) {
  // The recipient's address names the network chosen.
  const auto& testnet = domain::dagconfig::TestnetParams();
  // One hex string serves all four runs. It was made with a testnet address, yet without --testnet
  // the same bytes are shown with a "qel:" recipient: the prefix comes from the network option and
  // not from the transaction.
  const std::string tx = util::hex::Encode(pstx({1000}, {payTo(7, 900, testnet)}));
  const runResult before = run({"--testnet", "parse", "-t", tx});
  const runResult after = run({"parse", "-t", tx, "--testnet"});
  // Naming the same network twice, once on each side of the sub-command, is no conflict.
  const runResult both = run({"--testnet", "parse", "--testnet", "-t", tx});
  const runResult mainnet = run({"parse", "-t", tx});
  EXPECT_EQ(before.code, 0) << before.all;
  EXPECT_THAT(before.out, HasSubstr("Recipient: veltatest:"));
  // Comparing with the first run's output covers the whole text, so the prefix need not be looked
  // for again.
  EXPECT_EQ(after.out, before.out);
  EXPECT_EQ(both.out, before.out);
  EXPECT_THAT(mainnet.out, HasSubstr("Recipient: qel:"));
}

TEST_F(WalletTest, OversizedTransactionFileIsRefused) {
  const std::string big = path("big.hex");
  const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // One byte over the limit of 200000000. ftruncate sets the length without any data being
  // written, which keeps the test quick.
  ASSERT_EQ(::ftruncate(fd, 200'000'001), 0);
  ::close(fd);
  // A real keys file and its right password, so that sign has no other reason to fail than the
  // size of the transaction file.
  const std::string keysFile = createWallet("keys.json", {1});
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"parse", "-F", big},
           {"sign", "-F", big, "-f", keysFile, "-p", kPassword, "--simnet"},
           {"broadcast", "-F", big, "-d", "127.0.0.1:1"}}) {
    SCOPED_TRACE(args[0]);
    const runResult r = run(args);
    EXPECT_EQ(r.code, 1) << r.all;
    EXPECT_EQ(r.out, "");
    if (args[0] == "broadcast") {
      // No daemon: the dial is the first thing that fails.
      EXPECT_THAT(r.err, StartsWith("qelwallet daemon is not running"));
    } else {
      EXPECT_EQ(r.err, "transaction file " + big + " is larger than 200000000 bytes\n");
    }
  }
}

// The defaults for -k, -n and -m are used here: one key held, one in all and one signature needed.
// The file is read back with the library as well, since the printed text alone would not show what
// was stored.
TEST_F(WalletTest, CreateSingleKeyWallets) {
  for (const bool ecdsa : {false, true}) {
    SCOPED_TRACE(ecdsa);
    const std::string name = ecdsa ? "ecdsa.json" : "single.json";
    std::vector<std::string> args = {"create",  "--simnet", "--import", "-p",
                                     kPassword, "-f",       path(name)};
    if (ecdsa) args.push_back("--ecdsa");
    const runResult r = run(args, lib::testwallet::FixedMnemonic(1) + "\n");
    EXPECT_EQ(r.code, 0) << r.all;
    expectOutputs(ecdsa ? "create_ecdsa" : "create_single", r, home());

    auto file = keys::ReadKeysFile(domain::dagconfig::SimnetParams(), path(name));
    ASSERT_TRUE(file) << file.error().Message();
    EXPECT_EQ(file->Version, 1u);
    // The same extended public key is expected in both rounds; between a Schnorr and an ECDSA
    // wallet made from this mnemonic only the ECDSA field differs.
    EXPECT_EQ(file->ExtendedPublicKeys,
              lib::testwallet::FixedCosigners(1, false).extendedPublicKeys);
    EXPECT_EQ(file->MinimumSignatures, 1u);
    EXPECT_EQ(file->CosignerIndex, 0u);
    EXPECT_EQ(file->ECDSA, ecdsa);
    EXPECT_EQ(file->LastUsedExternalIndex(), 0u);
    // Decrypting with the password given on the command line shows that the mnemonic was stored
    // whole and under that password.
    auto mnemonics = file->DecryptMnemonics(kPassword);
    ASSERT_TRUE(mnemonics) << mnemonics.error().Message();
    EXPECT_EQ(*mnemonics, std::vector<std::string>{lib::testwallet::FixedMnemonic(1)});
  }
}

TEST_F(WalletTest, CreateWithNewMnemonicAndPasswordOnStandardInput) {
  // No options: one new key, one in all, one signature; the password is
  // asked twice.
  const runResult r = run({"create", "--simnet", "-f", path("new.json")}, "pw\npw\n");
  // The rest reads the file that this run writes, so there is no use in going on after a failure.
  ASSERT_EQ(r.code, 0) << r.all;
  EXPECT_EQ(r.err, "");
  auto file = keys::ReadKeysFile(domain::dagconfig::SimnetParams(), path("new.json"));
  ASSERT_TRUE(file) << file.error().Message();
  ASSERT_EQ(file->ExtendedPublicKeys.size(), 1u);
  EXPECT_EQ(file->MinimumSignatures, 1u);
  auto mnemonics = file->DecryptMnemonics("pw");
  ASSERT_TRUE(mnemonics) << mnemonics.error().Message();
  ASSERT_EQ(mnemonics->size(), 1u);
  // 23 spaces between words make 24 words.
  EXPECT_EQ(std::count(mnemonics->front().begin(), mnemonics->front().end(), ' '), 23);
  const std::string key = file->ExtendedPublicKeys.front();
  // The mnemonic is new on each run, so no fixed key can be expected. The key is derived again
  // from the stored mnemonic and must equal the stored one, which ties the two parts of the file
  // together.
  EXPECT_EQ(
      lib::MasterPublicKeyFromMnemonic(domain::dagconfig::SimnetParams(), mnemonics->front(), false)
          .value(),
      key);
  // The whole text is spelled out here, with the key put in, because it changes from run to run
  // and cannot be kept as fixed expected output.
  EXPECT_EQ(r.out,
            "Enter password for the key file:\nConfirm password:\n"
            "Extended public key of mnemonic #1:\n" +
                key +
                "\n\nNotice the above is neither a secret key to your wallet (use "
                "\"qelwallet dump-unencrypted-data\" to see a secret seed phrase) nor a "
                "wallet public address (use \"qelwallet new-address\" to create and see "
                "one)\n\nWrote the keys into " +
                path("new.json") + "\n");

  // The second line differs from the first, and the command must stop without leaving a keys file
  // behind.
  const runResult differ = run({"create", "--simnet", "-f", path("other.json")}, "pw\npx\n");
  EXPECT_EQ(differ.code, 1) << differ.all;
  EXPECT_EQ(differ.err, "Passwords are not identical\n");
  EXPECT_FALSE(std::filesystem::exists(path("other.json")));
}

TEST_F(WalletTest, CreateTwoOfThreeWithKeysTypedIn) {
  const auto cosigners = lib::testwallet::FixedCosigners(3, true);
  // The password on standard input too, after the mnemonic.
  const runResult r = run(
      {"create", "--simnet", "--import", "-m", "2", "-k", "1", "-n", "3", "-f", path("multi.json")},
      lib::testwallet::FixedMnemonic(1) + "\n" + kPassword + "\n" + kPassword + "\n" +
          cosigners.extendedPublicKeys[1] + "\n" + cosigners.extendedPublicKeys[2] + "\n");
  EXPECT_EQ(r.code, 0) << r.all;
  expectOutputs("create_2of3", r, home());

  auto file = keys::ReadKeysFile(domain::dagconfig::SimnetParams(), path("multi.json"));
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(file->ExtendedPublicKeys, cosigners.extendedPublicKeys);
  EXPECT_EQ(file->MinimumSignatures, 2u);
  // Of the three keys only the first came with a mnemonic; the cosigners' keys are public, so
  // there is nothing to encrypt for them.
  EXPECT_EQ(file->EncryptedMnemonics.size(), 1u);
  // The index is worked out by the library from the wallet's own key and the full list, and not
  // written as a number, so the test does not depend on where the fixed keys fall in the ordering.
  EXPECT_EQ(file->CosignerIndex, lib::MinimumCosignerIndex({cosigners.extendedPublicKeys[0]},
                                                           cosigners.extendedPublicKeys)
                                     .value());
}

TEST_F(WalletTest, CreateRefusesBadKeysAndKeepsExistingFiles) {
  const std::string mnemonic = lib::testwallet::FixedMnemonic(1) + "\n";
  // Two keys in all and one held, so one public key is asked for. It is number 2, as the wallet's
  // own key counts as number 1.
  const std::vector<std::string> multi = {
      "create", "--simnet", "--import", "-p", kPassword, "-n", "2", "-f", path("m.json")};
  const runResult bad = run(multi, mnemonic + "not a key\n");
  EXPECT_EQ(bad.code, 1) << bad.all;
  EXPECT_THAT(bad.err, StartsWith("not a key is invalid extended public key: "));
  EXPECT_THAT(bad.out, EndsWith("Enter public key #2 here:\n"));

  // An extended private key is not taken for a cosigner's, nor printed.
  const auto privateKey = lib::extendedKeyFromMnemonic(domain::dagconfig::SimnetParams(),
                                                       lib::testwallet::FixedMnemonic(2), true)
                              .value()
                              .String();
  // The bad key in the run before is repeated in its error message. This one must not be, so the
  // message gives just its number, and standard output is searched for it as well.
  const runResult secret = run(multi, mnemonic + privateKey + "\n");
  EXPECT_EQ(secret.code, 1) << secret.all;
  EXPECT_EQ(secret.err, "public key #2 is an extended private key, not a public one\n");
  EXPECT_THAT(secret.all, ::testing::Not(HasSubstr(privateKey)));

  // The input stops after the mnemonic, where the public key is due. The missing line is an error
  // and is not taken for an empty key.
  const runResult ended = run(multi, mnemonic);
  EXPECT_EQ(ended.code, 1) << ended.all;
  EXPECT_EQ(ended.err, "the input ended before a line feed\n");
  // Checked once for the three failed runs above, which all name this file.
  EXPECT_FALSE(std::filesystem::exists(path("m.json")));

  // An existing file is replaced only when the user says y.
  const std::string keysFile = createWallet("keys.json", {1});
  const std::string before = readWhole(keysFile);
  // Only a small "y" means yes: a capital one, the full word and an empty line all count as no.
  // The mnemonic piped in is another one than the file holds, so a file replaced by mistake would
  // not compare equal.
  for (const std::string answer : {"n", "Y", "yes", ""}) {
    const runResult r = run({"create", "--simnet", "--import", "-p", kPassword, "-f", keysFile},
                            lib::testwallet::FixedMnemonic(2) + "\n" + answer + "\n");
    EXPECT_EQ(r.code, 1) << r.all;
    EXPECT_EQ(r.err, "aborted setting the file path to " + keysFile + "\n");
    EXPECT_THAT(r.out, EndsWith("The file " + keysFile +
                                " already exists. Are you sure you want to override it (type 'y' "
                                "to approve)? "));
    EXPECT_EQ(readWhole(keysFile), before);
  }
  // The same input with "y" goes through, which shows that the answer alone stopped the runs
  // above.
  const runResult yes = run({"create", "--simnet", "--import", "-p", kPassword, "-f", keysFile},
                            lib::testwallet::FixedMnemonic(2) + "\ny\n");
  EXPECT_EQ(yes.code, 0) << yes.all;
  EXPECT_NE(readWhole(keysFile), before);
}

TEST_F(WalletTest, DumpUnencryptedData) {
  const std::string single = createWallet("single.json", {1});
  const auto cosigners = lib::testwallet::FixedCosigners(3, true);
  const std::string multi = createWallet(
      "multi.json", {1}, {cosigners.extendedPublicKeys[1], cosigners.extendedPublicKeys[2]}, 2);

  // Only a lone "y", blanks around it allowed, goes ahead.
  for (const std::string answer : {"y", "  y \t"}) {
    const runResult r =
        run({"dump-unencrypted-data", "--simnet", "-p", kPassword, "-f", single}, answer + "\n");
    EXPECT_EQ(r.code, 0) << r.all;
    expectOutputs("dump_single", r, home());
  }
  for (const std::string answer : {"Y", "yes", "n", ""}) {
    SCOPED_TRACE(answer);
    const runResult r =
        run({"dump-unencrypted-data", "--simnet", "-p", kPassword, "-f", single}, answer + "\n");
    EXPECT_EQ(r.code, 1) << r.all;
    expectOutputs("dump_aborted", r, home());
  }
  // -y asks nothing; the password comes from standard input.
  const runResult multiDump =
      run({"dump-unencrypted-data", "--simnet", "-y", "-f", multi}, std::string(kPassword) + "\n");
  EXPECT_EQ(multiDump.code, 0) << multiDump.all;
  expectOutputs("dump_2of3", multiDump, home());

  const runResult wrong =
      run({"dump-unencrypted-data", "--simnet", "-y", "-p", "wrong", "-f", single});
  EXPECT_EQ(wrong.code, 1) << wrong.all;
  EXPECT_THAT(wrong.err, HasSubstr("message authentication failed"));
  // The password is checked before any part of the wallet is printed, so a wrong one gives no
  // partial dump.
  EXPECT_EQ(wrong.out, "");
}

// Passes a transaction of a 2-of-3 wallet from one cosigner to the next through files, as users on
// separate machines would, then parses it. Each of the first two wallets has its own mnemonic and
// the public keys of the other two; the stranger's key is not among the three.
TEST_F(WalletTest, SignInTurnsThenParse) {
  const auto& params = domain::dagconfig::SimnetParams();
  const auto first = lib::testwallet::FixedCosigners(3, true, 1);
  const auto& keys = first.extendedPublicKeys;
  const std::string wallet1 = createWallet("w1.json", {1}, {keys[1], keys[2]}, 2);
  const std::string wallet2 = createWallet("w2.json", {2}, {keys[0], keys[2]}, 2);
  const std::string stranger = createWallet("w9.json", {9});

  // Two inputs of the 2-of-3 wallet, paying an address and change.
  std::vector<std::string> sorted = keys;
  std::vector<lib::UTXO> utxos;
  for (std::uint32_t i = 0; i < 2; ++i) {
    // The inputs sit at m/0/0/1 and m/0/0/2. The path goes into the UTXO along with the script
    // made from it, and the two must agree, since the signing key is derived from the path and has
    // to match the script.
    const std::string derivation = "m/0/0/" + std::to_string(i + 1);
    const auto address = lib::Address(params, sorted, 2, derivation, false).value();
    externalapi::HashArray id{};
    id[0] = static_cast<std::uint8_t>(0x10 + i);
    utxos.push_back(
        {{externalapi::DomainTransactionID(id), i},
         domain::consensus::utils::utxo::NewUTXOEntry(
             150'000'000 + i,
             domain::consensus::utils::txscript::PayToAddrScript(address.get()).value(), false, 10),
         derivation});
  }
  const auto to =
      util::NewAddressPublicKey(std::vector<std::uint8_t>(32, 3), params.Prefix).value();
  const auto change = lib::Address(params, sorted, 2, "m/0/1/1", false).value();
  // The inputs hold 150000000 and 150000001, together 300000001; the outputs take 200000000 and
  // 99990000, together 299990000. That leaves a fee of 10001.
  const auto unsignedTx =
      lib::CreateUnsignedTransaction(sorted, 2, {{to, 200'000'000}, {change, 99'990'000}}, utxos)
          .value();
  // The line feed at the end is on purpose: sign has to accept a file in the form in which command
  // output is saved.
  writeWhole(path("unsigned.hex"), util::hex::Encode(unsignedTx) + "\n");

  const runResult once =
      run({"sign", "--simnet", "-p", kPassword, "-f", wallet1, "-F", path("unsigned.hex")});
  EXPECT_EQ(once.code, 0) << once.all;
  // The note on progress goes to standard error and the hex to standard output, so the output can
  // be saved as it is and given to the next signer.
  EXPECT_EQ(once.err, "Successfully signed transaction\n");
  writeWhole(path("once.hex"), once.out);

  // The password is typed in this time, so the question for it stands on standard output ahead of
  // the hex.
  const runResult twice = run({"sign", "--simnet", "-f", wallet2, "-F", path("once.hex")},
                              std::string(kPassword) + "\n");
  EXPECT_EQ(twice.code, 0) << twice.all;
  EXPECT_EQ(twice.err, "The transaction is signed and ready to broadcast\n");
  ASSERT_THAT(twice.out, StartsWith("Password:\n"));
  // "Password:" and its line feed are 10 characters; these and the line feed at the end make 11,
  // so what remains is the hex alone.
  const std::string signedHex = twice.out.substr(10, twice.out.size() - 11);
  const auto signedTx = lib::serialization::DeserializePartiallySignedTransaction(
                            util::hex::Decode(signedHex).value())
                            .value();
  // One signature from each of the two wallets on each input, which is the number the wallet asks
  // for.
  for (const auto& input : signedTx.PartiallySignedInputs) EXPECT_EQ(input.SignatureCount(), 2u);
  EXPECT_TRUE(lib::ExtractTransaction(util::hex::Decode(signedHex).value(), false));

  // The password is right for this keys file, so the run gets as far as comparing keys and fails
  // there.
  const runResult foreign = run(
      {"sign", "--simnet", "-p", kPassword, "-f", stranger, "-t", util::hex::Encode(unsignedTx)});
  EXPECT_EQ(foreign.code, 1) << foreign.all;
  EXPECT_EQ(foreign.err, "Public key doesn't match any of the transaction public keys\n");
  const runResult wrong =
      run({"sign", "--simnet", "-p", "wrong", "-f", wallet1, "-t", util::hex::Encode(unsignedTx)});
  EXPECT_EQ(wrong.code, 1) << wrong.all;
  EXPECT_THAT(wrong.err, HasSubstr("message authentication failed"));

  // Signatures do not change what parse shows.
  for (const std::string& tx : {util::hex::Encode(unsignedTx), signedHex}) {
    const runResult verbose = run({"parse", "--simnet", "-v", "-t", tx});
    EXPECT_EQ(verbose.code, 0) << verbose.all;
    expectOutputs("parse_2of3_verbose", verbose);
    const runResult plain = run({"parse", "--simnet", "-t", tx});
    EXPECT_EQ(plain.code, 0) << plain.all;
    expectOutputs("parse_2of3", plain);
  }
}

TEST_F(WalletTest, ParseOddTransactions) {
  const auto& params = domain::dagconfig::SimnetParams();
  // An output whose script is just two bytes and was not made from an address.
  externalapi::DomainTransactionOutput nonStandard{
      5, {externalapi::ScriptBytes(std::vector<std::uint8_t>{0x51, 0x52}), 0}};
  externalapi::DomainTransactionOutput otherVersion = payTo(4, 6, params);
  // The script itself is an ordinary one; only its version differs, so parse has to look at both.
  otherVersion.ScriptPublicKey.Version = 1;
  // Two transactions in one list: the second pays more than it spends.
  const std::string list =
      util::hex::Encode(pstx({100'000'000, 23'456'789},
                             {payTo(1, 120'000'000, params), nonStandard, otherVersion})) +
      "_" + util::hex::Encode(pstx({10}, {payTo(2, 15, params)}));
  // Blanks in front and empty lines behind must be dropped before the list is split and decoded.
  writeWhole(path("list.hex"), "  " + list + "\n\n");
  const runResult r = run({"parse", "--simnet", "-v", "-F", path("list.hex")});
  EXPECT_EQ(r.code, 0) << r.all;
  expectOutputs("parse_odd", r);

  // A list that ends in "_" has an empty last transaction, which does not
  // parse: the ones before it are printed, then the error.
  const runResult trailing = run({"parse", "--simnet", "-v", "-t", list + "_"});
  EXPECT_EQ(trailing.code, 1) << trailing.all;
  // Equal to the output of the good list: the transactions are printed one by one as they are
  // read, not held back until the whole list has been parsed.
  EXPECT_EQ(trailing.out, r.out);
  EXPECT_EQ(trailing.err, "tx is missing\n");

  // One partially signed input short.
  lib::serialization::PartiallySignedTransaction short_ =
      lib::serialization::DeserializePartiallySignedTransaction(pstx({1, 2}, {payTo(1, 1, params)}))
          .value();
  // Two inputs remain in the transaction but only one partially signed entry. Serializing still
  // works, so it is left to parse to find that the counts differ.
  short_.PartiallySignedInputs.pop_back();
  const runResult mismatch = run(
      {"parse", "--simnet", "-t",
       util::hex::Encode(lib::serialization::SerializePartiallySignedTransaction(short_).value())});
  EXPECT_EQ(mismatch.code, 1) << mismatch.all;
  EXPECT_EQ(mismatch.err, "1 partially signed inputs for 2 inputs\n");
}

}  // namespace
}  // namespace cmd::qelwallet
