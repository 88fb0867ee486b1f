/*
 * Keeps one not-found error for the whole process, so that wrapped errors are matched against it,
 * not by text.
 */
#include "infrastructure/db/database/errors.h"

namespace infrastructure::db::database {

const util::errors::Error& ErrNotFound() {
  static const util::errors::Error err = util::errors::Error::New("not found");
  return err;
}

bool IsNotFoundError(const util::errors::Error& err) { return err.Is(ErrNotFound()); }

}  // namespace infrastructure::db::database
