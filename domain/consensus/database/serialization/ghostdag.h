/*
 * Declares conversions between consensus values (GHOSTDAG data, hash pairs, block relations,
 * reachability data) and the protobuf messages stored for them. The functions come in pairs.
 * Writing a message returns it directly, while reading one returns a Result, because a stored
 * message may lack a field or hold a value out of range. Callers have to check that Result before
 * using the value.
 */
#pragma once

#include <memory>
#include <unordered_map>

#include "domain/consensus/database/serialization/common.h"
#include "domain/consensus/model/externalapi/ghostdag.h"
#include "domain/consensus/model/model.h"
#include "domain/consensus/model/reachabilitydata.h"

namespace domain::consensus::database::serialization {

using model::BlockRelations;
using model::ReachabilityData;
using model::ReachabilityInterval;
using model::externalapi::BlockGHOSTDAGData;
using model::externalapi::BlockGHOSTDAGDataHashPair;
using model::externalapi::KType;

pb::DbBlockGhostdagData BlockGHOSTDAGDataToDBBlockGHOSTDAGData(const BlockGHOSTDAGData& data);
// Reads the selected parent (absent when the field is), the blues, the reds,
// then the anticone sizes (above 255 fails; a repeated hash keeps the later
// size).
Result<std::shared_ptr<const BlockGHOSTDAGData>> DBBlockGHOSTDAGDataToBlockGHOSTDAGData(
    const pb::DbBlockGhostdagData& dbData);

pb::DbBlockGHOSTDAGDataHashPair BlockGHOSTDAGDataHashPairToDbBlockGhostdagDataHashPair(
    const BlockGHOSTDAGDataHashPair& pair);
Result<BlockGHOSTDAGDataHashPair> DbBlockGHOSTDAGDataHashPairToBlockGHOSTDAGDataHashPair(
    const pb::DbBlockGHOSTDAGDataHashPair& dbPair);

pb::DbBlockRelations DomainBlockRelationsToDbBlockRelations(const BlockRelations& relations);
Result<BlockRelations> DbBlockRelationsToDomainBlockRelations(
    const pb::DbBlockRelations& dbRelations);

pb::DbReachabilityData ReachablityDataToDBReachablityData(const ReachabilityData& data);
// The object handed back is mutable, whereas the GHOSTDAG reader above returns a pointer to const.
Result<std::shared_ptr<ReachabilityData>> DBReachablityDataToReachablityData(
    const pb::DbReachabilityData& dbData);

}  // namespace domain::consensus::database::serialization
