#pragma once

// Test support: what the wallet tests ask a real node directly, beside the
// wallet's own programs: the virtual DAA score, the UTXO index's view of an
// address, and transactions the test builds and signs itself with the
// wallet library (a fan-out into many small outputs, a spend the daemon did
// not make).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/appmessage/rpc_records.h"
#include "cmd/qelwallet/libqelwallet/transaction.h"
#include "infrastructure/network/rpcclient/rpcclient.h"
#include "test/functional/node.h"
#include "util/errors/errors.h"

namespace test::functional {

util::errors::Result<std::uint64_t> VirtualDAAScore(
    infrastructure::network::rpcclient::RPCClient& client);

// The UTXO index's entries of `addresses`.
util::errors::Result<std::vector<app::appmessage::UTXOsByAddressesEntry>> UTXOsOf(
    infrastructure::network::rpcclient::RPCClient& client,
    const std::vector<std::string>& addresses);

// The sum of the amounts of `entries`.
std::uint64_t Total(const std::vector<app::appmessage::UTXOsByAddressesEntry>& entries);

// A wallet on the simulation network as the test sees it: its mnemonics
// (those it can sign with), every cosigner's extended public key and its
// minimum of signatures.
struct TestWallet {
  std::vector<std::string> mnemonics;
  std::vector<std::string> extendedPublicKeys;
  std::uint32_t minimumSignatures = 1;
  bool ecdsa = false;

  // The address text of `path` ("m/0/1", or "m/c/0/1" for a multisig
  // wallet).
  util::errors::Result<std::string> Address(const std::string& path) const;
};

// The single-key wallet of the mnemonic made from 32 bytes of `seed`.
TestWallet SingleKeyWallet(std::uint8_t seed, bool ecdsa = false);

// The address of the Schnorr public key of `privateKey` (32 bytes).
util::errors::Result<std::string> SchnorrKeyAddress(const std::vector<std::uint8_t>& privateKey);

// An address no test wallet owns, for blocks that must pay someone else.
const std::string& ForeignAddress();

// A UTXO of the node's index, owned by the wallet address at `path`.
struct OwnedUTXO {
  app::appmessage::UTXOsByAddressesEntry entry;
  std::string path;
};

// Builds a transaction with the wallet library that spends `utxos` (in
// order) to `payments` (address text and amount, in order), signs it with
// the wallet's mnemonics and submits it to the node, which must accept it
// into its mempool. Returns its ID. Errors: building, signing, extraction,
// or the node's refusal.
util::errors::Result<std::string> SubmitWalletTransaction(
    infrastructure::network::rpcclient::RPCClient& client, const TestWallet& wallet,
    const std::vector<OwnedUTXO>& utxos,
    const std::vector<std::pair<std::string, std::uint64_t>>& payments);

// The IDs of the transactions in the node's mempool (not the orphan pool).
util::errors::Result<std::vector<std::string>> MempoolTransactionIDs(
    infrastructure::network::rpcclient::RPCClient& client);

// Mines blocks paying ForeignAddress() one at a time until the node's
// mempool is empty, at most `blocks` of them. Error: the mining failed, or
// transactions were left after the last block.
util::errors::Result<void> MineUntilMempoolEmpty(
    const Node& node, infrastructure::network::rpcclient::RPCClient& client, int blocks = 3);

}  // namespace test::functional
