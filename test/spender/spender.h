#pragma once

// Test-only: a wallet of one Schnorr key that a miner pays, for the tests
// and benchmarks that need real transactions in a node's mempool. It reads
// its coins from the node's UTXO index, signs spends of them and submits
// them over RPC, as a wallet would.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/appmessage/rpc_records.h"
#include "domain/consensus/model/externalapi/transaction.h"
#include "domain/consensus/utils/txscript/testutil.h"
#include "domain/dagconfig/params.h"
#include "infrastructure/network/rpcclient/rpcclient.h"
#include "util/errors/errors.h"

namespace test::spender {

namespace externalapi = domain::consensus::model::externalapi;

// A coin of the key: where it is and what it holds.
struct Coin {
  externalapi::DomainOutpoint Outpoint;
  externalapi::UTXOEntryPtr Entry;
};

class Spender {
 public:
  // The key made from `seed`, with its pay-to-public-key address on
  // `params`' network.
  Spender(std::uint8_t seed, const domain::dagconfig::Params& params);

  const std::string& Address() const { return address_; }
  const externalapi::ScriptPublicKey& ScriptPublicKey() const { return script_; }

  // The coins of the address the node's UTXO index lists, the coinbase
  // outputs among them only once mature at `virtualDAAScore`.
  util::errors::Result<std::vector<Coin>> SpendableCoins(
      infrastructure::network::rpcclient::RPCClient& client, std::uint64_t virtualDAAScore) const;

  // A signed transaction that spends `coins` whole: `amount` to `to`, the
  // rest less `fee` back to the key (no change output when nothing is
  // left). Errors: no coins, or the coins do not cover amount and fee.
  util::errors::Result<externalapi::DomainTransaction> Spend(const std::vector<Coin>& coins,
                                                             const externalapi::ScriptPublicKey& to,
                                                             std::uint64_t amount,
                                                             std::uint64_t fee) const;

  // `tx` submitted; the transaction ID the node answered.
  static util::errors::Result<std::string> Submit(
      infrastructure::network::rpcclient::RPCClient& client,
      const externalapi::DomainTransaction& tx, bool allowOrphan = false);

 private:
  const domain::dagconfig::Params& params_;
  domain::consensus::utils::txscript::testutil::testKey key_;
  externalapi::ScriptPublicKey script_;
  std::string address_;
};

}  // namespace test::spender
