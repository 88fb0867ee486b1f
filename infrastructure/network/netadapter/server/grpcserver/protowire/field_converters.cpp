/*
 * Converts hashes, transaction and subnetwork ids, network addresses, outpoints, UTXO entries and
 * script public keys between their protobuf form and the application's own types. Reading takes a
 * pointer, answers null with an error naming the wire type, and yields a value only when the
 * checks pass. Writing has no failure to report and fills a message that the caller supplies.
 * Compound types call the converters of their parts, so an outpoint with a null transaction id
 * fails with the id's error, not one of its own.
 */
#include <cstdint>

#include "domain/consensus/utils/subnetworks/subnetworks.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/converters.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/protowire.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/wire_helpers.h"
#include "p2p.pb.h"

namespace infrastructure::network::netadapter::server::grpcserver::protowire {

using util::errors::Error;

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid and every required-field error wraps the same base error.
const Error& ErrorNil() {
  static const Error kErrorNil = Error::New("a required field is nil");
  return kErrorNil;
}

Error requiredFieldError(const char* what) { return ErrorNil().Wrap(what); }

Result<externalapi::DomainHash> toDomainHash(const ::protowire::Hash* x) {
  if (x == nullptr) return requiredFieldError("Hash is nil");
  return externalapi::NewDomainHashFromByteSlice(byteSpan(x->bytes()));
}

void fromDomainHash(const externalapi::DomainHash& h, ::protowire::Hash* out) {
  out->set_bytes(wireBytes(h.Bytes()));
}

Result<externalapi::DomainTransactionID> toDomainTransactionID(
    const ::protowire::TransactionId* x) {
  if (x == nullptr) return requiredFieldError("TransactionId is nil");
  // The bytes are first read as a plain hash, so a bad id fails with the hash's own error; only
  // then is it given the id type.
  QEL_ASSIGN_OR_RETURN(auto hash, externalapi::NewDomainHashFromByteSlice(byteSpan(x->bytes())));
  return externalapi::DomainTransactionID(hash);
}

void fromDomainTransactionID(const externalapi::DomainTransactionID& id,
                             ::protowire::TransactionId* out) {
  out->set_bytes(wireBytes(id.Bytes()));
}

Result<externalapi::DomainSubnetworkID> toDomainSubnetworkID(const ::protowire::SubnetworkId* x) {
  if (x == nullptr) return requiredFieldError("SubnetworkId is nil");
  return domain::consensus::utils::subnetworks::FromBytes(byteSpan(x->bytes()));
}

void fromDomainSubnetworkID(const externalapi::DomainSubnetworkID& id,
                            ::protowire::SubnetworkId* out) {
  out->set_bytes(wireBytes(id.Bytes()));
}

Result<appmessage::NetAddress> toAppNetAddress(const ::protowire::NetAddress* x) {
  if (x == nullptr) return requiredFieldError("NetAddress is nil");
  // Checked before the narrowing cast below: 65535 passes, while 65536 would otherwise wrap to
  // port 0.
  if (x->port() > UINT16_MAX) {
    return Error::Newf("port number is larger than %d", UINT16_MAX);
  }
  appmessage::NetAddress a;
  a.Timestamp = util::mstime::UnixMilliseconds(x->timestamp());
  a.IP = byteVector(x->ip());
  a.Port = static_cast<std::uint16_t>(x->port());
  return a;
}

void fromAppNetAddress(const appmessage::NetAddress& a, ::protowire::NetAddress* out) {
  out->set_timestamp(a.Timestamp.UnixMilliseconds());
  out->set_ip(wireBytes(a.IP));
  out->set_port(a.Port);
}

Result<appmessage::Outpoint> toAppOutpoint(const ::protowire::Outpoint* x) {
  if (x == nullptr) return requiredFieldError("Outpoint is nil");
  QEL_ASSIGN_OR_RETURN(auto txID, toDomainTransactionID(QEL_PRESENT(*x, transactionid)));
  return appmessage::Outpoint{txID, x->index()};
}

void fromAppOutpoint(const appmessage::Outpoint& o, ::protowire::Outpoint* out) {
  // Taking the id writable creates the submessage, so it is present on the wire whatever its
  // value.
  fromDomainTransactionID(o.TxID, out->mutable_transactionid());
  out->set_index(o.Index);
}

Result<appmessage::UTXOEntry> toAppUTXOEntry(const ::protowire::UtxoEntry* x) {
  if (x == nullptr) return requiredFieldError("UtxoEntry is nil");
  // Converted before the entry is built, so a refused script returns early and no half-filled
  // entry exists.
  QEL_ASSIGN_OR_RETURN(auto spk, toDomainScriptPublicKey(QEL_PRESENT(*x, scriptpublickey)));
  appmessage::UTXOEntry e;
  e.Amount = x->amount();
  e.ScriptPublicKey = std::move(spk);
  e.BlockDAAScore = x->blockdaascore();
  e.IsCoinbase = x->iscoinbase();
  return e;
}

void fromAppUTXOEntry(const appmessage::UTXOEntry& e, ::protowire::UtxoEntry* out) {
  out->set_amount(e.Amount);
  fromDomainScriptPublicKey(e.ScriptPublicKey, out->mutable_scriptpublickey());
  out->set_blockdaascore(e.BlockDAAScore);
  out->set_iscoinbase(e.IsCoinbase);
}

Result<externalapi::ScriptPublicKey> toDomainScriptPublicKey(
    const ::protowire::ScriptPublicKey* x) {
  if (x == nullptr) return requiredFieldError("ScriptPublicKey is nil");
  // The wire field is wider than the domain's 16 bits. Without this check version 65536 would be
  // cast to 0 and the script read under another version.
  if (x->version() > UINT16_MAX) {
    return Error::New("ScriptPublicKey version is bigger then uint16.");
  }
  return externalapi::ScriptPublicKey{byteVector(x->script()),
                                      static_cast<std::uint16_t>(x->version())};
}

void fromDomainScriptPublicKey(const externalapi::ScriptPublicKey& s,
                               ::protowire::ScriptPublicKey* out) {
  out->set_script(wireBytes(s.Script));
  out->set_version(s.Version);
}

}  // namespace infrastructure::network::netadapter::server::grpcserver::protowire
