/*
 * Turns hashes, identifiers, outpoints, script public keys and blue work into stored messages and
 * back, as the shared base for the block and GHOSTDAG conversions. Fixed-size values travel as raw
 * byte strings, so on reading their length has to be checked again before an object is built.
 * Larger readers call the smaller ones and pass the first error up. Nothing here keeps state, so
 * calls may come in any order.
 */
#include "domain/consensus/database/serialization/common.h"

#include "domain/consensus/utils/subnetworks/subnetworks.h"

namespace domain::consensus::database::serialization {

using util::errors::Error;
using util::errors::SourceLocation;

namespace {

// The span borrows the string's memory, so the string must outlive every use of it.
std::span<const std::uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The length is passed explicitly, so zero bytes inside a hash do not cut the string short.
template <size_t N>
std::string stringOf(std::span<const std::uint8_t, N> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

Error MissingField(const char* message, const char* field) {
  return Error::Newf(SourceLocation::current(), "stored %s has no %s", message, field);
}

pb::DbHash DomainHashToDbHash(const DomainHash& hash) {
  pb::DbHash out;
  out.set_hash(stringOf(hash.Bytes()));
  return out;
}

Result<DomainHash> DbHashToDomainHash(const pb::DbHash& dbHash) {
  return model::externalapi::NewDomainHashFromByteSlice(bytesOf(dbHash.hash()));
}

void DomainHashesToDbHashes(const std::vector<DomainHash>& hashes,
                            google::protobuf::RepeatedPtrField<pb::DbHash>* out) {
  // Entries are appended in order and `out` is not cleared, so it should start out empty.
  out->Reserve(static_cast<int>(hashes.size()));
  for (const auto& h : hashes) *out->Add() = DomainHashToDbHash(h);
}

Result<std::vector<DomainHash>> DbHashesToDomainHashes(
    const google::protobuf::RepeatedPtrField<pb::DbHash>& dbHashes) {
  std::vector<DomainHash> out;
  out.reserve(static_cast<size_t>(dbHashes.size()));
  for (const auto& dbHash : dbHashes) {
    // One bad hash ends the whole read, and the hashes collected so far are dropped.
    QEL_ASSIGN_OR_RETURN(auto h, DbHashToDomainHash(dbHash));
    out.push_back(h);
  }
  return out;
}

pb::DbTransactionId DomainTransactionIDToDbTransactionID(const DomainTransactionID& id) {
  pb::DbTransactionId out;
  out.set_transactionid(stringOf(id.Bytes()));
  return out;
}

Result<DomainTransactionID> DbTransactionIDToDomainTransactionID(const pb::DbTransactionId& dbId) {
  QEL_ASSIGN_OR_RETURN(
      auto h, model::externalapi::NewDomainHashFromByteSlice(bytesOf(dbId.transactionid())));
  return DomainTransactionID(h);
}

pb::DbSubnetworkId DomainSubnetworkIDToDbSubnetworkID(const DomainSubnetworkID& id) {
  pb::DbSubnetworkId out;
  out.set_subnetworkid(stringOf(id.Bytes()));
  return out;
}

Result<DomainSubnetworkID> DbSubnetworkIDToDomainSubnetworkID(const pb::DbSubnetworkId& dbId) {
  return utils::subnetworks::FromBytes(bytesOf(dbId.subnetworkid()));
}

pb::DbOutpoint DomainOutpointToDbOutpoint(const DomainOutpoint& outpoint) {
  pb::DbOutpoint out;
  *out.mutable_transactionid() = DomainTransactionIDToDbTransactionID(outpoint.TransactionID);
  out.set_index(outpoint.Index);
  return out;
}

Result<DomainOutpoint> DbOutpointToDomainOutpoint(const pb::DbOutpoint& dbOutpoint) {
  // Without this check an absent ID would read as an empty string and be reported as a wrong size.
  // The index has no such check, because index 0 is not written and looks the same as an absent
  // one.
  if (!dbOutpoint.has_transactionid()) return MissingField("outpoint", "transaction ID");
  QEL_ASSIGN_OR_RETURN(auto id, DbTransactionIDToDomainTransactionID(dbOutpoint.transactionid()));
  return DomainOutpoint{id, dbOutpoint.index()};
}

pb::DbScriptPublicKey ScriptPublicKeyToDBScriptPublicKey(const ScriptPublicKey& spk) {
  pb::DbScriptPublicKey out;
  out.set_script(std::string(spk.Script.begin(), spk.Script.end()));
  out.set_version(spk.Version);
  return out;
}

Result<ScriptPublicKey> DBScriptPublicKeyToScriptPublicKey(const pb::DbScriptPublicKey& dbSpk) {
  // The stored number is wider than 16 bits. 0xffff passes, while 0x10000 would become version 0
  // in the cast below.
  if (dbSpk.version() > 0xffff) {
    return Error::New("The version on ScriptPublicKey is bigger then uint16.");
  }
  const auto& script = dbSpk.script();
  return ScriptPublicKey{std::vector<std::uint8_t>(script.begin(), script.end()),
                         static_cast<std::uint16_t>(dbSpk.version())};
}

std::string BlueWorkToBytes(const util::bigint::BigInt& blueWork) {
  auto bytes = blueWork.BytesBE();
  return std::string(bytes.begin(), bytes.end());
}

// Any byte string is a valid number here, so there is no error to return, and an empty string
// gives zero.
util::bigint::BigInt BytesToBlueWork(const std::string& bytes) {
  return util::bigint::BigInt::FromBytesBE(bytesOf(bytes));
}

}  // namespace domain::consensus::database::serialization
