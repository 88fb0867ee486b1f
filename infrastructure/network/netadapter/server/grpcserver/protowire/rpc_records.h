#pragma once

// Internal to protowire: the conversions of the records that RPC members
// nest. Receive converters take the wire record by pointer (null is the
// missing record) and fail with the first error met; text is taken as it
// is, only the 32-bit wire values that the application holds narrower are
// checked. The records that hold text lists are taken writable and consumed:
// their lists are moved out, leaving empty strings behind, whether the
// conversion succeeds or fails. Send converters fill a fresh wire record and
// never fail.

#include <optional>

#include "app/appmessage/message.h"
#include "app/appmessage/rpc_records.h"
#include "util/errors/errors.h"

namespace protowire {
class RPCError;
class RpcBlock;
class RpcBlockHeader;
class RpcBlockVerboseData;
class RpcTransaction;
class RpcTransactionInput;
class RpcTransactionOutput;
class RpcScriptPublicKey;
class RpcTransactionVerboseData;
class RpcUtxoEntry;
class UtxosByAddressesEntry;
class MempoolEntry;
class MempoolEntryByAddress;
class BalancesByAddressEntry;
class GetConnectedPeerInfoMessage;
class GetPeerAddressesKnownAddressMessage;
class AcceptedTransactionIds;
}  // namespace protowire

namespace infrastructure::network::netadapter::server::grpcserver::protowire {

namespace appmessage = app::appmessage;
using util::errors::Result;

// A response's error: absent stays absent, both ways.
std::optional<appmessage::RPCError> toAppRPCError(const ::protowire::RPCError* x);
void fromAppRPCError(const appmessage::RPCError& e, ::protowire::RPCError* out);

Result<appmessage::RPCBlock> toAppRPCBlock(::protowire::RpcBlock* x);
void fromAppRPCBlock(const appmessage::RPCBlock& b, ::protowire::RpcBlock* out);
Result<appmessage::RPCBlockHeader> toAppRPCBlockHeader(::protowire::RpcBlockHeader* x);
void fromAppRPCBlockHeader(const appmessage::RPCBlockHeader& h, ::protowire::RpcBlockHeader* out);
Result<appmessage::RPCBlockVerboseData> toAppRPCBlockVerboseData(
    ::protowire::RpcBlockVerboseData* x);

Result<appmessage::RPCTransaction> toAppRPCTransaction(const ::protowire::RpcTransaction* x);
void fromAppRPCTransaction(const appmessage::RPCTransaction& tx, ::protowire::RpcTransaction* out);
Result<appmessage::RPCTransactionInput> toAppRPCTransactionInput(
    const ::protowire::RpcTransactionInput* x);
Result<appmessage::RPCTransactionOutput> toAppRPCTransactionOutput(
    const ::protowire::RpcTransactionOutput* x);
Result<appmessage::RPCScriptPublicKey> toAppRPCScriptPublicKey(
    const ::protowire::RpcScriptPublicKey* x);
Result<appmessage::RPCTransactionVerboseData> toAppRPCTransactionVerboseData(
    const ::protowire::RpcTransactionVerboseData* x);

Result<appmessage::RPCUTXOEntry> toAppRPCUTXOEntry(const ::protowire::RpcUtxoEntry* x);
// An entry whose UTXO entry is missing (or lacks its script) arrives without
// one; any other failure of the UTXO entry fails the whole entry.
Result<appmessage::UTXOsByAddressesEntry> toAppUTXOsByAddressesEntry(
    const ::protowire::UtxosByAddressesEntry* x);
void fromAppUTXOsByAddressesEntry(const appmessage::UTXOsByAddressesEntry& e,
                                  ::protowire::UtxosByAddressesEntry* out);

Result<appmessage::MempoolEntry> toAppMempoolEntry(const ::protowire::MempoolEntry* x);
void fromAppMempoolEntry(const appmessage::MempoolEntry& e, ::protowire::MempoolEntry* out);
Result<appmessage::MempoolEntryByAddress> toAppMempoolEntryByAddress(
    const ::protowire::MempoolEntryByAddress* x);
void fromAppMempoolEntryByAddress(const appmessage::MempoolEntryByAddress& e,
                                  ::protowire::MempoolEntryByAddress* out);

// The wire entry's own error is dropped on receipt and never sent.
Result<appmessage::BalancesByAddressesEntry> toAppBalancesByAddressesEntry(
    const ::protowire::BalancesByAddressEntry* x);
void fromAppBalancesByAddressesEntry(const appmessage::BalancesByAddressesEntry& e,
                                     ::protowire::BalancesByAddressEntry* out);

Result<appmessage::GetConnectedPeerInfoMessage> toAppGetConnectedPeerInfoMessage(
    const ::protowire::GetConnectedPeerInfoMessage* x);
void fromAppGetConnectedPeerInfoMessage(const appmessage::GetConnectedPeerInfoMessage& p,
                                        ::protowire::GetConnectedPeerInfoMessage* out);
Result<appmessage::GetPeerAddressesKnownAddressMessage> toAppGetPeerAddressesKnownAddressMessage(
    const ::protowire::GetPeerAddressesKnownAddressMessage* x);
void fromAppGetPeerAddressesKnownAddressMessage(
    const appmessage::GetPeerAddressesKnownAddressMessage& a,
    ::protowire::GetPeerAddressesKnownAddressMessage* out);

appmessage::AcceptedTransactionIDs toAppAcceptedTransactionIDs(
    ::protowire::AcceptedTransactionIds& x);
void fromAppAcceptedTransactionIDs(const appmessage::AcceptedTransactionIDs& a,
                                   ::protowire::AcceptedTransactionIds* out);

}  // namespace infrastructure::network::netadapter::server::grpcserver::protowire
