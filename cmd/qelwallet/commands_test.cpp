// The command line's pieces that need no process: amounts, transaction
// lists and their files, and the sweep's split and signing.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "cmd/qelwallet/config.h"
#include "cmd/qelwallet/libqelwallet/keys.h"
#include "cmd/qelwallet/libqelwallet/serialization/serialization.h"
#include "cmd/qelwallet/sweep.h"
#include "cmd/qelwallet/transactions_hex.h"
#include "domain/consensus/utils/consensushashing/sighash.h"
#include "domain/consensus/utils/txscript/engine.h"
#include "domain/consensus/utils/txscript/standard.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "domain/dagconfig/params.h"
#include "util/hex/hex.h"
#include "util/testutil/result_matchers.h"
#include "util/testutil/temp_dir.h"
#include "util/txmass/txmass.h"

namespace cmd::qelwallet {
namespace {

using testing::HasSubstr;
using util::testutil::ErrorText;
using util::testutil::HasValue;
using util::testutil::IsOk;
namespace externalapi = domain::consensus::model::externalapi;
namespace txscript = domain::consensus::utils::txscript;

using bytes = std::vector<std::uint8_t>;

// Checks the wallet's amount conversion and option rules, its hexadecimal transaction lists and
// files, and the sweep that empties one key. Transaction text comes from an option or a trimmed
// file and is decoded into byte strings. For the sweep, sweepFixture makes UTXOs paying to one
// key, the split turns them into unsigned transactions, and signing turns those into serialized
// bytes, which the last test reads back and runs through the script engine. Refusals are compared
// by their error text, so rewording a message means changing it here too.
TEST(CoinsToTephTest, TruncatesTowardZero) {
  struct Case {
    double coins;
    std::uint64_t teph;
  };
  // The small amounts show the cut: 0.000000015 coins are 1.5 teph and give 1, and 0.000000009 are
  // 0.9 and give 0, where rounding to nearest would give 2 and 1.
  const Case cases[] = {
      {0.29, 28'999'999},  // 0.29 * 1e8 is 28999999.999999996
      {0.5, 50'000'000},  {1, 100'000'000}, {1234.12345678, 123'412'345'678},
      {0.000000015, 1},   {0.000000009, 0}, {10'000'000'000.0, 1'000'000'000'000'000'000ULL},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(coinsToTeph(c.coins), HasValue(c.teph)) << c.coins;
  }
}

// An amount must be refused before it is converted, because in C++ turning a NaN, an infinity or a
// too large double into an integer is undefined.
TEST(CoinsToTephTest, RefusesWhatIsNoAmount) {
  struct Case {
    double coins;
    std::string error;
  };
  // The bound is 2^64 teph divided by 100,000,000, the first amount that an unsigned 64-bit
  // integer cannot hold. NaN has a message of its own, as it compares false with any bound.
  const Case cases[] = {
      {-1, "--send-amount must not be negative"},
      {-0.00000001, "--send-amount must not be negative"},
      {std::nan(""), "--send-amount must be a number"},
      {std::numeric_limits<double>::infinity(),
       "--send-amount must be less than 184467440737.09551616"},
      {184467440737.09552, "--send-amount must be less than 184467440737.09551616"},
      {1e300, "--send-amount must be less than 184467440737.09551616"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(coinsToTeph(c.coins), ErrorText(c.error)) << c.coins;
  }
}

// Runs the same table through the send and create-unsigned-transaction checks, so the two commands
// cannot drift apart.
TEST(AmountRuleTest, ExactlyOneOfAmountAndSendAll) {
  struct Case {
    double amount;
    bool sendAll;
    std::string error;  // empty: passes
  };
  const std::string exactlyOne = "exactly one of --send-amount and --send-all must be given";
  // An amount of 0 counts as not given. -0.0 compares equal to 0 and is therefore refused as
  // missing, not as negative.
  const Case cases[] = {
      {0, false, exactlyOne},
      {1, true, exactlyOne},
      {0, true, ""},
      {0.5, false, ""},
      {-0.0, false, exactlyOne},
      {-1, false, "--send-amount must not be negative"},
      {-1, true, ""},  // the amount is not looked at with --send-all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.amount << " " << c.sendAll);
    sendConfig send;
    send.SendAmount = c.amount;
    send.IsSendAll = c.sendAll;
    createUnsignedTransactionConfig unsignedTx;
    unsignedTx.SendAmount = c.amount;
    unsignedTx.IsSendAll = c.sendAll;
    if (c.error.empty()) {
      EXPECT_THAT(validateSendConfig(send), IsOk());
      EXPECT_THAT(validateCreateUnsignedTransactionConf(unsignedTx), IsOk());
    } else {
      EXPECT_THAT(validateSendConfig(send), ErrorText(c.error));
      EXPECT_THAT(validateCreateUnsignedTransactionConf(unsignedTx), ErrorText(c.error));
    }
  }
}

// The underscore separates and does not end an entry, so n underscores make n + 1 transactions,
// some of which may be empty.
TEST(TransactionListTest, JoinedByUnderscores) {
  struct Case {
    std::string text;
    std::vector<bytes> transactions;
  };
  // Empty text is a list of one empty transaction, not an empty list, and the trailing underscore
  // in "0aff_10_" adds an empty third entry.
  const Case cases[] = {
      {"", {{}}},
      {"00", {{0x00}}},
      {"0aff_10", {{0x0a, 0xff}, {0x10}}},
      {"0aff_10_", {{0x0a, 0xff}, {0x10}, {}}},
      {"_", {{}, {}}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(decodeTransactionsFromHex(c.text), HasValue(c.transactions)) << c.text;
    // Checks the way back as well, which gives the identical text because the table uses lower
    // case.
    EXPECT_EQ(encodeTransactionsToHex(c.transactions), c.text);
  }
  // Either letter case is read; lower case is written.
  EXPECT_THAT(decodeTransactionsFromHex("0AfF"), HasValue(std::vector<bytes>{{0x0a, 0xff}}));
  EXPECT_THAT(decodeTransactionsFromHex("00_0g"),
              ErrorText(std::string("encoding/hex: invalid byte: U+0067 'g'")));
  // Each part is decoded by itself: "abc" has three digits and fails, although the part after it
  // is well formed.
  EXPECT_THAT(decodeTransactionsFromHex("abc_00"),
              ErrorText(std::string("encoding/hex: odd length hex string")));
}

TEST(TransactionOptionsTest, ExactlyOneSource) {
  EXPECT_THAT(readTransactions("", ""),
              ErrorText(std::string("Either --transaction or --transaction-file is required")));
  // The complaint is about the options and not about opening "file", so the pair is refused before
  // a file is read.
  EXPECT_THAT(readTransactions("00", "file"),
              ErrorText(std::string(
                  "Both --transaction and --transaction-file cannot be passed at the same time")));
  EXPECT_THAT(readTransactions("00_01", ""), HasValue(std::vector<bytes>{{0x00}, {0x01}}));
}

TEST(TransactionFileTest, ReadWholeAndTrimmed) {
  util::testutil::TempDir dir("qelwallet-txfile");
  const std::string path = (dir.Dir() / "tx.hex").string();
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is read. White space goes from both ends, including the carriage return.
  std::ofstream(path) << "\n  0a_0b \r\n\t";
  EXPECT_THAT(readTransactionFile(path), HasValue(std::string("0a_0b")));
  EXPECT_THAT(readTransactions("", path), HasValue(std::vector<bytes>{{0x0a}, {0x0b}}));

  const std::string blank = (dir.Dir() / "blank").string();
  std::ofstream(blank) << " \n";
  // A file of white space is not an error at this level; it gives the empty string.
  EXPECT_THAT(readTransactionFile(blank), HasValue(std::string()));

  const std::string missing = (dir.Dir() / "missing").string();
  // The message names the step that failed, here the open.
  EXPECT_THAT(readTransactionFile(missing),
              ErrorText("Could not read hex from " + missing + ": open " + missing +
                        ": No such file or directory"));
  // A directory can be opened for reading, so the failure comes from the read and the message says
  // so.
  EXPECT_THAT(readTransactionFile(dir.Path()),
              ErrorText("Could not read hex from " + dir.Path() + ": read " + dir.Path() +
                        ": Is a directory"));

  // A FIFO without a writer reads as empty instead of holding the command.
  const std::string fifo = (dir.Dir() / "fifo").string();
  // An ordinary read-only open of a FIFO waits until a writer appears, so a reader that opened it
  // that way would hang this test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THAT(readTransactionFile(fifo), HasValue(std::string()));
}

TEST(TransactionFileTest, RefusesFilesOverTheLimit) {
  util::testutil::TempDir dir("qelwallet-txfile");
  const std::string limit = (dir.Dir() / "limit.hex").string();
  const std::string over = (dir.Dir() / "over.hex").string();
  // Sparse files: the refusal must come without reading them.
  for (const auto& [path, size] : {std::pair{limit, kMaxTransactionFileBytes},
                                   std::pair{over, kMaxTransactionFileBytes + 1}}) {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Extends the new file to its size without writing data, so 200,000,000 bytes cost next to no
    // disk space.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  }
  // One byte over the limit is enough to be refused, while the file of exactly the limit gets as
  // far as the hexadecimal decoder.
  EXPECT_THAT(readTransactionFile(over),
              ErrorText("transaction file " + over + " is larger than 200000000 bytes"));
  // At the limit the file is read; its zero bytes are no hexadecimal.
  EXPECT_THAT(readTransactions("", limit), ErrorText(HasSubstr("encoding/hex: invalid byte")));
}

// A key whose address the sweep spends from, and UTXOs paying to it.
struct sweepFixture {
  const domain::dagconfig::Params& params = domain::dagconfig::SimnetParams();
  // A fixed key keeps the addresses and scripts the same in each run.
  bytes privateKey = bytes(32, 0x11);
  externalapi::ScriptPublicKey keyScript;
  std::shared_ptr<const util::Address> destination;

  // Derives the public key, its address and the script paying to it from the private key, in that
  // order, so that signatures made with privateKey can satisfy keyScript.
  sweepFixture() {
    const auto publicKey = libqelwallet::PublicKeyFromPrivateKey(privateKey).value();
    const auto address = util::NewAddressPublicKey(publicKey, params.Prefix).value();
    keyScript = txscript::PayToAddrScript(address.get()).value();
    // These bytes are used directly as a public key; the tests only pay to this address and never
    // spend from it.
    const auto other = util::NewAddressPublicKey(bytes(32, 0x22), params.Prefix).value();
    destination = other;
  }

  // Makes UTXOs that can be told apart: utxos(3, 50'000) holds 50,000, 50,001 and 50,002 with
  // output indexes 0, 1 and 2. Those at even positions are marked as coinbase.
  std::vector<libqelwallet::UTXO> utxos(std::size_t count, std::uint64_t amount) const {
    std::vector<libqelwallet::UTXO> out;
    for (std::size_t i = 0; i < count; ++i) {
      externalapi::HashArray id{};
      // The position goes into the first two bytes of the ID, low byte first, so IDs are distinct
      // for up to 65,536 UTXOs.
      id[0] = static_cast<std::uint8_t>(i);
      id[1] = static_cast<std::uint8_t>(i >> 8);
      out.push_back({{externalapi::DomainTransactionID(id), static_cast<std::uint32_t>(i % 3)},
                     domain::consensus::utils::utxo::NewUTXOEntry(amount + i, keyScript, i % 2 == 0,
                                                                  1000 + i),
                     ""});
    }
    return out;
  }
};

TEST(SweepSplitTest, OneUTXOOfOneCoin) {
  sweepFixture f;
  auto split = createSplitTransactionsWithSchnorrPrivteKey(f.params, f.utxos(1, 100'000'000),
                                                           *f.destination, kSweepFeePerInput);
  ASSERT_THAT(split, IsOk());
  // Stops here if the count is wrong, because front() needs an element.
  ASSERT_EQ(split->size(), 1u);
  const auto& tx = split->front();
  EXPECT_EQ(tx.Version, 0);
  EXPECT_EQ(tx.LockTime, 0u);
  EXPECT_EQ(tx.Gas, 0u);
  EXPECT_TRUE(tx.Payload.empty());
  ASSERT_EQ(tx.Inputs.size(), 1u);
  EXPECT_EQ(tx.Inputs[0].Sequence, 0u);
  EXPECT_EQ(tx.Inputs[0].SigOpCount, 1);
  EXPECT_TRUE(tx.Inputs[0].SignatureScript.empty());
  // The entry is the UTXO's amount and script, never a coinbase, and not
  // yet accepted.
  ASSERT_NE(tx.Inputs[0].UTXOEntry, nullptr);
  EXPECT_EQ(tx.Inputs[0].UTXOEntry->Amount(), 100'000'000u);
  EXPECT_EQ(tx.Inputs[0].UTXOEntry->ScriptPublicKey(), f.keyScript);
  // The source UTXO at position 0 is a coinbase with a DAA score of 1000, so this check and the
  // next one show that the split makes a new entry instead of passing on the one it was given.
  EXPECT_FALSE(tx.Inputs[0].UTXOEntry->IsCoinbase());
  EXPECT_EQ(tx.Inputs[0].UTXOEntry->BlockDAAScore(), std::numeric_limits<std::uint64_t>::max());
  ASSERT_EQ(tx.Outputs.size(), 1u);
  // One input costs a fee of 10,000, which leaves 99,990,000 of the 100,000,000.
  EXPECT_EQ(tx.Outputs[0].Value, 99'990'000u);
  EXPECT_EQ(tx.Outputs[0].ScriptPublicKey, txscript::PayToAddrScript(f.destination.get()).value());
}

// Walks through the split in order and checks three things: the UTXOs are taken one after another,
// each transaction stays under the mass limit, and none is cut sooner than needed.
TEST(SweepSplitTest, RunsOfConsecutiveUTXOsUnderTheMassLimit) {
  sweepFixture f;
  // Built from the same network parameters as the split, so both weigh a transaction alike.
  const util::txmass::Calculator calculator(
      f.params.MassPerTxByte, f.params.MassPerScriptPubKeyByte, f.params.MassPerSigOp);
  for (const std::size_t count : {1u, 2u, 50u, 88u, 89u, 90u, 200u, 1000u}) {
    SCOPED_TRACE(count);
    const auto utxos = f.utxos(count, 50'000);
    auto split = createSplitTransactionsWithSchnorrPrivteKey(f.params, utxos, *f.destination,
                                                             kSweepFeePerInput);
    ASSERT_THAT(split, IsOk());
    // Runs on across transactions and is not reset, so a UTXO skipped, repeated or moved makes the
    // outpoint comparison fail.
    std::size_t next = 0;
    for (std::size_t t = 0; t < split->size(); ++t) {
      const auto& tx = (*split)[t];
      ASSERT_FALSE(tx.Inputs.empty());
      std::uint64_t sum = 0;
      for (const auto& input : tx.Inputs) {
        ASSERT_LT(next, utxos.size());
        EXPECT_EQ(input.PreviousOutpoint, utxos[next].Outpoint);
        sum += utxos[next].UTXOEntry->Amount();
        ++next;
      }
      // The fee is taken once per input: a transaction spending the first two UTXOs pays out
      // 50,000 + 50,001 - 20,000 = 80,001.
      EXPECT_EQ(tx.Outputs[0].Value, sum - kSweepFeePerInput * tx.Inputs.size());
      EXPECT_LT(calculator.CalculateTransactionMass(tx) + kSweepMassMargin, kSweepMassLimit);
      // A transaction is only cut where the next UTXO would not fit.
      if (t + 1 < split->size()) {
        // Works on a copy, as the split is still being checked. With the first input of the
        // following transaction added, the mass plus margin must reach the limit.
        auto heavier = tx.Clone();
        heavier.Inputs.push_back((*split)[t + 1].Inputs.front());
        EXPECT_GE(calculator.CalculateTransactionMass(heavier) + kSweepMassMargin, kSweepMassLimit);
      }
    }
    // Catches UTXOs left over at the end, which the loop over the inputs cannot notice.
    EXPECT_EQ(next, utxos.size()) << "every UTXO is spent once";
  }
}

TEST(SweepSplitTest, Refusals) {
  sweepFixture f;
  // Inputs that do not cover their fees: the second transaction here.
  auto utxos = f.utxos(120, 50'000);
  // From position 60 on a UTXO holds 100, far less than the 10,000 its input costs. The first
  // transaction passes because its richer inputs cover the poor ones beside them; the second has
  // only poor ones. The error counts transactions from 1.
  for (std::size_t i = 60; i < utxos.size(); ++i) {
    utxos[i].UTXOEntry = domain::consensus::utils::utxo::NewUTXOEntry(100, f.keyScript, false, 1);
  }
  EXPECT_THAT(createSplitTransactionsWithSchnorrPrivteKey(f.params, utxos, *f.destination,
                                                          kSweepFeePerInput),
              ErrorText(std::string("transaction 2 of the sweep holds less than its fees")));
  // Exactly the fees is an output of 0.
  auto exact = createSplitTransactionsWithSchnorrPrivteKey(
      f.params, {f.utxos(1, kSweepFeePerInput)}, *f.destination, kSweepFeePerInput);
  ASSERT_THAT(exact, IsOk());
  // An output of 0 is accepted, so the refusal starts only below the fees.
  EXPECT_EQ(exact->front().Outputs[0].Value, 0u);

  // The spent script is not part of the transaction's mass: one input
  // fits whatever it spends.
  auto heavy = f.utxos(1, 1'000'000);
  externalapi::ScriptPublicKey big{externalapi::ScriptBytes(bytes(100'000, 0x51)), 0};
  // Replaces the entry by one whose script has 100,000 bytes, leaving the outpoint as it was.
  heavy[0].UTXOEntry = domain::consensus::utils::utxo::NewUTXOEntry(1'000'000, big, false, 1);
  EXPECT_THAT(createSplitTransactionsWithSchnorrPrivteKey(f.params, heavy, *f.destination,
                                                          kSweepFeePerInput),
              IsOk());

  // Amounts whose sum does not fit.
  auto huge = f.utxos(2, 0);
  // Two entries of 2^64 - 1 would wrap to 18446744073709551614 if added unchecked and would then
  // seem to cover the fees.
  for (auto& u : huge) {
    u.UTXOEntry = domain::consensus::utils::utxo::NewUTXOEntry(
        std::numeric_limits<std::uint64_t>::max(), f.keyScript, false, 1);
  }
  EXPECT_THAT(
      createSplitTransactionsWithSchnorrPrivteKey(f.params, huge, *f.destination,
                                                  kSweepFeePerInput),
      ErrorText(std::string("the UTXOs of the sweep hold more than 18446744073709551615 Teph")));
}

TEST(SweepSplitTest, OneInputOverTheMassLimit) {
  sweepFixture f;
  // Mass per signature operation so high that one input passes the limit.
  domain::dagconfig::Params params = f.params;
  // Changed in a copy, as the fixture refers to the network's parameters as const. With one
  // signature operation counted per input, a single input is already too heavy.
  params.MassPerSigOp = 100'000;
  // A transaction of one input cannot be cut further, so the split has to give up, even with three
  // UTXOs at hand.
  EXPECT_THAT(createSplitTransactionsWithSchnorrPrivteKey(params, f.utxos(3, 50'000),
                                                          *f.destination, kSweepFeePerInput),
              ErrorText(std::string(
                  "transaction with one input and one output violates transaction mass")));
}

// Takes the sweep from the split through signing and serialization, then executes the scripts
// against the script being spent.
TEST(SweepSignTest, EverySignatureVerifies) {
  sweepFixture f;
  const auto utxos = f.utxos(200, 70'000);
  auto split = createSplitTransactionsWithSchnorrPrivteKey(f.params, utxos, *f.destination,
                                                           kSweepFeePerInput);
  ASSERT_THAT(split, IsOk());
  // The sweep must need several transactions, or the loop below would not show that signing
  // handles those after the first.
  ASSERT_GT(split->size(), 1u);
  auto serialized = signWithSchnorrPrivateKey(f.params, f.privateKey, *split);
  ASSERT_THAT(serialized, IsOk());
  ASSERT_EQ(serialized->size(), split->size());
  // Counts inputs over the whole sweep, since the serialized transactions follow the order of the
  // UTXOs.
  std::size_t next = 0;
  for (const auto& bytesOfTx : *serialized) {
    auto tx = libqelwallet::serialization::DeserializeDomainTransaction(bytesOfTx);
    ASSERT_THAT(tx, IsOk());
    // Gives all inputs their entries before the first script is executed. The DAA score of 5
    // differs from the maximum set by the split, and the signatures must verify all the same.
    for (auto& input : tx->Inputs) {
      EXPECT_EQ(input.SigOpCount, 1);
      EXPECT_EQ(input.SignatureScript.size(), 66u);
      // The entries are not carried in the bytes; the node fills them in.
      input.UTXOEntry = domain::consensus::utils::utxo::NewUTXOEntry(
          utxos[next].UTXOEntry->Amount(), f.keyScript, false, 5);
      ++next;
    }
    // Shared by the inputs of one transaction and created anew for the next, so no value kept from
    // one transaction is used for another.
    domain::consensus::utils::consensushashing::SighashReusedValues reused;
    for (std::size_t i = 0; i < tx->Inputs.size(); ++i) {
      auto engine = txscript::NewEngine(f.keyScript, *tx, static_cast<int>(i),
                                        txscript::ScriptNoFlags, nullptr, nullptr, reused);
      ASSERT_THAT(engine, IsOk());
      EXPECT_THAT((*engine)->Execute(), IsOk()) << "input " << i;
    }
  }
  // Makes sure that no input was lost between the split and the serialized bytes.
  EXPECT_EQ(next, utxos.size());

  // A key of the wrong length is refused with both lengths named.
  EXPECT_THAT(signWithSchnorrPrivateKey(f.params, bytes(31, 1), *split),
              ErrorText(std::string("private key must be 32 bytes, got 31")));
  // This key has the right length, so it passes the length check and is refused as a key.
  EXPECT_THAT(signWithSchnorrPrivateKey(f.params, bytes(32, 0), *split),
              ErrorText(HasSubstr("invalid private key")));
}

}  // namespace
}  // namespace cmd::qelwallet
