#include "infrastructure/db/database/ldb/leveldb.h"

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/filter_policy.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "infrastructure/db/database/ldb/folder.h"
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

// A key's bytes (path and suffix) for one call into LevelDB: on the stack
// when they fit, as every key of the node's stores does, so a point read or
// write makes no key copy on the heap.
class joinedKey {
 public:
  explicit joinedKey(const database::Key& key) {
    const Bytes& path = key.Bucket()->Path();
    const Bytes& suffix = key.Suffix();
    size_ = path.size() + suffix.size();
    std::uint8_t* out = inline_.data();
    if (size_ > inline_.size()) {
      heap_.resize(size_);
      out = heap_.data();
    }
    std::copy(path.begin(), path.end(), out);
    std::copy(suffix.begin(), suffix.end(), out + path.size());
    data_ = out;
  }
  joinedKey(const joinedKey&) = delete;
  joinedKey& operator=(const joinedKey&) = delete;

  leveldb::Slice slice() const { return {reinterpret_cast<const char*>(data_), size_}; }

 private:
  std::array<std::uint8_t, 128> inline_;
  Bytes heap_;
  const std::uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

Error fromStatus(const leveldb::Status& status) { return Error::New(status.ToString()); }

Error keyNotFound(const database::Key& key) {
  return ErrNotFound().Wrapf(util::errors::SourceLocation::current(), "key %s not found",
                             key.String());
}

// Asked at every step of a walk, of a prefix of a few dozen bytes: compared
// a word at a time in line, where calling the library's memcmp costs more
// than the comparison itself.
bool hasPrefix(const leveldb::Slice& key, const Bytes& prefix) {
  const size_t n = prefix.size();
  if (key.size() < n) return false;
  const auto* a = reinterpret_cast<const std::uint8_t*>(key.data());
  const std::uint8_t* b = prefix.data();
  if (n < 8) return std::equal(b, b + n, a);
  const auto word = [](const std::uint8_t* at) {
    std::uint64_t w;
    std::memcpy(&w, at, sizeof(w));
    return w;
  };
  // The last word overlaps the one before it when n is not a multiple of 8.
  std::uint64_t diff = word(a + n - 8) ^ word(b + n - 8);
  for (size_t i = 0; i + 8 <= n; i += 8) diff |= word(a + i) ^ word(b + i);
  return diff == 0;
}

// Ten bits per key, about one false positive in a hundred. Made once and
// never freed: every database of the process may hold it to its end.
const leveldb::FilterPolicy* bloomFilter() {
  static const leveldb::FilterPolicy* policy = leveldb::NewBloomFilterPolicy(10);
  return policy;
}

// The fixed options; the block cache and the environment are made by the
// caller, which owns them.
leveldb::Options options(int cacheSizeMiB, leveldb::Cache* blockCache, leveldb::Env* env) {
  const size_t cacheBytes = static_cast<size_t>(cacheSizeMiB) * 1024 * 1024;
  leveldb::Options opts;
  opts.create_if_missing = true;
  opts.block_cache = blockCache;
  opts.env = env;
  // A damaged log or manifest fails the open, which then repairs with a
  // warning, instead of opening without the damaged part; a compaction that
  // reads a damaged block fails instead of rewriting wrong bytes under a new
  // checksum.
  opts.paranoid_checks = true;
  opts.write_buffer_size = cacheBytes / 2;
  // The default is snappy; the stored format is uncompressed.
  opts.compression = leveldb::kNoCompression;
  // Every block asks for keys that are not there (a header or status not
  // yet known, a reachability entry not yet written); a filter per table
  // answers most of those without reading the table's data blocks. Tables
  // written without one (by an older node, or before the filter is named)
  // are read as before: the filter is an addition to a table, not a change
  // of its format, and one of another name is ignored.
  opts.filter_policy = bloomFilter();
  // LevelDB has no switch for seek-triggered compaction; it stays on.
  return opts;
}

// Every read checks the checksums of the blocks it reads: a damaged value is
// an error, never wrong bytes.
leveldb::ReadOptions readOptions() {
  leveldb::ReadOptions opts;
  opts.verify_checksums = true;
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
// the key still begins with the bucket's path. A read error does not end the
// walk quietly: LevelDB's iterator skips a damaged block and goes on, so its
// status is read after every move, and the first error ends the walk for good
// and is what Key, Value, Seek and Close report.
class levelDBCursor final : public database::Cursor {
 public:
  levelDBCursor(std::unique_ptr<leveldb::Iterator> it, BucketPtr bucket)
      : ldbIterator_(std::move(it)), bucket_(std::move(bucket)) {}

  Result<void> Close() override {
    if (isClosed_) return Error::New("cannot close an already closed cursor");
    isClosed_ = true;
    ldbIterator_.reset();
    if (readError_) return *readError_;
    return util::errors::Ok();
  }

  bool First() override {
    if (isClosed_) util::errors::Fatal("cannot call first on a closed cursor");
    if (readError_) return false;
    positioned_ = true;
    ldbIterator_->Seek(toSlice(bucket_->Path()));
    settle();
    return onEntry_;
  }

  bool Next() override {
    if (isClosed_) util::errors::Fatal("cannot call next on a closed cursor");
    if (readError_) return false;
    if (!positioned_) return First();
    // Past the bucket's last entry every later key lies past the bucket too.
    if (!onEntry_) return false;
    ldbIterator_->Next();
    settle();
    return onEntry_;
  }

  Result<void> Seek(const database::Key& key) override {
    if (isClosed_) return Error::New("cannot seek a closed cursor");
    if (readError_) return *readError_;
    positioned_ = true;
    const joinedKey target(key);
    ldbIterator_->Seek(target.slice());
    settle();
    if (readError_) return *readError_;
    if (!onEntry_ || key_ != target.slice()) return keyNotFound(key);
    return util::errors::Ok();
  }

  Result<database::Key> Key() override {
    QEL_ASSIGN_OR_RETURN(auto suffix, KeySuffixView());
    return database::Key(bucket_, Bytes(suffix.begin(), suffix.end()));
  }

  Result<Bytes> Value() override {
    QEL_ASSIGN_OR_RETURN(auto value, ValueView());
    return Bytes(value.begin(), value.end());
  }

  // Views into the iterator's current entry: LevelDB keeps them valid until
  // the iterator moves.
  Result<std::span<const std::uint8_t>> KeySuffixView() override {
    if (auto unreadable = keyUnreadable()) return *unreadable;
    return keySuffix();
  }

  Result<std::span<const std::uint8_t>> ValueView() override {
    if (isClosed_) return Error::New("cannot get the value of a closed cursor");
    if (readError_) return *readError_;
    if (!onEntry_) {
      return ErrNotFound().Wrap("cannot get the value of an exhausted cursor");
    }
    return fromSlice(ldbIterator_->value());
  }

  // Fails as KeySuffixView does: the key's checks come first.
  Result<EntryViews> EntryView() override {
    if (auto unreadable = keyUnreadable()) return *unreadable;
    return entryViews();
  }

  bool NextEntry(Result<EntryViews>& views) override {
    if (!Next()) return false;
    // On an entry of an open cursor with no read error: the views are readable.
    views = entryViews();
    return true;
  }

 private:
  // Why the current key cannot be read, if it cannot. Asked at every entry
  // of a walk, so the usual answer costs no call.
  std::optional<Error> keyUnreadable() const {
    if (!isClosed_ && !readError_ && onEntry_) [[likely]]
      return std::nullopt;
    return keyError();
  }
  Error keyError() const {
    if (isClosed_) return Error::New("cannot get the key of a closed cursor");
    if (readError_) return *readError_;
    return ErrNotFound().Wrap("cannot get the key of an exhausted cursor");
  }
  std::span<const std::uint8_t> keySuffix() const {
    return fromSlice(key_).subspan(bucket_->Path().size());
  }
  EntryViews entryViews() const { return {keySuffix(), fromSlice(ldbIterator_->value())}; }

  // Reads the status and whether the cursor stands on an entry of its
  // bucket, once per move: the key and value reads of a walk then cost no
  // prefix comparison of their own.
  void settle() {
    const leveldb::Status status = ldbIterator_->status();
    if (!status.ok()) readError_ = fromStatus(status);
    onEntry_ = false;
    if (readError_ || !ldbIterator_->Valid()) return;
    key_ = ldbIterator_->key();
    onEntry_ = hasPrefix(key_, bucket_->Path());
  }

  std::unique_ptr<leveldb::Iterator> ldbIterator_;
  BucketPtr bucket_;
  bool positioned_ = false;
  // Set by settle() after every move; false before the first.
  bool onEntry_ = false;
  // The current key, read once per move; LevelDB keeps its bytes until the
  // iterator next moves.
  leveldb::Slice key_;
  bool isClosed_ = false;
  std::optional<Error> readError_;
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
    batch_.Delete(toSlice(joined(key.Bucket()->Path(), key.Suffix())));
    return util::errors::Ok();
  }
  Result<void> DeleteInBucket(const Bucket& bucket, std::span<const std::uint8_t> suffix) override {
    if (isClosed_) return Error::New("cannot delete from a closed transaction");
    batch_.Delete(toSlice(joined(bucket.Path(), suffix)));
    return util::errors::Ok();
  }
  Result<void> PutInBucket(const Bucket& bucket, std::span<const std::uint8_t> suffix,
                           std::span<const std::uint8_t> value) override {
    if (isClosed_) return Error::New("cannot put into a closed transaction");
    batch_.Put(toSlice(joined(bucket.Path(), suffix)), toSlice(value));
    return util::errors::Ok();
  }
  Result<Bytes> Get(const database::Key& key) override;
  Result<bool> Has(const database::Key& key) override;
  Result<void> Put(const database::Key& key, std::span<const std::uint8_t> value) override {
    if (isClosed_) return Error::New("cannot put into a closed transaction");
    batch_.Put(toSlice(joined(key.Bucket()->Path(), key.Suffix())), toSlice(value));
    return util::errors::Ok();
  }

 private:
  // The key's bytes in a buffer reused by every write: the batch copies
  // them, so a staged put costs no key allocation of its own.
  std::span<const std::uint8_t> joined(std::span<const std::uint8_t> path,
                                       std::span<const std::uint8_t> suffix) {
    keyBuffer_.resize(path.size() + suffix.size());
    std::copy(path.begin(), path.end(), keyBuffer_.begin());
    std::copy(suffix.begin(), suffix.end(),
              keyBuffer_.begin() + static_cast<std::ptrdiff_t>(path.size()));
    return keyBuffer_;
  }

  levelDB* db_;
  leveldb::WriteBatch batch_;
  Bytes keyBuffer_;
  bool isClosed_ = false;
};

class levelDB : public Database {
 public:
  levelDB(std::unique_ptr<leveldb::DB> ldb, std::unique_ptr<leveldb::Cache> blockCache,
          OpenFindings findings, std::string inUseMark)
      : blockCache_(std::move(blockCache)),
        ldb_(std::move(ldb)),
        findings_(std::move(findings)),
        inUseMark_(std::move(inUseMark)) {}

  Result<std::unique_ptr<Transaction>> Begin() override {
    return std::unique_ptr<Transaction>(std::make_unique<levelDBTransaction>(this));
  }

  Result<void> Close() override {
    // The handle must go before the block cache it uses.
    const bool wasOpen = ldb_ != nullptr;
    ldb_.reset();
    blockCache_.reset();
    // Closed: the next open finds a clean stop, unless the data this open
    // found possibly damaged was not checked.
    const bool unchecked = (findings_.UncleanStop || findings_.Repaired) && !checked_;
    if (wasOpen && !inUseMark_.empty() && !unchecked) {
      std::error_code ec;
      std::filesystem::remove(inUseMark_, ec);
      if (ec) {
        return Error::New(util::errors::Sprintf("cannot remove %s: %s", inUseMark_, ec.message()));
      }
    }
    return util::errors::Ok();
  }

  OpenFindings Findings() const override { return findings_; }

  Result<void> MarkChecked() override {
    checked_ = true;
    if (findings_.DamagedCopy.empty()) return util::errors::Ok();
    std::error_code ec;
    std::filesystem::remove_all(findings_.DamagedCopy, ec);
    if (ec) {
      return Error::New(
          util::errors::Sprintf("cannot remove %s: %s", findings_.DamagedCopy, ec.message()));
    }
    findings_.DamagedCopy.clear();
    return util::errors::Ok();
  }

  Result<void> Compact() override {
    handle()->CompactRange(nullptr, nullptr);
    // CompactRange reports nothing: a compaction that failed leaves the
    // store's background error, which every later write returns. An empty
    // batch is such a write, so the error is the compaction's caller's and
    // not that of the next, unrelated write.
    leveldb::WriteBatch empty;
    return check(handle()->Write(writeOptions(), &empty));
  }

  Result<std::unique_ptr<database::Cursor>> Cursor(const Bucket& bucket) override {
    std::unique_ptr<leveldb::Iterator> it(handle()->NewIterator(readOptions()));
    return std::unique_ptr<database::Cursor>(
        std::make_unique<levelDBCursor>(std::move(it), bucket.shared_from_this()));
  }

  Result<void> Delete(const database::Key& key) override {
    return check(handle()->Delete(writeOptions(), joinedKey(key).slice()));
  }

  Result<Bytes> Get(const database::Key& key) override {
    std::string value;
    leveldb::Status status = handle()->Get(readOptions(), joinedKey(key).slice(), &value);
    if (status.IsNotFound()) return keyNotFound(key);
    if (!status.ok()) return fromStatus(status);
    return Bytes(value.begin(), value.end());
  }

  Result<bool> Has(const database::Key& key) override {
    std::string value;
    leveldb::Status status = handle()->Get(readOptions(), joinedKey(key).slice(), &value);
    if (status.IsNotFound()) return false;
    if (!status.ok()) return fromStatus(status);
    return true;
  }

  Result<void> Put(const database::Key& key, std::span<const std::uint8_t> value) override {
    return check(handle()->Put(writeOptions(), joinedKey(key).slice(), toSlice(value)));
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

  // Declared first: destroyed after the handle, which uses it.
  std::unique_ptr<leveldb::Cache> blockCache_;
  std::unique_ptr<leveldb::DB> ldb_;
  OpenFindings findings_;
  bool checked_ = false;
  // The file that stands in the folder while the database is open; empty
  // for a database in another environment.
  std::string inUseMark_;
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

Error corruption(const std::string& text) { return Error::New("Corruption: " + text); }

// Opens the store strictly: a damaged log or MANIFEST fails the open.
Result<std::unique_ptr<leveldb::DB>> open(const std::string& path, const leveldb::Options& opts,
                                          bool* isCorruption) {
  *isCorruption = false;
  leveldb::DB* raw = nullptr;
  leveldb::Status status = leveldb::DB::Open(opts, path, &raw);
  std::unique_ptr<leveldb::DB> ldb(raw);
  if (!status.ok()) {
    *isCorruption = status.IsCorruption();
    return fromStatus(status);
  }
  return ldb;
}

// LevelDB's lock on a folder, held while the folder is read for damage and
// mended, so that no other process's live database is taken for a damaged
// one; given back before LevelDB's own open takes it.
class folderLock {
 public:
  folderLock() = default;
  folderLock(const folderLock&) = delete;
  folderLock& operator=(const folderLock&) = delete;
  ~folderLock() { Release(); }

  // Takes the lock unless held; a folder that does not exist yet needs none.
  // Fails as LevelDB's open does when another process holds it.
  Result<void> Acquire(const std::string& path) {
    std::error_code ec;
    if (lock_ != nullptr || !std::filesystem::is_directory(path, ec)) return util::errors::Ok();
    leveldb::Status s =
        leveldb::Env::Default()->LockFile((std::filesystem::path(path) / "LOCK").string(), &lock_);
    if (!s.ok()) {
      lock_ = nullptr;
      return fromStatus(s);
    }
    return util::errors::Ok();
  }
  void Release() {
    if (lock_ != nullptr) (void)leveldb::Env::Default()->UnlockFile(lock_);
    lock_ = nullptr;
  }

 private:
  leveldb::FileLock* lock_ = nullptr;
};

// Rebuilds a damaged database from what its files hold and opens it. A log
// is read only up to its first damaged record (LevelDB's repair would skip
// the damage and go on, leaving a hole in the history and reading the rest
// without checksums). The repair puts every table at level 0, where a point
// read trusts file numbers over sequence numbers, so a table holding older
// values under a higher number would shadow newer ones; a full compaction
// then merges every table by sequence number, as a read of a healthy
// database sees them.
//
// The repair reads every table and log of the folder as live, so the files
// the MANIFEST's state no longer needs go first (they are in the kept copy):
// an input of an installed compaction holds keys deleted since, which the
// compaction dropped along with their deletion, and would bring them back.
Result<std::unique_ptr<leveldb::DB>> repair(const std::string& path, const leveldb::Options& opts,
                                            const std::vector<std::string>& leftovers,
                                            folderLock& lock) {
  QEL_RETURN_IF_ERROR(lock.Acquire(path));
  QEL_RETURN_IF_ERROR(RemoveLeftovers(path, leftovers));
  if (auto damagedLog = FindLogDamageInAllLogs(path)) {
    QEL_RETURN_IF_ERROR(CutLogs(path, *damagedLog));
  }
  lock.Release();
  leveldb::Options repairOpts = opts;
  repairOpts.env = leveldb::Env::Default();
  leveldb::Status repaired = leveldb::RepairDB(path, repairOpts);
  if (!repaired.ok()) return fromStatus(repaired);
  bool isCorruption = false;
  QEL_ASSIGN_OR_RETURN(auto ldb, open(path, opts, &isCorruption));
  ldb->CompactRange(nullptr, nullptr);
  leveldb::WriteBatch empty;
  leveldb::Status compacted = ldb->Write(writeOptions(), &empty);
  if (!compacted.ok()) return fromStatus(compacted);
  return ldb;
}

std::string inUseMarkOf(const std::string& path) {
  return (std::filesystem::path(path) / "IN-USE").string();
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
                                                     leveldb::Env* baseEnv, WarningSink warn) {
  QEL_CHECK(cacheSizeMiB >= 0, "negative database cache size %d", cacheSizeMiB);
  const size_t cacheBytes = static_cast<size_t>(cacheSizeMiB) * 1024 * 1024;
  std::unique_ptr<leveldb::Cache> blockCache(leveldb::NewLRUCache(cacheBytes));
  leveldb::Options opts = options(cacheSizeMiB, blockCache.get(),
                                  baseEnv != nullptr ? baseEnv : leveldb::Env::Default());
  Database::OpenFindings findings;
  bool isCorruption = false;
  if (baseEnv != nullptr) {
    // Nothing in another environment outlives the process, so nothing there
    // is damaged by a stop.
    QEL_ASSIGN_OR_RETURN(auto ldb, open(path, opts, &isCorruption));
    return std::unique_ptr<Database>(
        std::make_unique<levelDB>(std::move(ldb), std::move(blockCache), findings, ""));
  }

  folderLock lock;
  QEL_RETURN_IF_ERROR(lock.Acquire(path));
  std::error_code ec;
  const std::string inUseMark = inUseMarkOf(path);
  findings.UncleanStop = std::filesystem::exists(inUseMark, ec);
  if (findings.UncleanStop) {
    // An earlier open's copy of damaged files, not yet checked away.
    std::ifstream mark(inUseMark);
    for (std::string line; std::getline(mark, line);) {
      const std::string head = "damaged-copy ";
      if (line.rfind(head, 0) == 0 && std::filesystem::is_directory(line.substr(head.size()), ec)) {
        findings.DamagedCopy = line.substr(head.size());
      }
    }
  }
  // Damage is looked for before LevelDB's open, which changes the folder as
  // it recovers: once it has replayed the logs over tables of the same
  // numbers and deleted them, what they held is gone.
  std::optional<std::string> damage;
  std::optional<LogDamage> logDamage;
  FolderReport report;
  if (LacksCurrentFile(path)) {
    // Opened as new, LevelDB would start empty and delete every table.
    damage = "the folder holds database files but no CURRENT file";
  } else {
    report = InspectFolder(path);
    damage = report.damage;
    logDamage = report.logDamage;
  }

  Result<std::unique_ptr<leveldb::DB>> opened = Error::New("not opened");
  // New damage gets a copy of its own; one an earlier open kept and nobody
  // checked away yet stays named otherwise.
  const std::string earlierCopy = std::exchange(findings.DamagedCopy, std::string());
  const auto keepCopy = [&]() -> Result<void> {
    QEL_ASSIGN_OR_RETURN(findings.DamagedCopy, KeepCopy(path));
    warn(util::errors::Sprintf(
        "LevelDB keeps the damaged files of path %s in %s until the repaired database is checked",
        path, findings.DamagedCopy));
    return util::errors::Ok();
  };
  if (damage) {
    const Error cause = corruption(*damage);
    warn(util::errors::Sprintf("LevelDB corruption detected for path %s: %s", path,
                               cause.Message()));
    Result<void> kept = keepCopy();
    opened = kept.has_value() ? repair(path, opts, report.leftovers, lock)
                              : Result<std::unique_ptr<leveldb::DB>>(kept.error());
    if (!opened.has_value()) {
      return cause.Wrapf(util::errors::SourceLocation::current(),
                         "failed recovering from database corruption: %s",
                         opened.error().Message());
    }
    findings.Repaired = true;
    warn(util::errors::Sprintf("LevelDB recovered from corruption for path %s", path));
  } else {
    if (logDamage) {
      // The history is kept up to the damage: the damaged record and every
      // one after it go, never the damaged one alone.
      const Error cause = corruption(
          util::errors::Sprintf("log %s holds %s at byte %d; it and every later record are dropped",
                                logDamage->log, logDamage->what, logDamage->goodBytes));
      warn(util::errors::Sprintf("LevelDB corruption detected for path %s: %s", path,
                                 cause.Message()));
      Result<void> cut = keepCopy();
      if (cut.has_value()) cut = CutLogs(path, *logDamage);
      if (!cut.has_value()) {
        return cause.Wrapf(util::errors::SourceLocation::current(),
                           "failed recovering from database corruption: %s", cut.error().Message());
      }
      findings.Repaired = true;
    }
    lock.Release();
    opened = open(path, opts, &isCorruption);
    if (!opened.has_value() && isCorruption) {
      // Damage LevelDB finds before it writes anything: a missing table, an
      // unreadable CURRENT or MANIFEST.
      const Error cause = opened.error();
      warn(util::errors::Sprintf("LevelDB corruption detected for path %s: %s", path,
                                 cause.Message()));
      QEL_RETURN_IF_ERROR(lock.Acquire(path));
      Result<void> kept =
          findings.DamagedCopy.empty() ? keepCopy() : Result<void>(util::errors::Ok());
      opened = kept.has_value() ? repair(path, opts, report.leftovers, lock)
                                : Result<std::unique_ptr<leveldb::DB>>(kept.error());
      if (!opened.has_value()) {
        return cause.Wrapf(util::errors::SourceLocation::current(),
                           "failed recovering from database corruption: %s",
                           opened.error().Message());
      }
      findings.Repaired = true;
    }
    if (!opened.has_value()) return opened.error();
    if (findings.Repaired) {
      warn(util::errors::Sprintf("LevelDB recovered from corruption for path %s", path));
    }
  }

  if (findings.DamagedCopy.empty()) findings.DamagedCopy = earlierCopy;
  // Stands in the folder until Close: found by the next open, it tells of a
  // stop without one.
  {
    std::ofstream mark(inUseMark, std::ios::binary | std::ios::trunc);
    mark << "open\n";
    if (!findings.DamagedCopy.empty()) mark << "damaged-copy " << findings.DamagedCopy << "\n";
    if (!mark) {
      return Error::New(util::errors::Sprintf("cannot write %s", inUseMark));
    }
  }
  return std::unique_ptr<Database>(std::make_unique<levelDB>(
      std::move(opened).value(), std::move(blockCache), std::move(findings), inUseMark));
}

}  // namespace infrastructure::db::database::ldb
