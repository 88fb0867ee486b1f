#include "domain/miningmanager/mempool/errors.h"

#include <array>
#include <string_view>

#include "domain/consensus/ruleerrors/ruleerrors.h"

namespace domain::miningmanager::mempool {

namespace errors = util::errors;
namespace ruleerrors = consensus::ruleerrors;

namespace {

// Indexed by code; an empty name means the code has none (101 included).
const std::array<std::string_view, 256>& rejectCodeStrings() {
  static const std::array<std::string_view, 256> table = [] {
    std::array<std::string_view, 256> t{};
    t[RejectMalformed.Value()] = "REJECT_MALFORMED";
    t[RejectInvalid.Value()] = "REJECT_INVALID";
    t[RejectObsolete.Value()] = "REJECT_OBSOLETE";
    t[RejectDuplicate.Value()] = "REJECT_DUPLICATE";
    t[RejectNotRequested.Value()] = "REJECT_NOT_REQUESTED";
    t[RejectNonstandard.Value()] = "REJECT_NON_STANDARD";
    t[RejectDust.Value()] = "REJECT_DUST";
    t[RejectInsufficientFee.Value()] = "REJECT_INSUFFICIENT_FEE";
    t[RejectFinality.Value()] = "REJECT_FINALITY";
    t[RejectDifficulty.Value()] = "REJECT_DIFFICULTY";
    t[RejectImmatureSpend.Value()] = "REJECT_IMMATURE_SPEND";
    t[RejectBadOrphan.Value()] = "REJECT_BAD_ORPHAN";
    return t;
  }();
  return table;
}

}  // namespace

std::string RejectCode::String() const {
  std::string_view name = rejectCodeStrings()[value_];
  if (name.empty()) return errors::Sprintf("Unknown RejectCode (%d)", value_);
  return std::string(name);
}

errors::Error NewRuleError(std::optional<errors::Error> err, errors::SourceLocation where) {
  std::string text = err ? err->Message() : "<nil>";
  auto detail = std::make_shared<RuleError>(err);
  return errors::Error::WithDetail(std::move(text), std::move(detail), err ? &*err : nullptr,
                                   where);
}

errors::Error transactionRuleError(RejectCode code, std::string description,
                                   errors::SourceLocation where) {
  std::string text = description;
  errors::Error inner = errors::Error::WithDetail(
      std::move(text), std::make_shared<TxRuleError>(code, std::move(description)), nullptr, where);
  return NewRuleError(std::move(inner), where);
}

std::pair<RejectCode, bool> extractRejectCode(const errors::Error& err) {
  const errors::Error* searched = &err;
  if (const RuleError* ruleError = err.As<RuleError>()) {
    if (!ruleError->Err) return {RejectInvalid, false};
    searched = &*ruleError->Err;
  }
  if (const TxRuleError* txRuleError = searched->As<TxRuleError>()) {
    return {txRuleError->RejectCode, true};
  }
  return {RejectInvalid, false};
}

errors::Error mapConsensusTransactionError(const errors::Error& err) {
  if (err.Is(ruleerrors::ErrImmatureSpend())) {
    return transactionRuleError(RejectImmatureSpend,
                                "one of the transaction inputs spends an immature UTXO");
  }
  if (err.As<ruleerrors::RuleError>() != nullptr) return NewRuleError(err);
  return err;
}

}  // namespace domain::miningmanager::mempool
