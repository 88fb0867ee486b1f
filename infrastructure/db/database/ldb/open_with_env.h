#pragma once

// Private to the LevelDB adapter's sources: the open of NewLevelDB on a
// LevelDB environment of the caller's choice.

#include <memory>
#include <string>

#include "infrastructure/db/database/ldb/leveldb.h"

namespace leveldb {
class Env;
}  // namespace leveldb

namespace infrastructure::db::database::ldb {

// As NewLevelDB, with every file of the database in `env`; a null `env` is
// the disk. REQUIRES: `env` outlives the returned database.
util::errors::Result<std::unique_ptr<Database>> OpenLevelDBWithEnv(const std::string& path,
                                                                   int cacheSizeMiB,
                                                                   leveldb::Env* env,
                                                                   WarningSink warn);

}  // namespace infrastructure::db::database::ldb
