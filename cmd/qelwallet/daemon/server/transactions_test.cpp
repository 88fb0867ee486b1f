// The daemon's transactions in this process, against a stand-in node that
// keeps a UTXO set and a mempool and checks each submitted transaction's
// scripts, spends and mass: selection, the reuse delay on a fake clock,
// splitting and merging, signing, broadcasting and the change index.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cmd/qelwallet/daemon/server/server.h"
#include "cmd/qelwallet/keys/crypto.h"
#include "cmd/qelwallet/keys/keys.h"
#include "cmd/qelwallet/libqelwallet/address.h"
#include "cmd/qelwallet/libqelwallet/serialization/serialization.h"
#include "cmd/qelwallet/libqelwallet/testwallet.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/subnetworks/subnetworks.h"
#include "domain/consensus/utils/txscript/standard.h"
#include "infrastructure/network/rpcclient/rpcclient.h"
#include "infrastructure/network/rpcclient/rpcstub/ledger.h"
#include "util/testutil/temp_dir.h"
#include "util/txmass/txmass.h"

namespace cmd::qelwallet::daemon::server {
namespace {

namespace ext = domain::consensus::model::externalapi;
namespace ser = libqelwallet::serialization;
using infrastructure::network::rpcclient::rpcstub::Ledger;
using infrastructure::network::rpcclient::rpcstub::StubServer;
using namespace std::chrono_literals;

constexpr std::uint64_t kCoin = 100'000'000;
constexpr char kPassword[] = "correct horse";

// The single-key wallet shared by all tests. The keys are fixed, so each harness derives the same
// addresses and expected scripts can be worked out without asking the daemon.
const libqelwallet::testwallet::cosigners& wallet() {
  static const auto w = libqelwallet::testwallet::FixedCosigners(1, false);
  return w;
}

// Encrypted once: the key derivation takes a while.
const keys::EncryptedMnemonic& encryptedMnemonic() {
  static const auto e = keys::EncryptMnemonic(wallet().mnemonics[0], kPassword).value();
  return e;
}

// Derives the address straight from the library by its path, apart from the daemon's own
// bookkeeping. Chain 0 is where the tests fund the wallet, chain 1 is where they expect new
// change.
std::shared_ptr<const util::Address> walletAddressAt(const domain::dagconfig::Params& params,
                                                     std::uint8_t chain, std::uint32_t index) {
  auto keys = wallet().extendedPublicKeys;
  return libqelwallet::Address(params, keys, 1,
                               "m/" + std::to_string(chain) + "/" + std::to_string(index), false)
      .value();
}

// An address of someone else.
std::shared_ptr<const util::Address> foreignAddress(const domain::dagconfig::Params& params) {
  // The last argument sets these keys apart from those of wallet(), so a payment here never counts
  // towards the wallet's balance.
  auto keys = libqelwallet::testwallet::FixedCosigners(1, false, 9).extendedPublicKeys;
  return libqelwallet::Address(params, keys, 1, "m/0/0", false).value();
}

ext::ScriptPublicKey scriptOf(const std::shared_ptr<const util::Address>& address) {
  return domain::consensus::utils::txscript::PayToAddrScript(address.get()).value();
}

// One wallet's daemon state over a stand-in node, with a clock the test
// moves.
class harness {
 public:
  // params_ and the daemon work with the caller's parameters, and params_ is a reference: a test
  // that adjusts its own copy must do so before it builds the harness and keep the copy alive as
  // long.
  explicit harness(const domain::dagconfig::Params& params = domain::dagconfig::SimnetParams())
      : params_(params), ledger(params) {
    // Coinbase maturity in the tests is counted from this score.
    ledger.SetVirtualDAAScore(1000);
    auto started = StubServer::Start(ledger.Handler());
    EXPECT_TRUE(started) << started.error().Message();
    stub_ = std::move(*started);
    auto client = infrastructure::network::rpcclient::RPCClient::NewRPCClient(stub_->Address());
    EXPECT_TRUE(client) << client.error().Message();
    keysPath = (dir_.Dir() / "keys.json").string();
    auto file = keys::File::New({encryptedMnemonic()}, wallet().extendedPublicKeys, 1, 0, false);
    EXPECT_TRUE(file.SetPath(params, keysPath, true));
    // Saved before the daemon starts, so internalIndexOnDisk finds a file even when a test expects
    // that nothing was recorded.
    EXPECT_TRUE(file.Save());
    // The daemon asks this function for the time and so sees each change a test makes to now. It
    // captures the harness by address, which is why a harness must stay where it was built.
    daemon = std::make_unique<server>(*client, params, std::move(file), [this] { return now; });
  }

  std::shared_ptr<const util::Address> address(std::uint8_t chain, std::uint32_t index) const {
    return walletAddressAt(params_, chain, index);
  }
  std::string text(std::uint8_t chain, std::uint32_t index) const {
    return address(chain, index)->String();
  }

  // `count` outputs of `amount` to the wallet's address (chain, index),
  // found by discovery.
  std::vector<ext::DomainOutpoint> fund(std::uint32_t index, std::uint64_t amount,
                                        std::uint32_t count = 1, bool coinbase = false) {
    // The seed changes with each call, so that repeated calls for the same address and amount give
    // separate outpoints.
    auto outpoints = ledger.Fund(scriptOf(address(0, index)), amount, count, seed_++, coinbase);
    // No sync loop runs in these tests, so discovery is started by hand. It covers indexes 0 to 9
    // only: an output funded at index 10 or above would stay unknown to the daemon.
    EXPECT_TRUE(daemon->collectAddressesWithLock(0, 10));
    return outpoints;
  }

  ser::PartiallySignedTransaction read(const Bytes& bytes) {
    return ser::DeserializePartiallySignedTransaction(bytes).value();
  }

  // Reads the file afresh each time, so it shows what was really saved and not what the daemon
  // holds in memory.
  std::uint32_t internalIndexOnDisk() {
    return keys::ReadKeysFile(params_, keysPath).value().LastUsedInternalIndex();
  }

  // Adds up what the ledger holds for indexes 0 to 9 of both chains. The daemon is not asked, so
  // its own records cannot hide a mistake.
  std::uint64_t walletBalance() {
    std::uint64_t sum = 0;
    for (std::uint8_t chain = 0; chain < 2; ++chain) {
      for (std::uint32_t i = 0; i < 10; ++i) sum += ledger.Balance(text(chain, i));
    }
    return sum;
  }

  const domain::dagconfig::Params& params_;
  Ledger ledger;
  // A fixed start that moves only when a test moves it, which makes the reuse delay exact to the
  // second.
  std::chrono::system_clock::time_point now{std::chrono::seconds(1'700'000'000)};
  util::testutil::TempDir dir_{"qel-wallet-tx"};
  std::string keysPath;
  std::unique_ptr<server> daemon;

 private:
  // Declared after ledger and daemon and therefore destroyed before them: the stub goes away while
  // the ledger behind its handler still exists.
  std::unique_ptr<StubServer> stub_;
  std::uint8_t seed_ = 1;
};

// Keeps the order of the inputs, so comparing the result with a list also checks the order of
// selection.
std::vector<ext::DomainOutpoint> inputsOf(const ser::PartiallySignedTransaction& tx) {
  std::vector<ext::DomainOutpoint> out;
  for (const auto& in : tx.Tx.Inputs) out.push_back(in.PreviousOutpoint);
  return out;
}

// Value and script of one output. The equality lets whole lists be compared, so a missing, extra
// or swapped output fails the test.
struct paid {
  std::uint64_t value;
  ext::ScriptPublicKey script;
  friend bool operator==(const paid&, const paid&) = default;
};
std::vector<paid> outputsOf(const ext::DomainTransaction& tx) {
  std::vector<paid> out;
  for (const auto& o : tx.Outputs) out.push_back({o.Value, o.ScriptPublicKey});
  return out;
}

// Each case gets a harness of its own, because a successful creation records a change index and
// would shift the change address expected by the next case.
TEST(TransactionCreationTest, SelectionTable) {
  struct selectionCase {
    std::string name;
    std::vector<std::uint64_t> utxos;  // at address 1, largest first
    std::uint64_t amount;
    bool sendAll;
    std::vector<std::string> from;      // "unknown" for an address never funded
    std::vector<std::size_t> selected;  // positions in `utxos`
    std::uint64_t sent;
    std::uint64_t change;  // 0: no change output
    std::string error;
  };
  // The fee is 10000 Teph per input. For 4 coins the output of 5 is enough and 1 coin less 10000
  // comes back. For 6 coins the 3 is added, and 8 - 6 coins less 20000 is the change. In the
  // failing cases the fee shows up in the message: 1 coin plus one fee is 1.000100. Two outputs of
  // 6000 and 4000 hold 10000 between them but would cost 20000.
  const std::vector<selectionCase> cases = {
      {"5, 3 and 1 for 4",
       {5 * kCoin, 3 * kCoin, kCoin},
       4 * kCoin,
       false,
       {},
       {0},
       4 * kCoin,
       kCoin - 10000,
       ""},
      {"two inputs for 6",
       {5 * kCoin, 3 * kCoin, kCoin},
       6 * kCoin,
       false,
       {},
       {0, 1},
       6 * kCoin,
       2 * kCoin - 20000,
       ""},
      {"exact total, no change",
       {3 * kCoin, kCoin},
       3 * kCoin - 10000,
       false,
       {},
       {0},
       3 * kCoin - 10000,
       0,
       ""},
      {"send-all over 2 and 1", {2 * kCoin, kCoin}, 0, true, {}, {0, 1}, 3 * kCoin - 20000, 0, ""},
      {"send-all over 1", {kCoin}, 12345, true, {}, {0}, kCoin - 10000, 0, ""},
      {"short by the fee",
       {kCoin},
       kCoin,
       false,
       {},
       {},
       0,
       0,
       "Insufficient funds for send: 1.000100 required, while only 1.000000 available"},
      {"short",
       {2 * kCoin, kCoin},
       5 * kCoin,
       false,
       {},
       {},
       0,
       0,
       "Insufficient funds for send: 5.000200 required, while only 3.000000 available"},
      {"send-all below the fees",
       {6000, 4000},
       0,
       true,
       {},
       {},
       0,
       0,
       "Insufficient funds for send: 0.000200 required, while only 0.000100 available"},
      {"send-all of exactly the fee",
       {10000},
       0,
       true,
       {},
       {},
       0,
       0,
       "Insufficient funds for send: 0.000100 required, while only 0.000100 available"},
      {"an amount beyond any total",
       {kCoin},
       UINT64_MAX,
       false,
       {},
       {},
       0,
       0,
       "...required, while only 1.000000 available"},
      {"unknown from",
       {kCoin},
       1000,
       false,
       {"unknown"},
       {},
       0,
       0,
       "Specified from address %s does not exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness h;
    std::vector<ext::DomainOutpoint> funded;
    // One call per amount, so that position i in funded is the outpoint of position i in utxos.
    for (const auto amount : c.utxos) funded.push_back(h.fund(1, amount).at(0));
    std::vector<std::string> from;
    std::string error = c.error;
    for (const auto& f : c.from) {
      // The text of an address is known only once the harness exists, so the case names a
      // placeholder. Index 7 of chain 0 is the wallet's own but was never funded, which is enough
      // to be refused.
      from.push_back(f == "unknown" ? h.text(0, 7) : f);
      if (f == "unknown") error = "Specified from address " + h.text(0, 7) + " does not exists";
    }
    const auto destination = foreignAddress(domain::dagconfig::SimnetParams());
    auto created = h.daemon->createUnsignedTransactionsWithLock(destination->String(), c.amount,
                                                                c.sendAll, from, false);
    if (!error.empty()) {
      ASSERT_FALSE(created);
      // Three dots in front mean that only the end is compared. The amount required is then close
      // to the top of the 64-bit range, and its printed digits are of no interest.
      if (error.starts_with("...")) {
        EXPECT_TRUE(created.error().Message().ends_with(error.substr(3)))
            << created.error().Message();
      } else {
        EXPECT_EQ(created.error().Message(), error);
      }
      EXPECT_EQ(h.internalIndexOnDisk(), 0u) << "a failed creation records no change address";
      continue;
    }
    ASSERT_TRUE(created) << created.error().Message();
    ASSERT_EQ(created->size(), 1u);
    const auto tx = h.read(created->at(0));
    std::vector<ext::DomainOutpoint> want;
    for (const auto i : c.selected) want.push_back(funded[i]);
    EXPECT_EQ(inputsOf(tx), want);
    std::vector<paid> outputs = {{c.sent, scriptOf(destination)}};
    // The last used internal index starts at 0 and new change takes the next one, hence index 1 of
    // chain 1.
    if (c.change != 0) outputs.push_back({c.change, scriptOf(h.address(1, 1))});
    EXPECT_EQ(outputsOf(tx.Tx), outputs);
    EXPECT_EQ(h.internalIndexOnDisk(), 1u) << "handed out: the change address is recorded";
  }
}

// Goes through the filters one at a time with the same two outputs: coinbase maturity, the source
// addresses and the destination's form. Raising the score at the end shows that only maturity kept
// the large output back.
TEST(TransactionCreationTest, WhatIsNotSelectable) {
  harness h;
  const auto dest = foreignAddress(h.params_)->String();
  // Mature at a virtual DAA score above 1000 + 100 only.
  h.fund(1, 5 * kCoin, 1, true);
  // The only spendable output at first, so the message below must name 1 coin as available
  // although the wallet holds 6.
  const auto other = h.fund(2, kCoin).at(0);
  auto created = h.daemon->createUnsignedTransactionsWithLock(dest, 2 * kCoin, false, {}, false);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Message(),
            "Insufficient funds for send: 2.000100 required, while only 1.000000 available");
  // From an address whose only output is immature: nothing at all.
  created = h.daemon->createUnsignedTransactionsWithLock(dest, 0, true, {h.text(0, 1)}, false);
  ASSERT_FALSE(created);
  // A send-all with nothing to select passes selectUTXOs without an error; this message comes from
  // the check for an empty selection in createUnsignedTransactions.
  EXPECT_EQ(created.error().Message(), "couldn't find funds to spend");
  // Restricted to the other address.
  created = h.daemon->createUnsignedTransactionsWithLock(dest, 1000, false, {h.text(0, 2)}, true);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(inputsOf(h.read(created->at(0))), std::vector<ext::DomainOutpoint>{other});
  // With the existing change address the change goes back to the source.
  EXPECT_EQ(h.read(created->at(0)).Tx.Outputs.at(1).ScriptPublicKey, scriptOf(h.address(0, 2)));
  // Reusing a known address for change leaves newChangeIndex unset, so nothing is written even
  // though the transaction was handed out.
  EXPECT_EQ(h.internalIndexOnDisk(), 0u);
  // A destination that is no address of the network.
  created =
      h.daemon->createUnsignedTransactionsWithLock("veltasim:nonsense", 1000, false, {}, false);
  EXPECT_FALSE(created);
  // One above 1000 + 100, the first score at which the coinbase output counts as mature.
  h.ledger.SetVirtualDAAScore(1101);
  created = h.daemon->createUnsignedTransactionsWithLock(dest, 2 * kCoin, false, {}, false);
  ASSERT_TRUE(created) << created.error().Message();
  // The 5 coins now come first and cover the 2 coins and the fee alone.
  EXPECT_EQ(h.read(created->at(0)).Tx.Inputs.size(), 1u);
}

// Sends once, makes the node forget the transaction and then creates new ones at the two sides of
// the delay. The selected input shows whether the record still holds the larger output back.
TEST(TransactionCreationTest, OutpointReuseDelayOnAFakeClock) {
  harness h;
  const auto dest = foreignAddress(h.params_)->String();
  const auto five = h.fund(1, 5 * kCoin).at(0);
  const auto one = h.fund(1, kCoin).at(0);
  auto sent = h.daemon->sendWithLock(dest, kCoin, false, {}, false, kPassword);
  ASSERT_TRUE(sent) << sent.error().Message();
  ASSERT_EQ(h.ledger.Accepted().size(), 1u);
  // Both outputs could pay the 1 coin only with a fee on top, so the 5 coins were taken, and
  // broadcasting recorded them.
  EXPECT_EQ(h.daemon->usedOutpoints().count(five), 1u);
  // The node loses the transaction: only the daemon's record keeps the
  // outpoint from being spent twice.
  h.ledger.ClearMempool();

  struct reuseCase {
    std::chrono::seconds after;
    ext::DomainOutpoint selected;
    bool recordKept;
  };
  // At 60 seconds the age equals the delay and the output is still held back, so the 1 coin is
  // selected. At 61 it is free again, and selecting it removes the record. The order matters,
  // since the second case erases what the first expects to find.
  const std::vector<reuseCase> cases = {{60s, one, true}, {61s, five, false}};
  // Both cases count from this moment. Adding to the moving clock instead would put the second one
  // at 121 seconds.
  const auto broadcastAt = h.now;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after.count());
    h.now = broadcastAt + c.after;
    // Half a coin can be paid by either output, so only the delay decides. Creating without
    // broadcasting records no use, which keeps the first case from affecting the second.
    auto created = h.daemon->createUnsignedTransactionsWithLock(dest, kCoin / 2, false, {}, false);
    ASSERT_TRUE(created) << created.error().Message();
    EXPECT_EQ(inputsOf(h.read(created->at(0))), std::vector<ext::DomainOutpoint>{c.selected});
    EXPECT_EQ(h.daemon->usedOutpoints().count(five), c.recordKept ? 1u : 0u);
  }
}

// The spends of an accepted chain of transactions: every input spends a
// funded output or output 0 of an earlier transaction of the chain, no
// outpoint twice; each pays 10000 per input; each weighs less than the
// limit; the last pays `amount` to `destination`; the others gather at one
// change script and the last spends all their outputs.
void checkSplitChain(const std::vector<ext::DomainTransaction>& chain,
                     const std::set<ext::DomainOutpoint>& funded,
                     const ext::ScriptPublicKey& destination, std::uint64_t amount,
                     const domain::dagconfig::Params& params) {
  ASSERT_GE(chain.size(), 2u);
  // Weighs the signed transactions with the parameters of the harness, so the estimate made from
  // placeholder signatures is held against the real ones.
  const util::txmass::Calculator mass(params.MassPerTxByte, params.MassPerScriptPubKeyByte,
                                      params.MassPerSigOp);
  std::set<ext::DomainOutpoint> spent;
  std::set<ext::DomainOutpoint> splitOutputs;
  for (std::size_t t = 0; t < chain.size(); ++t) {
    const auto& tx = chain[t];
    std::uint64_t in = 0;
    for (const auto& input : tx.Inputs) {
      // insert reports whether the outpoint was new, across the whole chain and not just within
      // one transaction.
      EXPECT_TRUE(spent.insert(input.PreviousOutpoint).second)
          << "spent twice: " << input.PreviousOutpoint.String();
      // splitOutputs is filled as the loop goes on, so a transaction that spends an output of a
      // later one fails here. The order of submission is checked along with the spends.
      EXPECT_TRUE(funded.contains(input.PreviousOutpoint) ||
                  splitOutputs.contains(input.PreviousOutpoint))
          << "transaction " << t << " spends " << input.PreviousOutpoint.String();
      in += input.UTXOEntry->Amount();
    }
    std::uint64_t out = 0;
    for (const auto& output : tx.Outputs) out += output.Value;
    EXPECT_EQ(in - out, 10000 * tx.Inputs.size()) << "transaction " << t;
    EXPECT_LT(mass.CalculateTransactionMass(tx), kMassLimit) << "transaction " << t;
    // All but the last are splits and must have the one gathering output; the last may also have
    // change.
    if (t + 1 < chain.size()) {
      ASSERT_EQ(tx.Outputs.size(), 1u) << "split " << t;
      EXPECT_EQ(tx.Outputs[0].ScriptPublicKey, chain[0].Outputs[0].ScriptPublicKey);
      splitOutputs.insert({domain::consensus::utils::consensushashing::TransactionID(tx), 0});
    }
  }
  // Asks the last transaction to spend each split output itself. That holds for a single round of
  // splitting; in a chain whose merge was split again, the first outputs would be spent by the
  // second round.
  std::set<ext::DomainOutpoint> merged;
  for (const auto& input : chain.back().Inputs) merged.insert(input.PreviousOutpoint);
  for (const auto& o : splitOutputs) EXPECT_TRUE(merged.contains(o)) << o.String();
  EXPECT_EQ(chain.back().Outputs.at(0).Value, amount);
  EXPECT_EQ(chain.back().Outputs.at(0).ScriptPublicKey, destination);
}

// Runs one payment that needs part of the outputs and one send-all through creation, signing and
// submission, then checks the chain, the balances after mining and the recorded index.
TEST(TransactionCreationTest, ThreeHundredSmallUTXOsSplitAndMerge) {
  struct splitCase {
    std::string name;
    std::uint64_t amount;
    bool sendAll;
  };
  const std::vector<splitCase> cases = {{"2 coins of 3", 2 * kCoin, false}, {"send-all", 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness h;
    const auto dest = foreignAddress(h.params_);
    std::set<ext::DomainOutpoint> funded;
    // Three addresses with 100 outputs of 1000000 Teph each, 3 coins in all, which makes the
    // splits gather from several keys.
    for (std::uint32_t a = 1; a <= 3; ++a) {
      for (const auto& o : h.fund(a, kCoin / 100, 100)) funded.insert(o);
    }
    auto sent = h.daemon->sendWithLock(dest->String(), c.amount, c.sendAll, {}, false, kPassword);
    ASSERT_TRUE(sent) << sent.error().Message();
    const auto chain = h.ledger.Accepted();
    ASSERT_EQ(chain.size(), sent->txIDs.size());
    ASSERT_GE(chain.size(), 4u) << "some splits and a merge";
    std::size_t inputs = 0;
    for (std::size_t t = 0; t < chain.size(); ++t) {
      EXPECT_EQ(sent->txIDs[t],
                domain::consensus::utils::consensushashing::TransactionID(chain[t]).String());
      inputs += chain[t].Inputs.size();
    }
    const std::size_t splits = chain.size() - 1;
    // The merge spends one output per split, and those are no funded ones. Taking them off leaves
    // the inputs that came from the wallet's funding, including any the merge added.
    const std::uint64_t selected = inputs - splits;
    // A send-all pays a fee for each of the 300 funded outputs and once more for each split output
    // the merge spends. With four splits that is 304 fees, 3040000 Teph, and 296960000 arrive.
    const std::uint64_t amount = c.sendAll ? 3 * kCoin - 10000 * (300 + splits) : c.amount;
    checkSplitChain(chain, funded, scriptOf(dest), amount, h.params_);
    if (c.sendAll) {
      EXPECT_EQ(selected, 300u);
    }
    // The balances below are read once the transactions have been mined.
    h.ledger.Mine();
    EXPECT_EQ(h.ledger.Balance(dest->String()), amount);
    // What the wallet keeps is the funding less the payment and one fee per input of the whole
    // chain, so no amount may get lost between the splits and the merge.
    EXPECT_EQ(h.walletBalance(), 3 * kCoin - amount - 10000 * inputs);
    // The whole chain uses one change address. A send-all records it too, because the splits
    // gather there even though the merge leaves no change.
    EXPECT_EQ(h.internalIndexOnDisk(), 1u);
  }
}

// The masses of transactions of single-key inputs at MassPerSigOp 0: the
// two outputs of a payment with change, the one of a split, and one signed
// input.
struct shapeMasses {
  std::uint64_t twoOutputs;
  std::uint64_t oneOutput;
  std::uint64_t input;
};
// Builds the shapes by hand and weighs them. The sig-op mass is left at 0 so that a test can
// choose it and add it to the size part.
shapeMasses masses(const domain::dagconfig::Params& params) {
  const util::txmass::Calculator calc(params.MassPerTxByte, params.MassPerScriptPubKeyByte, 0);
  ext::DomainTransaction tx;
  tx.SubnetworkID = domain::consensus::utils::subnetworks::SubnetworkIDNative;
  tx.Outputs.push_back(ext::DomainTransactionOutput{1, scriptOf(walletAddressAt(params, 1, 1))});
  const std::uint64_t one = calc.CalculateTransactionMass(tx);
  tx.Outputs.insert(tx.Outputs.begin(),
                    ext::DomainTransactionOutput{1, scriptOf(foreignAddress(params))});
  const std::uint64_t two = calc.CalculateTransactionMass(tx);
  ext::DomainTransactionInput in;
  // The length has to match the script of a really signed input: AnInputTooHeavyForAnySplit
  // compares the resulting mass to the last digit.
  in.SignatureScript.assign(66, 0);
  in.SigOpCount = 1;
  tx.Inputs.push_back(in);
  // The outputs are the same before and after, so the difference is the mass of the input alone.
  return {two, one, calc.CalculateTransactionMass(tx) - two};
}

TEST(TransactionCreationTest, ASingleSplitIsFollowedByItsMerge) {
  // Mass per sig-op chosen so that two inputs make the payment too heavy
  // while both fit into one split transaction.
  domain::dagconfig::Params params = domain::dagconfig::SimnetParams();
  const auto m = masses(params);
  // Half of what the two outputs leave, rounded up, so that two inputs reach the limit or pass it.
  // If the outputs weigh 699, 99301 is left and each input gets 49651; together that is 100001.
  // With an even remainder the mass equals the limit, which is split as well.
  const std::uint64_t perInput = (kMassLimit - m.twoOutputs + 1) / 2;
  // The test makes sense only while both inputs fit next to a single output; if the masses change,
  // this fails first and says why.
  ASSERT_LE(2 * perInput, kMassLimit - m.oneOutput);
  // The rest of the chosen mass is put on the signature operation, of which a single-key input has
  // one.
  params.MassPerSigOp = perInput - m.input;
  harness h(params);
  const auto dest = foreignAddress(params);
  std::set<ext::DomainOutpoint> funded;
  for (const auto& o : h.fund(1, kCoin, 2)) funded.insert(o);
  // One coin cannot pay 1.5, so both outputs are selected. The split passes on 2 coins less 20000,
  // enough for the payment and the merge's fee without a further input.
  auto sent =
      h.daemon->sendWithLock(dest->String(), kCoin + kCoin / 2, false, {}, false, kPassword);
  ASSERT_TRUE(sent) << sent.error().Message();
  const auto chain = h.ledger.Accepted();
  // One split and its merge: returning the split alone would leave the money at the change address
  // and the destination unpaid.
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0].Inputs.size(), 2u);
  EXPECT_EQ(chain[1].Inputs.size(), 1u);
  checkSplitChain(chain, funded, scriptOf(dest), kCoin + kCoin / 2, params);
  h.ledger.Mine();
  EXPECT_EQ(h.ledger.Balance(dest->String()), kCoin + kCoin / 2);
}

TEST(TransactionCreationTest, AnInputTooHeavyForAnySplit) {
  domain::dagconfig::Params params = domain::dagconfig::SimnetParams();
  // One signature operation weighs as much as the limit, so with its bytes any single input is
  // above it.
  params.MassPerSigOp = kMassLimit;
  // Half a coin needs one input only, so the average that the daemon reports is exactly the mass
  // of this one.
  const std::uint64_t perInput = masses(params).input + kMassLimit;
  harness h(params);
  h.fund(1, kCoin, 3);
  auto created = h.daemon->createUnsignedTransactionsWithLock(foreignAddress(params)->String(),
                                                              kCoin / 2, false, {}, false);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Message(),
            "an input of mass " + std::to_string(perInput) +
                " does not fit into a split transaction of mass limit 100000");
  EXPECT_EQ(h.internalIndexOnDisk(), 0u);
}

// Sets three traps for the search for further inputs: outputs the splits already spend, one that
// was sent moments ago and one outside the source address. The last two are larger than the small
// ones, so a search largest first would meet them before any permitted output.
TEST(TransactionCreationTest, MergeTakesNoSplitRecentOrForeignOutpoint) {
  harness h;
  const auto dest = foreignAddress(h.params_);
  std::set<ext::DomainOutpoint> small;
  for (const auto& o : h.fund(1, kCoin / 100, 160)) small.insert(o);
  const auto recent = h.fund(1, 2 * kCoin).at(0);
  const auto outside = h.fund(2, 50 * kCoin).at(0);
  // The 2 coins go out and the node forgets them.
  ASSERT_TRUE(
      h.daemon->sendWithLock(dest->String(), kCoin, false, {h.text(0, 1)}, true, kPassword));
  // Makes sure that the larger output went out and not small ones; otherwise the steps below would
  // prove nothing about the reuse delay.
  ASSERT_EQ(h.ledger.Accepted().at(0).Inputs.at(0).PreviousOutpoint, recent);
  h.ledger.ClearMempool();
  // Well inside the delay of 60 seconds, so the 2 coins must still be held back.
  h.now += 10s;

  // 150 small outputs exactly pay the amount and their fees: the merge needs
  // one more of them, not the recent output, not the one outside the
  // source, not one the splits spend.
  const std::uint64_t amount = 150 * (kCoin / 100 - 10000);
  auto sent =
      h.daemon->sendWithLock(dest->String(), amount, false, {h.text(0, 1)}, false, kPassword);
  ASSERT_TRUE(sent) << sent.error().Message();
  const auto all = h.ledger.Accepted();
  // The first accepted transaction is the preparing one of 1 coin and does not belong to the
  // chain.
  const std::vector<ext::DomainTransaction> chain(all.begin() + 1, all.end());
  // Only the small outputs are given as funded, so spending anything else from the wallet fails
  // inside the check as well.
  checkSplitChain(chain, small, scriptOf(dest), amount, h.params_);
  std::size_t fromWallet = 0;
  for (const auto& tx : chain) {
    for (const auto& in : tx.Inputs) {
      EXPECT_NE(in.PreviousOutpoint, recent);
      EXPECT_NE(in.PreviousOutpoint, outside);
      fromWallet += small.contains(in.PreviousOutpoint) ? 1u : 0u;
    }
  }
  // The 150 selected at first and the one the merge took to pay its fees.
  EXPECT_EQ(fromWallet, 151u);

  // With no small output left beyond the splits' the merge has nothing to
  // take: nothing is submitted.
  harness bare;
  // Exactly as many as the selection takes, so the merge finds nothing left at the source address.
  // The 50 coins at address 2 would be enough but are not allowed.
  bare.fund(1, kCoin / 100, 150);
  bare.fund(2, 50 * kCoin);
  auto refused =
      bare.daemon->sendWithLock(dest->String(), amount, false, {bare.text(0, 1)}, false, kPassword);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Insufficient funds for merge transaction");
  // The merge is built before anything is signed or sent, so its failure leaves no splits behind
  // at the node.
  EXPECT_EQ(bare.ledger.SubmitAttempts(), 0);
  EXPECT_EQ(bare.internalIndexOnDisk(), 0u);
}

// Follows the next free change index through two failed sends, a successful one and a creation
// without sending. A failure must leave the index free; using or handing out an address must take
// it.
TEST(TransactionCreationTest, ChangeIndexRecordedOnceHandedOutOrSubmitted) {
  harness h;
  const auto dest = foreignAddress(h.params_)->String();
  // Two outputs, so that the creation at the end still has 3 coins to use after the successful
  // send has spent the 5.
  h.fund(1, 5 * kCoin);
  h.fund(1, 3 * kCoin);

  // A wrong password: nothing submitted, the index neither in memory nor
  // on disk.
  auto sent = h.daemon->sendWithLock(dest, kCoin, false, {}, false, "wrong");
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().Message().find(keys::kAuthenticationFailed), std::string::npos)
      << sent.error().Message();
  // The password fails while signing, before the first submission.
  EXPECT_EQ(h.ledger.SubmitAttempts(), 0);
  EXPECT_EQ(h.internalIndexOnDisk(), 0u);

  // The node refuses: nothing taken, nothing recorded.
  h.ledger.RefuseSubmission(1, "not today");
  sent = h.daemon->sendWithLock(dest, kCoin, false, {}, false, kPassword);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(), "error submitting transaction: not today: rpc error");
  EXPECT_EQ(h.internalIndexOnDisk(), 0u);
  // An outpoint of a refused transaction must stay selectable, otherwise the retry below would be
  // pushed to the other output.
  EXPECT_TRUE(h.daemon->usedOutpoints().empty());

  // Both earlier attempts left index 1 free: this one takes it.
  sent = h.daemon->sendWithLock(dest, kCoin, false, {}, false, kPassword);
  ASSERT_TRUE(sent) << sent.error().Message();
  // Output 0 is the payment and output 1 the change.
  EXPECT_EQ(h.ledger.Accepted().at(0).Outputs.at(1).ScriptPublicKey, scriptOf(h.address(1, 1)));
  EXPECT_EQ(h.internalIndexOnDisk(), 1u);

  // Handed out unsigned: recorded at once.
  auto created = h.daemon->createUnsignedTransactionsWithLock(dest, kCoin, false, {}, false);
  ASSERT_TRUE(created) << created.error().Message();
  // Index 1 was recorded by the send before, so this creation moves on to index 2.
  EXPECT_EQ(h.read(created->at(0)).Tx.Outputs.at(1).ScriptPublicKey, scriptOf(h.address(1, 2)));
  EXPECT_EQ(h.internalIndexOnDisk(), 2u);
}

// Three independent transactions are broadcast together and the node refuses the middle one. The
// first must count as sent, the third must not be tried, and both of the others must still be
// usable afterwards.
TEST(TransactionBroadcastTest, SecondOfThreeRefused) {
  harness h;
  const auto dest = foreignAddress(h.params_)->String();
  std::vector<Bytes> unsignedTxs;
  // Each transaction draws on an address of its own. Creating one does not reserve its input, so
  // with a common source all three could have selected the same output.
  for (std::uint32_t a = 1; a <= 3; ++a) {
    h.fund(a, kCoin);
    auto created =
        h.daemon->createUnsignedTransactionsWithLock(dest, kCoin / 2, false, {h.text(0, a)}, true);
    ASSERT_TRUE(created) << created.error().Message();
    unsignedTxs.push_back(created->at(0));
  }
  auto signedTxs = h.daemon->signWithLock(unsignedTxs, kPassword);
  ASSERT_TRUE(signedTxs) << signedTxs.error().Message();

  h.ledger.RefuseSubmission(2, "transaction refused");
  auto ids = h.daemon->broadcastWithLock(*signedTxs, false);
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().Message(), "error submitting transaction: transaction refused: rpc error");
  // The broadcast ends at the refusal: two attempts, not three.
  EXPECT_EQ(h.ledger.SubmitAttempts(), 2);
  ASSERT_EQ(h.ledger.Accepted().size(), 1u);
  const auto first = h.read(signedTxs->at(0)).Tx.Inputs.at(0).PreviousOutpoint;
  EXPECT_EQ(h.ledger.Accepted()[0].Inputs.at(0).PreviousOutpoint, first);
  const auto used = h.daemon->usedOutpoints();
  // Only the outpoint of the accepted transaction is recorded, with the time of the test clock;
  // those of the refused and the untried one stay free.
  ASSERT_EQ(used.size(), 1u);
  EXPECT_EQ(used.begin()->first, first);
  EXPECT_EQ(used.begin()->second, h.now);

  // The other two go through on a second try.
  ids = h.daemon->broadcastWithLock({signedTxs->at(1), signedTxs->at(2)}, false);
  ASSERT_TRUE(ids) << ids.error().Message();
  EXPECT_EQ(ids->size(), 2u);
  // One from the first broadcast and two from the second.
  EXPECT_EQ(h.ledger.Accepted().size(), 3u);
}

// Checks that a broadcast reads the whole batch before it submits the first transaction, for both
// forms of input, and that signing reports a wrong password or bytes it cannot parse.
TEST(TransactionBroadcastTest, NothingGoesOutUnlessAllAreReadable) {
  harness h;
  const auto dest = foreignAddress(h.params_)->String();
  h.fund(1, kCoin);
  auto created = h.daemon->createUnsignedTransactionsWithLock(dest, kCoin / 2, false, {}, false);
  ASSERT_TRUE(created) << created.error().Message();
  auto signedTxs = h.daemon->signWithLock(*created, kPassword);
  ASSERT_TRUE(signedTxs) << signedTxs.error().Message();
  // The same transaction in its final form, without the partial signature data, for the cases that
  // broadcast domain transactions.
  const auto domainTx = libqelwallet::ExtractTransaction(signedTxs->at(0), false).value();
  const auto domainBytes = ser::SerializeDomainTransaction(domainTx).value();
  struct broadcastCase {
    std::string name;
    std::vector<Bytes> transactions;
    bool isDomain;
    std::string error;
  };
  // The first entry of each case is good and the second is not. Code that submitted while it was
  // still reading would send the first and show up as an attempt.
  const std::vector<broadcastCase> cases = {
      {"unsigned second", {signedTxs->at(0), created->at(0)}, false, "missing signature"},
      {"garbage second",
       {signedTxs->at(0), Bytes{0xff, 0x01, 0x02}},
       false,
       "failed to parse partially signed transaction"},
      {"garbage domain", {domainBytes, Bytes{0x0a}}, true, "failed to parse transaction"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ids = h.daemon->broadcastWithLock(c.transactions, c.isDomain);
    ASSERT_FALSE(ids);
    EXPECT_NE(ids.error().Message().find(c.error), std::string::npos) << ids.error().Message();
    // No case may submit anything, so the count stays at 0 through the whole loop and the outpoint
    // remains unspent for the broadcast below.
    EXPECT_EQ(h.ledger.SubmitAttempts(), 0);
  }
  // A domain transaction goes out as it is.
  auto ids = h.daemon->broadcastWithLock({domainBytes}, true);
  ASSERT_TRUE(ids) << ids.error().Message();
  EXPECT_EQ(ids->at(0),
            domain::consensus::utils::consensushashing::TransactionID(domainTx).String());
  // Signing with the wrong password, or foreign bytes.
  auto bad = h.daemon->signWithLock(*created, "wrong");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find(keys::kAuthenticationFailed), std::string::npos);
  bad = h.daemon->signWithLock({Bytes{1, 2, 3}}, kPassword);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("failed to parse partially signed transaction"),
            std::string::npos);
}

}  // namespace
}  // namespace cmd::qelwallet::daemon::server
