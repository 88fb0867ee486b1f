#pragma once

// Small fixtures shared by the state stores' tests: a database that can be
// told to fail writes, the consensus bucket, and sample outpoints and entries.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "domain/consensus/database/database.h"
#include "domain/consensus/model/externalapi/utxo.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "infrastructure/db/database/testfixtures/testfixtures.h"
#include "util/staging/staging.h"

namespace domain::consensus::datastructures::statetest {

namespace kv = infrastructure::db::database;
using model::externalapi::DomainHash;
using model::externalapi::DomainOutpoint;
using model::externalapi::DomainTransactionID;
using model::externalapi::UTXOEntryPtr;

inline DomainHash h(std::uint8_t b) { return DomainHash(model::externalapi::HashArray{b}); }

inline DomainOutpoint outpoint(std::uint8_t tx, std::uint32_t index) {
  return DomainOutpoint{DomainTransactionID(model::externalapi::HashArray{tx}), index};
}

inline UTXOEntryPtr entry(std::uint64_t amount, std::uint64_t daaScore = 1) {
  return utils::utxo::NewUTXOEntry(amount, {{0x51, static_cast<std::uint8_t>(amount)}, 0}, false,
                                   daaScore);
}

// A UTXO set as plain values, for comparisons.
using Set = std::map<DomainOutpoint, std::tuple<std::uint64_t, std::uint64_t>>;

inline Set asSet(const std::vector<model::externalapi::OutpointAndUTXOEntryPair>& pairs) {
  Set out;
  for (const auto& p : pairs) {
    out[p.Outpoint] = {p.UTXOEntry->Amount(), p.UTXOEntry->BlockDAAScore()};
  }
  return out;
}

inline std::shared_ptr<const model::externalapi::UTXODiff> diff(
    const std::vector<std::pair<DomainOutpoint, UTXOEntryPtr>>& toAdd,
    const std::vector<std::pair<DomainOutpoint, UTXOEntryPtr>>& toRemove) {
  utils::utxo::UTXOMap add(toAdd.begin(), toAdd.end());
  utils::utxo::UTXOMap remove(toRemove.begin(), toRemove.end());
  return *utils::utxo::NewUTXODiffFromCollections(
      utils::utxo::NewUTXOCollection(std::move(add)),
      utils::utxo::NewUTXOCollection(std::move(remove)));
}

class StateStoreTest : public ::testing::Test {
 protected:
  void commit(model::StagingArea& area) {
    auto r = util::staging::CommitAllChanges(*manager_, area);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }

  // Closes the database and opens its folder again, as a restart does.
  void reopen() {
    t_.Reopen();
    rewire();
  }

  // Moves everything written into table files, flips a byte in the middle of
  // each, and opens the folder again.
  void damageTables() {
    ASSERT_TRUE(t_.db->Compact().has_value());
    t_.DamageAndReopen(
        [](const std::string& folder) { ASSERT_GT(kv::testfixtures::DamageTables(folder), 0u); });
    rewire();
  }

  // The raw bytes stored under a full key, or nothing.
  std::optional<std::vector<std::uint8_t>> raw(const model::DBKey& key) {
    auto got = manager_->Get(key);
    if (!got.has_value()) return std::nullopt;
    return *got;
  }

  // A new fault injector and manager over the reopened database.
  void rewire() {
    faulty_ = std::make_shared<kv::testfixtures::FaultyDatabase>(t_.db);
    manager_ = database::New(faulty_);
  }

  kv::testfixtures::TempLevelDB t_;
  std::shared_ptr<kv::testfixtures::FaultyDatabase> faulty_ =
      std::make_shared<kv::testfixtures::FaultyDatabase>(t_.db);
  std::shared_ptr<model::DBManager> manager_ = database::New(faulty_);
  std::shared_ptr<const model::DBBucket> bucket_ =
      database::MakeBucket(std::vector<std::uint8_t>{0x00});
};

}  // namespace domain::consensus::datastructures::statetest
