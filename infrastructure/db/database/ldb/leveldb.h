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
// compression and writes that do not wait for the disk. Every read and walk
// verifies block checksums, so a damaged value is an error, never wrong
// bytes; the open checks its logs and manifest strictly.
//
// A damaged database is repaired in place, with a warning before ("LevelDB
// corruption detected for path %s: %s") and after ("LevelDB recovered from
// corruption for path %s"); a failed repair fails the open. Damage is what the
// store reports as corrupt at open, a folder that holds database files but no
// CURRENT file, and a recovered state that does not list one of the folder's
// table files (a truncated MANIFEST): opening those as they are would drop
// stored keys without a word.
util::errors::Result<std::unique_ptr<Database>> NewLevelDB(const std::string& path,
                                                           int cacheSizeMiB,
                                                           WarningSink warn = LogWarningSink());

}  // namespace infrastructure::db::database::ldb
