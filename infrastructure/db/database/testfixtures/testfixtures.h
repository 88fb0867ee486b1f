#pragma once

// Test-only helpers around the database: a temporary folder, a LevelDB
// database in one, and a wrapper that injects write failures.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "infrastructure/db/database/database.h"
#include "util/testutil/temp_dir.h"

namespace infrastructure::db::database::testfixtures {

// The tests' temporary folder, shared with the rest of the tree.
using TempDir = util::testutil::TempDir;

// A LevelDB database with a small cache in its own temporary folder. The
// warnings of opening it are collected in `warnings`.
struct TempLevelDB {
  TempLevelDB();
  ~TempLevelDB();

  // Closes and opens the database again in the same folder.
  void Reopen();
  // The database's folder.
  std::string Folder() const;
  // Closes the database, lets `damage` change the files of its folder, and
  // opens it again.
  void DamageAndReopen(const std::function<void(const std::string& folder)>& damage);

  TempDir dir;
  std::vector<std::string> warnings;
  std::shared_ptr<Database> db;
};

// The files of `folder` whose names end in `tail` ("" for all), sorted.
std::vector<std::string> FilesEndingIn(const std::string& folder, const std::string& tail);

// Flips every bit of the byte at `offset` of the file.
void FlipByte(const std::string& file, std::uint64_t offset);

// Flips the byte in the middle of every table file of `folder`: with enough
// data, that lands in a data block, which then fails its checksum. The number
// of tables damaged.
size_t DamageTables(const std::string& folder);

// The error every injected failure wraps.
const util::errors::Error& ErrInjectedFault();

// A database that passes everything to another one, except the writes it is
// told to fail. Writes are counted over Put and Delete, both direct and into
// transactions.
class FaultyDatabase : public Database {
 public:
  explicit FaultyDatabase(std::shared_ptr<Database> inner) : inner_(std::move(inner)) {}

  // The n-th write from now (1 is the next one) fails; 0 fails none.
  void FailNthWrite(int n) { failAt_ = n == 0 ? 0 : writes_ + n; }
  // While set, every transaction's Commit fails and writes nothing.
  void FailBatchWrites(bool fail) { failBatches_ = fail; }
  int Writes() const { return writes_; }
  int Compactions() const { return compactions_; }

  util::errors::Result<std::unique_ptr<Transaction>> Begin() override;
  util::errors::Result<void> Close() override { return inner_->Close(); }
  util::errors::Result<void> Compact() override {
    ++compactions_;
    return inner_->Compact();
  }
  OpenFindings Findings() const override { return inner_->Findings(); }
  util::errors::Result<void> MarkChecked() override { return inner_->MarkChecked(); }
  util::errors::Result<std::unique_ptr<database::Cursor>> Cursor(const Bucket& bucket) override {
    return inner_->Cursor(bucket);
  }
  util::errors::Result<void> Delete(const database::Key& key) override;
  util::errors::Result<Bytes> Get(const database::Key& key) override { return inner_->Get(key); }
  util::errors::Result<bool> Has(const database::Key& key) override { return inner_->Has(key); }
  util::errors::Result<void> Put(const database::Key& key,
                                 std::span<const std::uint8_t> value) override;

 private:
  friend class faultyTransaction;
  // Counts one write; an error when it is the one to fail.
  util::errors::Result<void> countWrite();

  std::shared_ptr<Database> inner_;
  int writes_ = 0;
  int failAt_ = 0;
  bool failBatches_ = false;
  int compactions_ = 0;
};

}  // namespace infrastructure::db::database::testfixtures
