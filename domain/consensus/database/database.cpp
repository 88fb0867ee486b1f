/*
 * Adapts the key-value database to the interfaces the consensus model works with. A call arrives
 * with model buckets and keys, toBucket or toKey finds or builds their key-value counterparts, and
 * the wrapped manager, transaction or cursor does the work. Transactions, cursors and keys that
 * come back are wrapped again on the way out. The layer adds little state of its own: a cursor
 * remembers that it was closed, and a transaction holds callbacks that run once its commit has
 * succeeded.
 */
#include "domain/consensus/database/database.h"

#include <optional>
#include <typeinfo>
#include <utility>
#include <vector>

namespace domain::consensus::database {

namespace {

namespace kv = infrastructure::db::database;
using util::errors::Error;
using util::errors::Result;

class dbKey;

class dbBucket final : public model::DBBucket {
 public:
  explicit dbBucket(kv::BucketPtr bucket) : bucket_(std::move(bucket)) {}

  std::shared_ptr<const model::DBBucket> Bucket(
      std::span<const std::uint8_t> bucketBytes) const override {
    return std::make_shared<const dbBucket>(bucket_->SubBucket(bucketBytes));
  }
  // Defined below dbKey, because make_shared needs that class to be complete.
  std::shared_ptr<const model::DBKey> Key(std::span<const std::uint8_t> suffix) const override;
  std::span<const std::uint8_t> Path() const override { return bucket_->Path(); }

  const kv::BucketPtr& bucket() const { return bucket_; }

 private:
  kv::BucketPtr bucket_;
};

class dbKey final : public model::DBKey {
 public:
  explicit dbKey(kv::Key key) : key_(std::move(key)) {}

  std::shared_ptr<const model::DBBucket> Bucket() const override {
    return std::make_shared<const dbBucket>(key_.Bucket());
  }
  std::vector<std::uint8_t> Bytes() const override { return key_.Bytes(); }
  std::span<const std::uint8_t> Suffix() const override { return key_.Suffix(); }

  const kv::Key& key() const { return key_; }

 private:
  kv::Key key_;
};

std::shared_ptr<const model::DBKey> dbBucket::Key(std::span<const std::uint8_t> suffix) const {
  return std::make_shared<const dbKey>(bucket_->Key(suffix));
}

// Buckets and keys of another implementation are rebuilt from their bytes
// into `rebuilt`; our own are used as they are, uncopied, since a staged
// commit converts one key per write. Both classes are final, so comparing
// the type is the cast's test, without a walk of the class hierarchy.
const kv::Bucket& toBucket(const model::DBBucket& bucket, kv::BucketPtr& rebuilt) {
  // The returned reference points into the argument or into `rebuilt`, so both must outlive its
  // use. The callers keep `rebuilt` as a local next to the database call for this reason.
  if (typeid(bucket) == typeid(dbBucket)) return *static_cast<const dbBucket&>(bucket).bucket();
  // MakeBucket also evens out the path: a foreign bucket with the path 0x01 "/s" becomes 0x01
  // "/s/", the same as one of our own.
  rebuilt = kv::MakeBucket(bucket.Path());
  return *rebuilt;
}

const kv::Key& toKey(const model::DBKey& key, std::optional<kv::Key>& rebuilt) {
  if (typeid(key) == typeid(dbKey)) return static_cast<const dbKey&>(key).key();
  kv::BucketPtr bucket;
  // Bucket() may return the sole owner of a bucket. That temporary lives until the end of this
  // statement, so the reference from toBucket stays valid while Key runs. Splitting the line
  // without keeping the pointer could leave the reference dangling.
  rebuilt.emplace(toBucket(*key.Bucket(), bucket).Key(key.Suffix()));
  return *rebuilt;
}

Error closedCursor() { return Error::New("Tried using a closed DBCursor"); }

// Forwards to the key-value cursor until Close, and afterwards refuses without touching it. Each
// operation therefore tests isClosed_ first, and a new one must do the same.
class dbCursor final : public model::DBCursor {
 public:
  explicit dbCursor(std::unique_ptr<kv::Cursor> cursor) : cursor_(std::move(cursor)) {}

  Result<void> Close() override {
    if (isClosed_) return closedCursor();
    // Set before the inner Close, so the cursor counts as closed even if that call fails, and a
    // second Close returns the closed-cursor error instead of trying again.
    isClosed_ = true;
    return cursor_->Close();
  }
  bool First() override {
    // A false result would look like an ordinary lack of entries, so use after Close is fatal here
    // and in Next and NextEntry. The methods that return a Result hand back the error instead.
    if (isClosed_) util::errors::Fatal("Tried using a closed DBCursor");
    return cursor_->First();
  }
  Result<std::shared_ptr<const model::DBKey>> Key() override {
    if (isClosed_) return closedCursor();
    QEL_ASSIGN_OR_RETURN(kv::Key key, cursor_->Key());
    return std::shared_ptr<const model::DBKey>(std::make_shared<const dbKey>(std::move(key)));
  }
  bool Next() override {
    if (isClosed_) util::errors::Fatal("Tried using a closed DBCursor");
    return cursor_->Next();
  }
  Result<void> Seek(const model::DBKey& key) override {
    if (isClosed_) return closedCursor();
    std::optional<kv::Key> rebuilt;
    return cursor_->Seek(toKey(key, rebuilt));
  }
  Result<std::vector<std::uint8_t>> Value() override {
    if (isClosed_) return closedCursor();
    return cursor_->Value();
  }
  Result<std::span<const std::uint8_t>> KeySuffixView() override {
    if (isClosed_) return closedCursor();
    return cursor_->KeySuffixView();
  }
  Result<std::span<const std::uint8_t>> ValueView() override {
    if (isClosed_) return closedCursor();
    return cursor_->ValueView();
  }
  Result<EntryViews> EntryView() override {
    if (isClosed_) return closedCursor();
    return cursor_->EntryView();
  }
  bool NextEntry(Result<EntryViews>& views) override {
    if (isClosed_) util::errors::Fatal("Tried using a closed DBCursor");
    return cursor_->NextEntry(views);
  }

 private:
  std::unique_ptr<kv::Cursor> cursor_;
  bool isClosed_ = false;
};

// Shared by the manager and the transaction. The error is passed on unchanged, so callers can
// still test it by identity.
Result<std::unique_ptr<model::DBCursor>> wrapCursor(Result<std::unique_ptr<kv::Cursor>> cursor) {
  if (!cursor.has_value()) return cursor.error();
  return std::unique_ptr<model::DBCursor>(std::make_unique<dbCursor>(std::move(cursor).value()));
}

class dbTransaction : public model::DBTransaction {
 public:
  explicit dbTransaction(std::unique_ptr<kv::Transaction> transaction)
      : transaction_(std::move(transaction)) {}

  Result<void> Commit() override {
    // The hooks leave the member before the commit is tried, so whatever its outcome a later
    // Commit cannot run them again. A hook that calls OnCommitted adds to the emptied member, not
    // to the list being walked below.
    auto hooks = std::exchange(onCommitted_, {});
    // On failure this returns and the local list is destroyed with its hooks unrun.
    QEL_RETURN_IF_ERROR(transaction_->Commit());
    // In order of registration, with the write already done: a hook has no result, so it cannot
    // turn the commit into a failure.
    for (auto& apply : hooks) apply();
    return util::errors::Ok();
  }
  Result<void> Rollback() override {
    // Cleared before the inner call, so the hooks are gone even when the rollback itself returns
    // an error.
    onCommitted_.clear();
    return transaction_->Rollback();
  }
  Result<void> RollbackUnlessClosed() override {
    // After a Commit the list is already empty, so calling this as a final cleanup drops nothing
    // that should have run.
    onCommitted_.clear();
    return transaction_->RollbackUnlessClosed();
  }
  void OnCommitted(std::function<void()> apply) override {
    onCommitted_.push_back(std::move(apply));
  }

  Result<std::unique_ptr<model::DBCursor>> Cursor(const model::DBBucket& bucket) override {
    kv::BucketPtr rebuilt;
    return wrapCursor(transaction_->Cursor(toBucket(bucket, rebuilt)));
  }
  Result<std::vector<std::uint8_t>> Get(const model::DBKey& key) override {
    std::optional<kv::Key> rebuilt;
    return transaction_->Get(toKey(key, rebuilt));
  }
  Result<bool> Has(const model::DBKey& key) override {
    std::optional<kv::Key> rebuilt;
    return transaction_->Has(toKey(key, rebuilt));
  }
  Result<void> Delete(const model::DBKey& key) override {
    std::optional<kv::Key> rebuilt;
    return transaction_->Delete(toKey(key, rebuilt));
  }
  Result<void> Put(const model::DBKey& key, std::span<const std::uint8_t> value) override {
    std::optional<kv::Key> rebuilt;
    return transaction_->Put(toKey(key, rebuilt), value);
  }
  // Bucket and suffix go down separately, which spares the caller the key object that Key would
  // allocate for each write.
  Result<void> PutInBucket(const model::DBBucket& bucket, std::span<const std::uint8_t> suffix,
                           std::span<const std::uint8_t> value) override {
    kv::BucketPtr rebuilt;
    return transaction_->PutInBucket(toBucket(bucket, rebuilt), suffix, value);
  }
  Result<void> DeleteInBucket(const model::DBBucket& bucket,
                              std::span<const std::uint8_t> suffix) override {
    kv::BucketPtr rebuilt;
    return transaction_->DeleteInBucket(toBucket(bucket, rebuilt), suffix);
  }

 private:
  std::unique_ptr<kv::Transaction> transaction_;
  std::vector<std::function<void()>> onCommitted_;
};

// Does the same conversions as dbTransaction, but calls the database directly, so its writes wait
// for no Commit and run no hooks. It shares ownership of the database, which therefore stays alive
// at least as long as the manager.
class dbManager : public model::DBManager {
 public:
  explicit dbManager(std::shared_ptr<kv::Database> db) : db_(std::move(db)) {}

  Result<std::unique_ptr<model::DBTransaction>> Begin() override {
    QEL_ASSIGN_OR_RETURN(auto transaction, db_->Begin());
    return std::unique_ptr<model::DBTransaction>(
        std::make_unique<dbTransaction>(std::move(transaction)));
  }
  Result<std::unique_ptr<model::DBCursor>> Cursor(const model::DBBucket& bucket) override {
    kv::BucketPtr rebuilt;
    return wrapCursor(db_->Cursor(toBucket(bucket, rebuilt)));
  }
  Result<std::vector<std::uint8_t>> Get(const model::DBKey& key) override {
    std::optional<kv::Key> rebuilt;
    return db_->Get(toKey(key, rebuilt));
  }
  Result<bool> Has(const model::DBKey& key) override {
    std::optional<kv::Key> rebuilt;
    return db_->Has(toKey(key, rebuilt));
  }
  Result<void> Delete(const model::DBKey& key) override {
    std::optional<kv::Key> rebuilt;
    return db_->Delete(toKey(key, rebuilt));
  }
  Result<void> Put(const model::DBKey& key, std::span<const std::uint8_t> value) override {
    std::optional<kv::Key> rebuilt;
    return db_->Put(toKey(key, rebuilt), value);
  }
  Result<void> PutInBucket(const model::DBBucket& bucket, std::span<const std::uint8_t> suffix,
                           std::span<const std::uint8_t> value) override {
    kv::BucketPtr rebuilt;
    return db_->PutInBucket(toBucket(bucket, rebuilt), suffix, value);
  }
  Result<void> DeleteInBucket(const model::DBBucket& bucket,
                              std::span<const std::uint8_t> suffix) override {
    kv::BucketPtr rebuilt;
    return db_->DeleteInBucket(toBucket(bucket, rebuilt), suffix);
  }

 private:
  std::shared_ptr<kv::Database> db_;
};

}  // namespace

const util::errors::Error& ErrNotFound() { return kv::ErrNotFound(); }

bool IsNotFoundError(const util::errors::Error& err) { return kv::IsNotFoundError(err); }

std::unique_ptr<model::DBManager> New(std::shared_ptr<kv::Database> db) {
  return std::make_unique<dbManager>(std::move(db));
}

std::shared_ptr<const model::DBBucket> MakeBucket(std::span<const std::uint8_t> path) {
  return std::make_shared<const dbBucket>(kv::MakeBucket(path));
}

}  // namespace domain::consensus::database
