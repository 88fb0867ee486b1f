// The handlers of miners and wallets that change the node: GetBlockTemplate,
// SubmitBlock and SubmitTransaction. Blocks and transactions go in through
// the flow context, so that they are validated, stored and relayed exactly
// as a peer's would be.
//
// Whatever a client submits is answered: a refusal by rule or protocol in
// the response's error field, and so is a later failure that the
// submission provoked (a full consensus events channel, say), since a
// handler's error would end the node.

#include <cstdint>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "app/appmessage/rpc_domain_converters.h"
#include "app/appmessage/rpc_messages.h"
#include "app/protocol/manager.h"
#include "app/protocol/protocolerrors/protocolerrors.h"
#include "app/rpc/rpccontext/log.h"
#include "app/rpc/rpchandlers/rpchandlers.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/txscript/standard.h"
#include "domain/domain.h"
#include "domain/miningmanager/mempool/errors.h"
#include "util/address.h"
#include "version/version.h"

namespace app::rpc::rpchandlers {

namespace {

namespace externalapi = domain::consensus::model::externalapi;
namespace consensushashing = domain::consensus::utils::consensushashing;
namespace txscript = domain::consensus::utils::txscript;

// Wraps an error in an otherwise default response, so that the client gets its answer and the
// handler still succeeds. Block submissions use rejectBlock in its place, because their response
// also carries a reject reason.
template <typename Response>
HandlerResult refuse(appmessage::RPCError error) {
  auto response = std::make_shared<Response>();
  response->Error = std::move(error);
  return appmessage::MessagePtr(std::move(response));
}

// The answer for a block that is itself at fault: it does not parse, its DAA score is too old, or
// it breaks a rule. Reason and text are set together. A failure that is not put down to the block
// must not go through here, since the reason would tell the miner that the block is invalid.
HandlerResult rejectBlock(appmessage::RPCError error) {
  auto response = appmessage::NewSubmitBlockResponseMessage();
  response->RejectReason = appmessage::RejectReasonBlockInvalid;
  response->Error = std::move(error);
  return appmessage::MessagePtr(std::move(response));
}

// As gives null when the error is not of the asked type, and either type is enough.
// HandleSubmitBlock relies on this to tell a bad block from trouble inside the node.
bool isRuleOrProtocolError(const util::errors::Error& err) {
  return err.As<domain::consensus::ruleerrors::RuleError>() != nullptr ||
         err.As<app::protocol::protocolerrors::ProtocolError>() != nullptr;
}

// The header as the client sent it, as JSON indented by four spaces; none
// when it cannot be written (text fields that are not UTF-8).
std::optional<std::string> headerJSON(const appmessage::RPCBlockHeader& header) {
  // The ordered JSON type keeps keys in the order of insertion, where the library's default type
  // would sort them by name.
  nlohmann::ordered_json parents = nlohmann::ordered_json::array();
  for (const auto& level : header.Parents) {
    // The inner pair starts with a string, so the library reads the braces as an object. Each
    // level becomes an object with the single key ParentHashes, and a header without parents gives
    // an empty array.
    parents.push_back({{"ParentHashes", level.ParentHashes}});
  }
  nlohmann::ordered_json json = {
      {"Version", header.Version},
      {"Parents", parents},
      {"HashMerkleRoot", header.HashMerkleRoot},
      {"AcceptedIDMerkleRoot", header.AcceptedIDMerkleRoot},
      {"UTXOCommitment", header.UTXOCommitment},
      {"Timestamp", header.Timestamp},
      {"Bits", header.Bits},
      {"Nonce", header.Nonce},
      {"DAAScore", header.DAAScore},
      {"BlueScore", header.BlueScore},
      {"BlueWork", header.BlueWork},
      {"PruningPoint", header.PruningPoint},
  };
  try {
    // With its default settings dump throws on a string that is not valid UTF-8. These fields hold
    // the client's own text, so that can happen, and the exception must not leave a handler over a
    // mere log line.
    return json.dump(4);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether the consensus holds the block with its body now.
bool consensusHasBlock(rpccontext::Context& context, const externalapi::DomainHash& hash) {
  // A failed lookup counts as not having the block, and so does a block known by its header alone.
  auto info = context.Domain->Consensus()->GetBlockInfo(hash);
  return info && info->HasBody();
}

}  // namespace

// Builds a block for the miner to work on, paying to the address in the request. The address
// becomes a script, the script and the extra data become the coinbase data, and the mining manager
// makes the template from that.
HandlerResult HandleGetBlockTemplate(rpccontext::Context& context,
                                     const std::shared_ptr<router::Router>&,
                                     const appmessage::MessagePtr& request) {
  const auto& req = static_cast<const appmessage::GetBlockTemplateRequestMessage&>(*request);
  using Response = appmessage::GetBlockTemplateResponseMessage;
  const auto& params = context.Config.NetParams();
  // Decoding is given this network's prefix, so the same text may be accepted on one network and
  // refused on another.
  auto address = util::DecodeAddress(req.PayAddress, params.Prefix);
  if (!address) {
    return refuse<Response>(
        appmessage::RPCErrorf("Could not decode address: %s", address.error().Message()));
  }
  QEL_ASSIGN_OR_RETURN(auto scriptPublicKey, txscript::PayToAddrScript(address->get()));

  externalapi::DomainCoinbaseData coinbaseData;
  coinbaseData.ScriptPublicKey = std::move(scriptPublicKey);
  // The node's version always comes first. If Version() returned 1.0, the extra data rig7 would
  // become 1.0/rig7, and empty extra data would become 1.0/ with the slash kept.
  const std::string extraData = version::Version() + "/" + req.ExtraData;
  coinbaseData.ExtraData.assign(extraData.begin(), extraData.end());

  QEL_ASSIGN_OR_RETURN(const auto blockTemplate,
                       context.Domain->MiningManager().GetBlockTemplate(coinbaseData));
  // This is a reference into blockTemplate, which has to stay alive until the response is built.
  const auto& block = *blockTemplate.Block;
  // The emptiness test comes first so that index 0 is not read from an empty list. The limit
  // applies to the whole payload of the first transaction, not to the client's text alone, and a
  // payload of exactly the maximum length passes.
  if (block.Transactions.empty() ||
      block.Transactions[0]->Payload.size() > params.MaxCoinbasePayloadLength) {
    return refuse<Response>(appmessage::RPCErrorf(
        "Coinbase payload is above max length (%d). Try to shorten the extra data.",
        params.MaxCoinbasePayloadLength));
  }
  // Both conditions are needed: a node without peers is reported as not synced however recent its
  // DAG looks. The template is handed out either way, and the miner decides what to do with the
  // flag.
  const bool isSynced =
      blockTemplate.IsNearlySynced && context.ProtocolManager->Context().HasPeers();
  return appmessage::MessagePtr(appmessage::NewGetBlockTemplateResponseMessage(
      appmessage::DomainBlockToRPCBlock(block), isSynced));
}

// Takes a mined block through parsing, an age check and the flow context. The answer to a failed
// insertion then depends on whose fault it was and on whether the block got in all the same.
HandlerResult HandleSubmitBlock(rpccontext::Context& context,
                                const std::shared_ptr<router::Router>&,
                                const appmessage::MessagePtr& request) {
  const auto& req = static_cast<const appmessage::SubmitBlockRequestMessage&>(*request);
  const auto& params = context.Config.NetParams();
  auto& flowContext = context.ProtocolManager->Context();

  // A node that is not synced still takes the block: a new network's first
  // node never is.
  if (flowContext.HasPeers()) {
    // The result only decides whether a debug line is written. A failure to find it out, however,
    // ends the handler before the block is looked at.
    QEL_ASSIGN_OR_RETURN(const bool nearlySynced, flowContext.IsNearlySynced());
    if (!nearlySynced)
      rpccontext::Log().Debugf("A block was submitted while the node is not synced");
  }

  auto converted = appmessage::RPCBlockToDomainBlock(req.Block);
  if (!converted) {
    return rejectBlock(
        appmessage::RPCErrorf("Could not parse block: %s", converted.error().Message()));
  }
  // The converted block is moved into shared, read-only ownership. req.Block stays untouched, and
  // the header log further down prints from it.
  auto block = std::make_shared<const externalapi::DomainBlock>(std::move(*converted));

  // A client that sets AllowNonDAABlocks skips the age check altogether. The block still has to
  // pass everything in AddBlock.
  if (!req.AllowNonDAABlocks) {
    QEL_ASSIGN_OR_RETURN(const std::uint64_t virtualDAAScore,
                         context.Domain->Consensus()->GetVirtualDAAScore());
    const auto window = static_cast<std::uint64_t>(params.DifficultyAdjustmentWindowSize);
    const std::uint64_t blockDAAScore = block->Header->DAAScore();
    // The first test guards the unsigned subtraction. With a window of 2000 and a virtual score of
    // 1500, the difference would wrap to a huge number and every block would look too old. With a
    // virtual score of 10000 the bound is 8000: a block at 8000 passes and one at 7999 is
    // rejected.
    if (virtualDAAScore > window && blockDAAScore < virtualDAAScore - window) {
      return rejectBlock(appmessage::RPCErrorf(
          "Block rejected. Reason: block DAA score %d is too far behind virtual's DAA score %d",
          blockDAAScore, virtualDAAScore));
    }
  }

  const auto hash = consensushashing::BlockHash(*block);
  auto added = flowContext.AddBlock(block);
  if (!added) {
    const auto& err = added.error();
    // This test comes before the question to the consensus, so a rule or protocol error is always
    // answered as a rejection.
    if (isRuleOrProtocolError(err)) {
      // If the header cannot be written as JSON, only the warning is lost. The rejection below is
      // sent in any case.
      if (auto json = headerJSON(req.Block.Header)) {
        rpccontext::Log().Warnf(
            "The RPC submitted block triggered a rule/protocol error (%s), printing the full "
            "header for debug purposes: \n%s",
            err.Message(), *json);
      }
      return rejectBlock(appmessage::RPCErrorf("Block rejected. Reason: %s", err.Message()));
    }
    // Another kind of error does not tell whether the block was inserted before things went wrong,
    // so the consensus is asked by hash. If it holds the block, control falls through to the
    // success answer.
    if (!consensusHasBlock(context, hash)) {
      // The consensus did not take the block for a reason that is not the
      // block's fault; the miner may submit it again.
      rpccontext::Log().Errorf("Could not process the RPC submitted block %s: %s", hash.String(),
                               err.Message());
      // RejectReason is left as the constructor made it, which sets this answer apart from the
      // ones that blame the block.
      auto response = appmessage::NewSubmitBlockResponseMessage();
      response->Error =
          appmessage::RPCErrorf("Could not process block %s: %s", hash.String(), err.Message());
      return appmessage::MessagePtr(std::move(response));
    }
    // The block is in the DAG; only what follows its insertion failed.
    rpccontext::Log().Errorf("The RPC submitted block %s was accepted, but handling it failed: %s",
                             hash.String(), err.Message());
  }
  // Reached after a clean insertion and also after a late failure, so this line can directly
  // follow the error logged above.
  rpccontext::Log().Infof("Accepted block %s via submitBlock", hash.String());
  return appmessage::MessagePtr(appmessage::NewSubmitBlockResponseMessage());
}

// Hands a client's transaction to the protocol manager and answers with its ID. As with blocks, a
// failure after the mempool took the transaction still counts as success for the client.
HandlerResult HandleSubmitTransaction(rpccontext::Context& context,
                                      const std::shared_ptr<router::Router>&,
                                      const appmessage::MessagePtr& request) {
  const auto& req = static_cast<const appmessage::SubmitTransactionRequestMessage&>(*request);
  using Response = appmessage::SubmitTransactionResponseMessage;
  auto converted = appmessage::RPCTransactionToDomainTransaction(req.Transaction);
  if (!converted) {
    return refuse<Response>(
        appmessage::RPCErrorf("Could not parse transaction: %s", converted.error().Message()));
  }
  auto transaction = std::make_shared<externalapi::DomainTransaction>(std::move(*converted));
  // The ID has to be computed here, because the pointer is moved into AddTransaction and the error
  // paths below still need it.
  const auto id = consensushashing::TransactionID(*transaction);

  auto added = context.ProtocolManager->AddTransaction(std::move(transaction), req.AllowOrphan);
  if (!added) {
    const auto& err = added.error();
    // This is the mempool's RuleError, a different type from the consensus one tested for blocks.
    const bool refusedByRule = err.As<domain::miningmanager::mempool::RuleError>() != nullptr;
    // The lookup is skipped for a rule refusal. Otherwise both pools are searched, since with
    // AllowOrphan the transaction may have landed among the orphans.
    const bool inMempool =
        !refusedByRule && context.Domain->MiningManager().GetTransaction(id, true, true).Found;
    if (!inMempool) {
      const std::string text =
          util::errors::Sprintf("Rejected transaction %s: %s", id.String(), err.Message());
      // A refusal by rule is ordinary client traffic and is logged at debug level. Anything else
      // is trouble in the node and is logged as an error.
      if (refusedByRule) {
        rpccontext::Log().Debugf("%s", text);
      } else {
        rpccontext::Log().Errorf("%s", text);
      }
      // The text is already formatted and goes in as a plain value. Passed as a format string, a
      // percent sign in the error message would be read as a directive.
      return refuse<Response>(appmessage::RPCError{text});
    }
    // The mempool took it; its ID stays queued for announcement.
    rpccontext::Log().Errorf("Transaction %s entered the mempool, but queueing it failed: %s",
                             id.String(), err.Message());
  }
  // The ID is the one computed from the converted transaction, not a value the client sent.
  return appmessage::MessagePtr(appmessage::NewSubmitTransactionResponseMessage(id.String()));
}

}  // namespace app::rpc::rpchandlers
