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
// corruption for path %s"); a failed repair fails the open. The folder is
// read for damage before LevelDB's open can change it: a folder with database
// files but no CURRENT file, a damaged MANIFEST, and tables holding data the
// MANIFEST does not know of (it lost its last records) go straight to the
// repair; a damaged log keeps its records up to the damage and drops the
// rest with every later log, so that no hole is left in the history; damage
// LevelDB's own open reports before writing (a missing table) goes to the
// repair too. LevelDB's routine housekeeping at open (deleting the tables of
// a compaction a stop interrupted, the empty table of a log of empty
// batches) is no damage. Before a repair or a cut the damaged files are kept
// under `path`/lost (a third warning names the folder) until the user calls
// MarkChecked. Findings tells whether the open repaired anything and whether
// the last user stopped without closing (the file IN-USE stands in the
// folder while the database is open, and after a close that followed an
// unclean stop or a repair without MarkChecked).
util::errors::Result<std::unique_ptr<Database>> NewLevelDB(const std::string& path,
                                                           int cacheSizeMiB,
                                                           WarningSink warn = LogWarningSink());

}  // namespace infrastructure::db::database::ldb
