/*
 * Converts GHOSTDAG data, block relations and reachability data to stored messages and back,
 * building on the shared hash and blue work conversions. Writers copy field by field into a new
 * message. Readers check as they go, return the first error, and build the object only after its
 * parts have been read. An optional parent is stored as an unset field, while a missing interval
 * or pair member is an error.
 */
#include "domain/consensus/database/serialization/ghostdag.h"

#include "domain/consensus/utils/reachabilitydata/reachabilitydata.h"

namespace domain::consensus::database::serialization {

using util::errors::Error;
using util::errors::SourceLocation;

namespace {

// The entries are written in the map's iteration order, which is unspecified, so equal data may
// yield different bytes. Reading is unaffected, since the entries go back into a map.
void bluesAnticoneSizesToDBBluesAnticoneSizes(
    const std::unordered_map<DomainHash, KType>& sizes,
    google::protobuf::RepeatedPtrField<pb::DbBluesAnticoneSizes>* out) {
  out->Reserve(static_cast<int>(sizes.size()));
  for (const auto& [hash, size] : sizes) {
    auto* item = out->Add();
    *item->mutable_bluehash() = DomainHashToDbHash(hash);
    item->set_anticonesize(size);
  }
}

Result<KType> uint32ToKType(std::uint32_t value) {
  // The stored number has 32 bits and KType takes at most 255 here. A size of 256 would otherwise
  // turn into 0 in the cast.
  if (value > 0xff) {
    return Error::Newf(SourceLocation::current(), "cannot convert %d to KType without losing data",
                       value);
  }
  return static_cast<KType>(value);
}

Result<std::unordered_map<DomainHash, KType>> dbBluesAnticoneSizesToBluesAnticoneSizes(
    const google::protobuf::RepeatedPtrField<pb::DbBluesAnticoneSizes>& dbSizes) {
  std::unordered_map<DomainHash, KType> out;
  out.reserve(static_cast<size_t>(dbSizes.size()));
  for (const auto& item : dbSizes) {
    // Checked before the hash is read, so that an absent hash is reported by name rather than as a
    // wrong size.
    if (!item.has_bluehash()) return MissingField("blues anticone size", "blue hash");
    QEL_ASSIGN_OR_RETURN(auto hash, DbHashToDomainHash(item.bluehash()));
    QEL_ASSIGN_OR_RETURN(auto size, uint32ToKType(item.anticonesize()));
    // Assignment lets a later entry for the same hash replace an earlier one: sizes 3 and then 4
    // for one hash leave 4.
    out[hash] = size;
  }
  return out;
}

}  // namespace

pb::DbBlockGhostdagData BlockGHOSTDAGDataToDBBlockGHOSTDAGData(const BlockGHOSTDAGData& data) {
  pb::DbBlockGhostdagData out;
  // A block without a selected parent leaves the field unset, and the reader tells the two cases
  // apart by its presence. A zero hash would come back as a real parent.
  if (data.SelectedParent())
    *out.mutable_selectedparent() = DomainHashToDbHash(*data.SelectedParent());
  out.set_bluescore(data.BlueScore());
  out.set_bluework(BlueWorkToBytes(data.BlueWork()));
  DomainHashesToDbHashes(data.MergeSetBlues(), out.mutable_mergesetblues());
  DomainHashesToDbHashes(data.MergeSetReds(), out.mutable_mergesetreds());
  bluesAnticoneSizesToDBBluesAnticoneSizes(data.BluesAnticoneSizes(),
                                           out.mutable_bluesanticonesizes());
  return out;
}

Result<std::shared_ptr<const BlockGHOSTDAGData>> DBBlockGHOSTDAGDataToBlockGHOSTDAGData(
    const pb::DbBlockGhostdagData& dbData) {
  // Stays empty when the field is absent, which is valid here. A parent that is present but has
  // the wrong size still fails the read.
  std::optional<DomainHash> selectedParent;
  if (dbData.has_selectedparent()) {
    QEL_ASSIGN_OR_RETURN(selectedParent, DbHashToDomainHash(dbData.selectedparent()));
  }
  QEL_ASSIGN_OR_RETURN(auto blues, DbHashesToDomainHashes(dbData.mergesetblues()));
  QEL_ASSIGN_OR_RETURN(auto reds, DbHashesToDomainHashes(dbData.mergesetreds()));
  QEL_ASSIGN_OR_RETURN(auto sizes,
                       dbBluesAnticoneSizesToBluesAnticoneSizes(dbData.bluesanticonesizes()));
  // Blue score and blue work have no presence check: left out of the message, they read as zero,
  // which is also how a zero is stored. The lists and the map are moved, as they are not used
  // again here.
  return model::externalapi::NewBlockGHOSTDAGData(
      dbData.bluescore(), BytesToBlueWork(dbData.bluework()), selectedParent, std::move(blues),
      std::move(reds), std::move(sizes));
}

// The pair's data pointer is dereferenced without a check, so it must not be null.
pb::DbBlockGHOSTDAGDataHashPair BlockGHOSTDAGDataHashPairToDbBlockGhostdagDataHashPair(
    const BlockGHOSTDAGDataHashPair& pair) {
  pb::DbBlockGHOSTDAGDataHashPair out;
  *out.mutable_hash() = DomainHashToDbHash(pair.Hash);
  *out.mutable_ghostdagdata() = BlockGHOSTDAGDataToDBBlockGHOSTDAGData(*pair.GHOSTDAGData);
  return out;
}

Result<BlockGHOSTDAGDataHashPair> DbBlockGHOSTDAGDataHashPairToBlockGHOSTDAGDataHashPair(
    const pb::DbBlockGHOSTDAGDataHashPair& dbPair) {
  // Both members are required. The hash is checked and read in full before the data is looked at,
  // so its error comes first if both are bad.
  if (!dbPair.has_hash()) return MissingField("GHOSTDAG data hash pair", "hash");
  QEL_ASSIGN_OR_RETURN(auto hash, DbHashToDomainHash(dbPair.hash()));
  if (!dbPair.has_ghostdagdata()) return MissingField("GHOSTDAG data hash pair", "GHOSTDAG data");
  QEL_ASSIGN_OR_RETURN(auto data, DBBlockGHOSTDAGDataToBlockGHOSTDAGData(dbPair.ghostdagdata()));
  return BlockGHOSTDAGDataHashPair{hash, std::move(data)};
}

pb::DbBlockRelations DomainBlockRelationsToDbBlockRelations(const BlockRelations& relations) {
  pb::DbBlockRelations out;
  DomainHashesToDbHashes(relations.Parents, out.mutable_parents());
  DomainHashesToDbHashes(relations.Children, out.mutable_children());
  return out;
}

Result<BlockRelations> DbBlockRelationsToDomainBlockRelations(
    const pb::DbBlockRelations& dbRelations) {
  // The parents are read before the children, and either list may be empty. If one hash in either
  // is bad, the whole record is refused.
  BlockRelations out;
  QEL_ASSIGN_OR_RETURN(out.Parents, DbHashesToDomainHashes(dbRelations.parents()));
  QEL_ASSIGN_OR_RETURN(out.Children, DbHashesToDomainHashes(dbRelations.children()));
  return out;
}

pb::DbReachabilityData ReachablityDataToDBReachablityData(const ReachabilityData& data) {
  pb::DbReachabilityData out;
  // As with the selected parent, a missing parent is shown by leaving the field unset.
  if (data.Parent()) *out.mutable_parent() = DomainHashToDbHash(*data.Parent());
  DomainHashesToDbHashes(data.Children(), out.mutable_children());
  // Every staged record has an interval.
  QEL_CHECK(data.Interval() != nullptr, "reachability data without an interval was stored");
  // Calling mutable_interval also marks the sub-message as present, even if start and end are both
  // zero. The reader depends on this, because it refuses a record without an interval.
  out.mutable_interval()->set_start(data.Interval()->Start);
  out.mutable_interval()->set_end(data.Interval()->End);
  DomainHashesToDbHashes(data.FutureCoveringSet(), out.mutable_futurecoveringset());
  return out;
}

// Reads children, parent, interval and future covering set in that order, which decides the error
// reported for a record with several faults.
Result<std::shared_ptr<ReachabilityData>> DBReachablityDataToReachablityData(
    const pb::DbReachabilityData& dbData) {
  QEL_ASSIGN_OR_RETURN(auto children, DbHashesToDomainHashes(dbData.children()));
  std::optional<DomainHash> parent;
  if (dbData.has_parent()) {
    QEL_ASSIGN_OR_RETURN(parent, DbHashToDomainHash(dbData.parent()));
  }
  if (!dbData.has_interval()) return MissingField("reachability data", "interval");
  // A new interval is allocated for each record read, so the result does not depend on the stored
  // message staying alive.
  auto interval = std::make_shared<ReachabilityInterval>(
      ReachabilityInterval{dbData.interval().start(), dbData.interval().end()});
  QEL_ASSIGN_OR_RETURN(auto futureCoveringSet, DbHashesToDomainHashes(dbData.futurecoveringset()));
  return utils::reachabilitydata::New(std::move(children), parent, std::move(interval),
                                      std::move(futureCoveringSet));
}

}  // namespace domain::consensus::database::serialization
