// The per-block stores in the shared store suite. Stores that keep two facts
// per block (DAA score and added blocks, UTXO diff and child) join once per
// fact, the GHOSTDAG data store once per name space.

#include <gtest/gtest.h>

#include "domain/consensus/datastructures/acceptancedatastore/acceptancedatastore.h"
#include "domain/consensus/datastructures/blockrelationstore/blockrelationstore.h"
#include "domain/consensus/datastructures/daablocksstore/daablocksstore.h"
#include "domain/consensus/datastructures/finalitystore/finalitystore.h"
#include "domain/consensus/datastructures/ghostdagdatastore/ghostdagdatastore.h"
#include "domain/consensus/datastructures/mergedepthrootstore/mergedepthrootstore.h"
#include "domain/consensus/datastructures/multisetstore/multisetstore.h"
#include "domain/consensus/datastructures/reachabilitydatastore/reachabilitydatastore.h"
#include "domain/consensus/datastructures/storetestutil/storetestutil.h"
#include "domain/consensus/datastructures/storeutil/store_conformance.h"
#include "domain/consensus/datastructures/utxodiffstore/utxodiffstore.h"

namespace domain::consensus::datastructures {
namespace {

using model::DBReader;
using model::DomainHash;
using model::StagingArea;
using storetest::h;
using util::errors::Result;
namespace testutil = storetestutil;

constexpr std::int64_t kCacheSize = 10;

// The suite reaches a store only through such an adapter: Store and Value name the types, make
// opens a store on a bucket, value(i) builds a test value from a number, and stage, get and equal
// map to the calls of that store. The two flags are compile-time constants, so the suite can
// choose its checks by them. Some adapters leave out `has`, so the suite must not count on it.
struct BlockRelationAdapter {
  using Store = model::BlockRelationStore;
  using Value = model::BlockRelations;
  static constexpr bool kDeletes = false;
  static constexpr bool kCounts = false;
  // The reader is ignored here and in the other adapters: these stores are handed one on each read
  // instead of keeping it.
  static std::unique_ptr<Store> make(std::shared_ptr<DBReader>, const model::DBBucket& b) {
    return blockrelationstore::New(b, kCacheSize, true);
  }
  static Value value(std::uint8_t i) { return testutil::Relations(i); }
  static void stage(Store& s, StagingArea& a, const DomainHash& k, const Value& v) {
    s.StageBlockRelation(a, k, v);
  }
  static Result<Value> get(Store& s, DBReader& db, StagingArea& a, const DomainHash& k) {
    return s.BlockRelation(db, a, k);
  }
  static Result<bool> has(Store& s, DBReader& db, StagingArea& a, const DomainHash& k) {
    return s.Has(db, a, k);
  }
  static bool equal(const Value& a, const Value& b) { return a.Equal(b); }
};

// The flag goes into both Stage and Get, so each instantiation works in one of two separate name
// spaces, own data or trusted data. Mixing the two would look up a key that was not written.
template <bool kTrusted>
struct GHOSTDAGDataAdapter {
  using Store = model::GHOSTDAGDataStore;
  using Value = model::BlockGHOSTDAGDataPtr;
  static constexpr bool kDeletes = false;
  static constexpr bool kCounts = false;
  static std::unique_ptr<Store> make(std::shared_ptr<DBReader>, const model::DBBucket& b) {
    return ghostdagdatastore::New(b, kCacheSize, true);
  }
  static Value value(std::uint8_t i) { return testutil::GHOSTDAGData(i); }
  static void stage(Store& s, StagingArea& a, const DomainHash& k, const Value& v) {
    s.Stage(a, k, v, kTrusted);
  }
  static Result<Value> get(Store& s, DBReader& db, StagingArea& a, const DomainHash& k) {
    return s.Get(db, a, k, kTrusted);
  }
  // Compares the data behind the pointers, because a value decoded from the database is another
  // object than the one staged. Neither pointer may be null.
  static bool equal(const Value& a, const Value& b) { return testutil::GHOSTDAGDataEqual(*a, *b); }
};

struct ReachabilityDataAdapter {
  using Store = model::ReachabilityDataStore;
  using Value = model::ReachabilityDataPtr;
  static constexpr bool kDeletes = false;
  static constexpr bool kCounts = false;
  static std::unique_ptr<Store> make(std::shared_ptr<DBReader>, const model::DBBucket& b) {
    return reachabilitydatastore::New(b, kCacheSize, true);
  }
  static Value value(std::uint8_t i) { return testutil::Reachability(i); }
  static void stage(Store& s, StagingArea& a, const DomainHash& k, const Value& v) {
    s.StageReachabilityData(a, k, v);
  }
  static Result<Value> get(Store& s, DBReader& db, StagingArea& a, const DomainHash& k) {
    return s.ReachabilityData(db, a, k);
  }
  static Result<bool> has(Store& s, DBReader& db, StagingArea& a, const DomainHash& k) {
    return s.HasReachabilityData(db, a, k);
  }
  // Equal takes a plain pointer, so ownership stays with b; contents are compared, not addresses.
  static bool equal(const Value& a, const Value& b) { return a->Equal(b.get()); }
};

// Stages only the score of a block and not its added blocks, so this run also needs one fact to be
// storable without the other.
struct DAAScoreAdapter {
  using Store = model::DAABlocksStore;
  using Value = std::uint64_t;
  static constexpr bool kDeletes = true;
  static constexpr bool kCounts = false;
  static std::unique_ptr<Store> make(std::shared_ptr<DBReader>, const model::DBBucket& b) {
    // The store asks for two cache sizes; both get the same limit.
    return daablocksstore::New(b, kCacheSize, kCacheSize, true);
  }
  // Values above 2^56 show the byte order.
  static Value value(std::uint8_t i) { return (std::uint64_t{i} << 56) | i; }
  static void stage(Store& s, StagingArea& a, const DomainHash& k, const Value& v) {
    s.StageDAAScore(a, k, v);
  }
  static Result<Value> get(Store& s, DBReader& db, StagingArea& a, const DomainHash& k) {
    return s.DAAScore(db, a, k);
  }
  static bool equal(const Value& a, const Value& b) { return a == b; }
};

struct DAAAddedBlocksAdapter {
  using Store = model::DAABlocksStore;
  using Value = std::vector<DomainHash>;
  static constexpr bool kDeletes = true;
  static constexpr bool kCounts = false;
  static std::unique_ptr<Store> make(std::shared_ptr<DBReader>, const model::DBBucket& b) {
    return daablocksstore::New(b, kCacheSize, kCacheSize, true);
  }
  // i % 3 hashes: value(3) is the empty list, which must read back as such.
  static Value value(std::uint8_t i) {
    Value out;
    // value(4) has 4 % 3 = 1 hash, h(4), and value(5) has two, h(5) and h(6). The sum is computed
    // as int, hence the cast; it does not pass 255, as value(254) ends with h(255) and value(255)
    // is empty.
    for (std::uint8_t n = 0; n < i % 3; ++n) out.push_back(h(static_cast<std::uint8_t>(i + n)));
    return out;
  }
  static void stage(Store& s, StagingArea& a, const DomainHash& k, const Value& v) {
    s.StageBlockDAAAddedBlocks(a, k, v);
  }
  static Result<Value> get(Store& s, DBReader& db, StagingArea& a, const DomainHash& k) {
    return s.DAAAddedBlocks(db, a, k);
  }
  // List comparison includes the order, so hashes that came back rearranged would fail.
  static bool equal(const Value& a, const Value& b) { return a == b; }
};

struct AcceptanceDataAdapter {
  using Store = model::AcceptanceDataStore;
  using Value = model::AcceptanceData;
  static constexpr bool kDeletes = true;
  static constexpr bool kCounts = false;
  static std::unique_ptr<Store> make(std::shared_ptr<DBReader>, const model::DBBucket& b) {
    return acceptancedatastore::New(b, kCacheSize, true);
  }
  static Value value(std::uint8_t i) { return testutil::Acceptance(i); }
  static void stage(Store& s, StagingArea& a, const DomainHash& k, const Value& v) {
    s.Stage(a, k, v);
  }
  static Result<Value> get(Store& s, DBReader& db, StagingArea& a, const DomainHash& k) {
    return s.Get(db, a, k);
  }
  static bool equal(const Value& a, const Value& b) {
    return model::externalapi::AcceptanceDataEqual(a, b);
  }
};

// Value is a shared pointer, which can be copied freely, while the store itself returns a unique
// pointer to a fresh clone.
struct MultisetAdapter {
  using Store = model::MultisetStore;
  using Value = std::shared_ptr<model::Multiset>;
  static constexpr bool kDeletes = true;
  static constexpr bool kCounts = false;
  static std::unique_ptr<Store> make(std::shared_ptr<DBReader>, const model::DBBucket& b) {
    return multisetstore::New(b, kCacheSize, true);
  }
  static Value value(std::uint8_t i) { return testutil::MultisetOf(i); }
  static void stage(Store& s, StagingArea& a, const DomainHash& k, const Value& v) {
    // Passes the multiset itself, not the pointer: the store clones it, so later changes to v do
    // not reach the staged copy.
    s.Stage(a, k, *v);
  }
  static Result<Value> get(Store& s, DBReader& db, StagingArea& a, const DomainHash& k) {
    // A failed read returns its error here; otherwise the unique pointer becomes the shared
    // pointer of Value, with no second copy.
    QEL_ASSIGN_OR_RETURN(auto m, s.Get(db, a, k));
    return Value(std::move(m));
  }
  // Each read yields a new clone, so the hashes are compared rather than the pointers.
  static bool equal(const Value& a, const Value& b) { return a->Hash() == b->Hash(); }
};

struct UTXODiffAdapter {
  using Store = model::UTXODiffStore;
  using Value = model::UTXODiffPtr;
  static constexpr bool kDeletes = true;
  static constexpr bool kCounts = false;
  static std::unique_ptr<Store> make(std::shared_ptr<DBReader>, const model::DBBucket& b) {
    return utxodiffstore::New(b, kCacheSize, true);
  }
  static Value value(std::uint8_t i) { return testutil::Diff(i); }
  static void stage(Store& s, StagingArea& a, const DomainHash& k, const Value& v) {
    // No child is given, so only the diff of the block is under test; UTXODiffChildAdapter covers
    // the child.
    s.Stage(a, k, v, std::nullopt);
  }
  static Result<Value> get(Store& s, DBReader& db, StagingArea& a, const DomainHash& k) {
    return s.UTXODiff(db, a, k);
  }
  // Compares the text forms, so two diffs count as equal when they print alike.
  static bool equal(const Value& a, const Value& b) { return a->String() == b->String(); }
};

struct UTXODiffChildAdapter {
  using Store = model::UTXODiffStore;
  using Value = DomainHash;
  static constexpr bool kDeletes = true;
  static constexpr bool kCounts = false;
  static std::unique_ptr<Store> make(std::shared_ptr<DBReader>, const model::DBBucket& b) {
    return utxodiffstore::New(b, kCacheSize, true);
  }
  // Setting the top bit keeps the value apart from h(i): value(5) is h(0x85). Values are distinct
  // for i below 0x80; from there on the bit is already set, and value(0x85) equals value(5).
  static Value value(std::uint8_t i) { return h(static_cast<std::uint8_t>(0x80 | i)); }
  static void stage(Store& s, StagingArea& a, const DomainHash& k, const Value& v) {
    // The store takes a diff with each Stage, so a fixed one fills the place; only the child
    // varies with the value.
    s.Stage(a, k, testutil::Diff(0), v);
  }
  static Result<Value> get(Store& s, DBReader& db, StagingArea& a, const DomainHash& k) {
    return s.UTXODiffChild(db, a, k);
  }
  static Result<bool> has(Store& s, DBReader& db, StagingArea& a, const DomainHash& k) {
    // The presence check is for the child, not for the diff staged with it.
    return s.HasUTXODiffChild(db, a, k);
  }
  static bool equal(const Value& a, const Value& b) { return a == b; }
};

struct FinalityAdapter {
  using Store = model::FinalityStore;
  using Value = DomainHash;
  static constexpr bool kDeletes = false;
  static constexpr bool kCounts = false;
  static std::unique_ptr<Store> make(std::shared_ptr<DBReader>, const model::DBBucket& b) {
    return finalitystore::New(b, kCacheSize, true);
  }
  // Same scheme with bit 0x40: value(3) is h(0x43), and values stay distinct for i below 0x40.
  static Value value(std::uint8_t i) { return h(static_cast<std::uint8_t>(0x40 | i)); }
  static void stage(Store& s, StagingArea& a, const DomainHash& k, const Value& v) {
    s.StageFinalityPoint(a, k, v);
  }
  static Result<Value> get(Store& s, DBReader& db, StagingArea& a, const DomainHash& k) {
    return s.FinalityPoint(db, a, k);
  }
  static bool equal(const Value& a, const Value& b) { return a == b; }
};

struct MergeDepthRootAdapter {
  using Store = model::MergeDepthRootStore;
  using Value = DomainHash;
  // The store has no delete call, so checks that delete do not apply to it.
  static constexpr bool kDeletes = false;
  static constexpr bool kCounts = false;
  static std::unique_ptr<Store> make(std::shared_ptr<DBReader>, const model::DBBucket& b) {
    return mergedepthrootstore::New(b, kCacheSize, true);
  }
  // Here the bit is 0x20: value(3) is h(0x23). Keep i below 0x20 for distinct values, since
  // value(0x23) equals value(3).
  static Value value(std::uint8_t i) { return h(static_cast<std::uint8_t>(0x20 | i)); }
  static void stage(Store& s, StagingArea& a, const DomainHash& k, const Value& v) {
    s.StageMergeDepthRoot(a, k, v);
  }
  static Result<Value> get(Store& s, DBReader& db, StagingArea& a, const DomainHash& k) {
    return s.MergeDepthRoot(db, a, k);
  }
  static bool equal(const Value& a, const Value& b) { return a == b; }
};

}  // namespace

namespace storetest {
using PerBlockStoreAdapters =
    ::testing::Types<BlockRelationAdapter, GHOSTDAGDataAdapter<false>, GHOSTDAGDataAdapter<true>,
                     ReachabilityDataAdapter, DAAScoreAdapter, DAAAddedBlocksAdapter,
                     AcceptanceDataAdapter, MultisetAdapter, UTXODiffAdapter, UTXODiffChildAdapter,
                     FinalityAdapter, MergeDepthRootAdapter>;
// Runs the suite once for each adapter in the list; an adapter left out of it still compiles but
// is not tested. The macro stands in namespace storetest because googletest wants it in the
// namespace of the suite itself.
INSTANTIATE_TYPED_TEST_SUITE_P(PerBlockStores, StoreConformanceTest, PerBlockStoreAdapters);
}  // namespace storetest

}  // namespace domain::consensus::datastructures
