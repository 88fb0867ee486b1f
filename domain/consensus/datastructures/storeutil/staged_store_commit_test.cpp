// What a staged store's commit hands the transaction: its additions, then
// its deletions, each in key order when the codec gives the keys' bucket and
// suffixes, with every value's own bytes whether the codec encodes into the
// commit's reused buffer or into a fresh one; and a value it cannot encode
// fails the commit with nothing written and nothing cached.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "domain/consensus/database/database.h"
#include "domain/consensus/database/serialization/common.h"
#include "domain/consensus/datastructures/storeutil/staged_store.h"
#include "infrastructure/db/database/ldb/inmemory.h"
#include "util/staging/staging.h"
#include "util/testutil/result_matchers.h"

namespace domain::consensus::datastructures::storeutil {
namespace {

using namespace std::string_literals;
using Bytes = std::vector<std::uint8_t>;
using util::errors::Error;
using util::testutil::ErrorText;
using util::testutil::IsOk;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// One write as the transaction received it: the whole key and, for a put,
// the value.
struct write {
  bool put;
  Bytes key;
  Bytes value;
  bool operator==(const write&) const = default;
};

Bytes joined(std::span<const std::uint8_t> path, std::span<const std::uint8_t> suffix) {
  Bytes out(path.begin(), path.end());
  out.insert(out.end(), suffix.begin(), suffix.end());
  return out;
}

// Records every write on its way to the real transaction.
class recordingTransaction final : public model::DBTransaction {
 public:
  recordingTransaction(std::unique_ptr<model::DBTransaction> inner, std::vector<write>& writes)
      : inner_(std::move(inner)), writes_(writes) {}
  Result<std::unique_ptr<model::DBCursor>> Cursor(const model::DBBucket& b) override {
    return inner_->Cursor(b);
  }
  Result<Bytes> Get(const model::DBKey& k) override { return inner_->Get(k); }
  Result<bool> Has(const model::DBKey& k) override { return inner_->Has(k); }
  Result<void> Delete(const model::DBKey& k) override {
    writes_.push_back({false, k.Bytes(), {}});
    return inner_->Delete(k);
  }
  Result<void> Put(const model::DBKey& k, std::span<const std::uint8_t> v) override {
    writes_.push_back({true, k.Bytes(), Bytes(v.begin(), v.end())});
    return inner_->Put(k, v);
  }
  Result<void> PutInBucket(const model::DBBucket& b, std::span<const std::uint8_t> suffix,
                           std::span<const std::uint8_t> v) override {
    writes_.push_back({true, joined(b.Path(), suffix), Bytes(v.begin(), v.end())});
    return inner_->PutInBucket(b, suffix, v);
  }
  Result<void> DeleteInBucket(const model::DBBucket& b,
                              std::span<const std::uint8_t> suffix) override {
    writes_.push_back({false, joined(b.Path(), suffix), {}});
    return inner_->DeleteInBucket(b, suffix);
  }
  Result<void> Commit() override { return inner_->Commit(); }
  Result<void> Rollback() override { return inner_->Rollback(); }
  Result<void> RollbackUnlessClosed() override { return inner_->RollbackUnlessClosed(); }
  void OnCommitted(std::function<void()> apply) override { inner_->OnCommitted(std::move(apply)); }

 private:
  std::unique_ptr<model::DBTransaction> inner_;
  std::vector<write>& writes_;
};

class recordingManager final : public model::DBManager {
 public:
  explicit recordingManager(model::DBManager& inner) : inner_(inner) {}
  Result<std::unique_ptr<model::DBTransaction>> Begin() override {
    QEL_ASSIGN_OR_RETURN(auto tx, inner_.Begin());
    return std::unique_ptr<model::DBTransaction>(
        std::make_unique<recordingTransaction>(std::move(tx), writes));
  }
  Result<std::unique_ptr<model::DBCursor>> Cursor(const model::DBBucket& b) override {
    return inner_.Cursor(b);
  }
  Result<Bytes> Get(const model::DBKey& k) override { return inner_.Get(k); }
  Result<bool> Has(const model::DBKey& k) override { return inner_.Has(k); }
  Result<void> Delete(const model::DBKey& k) override { return inner_.Delete(k); }
  Result<void> Put(const model::DBKey& k, std::span<const std::uint8_t> v) override {
    return inner_.Put(k, v);
  }

  std::vector<write> writes;

 private:
  model::DBManager& inner_;
};

// Keys of every length from empty up, that share their first 8 bytes in
// every way, or differ only past them, or only in being longer; values of
// lengths that grow and shrink from one key to the next.
const std::vector<std::pair<std::string, std::string>> kAdded = {
    {"abcdefgh"s, std::string(40, 'a')},
    {"abcdefgh\x01"s, "b"s},
    {"abcdefgh\x00"s, std::string(17, 'c')},
    {"abcdefghi"s, ""s},
    {"abcdefgg\xff\xff"s, std::string(3, 'e')},
    {"abc"s, std::string(64, 'f')},
    {"ab"s, "g"s},
    {""s, std::string(9, 'h')},
    {"\xff"s, std::string(2, 'i')},
    {"\x00"s, std::string(30, 'j')},
    {std::string(9, '\0'), "k"s},
    {"abcdefgh\x01\x00"s, std::string(5, 'l')},
};
const std::vector<std::string> kDeleted = {"zz"s, "abcdefgh\x02"s, "a"s, "abcdefgh\x01\x01"s,
                                           std::string(8, '\0')};

enum class encoding { kFresh, kBuffered };

class StagedStoreCommitTest : public ::testing::TestWithParam<encoding> {
 protected:
  StoreCodec<std::string, std::string> codec() {
    StoreCodec<std::string, std::string> c{
        [this](const std::string& key) { return bucket_->Key(bytesOf(key)); },
        [](const std::string& value) -> Result<Bytes> {
          if (value == kUnencodable) return Error::New("cannot encode the value");
          return bytesOf(value);
        },
        [](std::span<const std::uint8_t> bytes) -> Result<std::string> {
          return std::string(bytes.begin(), bytes.end());
        },
        bucket_,
        [](const std::string& key) -> std::span<const std::uint8_t> {
          return {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()};
        }};
    if (GetParam() == encoding::kBuffered) {
      c.serializeInto = [](const std::string& value, Bytes& out) -> Result<void> {
        if (value == kUnencodable) return Error::New("cannot encode the value");
        out.assign(value.begin(), value.end());
        return util::errors::Ok();
      };
    }
    return c;
  }

  Bytes keyOf(const std::string& key) const { return joined(bucket_->Path(), bytesOf(key)); }

  static constexpr const char* kUnencodable = "unencodable";
  std::shared_ptr<infrastructure::db::database::Database> db_ =
      infrastructure::db::database::ldb::NewInMemoryLevelDB(
          infrastructure::db::database::ldb::NewInMemoryStorage(), "store", 1)
          .value();
  std::unique_ptr<model::DBManager> inner_ = database::New(db_);
  recordingManager manager_{*inner_};
  std::shared_ptr<const model::DBBucket> bucket_ =
      database::MakeBucket(Bytes{0x07})->Bucket(NameBytes("store"));
  StagedStore<std::string, std::string> store_{codec(), 100, false};
};

TEST_P(StagedStoreCommitTest, WritesAdditionsThenDeletionsEachInKeyOrder) {
  model::StagingArea area;
  for (const auto& [key, value] : kAdded) store_.Stage(area, key, value);
  for (const auto& key : kDeleted) store_.Delete(area, key);
  ASSERT_THAT(util::staging::CommitAllChanges(manager_, area), IsOk());

  std::vector<write> expected;
  for (const auto& [key, value] : kAdded) expected.push_back({true, keyOf(key), bytesOf(value)});
  for (const auto& key : kDeleted) expected.push_back({false, keyOf(key), {}});
  const auto byKey = [](const write& a, const write& b) { return a.key < b.key; };
  std::sort(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(kAdded.size()), byKey);
  std::sort(expected.begin() + static_cast<std::ptrdiff_t>(kAdded.size()), expected.end(), byKey);
  EXPECT_EQ(manager_.writes, expected);

  // The stored bytes are each value's own, read past the cache.
  StagedStore<std::string, std::string> reopened(codec(), 100, false);
  model::StagingArea reading;
  for (const auto& [key, value] : kAdded) {
    EXPECT_EQ(reopened.Get(manager_, reading, key).value(), value) << key;
  }
}

// The store remembers its shard of the last area it served: areas used in
// turns each see only their own staged values, and an area made where a
// destroyed one lived (the same address, as often as not) sees nothing of
// what the destroyed one staged.
TEST_P(StagedStoreCommitTest, EachAreaSeesOnlyItsOwnStagedValues) {
  auto a = std::make_unique<model::StagingArea>();
  model::StagingArea b;
  EXPECT_NE(a->ID(), b.ID());
  store_.Stage(*a, "k", "in a");
  EXPECT_EQ(store_.Get(manager_, *a, "k").value(), "in a");
  EXPECT_FALSE(store_.Get(manager_, b, "k").has_value());
  store_.Stage(b, "k", "in b");
  EXPECT_EQ(store_.Get(manager_, *a, "k").value(), "in a");
  EXPECT_EQ(store_.Get(manager_, b, "k").value(), "in b");
  for (int i = 0; i < 8; ++i) {
    const std::uint64_t before = a->ID();
    a.reset();
    a = std::make_unique<model::StagingArea>();
    EXPECT_NE(a->ID(), before);
    EXPECT_NE(a->ID(), 0u);
    EXPECT_FALSE(store_.Get(manager_, *a, "k").has_value()) << i;
    EXPECT_FALSE(store_.IsStaged(*a));
    store_.Stage(*a, "k", "again");
    EXPECT_EQ(store_.Get(manager_, *a, "k").value(), "again");
  }
  EXPECT_EQ(store_.Get(manager_, b, "k").value(), "in b");
}

TEST_P(StagedStoreCommitTest, AnUnencodableValueFailsTheCommitWithNothingWrittenOrCached) {
  model::StagingArea area;
  for (const auto& [key, value] : kAdded) store_.Stage(area, key, value);
  store_.Stage(area, "abcdefgh\x01\x00\x00"s, kUnencodable);
  EXPECT_THAT(util::staging::CommitAllChanges(manager_, area),
              ErrorText("cannot encode the value"));
  EXPECT_EQ(store_.Cache().Len(), 0u);
  for (const auto& [key, value] : kAdded) {
    EXPECT_EQ(inner_->Has(*bucket_->Key(bytesOf(key))).value(), false) << key;
  }
}

INSTANTIATE_TEST_SUITE_P(Encodings, StagedStoreCommitTest,
                         ::testing::Values(encoding::kFresh, encoding::kBuffered));

// A message store encodes into the commit's buffer the very bytes it encodes
// into a fresh one, whatever the buffer held, and fails as it does.
TEST(MessageCodecTest, BufferedEncodingIsTheEncoding) {
  namespace serialization = database::serialization;
  using model::externalapi::DomainHash;
  const auto bucket = database::MakeBucket(Bytes{0x07})->Bucket(NameBytes("hashes"));
  model::externalapi::HashArray bytes{};
  bytes.fill(0x3c);
  const DomainHash failing{model::externalapi::HashArray{}};
  auto codec = MessageCodec<serialization::pb::DbHash, DomainHash>(
      bucket, "hash",
      [&](const DomainHash& hash) -> Result<serialization::pb::DbHash> {
        if (hash == failing) return Error::New("cannot encode the hash");
        return serialization::DomainHashToDbHash(hash);
      },
      serialization::DbHashToDomainHash);
  ASSERT_TRUE(codec.serializeInto);
  for (const Bytes& before : {Bytes{}, Bytes(3, 0xee), Bytes(200, 0xee)}) {
    Bytes buffer = before;
    ASSERT_THAT(codec.serializeInto(DomainHash(bytes), buffer), IsOk());
    EXPECT_EQ(buffer, codec.serialize(DomainHash(bytes)).value()) << before.size();
  }
  Bytes buffer;
  EXPECT_THAT(codec.serializeInto(failing, buffer), ErrorText("cannot encode the hash"));
  EXPECT_THAT(codec.serialize(failing), ErrorText("cannot encode the hash"));
}

}  // namespace
}  // namespace domain::consensus::datastructures::storeutil
