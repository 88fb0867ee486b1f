#pragma once

#include <memory>
#include <vector>

#include "domain/consensus/database/serialization/common.h"
#include "domain/consensus/model/externalapi/block.h"
#include "domain/consensus/model/externalapi/blockheader.h"
#include "domain/consensus/model/externalapi/blockstatus.h"

namespace domain::consensus::database::serialization {

using model::externalapi::BlockHeader;
using model::externalapi::BlockLevelParents;
using model::externalapi::BlockStatus;
using model::externalapi::DomainBlock;
using model::externalapi::DomainTransaction;

pb::DbBlockLevelParents DomainBlockLevelParentsToDbBlockLevelParents(
    const BlockLevelParents& level);
Result<BlockLevelParents> DbBlockLevelParentsToDomainBlockLevelParents(
    const pb::DbBlockLevelParents& dbLevel);

void DomainParentsToDbParents(const std::vector<BlockLevelParents>& parents,
                              google::protobuf::RepeatedPtrField<pb::DbBlockLevelParents>* out);
Result<std::vector<BlockLevelParents>> DbParentsToDomainParents(
    const google::protobuf::RepeatedPtrField<pb::DbBlockLevelParents>& dbParents);

pb::DbBlockHeader DomainBlockHeaderToDbBlockHeader(const BlockHeader& header);
// Checks, in order: the parents, the three roots, the version, the pruning
// point. The header read back is new and computes its block level afresh.
Result<std::shared_ptr<const BlockHeader>> DbBlockHeaderToDomainBlockHeader(
    const pb::DbBlockHeader& dbHeader);

pb::DbTransaction DomainTransactionToDbTransaction(const DomainTransaction& tx);
// Checks, in order: the subnetwork ID, the inputs, the outputs, the version.
// The transaction read back has fee 0, mass 0, no ID and no UTXO entries. A
// stored sig-op count above 255 fails rather than being truncated.
Result<std::shared_ptr<DomainTransaction>> DbTransactionToDomainTransaction(
    const pb::DbTransaction& dbTx);

pb::DbBlock DomainBlockToDbBlock(const DomainBlock& block);
Result<std::shared_ptr<DomainBlock>> DbBlockToDomainBlock(const pb::DbBlock& dbBlock);

pb::DbBlockStatus DomainBlockStatusToDbBlockStatus(BlockStatus status);
// Fails for a number that is not a status.
Result<BlockStatus> DbBlockStatusToDomainBlockStatus(const pb::DbBlockStatus& dbStatus);

pb::DbTips TipsToDBTips(const std::vector<DomainHash>& tips);
Result<std::vector<DomainHash>> DBTipsToTips(const pb::DbTips& dbTips);

}  // namespace domain::consensus::database::serialization
