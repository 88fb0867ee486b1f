// The state stores that map keys to values, in the shared store suite.

#include <gtest/gtest.h>

#include "domain/consensus/database/database.h"
#include "domain/consensus/datastructures/daawindowstore/daawindowstore.h"
#include "domain/consensus/datastructures/storeutil/store_conformance.h"

namespace domain::consensus::datastructures {
namespace {

using model::DomainHash;
using model::StagingArea;
using util::errors::Result;

// Block B's window entry (B, 0) stands for the suite's key B.
struct DAAWindowStoreAdapter {
  using Store = model::BlocksWithTrustedDataDAAWindowStore;
  // The suite is told that staging a key twice in one area keeps the first value, so it must not
  // expect the last one to win.
  static constexpr bool kFirstStagingWins = true;
  using Value = model::BlockGHOSTDAGDataHashPair;
  static constexpr bool kDeletes = false;
  static constexpr bool kCounts = false;
  // The reader is unnamed because this store is built from the bucket alone; the parameter stays
  // so that the suite can call each adapter's make alike.
  static std::unique_ptr<Store> make(std::shared_ptr<model::DBReader>, const model::DBBucket& b) {
    return daawindowstore::New(b, 10, true);
  }
  // Puts i into the hash as well as the GHOSTDAG data, so value(1) and value(2) already differ in
  // the hash that equal compares.
  static Value value(std::uint8_t i) {
    return {storetest::h(i), model::externalapi::NewBlockGHOSTDAGData(i, util::bigint::BigInt(i),
                                                                      std::nullopt, {}, {}, {})};
  }
  static void stage(Store& s, StagingArea& a, const DomainHash& k, const Value& v) {
    s.Stage(a, k, 0, v);
  }
  static Result<Value> get(Store& s, model::DBReader& db, StagingArea& a, const DomainHash& k) {
    return s.DAAWindowBlock(db, a, k, 0);
  }
  // Derived from a full read: a not-found error means false, while other errors are passed on and
  // not mistaken for absence.
  static Result<bool> has(Store& s, model::DBReader& db, StagingArea& a, const DomainHash& k) {
    auto got = s.DAAWindowBlock(db, a, k, 0);
    if (got.has_value()) return true;
    if (database::IsNotFoundError(got.error())) return false;
    return got.error();
  }
  // Compares through the GHOSTDAG pointer, since a value decoded from the database is another
  // object than the one staged.
  static bool equal(const Value& a, const Value& b) {
    return a.Hash == b.Hash && a.GHOSTDAGData->BlueScore() == b.GHOSTDAGData->BlueScore();
  }
};

}  // namespace

namespace storetest {
using StateStoreAdapters = ::testing::Types<DAAWindowStoreAdapter>;
INSTANTIATE_TYPED_TEST_SUITE_P(StateStores, StoreConformanceTest, StateStoreAdapters);
}  // namespace storetest

}  // namespace domain::consensus::datastructures
