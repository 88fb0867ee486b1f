/*
 * Builds protocol errors in layers: New and Wrap first make the cause, then FromCause puts the
 * node with the ban decision around it.
 */
#include "app/protocol/protocolerrors/protocolerrors.h"

#include <memory>

#include "domain/consensus/ruleerrors/ruleerrors.h"

namespace app::protocol::protocolerrors {

using util::errors::Error;
using util::errors::SourceLocation;

Error FromCause(bool shouldBan, const Error& cause, SourceLocation where) {
  return Error::WithDetail(cause.Message(), std::make_shared<const ProtocolError>(shouldBan, cause),
                           &cause, where);
}

Error New(bool shouldBan, std::string message, SourceLocation where) {
  // Both nodes get the same location, that of the caller, rather than a line in here.
  return FromCause(shouldBan, Error::New(std::move(message), where), where);
}

Error Wrap(bool shouldBan, const Error& err, std::string message, SourceLocation where) {
  return FromCause(shouldBan, err.Wrap(std::move(message), where), where);
}

bool ContainsRuleError(const Error& err) {
  // The search follows wrapped causes, so added context does not hide a rule error.
  return err.As<domain::consensus::ruleerrors::RuleError>() != nullptr;
}

}  // namespace app::protocol::protocolerrors
