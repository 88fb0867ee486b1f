/*
 * Builds the errors that report broken consensus rules, in two shapes. A plain rule error is one
 * shared object per name, built from the header's name list. A data-carrying one is built anew on
 * each call from a list the caller hands over, and has two layers: the outer holds the rule's
 * name, the inner holds the typed list. The list's text is rendered once, at construction, and
 * used in both layers.
 */
#include "domain/consensus/ruleerrors/ruleerrors.h"

#include <fmt/format.h>

#include "domain/consensus/utils/consensushashing/consensushashing.h"

namespace domain::consensus::ruleerrors {

using util::errors::Error;
using util::errors::SourceLocation;

namespace {

Error newNamedRuleError(const char* name) {
  return Error::WithDetail(name, std::make_shared<const RuleError>(name));
}

// A rule error whose inner error carries `detail`: "<name>: <detail text>".
template <typename Detail>
Error newRuleErrorWithDetail(const char* name, std::shared_ptr<const Detail> detail,
                             SourceLocation where) {
  // Must come before the next line, which moves `detail` away and leaves it null.
  std::string innerText = detail->Error();
  Error inner = Error::WithDetail(innerText, std::move(detail), nullptr, where);
  return Error::WithDetail(fmt::format("{}: {}", name, innerText),
                           std::make_shared<const RuleError>(name), &inner, where);
}

// "[a b c]": what the system's texts print for a list.
template <typename T, typename ToText>
std::string listText(const std::vector<T>& items, ToText toText) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    // The space goes before each item but the first, so an empty list gives "[]" and one item
    // gives "[a]".
    if (i > 0) out += ' ';
    out += toText(items[i]);
  }
  out += ']';
  return out;
}

}  // namespace

// Each sentinel is made once, on first use, and never changed.
#define QEL_DEFINE_RULE_ERROR(name)                    \
  const Error& name() {                                \
    static const Error err = newNamedRuleError(#name); \
    return err;                                        \
  }
// The accessor's name is also turned into the error text, so renaming an entry changes the
// message.
QEL_RULE_ERROR_NAMES(QEL_DEFINE_RULE_ERROR)
#undef QEL_DEFINE_RULE_ERROR

std::string ErrMissingTxOut::Error() const {
  return "missing the following outpoint: " +
         listText(MissingOutpoints, [](const auto& o) { return o.String(); });
}

std::string ErrMissingParents::Error() const {
  return "missing the following parent hashes: " +
         listText(MissingParentHashes, [](const auto& h) { return h.String(); });
}

std::string InvalidTransaction::String() const {
  // Dereferences Transaction unchecked, so it must not be null.
  return fmt::format("({}: {})", utils::consensushashing::TransactionID(*Transaction).String(),
                     Error.Message());
}

std::string ErrInvalidTransactionsInNewBlock::Error() const {
  return listText(InvalidTransactions, [](const auto& tx) { return tx.String(); });
}

Error NewErrMissingTxOut(std::vector<model::externalapi::DomainOutpoint> missingOutpoints,
                         SourceLocation where) {
  return newRuleErrorWithDetail(
      "ErrMissingTxOut", std::make_shared<const ErrMissingTxOut>(std::move(missingOutpoints)),
      where);
}

Error NewErrMissingParents(std::vector<model::externalapi::DomainHash> missingParentHashes,
                           SourceLocation where) {
  // The name is a literal, not derived from the type, so keep the two in step. An empty list is
  // accepted and reads "ErrMissingParents: missing the following parent hashes: []".
  return newRuleErrorWithDetail(
      "ErrMissingParents",
      std::make_shared<const ErrMissingParents>(std::move(missingParentHashes)), where);
}

Error NewErrInvalidTransactionsInNewBlock(std::vector<InvalidTransaction> invalidTransactions,
                                          SourceLocation where) {
  return newRuleErrorWithDetail(
      "ErrInvalidTransactionsInNewBlock",
      std::make_shared<const ErrInvalidTransactionsInNewBlock>(std::move(invalidTransactions)),
      where);
}

}  // namespace domain::consensus::ruleerrors
