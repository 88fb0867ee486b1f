#pragma once

// Conversions between the consensus objects and their stored messages.
//
// Writing conversions trust the consensus object. Reading conversions treat
// the stored message as untrusted input: they check the size of every hash
// and identifier and the range of every narrowed number, and return the first
// error found and no object.

#include <cstdint>
#include <vector>

#include "dbobjects.pb.h"
#include "domain/consensus/model/externalapi/hash.h"
#include "domain/consensus/model/externalapi/subnetworkid.h"
#include "domain/consensus/model/externalapi/transaction.h"
#include "util/bigint/bigint.h"
#include "util/errors/errors.h"

namespace domain::consensus::database::serialization {

// The generated messages (proto package `serialization`).
namespace pb = ::serialization;

using model::externalapi::DomainHash;
using model::externalapi::DomainOutpoint;
using model::externalapi::DomainSubnetworkID;
using model::externalapi::DomainTransactionID;
using model::externalapi::ScriptPublicKey;
using util::errors::Result;

pb::DbHash DomainHashToDbHash(const DomainHash& hash);
Result<DomainHash> DbHashToDomainHash(const pb::DbHash& dbHash);

void DomainHashesToDbHashes(const std::vector<DomainHash>& hashes,
                            google::protobuf::RepeatedPtrField<pb::DbHash>* out);
Result<std::vector<DomainHash>> DbHashesToDomainHashes(
    const google::protobuf::RepeatedPtrField<pb::DbHash>& dbHashes);

pb::DbTransactionId DomainTransactionIDToDbTransactionID(const DomainTransactionID& id);
Result<DomainTransactionID> DbTransactionIDToDomainTransactionID(const pb::DbTransactionId& dbId);

pb::DbSubnetworkId DomainSubnetworkIDToDbSubnetworkID(const DomainSubnetworkID& id);
Result<DomainSubnetworkID> DbSubnetworkIDToDomainSubnetworkID(const pb::DbSubnetworkId& dbId);

pb::DbOutpoint DomainOutpointToDbOutpoint(const DomainOutpoint& outpoint);
Result<DomainOutpoint> DbOutpointToDomainOutpoint(const pb::DbOutpoint& dbOutpoint);

pb::DbScriptPublicKey ScriptPublicKeyToDBScriptPublicKey(const ScriptPublicKey& spk);
Result<ScriptPublicKey> DBScriptPublicKeyToScriptPublicKey(const pb::DbScriptPublicKey& dbSpk);

// Blue work: the big-endian magnitude without leading zero bytes, empty for
// zero; read back as an unsigned big-endian number.
std::string BlueWorkToBytes(const util::bigint::BigInt& blueWork);
util::bigint::BigInt BytesToBlueWork(const std::string& bytes);

// The error for a sub-message that every writer sets but a stored message
// lacks (a damaged or foreign database).
util::errors::Error MissingField(const char* message, const char* field);

}  // namespace domain::consensus::database::serialization
