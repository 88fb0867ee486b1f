#pragma once

// The consensus data that RPC answers attach to blocks, transactions and
// outputs (verbose data), the difficulty ratio, and the conversion of a
// selected-chain change into its notification with the transactions each
// new chain block accepted.
//
// Each consensus query takes and releases the consensus lock by itself, so
// the pieces of one answer may come from consecutive states of the DAG.
// Nothing is cached: a failed call leaves nothing behind, and its caller
// drops the half-filled record.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "app/appmessage/rpc_messages.h"
#include "app/appmessage/rpc_records.h"
#include "app/rpc/rpccontext/context.h"
#include "domain/consensus/model/externalapi/block.h"
#include "domain/consensus/model/externalapi/consensus.h"
#include "domain/consensus/model/externalapi/events.h"
#include "domain/dagconfig/params.h"
#include "util/bigint/bigint.h"
#include "util/errors/errors.h"

namespace app::rpc::rpccontext {

namespace externalapi = domain::consensus::model::externalapi;

// The error (text "ErrBuildBlockVerboseDataInvalidBlock") that verbose data
// of an invalid block wraps; recognised by identity.
const util::errors::Error& ErrBuildBlockVerboseDataInvalidBlock();

// How many chain blocks one acceptance-data query covers, so that a long
// reorganisation costs a call per thousand blocks and no call holds the
// consensus lock for all of them.
inline constexpr std::size_t kAcceptanceDataChunk = 1000;

// PowMax / target of the compact bits, rounded to two decimal places
// (halves away from zero). A target that is not positive, which no valid
// header has, gives 0.
double GetDifficultyRatio(std::uint32_t bits, const domain::dagconfig::Params& params);

// num / den as the nearest double, ties to even, computed exactly (a
// truncating conversion is off by one unit in the last place about half of
// the time). REQUIRES: num >= 0, den > 0.
double bigRatToFloat64(const util::bigint::BigInt& num, const util::bigint::BigInt& den);

// Fills `block.VerboseData` for the block of `header`, and with
// `includeTransactionVerboseData` every transaction's. `domainBlock` is the
// block when the caller has it (otherwise it is fetched unless the block is
// header-only). An invalid block fails with
// "cannot build verbose data for invalid block: ErrBuildBlockVerboseDataInvalidBlock";
// consensus errors come back unchanged.
util::errors::Result<void> PopulateBlockWithVerboseData(externalapi::Consensus& consensus,
                                                        const domain::dagconfig::Params& params,
                                                        appmessage::RPCBlock& block,
                                                        const externalapi::BlockHeader& header,
                                                        const externalapi::DomainBlock* domainBlock,
                                                        bool includeTransactionVerboseData);

// Fills the verbose data of `transaction`, its inputs and its outputs; the
// block hash and time only with a header. Errors: the conversion's of the
// transaction or of an output's script.
util::errors::Result<void> PopulateTransactionWithVerboseData(
    externalapi::Consensus& consensus, const domain::dagconfig::Params& params,
    appmessage::RPCTransaction& transaction, const externalapi::BlockHeader* header);

// The chain change as a notification; with `includeAcceptedTransactionIDs`
// one record per added block, from one acceptance-data query per
// kAcceptanceDataChunk added blocks. The first failing query fails it.
util::errors::Result<
    std::shared_ptr<appmessage::VirtualSelectedParentChainChangedNotificationMessage>>
ConvertVirtualSelectedParentChainChangesToChainChangedNotificationMessage(
    externalapi::Consensus& consensus, const externalapi::SelectedChainPath& path,
    bool includeAcceptedTransactionIDs);

// The same three over the context's active consensus and network.
util::errors::Result<void> PopulateBlockWithVerboseData(Context& context,
                                                        appmessage::RPCBlock& block,
                                                        const externalapi::BlockHeader& header,
                                                        const externalapi::DomainBlock* domainBlock,
                                                        bool includeTransactionVerboseData);
util::errors::Result<void> PopulateTransactionWithVerboseData(
    Context& context, appmessage::RPCTransaction& transaction,
    const externalapi::BlockHeader* header);
util::errors::Result<
    std::shared_ptr<appmessage::VirtualSelectedParentChainChangedNotificationMessage>>
ConvertVirtualSelectedParentChainChangesToChainChangedNotificationMessage(
    Context& context, const externalapi::SelectedChainPath& path,
    bool includeAcceptedTransactionIDs);

}  // namespace app::rpc::rpccontext
