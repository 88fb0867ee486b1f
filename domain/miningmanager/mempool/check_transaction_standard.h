#pragma once

// The policy checks of acceptance: standardness (what this node relays and
// mines, beyond what consensus allows), dust, the minimum relay fee and the
// spam rule. Each refusal is a RuleError over a TxRuleError with its reject
// code; all of them read only the transaction and the settings.

#include <cstdint>

#include "domain/consensus/model/externalapi/transaction.h"
#include "domain/miningmanager/mempool/config.h"
#include "util/errors/errors.h"

namespace domain::miningmanager::mempool {

// Fixed limits, not settings.
inline constexpr std::uint64_t MaximumStandardTransactionMass = 100'000;
inline constexpr std::size_t maximumStandardSignatureScriptSize = 1650;
inline constexpr int maxStandardP2SHSigOps = 15;
// The largest amount there can be, in Teph: the minimum fee never exceeds it.
inline constexpr std::uint64_t maxTeph = 100'000'000'000'000'000;
// One coin in Teph.
inline constexpr std::uint64_t tephPerCoin = 100'000'000;

// An unspendable script, or a value below the relay fee it would cost to
// spend the output (value × 1000 / (3 × script length + 498) below
// MinimumRelayTransactionFee).
bool isTransactionOutputDust(const consensus::model::externalapi::DomainTransactionOutput& output,
                             const Config& config);

// mass × MinimumRelayTransactionFee / 1000; at least the fee setting itself
// when that is not 0, at most maxTeph.
std::uint64_t minimumRequiredTransactionRelayFee(std::uint64_t mass, const Config& config);

// Version range, mass, signature script sizes, then each output's script
// version, form and dust; the first failure is returned. REQUIRES: the mass
// filled in.
util::errors::Result<void> checkTransactionStandardInIsolation(
    const consensus::model::externalapi::DomainTransaction& tx, const Config& config);

// The spent scripts' forms (and pay-to-script-hash signature operations),
// then the minimum fee. REQUIRES: every input's entry, the fee and the mass
// filled in.
util::errors::Result<void> checkTransactionStandardInContext(
    const consensus::model::externalapi::DomainTransaction& tx, const Config& config);

// What acceptance and unorphaning check once every input has an entry: the
// spam rule (whatever AcceptNonStandard says), standardness in context
// (unless AcceptNonStandard), and a fee and mass above 0, which the fee-rate
// order needs. REQUIRES: as checkTransactionStandardInContext.
util::errors::Result<void> validateTransactionInContext(
    const consensus::model::externalapi::DomainTransaction& tx, const Config& config);

}  // namespace domain::miningmanager::mempool
