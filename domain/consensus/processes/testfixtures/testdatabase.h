#pragma once

// The database of the consensus managers' tests: the production LevelDB
// database, in memory (fast, no disk) or in a temporary folder, always behind
// a fault injector that passes everything through until told otherwise.

#include <memory>

#include "domain/consensus/model/database.h"
#include "infrastructure/db/database/ldb/inmemory.h"
#include "infrastructure/db/database/testfixtures/testfixtures.h"

namespace domain::consensus::processes::testfixtures {

enum class Backing { kInMemory, kTempFolder };

class TestDatabase {
 public:
  explicit TestDatabase(Backing backing = Backing::kInMemory);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  // Closes the database and opens it again on the same files, with a fresh
  // fault injector and manager. Stores made before hold stale caches: the
  // caller makes new ones.
  void Reopen();

  model::DBManager& Manager() const { return *manager_; }
  const std::shared_ptr<model::DBManager>& SharedManager() const { return manager_; }
  infrastructure::db::database::testfixtures::FaultyDatabase& Faults() const { return *faulty_; }
  // The bucket of the consensus instance's stores (prefix byte 0).
  const model::DBBucket& Prefix() const { return *prefix_; }

 private:
  Backing backing_;
  std::shared_ptr<infrastructure::db::database::ldb::InMemoryStorage> memory_;
  std::unique_ptr<infrastructure::db::database::testfixtures::TempDir> dir_;
  std::shared_ptr<infrastructure::db::database::testfixtures::FaultyDatabase> faulty_;
  std::shared_ptr<model::DBManager> manager_;
  std::shared_ptr<const model::DBBucket> prefix_;
};

}  // namespace domain::consensus::processes::testfixtures
