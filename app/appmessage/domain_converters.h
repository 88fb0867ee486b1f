#pragma once

// Conversions between the consensus's domain values and their P2P message
// forms. None fails: any message that exists converts. Lists keep their
// length and order; byte strings, hash lists and big integers are copied, so
// neither side shares a buffer with the other; a converted message has a
// zero message number and time of receipt.
//
// Converting reads every field of the source: the source must not change
// while it is converted.

#include <cstdint>
#include <memory>
#include <vector>

#include "app/appmessage/p2p_messages.h"
#include "domain/consensus/model/externalapi/block.h"
#include "domain/consensus/model/externalapi/ghostdag.h"
#include "domain/consensus/model/externalapi/pruning.h"
#include "domain/consensus/model/externalapi/utxo.h"

namespace app::appmessage {

MsgBlock DomainBlockToMsgBlock(const externalapi::DomainBlock& domainBlock);
MsgBlockHeader DomainBlockHeaderToBlockHeader(const externalapi::BlockHeader& domainHeader);
externalapi::DomainBlock MsgBlockToDomainBlock(const MsgBlock& msgBlock);
externalapi::BlockHeaderPtr BlockHeaderToDomainBlockHeader(const MsgBlockHeader& header);

// The spent UTXO entries, fee, mass and cached ID have no message field and
// are dropped.
MsgTx DomainTransactionToMsgTx(const externalapi::DomainTransaction& domainTransaction);
// An absent payload gives an empty one; fee, mass, ID and the inputs' UTXO
// entries stay unset.
externalapi::DomainTransaction MsgTxToDomainTransaction(const MsgTx& msgTx);

// Each entry gets its own copy of the script.
std::vector<externalapi::OutpointAndUTXOEntryPair>
OutpointAndUTXOEntryPairsToDomainOutpointAndUTXOEntryPairs(
    const std::vector<OutpointAndUTXOEntryPair>& pairs);
std::vector<OutpointAndUTXOEntryPair> DomainOutpointAndUTXOEntryPairsToOutpointAndUTXOEntryPairs(
    const std::vector<externalapi::OutpointAndUTXOEntryPair>& pairs);

externalapi::TrustedDataDataDAAHeader TrustedDataDataDAABlockV4ToTrustedDataDataDAAHeader(
    const TrustedDataDAAHeader& daaHeader);
std::shared_ptr<MsgTrustedData> DomainTrustedDataToTrustedData(
    const std::vector<std::shared_ptr<externalapi::TrustedDataDataDAAHeader>>& domainDAAWindow,
    const std::vector<std::shared_ptr<externalapi::BlockGHOSTDAGDataHashPair>>& domainGHOSTDAGData);
externalapi::BlockGHOSTDAGDataHashPair GHOSTDAGHashPairToDomainGHOSTDAGHashPair(
    const BlockGHOSTDAGDataHashPair& pair);
std::shared_ptr<MsgBlockWithTrustedDataV4> DomainBlockWithTrustedDataToBlockWithTrustedDataV4(
    const externalapi::DomainBlock& block, std::vector<std::uint64_t> daaWindowIndices,
    std::vector<std::uint64_t> ghostdagDataIndices);

// Both keep every level, an empty one included.
externalapi::PruningPointProof MsgPruningPointProofToDomainPruningPointProof(
    const MsgPruningPointProof& proof);
std::shared_ptr<MsgPruningPointProof> DomainPruningPointProofToMsgPruningPointProof(
    const externalapi::PruningPointProof& proof);

// GHOSTDAG data both ways. Towards the domain, a later anticone-size entry
// for the same blue hash replaces an earlier one; towards the message, the
// entries come in the map's order.
externalapi::BlockGHOSTDAGDataPtr ghostdagDataToDomainGHOSTDAGData(const BlockGHOSTDAGData& data);
BlockGHOSTDAGData domainGHOSTDAGDataGHOSTDAGData(const externalapi::BlockGHOSTDAGData& data);

}  // namespace app::appmessage
