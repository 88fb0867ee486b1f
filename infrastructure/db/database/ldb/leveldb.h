#pragma once

// The database on an embedded LevelDB store.

#include <functional>
#include <memory>
#include <string>

#include "infrastructure/db/database/database.h"
#include "util/errors/errors.h"

namespace infrastructure::db::database::ldb {

// Receives the warnings of opening a database (corruption found, repaired).
using WarningSink = std::function<void(const std::string&)>;

// Writes each warning as one line to standard error.
WarningSink StderrWarningSink();

// Writes each warning to the database's log (tag MNDB) at the warning level.
WarningSink LogWarningSink();

// Opens (creating it when missing) the database in folder `path`, with a
// block cache of `cacheSizeMiB` MiB, a write buffer of half that, no
// compression and writes that do not wait for the disk. A database that the
// store reports as corrupt is repaired in place, with a warning before and
// after; a failed repair fails the open.
util::errors::Result<std::unique_ptr<Database>> NewLevelDB(const std::string& path,
                                                           int cacheSizeMiB,
                                                           WarningSink warn = LogWarningSink());

}  // namespace infrastructure::db::database::ldb
