/*
 * Gives database tests a real LevelDB that can be closed, damaged on disk and reopened, and a
 * wrapper that injects write failures. Damage is done to the files while the database is closed,
 * so that the next open or read meets it. Injected failures never touch the files: direct writes
 * and writes inside transactions advance one shared counter, and a separate flag makes commits
 * fail. Reads pass straight through.
 */
#include "infrastructure/db/database/testfixtures/testfixtures.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "infrastructure/db/database/ldb/leveldb.h"

namespace infrastructure::db::database::testfixtures {

using util::errors::Error;
using util::errors::Result;

TempLevelDB::TempLevelDB() { Reopen(); }

TempLevelDB::~TempLevelDB() {
  if (db) (void)db->Close();
}

// The old handle must be gone before the open, because LevelDB locks its folder and refuses a
// second open. Warnings from earlier opens stay in the list.
void TempLevelDB::Reopen() {
  if (db) (void)db->Close();
  db.reset();
  // The sink captures `this`, so the fixture must stay at its address while the database is open.
  auto opened = ldb::NewLevelDB(dir.Path() + "/db", 8,
                                [this](const std::string& line) { warnings.push_back(line); });
  QEL_CHECK(opened.has_value(), "cannot open the test database: %s",
            opened.has_value() ? "" : opened.error().Message());
  db = std::move(opened).value();
}

std::string TempLevelDB::Folder() const { return dir.Path() + "/db"; }

void TempLevelDB::DamageAndReopen(const std::function<void(const std::string& folder)>& damage) {
  if (db) (void)db->Close();
  db.reset();
  // `db` is null while the callback runs, so it may only work on the files.
  damage(Folder());
  Reopen();
}

std::vector<std::string> FilesEndingIn(const std::string& folder, const std::string& tail) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // The size test keeps the subtraction from wrapping. For "000005.ldb" and ".ldb", the
    // comparison starts at 10 - 4 = 6.
    if (entry.is_regular_file() && name.size() >= tail.size() &&
        name.compare(name.size() - tail.size(), tail.size(), tail) == 0) {
      out.push_back(entry.path().string());
    }
  }
  // Directory iteration has no specified order; sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

void FlipByte(const std::string& file, std::uint64_t offset) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  QEL_CHECK(f.good(), "cannot open %s", file);
  f.seekg(static_cast<std::streamoff>(offset));
  char byte = 0;
  f.read(&byte, 1);
  QEL_CHECK(f.good(), "cannot read byte %d of %s", offset, file);
  // Inverting every bit guarantees a change, such as 0x00 to 0xFF; a second flip restores the
  // byte.
  byte = static_cast<char>(~byte);
  // The read moved the shared file position on by one, so seek back to overwrite the same byte.
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(&byte, 1);
  QEL_CHECK(f.good(), "cannot write byte %d of %s", offset, file);
}

// Returns zero if no table exists yet, as when recent writes are only in LevelDB's log.
size_t DamageTables(const std::string& folder) {
  const auto tables = FilesEndingIn(folder, ".ldb");
  for (const auto& table : tables) FlipByte(table, std::filesystem::file_size(table) / 2);
  return tables.size();
}

const Error& ErrInjectedFault() {
  static const Error err = Error::New("injected fault");
  return err;
}

// Keeps a plain pointer to its FaultyDatabase, which must outlive it.
class faultyTransaction : public Transaction {
 public:
  faultyTransaction(FaultyDatabase* db, std::unique_ptr<Transaction> inner)
      : db_(db), inner_(std::move(inner)) {}

  Result<void> Commit() override {
    // Read at commit time, so setting the flag also affects transactions already begun.
    if (db_->failBatches_) {
      // Close the wrapped transaction as a failed write would, unwritten.
      (void)inner_->RollbackUnlessClosed();
      return ErrInjectedFault().Wrap("batch write failed");
    }
    return inner_->Commit();
  }
  Result<void> Rollback() override { return inner_->Rollback(); }
  Result<void> RollbackUnlessClosed() override { return inner_->RollbackUnlessClosed(); }
  Result<std::unique_ptr<database::Cursor>> Cursor(const Bucket& bucket) override {
    return inner_->Cursor(bucket);
  }
  Result<void> Delete(const database::Key& key) override {
    QEL_RETURN_IF_ERROR(db_->countWrite());
    return inner_->Delete(key);
  }
  Result<Bytes> Get(const database::Key& key) override { return inner_->Get(key); }
  Result<bool> Has(const database::Key& key) override { return inner_->Has(key); }
  Result<void> Put(const database::Key& key, std::span<const std::uint8_t> value) override {
    QEL_RETURN_IF_ERROR(db_->countWrite());
    return inner_->Put(key, value);
  }

 private:
  FaultyDatabase* db_;
  std::unique_ptr<Transaction> inner_;
};

Result<void> FaultyDatabase::countWrite() {
  ++writes_;
  // Counting precedes the comparison: from zero with `failAt_` 3, writes 1 and 2 pass, 3 fails and
  // 4 passes again.
  if (writes_ == failAt_) {
    return ErrInjectedFault().Wrapf(util::errors::SourceLocation::current(), "write %d failed",
                                    writes_);
  }
  return util::errors::Ok();
}

Result<std::unique_ptr<Transaction>> FaultyDatabase::Begin() {
  QEL_ASSIGN_OR_RETURN(auto inner, inner_->Begin());
  return std::unique_ptr<Transaction>(std::make_unique<faultyTransaction>(this, std::move(inner)));
}

Result<void> FaultyDatabase::Delete(const database::Key& key) {
  QEL_RETURN_IF_ERROR(countWrite());
  return inner_->Delete(key);
}

Result<void> FaultyDatabase::Put(const database::Key& key, std::span<const std::uint8_t> value) {
  QEL_RETURN_IF_ERROR(countWrite());
  return inner_->Put(key, value);
}

}  // namespace infrastructure::db::database::testfixtures
