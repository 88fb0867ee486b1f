#pragma once

// An in-process consensus for tests and benchmarks: the real factory over a
// real database, on parameters made fast (small K and windows, short
// finality and merge depth, quick coinbase maturity, proof of work skipped),
// a manual clock stepped by the target block time per block, a miner that
// builds blocks through BuildBlock, a wallet of outputs paid to one test key,
// and a replay oracle of the virtual UTXO set. Test-only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/consensus/consensus_impl.h"
#include "domain/consensus/factory.h"
#include "domain/consensus/utils/txscript/testutil.h"
#include "domain/dagconfig/params.h"
#include "infrastructure/db/database/database.h"
#include "infrastructure/db/database/ldb/inmemory.h"
#include "util/mstime/clock.h"
#include "util/testutil/temp_dir.h"

namespace domain::consensus::testharness {

namespace externalapi = model::externalapi;

// A copy of `base` with the fast values. The genesis block and its hash are
// kept.
dagconfig::Params FastParams(const dagconfig::Params& base = dagconfig::DevnetParams());

enum class Backing { kInMemory, kTempFolder };

struct HarnessOptions {
  dagconfig::Params params = FastParams();
  Backing backing = Backing::kInMemory;
  // An events queue of `eventsCapacity` events, or none.
  bool withEvents = true;
  std::size_t eventsCapacity = externalapi::ConsensusEventsChannel::kDefaultCapacity;
  bool skipAddingGenesis = false;
  // Threads for the scripts of a block's transactions (0: one per core).
  std::uint32_t scriptCheckThreads = 0;
  bool preallocateCaches = false;
  // The node's options: keep pruned blocks' data; check the pruning point
  // UTXO set against its header's commitment at every move.
  bool isArchival = false;
  bool sanityCheckPruningUTXOSet = false;
  // Set: wraps the database each time it is opened (a fault injector, say).
  std::function<std::shared_ptr<infrastructure::db::database::Database>(
      std::shared_ptr<infrastructure::db::database::Database>)>
      wrapDatabase;
  // Builds the instance in the older layout (see Factory).
  bool olderLayout = false;
  // kTempFolder: the database lives in this folder, which outlives the
  // harness, instead of a temporary one.
  std::string databaseFolder;
  // Receives the warnings of opening a kTempFolder database; dropped when
  // unset.
  std::function<void(const std::string&)> databaseWarnings;
};

// One UTXO as the tests compare it.
struct UTXOValue {
  std::uint64_t amount = 0;
  externalapi::ScriptPublicKey scriptPublicKey;
  std::uint64_t blockDAAScore = 0;
  bool isCoinbase = false;

  friend bool operator==(const UTXOValue&, const UTXOValue&) = default;
};
using UTXOMap = std::map<externalapi::DomainOutpoint, UTXOValue>;

class Harness {
 public:
  explicit Harness(HarnessOptions options = {});
  // As the constructor, with a failed open (a database that refuses to
  // start, say) as an error instead of fatal.
  static util::errors::Result<std::unique_ptr<Harness>> Open(HarnessOptions options);
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // Drops the instance, closes the database, opens both again. The events
  // queue and the clock stay.
  util::errors::Result<void> Reopen();
  // Drops the instance and closes the database, leaving its files for
  // another user (kTempFolder: under DatabasePath()). Nothing else may be
  // called afterwards.
  util::errors::Result<void> Close();
  // The folder of a kTempFolder database.
  std::string DatabasePath() const;

  externalapi::Consensus& Consensus() { return *consensus_; }
  const consensusParts& Parts() const;
  model::DBManager& DB() const { return *Parts().databaseContext; }
  util::mstime::ManualClock& Clock() { return *clock_; }
  // Null when made without events.
  externalapi::ConsensusEventsChannel* Events() { return events_.get(); }
  const dagconfig::Params& Params() const { return options_.params; }
  const DomainHash& GenesisHash() const { return options_.params.GenesisHash; }

  // What the miner asks to be paid to: the wallet's script, and `extraData`
  // so that blocks built on the same virtual differ.
  externalapi::DomainCoinbaseData CoinbaseData(std::vector<std::uint8_t> extraData = {}) const;
  const externalapi::ScriptPublicKey& WalletScript() const { return walletScript_; }

  // Steps the clock by the target block time and builds a block on the
  // virtual with these transactions.
  util::errors::Result<DomainBlock> BuildBlock(
      const std::vector<std::shared_ptr<DomainTransaction>>& transactions,
      std::vector<std::uint8_t> extraData = {});
  // `transactionsPerBlock.size()` blocks built from the one current virtual
  // before any is inserted, each with its own transactions.
  util::errors::Result<std::vector<DomainBlock>> BuildWide(
      const std::vector<std::vector<std::shared_ptr<DomainTransaction>>>& transactionsPerBlock);
  // Inserts with virtual resolution; the block is shared with the events.
  util::errors::Result<void> Insert(const DomainBlock& block);
  util::errors::Result<DomainBlock> MineAndInsert(
      const std::vector<std::shared_ptr<DomainTransaction>>& transactions = {});

  // A copy of the block whose nonce puts its header at `level` (proof of
  // work is skipped, so any nonce passes). Gives up after `maxTries`.
  std::optional<DomainBlock> GrindLevel(const DomainBlock& block, int level,
                                        std::uint64_t maxTries = 1'000'000) const;
  // Builds a block on the virtual with these transactions, grinds it to
  // `level` and inserts it. Fails with "cannot grind a block to level %d"
  // when the grinding gives up.
  util::errors::Result<DomainBlock> MineAndInsertAtLevel(
      int level, const std::vector<std::shared_ptr<DomainTransaction>>& transactions = {});

  // The wallet's outputs in the virtual UTXO set that a block on the virtual
  // may spend (coinbase outputs once mature), in outpoint order.
  util::errors::Result<std::vector<externalapi::OutpointAndUTXOEntryPair>> Spendable();
  // A signed transaction spending `inputs` to `outputs` equal shares for the
  // wallet, less `fee`.
  DomainTransaction Spend(const std::vector<externalapi::OutpointAndUTXOEntryPair>& inputs,
                          std::size_t outputs, std::uint64_t fee) const;

  // The virtual UTXO set read page by page.
  util::errors::Result<UTXOMap> VirtualUTXOSet(std::int64_t pageSize = 97);
  // The virtual UTXO set rebuilt from the acceptance data of the virtual's
  // selected chain, genesis first, then of the virtual itself.
  util::errors::Result<UTXOMap> ReplayOracle();
  // The virtual UTXO set rebuilt from the pruning point's UTXO set and the
  // acceptance data of the selected chain above it, then of the virtual.
  util::errors::Result<UTXOMap> ReplayFromPruningPoint();
  // The consensus's start-up check of its stored state.
  util::errors::Result<void> CheckStoredState();
  // The virtual's selected chain, genesis first.
  util::errors::Result<std::vector<DomainHash>> SelectedChain();
  util::errors::Result<std::vector<DomainHash>> Tips();
  util::errors::Result<std::vector<DomainHash>> VirtualParents();
  util::errors::Result<externalapi::BlockStatus> Status(const DomainHash& blockHash);

 private:
  struct deferOpen {};
  Harness(HarnessOptions options, deferOpen);
  util::errors::Result<void> open();

  HarnessOptions options_;
  std::shared_ptr<util::mstime::ManualClock> clock_;
  std::shared_ptr<externalapi::ConsensusEventsChannel> events_;
  std::unique_ptr<util::testutil::TempDir> dir_;
  std::shared_ptr<infrastructure::db::database::ldb::InMemoryStorage> memory_;
  std::shared_ptr<infrastructure::db::database::Database> db_;
  std::shared_ptr<externalapi::Consensus> consensus_;
  utils::txscript::testutil::testKey walletKey_;
  externalapi::ScriptPublicKey walletScript_;
};

// Blocks in an order where every block follows its parents, other than
// `blocks`' own: a seeded shuffle that keeps parents first.
std::vector<DomainBlock> AnotherTopologicalOrder(const std::vector<DomainBlock>& blocks,
                                                 std::uint64_t seed);

// A block as a peer would send it: transactions copied without the UTXO
// entries, fees and masses the consensus filled in.
DomainBlock AsReceived(const DomainBlock& block);

// What a peer sends for one block of the pruning point and its anticone:
// the block as received, its DAA window and the GHOSTDAG data of the blocks
// it names. A source that cannot answer is a broken test set-up (fatal).
externalapi::BlockWithTrustedData WithTrustedData(externalapi::Consensus& from,
                                                  const DomainHash& blockHash);

// The blocks above the pruning point up to the source's tips, parents
// first, each once, as the sync manager hands them out. Fatal where the
// source cannot answer.
std::vector<DomainHash> HashesAbove(externalapi::Consensus& from, const DomainHash& pruningPoint);

}  // namespace domain::consensus::testharness
