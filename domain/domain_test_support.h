/*
 * Puts storage, database and domain into one object, so that a test can play out a restart within
 * a single process. The storage, in memory or a folder, outlives the handles opened on it:
 * reopen() drops the domain, closes the database and opens it anew, after which start() has to
 * build the domain again before it is used. stateOf() turns a consensus into sorted plain values,
 * so that a snapshot from before a restart can be compared with one from after it.
 */
#pragma once

// What the domain's tests share: a LevelDB database (in memory or in a
// temporary folder) that can be closed and opened again, the domain made
// over it, and the state a test compares before and after.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "domain/consensus/testharness/harness.h"
#include "domain/domain.h"
#include "domain/domain_impl.h"
#include "domain/miningmanager/mempool/config.h"
#include "domain/prefixmanager/prefixmanager.h"
#include "infrastructure/db/database/ldb/inmemory.h"
#include "infrastructure/db/database/ldb/leveldb.h"
#include "infrastructure/db/database/testfixtures/testfixtures.h"
#include "util/testutil/temp_dir.h"

namespace domain::testsupport {

namespace externalapi = consensus::model::externalapi;
namespace kv = infrastructure::db::database;

inline consensus::Config testConfig() {
  consensus::Config config;
  config.Params = consensus::testharness::FastParams();
  return config;
}

inline Options testOptions() {
  Options options;
  options.factory = consensus::NewFactory();
  options.factory->preallocateCaches = false;
  return options;
}

// One UTXO as compared.
using utxoValue =
    std::tuple<std::uint64_t, std::vector<std::uint8_t>, std::uint16_t, std::uint64_t, bool>;
using utxoMap = std::map<externalapi::DomainOutpoint, utxoValue>;

// The tips and the virtual UTXO set of an instance.
struct consensusState {
  std::vector<externalapi::DomainHash> tips;
  std::vector<externalapi::DomainHash> virtualParents;
  utxoMap utxos;
  friend bool operator==(const consensusState&, const consensusState&) = default;
};

// Pages through the virtual UTXO set, each request starting from the last outpoint of the page
// before; the map keyed by outpoint makes an entry that is returned twice count once. The first
// page under 1000 ends the loop, so a set of exactly 1000 takes a second request. An error from
// the consensus is returned and the partial state dropped.
inline util::errors::Result<consensusState> stateOf(externalapi::Consensus& c) {
  consensusState state;
  QEL_ASSIGN_OR_RETURN(state.tips, c.Tips());
  std::sort(state.tips.begin(), state.tips.end());
  QEL_ASSIGN_OR_RETURN(externalapi::VirtualInfo info, c.GetVirtualInfo());
  // Only this copy gets sorted; the paging calls below pass the parents back in the order the
  // consensus gave them.
  state.virtualParents = info.ParentHashes;
  std::sort(state.virtualParents.begin(), state.virtualParents.end());
  std::optional<externalapi::DomainOutpoint> from;
  for (;;) {
    QEL_ASSIGN_OR_RETURN(auto page, c.GetVirtualUTXOs(info.ParentHashes, from, 1000));
    for (const auto& pair : page) {
      const auto& e = *pair.UTXOEntry;
      state.utxos[pair.Outpoint] = {e.Amount(), e.ScriptPublicKey().Script,
                                    e.ScriptPublicKey().Version, e.BlockDAAScore(), e.IsCoinbase()};
    }
    if (page.size() < 1000) break;
    from = page.back().Outpoint;
  }
  return state;
}

// A LevelDB database in memory (or in `folder`), opened again on the same
// storage, optionally behind a fault injector; and the domain over it.
class node {
 public:
  node() { openDB(); }
  explicit node(std::string folder, bool faulty = false) : folder_(std::move(folder)) {
    openDB(faulty);
  }
  // The domain goes before the database it was built over, so that it never outlives an open
  // handle.
  ~node() {
    d.reset();
    closeDB();
  }

  void openDB(bool faulty = false) {
    auto opened = folder_.empty() ? kv::ldb::NewInMemoryLevelDB(storage_, "/domain", 8)
                                  : kv::ldb::NewLevelDB(folder_, 8, [](const std::string&) {});
    QEL_CHECK(opened.has_value(), "cannot open the test database");
    std::shared_ptr<kv::Database> raw = std::move(opened).value();
    faults.reset();
    if (faulty) {
      // The injector is reachable both as `faults`, where a test arms it, and as `db`, through
      // which the domain writes.
      faults = std::make_shared<kv::testfixtures::FaultyDatabase>(raw);
      db = faults;
    } else {
      db = raw;
    }
  }
  void closeDB() {
    if (db) (void)db->Close();
    db.reset();
    faults.reset();
  }
  // Drops the domain and opens the database again.
  void reopen(bool faulty = false) {
    // By default the new handle has no injector, so a fault armed earlier does not carry over into
    // the next start().
    d.reset();
    closeDB();
    openDB(faulty);
  }
  util::errors::Result<void> start(Options options = testOptions(),
                                   const consensus::Config& config = testConfig()) {
    // The old domain is gone before New runs, so two never work on one database; after a failed
    // New, `d` is left null.
    d.reset();
    QEL_ASSIGN_OR_RETURN(d, New(config, miningmanager::mempool::DefaultConfig(config.Params), db,
                                std::move(options)));
    return util::errors::Ok();
  }
  domainImpl& impl() { return dynamic_cast<domainImpl&>(*d); }

  std::optional<std::uint8_t> active() {
    auto p = prefixmanager::ActivePrefix(*db);
    QEL_CHECK(p.has_value(), "unreadable active prefix");
    return *p ? std::optional<std::uint8_t>((*p)->Value()) : std::nullopt;
  }
  std::optional<std::uint8_t> inactive() {
    auto p = prefixmanager::InactivePrefix(*db);
    QEL_CHECK(p.has_value(), "unreadable inactive prefix");
    return *p ? std::optional<std::uint8_t>((*p)->Value()) : std::nullopt;
  }
  std::size_t keysUnder(std::uint8_t prefix) {
    auto cursor = db->Cursor(*kv::MakeBucket(std::span<const std::uint8_t>(&prefix, 1)));
    QEL_CHECK(cursor.has_value(), "cannot open a cursor");
    std::size_t n = 0;
    // An empty prefix makes First() false at once and gives 0, which is how a test sees that the
    // data is gone.
    for (bool ok = (*cursor)->First(); ok; ok = (*cursor)->Next()) ++n;
    (void)(*cursor)->Close();
    return n;
  }

  std::shared_ptr<kv::Database> db;
  std::shared_ptr<kv::testfixtures::FaultyDatabase> faults;
  std::unique_ptr<Domain> d;

 private:
  std::string folder_;
  // Held by the node rather than by the database handle, so what was written in memory is still
  // there after closeDB() and openDB().
  std::shared_ptr<kv::ldb::InMemoryStorage> storage_ = kv::ldb::NewInMemoryStorage();
};

}  // namespace domain::testsupport
