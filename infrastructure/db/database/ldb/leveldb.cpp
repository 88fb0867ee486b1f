#include "infrastructure/db/database/ldb/leveldb.h"

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "infrastructure/db/database/ldb/open_with_env.h"
#include "infrastructure/logger/logger.h"

namespace infrastructure::db::database::ldb {

namespace {

using util::errors::Error;
using util::errors::Result;

leveldb::Slice toSlice(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const std::uint8_t> fromSlice(const leveldb::Slice& slice) {
  return {reinterpret_cast<const std::uint8_t*>(slice.data()), slice.size()};
}

Error fromStatus(const leveldb::Status& status) { return Error::New(status.ToString()); }

Error keyNotFound(const database::Key& key) {
  return ErrNotFound().Wrapf(util::errors::SourceLocation::current(), "key %s not found",
                             key.String());
}

bool hasPrefix(const leveldb::Slice& key, const Bytes& prefix) {
  return key.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), fromSlice(key).begin());
}

// The fixed options; the block cache is made by the caller, which owns it.
leveldb::Options options(int cacheSizeMiB, leveldb::Cache* blockCache) {
  const size_t cacheBytes = static_cast<size_t>(cacheSizeMiB) * 1024 * 1024;
  leveldb::Options opts;
  opts.create_if_missing = true;
  opts.block_cache = blockCache;
  opts.write_buffer_size = cacheBytes / 2;
  // The default is snappy; the stored format is uncompressed.
  opts.compression = leveldb::kNoCompression;
  // LevelDB has no switch for seek-triggered compaction; it stays on.
  return opts;
}

// Writes do not wait for the disk: a batch is atomic, but the last writes
// before a power failure can be lost.
leveldb::WriteOptions writeOptions() {
  leveldb::WriteOptions opts;
  opts.sync = false;
  return opts;
}

// A cursor over one bucket. LevelDB's iterator reads the implicit snapshot of
// the moment it was made; it knows no upper bound, so every move checks that
// the key still begins with the bucket's path.
class levelDBCursor : public database::Cursor {
 public:
  levelDBCursor(std::unique_ptr<leveldb::Iterator> it, BucketPtr bucket)
      : ldbIterator_(std::move(it)), bucket_(std::move(bucket)) {}

  Result<void> Close() override {
    if (isClosed_) return Error::New("cannot close an already closed cursor");
    isClosed_ = true;
    ldbIterator_.reset();
    return util::errors::Ok();
  }

  bool First() override {
    if (isClosed_) util::errors::Fatal("cannot call first on a closed cursor");
    positioned_ = true;
    ldbIterator_->Seek(toSlice(bucket_->Path()));
    return current();
  }

  bool Next() override {
    if (isClosed_) util::errors::Fatal("cannot call next on a closed cursor");
    if (!positioned_) return First();
    if (!ldbIterator_->Valid()) return false;
    ldbIterator_->Next();
    return current();
  }

  Result<void> Seek(const database::Key& key) override {
    if (isClosed_) return Error::New("cannot seek a closed cursor");
    positioned_ = true;
    const Bytes target = key.Bytes();
    ldbIterator_->Seek(toSlice(target));
    if (!current() || ldbIterator_->key() != toSlice(target)) return keyNotFound(key);
    return util::errors::Ok();
  }

  Result<database::Key> Key() override {
    if (isClosed_) return Error::New("cannot get the key of a closed cursor");
    if (!current()) {
      return ErrNotFound().Wrap("cannot get the key of an exhausted cursor");
    }
    auto suffix = fromSlice(ldbIterator_->key()).subspan(bucket_->Path().size());
    return database::Key(bucket_, Bytes(suffix.begin(), suffix.end()));
  }

  Result<Bytes> Value() override {
    if (isClosed_) return Error::New("cannot get the value of a closed cursor");
    if (!current()) {
      return ErrNotFound().Wrap("cannot get the value of an exhausted cursor");
    }
    auto value = fromSlice(ldbIterator_->value());
    return Bytes(value.begin(), value.end());
  }

 private:
  // Whether the cursor stands on an entry of its bucket.
  bool current() const {
    return positioned_ && ldbIterator_->Valid() && hasPrefix(ldbIterator_->key(), bucket_->Path());
  }

  std::unique_ptr<leveldb::Iterator> ldbIterator_;
  BucketPtr bucket_;
  bool positioned_ = false;
  bool isClosed_ = false;
};

class levelDB;

class levelDBTransaction : public Transaction {
 public:
  explicit levelDBTransaction(levelDB* db) : db_(db) {}

  Result<void> Commit() override;

  Result<void> Rollback() override {
    if (isClosed_) return Error::New("cannot rollback a closed transaction");
    isClosed_ = true;
    batch_.Clear();
    return util::errors::Ok();
  }

  Result<void> RollbackUnlessClosed() override {
    if (isClosed_) return util::errors::Ok();
    return Rollback();
  }

  Result<std::unique_ptr<database::Cursor>> Cursor(const Bucket& bucket) override;
  Result<void> Delete(const database::Key& key) override {
    if (isClosed_) return Error::New("cannot delete from a closed transaction");
    batch_.Delete(toSlice(key.Bytes()));
    return util::errors::Ok();
  }
  Result<Bytes> Get(const database::Key& key) override;
  Result<bool> Has(const database::Key& key) override;
  Result<void> Put(const database::Key& key, std::span<const std::uint8_t> value) override {
    if (isClosed_) return Error::New("cannot put into a closed transaction");
    batch_.Put(toSlice(key.Bytes()), toSlice(value));
    return util::errors::Ok();
  }

 private:
  levelDB* db_;
  leveldb::WriteBatch batch_;
  bool isClosed_ = false;
};

class levelDB : public Database {
 public:
  levelDB(std::unique_ptr<leveldb::DB> ldb, std::unique_ptr<leveldb::Cache> blockCache)
      : blockCache_(std::move(blockCache)), ldb_(std::move(ldb)) {}

  Result<std::unique_ptr<Transaction>> Begin() override {
    return std::unique_ptr<Transaction>(std::make_unique<levelDBTransaction>(this));
  }

  Result<void> Close() override {
    // The handle must go before the block cache it uses.
    ldb_.reset();
    blockCache_.reset();
    return util::errors::Ok();
  }

  Result<void> Compact() override {
    handle()->CompactRange(nullptr, nullptr);
    return util::errors::Ok();
  }

  Result<std::unique_ptr<database::Cursor>> Cursor(const Bucket& bucket) override {
    std::unique_ptr<leveldb::Iterator> it(handle()->NewIterator(leveldb::ReadOptions()));
    return std::unique_ptr<database::Cursor>(
        std::make_unique<levelDBCursor>(std::move(it), bucket.shared_from_this()));
  }

  Result<void> Delete(const database::Key& key) override {
    return check(handle()->Delete(writeOptions(), toSlice(key.Bytes())));
  }

  Result<Bytes> Get(const database::Key& key) override {
    std::string value;
    leveldb::Status status = handle()->Get(leveldb::ReadOptions(), toSlice(key.Bytes()), &value);
    if (status.IsNotFound()) return keyNotFound(key);
    if (!status.ok()) return fromStatus(status);
    return Bytes(value.begin(), value.end());
  }

  Result<bool> Has(const database::Key& key) override {
    std::string value;
    leveldb::Status status = handle()->Get(leveldb::ReadOptions(), toSlice(key.Bytes()), &value);
    if (status.IsNotFound()) return false;
    if (!status.ok()) return fromStatus(status);
    return true;
  }

  Result<void> Put(const database::Key& key, std::span<const std::uint8_t> value) override {
    return check(handle()->Put(writeOptions(), toSlice(key.Bytes()), toSlice(value)));
  }

  Result<void> write(leveldb::WriteBatch& batch) {
    return check(handle()->Write(writeOptions(), &batch));
  }

  ~levelDB() override { (void)Close(); }

 private:
  static Result<void> check(const leveldb::Status& status) {
    if (!status.ok()) return fromStatus(status);
    return util::errors::Ok();
  }

  leveldb::DB* handle() const {
    if (!ldb_) util::errors::Fatal("the database is used after Close");
    return ldb_.get();
  }

  std::unique_ptr<leveldb::Cache> blockCache_;
  std::unique_ptr<leveldb::DB> ldb_;
};

Result<void> levelDBTransaction::Commit() {
  if (isClosed_) return Error::New("cannot commit a closed transaction");
  isClosed_ = true;
  return db_->write(batch_);
}

Result<std::unique_ptr<database::Cursor>> levelDBTransaction::Cursor(const Bucket& bucket) {
  if (isClosed_) return Error::New("cannot open a cursor from a closed transaction");
  return db_->Cursor(bucket);
}

Result<Bytes> levelDBTransaction::Get(const database::Key& key) {
  if (isClosed_) return Error::New("cannot get from a closed transaction");
  return db_->Get(key);
}

Result<bool> levelDBTransaction::Has(const database::Key& key) {
  if (isClosed_) return Error::New("cannot has from a closed transaction");
  return db_->Has(key);
}

Result<std::unique_ptr<leveldb::DB>> open(const std::string& path, const leveldb::Options& opts) {
  leveldb::DB* raw = nullptr;
  leveldb::Status status = leveldb::DB::Open(opts, path, &raw);
  if (!status.ok()) return fromStatus(status);
  return std::unique_ptr<leveldb::DB>(raw);
}

}  // namespace

WarningSink LogWarningSink() {
  return [](const std::string& line) {
    static infrastructure::logger::Logger& log = infrastructure::logger::RegisterSubSystem("MNDB");
    log.Warnf("%s", line);
  };
}

WarningSink StderrWarningSink() {
  return [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
}

Result<std::unique_ptr<Database>> NewLevelDB(const std::string& path, int cacheSizeMiB,
                                             WarningSink warn) {
  return OpenLevelDBWithEnv(path, cacheSizeMiB, nullptr, std::move(warn));
}

Result<std::unique_ptr<Database>> OpenLevelDBWithEnv(const std::string& path, int cacheSizeMiB,
                                                     leveldb::Env* env, WarningSink warn) {
  QEL_CHECK(cacheSizeMiB >= 0, "negative database cache size %d", cacheSizeMiB);
  const size_t cacheBytes = static_cast<size_t>(cacheSizeMiB) * 1024 * 1024;
  std::unique_ptr<leveldb::Cache> blockCache(leveldb::NewLRUCache(cacheBytes));
  leveldb::Options opts = options(cacheSizeMiB, blockCache.get());
  if (env != nullptr) opts.env = env;

  leveldb::DB* raw = nullptr;
  leveldb::Status status = leveldb::DB::Open(opts, path, &raw);
  std::unique_ptr<leveldb::DB> ldb(raw);
  if (status.IsCorruption()) {
    // The node must come back after a crash that left damaged files: rebuild
    // the database from what its files still hold, and say so.
    const Error corruption = fromStatus(status);
    warn(util::errors::Sprintf("LevelDB corruption detected for path %s: %s", path,
                               corruption.Message()));
    // The repair writes new tables, so it runs with the same options (no
    // compression) as the database afterwards.
    leveldb::Status repaired = leveldb::RepairDB(path, opts);
    Result<std::unique_ptr<leveldb::DB>> reopened =
        repaired.ok() ? open(path, opts)
                      : Result<std::unique_ptr<leveldb::DB>>(fromStatus(repaired));
    if (!reopened.has_value()) {
      return corruption.Wrapf(util::errors::SourceLocation::current(),
                              "failed recovering from database corruption: %s",
                              reopened.error().Message());
    }
    warn(util::errors::Sprintf("LevelDB recovered from corruption for path %s", path));
    ldb = std::move(reopened).value();
  } else if (!status.ok()) {
    return fromStatus(status);
  }
  return std::unique_ptr<Database>(
      std::make_unique<levelDB>(std::move(ldb), std::move(blockCache)));
}

}  // namespace infrastructure::db::database::ldb
