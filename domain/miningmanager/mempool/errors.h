#pragma once

// How the mempool refuses a transaction.
//
// A refusal is a RuleError: the sender's fault, which the RPC service answers
// with its text and the relay flow ignores (banning only on RejectInvalid).
// Every other error out of the mempool is an internal failure. A RuleError
// wraps either a TxRuleError (the mempool's own checks, with a reject code)
// or a consensus rule error passed on from validation.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "util/errors/errors.h"

namespace domain::miningmanager::mempool {

// The code a refusal carries. Peers receive these values: they never change.
class RejectCode {
 public:
  constexpr explicit RejectCode(std::uint8_t value) : value_(value) {}
  constexpr std::uint8_t Value() const { return value_; }
  // The code's name, or "Unknown RejectCode (%d)" for a code without one.
  std::string String() const;
  friend constexpr bool operator==(RejectCode, RejectCode) = default;

 private:
  std::uint8_t value_;
};

inline constexpr RejectCode RejectMalformed{1};
inline constexpr RejectCode RejectInvalid{16};
inline constexpr RejectCode RejectObsolete{17};
inline constexpr RejectCode RejectDuplicate{18};
inline constexpr RejectCode RejectNotRequested{19};
inline constexpr RejectCode RejectNonstandard{64};
inline constexpr RejectCode RejectDust{65};
inline constexpr RejectCode RejectInsufficientFee{66};
inline constexpr RejectCode RejectFinality{67};
inline constexpr RejectCode RejectDifficulty{68};
inline constexpr RejectCode RejectImmatureSpend{69};
inline constexpr RejectCode RejectBadOrphan{100};
// Has no name: String() gives "Unknown RejectCode (101)".
inline constexpr RejectCode RejectSpamTx{101};

// One of the mempool's own refusals. Its error text is Description alone.
class TxRuleError : public util::errors::ErrorDetail {
 public:
  TxRuleError(::domain::miningmanager::mempool::RejectCode code, std::string description)
      : RejectCode(code), Description(std::move(description)) {}

  const ::domain::miningmanager::mempool::RejectCode RejectCode;
  const std::string Description;
};

// A refusal. Its error text is Err's text, or "<nil>" without one; Err is
// its cause, so searches of the chain reach what it wraps.
class RuleError : public util::errors::ErrorDetail {
 public:
  explicit RuleError(std::optional<util::errors::Error> err) : Err(std::move(err)) {}

  const std::optional<util::errors::Error> Err;
};

// An error carrying a RuleError over `err` (none: the text "<nil>").
util::errors::Error NewRuleError(
    std::optional<util::errors::Error> err,
    util::errors::SourceLocation where = util::errors::SourceLocation::current());

// A RuleError over a TxRuleError of `code` and `description`: how every check
// of the mempool refuses.
util::errors::Error transactionRuleError(
    RejectCode code, std::string description,
    util::errors::SourceLocation where = util::errors::SourceLocation::current());

// The reject code of a refusal: when the chain holds a RuleError the search
// goes on in what it wraps, else in `err` itself; a TxRuleError found there
// gives its code and true, anything else RejectInvalid and false.
std::pair<RejectCode, bool> extractRejectCode(const util::errors::Error& err);

// What an error of the consensus' transaction validation becomes (the
// missing-outpoints case is the caller's): an immature spend becomes the
// refusal RejectImmatureSpend "one of the transaction inputs spends an
// immature UTXO"; another consensus rule error is wrapped in a RuleError
// without a code; anything else is returned as it came (an internal
// failure).
util::errors::Error mapConsensusTransactionError(const util::errors::Error& err);

}  // namespace domain::miningmanager::mempool
