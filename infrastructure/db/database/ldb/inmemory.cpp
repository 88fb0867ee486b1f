#include "infrastructure/db/database/ldb/inmemory.h"

#include <leveldb/env.h>
#include <leveldb/helpers/memenv.h>

#include <set>

#include "infrastructure/db/database/ldb/open_with_env.h"
#include "util/sync/sync.h"

namespace infrastructure::db::database::ldb {

namespace {

using util::errors::Result;

class inMemoryStorage final : public InMemoryStorage {
 public:
  inMemoryStorage() : env_(leveldb::NewMemEnv(leveldb::Env::Default())) {}
  leveldb::Env* env() const { return env_.get(); }

  // The memory environment's file lock locks nothing, so two handles on one
  // path would write over each other's files: the storage refuses the second.
  bool claim(const std::string& path) QEL_EXCLUDES(mu_) {
    util::sync::MutexLock lock(&mu_);
    return openPaths_.insert(path).second;
  }
  void release(const std::string& path) QEL_EXCLUDES(mu_) {
    util::sync::MutexLock lock(&mu_);
    openPaths_.erase(path);
  }

 private:
  std::unique_ptr<leveldb::Env> env_;
  // Guards the paths that have a database open on them.
  util::sync::Mutex mu_;
  std::set<std::string> openPaths_ QEL_GUARDED_BY(mu_);
};

// Keeps the storage alive until the database handle is gone: LevelDB's
// handle uses its environment up to the end of its destructor.
class inMemoryDatabase final : public Database {
 public:
  inMemoryDatabase(std::shared_ptr<inMemoryStorage> storage, std::string path,
                   std::unique_ptr<Database> inner)
      : storage_(std::move(storage)), path_(std::move(path)), inner_(std::move(inner)) {}
  ~inMemoryDatabase() override { (void)Close(); }

  Result<std::unique_ptr<Transaction>> Begin() override { return inner_->Begin(); }
  Result<void> Close() override {
    auto closed = inner_->Close();
    if (!released_) {
      released_ = true;
      storage_->release(path_);
    }
    return closed;
  }
  Result<void> Compact() override { return inner_->Compact(); }
  Result<std::unique_ptr<database::Cursor>> Cursor(const Bucket& bucket) override {
    return inner_->Cursor(bucket);
  }
  Result<void> Delete(const database::Key& key) override { return inner_->Delete(key); }
  Result<Bytes> Get(const database::Key& key) override { return inner_->Get(key); }
  Result<bool> Has(const database::Key& key) override { return inner_->Has(key); }
  Result<void> Put(const database::Key& key, std::span<const std::uint8_t> value) override {
    return inner_->Put(key, value);
  }

 private:
  std::shared_ptr<inMemoryStorage> storage_;
  std::string path_;
  std::unique_ptr<Database> inner_;
  bool released_ = false;
};

}  // namespace

std::shared_ptr<InMemoryStorage> NewInMemoryStorage() {
  return std::make_shared<inMemoryStorage>();
}

Result<std::unique_ptr<Database>> NewInMemoryLevelDB(std::shared_ptr<InMemoryStorage> storage,
                                                     const std::string& path, int cacheSizeMiB) {
  auto memory = std::dynamic_pointer_cast<inMemoryStorage>(std::move(storage));
  QEL_CHECK(memory != nullptr, "an in-memory database needs storage from NewInMemoryStorage");
  // Nothing on a memory file system is damaged by a crash, so the repair
  // path never runs and its warnings go nowhere.
  if (!memory->claim(path)) {
    return util::errors::Error::New(util::errors::Sprintf("database %s is already open", path));
  }
  auto inner = OpenLevelDBWithEnv(path, cacheSizeMiB, memory->env(), [](const std::string&) {});
  if (!inner.has_value()) {
    memory->release(path);
    return inner.error();
  }
  return std::unique_ptr<Database>(
      std::make_unique<inMemoryDatabase>(std::move(memory), path, std::move(inner).value()));
}

}  // namespace infrastructure::db::database::ldb
