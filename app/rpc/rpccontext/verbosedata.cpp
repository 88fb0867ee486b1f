/*
 * Fills in the optional verbose parts of RPC blocks and transactions from consensus data, and
 * turns a selected-chain change into the notification clients receive. The block routine asks
 * consensus about the header's hash, then runs the transaction routine over the block's RPC
 * transactions, handing it the header so that each can name its block. Both build their own record
 * locally and attach it at the end, so an error leaves that record unattached. The overloads
 * taking a Context fetch its consensus and network parameters and forward to the ones that do the
 * work.
 */
#include "app/rpc/rpccontext/verbosedata.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "app/appmessage/rpc_domain_converters.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/txscript/standard.h"
#include "domain/domain.h"
#include "util/difficulty/difficulty.h"
#include "util/hex/hex.h"

namespace app::rpc::rpccontext {

namespace consensushashing = domain::consensus::utils::consensushashing;
namespace txscript = domain::consensus::utils::txscript;
using util::bigint::BigInt;

const util::errors::Error& ErrBuildBlockVerboseDataInvalidBlock() {
  static const util::errors::Error err =
      util::errors::Error::New("ErrBuildBlockVerboseDataInvalidBlock");
  return err;
}

// Divides in big integers and rounds once, half to even; converting both sides to double first
// would round more than once. Needs num >= 0 and den > 0. A zero numerator is answered early
// because it has no leading bit to scale by.
double bigRatToFloat64(const BigInt& num, const BigInt& den) {
  if (num.IsZero()) return 0;
  // Scale so that the integer quotient has 55 or 56 bits: 53 for the
  // mantissa, the rest (with the remainder as a sticky bit) to round by.
  const auto numBits = static_cast<std::int64_t>(num.BitLen());
  const auto denBits = static_cast<std::int64_t>(den.BitLen());
  // For 1/3 the bit lengths are 1 and 2, so shift is 56; 2^56 / 3 has 55 bits, extra becomes 2 and
  // the result is a 53-bit mantissa times 2^(2 - 56). A negative shift raises the denominator,
  // since lowering the numerator would lose bits.
  const std::int64_t shift = 55 - (numBits - denBits);
  BigInt scaledNum = num;
  BigInt scaledDen = den;
  if (shift > 0) {
    scaledNum <<= static_cast<std::uint64_t>(shift);
  } else if (shift < 0) {
    scaledDen <<= static_cast<std::uint64_t>(-shift);
  }
  const BigInt quotient = scaledNum / scaledDen;
  const bool sticky = !(scaledNum % scaledDen).IsZero();
  const auto extra = static_cast<std::uint64_t>(quotient.BitLen()) - 53;
  const std::uint64_t q = quotient.Uint64();
  std::uint64_t mantissa = q >> extra;
  const std::uint64_t rest = q & ((std::uint64_t{1} << extra) - 1);
  const std::uint64_t half = std::uint64_t{1} << (extra - 1);
  // With rest == half, a leftover remainder means the value lies above the midpoint and rounds up;
  // without one, the even mantissa wins. A carry to 2^53 is still exact in a double, so no
  // renormalising is needed.
  if (rest > half || (rest == half && (sticky || (mantissa & 1) != 0))) ++mantissa;
  return std::ldexp(static_cast<double>(mantissa),
                    static_cast<int>(static_cast<std::int64_t>(extra) - shift));
}

double GetDifficultyRatio(std::uint32_t bits, const domain::dagconfig::Params& params) {
  const BigInt target = util::difficulty::CompactToBig(bits);
  // Also keeps a zero target away from the division.
  if (target.Sign() <= 0 || params.PowMax.Sign() < 0) return 0;
  const double ratio = bigRatToFloat64(params.PowMax, target);
  // std::round takes halves away from zero.
  return std::round(ratio * 100) / 100;
}

namespace {

std::vector<std::string> hashStrings(const std::vector<externalapi::DomainHash>& hashes) {
  std::vector<std::string> out;
  out.reserve(hashes.size());
  for (const auto& hash : hashes) out.push_back(hash.String());
  return out;
}

}  // namespace

// `block` must already hold its RPC transactions if their details are wanted; they are annotated
// in place, not created. `domainBlock` may be null and is then fetched if needed.
util::errors::Result<void> PopulateBlockWithVerboseData(externalapi::Consensus& consensus,
                                                        const domain::dagconfig::Params& params,
                                                        appmessage::RPCBlock& block,
                                                        const externalapi::BlockHeader& header,
                                                        const externalapi::DomainBlock* domainBlock,
                                                        bool includeTransactionVerboseData) {
  const auto hash = consensushashing::HeaderHash(header);
  QEL_ASSIGN_OR_RETURN(const auto info, consensus.GetBlockInfo(hash));
  if (info.BlockStatus == externalapi::BlockStatus::StatusInvalid) {
    return ErrBuildBlockVerboseDataInvalidBlock().Wrap(
        "cannot build verbose data for invalid block");
  }
  QEL_ASSIGN_OR_RETURN(const auto relations, consensus.GetBlockRelations(hash));
  QEL_ASSIGN_OR_RETURN(const bool isChainBlock, consensus.IsChainBlock(hash));

  appmessage::RPCBlockVerboseData verbose;
  verbose.Hash = hash.String();
  verbose.Difficulty = GetDifficultyRatio(header.Bits(), params);
  verbose.ChildrenHashes = hashStrings(relations.Children);
  verbose.IsHeaderOnly = info.BlockStatus == externalapi::BlockStatus::StatusHeaderOnly;
  verbose.BlueScore = info.BlueScore;
  verbose.MergeSetBluesHashes = hashStrings(info.MergeSetBlues);
  verbose.MergeSetRedsHashes = hashStrings(info.MergeSetReds);
  verbose.IsChainBlock = isChainBlock;
  // A block without a selected parent keeps the field's default.
  if (info.SelectedParent) verbose.SelectedParentHash = info.SelectedParent->String();

  // A header-only block gets neither transaction IDs nor transaction details, even when the caller
  // asked for them.
  if (!verbose.IsHeaderOnly) {
    // Declared outside the inner block because domainBlock is made to point into it and is read by
    // the loop below.
    std::optional<externalapi::DomainBlock> fetched;
    if (domainBlock == nullptr) {
      QEL_ASSIGN_OR_RETURN(fetched, consensus.GetBlockEvenIfHeaderOnly(hash));
      domainBlock = &*fetched;
    }
    verbose.TransactionIDs.reserve(domainBlock->Transactions.size());
    for (const auto& tx : domainBlock->Transactions) {
      verbose.TransactionIDs.push_back(consensushashing::TransactionID(*tx).String());
    }
    if (includeTransactionVerboseData) {
      for (auto& tx : block.Transactions) {
        // The first failure returns at once: transactions before it keep their verbose data while
        // the block's own is not attached.
        QEL_RETURN_IF_ERROR(PopulateTransactionWithVerboseData(consensus, params, tx, &header));
      }
    }
  }
  block.VerboseData = std::move(verbose);
  return util::errors::Ok();
}

util::errors::Result<void> PopulateTransactionWithVerboseData(
    externalapi::Consensus& consensus, const domain::dagconfig::Params& params,
    appmessage::RPCTransaction& transaction, const externalapi::BlockHeader* header) {
  QEL_ASSIGN_OR_RETURN(auto domainTransaction,
                       appmessage::RPCTransactionToDomainTransaction(transaction));
  // Has to run before Mass is read below. It works on the converted transaction, so the mass
  // reaches the caller through the verbose record.
  consensus.PopulateMass(domainTransaction);

  appmessage::RPCTransactionVerboseData verbose;
  verbose.TransactionID = consensushashing::TransactionID(domainTransaction).String();
  verbose.Hash = consensushashing::TransactionHash(domainTransaction).String();
  verbose.Mass = domainTransaction.Mass;
  // Without a header both block fields keep their defaults.
  if (header != nullptr) {
    verbose.BlockHash = consensushashing::HeaderHash(*header).String();
    verbose.BlockTime = static_cast<std::uint64_t>(header->TimeInMilliseconds());
  }
  for (auto& input : transaction.Inputs) input.VerboseData.emplace();
  for (auto& output : transaction.Outputs) {
    // Undecodable hex is an error, unlike a script that decodes but cannot be parsed.
    QEL_ASSIGN_OR_RETURN(auto script, util::hex::Decode(output.ScriptPublicKey.Script));
    const externalapi::ScriptPublicKey scriptPublicKey{std::move(script),
                                                       output.ScriptPublicKey.Version};
    appmessage::RPCTransactionOutputVerboseData outputVerbose;
    // A script the parser rejects is reported as non-standard, never as
    // an error: any block may carry one in an output.
    auto extracted = txscript::ExtractScriptPubKeyAddress(scriptPublicKey, params);
    if (extracted) {
      outputVerbose.ScriptPublicKeyType = txscript::String(extracted->Class);
      // Extraction can succeed without yielding an address; the field is then left as it was.
      if (extracted->Address) outputVerbose.ScriptPublicKeyAddress = extracted->Address->String();
    } else {
      outputVerbose.ScriptPublicKeyType = txscript::String(txscript::NonStandardTy);
    }
    output.VerboseData = std::move(outputVerbose);
  }
  transaction.VerboseData = std::move(verbose);
  return util::errors::Ok();
}

util::errors::Result<
    std::shared_ptr<appmessage::VirtualSelectedParentChainChangedNotificationMessage>>
ConvertVirtualSelectedParentChainChangesToChainChangedNotificationMessage(
    externalapi::Consensus& consensus, const externalapi::SelectedChainPath& path,
    bool includeAcceptedTransactionIDs) {
  std::vector<appmessage::AcceptedTransactionIDs> accepted;
  // Without IDs, consensus is not queried at all and the message carries just the two hash lists.
  if (includeAcceptedTransactionIDs) {
    accepted.reserve(path.Added.size());
    // Working in pieces bounds how much acceptance data is held at once. With a chunk size of C,
    // 2C + 1 added blocks take three queries, the last for a single block.
    for (std::size_t start = 0; start < path.Added.size(); start += kAcceptanceDataChunk) {
      const std::size_t end = std::min(path.Added.size(), start + kAcceptanceDataChunk);
      const std::vector<externalapi::DomainHash> chunk(
          path.Added.begin() + static_cast<std::ptrdiff_t>(start),
          path.Added.begin() + static_cast<std::ptrdiff_t>(end));
      QEL_ASSIGN_OR_RETURN(const auto acceptanceData, consensus.GetBlocksAcceptanceData(chunk));
      // Results are matched to blocks by position below, so a short answer would be indexed past
      // its end.
      if (acceptanceData.size() != chunk.size()) {
        return util::errors::Error::Newf(
            "acceptance data of %d chain blocks came back for %d asked", acceptanceData.size(),
            chunk.size());
      }
      for (std::size_t i = 0; i < chunk.size(); ++i) {
        appmessage::AcceptedTransactionIDs record;
        record.AcceptingBlockHash = chunk[i].String();
        for (const auto& blockData : acceptanceData[i]) {
          if (!blockData) continue;
          for (const auto& txData : blockData->TransactionAcceptanceData) {
            if (!txData || !txData->IsAccepted || !txData->Transaction) continue;
            record.AcceptedTransactionIDs.push_back(
                consensushashing::TransactionID(*txData->Transaction).String());
          }
        }
        // Pushed even when no transaction was accepted, which keeps the records one to one with
        // path.Added and in its order.
        accepted.push_back(std::move(record));
      }
    }
  }
  return appmessage::NewVirtualSelectedParentChainChangedNotificationMessage(
      hashStrings(path.Removed), hashStrings(path.Added), std::move(accepted));
}

util::errors::Result<void> PopulateBlockWithVerboseData(Context& context,
                                                        appmessage::RPCBlock& block,
                                                        const externalapi::BlockHeader& header,
                                                        const externalapi::DomainBlock* domainBlock,
                                                        bool includeTransactionVerboseData) {
  auto consensus = context.Domain->Consensus();
  return PopulateBlockWithVerboseData(*consensus, context.Config.NetParams(), block, header,
                                      domainBlock, includeTransactionVerboseData);
}

util::errors::Result<void> PopulateTransactionWithVerboseData(
    Context& context, appmessage::RPCTransaction& transaction,
    const externalapi::BlockHeader* header) {
  auto consensus = context.Domain->Consensus();
  return PopulateTransactionWithVerboseData(*consensus, context.Config.NetParams(), transaction,
                                            header);
}

util::errors::Result<
    std::shared_ptr<appmessage::VirtualSelectedParentChainChangedNotificationMessage>>
ConvertVirtualSelectedParentChainChangesToChainChangedNotificationMessage(
    Context& context, const externalapi::SelectedChainPath& path,
    bool includeAcceptedTransactionIDs) {
  auto consensus = context.Domain->Consensus();
  return ConvertVirtualSelectedParentChainChangesToChainChangedNotificationMessage(
      *consensus, path, includeAcceptedTransactionIDs);
}

}  // namespace app::rpc::rpccontext
