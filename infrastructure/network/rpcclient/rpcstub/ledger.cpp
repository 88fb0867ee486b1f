/*
 * Plays the chain side of a node in memory: a submitted transaction is checked against the unspent
 * outputs, waits in a mempool, and becomes new unspent outputs when the test mines. The handler
 * reads or changes this state for the requests it knows and leaves the rest to NodeLike. One mutex
 * guards the mutable state, since handlers run on server threads while a test calls the public
 * methods. Public methods that touch the state lock it themselves, whereas accept and findOutput
 * expect the caller to hold the lock.
 */
#include "infrastructure/network/rpcclient/rpcstub/ledger.h"

#include <set>
#include <utility>

#include "app/appmessage/rpc_domain_converters.h"
#include "app/appmessage/rpc_messages.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/consensushashing/sighash.h"
#include "domain/consensus/utils/txscript/engine.h"
#include "domain/consensus/utils/txscript/standard.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/protowire.h"
#include "messages.pb.h"
#include "util/hex/hex.h"
#include "util/txmass/txmass.h"
#include "version/version.h"

namespace infrastructure::network::rpcclient::rpcstub {

namespace appmessage = app::appmessage;
namespace protowire = netadapter::server::grpcserver::protowire;
namespace ch = domain::consensus::utils::consensushashing;
namespace txscript = domain::consensus::utils::txscript;
using Envelope = ::protowire::OxapadMessage;

// Only a reference is kept, so the params must outlive the ledger.
Ledger::Ledger(const domain::dagconfig::Params& params) : params_(params) {}

// An entry already stored at the outpoint is replaced. The entry must not be null, because Balance
// and the handler dereference what they find in the set.
void Ledger::AddUTXO(const externalapi::DomainOutpoint& outpoint, externalapi::UTXOEntryPtr entry) {
  std::lock_guard l(mu_);
  utxos_[outpoint] = std::move(entry);
}

// Seed 7 with count 2 gives an ID of f0 followed by 07 bytes, with outpoints at indexes 0 and 1.
// Calling again with the same seed yields the same outpoints and overwrites those entries, so
// separate fundings need different seeds.
std::vector<externalapi::DomainOutpoint> Ledger::Fund(const externalapi::ScriptPublicKey& script,
                                                      std::uint64_t amount, std::uint32_t count,
                                                      std::uint8_t seed, bool coinbase) {
  externalapi::HashArray id{};
  id.fill(seed);
  id[0] = 0xf0;  // apart from the IDs of real transactions of the tests
  std::vector<externalapi::DomainOutpoint> outpoints;
  std::lock_guard l(mu_);
  for (std::uint32_t i = 0; i < count; ++i) {
    externalapi::DomainOutpoint outpoint{externalapi::DomainTransactionID(id), i};
    // The entry is stamped with the score of this moment. For a coinbase output that starts its
    // maturity, so set the score before funding.
    utxos_[outpoint] =
        domain::consensus::utils::utxo::NewUTXOEntry(amount, script, coinbase, daaScore_);
    outpoints.push_back(outpoint);
  }
  return outpoints;
}

// Entries already stored keep their own score, so raising this one is how a test lets coinbase
// outputs mature without mining.
void Ledger::SetVirtualDAAScore(std::uint64_t score) {
  std::lock_guard l(mu_);
  daaScore_ = score;
}

std::uint64_t Ledger::VirtualDAAScore() {
  std::lock_guard l(mu_);
  return daaScore_;
}

// The key is an absolute attempt number: after 3 attempts, nth 1 is stored under 4, which the
// handler reaches because it increments the counter before the lookup. An nth below 1 names an
// attempt already past and has no effect.
void Ledger::RefuseSubmission(int nth, std::string text) {
  std::lock_guard l(mu_);
  refusals_[attempts_ + nth] = std::move(text);
}

int Ledger::SubmitAttempts() {
  std::lock_guard l(mu_);
  return attempts_;
}

std::vector<externalapi::DomainTransaction> Ledger::Accepted() {
  std::lock_guard l(mu_);
  return accepted_;
}

std::vector<externalapi::DomainTransaction> Ledger::Mempool() {
  std::lock_guard l(mu_);
  std::vector<externalapi::DomainTransaction> txs;
  for (const auto& m : mempool_) txs.push_back(m.tx);
  return txs;
}

// Transactions are applied in mempool order, which matters for chains: a parent's outputs are
// added first, so that a child later in the list can erase the one it spends. In the reverse order
// the spent output would stay in the set.
void Ledger::Mine() {
  std::lock_guard l(mu_);
  for (const auto& m : mempool_) {
    for (const auto& input : m.tx.Inputs) utxos_.erase(input.PreviousOutpoint);
    const auto id = ch::TransactionID(m.tx);
    for (std::uint32_t i = 0; i < m.tx.Outputs.size(); ++i) {
      utxos_[{id, i}] = domain::consensus::utils::utxo::NewUTXOEntry(
          m.tx.Outputs[i].Value, m.tx.Outputs[i].ScriptPublicKey, false, daaScore_);
    }
  }
  mempool_.clear();
  // The score grows after the outputs are stamped: mining at score 10 gives them 10 and leaves the
  // ledger at 11.
  ++daaScore_;
}

// Acceptance removes nothing from the UTXO set, so dropping the mempool makes the outputs it was
// spending available again. The accepted list keeps its entries, and a resubmitted transaction is
// listed there a second time.
void Ledger::ClearMempool() {
  std::lock_guard l(mu_);
  mempool_.clear();
}

// Mempool transactions do not count until mined: an output one of them spends is still included,
// and its change is not.
std::uint64_t Ledger::Balance(const std::string& address) {
  std::lock_guard l(mu_);
  std::uint64_t sum = 0;
  for (const auto& [outpoint, entry] : utxos_) {
    if (addressOf(entry->ScriptPublicKey()) == address) sum += entry->Amount();
  }
  return sum;
}

// Gives an empty string for a script from which no address can be extracted. It reads only the
// params, so it needs no lock.
std::string Ledger::addressOf(const externalapi::ScriptPublicKey& script) const {
  auto extracted = txscript::ExtractScriptPubKeyAddress(script, params_);
  if (!extracted || !extracted->Address) return "";
  return extracted->Address->String();
}

// Looks in the UTXO set first, then among the outputs of mempool transactions, which lets a
// transaction spend one that is not mined yet. A null result means that neither holds the
// outpoint, including an index past the end of a known mempool transaction's outputs.
externalapi::UTXOEntryPtr Ledger::findOutput(const externalapi::DomainOutpoint& outpoint,
                                             bool& inMempool) {
  inMempool = false;
  if (const auto found = utxos_.find(outpoint); found != utxos_.end()) return found->second;
  for (const auto& m : mempool_) {
    if (ch::TransactionID(m.tx) != outpoint.TransactionID) continue;
    if (outpoint.Index >= m.tx.Outputs.size()) return nullptr;
    inMempool = true;
    const auto& out = m.tx.Outputs[outpoint.Index];
    // No block holds this output yet, so the largest score stands in for a block's score. The
    // entry is not a coinbase one, so the maturity check in accept does not look at that score.
    return domain::consensus::utils::utxo::NewUTXOEntry(out.Value, out.ScriptPublicKey, false,
                                                        UINT64_MAX);
  }
  return nullptr;
}

// Returns the reason for refusal, or nullopt once the transaction is in the mempool. The checks
// build on each other: the input loop fills in the UTXO entries that the script check reads, and
// the totals must be compared before the fee is taken. A refused transaction leaves the ledger
// unchanged, though its own inputs may have been filled in.
std::optional<std::string> Ledger::accept(externalapi::DomainTransaction& tx) {
  const auto id = ch::TransactionID(tx);
  for (const auto& m : mempool_) {
    if (ch::TransactionID(m.tx) == id) {
      return "transaction " + id.String() + " is already in the mempool";
    }
  }
  if (tx.Inputs.empty()) return "transaction " + id.String() + " has no inputs";
  std::set<externalapi::DomainOutpoint> spentHere;
  std::uint64_t in = 0;
  for (auto& input : tx.Inputs) {
    const auto& outpoint = input.PreviousOutpoint;
    if (!spentHere.insert(outpoint).second) {
      return "transaction " + id.String() + " spends " + outpoint.String() + " twice";
    }
    // The UTXO set still holds outputs that mempool transactions spend, so a double spend shows up
    // only by comparing with their inputs.
    for (const auto& m : mempool_) {
      for (const auto& other : m.tx.Inputs) {
        if (other.PreviousOutpoint == outpoint) {
          return "output " + outpoint.String() + " already spent by transaction " +
                 ch::TransactionID(m.tx).String() + " in the memory pool";
        }
      }
    }
    bool inMempool = false;
    auto entry = findOutput(outpoint, inMempool);
    if (!entry) {
      return "transaction " + id.String() + " is an orphan: missing outpoint " + outpoint.String();
    }
    // With a maturity of 100, a coinbase output of score 50 is refused at score 150 and accepted
    // from 151. The first comparison keeps the unsigned subtraction from wrapping while the
    // ledger's score is below the maturity.
    if (entry->IsCoinbase() &&
        !(daaScore_ > params_.BlockCoinbaseMaturity &&
          daaScore_ - params_.BlockCoinbaseMaturity > entry->BlockDAAScore())) {
      return "transaction " + id.String() + " spends an immature coinbase output";
    }
    // The room left is compared before adding, since the sum itself would wrap and look small.
    if (in > UINT64_MAX - entry->Amount()) return "the inputs' total overflows";
    in += entry->Amount();
    // The handler later reads this entry from the mempool copy to tell whose address an input
    // spends from.
    input.UTXOEntry = std::move(entry);
  }
  std::uint64_t out = 0;
  for (const auto& output : tx.Outputs) {
    if (out > UINT64_MAX - output.Value) return "the outputs' total overflows";
    out += output.Value;
  }
  if (out > in) {
    return "transaction " + id.String() + " pays " + std::to_string(out) + " out of " +
           std::to_string(in);
  }
  const util::txmass::Calculator calculator(params_.MassPerTxByte, params_.MassPerScriptPubKeyByte,
                                            params_.MassPerSigOp);
  const std::uint64_t mass = calculator.CalculateTransactionMass(tx);
  if (mass > kMaximumStandardMass) {
    return "transaction " + id.String() + " has mass " + std::to_string(mass) +
           ", larger than the maximum allowed " + std::to_string(kMaximumStandardMass);
  }
  // Shared by the inputs of this one transaction, so signature hash parts can be reused between
  // them; another transaction needs a fresh one.
  ch::SighashReusedValues reused;
  for (std::size_t i = 0; i < tx.Inputs.size(); ++i) {
    auto engine =
        txscript::NewEngine(tx.Inputs[i].UTXOEntry->ScriptPublicKey(), tx, static_cast<int>(i),
                            txscript::ScriptNoFlags, nullptr, nullptr, reused);
    if (!engine) return "input " + std::to_string(i) + ": " + engine.error().Message();
    if (auto run = (*engine)->Execute(); !run) {
      return "input " + std::to_string(i) + ": " + run.error().Message();
    }
  }
  // The difference is the fee and cannot wrap, because outputs above the inputs' total were
  // refused: inputs of 1000 and outputs of 990 leave 10.
  mempool_.push_back({tx, in - out});
  accepted_.push_back(tx);
  return std::nullopt;
}

// The returned function captures the ledger by pointer and its own copy of the NodeLike handler.
// An answer left null after the branches means the request is not one the ledger knows.
Handler Ledger::Handler() {
  auto base = NodeLike(version::Version());
  return [this, base](const Envelope& request, Replier& reply) {
    appmessage::MessagePtr answer;
    {
      // Held while the answer is built and released before it is sent, so a slow client does not
      // block other streams or the test. The mutex is not recursive, which is why the branches
      // must not call Balance or other locking methods.
      std::lock_guard l(mu_);
      if (request.has_getblockdaginforequest()) {
        auto r = appmessage::NewGetBlockDAGInfoResponseMessage();
        r->NetworkName = params_.Name;
        r->VirtualDAAScore = daaScore_;
        answer = r;
      } else if (request.has_getbalancesbyaddressesrequest()) {
        std::vector<appmessage::BalancesByAddressesEntry> entries;
        // Each address asked for gets an entry, with a sum of 0 when nothing pays it.
        for (const auto& address : request.getbalancesbyaddressesrequest().addresses()) {
          std::uint64_t sum = 0;
          for (const auto& [outpoint, entry] : utxos_) {
            if (addressOf(entry->ScriptPublicKey()) == address) sum += entry->Amount();
          }
          entries.push_back({address, sum});
        }
        answer = appmessage::NewGetBalancesByAddressesResponse(std::move(entries));
      } else if (request.has_getutxosbyaddressesrequest()) {
        const auto& asked = request.getutxosbyaddressesrequest().addresses();
        // A set, so an address asked for twice does not list its outputs twice.
        const std::set<std::string> wanted(asked.begin(), asked.end());
        std::vector<appmessage::UTXOsByAddressesEntry> entries;
        for (const auto& [outpoint, entry] : utxos_) {
          const std::string address = addressOf(entry->ScriptPublicKey());
          if (!wanted.contains(address)) continue;
          appmessage::RPCUTXOEntry rpcEntry;
          rpcEntry.Amount = entry->Amount();
          rpcEntry.ScriptPublicKey = {entry->ScriptPublicKey().Version,
                                      util::hex::Encode(entry->ScriptPublicKey().Script)};
          rpcEntry.BlockDAAScore = entry->BlockDAAScore();
          rpcEntry.IsCoinbase = entry->IsCoinbase();
          entries.push_back(
              {address, {outpoint.TransactionID.String(), outpoint.Index}, std::move(rpcEntry)});
        }
        answer = appmessage::NewGetUTXOsByAddressesResponseMessage(std::move(entries));
      } else if (request.has_getmempoolentriesbyaddressesrequest()) {
        std::vector<appmessage::MempoolEntryByAddress> entries;
        for (const auto& address : request.getmempoolentriesbyaddressesrequest().addresses()) {
          appmessage::MempoolEntryByAddress byAddress{address, {}, {}};
          for (const auto& m : mempool_) {
            const appmessage::MempoolEntry entry{
                m.fee, appmessage::DomainTransactionToRPCTransaction(m.tx), false};
            // Sending and receiving are judged apart: a transaction that returns change to its
            // sender appears in both lists for that address.
            bool sends = false;
            for (const auto& input : m.tx.Inputs) {
              sends = sends || addressOf(input.UTXOEntry->ScriptPublicKey()) == address;
            }
            bool receives = false;
            for (const auto& output : m.tx.Outputs) {
              receives = receives || addressOf(output.ScriptPublicKey) == address;
            }
            if (sends) byAddress.Sending.push_back(entry);
            if (receives) byAddress.Receiving.push_back(entry);
          }
          if (!byAddress.Sending.empty() || !byAddress.Receiving.empty()) {
            entries.push_back(std::move(byAddress));
          }
        }
        answer = appmessage::NewGetMempoolEntriesByAddressesResponseMessage(std::move(entries));
      } else if (request.has_submittransactionrequest()) {
        ++attempts_;
        // The conversion takes a pointer to a mutable envelope, and the request is const.
        Envelope copy = request;
        auto message = protowire::ToAppMessage(&copy);
        auto submitted =
            message
                ? std::dynamic_pointer_cast<appmessage::SubmitTransactionRequestMessage>(*message)
                : nullptr;
        auto r = appmessage::NewSubmitTransactionResponseMessage("");
        std::optional<std::string> refusal;
        // A planned refusal is looked up before the content is examined, so it also hits a valid
        // transaction, which then never reaches the mempool. The counter only grows, so each entry
        // serves once.
        if (const auto refused = refusals_.find(attempts_); refused != refusals_.end()) {
          refusal = refused->second;
        } else if (!submitted) {
          refusal = "the request holds no transaction";
        } else if (submitted->AllowOrphan) {
          refusal = "the wallet must not submit orphans";
        } else if (auto tx = appmessage::RPCTransactionToDomainTransaction(submitted->Transaction);
                   !tx) {
          refusal = "Could not parse transaction: " + tx.error().Message();
        } else if (auto reason = accept(*tx); reason) {
          refusal = "Rejected transaction " + ch::TransactionID(*tx).String() + ": " + *reason;
        } else {
          r->TransactionID = ch::TransactionID(*tx).String();
        }
        if (refusal) r->Error = appmessage::RPCError{*refusal};
        answer = r;
      }
    }
    // Runs without the lock, as NodeLike uses nothing of the ledger.
    if (!answer) return base(request, reply);
    auto envelope = protowire::FromAppMessage(*answer);
    if (!envelope) return Next::Fail;
    reply.Send(**envelope);
    return Next::Continue;
  };
}

}  // namespace infrastructure::network::rpcclient::rpcstub
