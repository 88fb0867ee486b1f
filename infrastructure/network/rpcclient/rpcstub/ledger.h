#pragma once
// Test support: a stand-in node with a UTXO index, for the wallet's tests
// while no real node runs beside them. It keeps a UTXO set, a mempool and a
// virtual DAA score, and answers what a wallet asks: GetBlockDAGInfo (the
// DAA score only), GetBalancesByAddresses, GetUTXOsByAddresses,
// GetMempoolEntriesByAddresses and SubmitTransaction; any other request
// gets NodeLike's answer.
//
// A submitted transaction is accepted into the mempool only as a node would
// take it: every input spends an output of the UTXO set or of the mempool
// that no other mempool transaction spends (no orphans), mature when it is a
// coinbase output, with a signature script the script engine accepts; the
// outputs take no more than the inputs hold; the mass is at most the
// standard limit. A refusal answers the reason as the node's error.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "domain/consensus/model/externalapi/transaction.h"
#include "domain/consensus/model/externalapi/utxo.h"
#include "domain/dagconfig/params.h"
#include "infrastructure/network/rpcclient/rpcstub/rpcstub.h"

namespace infrastructure::network::rpcclient::rpcstub {

namespace externalapi = domain::consensus::model::externalapi;

class Ledger {
 public:
  // The mass above which the mempool refuses a transaction.
  static constexpr std::uint64_t kMaximumStandardMass = 100000;

  explicit Ledger(const domain::dagconfig::Params& params);

  // An output accepted by a block, as the UTXO index shows it.
  void AddUTXO(const externalapi::DomainOutpoint& outpoint, externalapi::UTXOEntryPtr entry);
  // `count` outputs of `amount` each paying `script`, of one made-up
  // transaction whose ID is derived from `seed`; their outpoints.
  std::vector<externalapi::DomainOutpoint> Fund(const externalapi::ScriptPublicKey& script,
                                                std::uint64_t amount, std::uint32_t count,
                                                std::uint8_t seed, bool coinbase = false);

  void SetVirtualDAAScore(std::uint64_t score);
  std::uint64_t VirtualDAAScore();

  // The `nth` SubmitTransaction from now on (1 for the next one) is refused
  // with `text` whatever it holds.
  void RefuseSubmission(int nth, std::string text);
  // Every SubmitTransaction seen, accepted or not.
  int SubmitAttempts();
  // The accepted transactions in order of submission, mined or not.
  std::vector<externalapi::DomainTransaction> Accepted();
  std::vector<externalapi::DomainTransaction> Mempool();

  // A block: the mempool's transactions, in order, leave it and their
  // outputs join the UTXO set at the current DAA score, which then grows
  // by one.
  void Mine();
  // The mempool is lost, as by a restart of the node.
  void ClearMempool();

  // The sum of the UTXO set's outputs paying `address` (address text).
  std::uint64_t Balance(const std::string& address);

  // The handler to serve with StubServer. The ledger must outlive the
  // server.
  rpcstub::Handler Handler();

 private:
  struct mempoolTx {
    externalapi::DomainTransaction tx;
    std::uint64_t fee = 0;
  };

  std::optional<std::string> accept(externalapi::DomainTransaction& tx);
  // The output `outpoint` names in the UTXO set or the mempool, if any.
  externalapi::UTXOEntryPtr findOutput(const externalapi::DomainOutpoint& outpoint,
                                       bool& inMempool);
  std::string addressOf(const externalapi::ScriptPublicKey& script) const;

  const domain::dagconfig::Params& params_;
  std::mutex mu_;
  std::uint64_t daaScore_ = 0;
  std::map<externalapi::DomainOutpoint, externalapi::UTXOEntryPtr> utxos_;
  std::vector<mempoolTx> mempool_;
  std::vector<externalapi::DomainTransaction> accepted_;
  std::map<int, std::string> refusals_;
  int attempts_ = 0;
};

}  // namespace infrastructure::network::rpcclient::rpcstub
