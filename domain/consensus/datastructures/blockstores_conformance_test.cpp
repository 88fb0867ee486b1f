// The block, header and status stores in the shared store suite.

#include <gtest/gtest.h>

#include "domain/consensus/datastructures/blockheaderstore/blockheaderstore.h"
#include "domain/consensus/datastructures/blockstatusstore/blockstatusstore.h"
#include "domain/consensus/datastructures/blockstore/blockstore.h"
#include "domain/consensus/datastructures/storeutil/store_conformance.h"
#include "domain/consensus/utils/blockheader/blockheader.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"

namespace domain::consensus::datastructures {
namespace {

using model::DomainHash;
using model::StagingArea;
using storetest::h;

// Only the nonce varies, so header(1) and header(2) differ in a single field; a store that lost or
// mixed up the nonce would fail the comparison. The other fields hold different small numbers,
// which makes swapped ones show.
model::BlockHeaderPtr header(std::uint64_t nonce) {
  return utils::blockheader::NewImmutableBlockHeader(
      1, {model::externalapi::BlockLevelParents({h(1)})}, h(2), h(3), h(4), 5, 6, nonce, 7, 8,
      util::bigint::BigInt(9), h(10));
}

// Gives the typed suite one set of names for stores whose methods differ in name and arguments.
// The two flags state whether this store can delete and count.
struct BlockStoreAdapter {
  using Store = model::BlockStore;
  using Value = std::shared_ptr<model::DomainBlock>;
  static constexpr bool kDeletes = true;
  static constexpr bool kCounts = true;
  static std::unique_ptr<Store> make(std::shared_ptr<model::DBReader> db,
                                     const model::DBBucket& b) {
    // Creating the store reads the stored count and can fail; value() turns such a failure into an
    // exception that stops the test.
    return std::move(blockstore::New(std::move(db), b, 10, true)).value();
  }
  // Both the header's nonce and the payload come from i, so blocks for different i differ in two
  // places, and header and transactions are each covered.
  static Value value(std::uint8_t i) {
    auto block = std::make_shared<model::DomainBlock>();
    block->Header = header(i);
    auto tx = std::make_shared<model::externalapi::DomainTransaction>();
    tx->Payload = {i};
    block->Transactions = {tx};
    return block;
  }
  static void stage(Store& s, StagingArea& a, const DomainHash& k, const Value& v) {
    s.Stage(a, k, *v);
  }
  static util::errors::Result<Value> get(Store& s, model::DBReader& db, StagingArea& a,
                                         const DomainHash& k) {
    return s.Block(db, a, k);
  }
  static util::errors::Result<bool> has(Store& s, model::DBReader& db, StagingArea& a,
                                        const DomainHash& k) {
    return s.HasBlock(db, a, k);
  }
  // Compares contents, because every read returns a fresh clone and the pointers would never
  // match.
  static bool equal(const Value& a, const Value& b) { return a->Equal(*b); }
};

// Here the value is already the pointer type that the store takes and returns, so stage and get
// pass it straight through, while blocks are staged by reference.
struct HeaderStoreAdapter {
  using Store = model::BlockHeaderStore;
  using Value = model::BlockHeaderPtr;
  static constexpr bool kDeletes = true;
  static constexpr bool kCounts = true;
  static std::unique_ptr<Store> make(std::shared_ptr<model::DBReader> db,
                                     const model::DBBucket& b) {
    return std::move(blockheaderstore::New(std::move(db), b, 10, true)).value();
  }
  static Value value(std::uint8_t i) { return header(i); }
  static void stage(Store& s, StagingArea& a, const DomainHash& k, const Value& v) {
    s.Stage(a, k, v);
  }
  static util::errors::Result<Value> get(Store& s, model::DBReader& db, StagingArea& a,
                                         const DomainHash& k) {
    return s.BlockHeader(db, a, k);
  }
  static util::errors::Result<bool> has(Store& s, model::DBReader& db, StagingArea& a,
                                        const DomainHash& k) {
    return s.HasBlockHeader(db, a, k);
  }
  // Compares the headers' contents, so one decoded from the database can equal the one that was
  // staged.
  static bool equal(const Value& a, const Value& b) { return a->Equal(b.get()); }
};

// Statuses can be neither deleted nor counted through their interface, hence both flags are false
// and the adapter supplies just staging, reading and lookup.
struct StatusStoreAdapter {
  using Store = model::BlockStatusStore;
  using Value = model::BlockStatus;
  static constexpr bool kDeletes = false;
  static constexpr bool kCounts = false;
  // The reader is left unnamed because this store needs none at creation; each read is given its
  // own.
  static std::unique_ptr<Store> make(std::shared_ptr<model::DBReader>, const model::DBBucket& b) {
    return blockstatusstore::New(b, 10, true);
  }
  // Keeps the cast within 0 to 4. Values repeat after five steps: 1 and 6 both give status 1, so
  // tests that need different statuses must use numbers with different remainders.
  static Value value(std::uint8_t i) { return static_cast<Value>(i % 5); }
  static void stage(Store& s, StagingArea& a, const DomainHash& k, const Value& v) {
    s.Stage(a, k, v);
  }
  static util::errors::Result<Value> get(Store& s, model::DBReader& db, StagingArea& a,
                                         const DomainHash& k) {
    return s.Get(db, a, k);
  }
  static util::errors::Result<bool> has(Store& s, model::DBReader& db, StagingArea& a,
                                        const DomainHash& k) {
    return s.Exists(db, a, k);
  }
  static bool equal(const Value& a, const Value& b) { return a == b; }
};

}  // namespace

namespace storetest {
using BlockStoreAdapters =
    ::testing::Types<BlockStoreAdapter, HeaderStoreAdapter, StatusStoreAdapter>;
// Runs every test of the suite once per adapter. The storetest namespace is reopened for this
// because the suite's names live there, while the adapters are still found in the enclosing
// namespace.
INSTANTIATE_TYPED_TEST_SUITE_P(BlockStores, StoreConformanceTest, BlockStoreAdapters);
}  // namespace storetest

}  // namespace domain::consensus::datastructures
