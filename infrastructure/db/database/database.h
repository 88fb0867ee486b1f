#pragma once

// The key-value database: an ordered store of byte strings with single-key
// operations, write transactions and bucket cursors.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "infrastructure/db/database/errors.h"
#include "infrastructure/db/database/keys.h"
#include "util/errors/errors.h"

namespace infrastructure::db::database {

// A walk over the keys of one bucket, in ascending byte order, over a
// snapshot of the database taken when the cursor was opened. Used by one task
// at a time; every user closes its cursors, and none outlives the Close of
// its database.
//
// A read error (a damaged block, an input or output error) ends the walk for
// good: First and Next give false, and Key, Value, Seek and Close give the
// error, which is never a not-found error. So a false from First or Next
// means the end of the bucket only when Close then succeeds; every walk
// checks Close.
class Cursor {
 public:
  virtual ~Cursor() = default;

  // Releases the cursor. Fails with the read error that ended the walk, if
  // any (the cursor is released all the same), and on a second call.
  virtual util::errors::Result<void> Close() = 0;
  // Positions on the first entry; false when the bucket is empty or a read
  // failed. REQUIRES: not closed (a closed cursor is a fatal programming
  // error).
  virtual bool First() = 0;
  // The current entry's key, as a key of the cursor's bucket. Fails with a
  // not-found error when there is no current entry, with the read error after
  // one.
  virtual util::errors::Result<database::Key> Key() = 0;
  // Moves to the next entry; on a cursor not yet positioned, to the first.
  // False when there is none or a read failed. REQUIRES: not closed.
  virtual bool Next() = 0;
  // Positions on the first entry not less than `key`; succeeds only when that
  // entry is `key` itself, otherwise fails with a not-found error and stays
  // where the positioning left it. A read error fails it with that error.
  virtual util::errors::Result<void> Seek(const database::Key& key) = 0;
  // The current entry's value. Fails with a not-found error when there is no
  // current entry, with the read error after one.
  virtual util::errors::Result<Bytes> Value() = 0;

  // The current entry's key without the bucket's path, and its value, as
  // views that stay valid until the next First, Next, Seek or Close of this
  // cursor; they fail as Key and Value do. Walks that decode each entry read
  // these, so that an entry costs no copies. The fallback copies through Key
  // and Value into the cursor, for implementations without their own.
  virtual util::errors::Result<std::span<const std::uint8_t>> KeySuffixView();
  virtual util::errors::Result<std::span<const std::uint8_t>> ValueView();
  // (key suffix, value).
  using EntryViews = std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>>;
  // Both views in one call: a walk reads both at every entry. The fallback
  // reads them one after the other.
  virtual util::errors::Result<EntryViews> EntryView();
  // Next, then the views of the entry it reached into `views`, as EntryView
  // gives them (or its error): a walk that reads every entry moves and reads
  // in one call. False, leaving `views` as it was, where Next is false. The
  // fallback calls the two. REQUIRES: not closed.
  virtual bool NextEntry(util::errors::Result<EntryViews>& views);

 private:
  Bytes viewKey_;
  Bytes viewValue_;
};

// Reads and single writes; served by the database itself and by transactions.
class DataAccessor {
 public:
  virtual ~DataAccessor() = default;

  // A cursor over exactly the keys that begin with the bucket's path.
  virtual util::errors::Result<std::unique_ptr<database::Cursor>> Cursor(const Bucket& bucket) = 0;
  // Deleting a key that is not stored succeeds.
  virtual util::errors::Result<void> Delete(const database::Key& key) = 0;
  // The stored value; a missing key fails with an error wrapping ErrNotFound
  // ("key <hex> not found: not found").
  virtual util::errors::Result<Bytes> Get(const database::Key& key) = 0;
  virtual util::errors::Result<bool> Has(const database::Key& key) = 0;
  // Key and value are copied; the caller may reuse its buffers.
  virtual util::errors::Result<void> Put(const database::Key& key,
                                         std::span<const std::uint8_t> value) = 0;

  // Put and Delete of the key made of `bucket`'s path and `suffix`, for bulk
  // writes that would otherwise make a key per write. The fallback makes
  // one.
  virtual util::errors::Result<void> PutInBucket(const Bucket& bucket,
                                                 std::span<const std::uint8_t> suffix,
                                                 std::span<const std::uint8_t> value);
  virtual util::errors::Result<void> DeleteInBucket(const Bucket& bucket,
                                                    std::span<const std::uint8_t> suffix);
};

// A write batch: puts and deletions reach the database together, in one
// atomic write, at Commit, or not at all. Reads see committed data only, never
// the transaction's own pending records. Used by one task at a time. A
// transaction holds its database without owning it: it is committed, rolled
// back or dropped before the database's Close.
class Transaction : public DataAccessor {
 public:
  // Closes the transaction and writes the batch atomically (all records or
  // none). The transaction stays closed even when the write fails.
  virtual util::errors::Result<void> Commit() = 0;
  // Closes the transaction and drops the batch.
  virtual util::errors::Result<void> Rollback() = 0;
  // Rolls back an open transaction; does nothing on a closed one. Clean-up
  // for every way out of an operation.
  virtual util::errors::Result<void> RollbackUnlessClosed() = 0;
};

// The node's one database, shared by every task; single operations, batch
// writes and cursors may run concurrently.
class Database : public DataAccessor {
 public:
  // What opening the database found: its users check their data before
  // trusting it after either.
  struct OpenFindings {
    // The last user did not close the database (killed, crashed, power
    // lost).
    bool UncleanStop = false;
    // The folder was damaged and has been repaired, or records past a
    // damaged one were dropped: data may be missing.
    bool Repaired = false;
    // Where a repair kept the damaged files; empty when it kept none.
    std::string DamagedCopy;
  };

  virtual util::errors::Result<std::unique_ptr<Transaction>> Begin() = 0;
  // Closes the database. Every cursor and transaction made from it must be
  // gone (closed, committed, rolled back or dropped) before: they use the
  // database's handle without owning it, and any use of one after Close, or
  // of the database itself, is a fatal programming error.
  virtual util::errors::Result<void> Close() = 0;
  // Compacts the whole key range. Fails with the store's error when the
  // compaction failed (for one, on a damaged table).
  virtual util::errors::Result<void> Compact() = 0;
  // Nothing found for a database that cannot be damaged by a stop.
  virtual OpenFindings Findings() const { return {}; }
  // Tells the database that its users have checked the data an unclean stop
  // or a repair may have damaged: the copy of the damaged files is removed,
  // and Close records a clean stop. Until then every later open reports an
  // unclean stop again (with the copy still named), so that data that
  // failed its check, or was never checked, is never taken as sound.
  virtual util::errors::Result<void> MarkChecked() { return util::errors::Ok(); }
};

}  // namespace infrastructure::db::database
