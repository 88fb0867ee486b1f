#pragma once

// The consensus's view of the key-value database. Stores read through a
// DBReader and write through a DBTransaction; a DBManager and a DBTransaction
// each serve wherever a DBReader or a DBWriter is asked for. Every operation
// means what the key-value database's operation of the same name means: reads
// through a transaction see committed data only, and a cursor walks the keys
// that begin with its bucket's path.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "util/errors/errors.h"

namespace domain::consensus::model {

class DBKey;

// A bucket: the path that prefixes its keys, ending in "/" unless it is the
// root.
class DBBucket {
 public:
  virtual ~DBBucket() = default;
  // The sub-bucket: this path, the name, then "/" unless the result is empty
  // or already ends in "/".
  virtual std::shared_ptr<const DBBucket> Bucket(
      std::span<const std::uint8_t> bucketBytes) const = 0;
  // The key of this bucket with the given suffix: the path followed by it.
  virtual std::shared_ptr<const DBKey> Key(std::span<const std::uint8_t> suffix) const = 0;
  virtual std::span<const std::uint8_t> Path() const = 0;
};

class DBKey {
 public:
  virtual ~DBKey() = default;
  virtual std::shared_ptr<const DBBucket> Bucket() const = 0;
  // A new byte string: the bucket's path followed by the suffix.
  virtual std::vector<std::uint8_t> Bytes() const = 0;
  virtual std::span<const std::uint8_t> Suffix() const = 0;
};

// A walk over one bucket's keys in byte order, over a snapshot taken when it
// was opened. Every user closes its cursors. A read error ends the walk:
// First and Next give false, and Key, Value, Seek and Close give the error
// (never a not-found one), so every walk checks Close.
class DBCursor {
 public:
  virtual ~DBCursor() = default;
  // Fails with the read error that ended the walk, if any.
  virtual util::errors::Result<void> Close() = 0;
  // REQUIRES: not closed (a fatal programming error otherwise).
  virtual bool First() = 0;
  virtual util::errors::Result<std::shared_ptr<const DBKey>> Key() = 0;
  // On a cursor not yet positioned, positions on the first entry.
  // REQUIRES: not closed.
  virtual bool Next() = 0;
  // Succeeds only when the key itself is stored; otherwise a not-found error.
  virtual util::errors::Result<void> Seek(const DBKey& key) = 0;
  virtual util::errors::Result<std::vector<std::uint8_t>> Value() = 0;

  // The current entry's key suffix (the key without the bucket's path) and
  // value as views, valid until the next First, Next, Seek or Close; they
  // fail as Key and Value do. A walk that decodes every entry reads these and
  // copies nothing. The fallback copies through Key and Value into the
  // cursor.
  virtual util::errors::Result<std::span<const std::uint8_t>> KeySuffixView() {
    QEL_ASSIGN_OR_RETURN(auto key, Key());
    viewKey_.assign(key->Suffix().begin(), key->Suffix().end());
    return std::span<const std::uint8_t>(viewKey_);
  }
  virtual util::errors::Result<std::span<const std::uint8_t>> ValueView() {
    QEL_ASSIGN_OR_RETURN(viewValue_, Value());
    return std::span<const std::uint8_t>(viewValue_);
  }
  // (key suffix, value).
  using EntryViews = std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>>;
  // Both views in one call: a walk reads both at every entry.
  virtual util::errors::Result<EntryViews> EntryView() {
    QEL_ASSIGN_OR_RETURN(auto key, KeySuffixView());
    QEL_ASSIGN_OR_RETURN(auto value, ValueView());
    return std::pair(key, value);
  }
  // Next, then the views of the entry it reached into `views`, as EntryView
  // gives them (or its error): a walk that reads every entry moves and reads
  // in one call. False, leaving `views` as it was, where Next is false.
  // REQUIRES: not closed.
  virtual bool NextEntry(util::errors::Result<EntryViews>& views) {
    if (!Next()) return false;
    views = EntryView();
    return true;
  }

 private:
  std::vector<std::uint8_t> viewKey_;
  std::vector<std::uint8_t> viewValue_;
};

class DBReader {
 public:
  virtual ~DBReader() = default;
  virtual util::errors::Result<std::unique_ptr<DBCursor>> Cursor(const DBBucket& bucket) = 0;
  // A missing key fails with an error for which IsNotFoundError is true.
  virtual util::errors::Result<std::vector<std::uint8_t>> Get(const DBKey& key) = 0;
  virtual util::errors::Result<bool> Has(const DBKey& key) = 0;
};

class DBWriter : public DBReader {
 public:
  virtual util::errors::Result<void> Delete(const DBKey& key) = 0;
  virtual util::errors::Result<void> Put(const DBKey& key, std::span<const std::uint8_t> value) = 0;

  // Put and Delete of the key made of `bucket`'s path and `suffix`, for bulk
  // writes that would otherwise make a key object per write. The fallback
  // makes one.
  virtual util::errors::Result<void> PutInBucket(const DBBucket& bucket,
                                                 std::span<const std::uint8_t> suffix,
                                                 std::span<const std::uint8_t> value) {
    return Put(*bucket.Key(suffix), value);
  }
  virtual util::errors::Result<void> DeleteInBucket(const DBBucket& bucket,
                                                    std::span<const std::uint8_t> suffix) {
    return Delete(*bucket.Key(suffix));
  }
};

// One atomic write: nothing reaches the database before Commit.
class DBTransaction : public DBWriter {
 public:
  virtual util::errors::Result<void> Commit() = 0;
  virtual util::errors::Result<void> Rollback() = 0;
  // Clean-up for every way out: rolls back unless already closed.
  virtual util::errors::Result<void> RollbackUnlessClosed() = 0;

  // Queues `apply` to run, in queueing order, right after this transaction's
  // batch has been written. Dropped when the write fails or the transaction
  // is rolled back or abandoned. Stores queue their cache updates here, so
  // that a cache never holds a value the database does not.
  virtual void OnCommitted(std::function<void()> apply) = 0;
};

// Rolls a transaction back on every way out that did not commit it.
class RollbackGuard {
 public:
  explicit RollbackGuard(DBTransaction& dbTx) : dbTx_(dbTx) {}
  ~RollbackGuard() { (void)dbTx_.RollbackUnlessClosed(); }
  RollbackGuard(const RollbackGuard&) = delete;
  RollbackGuard& operator=(const RollbackGuard&) = delete;

 private:
  DBTransaction& dbTx_;
};

class DBManager : public DBWriter {
 public:
  virtual util::errors::Result<std::unique_ptr<DBTransaction>> Begin() = 0;
};

}  // namespace domain::consensus::model
