/*
 * Keeps two one-byte records at the root of the database and clears the data of the prefix that
 * the second one names. Both readers go through one helper, which tells a missing record from a
 * failed read. The setters overwrite their own record without looking at the other, so keeping the
 * two different is up to the caller. The deletion reads the record, walks the keys of that prefix,
 * and drops the record and compacts once the walk has succeeded.
 */
#include "domain/prefixmanager/prefixmanager.h"

#include "domain/consensus/datastructures/storeutil/walk.h"
#include "infrastructure/logger/logger.h"

namespace domain::prefixmanager {

namespace {

infrastructure::logger::Logger& log() {
  static infrastructure::logger::Logger& logger = infrastructure::logger::RegisterSubSystem("PRFX");
  return logger;
}

namespace kv = infrastructure::db::database;
using util::errors::Result;

// The empty bucket path puts the key at the root, outside the buckets of both prefixes, so a walk
// over a prefix does not meet the record.
const kv::Key& activePrefixKey() {
  static const kv::Key key = kv::MakeBucket({})->Key(kv::AsBytes("active-prefix"));
  return key;
}

const kv::Key& inactivePrefixKey() {
  static const kv::Key key = kv::MakeBucket({})->Key(kv::AsBytes("inactive-prefix"));
  return key;
}

Result<std::optional<prefix::Prefix>> readPrefix(kv::DataAccessor& dataAccessor,
                                                 const kv::Key& key) {
  // Get reports a missing record as an error, so that case is picked out first. Any other error
  // has to pass through: taken for "nothing recorded", it would let DeleteInactivePrefix report
  // success with the data still there.
  auto stored = dataAccessor.Get(key);
  if (!stored.has_value()) {
    if (kv::IsNotFoundError(stored.error())) return std::optional<prefix::Prefix>();
    return stored.error();
  }
  QEL_ASSIGN_OR_RETURN(prefix::Prefix p, prefix::Deserialize(*stored));
  return std::optional<prefix::Prefix>(p);
}

// Each key is its own write: the cursor's snapshot is not disturbed by them.
// The close's error counts: a read error that cut the walk short must keep
// the "inactive-prefix" record, or keys of the prefix would stay behind for
// good.
Result<void> deletePrefix(kv::DataAccessor& dataAccessor, const prefix::Prefix& p) {
  log().Infof("Deleting database prefix %s", p.String());
  // Prefix 1 gives the bucket whose keys start with the byte 0x01 and a "/".
  QEL_ASSIGN_OR_RETURN(auto cursor, dataAccessor.Cursor(*kv::MakeBucket(p.Serialize())));
  return domain::consensus::datastructures::storeutil::WalkThenClose(
      *cursor, [&](kv::Cursor& at) -> Result<void> {
        QEL_ASSIGN_OR_RETURN(kv::Key key, at.Key());
        return dataAccessor.Delete(key);
      });
}

}  // namespace

Result<std::optional<prefix::Prefix>> ActivePrefix(kv::DataAccessor& dataAccessor) {
  return readPrefix(dataAccessor, activePrefixKey());
}

Result<std::optional<prefix::Prefix>> InactivePrefix(kv::DataAccessor& dataAccessor) {
  return readPrefix(dataAccessor, inactivePrefixKey());
}

Result<void> SetPrefixAsActive(kv::DataAccessor& dataAccessor, const prefix::Prefix& p) {
  return dataAccessor.Put(activePrefixKey(), p.Serialize());
}

Result<void> SetPrefixAsInactive(kv::DataAccessor& dataAccessor, const prefix::Prefix& p) {
  return dataAccessor.Put(inactivePrefixKey(), p.Serialize());
}

Result<void> DeleteInactivePrefix(kv::Database& db) {
  QEL_ASSIGN_OR_RETURN(auto inactive, InactivePrefix(db));
  if (!inactive) return util::errors::Ok();
  QEL_RETURN_IF_ERROR(deletePrefix(db, *inactive));
  QEL_RETURN_IF_ERROR(db.Delete(inactivePrefixKey()));
  log().Infof("Compacting database after prefix delete");
  return db.Compact();
}

}  // namespace domain::prefixmanager
