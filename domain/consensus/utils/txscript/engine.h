#pragma once

// The transaction script virtual machine. One Engine checks one transaction
// input: it runs the input's signature script, then the script public key
// of the spent output and, for pay-to-script-hash, the redeem script that
// the signature script pushed last. The spend is authorised when every
// script runs to its end and exactly one true item is left.
//
// Consensus-critical: a node that accepts a script another rejects splits
// from the network. An engine belongs to the task that created it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "domain/consensus/model/externalapi/transaction.h"
#include "domain/consensus/utils/consensushashing/sighash.h"
#include "domain/consensus/utils/txscript/error.h"
#include "domain/consensus/utils/txscript/opcode.h"
#include "domain/consensus/utils/txscript/sigcache.h"
#include "domain/consensus/utils/txscript/stack.h"

namespace domain::consensus::utils::txscript {

// Largest signature script or script public key the engine accepts, and the
// largest script ScriptBuilder builds.
inline constexpr int MaxScriptSize = 10000;
// Largest data push that may execute.
inline constexpr int MaxScriptElementSize = 520;
// Largest number of non-push opcodes per script, multi-signature keys
// included.
inline constexpr int MaxOpsPerScript = 201;
// Largest number of items on the data and alternate stacks together.
inline constexpr int MaxStackSize = 244;
// Largest key count of a multi-signature check.
inline constexpr int MaxPubKeysPerMultiSig = 20;
// The highest script public key version the engine executes.
inline constexpr std::uint16_t MaxScriptPublicKeyVersion = 0;

// Stored and never consulted; no flag other than ScriptNoFlags exists.
using ScriptFlags = std::uint32_t;
inline constexpr ScriptFlags ScriptNoFlags = 0;

// Condition stack states.
inline constexpr int OpCondFalse = 0;  // inside a branch that is not taken
inline constexpr int OpCondTrue = 1;   // inside a branch that is taken
inline constexpr int OpCondSkip = 2;   // inside a conditional within a branch not taken

namespace internal {
struct opcodeHandlers;
struct sigChecks;
}  // namespace internal

class Engine {
 public:
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Runs every script to its end and checks the final stack.
  util::errors::Result<void> Execute();
  // Executes one opcode; true when the last script has ended. After an
  // error the run is over and the flag means nothing.
  util::errors::Result<bool> Step();
  // The end-of-script check: ErrScriptUnfinished before the end; with
  // finalScript, exactly one item must be left (ErrCleanStack,
  // ErrEmptyStack); the popped top must be true (ErrEvalFalse).
  util::errors::Result<void> CheckErrorCondition(bool finalScript);
  // The opcode about to run, as one line.
  util::errors::Result<std::string> DisasmPC() const;
  // One line per opcode of script idx, each ending in "\n".
  util::errors::Result<std::string> DisasmScript(int idx) const;

  // The data stack (trace output and tests).
  const stack& DataStack() const { return dstack_; }
  const stack& AltStack() const { return astack_; }

 private:
  friend struct internal::opcodeHandlers;
  friend struct internal::sigChecks;
  friend util::errors::Result<std::unique_ptr<Engine>> NewEngine(
      const model::externalapi::ScriptPublicKey&, const model::externalapi::DomainTransaction&, int,
      ScriptFlags, SigCache*, SigCacheECDSA*, consensushashing::SighashReusedValues&);

  Engine() = default;

  bool isBranchExecuting() const;
  util::errors::Result<void> executeOpcode(const parsedOpcode& pop);
  util::errors::Result<void> validPC() const;
  std::string disasm(int scriptIdx, int scriptOff) const;

  std::uint16_t scriptVersion_ = 0;
  // 0: signature script, 1: script public key, 2: redeem script.
  std::vector<std::vector<parsedOpcode>> scripts_;
  int scriptIdx_ = 0;
  int scriptOff_ = 0;
  stack dstack_;
  stack astack_;
  // Borrowed, read only: NewEngine's caller keeps it alive and unchanged
  // until Execute returns (the signature script is parsed in place).
  const model::externalapi::DomainTransaction* tx_ = nullptr;
  int txIdx_ = 0;
  std::vector<int> condStack_;
  int numOps_ = 0;
  ScriptFlags flags_ = ScriptNoFlags;
  SigCache* sigCache_ = nullptr;
  SigCacheECDSA* sigCacheECDSA_ = nullptr;
  consensushashing::SighashReusedValues* sigHashReusedValues_ = nullptr;
  bool isP2SH_ = false;
  std::vector<std::vector<std::uint8_t>> savedFirstStack_;
  // The bytes the parsed scripts view: the script public key and the
  // redeem script are owned here, the signature script stays in tx_.
  std::vector<std::uint8_t> scriptPubKeyBytes_;
  std::vector<std::uint8_t> redeemScriptBytes_;
};

// Checks and parses the scripts of input txIdx of tx against scriptPubKey;
// executes nothing. The engine borrows tx, it does not copy it: the caller
// keeps tx alive and unchanged (its signature scripts above all, which the
// engine parses in place) until Execute returns. The caches may be null and
// are borrowed likewise; the reused values, also borrowed, are shared by all
// inputs of tx. scriptPubKey is copied. Errors: ErrInvalidIndex,
// ErrEvalFalse (both scripts empty), ErrScriptTooBig, ErrMalformedPush,
// ErrNotPushOnly.
util::errors::Result<std::unique_ptr<Engine>> NewEngine(
    const model::externalapi::ScriptPublicKey& scriptPubKey,
    const model::externalapi::DomainTransaction& tx, int txIdx, ScriptFlags flags,
    SigCache* sigCache, SigCacheECDSA* sigCacheECDSA,
    consensushashing::SighashReusedValues& sighashReusedValues);

}  // namespace domain::consensus::utils::txscript
