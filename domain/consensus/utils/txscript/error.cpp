/*
 * Gives each script failure code a printable name and attaches the code to the errors the engine
 * returns. scriptError stores the code in a shared Error detail beside the message, and
 * IsErrorCode reads that detail back, so a caller never has to compare message text.
 */
#include "domain/consensus/utils/txscript/error.h"

#include <fmt/format.h>

#include <array>
#include <memory>

namespace domain::consensus::utils::txscript {

namespace {

// Indexed by the numeric value of ErrorCode, so the order must follow the enum. A missing row
// still compiles and leaves a null pointer at the end.
const std::array<const char*, numErrorCodes> errorCodeStrings = {
    "ErrInternal",
    "ErrInvalidFlags",
    "ErrInvalidIndex",
    "ErrUnsupportedAddress",
    "ErrNotMultisigScript",
    "ErrTooManyRequiredSigs",
    "ErrEarlyReturn",
    "ErrEmptyStack",
    "ErrEvalFalse",
    "ErrScriptUnfinished",
    "ErrInvalidProgramCounter",
    "ErrScriptTooBig",
    "ErrElementTooBig",
    "ErrTooManyOperations",
    "ErrStackOverflow",
    "ErrInvalidPubKeyCount",
    "ErrInvalidSignatureCount",
    "ErrNumberTooBig",
    "ErrVerify",
    "ErrEqualVerify",
    "ErrNumEqualVerify",
    "ErrCheckSigVerify",
    "ErrCheckMultiSigVerify",
    "ErrDisabledOpcode",
    "ErrReservedOpcode",
    "ErrMalformedPush",
    "ErrInvalidStackOperation",
    "ErrUnbalancedConditional",
    "ErrMinimalData",
    "ErrInvalidSigHashType",
    "ErrSigLength",
    "ErrSigHighS",
    "ErrNotPushOnly",
    "ErrPubKeyFormat",
    "ErrCleanStack",
    "ErrNullFail",
    "ErrNegativeLockTime",
    "ErrUnsatisfiedLockTime",
    "ErrMinimalIf",
};

}  // namespace

std::string String(ErrorCode code) {
  if (code >= 0 && code < numErrorCodes) return errorCodeStrings[static_cast<size_t>(code)];
  return fmt::format("Unknown ErrorCode ({})", static_cast<int>(code));
}

util::errors::Error scriptError(ErrorCode code, std::string description,
                                util::errors::SourceLocation where) {
  // Copies the description into the detail first; the next line moves it away as the message.
  auto detail = std::make_shared<const Error>(code, description);
  return util::errors::Error::WithDetail(std::move(description), std::move(detail), nullptr, where);
}

bool IsErrorCode(const util::errors::Error& err, ErrorCode code) {
  const Error* e = err.As<Error>();
  return e != nullptr && e->ErrorCode == code;
}

}  // namespace domain::consensus::utils::txscript
