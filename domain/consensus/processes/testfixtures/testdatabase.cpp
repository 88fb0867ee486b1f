/*
 * Opens the test database and stacks its layers: LevelDB at the bottom, the fault injector over
 * it, the manager on top. The storage or temporary folder is made once, in the constructor, and
 * kept across Reopen, so committed data is found again.
 */
#include "domain/consensus/processes/testfixtures/testdatabase.h"

#include <vector>

#include "domain/consensus/database/database.h"
#include "infrastructure/db/database/ldb/leveldb.h"

namespace domain::consensus::processes::testfixtures {

namespace kv = infrastructure::db::database;

namespace {

constexpr int kCacheSizeMiB = 8;
constexpr const char* kMemoryPath = "/consensus-test-db";

}  // namespace

TestDatabase::TestDatabase(Backing backing)
    : backing_(backing), prefix_(database::MakeBucket(std::vector<std::uint8_t>{0x00})) {
  if (backing_ == Backing::kInMemory) {
    memory_ = kv::ldb::NewInMemoryStorage();
  } else {
    dir_ = std::make_unique<kv::testfixtures::TempDir>();
  }
  Reopen();
}

TestDatabase::~TestDatabase() {
  manager_.reset();
  if (faulty_) (void)faulty_->Close();
}

void TestDatabase::Reopen() {
  // The manager is dropped before the injector it sits on, and the old database is closed before
  // the open below, because an in-memory path still open is refused.
  manager_.reset();
  if (faulty_) (void)faulty_->Close();
  faulty_.reset();
  auto opened =
      backing_ == Backing::kInMemory
          ? kv::ldb::NewInMemoryLevelDB(memory_, kMemoryPath, kCacheSizeMiB)
          : kv::ldb::NewLevelDB(dir_->Path() + "/db", kCacheSizeMiB, kv::ldb::StderrWarningSink());
  QEL_CHECK(opened.has_value(), "cannot open the test database: %s",
            opened.has_value() ? "" : opened.error().Message());
  faulty_ = std::make_shared<kv::testfixtures::FaultyDatabase>(std::move(opened).value());
  manager_ = database::New(faulty_);
}

}  // namespace domain::consensus::processes::testfixtures
