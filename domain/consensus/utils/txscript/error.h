#pragma once

// The script engine's error codes. Every failure of a script is an Error
// whose text is the description alone; the code travels as a typed detail
// so that callers and tests can tell failures apart without reading text.

#include <string>

#include "util/errors/errors.h"

namespace domain::consensus::utils::txscript {

// The numbers are fixed: they name the failure in tests and tools.
enum ErrorCode : int {
  ErrInternal = 0,
  ErrInvalidFlags,
  ErrInvalidIndex,
  ErrUnsupportedAddress,
  ErrNotMultisigScript,
  ErrTooManyRequiredSigs,
  ErrEarlyReturn,
  ErrEmptyStack,
  ErrEvalFalse,
  ErrScriptUnfinished,
  ErrInvalidProgramCounter,
  ErrScriptTooBig,
  ErrElementTooBig,
  ErrTooManyOperations,
  ErrStackOverflow,
  ErrInvalidPubKeyCount,
  ErrInvalidSignatureCount,
  ErrNumberTooBig,
  ErrVerify,
  ErrEqualVerify,
  ErrNumEqualVerify,
  ErrCheckSigVerify,
  ErrCheckMultiSigVerify,
  ErrDisabledOpcode,
  ErrReservedOpcode,
  ErrMalformedPush,
  ErrInvalidStackOperation,
  ErrUnbalancedConditional,
  ErrMinimalData,
  ErrInvalidSigHashType,
  ErrSigLength,
  ErrSigHighS,
  ErrNotPushOnly,
  ErrPubKeyFormat,
  ErrCleanStack,
  ErrNullFail,
  ErrNegativeLockTime,
  ErrUnsatisfiedLockTime,
  ErrMinimalIf,
  numErrorCodes,
};

// The code's name ("ErrEvalFalse"), or "Unknown ErrorCode (%d)".
std::string String(ErrorCode code);

// The typed detail of a script error.
class Error final : public util::errors::ErrorDetail {
 public:
  Error(txscript::ErrorCode code, std::string description)
      : ErrorCode(code), Description(std::move(description)) {}

  const txscript::ErrorCode ErrorCode;
  const std::string Description;
};

// A script error: the text is `description`, the code its detail.
util::errors::Error scriptError(
    ErrorCode code, std::string description,
    util::errors::SourceLocation where = util::errors::SourceLocation::current());

// True when `err` is a script error with this code.
bool IsErrorCode(const util::errors::Error& err, ErrorCode code);

}  // namespace domain::consensus::utils::txscript
