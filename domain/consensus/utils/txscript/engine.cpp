/*
 * Parses the scripts of one transaction input and interprets them one opcode at a time, with a
 * program counter made of a script index and an opcode offset. NewEngine checks and parses the
 * first two scripts, and Execute then calls Step until it reports the end and finishes with
 * CheckErrorCondition. The data stack carries over from script to script, while the alternate
 * stack, the operation count and the conditions belong to one script. For pay-to-script-hash, Step
 * saves the stack after the signature script, and once the hash check has passed it appends the
 * redeem script and restores that stack.
 */
#include "domain/consensus/utils/txscript/engine.h"

#include "domain/consensus/utils/txscript/script.h"
#include "infrastructure/logger/logger.h"

namespace domain::consensus::utils::txscript {

namespace {

infrastructure::logger::Logger& log() {
  static infrastructure::logger::Logger& logger = infrastructure::logger::RegisterSubSystem("SCRP");
  return logger;
}

// Callers ask this first, so that disassembly and stack dumps are built only when trace output is
// on.
bool tracing() { return log().Level() <= infrastructure::logger::LevelTrace; }

util::errors::Result<std::vector<parsedOpcode>> parseScriptAndVerifySize(
    std::span<const std::uint8_t> script) {
  // The limit is inclusive and tested before parsing: 10000 bytes pass, 10001 do not.
  if (script.size() > static_cast<size_t>(MaxScriptSize)) {
    return scriptError(ErrScriptTooBig,
                       util::errors::Sprintf("script size %d is larger than max allowed size %d",
                                             script.size(), MaxScriptSize));
  }
  return parseScript(script);
}

}  // namespace

util::errors::Result<std::unique_ptr<Engine>> NewEngine(
    const model::externalapi::ScriptPublicKey& scriptPubKey,
    const model::externalapi::DomainTransaction& tx, int txIdx, ScriptFlags flags,
    SigCache* sigCache, SigCacheECDSA* sigCacheECDSA,
    consensushashing::SighashReusedValues& sighashReusedValues) {
  if (txIdx < 0 || static_cast<size_t>(txIdx) >= tx.Inputs.size()) {
    return scriptError(ErrInvalidIndex,
                       util::errors::Sprintf("transaction input index %d is negative or >= %d",
                                             txIdx, tx.Inputs.size()));
  }
  const auto& scriptSig = tx.Inputs[static_cast<size_t>(txIdx)].SignatureScript;
  // This stands before the version test below, so two empty scripts fail even under an unknown
  // script version.
  if (scriptSig.empty() && scriptPubKey.Script.empty()) {
    return scriptError(ErrEvalFalse, "false stack entry at end of script execution");
  }

  // The constructor is private and open to this function as a friend; std::make_unique could not
  // call it.
  std::unique_ptr<Engine> vm(new Engine());
  vm->scriptVersion_ = scriptPubKey.Version;
  vm->flags_ = flags;
  vm->sigCache_ = sigCache;
  vm->sigCacheECDSA_ = sigCacheECDSA;

  // A script public key of a version this node does not know is accepted
  // without running anything, so that new script versions can be introduced
  // later; the mempool's standardness rules are what keep such outputs off
  // the network until then.
  if (vm->scriptVersion_ > MaxScriptPublicKeyVersion) return vm;

  QEL_ASSIGN_OR_RETURN(auto sigPops, parseScriptAndVerifySize(scriptSig));
  // Without this, a signature script could run opcodes of its own choosing before the script
  // public key. Passing here does not mean an opcode will execute: OP_RESERVED gets through and
  // fails when Step reaches it.
  if (!isPushOnly(sigPops)) return scriptError(ErrNotPushOnly, "signature script is not push only");

  // The copy comes before the parse because parsed opcodes view the bytes they were parsed from;
  // here they must view the engine's own copy, not the caller's object.
  vm->scriptPubKeyBytes_ = scriptPubKey.Script;
  QEL_ASSIGN_OR_RETURN(auto pkPops, parseScriptAndVerifySize(vm->scriptPubKeyBytes_));

  vm->isP2SH_ = isScriptHash(pkPops);
  // Three is the most a run can need: signature script, script public key and redeem script.
  vm->scripts_.reserve(3);
  vm->scripts_.push_back(std::move(sigPops));
  vm->scripts_.push_back(std::move(pkPops));
  // validPC rejects offset 0 of an empty script, so the run has to start at the script public key.
  if (scriptSig.empty()) vm->scriptIdx_ = 1;

  vm->tx_ = &tx;
  vm->txIdx_ = txIdx;
  vm->sigHashReusedValues_ = &sighashReusedValues;
  return vm;
}

bool Engine::isBranchExecuting() const {
  // The top entry is enough: a conditional nested in a branch not taken has its own state,
  // OpCondSkip, so no outer entry need be looked at.
  return condStack_.empty() || condStack_.back() == OpCondTrue;
}

util::errors::Result<void> Engine::executeOpcode(const parsedOpcode& pop) {
  // Disabled opcodes fail wherever they stand, taken branch or not.
  if (pop.isDisabled()) {
    return scriptError(
        ErrDisabledOpcode,
        util::errors::Sprintf("attempt to execute disabled opcode %s", pop.op->name));
  }
  const std::uint8_t value = pop.op->value;
  // Like the disabled opcodes, these two fail even in a branch not taken, since the branch test
  // comes further down.
  if (value == OpVerIf || value == OpVerNotIf) {
    return scriptError(
        ErrReservedOpcode,
        util::errors::Sprintf("attempt to execute reserved opcode %s", pop.op->name));
  }
  // Opcodes above Op16 count even where they are skipped: the 201st passes and the 202nd fails.
  // Lower values, the pushes among them, are held to the element size instead.
  if (value > Op16) {
    numOps_++;
    if (numOps_ > MaxOpsPerScript) {
      return scriptError(
          ErrTooManyOperations,
          util::errors::Sprintf("exceeded max operation limit of %d", MaxOpsPerScript));
    }
  } else if (pop.data.size() > static_cast<size_t>(MaxScriptElementSize)) {
    return scriptError(ErrElementTooBig,
                       util::errors::Sprintf("element size %d exceeds max allowed size %d",
                                             pop.data.size(), MaxScriptElementSize));
  }

  const bool executing = isBranchExecuting();
  // Conditionals still run in a branch not taken, because their handlers must keep the condition
  // stack in step with nesting and find the matching end.
  if (!executing && !pop.isConditional()) return util::errors::Ok();

  // The encoding of a push matters only where it executes; a skipped one returned above.
  if (executing && value >= OpData1 && value <= OpPushData4) {
    QEL_RETURN_IF_ERROR(pop.checkMinimalDataPush());
  }
  return pop.op->opfunc(pop, *this);
}

// Tells whether an opcode stands at the program counter. It fails once the last script has ended,
// which is what a further Step after the end runs into.
util::errors::Result<void> Engine::validPC() const {
  const int numScripts = static_cast<int>(scripts_.size());
  if (scriptIdx_ >= numScripts) {
    return scriptError(ErrInvalidProgramCounter,
                       util::errors::Sprintf("past input scripts %d:%d %d:xxxx", scriptIdx_,
                                             scriptOff_, numScripts));
  }
  const int scriptLen = static_cast<int>(scripts_[static_cast<size_t>(scriptIdx_)].size());
  if (scriptOff_ >= scriptLen) {
    return scriptError(ErrInvalidProgramCounter,
                       util::errors::Sprintf("past input scripts %d:%d %d:%04d", scriptIdx_,
                                             scriptOff_, scriptIdx_, scriptLen));
  }
  return util::errors::Ok();
}

// Runs one opcode, then enforces the stack limit and, at the end of a script, moves to the next.
// The transition happens in the same call as the script's last opcode.
util::errors::Result<bool> Engine::Step() {
  QEL_RETURN_IF_ERROR(validPC());
  const auto& script = scripts_[static_cast<size_t>(scriptIdx_)];
  const parsedOpcode& pop = script[static_cast<size_t>(scriptOff_)];
  scriptOff_++;

  QEL_RETURN_IF_ERROR(executeOpcode(pop));

  // Measured after the opcode has run, so 244 items pass and the 245th is an error.
  const std::int32_t combinedStackSize = dstack_.Depth() + astack_.Depth();
  if (combinedStackSize > MaxStackSize) {
    return scriptError(ErrStackOverflow,
                       util::errors::Sprintf("combined stack size %d > max allowed %d",
                                             combinedStackSize, MaxStackSize));
  }

  if (static_cast<size_t>(scriptOff_) < script.size()) return false;

  // End of a script.
  if (!condStack_.empty()) {
    // A conditional must close in the script that opened it; it cannot continue in the next one.
    return scriptError(ErrUnbalancedConditional, "end of script reached in conditional execution");
  }
  astack_.Clear();
  numOps_ = 0;
  scriptOff_ = 0;

  if (scriptIdx_ == 0 && isP2SH_) {
    scriptIdx_++;
    // The script public key consumes the redeem script when it hashes it, so the stack is saved
    // first. With items {a, r} the hash check leaves {a, true}; later r is taken from the saved
    // copy and {a} is restored.
    savedFirstStack_ = dstack_.Items();
  } else if (scriptIdx_ == 1 && isP2SH_) {
    // The index must move first: CheckErrorCondition reports an unfinished script while the index
    // is below the script count. Going from 1 to 2 with two scripts loaded satisfies it.
    scriptIdx_++;
    QEL_RETURN_IF_ERROR(CheckErrorCondition(false));
    // The signature script is push-only and not empty (else the script
    // public key, which pops, would have failed), so it left an item.
    QEL_CHECK(!savedFirstStack_.empty(),
              "pay-to-script-hash without a saved signature-script stack");
    // Moved into the engine before parsing, because the parsed redeem script views these bytes for
    // the rest of the run.
    redeemScriptBytes_ = std::move(savedFirstStack_.back());
    savedFirstStack_.pop_back();
    // Bounded by the element size limit, so no size check here.
    QEL_ASSIGN_OR_RETURN(auto redeemPops, parseScript(redeemScriptBytes_));
    scripts_.push_back(std::move(redeemPops));
    dstack_.SetItems(std::move(savedFirstStack_));
    savedFirstStack_.clear();
  } else {
    scriptIdx_++;
  }

  // An empty script has no opcode for validPC to accept, so it is passed over. With a signature
  // script and an empty script public key, the index goes from 0 to 1 and then to 2, which ends
  // the run.
  if (static_cast<size_t>(scriptIdx_) < scripts_.size() &&
      scripts_[static_cast<size_t>(scriptIdx_)].empty()) {
    scriptIdx_++;
  }
  return static_cast<size_t>(scriptIdx_) >= scripts_.size();
}

util::errors::Result<void> Engine::Execute() {
  // See NewEngine: unknown script versions always succeed.
  if (scriptVersion_ > MaxScriptPublicKeyVersion) {
    log().Tracef(
        "The version of the scriptPublicKey is higher than the known version - the "
        "Execute function returns true.");
    return util::errors::Ok();
  }
  for (;;) {
    if (tracing()) {
      // Taken before Step, which moves the program counter past this opcode.
      auto pc = DisasmPC();
      if (pc.has_value()) {
        log().Tracef("stepping %s", *pc);
      } else {
        log().Tracef("stepping (%s)", pc.error().Message());
      }
    }
    QEL_ASSIGN_OR_RETURN(bool done, Step());
    if (tracing()) {
      if (dstack_.Depth() != 0) log().Tracef("Stack:\n%s", dstack_.String());
      if (astack_.Depth() != 0) log().Tracef("AltStack:\n%s", astack_.String());
    }
    if (done) break;
  }
  return CheckErrorCondition(true);
}

// Pops the top item, so a second call would judge a different stack. Step passes false for the
// hash check of pay-to-script-hash, where items below the result are expected; Execute passes
// true.
util::errors::Result<void> Engine::CheckErrorCondition(bool finalScript) {
  if (static_cast<size_t>(scriptIdx_) < scripts_.size()) {
    return scriptError(ErrScriptUnfinished, "error check when script unfinished");
  }
  if (finalScript) {
    if (dstack_.Depth() > 1) {
      return scriptError(ErrCleanStack, util::errors::Sprintf("stack contains %d unexpected items",
                                                              dstack_.Depth() - 1));
    }
    if (dstack_.Depth() < 1) {
      return scriptError(ErrEmptyStack, "stack empty at end of script execution");
    }
  }
  QEL_ASSIGN_OR_RETURN(bool v, dstack_.PopBool());
  if (!v) {
    if (tracing()) {
      auto script0 = DisasmScript(0);
      auto script1 = DisasmScript(1);
      log().Tracef("scripts failed: script0: %s\nscript1: %s",
                   script0.has_value() ? *script0 : std::string(),
                   script1.has_value() ? *script1 : std::string());
    }
    return scriptError(ErrEvalFalse, "false stack entry at end of script execution");
  }
  return util::errors::Ok();
}

// Does no range check of its own; DisasmPC and DisasmScript check the indices first. Both numbers
// are hexadecimal, as in "01:0000: OP_DROP".
std::string Engine::disasm(int scriptIdx, int scriptOff) const {
  const auto& pop = scripts_[static_cast<size_t>(scriptIdx)][static_cast<size_t>(scriptOff)];
  return util::errors::Sprintf("%02x:%04x: %s", scriptIdx, scriptOff, pop.print());
}

util::errors::Result<std::string> Engine::DisasmPC() const {
  QEL_RETURN_IF_ERROR(validPC());
  return disasm(scriptIdx_, scriptOff_);
}

util::errors::Result<std::string> Engine::DisasmScript(int idx) const {
  if (idx < 0)
    return scriptError(ErrInvalidIndex, util::errors::Sprintf("script index %d < 0", idx));
  if (static_cast<size_t>(idx) >= scripts_.size()) {
    return scriptError(ErrInvalidIndex, util::errors::Sprintf("script index %d >= total scripts %d",
                                                              idx, scripts_.size()));
  }
  std::string out;
  const auto& script = scripts_[static_cast<size_t>(idx)];
  for (size_t i = 0; i < script.size(); ++i) {
    out += disasm(idx, static_cast<int>(i));
    out += '\n';
  }
  return out;
}

}  // namespace domain::consensus::utils::txscript
