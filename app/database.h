#pragma once

// The node database's folder and its version file.
//
// The folder "datadir2" inside the network's application folder holds the
// LevelDB store and the file "version", whose whole content is the decimal
// text of the layout version ("1", no line end). A layout this program does
// not know is refused before LevelDB touches the folder.

#include <memory>
#include <string>

#include "infrastructure/config/config.h"
#include "infrastructure/db/database/database.h"
#include "util/errors/errors.h"

namespace app {

// Persisted names and values: changing any of them orphans existing
// databases.
inline constexpr const char* kDatabaseDirectoryName = "datadir2";
inline constexpr const char* kDatabaseVersionFileName = "version";
inline constexpr int kCurrentDatabaseVersion = 1;
// The LevelDB block cache of the node database, in MiB.
inline constexpr int kDatabaseCacheSizeMiB = 256;

// AppDir joined with "datadir2".
std::string databasePath(const infrastructure::config::Config& cfg);

// Checks (or creates) the version file, logs "Loading database from '%s'" and
// opens the LevelDB store. Errors: those of checkDatabaseVersion and of the
// store's open, unchanged.
util::errors::Result<std::shared_ptr<infrastructure::db::database::Database>> openDB(
    const infrastructure::config::Config& cfg);

// Deletes the database folder with everything in it; a missing folder is no
// error (a symbolic link in its place is removed, not followed). Error: the
// system's text.
util::errors::Result<void> removeDatabase(const infrastructure::config::Config& cfg);

// Reads `dbPath`/version: a missing file is created holding "1"; the content
// is parsed whole as a signed decimal number (nothing is trimmed, so a line
// end fails the parse), and any value but 1 fails with "Invalid database
// version %d. Expected version: %d". Other errors: the file cannot be read
// or is no regular file, the content is no number (its text, escaped, in the
// message), or the file cannot be created.
util::errors::Result<void> checkDatabaseVersion(const std::string& dbPath);

// Creates `dbPath` with its missing parents (0700) and the version file at
// `versionFileName` (its full path; 0666 before the umask) holding "1". The file appears
// whole or not at all: it is written beside its final name, flushed to disk,
// then renamed, so a crash never leaves an empty version file that would
// stop every later start. Error: the system's text.
util::errors::Result<void> createDatabaseVersionFile(const std::string& dbPath,
                                                     const std::string& versionFileName);

}  // namespace app
