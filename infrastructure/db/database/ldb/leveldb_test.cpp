#include "infrastructure/db/database/ldb/leveldb.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "infrastructure/db/database/testfixtures/testfixtures.h"

namespace infrastructure::db::database::ldb {
namespace {

using testfixtures::TempLevelDB;
using util::errors::FatalError;

Bytes b(std::string_view text) { return Bytes(text.begin(), text.end()); }

const BucketPtr& prefix1() {
  static const BucketPtr bucket = MakeBucket(Bytes{0x01});
  return bucket;
}

std::vector<Bytes> walk(database::Cursor& cursor) {
  std::vector<Bytes> suffixes;
  while (cursor.Next()) {
    auto key = cursor.Key();
    EXPECT_TRUE(key.has_value());
    suffixes.push_back(key->Suffix());
  }
  return suffixes;
}

class LevelDBTest : public ::testing::Test {
 protected:
  void put(const BucketPtr& bucket, std::string_view suffix, std::string_view value) {
    ASSERT_TRUE(t_.db->Put(bucket->Key(AsBytes(suffix)), AsBytes(value)).has_value());
  }
  std::unique_ptr<database::Cursor> cursor(const BucketPtr& bucket) {
    auto c = t_.db->Cursor(*bucket);
    EXPECT_TRUE(c.has_value());
    return std::move(c).value();
  }

  TempLevelDB t_;
};

TEST_F(LevelDBTest, SingleKeyOperations) {
  Database& db = *t_.db;
  const Key key = prefix1()->Key(Bytes{0xab, 0xcd});

  auto missing = db.Get(key);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotFoundError(missing.error()));
  EXPECT_EQ(missing.error().Message(), "key 012fabcd not found: not found");
  EXPECT_FALSE(*db.Has(key));

  // An empty value is a stored value, unlike a missing key.
  ASSERT_TRUE(db.Put(key, {}).has_value());
  EXPECT_TRUE(*db.Has(key));
  EXPECT_EQ(*db.Get(key), Bytes{});

  ASSERT_TRUE(db.Put(key, AsBytes("v")).has_value());
  EXPECT_EQ(*db.Get(key), b("v"));
  ASSERT_TRUE(db.Delete(key).has_value());
  EXPECT_FALSE(*db.Has(key));
  EXPECT_TRUE(db.Delete(prefix1()->Key(AsBytes("never stored"))).has_value());
  EXPECT_TRUE(db.Compact().has_value());
}

TEST_F(LevelDBTest, CursorStaysInsideItsBucket) {
  const BucketPtr blocks = prefix1()->SubBucket(AsBytes("blocks"));
  put(blocks, "a", "1");
  put(blocks, "b", "2");
  put(prefix1(), "blocks-count", "x");  // "-" sorts before "/"
  put(prefix1(), "other", "y");
  put(MakeBucket(Bytes{0x00}), "z", "w");
  put(MakeBucket(Bytes{0x01, 0x30}), "z", "w");  // path 01 30 2f: just past 01 2f

  auto c = cursor(blocks);
  EXPECT_EQ(walk(*c), (std::vector<Bytes>{b("a"), b("b")}));
  ASSERT_TRUE(c->First());
  EXPECT_EQ(c->Key()->Bucket(), blocks);
  EXPECT_EQ(*c->Value(), b("1"));
  ASSERT_TRUE(c->Close().has_value());

  auto p = cursor(prefix1());
  EXPECT_EQ(walk(*p),
            (std::vector<Bytes>{b("blocks-count"), b("blocks/a"), b("blocks/b"), b("other")}));
  EXPECT_EQ(walk(*cursor(MakeBucket({}))).size(), 6u);
}

TEST_F(LevelDBTest, EmptyBucketCursor) {
  put(MakeBucket(Bytes{0x00}), "z", "w");
  auto c = cursor(prefix1());
  EXPECT_FALSE(c->Next());
  EXPECT_FALSE(c->First());
  auto key = c->Key();
  ASSERT_FALSE(key.has_value());
  EXPECT_TRUE(IsNotFoundError(key.error()));
  EXPECT_EQ(key.error().Message(), "cannot get the key of an exhausted cursor: not found");
  auto value = c->Value();
  ASSERT_FALSE(value.has_value());
  EXPECT_TRUE(IsNotFoundError(value.error()));
  EXPECT_EQ(value.error().Message(), "cannot get the value of an exhausted cursor: not found");
}

TEST_F(LevelDBTest, SeekMustHitTheKey) {
  put(prefix1(), "a", "1");
  put(prefix1(), "c", "3");
  put(prefix1(), "d", "4");
  auto c = cursor(prefix1());

  ASSERT_TRUE(c->Seek(prefix1()->Key(AsBytes("c"))).has_value());
  ASSERT_TRUE(c->Next());
  EXPECT_EQ(c->Key()->Suffix(), b("d"));

  auto missing = c->Seek(prefix1()->Key(AsBytes("b")));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotFoundError(missing.error()));
  EXPECT_EQ(missing.error().Message(), "key 012f62 not found: not found");
  // Left on the greater key the positioning found.
  EXPECT_EQ(c->Key()->Suffix(), b("c"));

  EXPECT_FALSE(c->Seek(prefix1()->Key(AsBytes("e"))).has_value());
  EXPECT_FALSE(c->Next());
}

TEST_F(LevelDBTest, CursorReadsASnapshot) {
  put(prefix1(), "a", "1");
  put(prefix1(), "b", "2");
  auto c = cursor(prefix1());
  ASSERT_TRUE(t_.db->Delete(prefix1()->Key(AsBytes("a"))).has_value());
  ASSERT_TRUE(t_.db->Delete(prefix1()->Key(AsBytes("b"))).has_value());
  put(prefix1(), "c", "3");
  EXPECT_EQ(walk(*c), (std::vector<Bytes>{b("a"), b("b")}));
  EXPECT_EQ(walk(*cursor(prefix1())), std::vector<Bytes>{b("c")});
}

TEST_F(LevelDBTest, TransactionWritesAtCommitOnly) {
  const Key committed = prefix1()->Key(AsBytes("committed"));
  const Key fresh = prefix1()->Key(AsBytes("fresh"));
  put(prefix1(), "committed", "old");

  auto tx = std::move(t_.db->Begin()).value();
  ASSERT_TRUE(tx->Put(committed, AsBytes("new")).has_value());
  ASSERT_TRUE(tx->Put(fresh, AsBytes("1")).has_value());
  ASSERT_TRUE(tx->Delete(prefix1()->Key(AsBytes("never stored"))).has_value());
  // Reads see committed data only.
  EXPECT_EQ(*tx->Get(committed), b("old"));
  EXPECT_TRUE(IsNotFoundError(tx->Get(fresh).error()));
  EXPECT_FALSE(*tx->Has(fresh));
  EXPECT_EQ(walk(*std::move(tx->Cursor(*prefix1())).value()).size(), 1u);

  ASSERT_TRUE(tx->Commit().has_value());
  EXPECT_EQ(*t_.db->Get(committed), b("new"));
  EXPECT_EQ(*t_.db->Get(fresh), b("1"));
  EXPECT_EQ(tx->Commit().error().Message(), "cannot commit a closed transaction");
  EXPECT_TRUE(tx->RollbackUnlessClosed().has_value());

  auto dropped = std::move(t_.db->Begin()).value();
  ASSERT_TRUE(dropped->Delete(committed).has_value());
  ASSERT_TRUE(dropped->RollbackUnlessClosed().has_value());
  EXPECT_EQ(dropped->Rollback().error().Message(), "cannot rollback a closed transaction");
  EXPECT_EQ(*t_.db->Get(committed), b("new"));

  auto abandoned = std::move(t_.db->Begin()).value();
  ASSERT_TRUE(abandoned->Delete(committed).has_value());
  abandoned.reset();
  EXPECT_EQ(*t_.db->Get(committed), b("new"));
}

TEST_F(LevelDBTest, ClosedTransactionRefusesEverything) {
  auto tx = std::move(t_.db->Begin()).value();
  ASSERT_TRUE(tx->Rollback().has_value());
  const Key key = prefix1()->Key(AsBytes("k"));
  struct Case {
    util::errors::Result<void> result;
    const char* want;
  };
  auto err = [](auto r) { return r.has_value() ? std::string("no error") : r.error().Message(); };
  EXPECT_EQ(err(tx->Commit()), "cannot commit a closed transaction");
  EXPECT_EQ(err(tx->Rollback()), "cannot rollback a closed transaction");
  EXPECT_EQ(err(tx->Put(key, AsBytes("v"))), "cannot put into a closed transaction");
  EXPECT_EQ(err(tx->Get(key)), "cannot get from a closed transaction");
  EXPECT_EQ(err(tx->Has(key)), "cannot has from a closed transaction");
  EXPECT_EQ(err(tx->Delete(key)), "cannot delete from a closed transaction");
  EXPECT_EQ(err(tx->Cursor(*prefix1())), "cannot open a cursor from a closed transaction");
  EXPECT_TRUE(tx->RollbackUnlessClosed().has_value());
}

TEST_F(LevelDBTest, ClosedCursorRefusesEverything) {
  put(prefix1(), "a", "1");
  auto c = cursor(prefix1());
  ASSERT_TRUE(c->Close().has_value());
  auto err = [](auto r) { return r.has_value() ? std::string("no error") : r.error().Message(); };
  EXPECT_EQ(err(c->Close()), "cannot close an already closed cursor");
  EXPECT_EQ(err(c->Seek(prefix1()->Key(AsBytes("a")))), "cannot seek a closed cursor");
  EXPECT_EQ(err(c->Key()), "cannot get the key of a closed cursor");
  EXPECT_EQ(err(c->Value()), "cannot get the value of a closed cursor");
  EXPECT_THROW(c->First(), FatalError);
  EXPECT_THROW(c->Next(), FatalError);
  try {
    c->First();
  } catch (const FatalError& e) {
    EXPECT_EQ(e.Message(), "cannot call first on a closed cursor");
  }
}

TEST_F(LevelDBTest, DataSurvivesReopen) {
  put(prefix1(), "a", "1");
  t_.Reopen();
  EXPECT_EQ(*t_.db->Get(prefix1()->Key(AsBytes("a"))), b("1"));
  EXPECT_TRUE(t_.warnings.empty());
}

// Overwrites the middle of a file with garbage.
void damage(const std::filesystem::path& file) {
  const auto size = std::filesystem::file_size(file);
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(size / 4));
  const std::string garbage(static_cast<size_t>(size / 2 + 1), '\xa5');
  f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

std::vector<std::filesystem::path> filesEndingIn(const std::string& folder,
                                                 const std::string& tail) {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.size() >= tail.size() &&
        name.compare(name.size() - tail.size(), tail.size(), tail) == 0) {
      out.push_back(entry.path());
    }
  }
  return out;
}

// LevelDB reads table files lazily, so a damaged table alone shows only when
// its blocks are read; what the open finds is a damaged manifest or a table
// that the manifest lists but the folder lacks.
TEST(LevelDBRepairTest, CorruptDatabaseIsRepairedWithWarnings) {
  struct Case {
    const char* name;
    bool damageTables;
    bool removeTables;
    bool damageManifest;
    bool dataSurvives;
  };
  const Case cases[] = {
      {"damaged manifest", false, false, true, true},
      {"damaged tables and manifest", true, false, true, false},
      {"missing table file", false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempLevelDB t;
    const auto key = [](int i) { return prefix1()->Key(AsBytes("key" + std::to_string(i))); };
    for (int i = 0; i < 100; ++i)
      ASSERT_TRUE(t.db->Put(key(i), AsBytes(std::string(100, 'v'))).has_value());
    ASSERT_TRUE(t.db->Compact().has_value());  // moves everything into table files
    ASSERT_TRUE(t.db->Close().has_value());

    const std::string folder = t.dir.Path() + "/db";
    auto tables = filesEndingIn(folder, ".ldb");
    ASSERT_FALSE(tables.empty());
    for (const auto& table : tables) {
      if (c.damageTables) damage(table);
      if (c.removeTables) std::filesystem::remove(table);
    }
    for (const auto& file : filesEndingIn(folder, "")) {
      if (c.damageManifest && file.filename().string().rfind("MANIFEST-", 0) == 0) damage(file);
    }

    t.Reopen();
    ASSERT_EQ(t.warnings.size(), 2u);
    EXPECT_EQ(
        t.warnings[0].rfind("LevelDB corruption detected for path " + folder + ": Corruption: ", 0),
        0u)
        << t.warnings[0];
    EXPECT_EQ(t.warnings[1], "LevelDB recovered from corruption for path " + folder);
    if (c.dataSurvives) {
      for (int i = 0; i < 100; ++i) EXPECT_TRUE(*t.db->Has(key(i))) << i;
    }

    // Usable again: writes and reads work and survive another, quiet, reopen.
    ASSERT_TRUE(t.db->Put(prefix1()->Key(AsBytes("after")), AsBytes("repair")).has_value());
    t.Reopen();
    EXPECT_EQ(t.warnings.size(), 2u);
    EXPECT_EQ(*t.db->Get(prefix1()->Key(AsBytes("after"))), b("repair"));
  }
}

}  // namespace
}  // namespace infrastructure::db::database::ldb
