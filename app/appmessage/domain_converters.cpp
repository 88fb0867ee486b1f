/*
 * Translates blocks, headers, transactions, UTXO pairs, GHOSTDAG data and pruning proofs between
 * the message structs and the consensus's domain values. Larger converters are built from smaller
 * ones: a block goes through the header and transaction converters, and a transaction through
 * those for inputs, outputs and outpoints. Nothing is validated here and no state is kept, so each
 * result depends on the arguments alone. Domain values hold headers, transactions, UTXO entries
 * and GHOSTDAG data behind pointers, which are dereferenced without a check and so must not be
 * null.
 */
#include "app/appmessage/domain_converters.h"

#include <unordered_map>
#include <utility>

#include "domain/consensus/utils/blockheader/blockheader.h"
#include "domain/consensus/utils/utxo/utxo.h"

namespace app::appmessage {

namespace blockheader = domain::consensus::utils::blockheader;
namespace utxo = domain::consensus::utils::utxo;

namespace {

Outpoint domainOutpointToOutpoint(const externalapi::DomainOutpoint& outpoint) {
  return Outpoint{outpoint.TransactionID, outpoint.Index};
}

externalapi::DomainOutpoint outpointToDomainOutpoint(const Outpoint& outpoint) {
  return externalapi::DomainOutpoint{outpoint.TxID, outpoint.Index};
}

// The aggregate is filled by position, so the order here must follow the member order of TxIn.
TxIn domainTransactionInputToTxIn(const externalapi::DomainTransactionInput& input) {
  return TxIn{domainOutpointToOutpoint(input.PreviousOutpoint), input.SignatureScript,
              input.Sequence, input.SigOpCount};
}

// Sets just the four members that a TxIn has; whatever else a domain input holds keeps its default
// and is left for the consensus to fill.
externalapi::DomainTransactionInput txInToDomainTransactionInput(const TxIn& in) {
  externalapi::DomainTransactionInput input;
  input.PreviousOutpoint = outpointToDomainOutpoint(in.PreviousOutpoint);
  input.SignatureScript = in.SignatureScript;
  input.Sequence = in.Sequence;
  input.SigOpCount = in.SigOpCount;
  return input;
}

TxOut domainTransactionOutputToTxOut(const externalapi::DomainTransactionOutput& output) {
  return TxOut{output.Value, output.ScriptPublicKey};
}

externalapi::DomainTransactionOutput txOutToDomainTransactionOutput(const TxOut& out) {
  return externalapi::DomainTransactionOutput{out.Value, out.ScriptPubKey};
}

externalapi::OutpointAndUTXOEntryPair outpointAndUTXOEntryPairToDomainOutpointAndUTXOEntryPair(
    const OutpointAndUTXOEntryPair& pair) {
  // The coinbase flag comes before the DAA score in this call, while the message's UTXOEntry built
  // in the opposite direction takes the score first. Keep the two orders apart when editing either
  // one.
  return externalapi::OutpointAndUTXOEntryPair{
      outpointToDomainOutpoint(pair.Outpoint),
      utxo::NewUTXOEntry(pair.UTXOEntry.Amount, pair.UTXOEntry.ScriptPublicKey,
                         pair.UTXOEntry.IsCoinbase, pair.UTXOEntry.BlockDAAScore)};
}

}  // namespace

MsgBlockHeader DomainBlockHeaderToBlockHeader(const externalapi::BlockHeader& domainHeader) {
  MsgBlockHeader header;
  header.Version = domainHeader.Version();
  header.Parents = externalapi::CloneParents(domainHeader.Parents());
  header.HashMerkleRoot = domainHeader.HashMerkleRoot();
  header.AcceptedIDMerkleRoot = domainHeader.AcceptedIDMerkleRoot();
  header.UTXOCommitment = domainHeader.UTXOCommitment();
  // The domain header counts time in plain milliseconds and the message holds a time value. Both
  // directions must use the same unit, or a header would come back with another timestamp.
  header.Timestamp = util::mstime::UnixMilliseconds(domainHeader.TimeInMilliseconds());
  header.Bits = domainHeader.Bits();
  header.Nonce = domainHeader.Nonce();
  header.DAAScore = domainHeader.DAAScore();
  header.BlueScore = domainHeader.BlueScore();
  header.BlueWork = domainHeader.BlueWork();
  header.PruningPoint = domainHeader.PruningPoint();
  return header;
}

externalapi::BlockHeaderPtr BlockHeaderToDomainBlockHeader(const MsgBlockHeader& header) {
  // Arguments go by position, and neighbours such as the merkle roots and the commitment, or the
  // two scores, are alike in kind. A swap could compile unnoticed and yield a different header.
  return blockheader::NewImmutableBlockHeader(
      header.Version, externalapi::CloneParents(header.Parents), header.HashMerkleRoot,
      header.AcceptedIDMerkleRoot, header.UTXOCommitment, header.Timestamp.UnixMilliseconds(),
      header.Bits, header.Nonce, header.DAAScore, header.BlueScore, header.BlueWork,
      header.PruningPoint);
}

MsgTx DomainTransactionToMsgTx(const externalapi::DomainTransaction& domainTransaction) {
  MsgTx tx;
  tx.Version = domainTransaction.Version;
  tx.TxIn.reserve(domainTransaction.Inputs.size());
  for (const auto& input : domainTransaction.Inputs) {
    // Order must be kept for inputs and outputs alike: an outpoint names an output by its index,
    // so the second output has to stay at index 1.
    tx.TxIn.push_back(domainTransactionInputToTxIn(input));
  }
  tx.TxOut.reserve(domainTransaction.Outputs.size());
  for (const auto& output : domainTransaction.Outputs) {
    tx.TxOut.push_back(domainTransactionOutputToTxOut(output));
  }
  tx.LockTime = domainTransaction.LockTime;
  tx.SubnetworkID = domainTransaction.SubnetworkID;
  tx.Gas = domainTransaction.Gas;
  // The message's payload is optional, and this direction fills it even when the domain payload is
  // empty.
  tx.Payload = domainTransaction.Payload;
  return tx;
}

externalapi::DomainTransaction MsgTxToDomainTransaction(const MsgTx& msgTx) {
  externalapi::DomainTransaction tx;
  tx.Version = msgTx.Version;
  tx.Inputs.reserve(msgTx.TxIn.size());
  for (const auto& in : msgTx.TxIn) tx.Inputs.push_back(txInToDomainTransactionInput(in));
  tx.Outputs.reserve(msgTx.TxOut.size());
  for (const auto& out : msgTx.TxOut) tx.Outputs.push_back(txOutToDomainTransactionOutput(out));
  tx.LockTime = msgTx.LockTime;
  tx.SubnetworkID = msgTx.SubnetworkID;
  tx.Gas = msgTx.Gas;
  // An absent payload leaves the domain payload at its default, as dereferencing an empty optional
  // is undefined. A message without a payload therefore comes back from a round trip with one that
  // is present but empty.
  if (msgTx.Payload.has_value()) tx.Payload = *msgTx.Payload;
  return tx;
}

MsgBlock DomainBlockToMsgBlock(const externalapi::DomainBlock& domainBlock) {
  MsgBlock block;
  block.Header = DomainBlockHeaderToBlockHeader(*domainBlock.Header);
  block.Transactions.reserve(domainBlock.Transactions.size());
  for (const auto& tx : domainBlock.Transactions) {
    block.Transactions.push_back(DomainTransactionToMsgTx(*tx));
  }
  return block;
}

externalapi::DomainBlock MsgBlockToDomainBlock(const MsgBlock& msgBlock) {
  externalapi::DomainBlock block;
  block.Header = BlockHeaderToDomainBlockHeader(msgBlock.Header);
  block.Transactions.reserve(msgBlock.Transactions.size());
  for (const auto& tx : msgBlock.Transactions) {
    // Each transaction gets its own new shared object, so the domain block shares none with the
    // message it came from.
    block.Transactions.push_back(
        std::make_shared<externalapi::DomainTransaction>(MsgTxToDomainTransaction(tx)));
  }
  return block;
}

std::vector<externalapi::OutpointAndUTXOEntryPair>
OutpointAndUTXOEntryPairsToDomainOutpointAndUTXOEntryPairs(
    const std::vector<OutpointAndUTXOEntryPair>& pairs) {
  std::vector<externalapi::OutpointAndUTXOEntryPair> out;
  out.reserve(pairs.size());
  for (const auto& pair : pairs) {
    out.push_back(outpointAndUTXOEntryPairToDomainOutpointAndUTXOEntryPair(pair));
  }
  return out;
}

std::vector<OutpointAndUTXOEntryPair> DomainOutpointAndUTXOEntryPairsToOutpointAndUTXOEntryPairs(
    const std::vector<externalapi::OutpointAndUTXOEntryPair>& pairs) {
  std::vector<OutpointAndUTXOEntryPair> out;
  out.reserve(pairs.size());
  for (const auto& pair : pairs) {
    // Binds to the entry owned by the pair, which outlives this iteration. The pair's UTXOEntry
    // must not be null.
    const auto& entry = *pair.UTXOEntry;
    out.push_back(OutpointAndUTXOEntryPair{domainOutpointToOutpoint(pair.Outpoint),
                                           UTXOEntry{entry.Amount(), entry.ScriptPublicKey(),
                                                     entry.BlockDAAScore(), entry.IsCoinbase()}});
  }
  return out;
}

// Turns the message's list of anticone sizes into a map keyed by blue hash, the form in which the
// domain value takes them.
externalapi::BlockGHOSTDAGDataPtr ghostdagDataToDomainGHOSTDAGData(const BlockGHOSTDAGData& data) {
  std::unordered_map<externalapi::DomainHash, externalapi::KType> anticoneSizes;
  anticoneSizes.reserve(data.BluesAnticoneSizes.size());
  for (const auto& entry : data.BluesAnticoneSizes) {
    // On a repeated hash the last entry wins: (A, 1) followed by (A, 3) leaves the single entry A
    // = 3, so the map can be smaller than the list.
    anticoneSizes.insert_or_assign(entry.BlueHash, entry.AnticoneSize);
  }
  return externalapi::NewBlockGHOSTDAGData(data.BlueScore, data.BlueWork, data.SelectedParent,
                                           data.MergeSetBlues, data.MergeSetReds,
                                           std::move(anticoneSizes));
}

BlockGHOSTDAGData domainGHOSTDAGDataGHOSTDAGData(const externalapi::BlockGHOSTDAGData& data) {
  BlockGHOSTDAGData out;
  out.BlueScore = data.BlueScore();
  out.BlueWork = data.BlueWork();
  out.SelectedParent = data.SelectedParent();
  out.MergeSetBlues = data.MergeSetBlues();
  out.MergeSetReds = data.MergeSetReds();
  out.BluesAnticoneSizes.reserve(data.BluesAnticoneSizes().size());
  for (const auto& [hash, size] : data.BluesAnticoneSizes()) {
    // The list takes the map's iteration order, which carries no meaning. Two messages with equal
    // data may list these entries differently, so compare them by hash and not by position.
    out.BluesAnticoneSizes.push_back(BluesAnticoneSizes{hash, size});
  }
  return out;
}

externalapi::TrustedDataDataDAAHeader TrustedDataDataDAABlockV4ToTrustedDataDataDAAHeader(
    const TrustedDataDAAHeader& daaHeader) {
  return externalapi::TrustedDataDataDAAHeader{
      BlockHeaderToDomainBlockHeader(daaHeader.Header),
      ghostdagDataToDomainGHOSTDAGData(daaHeader.GHOSTDAGData)};
}

// Both lists are converted one to one, with no sorting or removal of duplicates, so an entry keeps
// its position in the message. The two lists are independent and may differ in length.
std::shared_ptr<MsgTrustedData> DomainTrustedDataToTrustedData(
    const std::vector<std::shared_ptr<externalapi::TrustedDataDataDAAHeader>>& domainDAAWindow,
    const std::vector<std::shared_ptr<externalapi::BlockGHOSTDAGDataHashPair>>&
        domainGHOSTDAGData) {
  auto msg = std::make_shared<MsgTrustedData>();
  msg->DAAWindow.reserve(domainDAAWindow.size());
  for (const auto& entry : domainDAAWindow) {
    msg->DAAWindow.push_back(
        TrustedDataDAAHeader{DomainBlockHeaderToBlockHeader(*entry->Header),
                             domainGHOSTDAGDataGHOSTDAGData(*entry->GHOSTDAGData)});
  }
  msg->GHOSTDAGData.reserve(domainGHOSTDAGData.size());
  for (const auto& pair : domainGHOSTDAGData) {
    msg->GHOSTDAGData.push_back(
        BlockGHOSTDAGDataHashPair{pair->Hash, domainGHOSTDAGDataGHOSTDAGData(*pair->GHOSTDAGData)});
  }
  return msg;
}

externalapi::BlockGHOSTDAGDataHashPair GHOSTDAGHashPairToDomainGHOSTDAGHashPair(
    const BlockGHOSTDAGDataHashPair& pair) {
  return externalapi::BlockGHOSTDAGDataHashPair{
      pair.Hash, ghostdagDataToDomainGHOSTDAGData(pair.GHOSTDAGData)};
}

// The index lists are taken by value and moved into the message, so a caller done with them can
// move them in and avoid a copy. They are not checked against any list they refer to.
std::shared_ptr<MsgBlockWithTrustedDataV4> DomainBlockWithTrustedDataToBlockWithTrustedDataV4(
    const externalapi::DomainBlock& block, std::vector<std::uint64_t> daaWindowIndices,
    std::vector<std::uint64_t> ghostdagDataIndices) {
  auto msg = std::make_shared<MsgBlockWithTrustedDataV4>();
  msg->Block = DomainBlockToMsgBlock(block);
  msg->DAAWindowIndices = std::move(daaWindowIndices);
  msg->GHOSTDAGDataIndices = std::move(ghostdagDataIndices);
  return msg;
}

externalapi::PruningPointProof MsgPruningPointProofToDomainPruningPointProof(
    const MsgPruningPointProof& proof) {
  externalapi::PruningPointProof out;
  out.Headers.reserve(proof.Headers.size());
  for (const auto& level : proof.Headers) {
    // A level without headers still adds an empty list, so level numbers survive: levels of 3, 0
    // and 2 headers stay 3, 0 and 2. The reference is used only within this iteration, before the
    // next level is added.
    auto& headers = out.Headers.emplace_back();
    headers.reserve(level.size());
    for (const auto& header : level) headers.push_back(BlockHeaderToDomainBlockHeader(header));
  }
  return out;
}

std::shared_ptr<MsgPruningPointProof> DomainPruningPointProofToMsgPruningPointProof(
    const externalapi::PruningPointProof& proof) {
  auto msg = std::make_shared<MsgPruningPointProof>();
  msg->Headers.reserve(proof.Headers.size());
  for (const auto& level : proof.Headers) {
    auto& headers = msg->Headers.emplace_back();
    headers.reserve(level.size());
    // Domain levels hold pointers to headers while message levels hold the headers themselves, so
    // each one is dereferenced and must not be null.
    for (const auto& header : level) headers.push_back(DomainBlockHeaderToBlockHeader(*header));
  }
  return msg;
}

}  // namespace app::appmessage
