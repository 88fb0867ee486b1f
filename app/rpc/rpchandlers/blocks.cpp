// The handlers that answer questions about blocks, the virtual block and the
// DAG: GetBlock, GetBlocks, GetBlockCount, GetBlockDAGInfo,
// GetSelectedTipHash, GetVirtualSelectedParentBlueScore,
// GetVirtualSelectedParentChainFromBlock, EstimateNetworkHashesPerSecond,
// and GetHeaders and GetSubnetwork, which this node does not serve.
//
// Each consensus query asks the domain for the active consensus at that
// moment and takes the consensus lock by itself, so consecutive queries of
// one handler may see consecutive states of the DAG.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/appmessage/rpc_domain_converters.h"
#include "app/appmessage/rpc_messages.h"
#include "app/rpc/rpccontext/log.h"
#include "app/rpc/rpccontext/verbosedata.h"
#include "app/rpc/rpchandlers/rpchandlers.h"
#include "domain/consensus/model/externalapi/hash.h"
#include "domain/consensus/model/model.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/domain.h"

namespace app::rpc::rpchandlers {

namespace {

namespace externalapi = domain::consensus::model::externalapi;
using externalapi::DomainHash;

// The most blocks a safe-mode client may ask a hash-rate estimate over.
constexpr std::uint32_t kMaxSafeRPCWindowSize = 10000;

// Keeps the order of its input, which HandleGetBlocks needs for its hashes to line up with its
// blocks. An empty list gives an empty list.
std::vector<std::string> hashStrings(const std::vector<DomainHash>& hashes) {
  std::vector<std::string> out;
  out.reserve(hashes.size());
  for (const auto& hash : hashes) out.push_back(hash.String());
  return out;
}

// Answers the client with a response of the expected type that carries the error. To the caller
// this is a successful result; returning an error from a handler instead makes the handler itself
// fail. Response cannot be deduced from the argument, so each call names it.
template <typename Response>
HandlerResult refuse(appmessage::RPCError error) {
  auto response = std::make_shared<Response>();
  response->Error = std::move(error);
  return appmessage::MessagePtr(std::move(response));
}

// The block in RPC form, with its transactions only when asked for.
appmessage::RPCBlock rpcBlockOf(const externalapi::DomainBlock& block, bool includeTransactions) {
  if (includeTransactions) return appmessage::DomainBlockToRPCBlock(block);
  // Copies just the header into an empty block, so the conversion has no transactions to go
  // through.
  externalapi::DomainBlock headerOnly;
  headerOnly.Header = block.Header;
  return appmessage::DomainBlockToRPCBlock(headerOnly);
}

}  // namespace

// Parses the hash, fetches the block, converts it and adds the verbose data. Bad input and unknown
// or invalid blocks are refused with a message for the client, while other errors of the verbose
// data are returned as the handler's failure.
HandlerResult HandleGetBlock(rpccontext::Context& context, const std::shared_ptr<router::Router>&,
                             const appmessage::MessagePtr& request) {
  // The cast is not checked at run time, so this handler may be called only with a GetBlock
  // request. The same holds for the other handlers that cast their request.
  const auto& req = static_cast<const appmessage::GetBlockRequestMessage&>(*request);
  using Response = appmessage::GetBlockResponseMessage;
  auto hash = externalapi::NewDomainHashFromString(req.Hash);
  if (!hash) {
    return refuse<Response>(
        appmessage::RPCErrorf("Hash could not be parsed: %s", hash.error().Message()));
  }
  auto consensus = context.Domain->Consensus();
  auto block = consensus->GetBlockEvenIfHeaderOnly(*hash);
  // Every failure of the lookup gets this answer, without the consensus's own text.
  if (!block) return refuse<Response>(appmessage::RPCErrorf("Block %s not found", hash->String()));

  auto rpcBlock = rpcBlockOf(*block, req.IncludeTransactions);
  // With the domain block given, the verbose data lists the transaction IDs
  // also when the transactions themselves are left out.
  auto populated = rpccontext::PopulateBlockWithVerboseData(context, rpcBlock, *block->Header,
                                                            &*block, req.IncludeTransactions);
  if (!populated) {
    // Compared by identity, because the error arrives wrapped in a longer text. This is the one
    // failure of the verbose data that describes the client's block, so it becomes an answer.
    if (populated.error().Is(rpccontext::ErrBuildBlockVerboseDataInvalidBlock())) {
      return refuse<Response>(appmessage::RPCErrorf("Block %s is invalid", hash->String()));
    }
    return populated.error();
  }
  // Created after the verbose data has succeeded, so a half-filled block is never sent.
  auto response = appmessage::NewGetBlockResponseMessage();
  response->Block = std::move(rpcBlock);
  return appmessage::MessagePtr(std::move(response));
}

// Lists the low hash, then the hashes from there towards the virtual's selected parent, then that
// parent's anticone if the range got that far. The blocks themselves are added on request. Input
// that cannot be served is refused; a consensus query that fails for another reason fails the
// handler.
HandlerResult HandleGetBlocks(rpccontext::Context& context, const std::shared_ptr<router::Router>&,
                              const appmessage::MessagePtr& request) {
  const auto& req = static_cast<const appmessage::GetBlocksRequestMessage&>(*request);
  using Response = appmessage::GetBlocksResponseMessage;
  // Transactions travel inside their blocks, so asking for them without blocks has no meaning.
  if (req.IncludeTransactions && !req.IncludeBlocks) {
    return refuse<Response>(appmessage::RPCError{
        "If includeTransactions is set, then includeBlockVerboseData must be set as well"});
  }
  const auto& params = context.Config.NetParams();
  auto consensus = context.Domain->Consensus();

  // An empty low hash in the request means starting from genesis.
  DomainHash lowHash = params.GenesisHash;
  if (!req.LowHash.empty()) {
    auto parsed = externalapi::NewDomainHashFromString(req.LowHash);
    if (!parsed) {
      return refuse<Response>(appmessage::RPCErrorf("Could not decode lowHash %s: %s", req.LowHash,
                                                    parsed.error().Message()));
    }
    // An unknown hash shows up here as info without a header, not as an error, so it can be
    // refused while a failing query still fails the handler. A header is enough: the low block may
    // lack its body.
    QEL_ASSIGN_OR_RETURN(const auto info, consensus->GetBlockInfo(*parsed));
    if (!info.HasHeader()) {
      return refuse<Response>(appmessage::RPCErrorf("Could not find lowHash %s", req.LowHash));
    }
    lowHash = *parsed;
  }

  // Read once and used for the end of the range, the comparison and the anticone, so all three
  // speak of the same block even if the virtual moves on meanwhile.
  QEL_ASSIGN_OR_RETURN(const DomainHash selectedParent, consensus->GetVirtualSelectedParent());
  // The last argument limits the range, so the consensus may stop early; ActualHighHash tells
  // where it stopped.
  auto between = consensus->GetHashesBetween(lowHash, selectedParent, params.MergeSetSizeLimit + 1);
  if (!between) {
    // A low hash the node knows that does not lie below the virtual's
    // selected parent (a header ahead of the virtual, say) is a range the
    // consensus refuses: the client's doing, so it gets the reason.
    rpccontext::Log().Debugf("GetBlocks from %s refused: %s", lowHash.String(),
                             between.error().Message());
    return refuse<Response>(appmessage::RPCError{between.error().Message()});
  }

  std::vector<DomainHash> hashes;
  hashes.reserve(between->Hashes.size() + 1);
  // The low hash goes first whether or not the consensus returns it, and the loop below skips it
  // so that it is not listed twice.
  hashes.push_back(lowHash);
  for (const auto& hash : between->Hashes) {
    // The consensus may or may not count the low end itself.
    if (hash != lowHash) hashes.push_back(hash);
  }
  // Anticone blocks are neither ancestors nor descendants of the selected parent, so a range
  // ending there does not bring them. They are added only when the range reached it: after a
  // shortened range they would follow a gap of blocks that the client was not told about.
  if (between->ActualHighHash == selectedParent) {
    QEL_ASSIGN_OR_RETURN(const auto anticone, consensus->Anticone(selectedParent));
    hashes.insert(hashes.end(), anticone.begin(), anticone.end());
  }

  auto response = appmessage::NewGetBlocksResponseMessage();
  if (req.IncludeBlocks) {
    response->Blocks.reserve(hashes.size());
    // Walks the same list that becomes BlockHashes, so Blocks[i] belongs to BlockHashes[i]. One
    // block that fails here fails the whole request, as skipping it would shift the rest.
    for (const auto& hash : hashes) {
      QEL_ASSIGN_OR_RETURN(const auto block, consensus->GetBlockEvenIfHeaderOnly(hash));
      auto rpcBlock = rpcBlockOf(block, req.IncludeTransactions);
      // Unlike in HandleGetBlock no domain block is passed, so the function fetches a block with a
      // body itself. An invalid block is not turned into a refusal here but fails the handler.
      QEL_RETURN_IF_ERROR(rpccontext::PopulateBlockWithVerboseData(
          context, rpcBlock, *block.Header, nullptr, req.IncludeTransactions));
      response->Blocks.push_back(std::move(rpcBlock));
    }
  }
  // Filled with or without blocks; without them Blocks stays empty.
  response->BlockHashes = hashStrings(hashes);
  return appmessage::MessagePtr(std::move(response));
}

HandlerResult HandleGetBlockCount(rpccontext::Context& context,
                                  const std::shared_ptr<router::Router>&,
                                  const appmessage::MessagePtr&) {
  // The same sync info supplies the block and header counts of HandleGetBlockDAGInfo.
  QEL_ASSIGN_OR_RETURN(const auto syncInfo, context.Domain->Consensus()->GetSyncInfo());
  return appmessage::MessagePtr(appmessage::NewGetBlockCountResponseMessage(syncInfo));
}

// Fills the response query by query. The first one that fails drops it, so the client never sees
// an answer with some fields missing.
HandlerResult HandleGetBlockDAGInfo(rpccontext::Context& context,
                                    const std::shared_ptr<router::Router>&,
                                    const appmessage::MessagePtr&) {
  const auto& params = context.Config.NetParams();
  auto consensus = context.Domain->Consensus();
  auto response = appmessage::NewGetBlockDAGInfoResponseMessage();
  response->NetworkName = params.Name;
  QEL_ASSIGN_OR_RETURN(const auto syncInfo, consensus->GetSyncInfo());
  response->BlockCount = syncInfo.BlockCount;
  response->HeaderCount = syncInfo.HeaderCount;
  QEL_ASSIGN_OR_RETURN(const auto tips, consensus->Tips());
  response->TipHashes = hashStrings(tips);
  // The parents, bits, median time and DAA score come from this single query and so describe the
  // same virtual block. The tips, the counts and the pruning point are read separately and may
  // belong to a slightly different state.
  QEL_ASSIGN_OR_RETURN(const auto virtualInfo, consensus->GetVirtualInfo());
  response->VirtualParentHashes = hashStrings(virtualInfo.ParentHashes);
  // Relative to the network's easiest target: bits equal to PowMax give 1.0, a target half as
  // large gives 2.0.
  response->Difficulty = rpccontext::GetDifficultyRatio(virtualInfo.Bits, params);
  response->PastMedianTime = virtualInfo.PastMedianTime;
  response->VirtualDAAScore = virtualInfo.DAAScore;
  QEL_ASSIGN_OR_RETURN(const DomainHash pruningPoint, consensus->PruningPoint());
  response->PruningPointHash = pruningPoint.String();
  return appmessage::MessagePtr(std::move(response));
}

HandlerResult HandleGetSelectedTipHash(rpccontext::Context& context,
                                       const std::shared_ptr<router::Router>&,
                                       const appmessage::MessagePtr&) {
  // The selected tip is answered with the selected parent of the virtual block.
  QEL_ASSIGN_OR_RETURN(const DomainHash selectedTip,
                       context.Domain->Consensus()->GetVirtualSelectedParent());
  return appmessage::MessagePtr(
      appmessage::NewGetSelectedTipHashResponseMessage(selectedTip.String()));
}

HandlerResult HandleGetVirtualSelectedParentBlueScore(rpccontext::Context& context,
                                                      const std::shared_ptr<router::Router>&,
                                                      const appmessage::MessagePtr&) {
  auto consensus = context.Domain->Consensus();
  QEL_ASSIGN_OR_RETURN(const DomainHash selectedParent, consensus->GetVirtualSelectedParent());
  // Looks up the hash found just before, so the score belongs to that block even if the virtual
  // has changed in between. It is the selected parent's score, not the virtual's own.
  QEL_ASSIGN_OR_RETURN(const auto info, consensus->GetBlockInfo(selectedParent));
  return appmessage::MessagePtr(
      appmessage::NewGetVirtualSelectedParentBlueScoreResponseMessage(info.BlueScore));
}

// Refuses a start hash that does not parse or from which the consensus finds no path. A failure in
// the conversion afterwards is not the client's doing and fails the handler.
HandlerResult HandleGetVirtualSelectedParentChainFromBlock(rpccontext::Context& context,
                                                           const std::shared_ptr<router::Router>&,
                                                           const appmessage::MessagePtr& request) {
  const auto& req =
      static_cast<const appmessage::GetVirtualSelectedParentChainFromBlockRequestMessage&>(
          *request);
  using Response = appmessage::GetVirtualSelectedParentChainFromBlockResponseMessage;
  auto startHash = externalapi::NewDomainHashFromString(req.StartHash);
  if (!startHash) {
    return refuse<Response>(
        appmessage::RPCErrorf("Could not parse startHash: %s", startHash.error().Message()));
  }
  auto path = context.Domain->Consensus()->GetVirtualSelectedParentChainFromBlock(*startHash);
  if (!path) {
    return refuse<Response>(
        appmessage::RPCErrorf("Could not build virtual selected parent chain from %s: %s",
                              req.StartHash, path.error().Message()));
  }
  // Shares the conversion with the chain-changed notification, so both report a change in the same
  // form. With accepted IDs requested, 2500 added blocks cost three acceptance queries; without
  // them, none.
  QEL_ASSIGN_OR_RETURN(
      auto converted,
      rpccontext::ConvertVirtualSelectedParentChainChangesToChainChangedNotificationMessage(
          context, *path, req.IncludeAcceptedTransactionIDs));
  // The converted message was made for this call and is not used again, so its lists are moved out
  // instead of copied.
  return appmessage::MessagePtr(
      appmessage::NewGetVirtualSelectedParentChainFromBlockResponseMessage(
          std::move(converted->RemovedChainBlockHashes),
          std::move(converted->AddedChainBlockHashes),
          std::move(converted->AcceptedTransactionIDs)));
}

// Checks the request from the cheapest test on and reaches the consensus only with a parsed start
// hash and a window within the limits. Every failure, including one of the estimate itself, is
// answered as a refusal.
HandlerResult HandleEstimateNetworkHashesPerSecond(rpccontext::Context& context,
                                                   const std::shared_ptr<router::Router>&,
                                                   const appmessage::MessagePtr& request) {
  const auto& req =
      static_cast<const appmessage::EstimateNetworkHashesPerSecondRequestMessage&>(*request);
  using Response = appmessage::EstimateNetworkHashesPerSecondResponseMessage;
  const auto& params = context.Config.NetParams();

  // Without a start hash the estimate starts from the virtual block.
  DomainHash startHash = domain::consensus::model::VirtualBlockHash();
  if (!req.StartHash.empty()) {
    auto parsed = externalapi::NewDomainHashFromString(req.StartHash);
    if (!parsed) {
      return refuse<Response>(
          appmessage::RPCErrorf("StartHash '%s' is not a valid block hash", req.StartHash));
    }
    startHash = *parsed;
  }
  // The limit itself is allowed: in safe mode 10000 passes and 10001 is refused. Outside safe mode
  // only the pruning depth below bounds the window.
  if (context.Config.Flags->SafeRPC && req.WindowSize > kMaxSafeRPCWindowSize) {
    return refuse<Response>(appmessage::RPCErrorf(
        "Requested window size %d is larger than max allowed in RPC safe mode (%d)", req.WindowSize,
        kMaxSafeRPCWindowSize));
  }
  const std::uint64_t pruningDepth = params.PruningDepth();
  // A window equal to the depth still passes. This check has to stay ahead of the cast to int
  // below, which relies on its bound.
  if (req.WindowSize > pruningDepth) {
    return refuse<Response>(
        appmessage::RPCErrorf("Requested window size %d is larger than pruning point depth %d",
                              req.WindowSize, pruningDepth));
  }
  // The pruning depth of every network fits an int, so the window does too.
  auto estimate = context.Domain->Consensus()->EstimateNetworkHashesPerSecond(
      startHash, static_cast<int>(req.WindowSize));
  // Reports the start hash actually used, so a request that left it empty sees the virtual block's
  // hash in the text.
  if (!estimate) {
    return refuse<Response>(appmessage::RPCErrorf(
        "could not resolve network hashes per second for startHash %s and window size %d: %s",
        startHash.String(), req.WindowSize, estimate.error().Message()));
  }
  return appmessage::MessagePtr(
      appmessage::NewEstimateNetworkHashesPerSecondResponseMessage(*estimate));
}

HandlerResult HandleGetHeaders(rpccontext::Context&, const std::shared_ptr<router::Router>&,
                               const appmessage::MessagePtr&) {
  // The client still gets a response of the type it waits for, with the error set, and neither the
  // context nor the request is looked at.
  return refuse<appmessage::GetHeadersResponseMessage>(appmessage::RPCError{kNotImplemented});
}

HandlerResult HandleGetSubnetwork(rpccontext::Context&, const std::shared_ptr<router::Router>&,
                                  const appmessage::MessagePtr&) {
  return refuse<appmessage::GetSubnetworkResponseMessage>(appmessage::RPCError{kNotImplemented});
}

}  // namespace app::rpc::rpchandlers
