#pragma once

// The database's one not-found error.

#include "util/errors/errors.h"

namespace infrastructure::db::database {

// "not found": the sentinel every missing key is reported with, wrapped with
// context such as "key %s not found".
const util::errors::Error& ErrNotFound();

// True when the error, or any error it wraps however deep, is ErrNotFound.
// Callers test for missing keys this way, never by text.
bool IsNotFoundError(const util::errors::Error& err);

}  // namespace infrastructure::db::database
