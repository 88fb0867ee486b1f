#include "infrastructure/db/database/testfixtures/testfixtures.h"

#include <stdlib.h>

#include <filesystem>

#include "infrastructure/db/database/ldb/leveldb.h"

namespace infrastructure::db::database::testfixtures {

using util::errors::Error;
using util::errors::Result;

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qel-test-XXXXXX").string();
  QEL_CHECK(mkdtemp(pattern.data()) != nullptr, "cannot make a temporary folder from %s", pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

TempLevelDB::TempLevelDB() { Reopen(); }

TempLevelDB::~TempLevelDB() {
  if (db) (void)db->Close();
}

void TempLevelDB::Reopen() {
  if (db) (void)db->Close();
  db.reset();
  auto opened = ldb::NewLevelDB(dir.Path() + "/db", 8,
                                [this](const std::string& line) { warnings.push_back(line); });
  QEL_CHECK(opened.has_value(), "cannot open the test database: %s",
            opened.has_value() ? "" : opened.error().Message());
  db = std::move(opened).value();
}

const Error& ErrInjectedFault() {
  static const Error err = Error::New("injected fault");
  return err;
}

class faultyTransaction : public Transaction {
 public:
  faultyTransaction(FaultyDatabase* db, std::unique_ptr<Transaction> inner)
      : db_(db), inner_(std::move(inner)) {}

  Result<void> Commit() override {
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
