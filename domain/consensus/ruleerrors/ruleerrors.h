#pragma once

// Consensus rule violations.
//
// Every rule error is an Error whose chain holds a RuleError detail, so code
// that gets an error from the consensus tells a bad block or transaction
// (As<RuleError>() != nullptr) from an internal failure. Each named rule
// error is one sentinel made once, found anywhere in a wrap chain with Is();
// validation wraps it with context ("block has invalid proof of work:
// ErrInvalidPoW"). The data-carrying ones (missing outpoints, missing parents,
// invalid transactions of a new block) are found with As<T>() and hand out
// their lists.

#include <memory>
#include <string>
#include <vector>

#include "domain/consensus/model/externalapi/hash.h"
#include "domain/consensus/model/externalapi/transaction.h"
#include "util/errors/errors.h"

namespace domain::consensus::ruleerrors {

// The detail of every rule error: its name. A named rule error's text is
// exactly its name; one that carries an inner error reads
// "<name>: <inner text>".
class RuleError : public util::errors::ErrorDetail {
 public:
  explicit RuleError(std::string message) : message_(std::move(message)) {}
  // The rule error's name.
  const std::string& Message() const { return message_; }

 private:
  std::string message_;
};

// The named rule errors, in a fixed order.
#define QEL_RULE_ERROR_NAMES(X)                        \
  X(ErrDuplicateBlock)                                 \
  X(ErrBlockVersionTooOld)                             \
  X(ErrTimeTooOld)                                     \
  X(ErrTimeTooMuchInTheFuture)                         \
  X(ErrNoParents)                                      \
  X(ErrUnexpectedDifficulty)                           \
  X(ErrUnexpectedDAAScore)                             \
  X(ErrUnexpectedBlueWork)                             \
  X(ErrUnexpectedFinalityPoint)                        \
  X(ErrUnexpectedCoinbaseBlueScore)                    \
  X(ErrUnexpectedHeaderBlueScore)                      \
  X(ErrTargetTooHigh)                                  \
  X(ErrNegativeTarget)                                 \
  X(ErrInvalidPoW)                                     \
  X(ErrBadMerkleRoot)                                  \
  X(ErrBadUTXOCommitment)                              \
  X(ErrFinalityPointTimeTooOld)                        \
  X(ErrNoTransactions)                                 \
  X(ErrNoTxInputs)                                     \
  X(ErrBadTxOutValue)                                  \
  X(ErrTxOutValueZero)                                 \
  X(ErrDuplicateTxInputs)                              \
  X(ErrDoubleSpendInSameBlock)                         \
  X(ErrUnfinalizedTx)                                  \
  X(ErrDuplicateTx)                                    \
  X(ErrImmatureSpend)                                  \
  X(ErrSpendTooHigh)                                   \
  X(ErrFirstTxNotCoinbase)                             \
  X(ErrMultipleCoinbases)                              \
  X(ErrBadCoinbasePayloadLen)                          \
  X(ErrBadCoinbaseTransaction)                         \
  X(ErrScriptMalformed)                                \
  X(ErrScriptValidation)                               \
  X(ErrInvalidAncestorBlock)                           \
  X(ErrTransactionsNotSorted)                          \
  X(ErrInvalidGas)                                     \
  X(ErrInvalidPayload)                                 \
  X(ErrWrongSigOpCount)                                \
  X(ErrSubnetworkRegistry)                             \
  X(ErrInvalidParentsRelation)                         \
  X(ErrTooManyParents)                                 \
  X(ErrViolatingBoundedMergeDepth)                     \
  X(ErrViolatingMergeLimit)                            \
  X(ErrChainedTransactions)                            \
  X(ErrBlockMassTooHigh)                               \
  X(ErrKnownInvalid)                                   \
  X(ErrSubnetworksDisabled)                            \
  X(ErrBadPruningPointUTXOSet)                         \
  X(ErrMalformedUTXO)                                  \
  X(ErrWrongPruningPointHash)                          \
  X(ErrPruningPointViolation)                          \
  X(ErrUnexpectedParents)                              \
  X(ErrUnexpectedPruningPoint)                         \
  X(ErrInvalidPruningPointsChain)                      \
  X(ErrSuggestedPruningViolatesFinality)               \
  X(ErrBlockVersionIsUnknown)                          \
  X(ErrTransactionVersionIsUnknown)                    \
  X(ErrPrunedBlock)                                    \
  X(ErrGetVirtualUTXOsWrongVirtualParents)             \
  X(ErrVirtualGenesisParent)                           \
  X(ErrGenesisOnInitializedConsensus)                  \
  X(ErrPruningPointSelectedChildDisqualifiedFromChain) \
  X(ErrUnexpectedHeaderPruningPoint)                   \
  X(ErrPruningProofHeaderWithNoKnownParents)           \
  X(ErrPruningProofMissingBlockLevels)                 \
  X(ErrPruningProofWrongBlockLevel)                    \
  X(ErrPruningProofSelectedTipNotParentOfPruningPoint) \
  X(ErrPruningProofSelectedTipIsNotThePruningPoint)    \
  X(ErrPruningProofInsufficientBlueWork)               \
  X(ErrPruningProofMissingBlockAtDepthMFromNextLevel)  \
  X(ErrPruningProofMissesBlocksBelowPruningPoint)      \
  X(ErrPruningProofEmpty)                              \
  X(ErrPruningProofTooLarge)                           \
  X(ErrPruningProofDuplicateHeader)                    \
  X(ErrWrongCoinbaseSubsidy)                           \
  X(ErrWrongBlockVersion)                              \
  X(ErrCoinbaseWithInputs)                             \
  X(ErrCoinbaseTooManyOutputs)                         \
  X(ErrCoinbaseTooLongScriptPublicKey)                 \
  X(ErrUnexpectedTrustedGHOSTDAGData)

// One accessor per name, returning the sentinel; e.g. ErrTimeTooOld().
#define QEL_DECLARE_RULE_ERROR(name) const util::errors::Error& name();
QEL_RULE_ERROR_NAMES(QEL_DECLARE_RULE_ERROR)
#undef QEL_DECLARE_RULE_ERROR

// The outpoints a transaction spends that do not exist.
class ErrMissingTxOut : public util::errors::ErrorDetail {
 public:
  explicit ErrMissingTxOut(std::vector<model::externalapi::DomainOutpoint> missingOutpoints)
      : MissingOutpoints(std::move(missingOutpoints)) {}
  // "missing the following outpoint: [(<id>: <index>) ...]".
  std::string Error() const;

  const std::vector<model::externalapi::DomainOutpoint> MissingOutpoints;
};

// The parents a block refers to that are not known.
class ErrMissingParents : public util::errors::ErrorDetail {
 public:
  explicit ErrMissingParents(std::vector<model::externalapi::DomainHash> missingParentHashes)
      : MissingParentHashes(std::move(missingParentHashes)) {}
  // "missing the following parent hashes: [<hash> ...]".
  std::string Error() const;

  const std::vector<model::externalapi::DomainHash> MissingParentHashes;
};

// One transaction that made a new block invalid, and its rule error.
struct InvalidTransaction {
  std::shared_ptr<model::externalapi::DomainTransaction> Transaction;
  util::errors::Error Error;

  // "(<transaction ID>: <rule error text>)".
  std::string String() const;
};

class ErrInvalidTransactionsInNewBlock : public util::errors::ErrorDetail {
 public:
  explicit ErrInvalidTransactionsInNewBlock(std::vector<InvalidTransaction> invalidTransactions)
      : InvalidTransactions(std::move(invalidTransactions)) {}
  // "[<String of each> ...]".
  std::string Error() const;

  const std::vector<InvalidTransaction> InvalidTransactions;
};

// A rule error named "ErrMissingTxOut" wrapping an ErrMissingTxOut.
util::errors::Error NewErrMissingTxOut(
    std::vector<model::externalapi::DomainOutpoint> missingOutpoints,
    util::errors::SourceLocation where = util::errors::SourceLocation::current());

// A rule error named "ErrMissingParents" wrapping an ErrMissingParents.
util::errors::Error NewErrMissingParents(
    std::vector<model::externalapi::DomainHash> missingParentHashes,
    util::errors::SourceLocation where = util::errors::SourceLocation::current());

// A rule error named "ErrInvalidTransactionsInNewBlock" wrapping an
// ErrInvalidTransactionsInNewBlock.
util::errors::Error NewErrInvalidTransactionsInNewBlock(
    std::vector<InvalidTransaction> invalidTransactions,
    util::errors::SourceLocation where = util::errors::SourceLocation::current());

}  // namespace domain::consensus::ruleerrors
