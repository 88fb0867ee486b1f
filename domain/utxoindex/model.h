#pragma once

// The values the UTXO index hands out: UTXOs per script public key and the
// net change of one update.

#include <string>
#include <unordered_map>

#include "domain/consensus/model/externalapi/transaction.h"
#include "domain/consensus/model/externalapi/utxo.h"

namespace domain::utxoindex {

using consensus::model::externalapi::DomainOutpoint;
using consensus::model::externalapi::ScriptPublicKey;
using consensus::model::externalapi::UTXOEntryPtr;

// A script public key as a byte string: the version as two bytes
// little-endian, then the script (ScriptPublicKey::String).
using ScriptPublicKeyString = std::string;

using UTXOOutpointEntryPairs = std::unordered_map<DomainOutpoint, UTXOEntryPtr>;

// The net additions and removals of one update, per script public key. An
// outpoint in both maps was spent and created again with another DAA score.
struct UTXOChanges {
  std::unordered_map<ScriptPublicKeyString, UTXOOutpointEntryPairs> Added;
  std::unordered_map<ScriptPublicKeyString, UTXOOutpointEntryPairs> Removed;
};

}  // namespace domain::utxoindex
