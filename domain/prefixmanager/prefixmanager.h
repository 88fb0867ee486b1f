#pragma once

// The two records at the root of the database that say which prefix the
// active consensus uses and which, if any, holds a staging consensus or data
// left behind by a former one; and the deletion of the latter.
//
// The records' keys ("active-prefix", "inactive-prefix") and their one-byte
// values are persisted.

#include <optional>

#include "domain/prefixmanager/prefix/prefix.h"
#include "infrastructure/db/database/database.h"

namespace domain::prefixmanager {

// The recorded active prefix; none (and no error) when the record is missing.
// A stored value that is not a prefix fails with the Deserialize error.
util::errors::Result<std::optional<prefix::Prefix>> ActivePrefix(
    infrastructure::db::database::DataAccessor& dataAccessor);
// The same for the inactive prefix.
util::errors::Result<std::optional<prefix::Prefix>> InactivePrefix(
    infrastructure::db::database::DataAccessor& dataAccessor);

util::errors::Result<void> SetPrefixAsActive(
    infrastructure::db::database::DataAccessor& dataAccessor, const prefix::Prefix& p);
util::errors::Result<void> SetPrefixAsInactive(
    infrastructure::db::database::DataAccessor& dataAccessor, const prefix::Prefix& p);

// Deletes every key under the recorded inactive prefix, then the record, then
// compacts the database. Nothing to do when no inactive prefix is recorded.
// The keys go one write at a time and the record only after the last of
// them, so a deletion cut short is finished by the next call.
util::errors::Result<void> DeleteInactivePrefix(infrastructure::db::database::Database& db);

}  // namespace domain::prefixmanager
