#pragma once

// sweep: moves everything a single Schnorr private key controls into the
// wallet. The daemon finds the key's spendable UTXOs and hands out a new
// external address; the transactions are built and signed here, so the key
// never reaches the daemon or the keys file.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "cmd/qelwallet/config.h"
#include "cmd/qelwallet/libqelwallet/transaction.h"
#include "domain/consensus/model/externalapi/transaction.h"
#include "domain/dagconfig/params.h"
#include "util/address.h"
#include "util/errors/errors.h"

namespace cmd::qelwallet {

// What each input of a sweep transaction pays.
inline constexpr std::uint64_t kSweepFeePerInput = 10'000;
// A sweep transaction stays below this mass, counted before signing, with
// kSweepMassMargin added for its signatures.
inline constexpr std::uint64_t kSweepMassLimit = 100'000;
inline constexpr std::uint64_t kSweepMassMargin = 7'000;

util::errors::Result<void> sweep(const sweepConfig& cfg);

// Spends `utxos`, in order, in as few transactions as the mass limit lets
// (each a run of consecutive UTXOs), every one paying its inputs' sum less
// `feePerInput` per input to `destination` in a single output. Inputs are
// unsigned, with sequence 0, one signature operation and an entry holding
// the UTXO's amount and script (not coinbase, the DAA score of an entry not
// yet accepted). Errors: those of the destination's script; "transaction
// with one input and one output violates transaction mass"; "transaction %d
// of the sweep holds less than its fees" (counted from 1); "the UTXOs of
// the sweep hold more than %u Teph".
util::errors::Result<std::vector<domain::consensus::model::externalapi::DomainTransaction>>
createSplitTransactionsWithSchnorrPrivteKey(const domain::dagconfig::Params& params,
                                            const std::vector<libqelwallet::UTXO>& utxos,
                                            const util::Address& destination,
                                            std::uint64_t feePerInput);

// Signs every input of every transaction with the key (hash type all, a
// signature-hash cache of its own per transaction) and returns each signed
// transaction serialized. Errors: "private key must be 32 bytes, got %d",
// the key library's and the signing's.
util::errors::Result<std::vector<std::vector<std::uint8_t>>> signWithSchnorrPrivateKey(
    const domain::dagconfig::Params& params, std::span<const std::uint8_t> privateKey,
    std::vector<domain::consensus::model::externalapi::DomainTransaction>& transactions);

}  // namespace cmd::qelwallet
