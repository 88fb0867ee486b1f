#pragma once

// The LevelDB database over a file system held in memory: the production
// database code with no disk underneath, for tests and benchmarks.

#include <memory>
#include <string>

#include "infrastructure/db/database/database.h"
#include "util/errors/errors.h"

namespace infrastructure::db::database::ldb {

// The files of in-memory databases. They live as long as the storage object
// and every database opened on it, so a database closed and opened again on
// the same storage and path finds what it held.
class InMemoryStorage {
 public:
  virtual ~InMemoryStorage() = default;
};

std::shared_ptr<InMemoryStorage> NewInMemoryStorage();

// Opens (creating it when missing) the database under `path` of `storage`,
// with the options of NewLevelDB. While a database is open on a path of a
// storage, opening another there fails with "database %s is already open".
util::errors::Result<std::unique_ptr<Database>> NewInMemoryLevelDB(
    std::shared_ptr<InMemoryStorage> storage, const std::string& path, int cacheSizeMiB);

}  // namespace infrastructure::db::database::ldb
