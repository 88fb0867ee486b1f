#pragma once

// Conversions between the consensus's domain values and their RPC record
// forms, where every hash, ID, script and payload is hexadecimal text. The
// renderers never fail and write lower case; the parsers accept either case,
// stop at the first bad field and return its error as it is, so that the
// RPC command handlers add their own context.

#include "app/appmessage/rpc_records.h"
#include "domain/consensus/model/externalapi/block.h"
#include "domain/consensus/model/externalapi/transaction.h"
#include "domain/consensus/model/externalapi/utxo.h"
#include "util/errors/errors.h"

namespace app::appmessage {

namespace externalapi = domain::consensus::model::externalapi;

// The transaction ID through the hash text parser, then the index.
util::errors::Result<externalapi::DomainOutpoint> RPCOutpointToDomainOutpoint(
    const RPCOutpoint& outpoint);

// Inputs (outpoint, then signature script) in order, then output scripts in
// order, the subnetwork ID and the payload. Fee, mass, ID and the inputs'
// UTXO entries stay unset; verbose data is ignored.
util::errors::Result<externalapi::DomainTransaction> RPCTransactionToDomainTransaction(
    const RPCTransaction& transaction);

// No verbose data is written: the RPC layer adds it where a command asks.
RPCTransaction DomainTransactionToRPCTransaction(const externalapi::DomainTransaction& transaction);

RPCBlock DomainBlockToRPCBlock(const externalapi::DomainBlock& block);

// Parent hashes level by level, the three merkle and commitment hashes, the
// blue work, the pruning point, then each transaction. The blue work must be
// one or more hexadecimal digits and nothing else; a header version above
// 65535 is refused rather than truncated.
util::errors::Result<externalapi::DomainBlock> RPCBlockToDomainBlock(const RPCBlock& block);

// A domain UTXO entry with the entry's amount, script public key (the script
// decoded from its hexadecimal text, with its version), block DAA score and
// coinbase flag. Error: the hexadecimal decoding error of the script text.
util::errors::Result<externalapi::UTXOEntryPtr> RPCUTXOEntryToUTXOEntry(const RPCUTXOEntry& entry);

}  // namespace app::appmessage
