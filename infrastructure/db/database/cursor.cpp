/*
 * Serves cursor entries as spans over buffers held in the cursor itself, and turns a bucket and a
 * suffix into a full key for writes and deletes. A span holds only until the same kind of view is
 * asked for again, because that call refills its buffer.
 */
#include "infrastructure/db/database/database.h"

namespace infrastructure::db::database {

util::errors::Result<std::span<const std::uint8_t>> Cursor::KeySuffixView() {
  QEL_ASSIGN_OR_RETURN(database::Key key, Key());
  viewKey_ = key.Suffix();
  return std::span<const std::uint8_t>(viewKey_);
}

util::errors::Result<std::span<const std::uint8_t>> Cursor::ValueView() {
  QEL_ASSIGN_OR_RETURN(viewValue_, Value());
  return std::span<const std::uint8_t>(viewValue_);
}

util::errors::Result<Cursor::EntryViews> Cursor::EntryView() {
  QEL_ASSIGN_OR_RETURN(auto key, KeySuffixView());
  QEL_ASSIGN_OR_RETURN(auto value, ValueView());
  return std::pair(key, value);
}

// False means Next() found nothing and views is untouched. True means only that the cursor moved:
// reading the entry may still have failed, so check views before using it.
bool Cursor::NextEntry(util::errors::Result<EntryViews>& views) {
  if (!Next()) return false;
  views = EntryView();
  return true;
}

util::errors::Result<void> DataAccessor::PutInBucket(const Bucket& bucket,
                                                     std::span<const std::uint8_t> suffix,
                                                     std::span<const std::uint8_t> value) {
  return Put(bucket.Key(suffix), value);
}

util::errors::Result<void> DataAccessor::DeleteInBucket(const Bucket& bucket,
                                                        std::span<const std::uint8_t> suffix) {
  return Delete(bucket.Key(suffix));
}

}  // namespace infrastructure::db::database
