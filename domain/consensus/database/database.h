#pragma once

// The consensus model's database interfaces over the key-value database.

#include <memory>
#include <span>

#include "domain/consensus/model/database.h"
#include "infrastructure/db/database/database.h"

namespace domain::consensus::database {

// The key-value database's own not-found error (the very same value).
const util::errors::Error& ErrNotFound();
// True when the error's wrap chain contains ErrNotFound.
bool IsNotFoundError(const util::errors::Error& err);

// The consensus's manager over the node's database.
std::unique_ptr<model::DBManager> New(std::shared_ptr<infrastructure::db::database::Database> db);

// A bucket from a path, with "/" appended unless the path is empty or ends in
// one. A consensus instance's bucket is its prefix byte and "/".
std::shared_ptr<const model::DBBucket> MakeBucket(std::span<const std::uint8_t> path);

}  // namespace domain::consensus::database
