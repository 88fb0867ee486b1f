/*
 * Gives transactions their text forms, their equality and the copying of their cached ID. Equality
 * runs from a transaction down to its inputs and outputs and stops at the first difference. Values
 * filled in later (UTXO entry, fee, mass, ID) are checked only when both sides have them, and a
 * conflict there raises a fatal error instead of returning false.
 */
#include "domain/consensus/model/externalapi/transaction.h"

#include <fmt/format.h>

#include "domain/consensus/model/externalapi/utxo.h"

namespace domain::consensus::model::externalapi {

std::string DomainOutpoint::String() const {
  return fmt::format("({}: {})", TransactionID.String(), Index);
}

std::string ScriptPublicKey::String() const {
  std::string out;
  out.reserve(2 + Script.size());
  // Low byte first: version 0x0201 is written as 01 02. No length follows, because the script runs
  // to the end of the string.
  out.push_back(static_cast<char>(Version & 0xff));
  out.push_back(static_cast<char>(Version >> 8));
  out.append(Script.begin(), Script.end());
  return out;
}

ScriptPublicKey NewScriptPublicKeyFromString(std::string_view text) {
  QEL_CHECK(text.size() >= 2, "script public key string too short: %d bytes", text.size());
  ScriptPublicKey spk;
  // Each char goes through uint8_t first, since a signed char of 0x80 or more would sign-extend
  // and corrupt the other byte. Bytes 01 02 give 1 | (2 << 8) = 513.
  spk.Version = static_cast<std::uint16_t>(static_cast<std::uint8_t>(text[0]) |
                                           (static_cast<std::uint8_t>(text[1]) << 8));
  spk.Script.assign(text.begin() + 2, text.end());
  return spk;
}

bool DomainTransactionInput::Equal(const DomainTransactionInput& other) const {
  if (PreviousOutpoint != other.PreviousOutpoint || SignatureScript != other.SignatureScript ||
      Sequence != other.Sequence || SigOpCount != other.SigOpCount) {
    return false;
  }
  if (UTXOEntry && other.UTXOEntry && !UTXOEntry->Equal(*other.UTXOEntry)) {
    QEL_FATAL("identical inputs should always have the same UTXO entry");
  }
  return true;
}

CachedTransactionID::CachedTransactionID(const CachedTransactionID& other) {
  if (auto id = other.Get()) Set(*id);
}

CachedTransactionID& CachedTransactionID::operator=(const CachedTransactionID& other) {
  if (this != &other) {
    auto id = other.Get();
    // Set ignores a value while one is present, so the old ID must be cleared first. An empty
    // source leaves this one empty.
    Clear();
    if (id) Set(*id);
  }
  return *this;
}

bool DomainTransaction::Equal(const DomainTransaction& other) const {
  if (Version != other.Version) return false;
  if (Inputs.size() != other.Inputs.size()) return false;
  for (size_t i = 0; i < Inputs.size(); ++i) {
    if (!Inputs[i].Equal(other.Inputs[i])) return false;
  }
  if (Outputs.size() != other.Outputs.size()) return false;
  for (size_t i = 0; i < Outputs.size(); ++i) {
    if (!Outputs[i].Equal(other.Outputs[i])) return false;
  }
  if (LockTime != other.LockTime || SubnetworkID != other.SubnetworkID || Gas != other.Gas ||
      Payload != other.Payload) {
    return false;
  }
  // Reached only when all fields above match. Fees 10 and 0 pass, 10 and 11 are fatal.
  if (Fee != 0 && other.Fee != 0 && Fee != other.Fee) {
    QEL_FATAL("identical transactions should always have the same fee");
  }
  if (Mass != 0 && other.Mass != 0 && Mass != other.Mass) {
    QEL_FATAL("identical transactions should always have the same mass");
  }
  auto id = ID.Get();
  auto otherID = other.ID.Get();
  if (id && otherID && *id != *otherID) {
    QEL_FATAL("identical transactions should always have the same ID");
  }
  return true;
}

}  // namespace domain::consensus::model::externalapi
