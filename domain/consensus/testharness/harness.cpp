/*
 * Runs a whole consensus over a database in memory or in a folder, and gives tests the means to
 * build, insert, spend and check blocks on it. open() makes the database, then the consensus on
 * top of it; closing goes the other way round, and the clock, events queue and in-memory storage
 * outlive a reopen. Blocks flow from BuildBlock, which steps the clock, to Insert, while Spendable
 * supplies the inputs that Spend signs. The replay methods rebuild the virtual UTXO set from
 * acceptance data, for comparison with the stored set that VirtualUTXOSet reads. The free
 * functions at the end prepare blocks for handing to another consensus.
 */
#include "domain/consensus/testharness/harness.h"

#include <algorithm>
#include <random>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "domain/consensus/processes/transactionvalidator/transactionvalidator.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/consensushashing/sighash.h"
#include "domain/consensus/utils/subnetworks/subnetworks.h"
#include "domain/consensus/utils/txscript/opcode.h"
#include "domain/consensus/utils/txscript/scriptbuilder.h"
#include "infrastructure/db/database/ldb/leveldb.h"

namespace domain::consensus::testharness {

namespace kv = infrastructure::db::database;
namespace hashing = utils::consensushashing;
using util::errors::Error;
using util::errors::Result;

namespace {

constexpr int kDatabaseCacheMiB = 8;
// Each harness makes its wallet key from this one seed. Spendable finds outputs by the resulting
// script, so a different key would no longer match the outputs already stored in a kept database
// folder.
constexpr std::uint8_t kWalletKeySeed = 0x51;

}  // namespace

dagconfig::Params FastParams(const dagconfig::Params& base) {
  dagconfig::Params p = base;
  p.K = 5;
  p.MergeSetSizeLimit = 50;
  p.DifficultyAdjustmentWindowSize = 30;
  p.TimestampDeviationTolerance = 10;
  // Set as a multiple of the target block time, so finality spans 40 block intervals whatever the
  // base parameters are: 40 seconds at one block per second.
  p.FinalityDuration = 40 * p.TargetTimePerBlock;
  p.MergeDepth = 30;
  p.BlockCoinbaseMaturity = 10;
  p.SkipProofOfWork = true;
  return p;
}

// Delegates to the private constructor, which sets up the members without touching the database,
// and then opens. The split lets Open() return the same failure as an error.
Harness::Harness(HarnessOptions options) : Harness(std::move(options), deferOpen{}) {
  auto opened = open();
  QEL_CHECK(opened.has_value(), "cannot open the harness consensus: %s",
            opened.has_value() ? "" : opened.error().Message());
}

Result<std::unique_ptr<Harness>> Harness::Open(HarnessOptions options) {
  // The constructor used here is private, so std::make_unique could not call it. If open() fails,
  // the harness is destroyed on return and its destructor closes a database that was already
  // opened.
  std::unique_ptr<Harness> harness(new Harness(std::move(options), deferOpen{}));
  QEL_RETURN_IF_ERROR(harness->open());
  return harness;
}

// The initialisers read options_, not the moved-from parameter; this relies on options_ being
// declared before clock_ in the class. The clock starts at the genesis block's own time.
Harness::Harness(HarnessOptions options, deferOpen)
    : options_(std::move(options)),
      clock_(std::make_shared<util::mstime::ManualClock>(
          options_.params.GenesisBlock->Header->TimeInMilliseconds())),
      walletKey_(utils::txscript::testutil::NewTestKey(kWalletKeySeed)) {
  if (options_.withEvents) {
    events_ = std::make_shared<externalapi::ConsensusEventsChannel>(options_.eventsCapacity);
  }
  // The script holds the public key followed by the signature check, so an input that spends it
  // has to push only a signature, as Spend does.
  walletScript_.Script = utils::txscript::NewScriptBuilder()
                             .AddData(walletKey_.schnorrPubKey)
                             .AddOp(utils::txscript::OpCheckSig)
                             .Script()
                             .value();
}

Harness::~Harness() {
  // The consensus works on the database, so it is let go before the close. After Close() or a
  // failed open db_ may be null, and a destructor has no way to return the close error.
  consensus_.reset();
  if (db_) (void)db_->Close();
}

Result<void> Harness::open() {
  std::unique_ptr<kv::Database> db;
  if (options_.backing == Backing::kInMemory) {
    // Made on the first open only. Reopen() comes through here again and must find the data
    // written before; a new storage would start it from an empty database. The temporary folder
    // below is kept for the same reason.
    if (!memory_) memory_ = kv::ldb::NewInMemoryStorage();
    QEL_ASSIGN_OR_RETURN(db, kv::ldb::NewInMemoryLevelDB(memory_, "/harness", kDatabaseCacheMiB));
  } else {
    if (!dir_ && options_.databaseFolder.empty()) {
      dir_ = std::make_unique<util::testutil::TempDir>("qel-harness");
    }
    kv::ldb::WarningSink warn = [](const std::string&) {};
    if (options_.databaseWarnings) warn = options_.databaseWarnings;
    QEL_ASSIGN_OR_RETURN(db, kv::ldb::NewLevelDB(DatabasePath(), kDatabaseCacheMiB, warn));
  }
  // Stored in the member before the consensus is made, so that when a later step fails the
  // destructor still closes the database.
  db_ = std::move(db);
  if (options_.wrapDatabase) db_ = options_.wrapDatabase(std::move(db_));
  Factory factory = NewFactory();
  factory.preallocateCaches = options_.preallocateCaches;
  factory.clock = clock_;
  factory.olderLayoutForTests = options_.olderLayout;
  Config config;
  config.Params = options_.params;
  config.SkipAddingGenesis = options_.skipAddingGenesis;
  config.ScriptCheckThreads = options_.scriptCheckThreads;
  config.IsArchival = options_.isArchival;
  config.EnableSanityCheckPruningUTXOSet = options_.sanityCheckPruningUTXOSet;
  QEL_ASSIGN_OR_RETURN(auto made, NewConsensus(factory, config, db_, 0, events_));
  QEL_CHECK(!made.ShouldMigrate, "the harness database is in the older layout");
  consensus_ = std::move(made.Consensus);
  // A database made by another process holds blocks stamped later than the
  // clock starts: the clock goes on from the newest block on the chain.
  if (!options_.skipAddingGenesis) {
    // Asked only when genesis is added, since without it the chain may have no block to report.
    QEL_ASSIGN_OR_RETURN(DomainHash tip, consensus_->GetVirtualSelectedParent());
    QEL_ASSIGN_OR_RETURN(auto header, consensus_->GetBlockHeader(tip));
    // The clock moves forward only. With the clock at 5,000 and a newest header at 9,000 it is set
    // to 9,000, and the next BuildBlock stamps from there plus one target block time; on a plain
    // Reopen a clock already ahead is left alone.
    if (header->TimeInMilliseconds() > clock_->Now().UnixMilliseconds()) {
      clock_->Set(header->TimeInMilliseconds());
    }
  }
  return {};
}

Result<void> Harness::Close() {
  consensus_.reset();
  // When the close fails, db_ stays set and the destructor tries once more.
  if (db_) QEL_RETURN_IF_ERROR(db_->Close());
  db_.reset();
  return {};
}

// A configured folder wins over the temporary one. With neither, as for a database in memory, the
// call is fatal.
std::string Harness::DatabasePath() const {
  if (!options_.databaseFolder.empty()) return options_.databaseFolder;
  QEL_CHECK(dir_ != nullptr, "the harness database is not in a folder");
  return dir_->Path() + "/db";
}

// After a failure consensus_ is null, because open() sets it only once the factory has succeeded.
// The harness must not be used then, as Consensus() dereferences the pointer unchecked.
Result<void> Harness::Reopen() {
  consensus_.reset();
  if (db_) QEL_RETURN_IF_ERROR(db_->Close());
  db_.reset();
  return open();
}

const consensusParts& Harness::Parts() const {
  // The cast gives null for a consensus that is not the concrete class and also for a null
  // pointer, so calling this after Close() ends in the fatal check.
  auto* impl = dynamic_cast<const consensus*>(consensus_.get());
  QEL_CHECK(impl != nullptr, "the harness consensus is not the facade");
  return impl->Parts();
}

externalapi::DomainCoinbaseData Harness::CoinbaseData(std::vector<std::uint8_t> extraData) const {
  return externalapi::DomainCoinbaseData{walletScript_, std::move(extraData)};
}

Result<DomainBlock> Harness::BuildBlock(
    const std::vector<std::shared_ptr<DomainTransaction>>& transactions,
    std::vector<std::uint8_t> extraData) {
  // The clock steps even when the build then fails. The block is only returned, so the virtual
  // does not move until Insert is called.
  clock_->Advance(options_.params.TargetTimePerBlock);
  return consensus_->BuildBlock(CoinbaseData(std::move(extraData)), transactions);
}

Result<std::vector<DomainBlock>> Harness::BuildWide(
    const std::vector<std::vector<std::shared_ptr<DomainTransaction>>>& transactionsPerBlock) {
  std::vector<DomainBlock> blocks;
  for (std::size_t i = 0; i < transactionsPerBlock.size(); ++i) {
    // The index becomes one byte of extra data, which gives up to 256 blocks of one call distinct
    // coinbase data.
    QEL_ASSIGN_OR_RETURN(auto block,
                         BuildBlock(transactionsPerBlock[i], {static_cast<std::uint8_t>(i)}));
    blocks.push_back(std::move(block));
  }
  return blocks;
}

Result<void> Harness::Insert(const DomainBlock& block) {
  // The consensus gets a new block object, but the copy is shallow: it points at the same
  // transactions as the caller's block. AsReceived makes separate ones.
  return consensus_->ValidateAndInsertBlock(std::make_shared<const DomainBlock>(block), true);
}

Result<DomainBlock> Harness::MineAndInsert(
    const std::vector<std::shared_ptr<DomainTransaction>>& transactions) {
  QEL_ASSIGN_OR_RETURN(auto block, BuildBlock(transactions));
  QEL_RETURN_IF_ERROR(Insert(block));
  return block;
}

// Tries nonces upwards from 0, so the same block and level give the same result each time. The
// level must match exactly; a higher one is passed over too.
std::optional<DomainBlock> Harness::GrindLevel(const DomainBlock& block, int level,
                                               std::uint64_t maxTries) const {
  auto header = block.Header->ToMutable();
  for (std::uint64_t nonce = 0; nonce < maxTries; ++nonce) {
    header->SetNonce(nonce);
    auto candidate = header->ToImmutable();
    if (candidate->BlockLevel(options_.params.MaxBlockLevel) != level) continue;
    // The nonce is part of the header, so the copy has a different block hash from the block
    // passed in, which stays as it was.
    DomainBlock ground = block;
    ground.Header = std::move(candidate);
    return ground;
  }
  return std::nullopt;
}

Result<DomainBlock> Harness::MineAndInsertAtLevel(
    int level, const std::vector<std::shared_ptr<DomainTransaction>>& transactions) {
  QEL_ASSIGN_OR_RETURN(auto block, BuildBlock(transactions));
  auto ground = GrindLevel(block, level);
  if (!ground) return Error::Newf("cannot grind a block to level %d", level);
  QEL_RETURN_IF_ERROR(Insert(*ground));
  // Returns the ground block, since that is the one inserted; the hash of the block first built is
  // unknown to the consensus.
  return std::move(*ground);
}

Result<std::vector<externalapi::OutpointAndUTXOEntryPair>> Harness::Spendable() {
  QEL_ASSIGN_OR_RETURN(std::uint64_t virtualDAAScore, consensus_->GetVirtualDAAScore());
  StagingArea stagingArea;
  QEL_ASSIGN_OR_RETURN(auto iterator,
                       Parts().consensusStateStore->VirtualUTXOSetIterator(DB(), stagingArea));
  std::vector<externalapi::OutpointAndUTXOEntryPair> spendable;
  for (bool ok = iterator->First(); ok; ok = iterator->Next()) {
    QEL_ASSIGN_OR_RETURN(auto pair, iterator->Get());
    const auto& entry = *pair.second;
    if (!(entry.ScriptPublicKey() == walletScript_)) continue;
    // A coinbase output is listed only when the virtual's DAA score is greater than its own plus
    // the maturity. With a maturity of 10, an output of score 100 is still skipped at 110 and
    // first listed at 111.
    if (entry.IsCoinbase() &&
        entry.BlockDAAScore() + options_.params.BlockCoinbaseMaturity >= virtualDAAScore) {
      continue;
    }
    spendable.push_back({pair.first, pair.second});
  }
  QEL_RETURN_IF_ERROR(iterator->Close());
  return spendable;
}

DomainTransaction Harness::Spend(const std::vector<externalapi::OutpointAndUTXOEntryPair>& inputs,
                                 std::size_t outputs, std::uint64_t fee) const {
  DomainTransaction tx;
  tx.SubnetworkID = utils::subnetworks::SubnetworkIDNative;
  std::uint64_t total = 0;
  for (const auto& input : inputs) {
    externalapi::DomainTransactionInput in;
    in.PreviousOutpoint = input.Outpoint;
    in.Sequence = processes::transactionvalidator::MaxTxInSequenceNum;
    in.SigOpCount = 1;
    // The signature hash needs the spent entry's amount and script, so the entry stays attached
    // until all inputs are signed.
    in.UTXOEntry = input.UTXOEntry;
    tx.Inputs.push_back(std::move(in));
    total += input.UTXOEntry->Amount();
  }
  // Leaves more than one unit for each output after the fee, so no share can be rounded down to
  // zero, and total - fee below cannot wrap around.
  QEL_CHECK(outputs > 0 && total > fee + outputs, "cannot split %d less %d into %d outputs", total,
            fee, outputs);
  const std::uint64_t share = (total - fee) / outputs;
  for (std::size_t i = 0; i < outputs; ++i) {
    std::uint64_t value = share;
    // The first output takes what the division leaves over, so that the fee is exact. With a total
    // of 1003, a fee of 1 and 4 outputs, the share is 250 and the first output gets 252.
    if (i == 0) value += (total - fee) - share * outputs;
    tx.Outputs.push_back({value, walletScript_});
  }
  // Shared by all inputs to save hashing the common parts again. This holds because inputs and
  // outputs are complete by now and the loop changes only signature scripts, which the hash does
  // not cover.
  hashing::SighashReusedValues reused;
  for (std::size_t i = 0; i < tx.Inputs.size(); ++i) {
    auto hash = hashing::CalculateSignatureHashSchnorr(tx, static_cast<int>(i), hashing::SigHashAll,
                                                       reused);
    QEL_CHECK(hash.has_value(), "cannot hash input %d: %s", i,
              hash.has_value() ? "" : hash.error().Message());
    auto signature = utils::txscript::testutil::SignSchnorr(walletKey_, *hash);
    // The script engine reads the hash type from the last byte of the pushed signature, so it must
    // be the same type that was hashed above.
    signature.push_back(hashing::SigHashAll);
    tx.Inputs[i].SignatureScript =
        utils::txscript::NewScriptBuilder().AddData(signature).Script().value();
  }
  // As the network would hand it over: the consensus finds the spent
  // entries itself.
  for (auto& in : tx.Inputs) in.UTXOEntry.reset();
  return tx;
}

// Pages until one comes back short. A set of 194 entries read by 97 takes three reads, the last
// one empty. pageSize must be at least 1, because a full page has to have a last outpoint to go on
// from.
Result<UTXOMap> Harness::VirtualUTXOSet(std::int64_t pageSize) {
  UTXOMap set;
  std::optional<externalapi::DomainOutpoint> from;
  for (;;) {
    QEL_ASSIGN_OR_RETURN(auto page,
                         Parts().consensusStateStore->VirtualUTXOs(DB(), from, pageSize));
    for (const auto& pair : page) {
      const auto& e = *pair.UTXOEntry;
      set[pair.Outpoint] = {e.Amount(), e.ScriptPublicKey(), e.BlockDAAScore(), e.IsCoinbase()};
    }
    if (static_cast<std::int64_t>(page.size()) < pageSize) return set;
    from = page.back().Outpoint;
  }
}

namespace {

// Applies one chain block's acceptance data in its stored order, so a transaction may spend an
// output made earlier in the same data. On an error the set is left partly changed, and the
// callers drop it.
Result<void> applyAcceptance(UTXOMap& set, const externalapi::AcceptanceData& data,
                             std::uint64_t daaScore) {
  for (const auto& blockData : data) {
    for (const auto& txData : blockData->TransactionAcceptanceData) {
      // Transactions that were merged but not accepted, such as the losing side of a double spend,
      // must not touch the set.
      if (!txData->IsAccepted) continue;
      const DomainTransaction& tx = *txData->Transaction;
      for (const auto& in : tx.Inputs) {
        if (set.erase(in.PreviousOutpoint) == 0) {
          return Error::Newf("accepted transaction %s spends %s, which is not in the set",
                             hashing::TransactionID(tx).String(), in.PreviousOutpoint.String());
        }
      }
      const auto id = hashing::TransactionID(tx);
      const bool isCoinbase = tx.SubnetworkID == utils::subnetworks::SubnetworkIDCoinbase;
      for (std::size_t k = 0; k < tx.Outputs.size(); ++k) {
        // The outputs carry the DAA score of the accepting chain block passed in, not that of the
        // block containing the transaction.
        set[externalapi::DomainOutpoint{id, static_cast<std::uint32_t>(k)}] = {
            tx.Outputs[k].Value, tx.Outputs[k].ScriptPublicKey, daaScore, isCoinbase};
      }
    }
  }
  return {};
}

}  // namespace

// Walks selected parents down from the virtual and then reverses. For a virtual on B, on A, on
// genesis the result is genesis, A, B. The virtual itself is left out, so the replays append it.
Result<std::vector<DomainHash>> Harness::SelectedChain() {
  StagingArea stagingArea;
  std::vector<DomainHash> chain;
  DomainHash current = model::VirtualBlockHash();
  for (;;) {
    QEL_ASSIGN_OR_RETURN(auto data,
                         Parts().ghostdagDataStores[0]->Get(DB(), stagingArea, current, false));
    if (!data->SelectedParent() || *data->SelectedParent() == model::VirtualGenesisBlockHash()) {
      break;
    }
    current = *data->SelectedParent();
    chain.push_back(current);
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

// Starts from an empty set, so each chain block down to genesis must still have its acceptance
// data. ReplayFromPruningPoint needs that data only above the pruning point.
Result<UTXOMap> Harness::ReplayOracle() {
  QEL_ASSIGN_OR_RETURN(auto chain, SelectedChain());
  chain.push_back(model::VirtualBlockHash());
  StagingArea stagingArea;
  UTXOMap set;
  for (const auto& blockHash : chain) {
    QEL_ASSIGN_OR_RETURN(auto data, Parts().acceptanceDataStore->Get(DB(), stagingArea, blockHash));
    QEL_ASSIGN_OR_RETURN(std::uint64_t daaScore,
                         Parts().daaBlocksStore->DAAScore(DB(), stagingArea, blockHash));
    QEL_RETURN_IF_ERROR(applyAcceptance(set, data, daaScore));
  }
  return set;
}

Result<UTXOMap> Harness::ReplayFromPruningPoint() {
  StagingArea stagingArea;
  QEL_ASSIGN_OR_RETURN(DomainHash pruningPoint, Consensus().PruningPoint());
  UTXOMap set;
  QEL_ASSIGN_OR_RETURN(auto iterator, Parts().pruningStore->PruningPointUTXOIterator(DB()));
  externalapi::UTXOSetIteratorCloser closer(*iterator);
  for (bool ok = iterator->First(); ok; ok = iterator->Next()) {
    QEL_ASSIGN_OR_RETURN(auto item, iterator->Get());
    set[item.first] = {item.second->Amount(), item.second->ScriptPublicKey(),
                       item.second->BlockDAAScore(), item.second->IsCoinbase()};
  }
  // Closed explicitly, so that an error on closing is returned before the replay builds on the
  // set.
  QEL_RETURN_IF_ERROR(closer.Close());
  QEL_ASSIGN_OR_RETURN(auto chain, SelectedChain());
  auto above = std::find(chain.begin(), chain.end(), pruningPoint);
  if (above == chain.end()) {
    return Error::Newf("pruning point %s is not on the selected chain", pruningPoint.String());
  }
  // Starts one past the pruning point, whose stored set already includes its own acceptance data;
  // applying that again would fail on inputs already spent. For a chain G, A, P, B with pruning
  // point P, only B and the virtual are replayed.
  std::vector<DomainHash> replayed(above + 1, chain.end());
  replayed.push_back(model::VirtualBlockHash());
  for (const auto& blockHash : replayed) {
    QEL_ASSIGN_OR_RETURN(auto data, Parts().acceptanceDataStore->Get(DB(), stagingArea, blockHash));
    QEL_ASSIGN_OR_RETURN(std::uint64_t daaScore,
                         Parts().daaBlocksStore->DAAScore(DB(), stagingArea, blockHash));
    QEL_RETURN_IF_ERROR(applyAcceptance(set, data, daaScore));
  }
  return set;
}

Result<void> Harness::CheckStoredState() {
  auto* impl = dynamic_cast<consensus*>(consensus_.get());
  QEL_CHECK(impl != nullptr, "the harness consensus is not the facade");
  return impl->CheckStoredState();
}

Result<std::vector<DomainHash>> Harness::Tips() {
  // A new staging area holds no pending changes, so the answer is the committed state. The queries
  // below do the same.
  StagingArea stagingArea;
  return Parts().consensusStateStore->Tips(stagingArea, DB());
}

Result<std::vector<DomainHash>> Harness::VirtualParents() {
  StagingArea stagingArea;
  return Parts().dagTopologyManagers[0]->Parents(stagingArea, model::VirtualBlockHash());
}

Result<externalapi::BlockStatus> Harness::Status(const DomainHash& blockHash) {
  StagingArea stagingArea;
  return Parts().blockStatusStore->Get(DB(), stagingArea, blockHash);
}

// Repeatedly draws one block at random from those whose parents are already placed. A plain chain
// offers a single choice at each step, so it comes back in its only possible order.
std::vector<DomainBlock> AnotherTopologicalOrder(const std::vector<DomainBlock>& blocks,
                                                 std::uint64_t seed) {
  std::unordered_set<DomainHash> inSet;
  for (const auto& block : blocks) inSet.insert(hashing::BlockHash(block));
  std::unordered_set<DomainHash> placed;
  std::vector<const DomainBlock*> pending;
  for (const auto& block : blocks) pending.push_back(&block);
  std::mt19937_64 random(seed);
  std::vector<DomainBlock> order;
  while (!pending.empty()) {
    std::vector<std::size_t> ready;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      bool parentsPlaced = true;
      for (const auto& parent : pending[i]->Header->DirectParents()) {
        // A parent outside the given blocks does not hold its child back. The receiving consensus
        // must therefore have such parents already.
        if (inSet.count(parent) != 0 && placed.count(parent) == 0) parentsPlaced = false;
      }
      if (parentsPlaced) ready.push_back(i);
    }
    QEL_CHECK(!ready.empty(), "the blocks have a cycle or a missing parent");
    // Uses the generator's raw output, which the C++ standard fixes, so a seed gives the same
    // order on every platform; the results of the standard distributions vary between library
    // implementations.
    const std::size_t pick = ready[random() % ready.size()];
    placed.insert(hashing::BlockHash(*pending[pick]));
    order.push_back(*pending[pick]);
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(pick));
  }
  return order;
}

DomainBlock AsReceived(const DomainBlock& block) {
  DomainBlock received;
  received.Header = block.Header;
  for (const auto& tx : block.Transactions) {
    // The transactions are shared pointers, so they are cloned before being stripped; resetting
    // the fields in place would change the source's blocks as well. The header is shared
    // unchanged.
    auto copy = std::make_shared<DomainTransaction>(tx->Clone());
    for (auto& in : copy->Inputs) in.UTXOEntry.reset();
    copy->Fee = 0;
    copy->Mass = 0;
    received.Transactions.push_back(std::move(copy));
  }
  return received;
}

externalapi::BlockWithTrustedData WithTrustedData(externalapi::Consensus& from,
                                                  const DomainHash& blockHash) {
  externalapi::BlockWithTrustedData out;
  auto block = from.GetBlock(blockHash);
  QEL_CHECK(block.has_value() && block->has_value(), "the source has no block %s",
            blockHash.String());
  out.Block = std::make_shared<DomainBlock>(AsReceived(**block));
  auto window = from.BlockDAAWindowHashes(blockHash);
  QEL_CHECK(window.has_value(), "no DAA window");
  for (std::size_t i = 0; i < window->size(); ++i) {
    // The position in the window goes along with the hash, so the entries must be requested and
    // appended in window order.
    auto entry = from.TrustedDataDataDAAHeader(blockHash, (*window)[i], i);
    QEL_CHECK(entry.has_value(), "no DAA window entry: %s", entry.error().Message());
    out.DAAWindow.push_back(std::make_shared<externalapi::TrustedDataDataDAAHeader>(*entry));
  }
  auto associated = from.TrustedBlockAssociatedGHOSTDAGDataBlockHashes(blockHash);
  QEL_CHECK(associated.has_value(), "no associated hashes");
  for (const auto& hash : *associated) {
    auto data = from.TrustedGHOSTDAGData(hash);
    QEL_CHECK(data.has_value(), "no trusted GHOSTDAG data");
    out.GHOSTDAGData.push_back(std::make_shared<externalapi::BlockGHOSTDAGDataHashPair>(
        externalapi::BlockGHOSTDAGDataHashPair{hash, *data}));
  }
  return out;
}

// Collects the hashes tip by tip. Tips share most of their past, so the set drops repeats, and a
// later tip adds only what earlier ones did not reach. A tip equal to the pruning point adds
// nothing.
std::vector<DomainHash> HashesAbove(externalapi::Consensus& from, const DomainHash& pruningPoint) {
  auto tips = from.Tips();
  QEL_CHECK(tips.has_value(), "no tips");
  std::vector<DomainHash> out;
  std::set<DomainHash> seen;
  for (const auto& tip : *tips) {
    DomainHash low = pruningPoint;
    while (low != tip) {
      auto between = from.GetHashesBetween(low, tip, 100);
      QEL_CHECK(between.has_value(), "GetHashesBetween: %s", between.error().Message());
      for (const auto& hash : between->Hashes) {
        if (seen.insert(hash).second) out.push_back(hash);
      }
      // One call may stop short of the tip, and ActualHighHash tells how far it came. The next
      // call goes on from there until the tip itself is reached.
      low = between->ActualHighHash;
    }
  }
  return out;
}

}  // namespace domain::consensus::testharness
